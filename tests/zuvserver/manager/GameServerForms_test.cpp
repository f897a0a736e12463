/*
 * Drives the game server list and its add and edit dialog through their widgets, with and without
 * a running host. The fixture writes a configuration file with four servers; a test may start the
 * host, then makes the window and, on top of it, the list. Dialog steps and answers to questions
 * are queued first, because triggering an action runs the dialog to its end before it returns. The
 * results are read back from the rows, the recorded prompts, the log and the configuration file.
 */
#include "zuvserver/manager/GameServerForms.h"

#include "tests/support/PlayerSimulator.h"
#include "tests/zuvserver/manager/MainFormFixture.h"
#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/manager/ManagerWidgets.h"
#include "zuvserver/platform/IniFile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <map>

using namespace zuv;
using namespace zuv::test;

namespace
{

// Charlie registered and running (a player joins it in the tests that need one), Alpha
// registered, Bravo not registered, and one without a name.
class GameServersTest : public MainFormTest
{
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        // The sections are not in name order, so a row's place cannot be mistaken for its section
        // number: Charlie is section 1 but sorts after Alpha and Bravo. The empty ID is what
        // leaves a server unregistered.
        Conf.Write(GameServerSection(1, "srv-c", "Charlie", C) + GameServerSection(2, "srv-a", "Alpha", A) +
                       GameServerSection(3, "", "Bravo", B) + GameServerSection(4, "", "", D),
                   4, "\n[Login]\nAccessToken=t\n");
    }

    void TearDown() override
    {
        // Goes first because a Qt parent deletes its children: the window would destroy the list,
        // and the unique_ptr would then delete it a second time.
        List.reset(); // a child of the window
        MainFormTest::TearDown();
    }

    // The host up, with Alpha stopped.
    void StartHostAlphaStopped()
    {
        StartHost();
        // A client of its own, so the stop happens before the window under test exists and leaves
        // nothing in its log or prompts. The host finds the server by its ID.
        TZUVAdminClient client(Conf.ConfFile());
        TPZQData alpha;
        alpha.SetStringValue("ID", "srv-a");
        ASSERT_TRUE(client.StopServer(alpha)) << client.LastError();
    }

    TGameServersForm& MakeList()
    {
        // Uses Window, so MakeWindow has to come first.
        List = std::make_unique<TGameServersForm>(*Window);
        return *List;
    }
    [[nodiscard]] QTreeWidget& Rows() const { return *List->Servers(); }
    [[nodiscard]] QTreeWidgetItem* Row(const std::string& name) const
    {
        // Compares the shown text, so the server without a name is found as "[no name]". A null
        // result means there is no such row.
        for (int i = 0; i < Rows().topLevelItemCount(); ++i)
            if (Rows().topLevelItem(i)->text(0).toStdString() == name)
                return Rows().topLevelItem(i);
        return nullptr;
    }
    void Select(const std::string& name)
    {
        QTreeWidgetItem* row = Row(name);
        ASSERT_NE(row, nullptr) << name;
        // Cleared first, so that exactly one row is selected whatever came before.
        Rows().clearSelection();
        row->setSelected(true);
    }
    [[nodiscard]] std::vector<std::string> Columns(const std::string& name) const
    {
        QTreeWidgetItem* row = Row(name);
        // A missing row gives a marker instead of a crash, so the failed comparison names the row.
        if (!row)
            return {"<no row " + name + ">"};
        std::vector<std::string> columns;
        // Takes the tree's columns 1 to 4 and adds the icon value as a fifth entry. In the result,
        // [0] is therefore the section number and [4] the icon, which is 1 for a running server
        // and 0 otherwise.
        for (int c = 1; c < 5; ++c)
            columns.push_back(row->text(c).toStdString());
        columns.push_back(std::to_string(row->data(0, TGameServersForm::IconRole).toInt()));
        return columns;
    }
    [[nodiscard]] QAction* ListAction(const char* name) const
    {
        auto* a = List->findChild<QAction*>(name);
        EXPECT_NE(a, nullptr) << name;
        return a;
    }
    [[nodiscard]] std::string Buttons() const
    {
        std::string on;
        // Lists the enabled row commands in this fixed order, without the "btn" and with a space
        // after each, so the expected texts end in a space. Commands for the whole list, such as
        // btnAdd, are left out.
        for (const char* name : {"btnRefresh", "btnStart", "btnStop", "btnRestart", "btnEdit", "btnDelete"})
            if (ListAction(name)->isEnabled())
                on += std::string(name + 3) + " ";
        return on;
    }
    // Makes a new reader for each check, so that none holds on to values from before a save.
    [[nodiscard]] TIniFile Ini() const { return TIniFile(Conf.ConfFile()); }

    static void Set(QDialog& d, const char* name, const std::string& text)
    {
        // Tries a one-line field first and then a multi-line one, which the welcome message uses.
        // A name that fits neither fails the test instead of being passed over.
        if (auto* e = d.findChild<QLineEdit*>(name))
            e->setText(QString::fromStdString(text));
        else if (auto* m = d.findChild<QPlainTextEdit*>(name))
            m->setPlainText(QString::fromStdString(text));
        else
            ADD_FAILURE() << name;
    }

    TSectionPorts C, A, B, D;
    std::unique_ptr<TGameServersForm> List;
};

TEST_F(GameServersTest, TheListShowsEveryServerSortedWithItsStateAndCommands)
{
    StartHostAlphaStopped();
    TPlayerOptions options;
    options.tcpPort = C.TCPPort;
    TPlayerSimulator player(options);
    // Joined before the list is made, so the first reading already counts the player.
    ASSERT_TRUE(player.Join());
    MakeWindow();
    MakeList();

    ASSERT_EQ(Rows().topLevelItemCount(), 4);
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i)
        order.push_back(Rows().topLevelItem(i)->text(0).toStdString());
    // Taken out before the comparison, so the test does not fix where the nameless server sorts;
    // the count above has made sure there are four rows.
    order.erase(std::find(order.begin(), order.end(), "[no name]"));
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "Bravo", "Charlie"}));
    EXPECT_EQ(Columns("Charlie"), (std::vector<std::string>{"1", "Yes", "1 / 8", "1", "1"}));
    EXPECT_EQ(Columns("Alpha"), (std::vector<std::string>{"2", "Yes", "0 / 8", "0", "0"}));
    EXPECT_EQ(Columns("Bravo"), (std::vector<std::string>{"3", "No", "0 / 8", "0", "0"}));
    EXPECT_EQ(Columns("[no name]"), (std::vector<std::string>{"4", "No", "0 / 8", "0", "0"}));

    EXPECT_EQ(Buttons(), "") << "nothing selected";
    const std::pair<const char*, const char*> buttons[] = {
        {"Charlie", "Refresh Stop Restart Edit Delete "},
        {"Alpha", "Refresh Start Restart Edit Delete "},
        {"Bravo", "Refresh Edit Delete "}, // the host starts (and so restarts) only what it has registered
    };
    for (const auto& [name, on] : buttons)
    {
        Select(name);
        EXPECT_EQ(Buttons(), on) << name;
        // The context menu has actions of its own for the same commands, and they must follow the
        // toolbar.
        EXPECT_EQ(ListAction("miStop")->isEnabled(), ListAction("btnStop")->isEnabled()) << name;
        EXPECT_EQ(ListAction("miRestart")->isEnabled(), ListAction("btnRestart")->isEnabled()) << name;
    }

    Select("Charlie");
    auto* info = List->findChild<QTreeWidget*>("ServerInfo");
    // Keyed by label, so the order of the rows does not matter. A label that is not there reads as
    // an empty text and fails its check.
    std::map<std::string, std::string> values;
    for (int i = 0; i < info->topLevelItemCount(); ++i)
        values[info->topLevelItem(i)->text(0).toStdString()] = info->topLevelItem(i)->text(1).toStdString();
    EXPECT_EQ(info->topLevelItemCount(), 15);
    EXPECT_EQ(values["ID"], "srv-c");
    EXPECT_EQ(values["Port"], std::to_string(C.TCPPort) + " (TCP)");
    EXPECT_EQ(values["Relay Port"], std::to_string(C.RelayPort) + " (UDP)");
    EXPECT_EQ(values["Network"], "IPXNet");
    EXPECT_EQ(values["Max Codec"], "Speex Ultra-Wideband (32kHz)");
    EXPECT_EQ(values["Max Codec Quality"], "25.6 kbps");
    EXPECT_EQ(values["Hide Pings"], "Yes");
    // Selecting a detail row copies its value to the panel with a space in front; row 1 is the
    // host. Clearing the selection empties the panel again.
    info->topLevelItem(1)->setSelected(true);
    EXPECT_EQ(List->findChild<QLabel*>("ServerInfoPanel")->text().toStdString(), " " + values["Host"]);
    info->clearSelection();
    EXPECT_EQ(List->findChild<QLabel*>("ServerInfoPanel")->text(), "");
}

TEST_F(GameServersTest, AddWithTheHostUpRegistersAndWithItDownWritesTheFile)
{
    for (const bool hostUp : {true, false})
    {
        SCOPED_TRACE(hostUp ? "host up" : "host down");
        if (hostUp)
            StartHost();
        MakeWindow();
        MakeList();
        // New ports for the new server, since a port held by another server is refused.
        const TSectionPorts ports;
        TDialogDriver driver;
        driver.Then("GameServerForm",
                    [&](QDialog& d)
                    {
                        EXPECT_EQ(d.windowTitle(), "Add Server");
                        EXPECT_FALSE(d.findChild<QPushButton*>("btnApply")->isVisible());
                        // The surrounding spaces are expected to go: the file must hold "Delta".
                        Set(d, "ServerName", " Delta ");
                        Set(d, "TCPPort", std::to_string(ports.TCPPort));
                        Set(d, "RelayPort", std::to_string(ports.RelayPort));
                        Set(d, "MaxConnections", "6");
                        TDialogDriver::Click(d, "btnOk");
                    });
        Prompts.Answers = {true};
        ListAction("btnAdd")->trigger();
        EXPECT_TRUE(driver.Done());
        EXPECT_EQ(Prompts.Questions.back(), "Are you sure?");
        EXPECT_TRUE(Prompts.Errors.empty()) << Prompts.Errors.front();
        // Four servers were there before, so the new one becomes section 5 on both paths. With the
        // host up the host has written it, with the host down the dialog's side has.
        EXPECT_EQ(Ini().ReadInteger("ZUVServer", "NumServers", 0), 5);
        EXPECT_EQ(Ini().ReadString("Server5", "Name", ""), "Delta");
        EXPECT_EQ(Ini().ReadInteger("Server5", "MaxConnections", 0), 6);
        if (hostUp)
        {
            // The host added and runs it; without Orvalis it stays unregistered.
            EXPECT_EQ(Window->Client().ResponseCode(), 274);
            EXPECT_EQ(Prompts.Infos.back(), "Server configuration has been updated.");
            EXPECT_EQ(Columns("Delta"), (std::vector<std::string>{"5", "No", "0 / 6", "0", "0"}));
        }
        else
        {
            EXPECT_EQ(Prompts.Infos.back(),
                      "Server configuration has been saved directly to the configuration file and will take "
                      "effect once the server has been started.");
            EXPECT_EQ(Columns("Delta"), (std::vector<std::string>{"5", "No", "0 / 6", "0", "0"}));
        }
        EXPECT_TRUE(Logged("Adding server..."));
        // Takes the round down from the inside out: the list before its window, the window before
        // the host it talks to.
        List.reset();
        Window.reset();
        if (Host)
            Host->Unload(false);
        Host.reset();
        // Writes the four-server file anew, so the second round can expect Server5 again. It also
        // leaves the fixture set up for the TearDown that follows the last round.
        SetUp();
    }
}

TEST_F(GameServersTest, EditSavesAndRestartsOnYesAndClosesUnchangedWithoutAQuestion)
{
    StartHostAlphaStopped();
    MakeWindow();
    MakeList();
    Select("Alpha");
    TDialogDriver driver;
    driver.Then("GameServerForm",
                [&](QDialog& d)
                {
                    EXPECT_EQ(d.windowTitle(), "Edit Server");
                    auto* apply = d.findChild<QPushButton*>("btnApply");
                    EXPECT_TRUE(apply->isVisible());
                    // There is nothing to apply until a field differs from what was loaded.
                    EXPECT_FALSE(apply->isEnabled());
                    Set(d, "ServerName", "Alpha Two");
                    EXPECT_TRUE(apply->isEnabled());
                    TDialogDriver::Click(d, "btnOk");
                });
    // The first answer confirms the save, the second accepts the restart.
    Prompts.Answers = {true, true};
    ListAction("btnEdit")->trigger();
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(Prompts.Questions,
              (std::vector<std::string>{
                  "Are you sure?", "Server configuration has been updated.\nWARNING - Changes to this server "
                                   "won't take effect until it's restarted.\nRestart now?"}));
    EXPECT_EQ(Prompts.Infos, std::vector<std::string>{"Server started."});
    // The restart goes through its stop step although Alpha was not running, and ends with Alpha
    // started: its icon value goes from 0 to 1.
    EXPECT_TRUE(Logged("Updating server...\nServer configuration has been updated.\nStopping server...\n"
                       "Server stopped.\nStarting server...\nServer started."))
        << LogText();
    EXPECT_EQ(Columns("Alpha Two"), (std::vector<std::string>{"2", "Yes", "0 / 8", "0", "1"}));
    EXPECT_EQ(Ini().ReadString("Server2", "Name", ""), "Alpha Two");

    // Ok without a change: closed, nothing asked, nothing sent.
    Prompts.Questions.clear();
    Select("Alpha Two");
    driver.Then("GameServerForm", [&](QDialog& d) { TDialogDriver::Click(d, "btnOk"); });
    ListAction("btnEdit")->trigger();
    EXPECT_TRUE(driver.Done());
    EXPECT_TRUE(Prompts.Questions.empty());
}

TEST_F(GameServersTest, ASaveThatCannotBeDoneKeepsTheDialogOpen)
{
    StartHost();
    MakeWindow();
    MakeList();
    Select("Charlie");
    const std::string lineBreak =
        "A server setting holds a line break, which the configuration file cannot keep.";
    // The first four are refused by checks on the fields, before any question. The last two pass
    // those checks and fail only in the save, after the question has been answered.
    const struct
    {
        const char* Field;
        std::string Value;
        std::string Error;
        bool Asked; // the "Are you sure?" came before the refusal
    } cases[] = {
        {"TCPPort", "0", "Port must be between 1 and 65535.", false},
        {"RelayPort", "70000", "Port must be between 1 and 65535.", false},
        {"TCPPort", "", "Port must be between 1 and 65535.", false},
        {"MaxConnections", "", "Max Connections must be a number.", false},
        {"TCPPort", std::to_string(A.TCPPort), "TCP Port is in use by another server.", true},
        {"WelcomeMessage", "two\nlines", lineBreak, true},
    };
    TDialogDriver driver;
    // The loop only queues steps; none runs before btnEdit is triggered below. Each case takes
    // two, one to enter a value and click Ok and one to look at the same dialog, still open. The
    // steps refer to the table's entries, so the table has to outlive the trigger.
    for (const auto& c : cases)
    {
        driver.Then("GameServerForm",
                    [&](QDialog& d)
                    {
                        // Restores good values first. Otherwise the bad value of the case before,
                        // such as TCPPort 0, would be refused again and hide the one under test.
                        Set(d, "TCPPort", std::to_string(C.TCPPort));
                        Set(d, "RelayPort", std::to_string(C.RelayPort));
                        Set(d, "MaxConnections", "8");
                        Set(d, "WelcomeMessage", "");
                        Set(d, c.Field, c.Value);
                        Prompts.Questions.clear();
                        Prompts.Errors.clear();
                        Prompts.Answers = {true};
                        TDialogDriver::Click(d, "btnOk");
                    });
        driver.Then("GameServerForm",
                    [&](QDialog& d)
                    {
                        SCOPED_TRACE(std::string(c.Field) + "=" + c.Value);
                        EXPECT_EQ(Prompts.Errors, std::vector<std::string>{c.Error});
                        EXPECT_EQ(Prompts.Questions.size(), c.Asked ? 1u : 0u);
                        EXPECT_TRUE(d.isVisible());
                    });
    }
    // Closes the dialog, which six refusals have kept open; without this step the trigger below
    // would not return.
    driver.Then("GameServerForm", [](QDialog& d) { TDialogDriver::Click(d, "btnCancel"); });
    ListAction("btnEdit")->trigger();
    EXPECT_TRUE(driver.Done());
    // After all the refusals and the cancel, neither the file nor the row has changed.
    EXPECT_EQ(Ini().ReadInteger("Server1", "TCPPort", 0), C.TCPPort);
    EXPECT_EQ(Columns("Charlie")[0], "1");
}

TEST_F(GameServersTest, TheServerDialogFollowsPasswordCodecAndTheHostsAudioChat)
{
    // Audio chat is off for the host (the fixture's file says so); Charlie's own is on.
    std::string text = Conf.Text();
    // 12 is the length of the replaced text, and the first match lies in section 1, Charlie's. The
    // password is added because the friend access box can be used only with one.
    text.replace(text.find("AudioChat=0\n"), 12, "AudioChat=1\nPassword=pw\nFriendPrivateAccess=1\n");
    std::ofstream(Conf.ConfFile(), std::ios::binary | std::ios::trunc) << text;
    // The host is not started, so the save goes straight to the file, and one answer is enough as
    // no restart is offered.
    MakeWindow();
    MakeList();
    Select("Charlie");
    TDialogDriver driver;
    driver.Then("GameServerForm",
                [&](QDialog& d)
                {
                    auto* audio = d.findChild<QCheckBox*>("AllowAudioChat");
                    // Shown off because the host has audio chat off, although Charlie's own key is
                    // 1. The check after the save makes sure that this display is not written back
                    // over the key.
                    EXPECT_FALSE(audio->isChecked());
                    EXPECT_FALSE(audio->isEnabled());
                    auto* friendAccess = d.findChild<QCheckBox*>("FriendPrivateAccess");
                    EXPECT_TRUE(friendAccess->isEnabled());
                    EXPECT_TRUE(friendAccess->isChecked());
                    // Spaces alone count as no password, so the box is disabled and cleared, and
                    // the save below writes 0 for it.
                    Set(d, "Password", "  ");
                    EXPECT_FALSE(friendAccess->isEnabled());
                    EXPECT_FALSE(friendAccess->isChecked());

                    auto* codecs = d.findChild<QComboBox*>("ACCodecs");
                    auto* qualities = d.findChild<QComboBox*>("ACCodecQualities");
                    auto* rate = d.findChild<QLabel*>("ACBitRateLabel");
                    EXPECT_EQ(codecs->currentIndex(), 2);
                    EXPECT_EQ(qualities->currentIndex(), 7) << "the host's default";
                    EXPECT_EQ(rate->text(), "25,600 bps");
                    // Another codec fills the quality list again, with 0 to 10, and goes back to
                    // the first entry; the 7 chosen for the old codec is not carried over.
                    codecs->setCurrentIndex(1);
                    EXPECT_EQ(qualities->count(), 11);
                    EXPECT_EQ(qualities->currentIndex(), 0);
                    qualities->setCurrentIndex(10);
                    EXPECT_EQ(rate->text(), "42,200 bps");
                    Set(d, "ServerName", "Charlie Two");
                    TDialogDriver::Click(d, "btnOk");
                });
    Prompts.Answers = {true};
    ListAction("btnEdit")->trigger();
    EXPECT_TRUE(driver.Done());
    EXPECT_TRUE(Prompts.Errors.empty());
    EXPECT_EQ(Ini().ReadString("Server1", "Name", ""), "Charlie Two");
    EXPECT_TRUE(Ini().ReadBool("Server1", "AudioChat", false)) << "the server's own setting is kept";
    EXPECT_FALSE(Ini().ReadBool("Server1", "FriendPrivateAccess", true));
    EXPECT_EQ(Ini().ReadInteger("Server1", "MaxCodec", 0), 1);
    EXPECT_EQ(Ini().ReadInteger("Server1", "MaxCodecQuality", 0), 10);
}

TEST_F(GameServersTest, FailedCommandsSayWhyAndDeleteRemovesTheRow)
{
    StartHostAlphaStopped();
    MakeWindow();
    MakeList();

    // The host cannot start Alpha while something else holds its port.
    TTcpServer squatter;
    // Works only because Alpha is stopped; a running Alpha would hold this port itself.
    squatter.SetLocalHost("127.0.0.1");
    squatter.SetLocalPort(std::to_string(A.TCPPort));
    squatter.SetActive(true);
    Select("Alpha");
    ListAction("btnStart")->trigger();
    EXPECT_EQ(Prompts.Errors, std::vector<std::string>{"Server failed to start."});
    EXPECT_TRUE(Logged("Starting server...\nServer failed to start."));
    EXPECT_EQ(Columns("Alpha")[4], "0");

    // A server the host has not registered can be deleted only while the host is down.
    Select("Bravo");
    Prompts.Answers = {true};
    ListAction("btnDelete")->trigger();
    // Errors pile up over the test: the first is the failed start above, the second the refused
    // delete.
    ASSERT_EQ(Prompts.Errors.size(), 2u);
    EXPECT_EQ(Prompts.Errors[1], "ZUV Server is running: a server that is not registered can only be deleted "
                                 "while ZUV Server is stopped.");
    EXPECT_NE(Row("Bravo"), nullptr);

    Select("Alpha");
    // Answering no must leave the server alone; only the second attempt deletes it.
    Prompts.Answers = {false};
    ListAction("btnDelete")->trigger();
    EXPECT_EQ(Prompts.Questions.back(), "Are you sure you want to delete this server?");
    EXPECT_NE(Row("Alpha"), nullptr);
    Prompts.Answers = {true};
    ListAction("btnDelete")->trigger();
    EXPECT_TRUE(Logged("Deleting server...\nServer deleted."));
    EXPECT_EQ(Row("Alpha"), nullptr);
    EXPECT_EQ(Rows().topLevelItemCount(), 3);
    // The count in the file went down from 4 along with the rows. As the deleted row was the
    // selected one, no row command is left enabled.
    EXPECT_EQ(Ini().ReadInteger("ZUVServer", "NumServers", 0), 3);
    EXPECT_EQ(Buttons(), "");
}

TEST_F(GameServersTest, RestartWithPlayersAsksTwice)
{
    StartHost();
    TPlayerOptions options;
    options.tcpPort = C.TCPPort;
    TPlayerSimulator player(options);
    ASSERT_TRUE(player.Join());
    MakeWindow();
    MakeList();
    Select("Charlie");
    const std::vector<std::string> both{"Are you sure you want to restart this server?",
                                        "There are players connected to this server.\nAre you sure?"};
    // Yes to the first question and no to the second must stop the whole restart before anything
    // is sent.
    Prompts.Answers = {true, false};
    ListAction("btnRestart")->trigger();
    EXPECT_EQ(Prompts.Questions, both);
    EXPECT_FALSE(Logged("Stopping server..."));

    Prompts.Questions.clear();
    Prompts.Answers = {true, true};
    // The same command from the context menu has to ask both questions as well.
    ListAction("miRestart")->trigger();
    EXPECT_EQ(Prompts.Questions, both);
    EXPECT_TRUE(Logged("Stopping server...\nServer stopped.\nStarting server...\nServer started."));
    // The restart dropped the player, so the count is back at 0 while the server runs again.
    EXPECT_EQ(Columns("Charlie"), (std::vector<std::string>{"1", "Yes", "0 / 8", "0", "1"}));
    EXPECT_TRUE(Prompts.Errors.empty());
}

TEST_F(GameServersTest, ReloadAllHoldsTheRequestCommandsUntilItEnds)
{
    StartHost();
    MakeWindow();
    MakeList();
    Select("Charlie");
    Prompts.Answers = {true};
    // Unlike the other commands, this one returns while its work is still going on, so the
    // disabled state can be checked right away.
    ListAction("btnReloadAll")->trigger();
    EXPECT_EQ(Prompts.Questions.back(), "Are you sure you want to reload all game servers?");
    // Holds for commands that need no selection, such as btnAdd, and for those of the selected
    // running row, which would otherwise be enabled.
    for (const char* name : {"btnReloadAll", "btnRefreshAll", "btnRefresh", "btnAdd", "btnEdit", "btnDelete",
                             "btnStart", "btnStop", "btnRestart", "miAdd", "miRefreshAll"})
        EXPECT_FALSE(ListAction(name)->isEnabled()) << name;
    // The reload reports its end through the event loop, so the test has to keep events running.
    // The long limit allows for the host going down and coming up again.
    ASSERT_TRUE(PumpEventsUntil([&] { return !Prompts.Infos.empty(); }, 60000));
    EXPECT_EQ(Prompts.Infos.back(), "Reload complete.");
    EXPECT_TRUE(ListAction("btnReloadAll")->isEnabled());
    EXPECT_TRUE(ListAction("btnRefreshAll")->isEnabled());
    // The host was down for a moment: the row's commands follow it back.
    EXPECT_TRUE(PumpEventsUntil([&] { return Buttons() == "Refresh Stop Restart Edit Delete "; }))
        << Buttons();
}

TEST_F(GameServersTest, TheListFollowsTheHostGoingOffline)
{
    StartHost();
    MakeWindow();
    MakeList();
    ASSERT_EQ(Columns("Charlie")[4], "1");
    Select("Charlie");
    // The list was made while the host was up, so the row can change only by following the host.
    Host->Unload(false);
    ASSERT_TRUE(WaitForLog("ZUV Server Service has been shutdown."));
    EXPECT_EQ(Columns("Charlie"), (std::vector<std::string>{"1", "Yes", "0 / 8", "0", "0"}));
    EXPECT_EQ(Columns("Alpha")[4], "0");
    // Compared with a running host, Stop and Delete are gone, and Start is not offered in their
    // place. Restart and Edit stay.
    EXPECT_EQ(Buttons(), "Refresh Restart Edit ");
}

// Each field and box of the server dialog against the one key it writes: the host is
// down, so the section is written as the dialog saves it.
TEST_F(GameServersTest, EachFieldOfTheServerDialogWritesItsOwnKey)
{
    std::string text = Conf.Text();
    // 21 is the length of the replaced text. With the host's audio chat off, the AllowAudioChat
    // box would be disabled and its case could change nothing.
    text.replace(text.find("[AudioChat]\nEnabled=0"), 21, "[AudioChat]\nEnabled=1");
    // Spells out the keys with values the cases below then change: the boxes are 0, so one click
    // makes each 1, and the password is there so that FriendPrivateAccess can be clicked.
    text.replace(text.find("[Server3]"), text.find("[Server4]") - text.find("[Server3]"),
                 "[Server3]\nName=Bravo\nHost=bravo.example\nTCPPort=" + std::to_string(B.TCPPort) +
                     "\nRelayPort=" + std::to_string(B.RelayPort) +
                     "\nRelayType=ipx\nMaxConnections=8\nPassword=pw\nHidePings=0\nNoPlayerRooms=0\n"
                     "FriendPrivateAccess=0\nFriendRooms=0\nWelcomeMessage=hi\nAudioChat=0\nMaxCodec=0\n"
                     "MaxCodecQuality=0\n\n");
    std::ofstream(Conf.ConfFile(), std::ios::binary | std::ios::trunc) << text;
    MakeWindow();
    MakeList();
    // click() acts as a user's click does: it toggles the box, and does nothing if the box is
    // disabled.
    auto check = [](const char* name)
    { return [name](QDialog& d) { d.findChild<QCheckBox*>(name)->click(); }; };
    auto choose = [](const char* name, int index)
    { return [name, index](QDialog& d) { d.findChild<QComboBox*>(name)->setCurrentIndex(index); }; };
    auto type = [](const char* name, const char* value)
    { return [name, value](QDialog& d) { Set(d, name, value); }; };
    // Each case is saved before the next, so the changes add up and the order counts. Choosing
    // codec 2 sets the quality back to 0, which is what the file already holds, so only MaxCodec
    // changes; the quality gets its own value after that.
    const struct
    {
        const char* What;
        std::function<void(QDialog&)> Act;
        const char* Key;
        const char* Written;
    } cases[] = {
        {"name", type("ServerName", "Bravo Two"), "Name", "Bravo Two"},
        {"host", type("Host", "other.example"), "Host", "other.example"},
        {"TCP port", type("TCPPort", "7001"), "TCPPort", "7001"},
        {"relay port", type("RelayPort", "7002"), "RelayPort", "7002"},
        {"max connections", type("MaxConnections", "12"), "MaxConnections", "12"},
        {"password", type("Password", "secret"), "Password", "secret"},
        {"welcome message", type("WelcomeMessage", "hello"), "WelcomeMessage", "hello"},
        {"friend private access", check("FriendPrivateAccess"), "FriendPrivateAccess", "1"},
        {"allow audio chat", check("AllowAudioChat"), "AudioChat", "1"},
        {"no player rooms", check("NoPlayerRooms"), "NoPlayerRooms", "1"},
        {"friend rooms", check("FriendRooms"), "FriendRooms", "1"},
        {"hide pings", check("HidePings"), "HidePings", "1"},
        {"max codec", choose("ACCodecs", 2), "MaxCodec", "2"},
        {"max codec quality", choose("ACCodecQualities", 9), "MaxCodecQuality", "9"},
    };
    TDialogDriver driver;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.What);
        const auto before = Ini().ReadSectionValues("Server3");
        // The row of section 3, whatever its name is by now.
        for (int i = 0; i < Rows().topLevelItemCount(); ++i)
            Rows().topLevelItem(i)->setSelected(Rows().topLevelItem(i)->text(1) == "3");
        driver.Then("GameServerForm",
                    [&](QDialog& d)
                    {
                        c.Act(d);
                        TDialogDriver::Click(d, "btnOk");
                    });
        Prompts.Answers = {true};
        ListAction("btnEdit")->trigger();
        ASSERT_TRUE(driver.Done());
        ASSERT_TRUE(Prompts.Errors.empty()) << Prompts.Errors.front();
        std::map<std::string, std::string> changed;
        const auto after = Ini().ReadSectionValues("Server3");
        // Equal sizes let the two lists be compared entry by entry. A save that added or dropped a
        // key would fail here.
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i])
                changed[after[i].first] = after[i].second;
        // Comparing the whole map shows both that the key was written and that no other value
        // changed with it.
        EXPECT_EQ(changed, (std::map<std::string, std::string>{{c.Key, c.Written}}));
    }
}

TEST_F(GameServersTest, RefreshingARowWhoseSectionHasGoneReadsTheWholeList)
{
    MakeWindow();
    MakeList();
    Select("[no name]");
    // Rewrites the file behind the list's back. The selected row belongs to section 4, which no
    // longer exists.
    Conf.Write(GameServerSection(1, "srv-c", "Charlie", C) + GameServerSection(2, "", "Bravo", B), 2);
    ListAction("btnRefresh")->trigger();
    ASSERT_EQ(Rows().topLevelItemCount(), 2);
    EXPECT_NE(Row("Bravo"), nullptr);
    // Bravo has moved from section 3 to 2, so its row must come from the new reading, not from the
    // old list.
    EXPECT_EQ(Columns("Bravo")[0], "2");
    EXPECT_EQ(Buttons(), "");
}

} // namespace
