/*
 * Drives the manager window through its menu actions against a real host and a fake systemctl,
 * then checks the log text, the status label, the enabled items, the questions asked and the files
 * left behind. Service state, configuration and options are set first, because the window reads
 * them while it is constructed. What a menu action does to the service is checked right after
 * trigger(), while lines from the host arrive later, so those tests pump events until the text
 * shows. Tests that need several windows reset the fixture's single Window between them.
 */
#include "zuvserver/manager/MainForm.h"

#include "tests/zuvserver/manager/MainFormFixture.h"

#include <QDialog>
#include <QScrollBar>
#include <QTimer>

#include <unistd.h>

#include <chrono>

using namespace zuv;
using namespace zuv::test;

namespace
{

// One row of the start-up table: HostUp and ServiceState are the inputs, the other fields are what
// the new window has to show for them.
struct TStartCase
{
    const char* Name;
    bool HostUp;
    const char* ServiceState; // what the fake systemctl reports
    const char* Status;
    bool Install, Start, Stop, Delete, Console;
    // Pieces of the log that must appear in this order; other lines may stand between them.
    std::vector<std::string> Lines;
};

TEST_F(MainFormTest, StartUpReadsServiceAndHost)
{
    // Console is on exactly when the host is down. Start also needs an installed, stopped service:
    // in the second row the service is stopped, but a console host is already up, so Start stays
    // off. When systemctl itself fails, the four service items are all off and only Console is
    // left.
    const TStartCase cases[] = {
        {"host down, not installed",
         false,
         "not-found",
         "Offline",
         true,
         false,
         false,
         false,
         true,
         {"Checking status of Windows service...", "Windows service is NOT installed.",
          "Server is offline."}},
        {"console host, service stopped",
         true,
         "inactive",
         "Online",
         false,
         false,
         false,
         true,
         false,
         {"Windows service is installed.", "Windows service state: [Stopped]", "Server is online."}},
        {"service running",
         true,
         "active",
         "Online",
         false,
         false,
         true,
         true,
         false,
         {"Windows service state: [Running]", "Server is online."}},
        {"service stopped, host down",
         false,
         "inactive",
         "Offline",
         false,
         true,
         false,
         true,
         true,
         {"Windows service state: [Stopped]", "Server is offline."}},
        {"systemctl failing",
         false,
         "fail",
         "Offline",
         false,
         false,
         false,
         false,
         true,
         {"SCM Error: [Failed to connect to bus: No such file or directory]", "Server is offline."}},
    };
    for (const TStartCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        SetState(c.ServiceState);
        // The host has to be up before the window is made: the window settles its status while it
        // is constructed, and Options() picks the ping wait from Host, 500 ms with one and 20 ms
        // without.
        if (c.HostUp)
            StartHost();
        MakeWindow();
        EXPECT_EQ(Status(), c.Status);
        EXPECT_EQ(Window->IsOnline(), std::string(c.Status) == "Online");
        EXPECT_EQ(Enabled("miServiceInstall"), c.Install);
        EXPECT_EQ(Enabled("miServiceStart"), c.Start);
        EXPECT_EQ(Enabled("miServiceStop"), c.Stop);
        EXPECT_EQ(Enabled("miServiceDelete"), c.Delete);
        EXPECT_EQ(Enabled("miStartAsConsoleService"), c.Console);
        const std::string log = LogText();
        EXPECT_NE(log.find("Using configuration file: " + Conf.Dir.Path() + "/zuvserver.conf"),
                  std::string::npos);
        EXPECT_NE(log.find("Server Manager is running with elevated privileges."), std::string::npos);
        size_t at = 0;
        for (const std::string& line : c.Lines)
        {
            // Each search begins where the last match began, so a line that comes too early in the
            // log is not found. After a miss the position stays, and the remaining lines are still
            // checked.
            const size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << log;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(log.find("You need to configure"), std::string::npos);
        // The window goes before its host, as in TearDown. Resetting Host also matters for the
        // next row: a null Host gives it the short ping wait, and the fourth row expects Offline
        // right after a row with a running host.
        Window.reset();
        if (Host)
            Host->Unload(false);
        Host.reset();
    }
}

TEST_F(MainFormTest, CredentialsLineOnlyWithoutUsablePasswordOrToken)
{
    // A name and a password are needed together, or a token alone. A name of two spaces counts as
    // none, so the second row still gets the line although its password is set.
    const struct
    {
        const char* Login;
        bool Line;
    } cases[] = {
        {"Username=alice\nPassword=\n", true},
        {"Username=  \nPassword=secret\n", true},
        {"Username=\nPassword=\nAccessToken=token-1\n", false},
        {"Username=alice\nPassword=secret\n", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Login);
        // Rewrites the whole file, game server included, so each row differs from the others in
        // its login section only.
        WriteConf(c.Login);
        MakeWindow();
        EXPECT_EQ(Logged("You need to configure your ZUV username/password."), c.Line);
        Window.reset();
    }
}

TEST_F(MainFormTest, AConfigurationFileItCannotUseIsSaidAndNotActedOn)
{
    // The host has read the file and runs; the window then cannot open it.
    StartHost();
    // Kept because the file is about to be replaced by a directory of the same name. Opening a
    // directory as a file fails even for root, which taking away the permissions would not ensure.
    const std::string saved = Conf.Text();
    ASSERT_TRUE(DeleteFileAt(Conf.ConfFile()));
    ASSERT_TRUE(ForceDirectories(Conf.ConfFile()));
    MakeWindow();
    const std::string text = "Unable to use the configuration file [" + Conf.ConfFile() + "]: Is a directory";
    EXPECT_EQ(Prompts.Errors, std::vector<std::string>{text});
    EXPECT_TRUE(Logged(text)) << LogText();
    // Nothing said from the defaults: no status of a host on the default ports, no
    // missing credentials, no menu that would read or write them.
    EXPECT_FALSE(Logged("Server is offline.")) << LogText();
    EXPECT_FALSE(Logged("You need to configure")) << LogText();
    // The label must not claim a result, since without a configuration there was no address to
    // ask.
    EXPECT_NE(Status(), "Offline");
    EXPECT_FALSE(EditMenuEnabled());
    EXPECT_EQ(Window->TailProc(), nullptr);
    // The window is destroyed first, then the empty directory makes way for the saved text, so the
    // file is back before TearDown unloads the host.
    Window.reset();
    ::rmdir(Conf.ConfFile().c_str());
    std::ofstream(Conf.ConfFile(), std::ios::binary) << saved;
}

TEST_F(MainFormTest, NewLinesShowFromTheirStart)
{
    MakeWindow();
    Window->show();
    auto* view = Window->findChild<QPlainTextEdit*>("ServerLogMemo");
    // 3000 characters without a break are wider than the view, which gives the horizontal bar a
    // range to move in.
    Window->Log(std::string(3000, 'x'));
    QScrollBar* across = view->horizontalScrollBar();
    // setValue() clamps to the maximum. With a maximum still at 0 the bar could not leave 0, and
    // the last check would hold without the window doing anything.
    ASSERT_TRUE(PumpEventsUntil([&] { return across->maximum() > 0; }));
    across->setValue(across->maximum());
    Window->Log("the next line");
    EXPECT_EQ(across->value(), 0);
}

TEST_F(MainFormTest, HostLoadAndUnloadSwitchOnlineAndOffline)
{
    SetState("not-found");
    MakeWindow();
    ASSERT_EQ(Status(), "Offline");

    // The window was built with no host and said Offline, so from here on the change to Online has
    // to come from what the host does later.
    StartHost();
    ASSERT_TRUE(WaitForLog("ZUV Server Service is listening...")) << LogText();
    EXPECT_EQ(Status(), "Online");
    EXPECT_TRUE(Window->IsOnline());
    // The service is not installed, so Start and Stop stay off even though the host is online, and
    // Console goes off because a host already runs.
    EXPECT_FALSE(Enabled("miServiceStart"));
    EXPECT_FALSE(Enabled("miServiceStop"));
    EXPECT_FALSE(Enabled("miStartAsConsoleService"));

    Host->Unload(false);
    ASSERT_TRUE(WaitForLog("ZUV Server Service has been shutdown."));
    EXPECT_EQ(Status(), "Offline");
    EXPECT_TRUE(Enabled("miStartAsConsoleService"));

    // A player's text that holds a marker is logged inside a longer message: nothing
    // switches. The host's own lines go through its logger as every other line.
    Host->Log("Game room \"ZUV Server Service is listening...\" created by player 1");
    Host->Log("[ZUV Server Service is listening...]: ZUV Server Service is listening... x");
    // Host lines arrive in order, so once this one shows, the two before it have been handled.
    // Without it the Offline check could pass before they reached the window.
    Host->Log("sentinel one");
    ASSERT_TRUE(WaitForLog("sentinel one"));
    EXPECT_EQ(Status(), "Offline");

    // Start then stop in one piece of text: the last one decides.
    Host->Log("ZUV Server Service is listening...");
    Host->Log("ZUV Server Service has been shutdown.");
    Host->Log("sentinel two");
    ASSERT_TRUE(WaitForLog("sentinel two"));
    EXPECT_EQ(Status(), "Offline");
}

TEST_F(MainFormTest, ListeningWhileTheServiceRunsEnablesStop)
{
    SetState("inactive");
    MakeWindow();
    ASSERT_TRUE(Enabled("miServiceStart"));
    // The state changes before the host starts, so that systemctl already reports a running
    // service when the listening line reaches the window. That makes the window log a service
    // start and not just a host coming online.
    SetState("active");
    StartHost();
    ASSERT_TRUE(WaitForLog("Service started successfully!"));
    EXPECT_TRUE(Enabled("miServiceStop"));
    // Delete was on while the service was stopped and goes off with the start line. A window
    // opened on a service that already runs has it on, as the "service running" row of the
    // start-up table shows.
    EXPECT_FALSE(Enabled("miServiceDelete"));
    EXPECT_FALSE(Enabled("miServiceStart"));

    // Same order as for the start: the service reads as stopped before the host's shutdown line
    // arrives.
    SetState("inactive");
    Host->Unload(false);
    ASSERT_TRUE(WaitForLog("Service stopped successfully!"));
    EXPECT_TRUE(Enabled("miServiceStart"));
    EXPECT_TRUE(Enabled("miServiceDelete"));
    EXPECT_FALSE(Enabled("miServiceStop"));
}

TEST_F(MainFormTest, ServiceInstallStartStopDelete)
{
    MakeWindow();
    // Drops the calls made while the window was built, so the exact comparison below sees those of
    // the install alone.
    std::ofstream(Fake.File("calls"), std::ios::trunc).close();

    Action("miServiceInstall")->trigger();
    EXPECT_TRUE(Logged("Installing Windows service...\nService successfully installed!"));
    const std::string unit = ReadFileBytes(Fake.File("units/ZUVServerService.service")).value_or("");
    EXPECT_NE(unit.find("Description=ZUV Server\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=/opt/zuv/zuvserver --conf " + Conf.Dir.Path() + "/\n"), std::string::npos)
        << unit;
    // The fake writes one line per call with its arguments joined by spaces. There is no "show"
    // among them, and the state file still says not-found, so the items below change on the
    // success of the install and not on a new query.
    EXPECT_EQ(Calls(), "daemon-reload\nenable ZUVServerService.service\n");
    EXPECT_FALSE(Enabled("miServiceInstall"));
    EXPECT_TRUE(Enabled("miServiceStart"));
    EXPECT_FALSE(Enabled("miServiceStop"));
    EXPECT_TRUE(Enabled("miServiceDelete"));

    SetState("inactive"); // as systemd has it after the install
    std::ofstream(Fake.File("calls"), std::ios::trunc).close();
    Action("miServiceStart")->trigger();
    EXPECT_TRUE(Logged("Starting Windows service..."));
    EXPECT_NE(Calls().find("start --no-block ZUVServerService.service\n"), std::string::npos) << Calls();

    // Stop comes on with the host's start line in the log.
    EXPECT_FALSE(Enabled("miServiceStop"));
    // No host runs in this test, so its start line never comes; the item is enabled by hand
    // because trigger() does nothing on a disabled action.
    Action("miServiceStop")->setEnabled(true);
    std::ofstream(Fake.File("calls"), std::ios::trunc).close();
    Prompts.Answers = {false};
    Action("miServiceStop")->trigger();
    ASSERT_EQ(Prompts.Questions.size(), 1u);
    EXPECT_EQ(Prompts.Questions[0], "Are you sure you want to stop the service?");
    // A refused question must end the action before systemctl is run at all, not even to ask for
    // the state.
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(Logged("Stopping Windows service..."));
    Prompts.Answers = {true};
    Action("miServiceStop")->trigger();
    EXPECT_TRUE(Logged("Stopping Windows service..."));
    EXPECT_NE(Calls().find("stop --no-block ZUVServerService.service\n"), std::string::npos) << Calls();

    // Stopping a stopped service fails: the items say so.
    Prompts.Answers = {true};
    // The first stop left the fake's state at inactive. Its stop command still exits with 0, so
    // this failure comes from the state the manager is told and not from a failing command.
    Action("miServiceStop")->trigger();
    EXPECT_TRUE(Logged("Failed to stop service.\nSCM Error: [The service has not been started.]"));
    EXPECT_TRUE(Enabled("miServiceStop"));

    Prompts.Answers = {true};
    Action("miServiceDelete")->trigger();
    EXPECT_EQ(Prompts.Questions.back(), "Are you sure you want to delete the service?");
    EXPECT_TRUE(Logged("Deleting Windows service...\nService successfully deleted!"));
    EXPECT_FALSE(FileExists(Fake.File("units/ZUVServerService.service")));
    EXPECT_TRUE(Enabled("miServiceInstall"));
    EXPECT_FALSE(Enabled("miServiceDelete"));

    Action("miServiceStatus")->trigger();
    EXPECT_TRUE(Logged("* ZUVServerService.service - ZUV Server"));
    EXPECT_NE(Calls().find("status ZUVServerService.service --no-pager"), std::string::npos);
}

TEST_F(MainFormTest, ServiceItemsWithoutRightsOfferARestartWithThem)
{
    // These four variables decide the command line checked below. Two are set and two are removed,
    // so the result does not depend on the desktop the tests run in.
    setenv("DISPLAY", ":7", 1);
    setenv("XAUTHORITY", "/home/alice/.Xauthority", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_RUNTIME_DIR");
    TMainFormOptions options = Options();
    options.Elevated = false;
    MakeWindow(options);
    EXPECT_TRUE(Logged("Server Manager is NOT running with elevated privileges."));
    std::ofstream(Fake.File("calls"), std::ios::trunc).close();

    Prompts.Answers = {false};
    Action("miServiceInstall")->trigger();
    ASSERT_EQ(Prompts.Questions.size(), 1u);
    EXPECT_EQ(
        Prompts.Questions[0],
        "Service functions require elevated privileges.\nRestart Server Manager with elevated privileges?");
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(Closed, 0);

    Prompts.Answers = {true};
    Action("miServiceInstall")->trigger();
    // The fake pkexec writes to another name and then renames it, so once this file exists it
    // holds all the arguments.
    ASSERT_TRUE(WaitUntil([&] { return FileExists(Fake.File("pkexec.args")); }));
    // One argument per line. The display variables are passed through env because pkexec starts
    // programs with a cleaned environment; the two unset ones leave no entry. The program is then
    // told to open the manager again on the same folder.
    EXPECT_EQ(ReadFileBytes(Fake.File("pkexec.args")).value_or(""),
              "/usr/bin/env\nDISPLAY=:7\nXAUTHORITY=/home/alice/.Xauthority\n/opt/zuv/zuvserver\n--elevate\n"
              "--manage\n--gui\n--conf\n" +
                  Conf.Dir.Path() + "/\n");
    EXPECT_EQ(Calls(), "");
    // The window without rights closes once the restart is under way, so that two managers do not
    // stay open.
    EXPECT_EQ(Closed, 1);
    EXPECT_FALSE(Window->isVisible());
    unsetenv("DISPLAY");
    unsetenv("XAUTHORITY");
}

TEST_F(MainFormTest, RestartWithoutPkexecShowsAnError)
{
    setenv("ZUV_PKEXEC_PROGRAM", Fake.File("no-such-pkexec").c_str(), 1);
    TMainFormOptions options = Options();
    options.Elevated = false;
    MakeWindow(options);
    Prompts.Answers = {true};
    // The service is not installed, so Delete starts out disabled and would ignore the trigger.
    Action("miServiceDelete")->setEnabled(true);
    Action("miServiceDelete")->trigger();
    ASSERT_EQ(Prompts.Errors.size(), 1u);
    EXPECT_NE(Prompts.Errors[0].find("pkexec is not installed"), std::string::npos);
    // With the restart failed, the window must stay, or the user would be left with none.
    EXPECT_EQ(Closed, 0);
}

TEST_F(MainFormTest, ReloadKeepsTheEditMenuOffUntilComplete)
{
    StartHost();
    MakeWindow();
    ASSERT_TRUE(EditMenuEnabled());
    // Returns while the reload is still running, so the menu can be seen off here and on again
    // after the message.
    Window->ReloadServers();
    EXPECT_FALSE(EditMenuEnabled());
    ASSERT_TRUE(PumpEventsUntil([&] { return !Prompts.Infos.empty(); }, 30000));
    EXPECT_EQ(Prompts.Infos, std::vector<std::string>{"Reload complete."});
    EXPECT_TRUE(EditMenuEnabled());
    EXPECT_TRUE(Logged("Reloading servers..."));
    EXPECT_FALSE(Logged("ERROR:"));
    EXPECT_FALSE(Window->ReloadRunning());
}

TEST_F(MainFormTest, ReloadWithTheHostDownReportsTheErrorFirst)
{
    MakeWindow();
    Window->ReloadServers();
    ASSERT_TRUE(PumpEventsUntil([&] { return !Prompts.Infos.empty(); }, 30000));
    const std::string log = LogText();
    const size_t error = log.find("ERROR: Unable to connect to ZUV Server at [");
    ASSERT_NE(error, std::string::npos) << log;
    EXPECT_LT(error, log.find("Reload complete."));
    // A failed reload also has to give the edit menu back, or it would stay off until the manager
    // is restarted.
    EXPECT_TRUE(EditMenuEnabled());
}

TEST_F(MainFormTest, QuittingDuringAReloadEndsItAtOnce)
{
    TScriptedAdminListener silent; // takes the request and never answers
    // Set before WriteConf, so that the file the window reads points its admin requests at the
    // silent listener.
    Conf.AdminPort = silent.Port;
    WriteConf("AccessToken=t\n");
    MakeWindow();
    Window->ReloadServers();
    ASSERT_TRUE(WaitUntil([&] { return !silent.Requests().empty(); }));
    ASSERT_TRUE(Window->ReloadRunning());
    // The reload waits up to two minutes for its answer; closing does not.
    const auto before = std::chrono::steady_clock::now();
    Window.reset();
    // 60 seconds is well under the two minutes of a full wait, yet leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
    EXPECT_TRUE(Prompts.Infos.empty());
}

TEST_F(MainFormTest, WhatsNewOnFirstStartOnlyAndAlwaysFromTheMenu)
{
    // Looks the dialog up each time, because it is deleted some time after it closes and a kept
    // pointer would dangle.
    auto whatsNew = [&]() -> QDialog* { return Window->findChild<QDialog*>("WhatsNewForm"); };
    MakeWindow();
    EXPECT_EQ(whatsNew(), nullptr); // not shown while hidden
    Window->show();
    ASSERT_NE(whatsNew(), nullptr);
    // The title takes its version from the third line of changes.txt, trimmed, and not from the
    // program version 1.2.3.4. The text is that version's items up to the next version line,
    // without the blank lines.
    EXPECT_EQ(whatsNew()->windowTitle(), "ZUV Server 2.5.0.7");
    EXPECT_EQ(whatsNew()->findChild<QPlainTextEdit*>("NewStuff")->toPlainText(),
              "- Faster relay.\n- Fixed the tray.");
    EXPECT_EQ(ReadFileBytes(Profile.File(".zuvserver/conf/whatsnew.conf")).value_or(""),
              "{\"version\":\"1.2.3.4\"}");
    whatsNew()->close();
    ASSERT_TRUE(PumpEventsUntil([&] { return whatsNew() == nullptr; }));

    // A second start of the same version shows nothing by itself.
    Window.reset();
    MakeWindow();
    Window->show();
    EXPECT_EQ(whatsNew(), nullptr);
    Action("miWhatsNew")->trigger();
    ASSERT_NE(whatsNew(), nullptr);
    whatsNew()->close();
    ASSERT_TRUE(PumpEventsUntil([&] { return whatsNew() == nullptr; }));

    // Another version does.
    Window.reset();
    TMainFormOptions options = Options();
    options.Version = "1.2.3.5";
    MakeWindow(options);
    Window->show();
    EXPECT_NE(whatsNew(), nullptr);
    EXPECT_TRUE(Prompts.Errors.empty());
}

TEST_F(MainFormTest, ProgramFilesMissingOrShortGiveAnErrorNamingThem)
{
    // The second row can be read, but it ends before any version line.
    const struct
    {
        const char* Changes; // nullptr: no file
        const char* Expected;
    } cases[] = {
        {nullptr, "Unable to read "},
        {"title\nline two\n", "is incomplete"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Expected);
        DeleteFileAt(App.File("changes.txt"));
        if (c.Changes)
            std::ofstream(App.File("changes.txt"), std::ios::binary) << c.Changes;
        Prompts.Errors.clear();
        MakeWindow();
        Window->show(); // the automatic what's new of a first start
        ASSERT_EQ(Prompts.Errors.size(), 1u);
        EXPECT_NE(Prompts.Errors[0].find(c.Expected), std::string::npos) << Prompts.Errors[0];
        EXPECT_NE(Prompts.Errors[0].find(App.File("changes.txt")), std::string::npos) << Prompts.Errors[0];
        if (!c.Changes)
        {
            // The menu item reads the same file and reports it again, so the count goes from one
            // to two.
            Action("miChangeHistory")->trigger();
            EXPECT_EQ(Prompts.Errors.size(), 2u);
        }
        Window.reset();
        // Makes the next row a first start again; with the version on record the dialog would not
        // be tried and no error would come.
        DeleteFileAt(Profile.File(".zuvserver/conf/whatsnew.conf"));
    }
    DeleteFileAt(App.File("license.txt"));
    Prompts.Errors.clear();
    MakeWindow();
    // The window is never shown here, so the automatic dialog adds no error about the short
    // changes.txt and the only one is about the licence.
    Action("miEULA")->trigger();
    ASSERT_EQ(Prompts.Errors.size(), 1u);
    EXPECT_EQ(Prompts.Errors[0], "Unable to read " + App.File("license.txt") + ".");
}

TEST_F(MainFormTest, ChangeHistoryAndLicenceShowTheirFiles)
{
    MakeWindow();
    const struct
    {
        const char* Item;
        const char* Memo;
        std::string Text;
    } cases[] = {
        {"miChangeHistory", "History",
         std::string(ChangesText).substr(std::string(ChangesText).find("  2.5"))},
        {"miEULA", "EULA", "LICENCE LINE 1\nLICENCE LINE 2\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Item);
        QString shown;
        // The dialog runs its own loop: a timer inside it reads and closes it.
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout,
                         [&]
                         {
                             for (QWidget* w : QApplication::topLevelWidgets())
                                 if (w->isVisible() && w->objectName() == QString(c.Memo) + "Form")
                                 {
                                     shown = w->findChild<QPlainTextEdit*>(c.Memo)->toPlainText();
                                     w->close();
                                 }
                         });
        timer.start(10);
        // Returns only after the dialog has closed, which is why the timer has to be running
        // before this.
        Action(c.Item)->trigger();
        std::string expected = c.Text;
        expected.pop_back(); // the memo holds lines, not a last line end
        EXPECT_EQ(shown.toStdString(), expected);
    }
}

TEST_F(MainFormTest, CloseHidesIntoATrayAndQuitsWithoutOne)
{
    MakeWindow();
    Window->show();
    Window->close();
    EXPECT_EQ(Closed, 1);
    EXPECT_FALSE(Window->isVisible());
    Window.reset();

    TMainFormOptions options = Options();
    options.TrayAvailable = true;
    MakeWindow(options);
    Window->show();
    Window->close();
    EXPECT_EQ(Closed, 1); // still running, in the tray
    EXPECT_FALSE(Window->isVisible());
    // A message from another start of the program brings the hidden window back.
    Window->InstanceMessage("0");
    EXPECT_TRUE(Window->isVisible());
    // Exit quits even with a tray, where closing the window only hides it.
    Action("miExit")->trigger();
    EXPECT_EQ(Closed, 2);
    EXPECT_FALSE(Window->isVisible());
}

} // namespace
