/*
 * Drives the text-mode server manager with scripted input and checks the screens it prints, the
 * configuration it writes and the effect on a running host. The fixture writes a two-server
 * configuration; a test starts a host on it when it needs one, then Run plays a script, one line
 * per prompt, and returns the whole output. Scripts are positional: a prompt added, removed or
 * moved in a menu shifts the answers after it. Runs within a test share the host and the file, so
 * later expectations build on earlier runs. The test that follows a live log uses two thread-aware
 * stream buffers instead.
 */
#include "zuvserver/manager/ZUVConsoleClient.h"

#include "tests/support/OrvalisTestService.h"
#include "tests/support/PlayerSimulator.h"
#include "tests/support/WaitUntil.h"
#include "tests/zuvserver/manager/ManagerFixture.h"
#include "zuvserver/foundation/PZQConsoleMenu.h"
#include "zuvserver/platform/IniFile.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>
#include <streambuf>
#include <thread>

using zuv::TIniFile;
using zuv::TZUVConsoleClient;
using namespace zuv::test;

namespace
{

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
int CountOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The text between the n-th (0-based) occurrence of from and the next occurrence of to.
std::string Between(const std::string& text, const std::string& from, const std::string& to, int n = 0)
{
    size_t at = text.find(from);
    for (int i = 0; i < n && at != std::string::npos; ++i)
        at = text.find(from, at + 1);
    // A readable marker is returned instead of an empty string, so a failed comparison names the
    // text that was missing.
    if (at == std::string::npos)
        return "<" + from + " not found>";
    // The search for the end starts after the whole opening text, so an end marker inside the
    // opening text is not taken. The result includes both markers; without an end marker it runs
    // to the end of the output.
    const size_t end = text.find(to, at + from.size());
    return text.substr(at, end == std::string::npos ? std::string::npos : end + to.size() - at);
}

// The console manager on a configuration folder, driven by a script.
class ConsoleManager : public ::testing::Test
{
protected:
    // The first server is complete, while the second has empty texts and is the one listed as "[no
    // name]" and "Not Registered". Tests count on this order: menu entry 1 is One, entry 2 the
    // unnamed server.
    void SetUp() override
    {
        One = std::make_unique<TSectionPorts>();
        Two = std::make_unique<TSectionPorts>();
        Conf.Write(GameServerSection(1, "srv-one", "One", *One) + GameServerSection(2, "", "", *Two), 2);
    }
    void TearDown() override
    {
        // Host is null in tests that never call StartHost. Unloading here happens while the port
        // holders and the configuration folder still exist, as the members are destroyed after
        // TearDown.
        if (Host)
            Host->Unload(false);
    }
    // Left out of SetUp because several tests need the manager to work with no host running.
    void StartHost() { Host = LoadRealHost(Conf); }

    // Runs the console manager on the script to its end; its whole output.
    std::string Run(const std::string& script, bool* started = nullptr)
    {
        std::istringstream in(script);
        std::ostringstream out;
        {
            // Declared before the client so that the redirected streams are in place while the
            // client is built and are released after the client is destroyed.
            zuv::TConsoleMenuStreams streams(in, out);
            zuv::TZUVServers managerHost(zuv::THostOptions{Conf.Dir.Path(), LogOption});
            TZUVConsoleClient client(managerHost);
            client.SetAdminWaits(20000, 60000, 20);
            // Start plays the entire menu session and returns when the script leaves the main menu
            // or runs out, so the result is known only after all the input has been handled.
            const bool ok = client.Start();
            if (started)
                *started = ok;
        }
        // The output is read after the inner block closes, when the client and its host object are
        // already destroyed and can write no more.
        return out.str();
    }

    // Must stay above LogOption, whose initializer reads Conf.Dir; members are initialized in
    // declaration order.
    TManagerConfig Conf;
    // The manager's "log" option, as the host's.
    std::string LogOption = Conf.Dir.Path() + "/log";
    std::unique_ptr<TSectionPorts> One, Two;
    // Declared last, hence destroyed first, before the port holders and the configuration it was
    // loaded from.
    std::unique_ptr<zuv::TZUVServers> Host;
};

// The complete text up to the prompt, without a newline after "Selection: ". Typed input is not
// part of the output, because the script goes to the input stream and nothing echoes it.
const std::string MainMenuScreen = "\n [Main Menu]\n\n"
                                   " [1] ZUV Credentials\n"
                                   " [2] Audio Chat Settings\n"
                                   " [3] Admin Server Settings\n"
                                   " [4] Game Servers\n"
                                   " [5] Log Settings\n"
                                   " [6] Watch Log\n"
                                   " [7] Check For Updates\n"
                                   " ------------------\n"
                                   " [8] Submit Bug Report\n"
                                   " [9] Submit Feature Request\n\n"
                                   " Press ENTER to exit menu.\n\n"
                                   " Selection: ";

} // namespace

TEST_F(ConsoleManager, StartsShowsTheMainMenuAndLeavesOnEnter)
{
    bool started = false;
    // Compares the whole output, so any additional line at startup or after the final Enter fails
    // the test.
    EXPECT_EQ(Run("\n", &started), "ZUV Server Manager is starting...\nUsing configuration file: [" +
                                       Conf.ConfFile() + "]\nUsing port: [" + std::to_string(Conf.AdminPort) +
                                       "]\nStarted.\n" + MainMenuScreen);
    EXPECT_TRUE(started);
}

TEST_F(ConsoleManager, AConfigurationFileItCannotUseEndsIt)
{
    // A separate configuration is spoiled here. Creating a directory under the file's own name
    // makes the open fail with the system's "Is a directory" text, which the manager is expected
    // to pass on.
    TManagerConfig other;
    zuv::ForceDirectories(other.ConfFile()); // a folder where the file should be
    std::istringstream in("\n");
    std::ostringstream out;
    zuv::TConsoleMenuStreams streams(in, out);
    zuv::TZUVServers managerHost(zuv::THostOptions{other.Dir.Path(), other.Dir.Path() + "/log"});
    TZUVConsoleClient client(managerHost);
    EXPECT_FALSE(client.Start());
    EXPECT_EQ(out.str(), "ZUV Server Manager is starting...\nUsing configuration file: [" + other.ConfFile() +
                             "]\nUnable to use the configuration file [" + other.ConfFile() +
                             "]: Is a directory\n");
    // The path is still a directory, so the complete entry point fails as well and reports that as
    // exit code 1.
    EXPECT_EQ(zuv::ConsoleClientStart(managerHost), 1);
}

TEST_F(ConsoleManager, ASettingsMenuMarksEditsSavesAndOffersTheReload)
{
    StartHost();
    // Enabled off->on, a port out of range then a good one, "y" does not confirm, "Y" does.
    const std::string out = Run("2\n1\nY\ny\n2\n0\nabc\n9990\n3\ny\n3\nY\nY\n\n");
    // Index 2 picks the third showing of the menu: on entry, after the Enabled edit, and after the
    // port edit. The upper block still has the saved values (Off, 9987), while the brackets hold
    // the pending ones (On, 9990).
    EXPECT_EQ(Between(out, " [Audio Chat Settings]", "Edit: ", 2), " [Audio Chat Settings]\n\n"
                                                                   " Enabled    : Off\n"
                                                                   " Port (UDP) : 9987\n\n"
                                                                   " [1] Enabled (On)\n"
                                                                   " [2] Port (9990)\n"
                                                                   " ------------------\n"
                                                                   " [3] Save Changes\n\n"
                                                                   " Press ENTER to exit menu.\n\n"
                                                                   " Edit: ");
    // This prompt offers lower-case "y", so the script's "Y" is invalid and it asks again. The
    // "(Y/n)" confirmation works the other way round and needs the capital letter.
    EXPECT_NE(out.find(" Enable Audio Chat (y/n) [n]: \nInvalid entry!\n"), std::string::npos);
    EXPECT_NE(out.find(" New Port (1..65535) [9987]: \nValue outside of specified range!\n"),
              std::string::npos);
    EXPECT_NE(out.find(" New Port (1..65535) [9987]: \nInvalid entry!\n"), std::string::npos);
    EXPECT_NE(out.find(" Are you sure? (Y/n) [n]: \nUpdating audio chat settings...\n"
                       "Audio chat settings have been updated.\n"
                       "WARNING - These changes won't take effect until the servers are reloaded.\n\n"
                       " Reload now? (Y/n) [n]: \nReloading servers...\nReload complete.\n"),
              std::string::npos)
        << out;
    // Save was chosen twice: the first answer "y" returned to the menu, the second answer "Y" went
    // through.
    EXPECT_EQ(CountOf(out, " Are you sure? (Y/n) [n]: "), 2);
    TIniFile ini(Conf.ConfFile());
    EXPECT_TRUE(ini.ReadBool("AudioChat", "Enabled", false));
    EXPECT_EQ(ini.ReadInteger("AudioChat", "Port", 0), 9990);
}

TEST_F(ConsoleManager, LeavingASettingsMenuDropsItsEditsAndPasswordsShowAsStars)
{
    const std::string before = Conf.Text();
    // Remote password changed, then Enter: nothing saved. Then the same saved.
    const std::string out = Run("3\n2\n1\nhidden\n\n3\n2\n1\nhidden\n3\nY\n\n");
    // The mask has eight stars although "hidden" has six letters, so it does not give away the
    // length of the password.
    EXPECT_NE(out.find(" [2] Remote Password (********)\n"), std::string::npos);
    EXPECT_NE(
        out.find(" [Edit Remote Password]\n\n You must set a password in order to remote administer the "
                 "server.\n\n [1] Change Remote Password\n [2] Clear Remote Password\n"),
        std::string::npos);
    // The password must appear nowhere in the output, neither at the prompt nor in the menu drawn
    // after the edit.
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("Admin server settings have been updated.\n"
                       "WARNING - These changes won't take effect until the server is restarted.\n"),
              std::string::npos);
    EXPECT_EQ(CountOf(out, "Reload now?"), 0);
    EXPECT_EQ(TIniFile(Conf.ConfFile()).ReadString("ZUVServer", "Password", ""), "hidden");
    EXPECT_NE(before, Conf.Text());
}

TEST_F(ConsoleManager, TheListShowsRegisteredAndUnregisteredServers)
{
    StartHost();
    TPlayerOptions options;
    options.tcpPort = One->TCPPort;
    TPlayerSimulator player(options);
    // The player joins before the run and stays alive until the test ends, which is what makes the
    // list show one connection of 8 and one game room. Without a player the same entry reads (0/8)
    // and Game Rooms=0.
    ASSERT_TRUE(player.Join());
    // Opens the list, refreshes it once, then leaves the list and the main menu with one Enter
    // each.
    const std::string out = Run("4\n`\n\n\n");
    const std::string list = " [Game Servers]\n\n"
                             " [0] Add Server\n"
                             " ------------------\n"
                             " [1] One :: [Registered, Online, Connections=(1/8), Game Rooms=1]\n"
                             " [2] [no name] :: [Not Registered, Offline]\n"
                             " ------------------\n"
                             " [`] Refresh\n"
                             " [!] Reload Servers\n\n"
                             " Press ENTER to exit menu.\n\n"
                             " Selection: ";
    EXPECT_EQ(Between(out, " [Game Servers]", "Selection: "), list);
    EXPECT_EQ(CountOf(out, list), 2) << "Refresh shows the list again";
}

TEST_F(ConsoleManager, TheWizardTakesItsDefaultsAndAddsTheServer)
{
    StartHost();
    // The new server's ports are known only at run time, so the script is assembled from them.
    const TSectionPorts three;
    // Name "Three", Enter for everything else, the one relay type, codec 1 quality 10;
    // then the ports edited in the verification menu and saved.
    const std::string script = "4\n0\nThree\n\n1\n\n\n\n\n\n\n\n\n\n1\n10\n\n4\n" +
                               std::to_string(three.TCPPort) + "\n5\n" + std::to_string(three.RelayPort) +
                               "\ng\nY\n\n\n";
    const std::string out = Run(script);
    // This is the first showing of the verification menu, before the script edits the ports, so
    // both still have the default 6000. Codec and quality appear as the stored number followed by
    // its description.
    EXPECT_EQ(Between(out, " [Verify New Server Configuration]", "Selection: "),
              " [Verify New Server Configuration]\n\n"
              " ID                             : \n"
              " Name                           : Three\n"
              " Host                           : \n"
              " Relay Type                     : IPXNet\n"
              " TCP Port                       : 6000\n"
              " Relay Port                     : 6000 (UDP)\n"
              " Max Connections                : 16\n"
              " Password                       : \n"
              " No Player Rooms                : Off\n"
              " Friend Private Access          : Off\n"
              " Friend Rooms                   : Off\n"
              " Welcome Message                : \n"
              " Audio Chat                     : On\n"
              " Audio Chat Codec (Max)         : 1=[Speex Wideband (16kHz)]\n"
              " Audio Chat Codec Quality (Max) : 10=[42.2 kbps]\n"
              " Hide Pings                     : On\n\n"
              " [1] Name\n [2] Host\n [3] Relay Type\n [4] TCP Port\n [5] Relay Port\n [6] Max Connections\n"
              " [7] Password\n [8] No Player Rooms\n [9] Friend Private Access\n [a] Friend Rooms\n"
              " [b] Welcome Message\n [c] Audio Chat\n [d] Audio Chat Codec\n [e] Audio Chat Codec Quality\n"
              " [f] Hide Pings\n ------------------\n [g] Save Changes\n\n Press ENTER to exit menu.\n\n "
              "Selection: ");
    // A later showing of the same menu has the typed port in brackets: the edit is pending and not
    // yet in the file.
    EXPECT_NE(out.find(" [4] TCP Port (" + std::to_string(three.TCPPort) + ")\n"), std::string::npos);
    EXPECT_NE(out.find("\nAdding server...\nServer configuration has been updated.\n"), std::string::npos)
        << out;
    // The wizard left the ID empty, and the added server is listed as not registered, like the
    // unnamed one in the fixture.
    EXPECT_NE(out.find(" [3] Three :: [Not Registered, Offline]\n"), std::string::npos);
    TIniFile ini(Conf.ConfFile());
    // Adding a server both raises the count from 2 to 3 and writes a section numbered to match,
    // Server3.
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "NumServers", 0), 3);
    EXPECT_EQ(ini.ReadInteger("Server3", "MaxConnections", 0), 16);
    EXPECT_EQ(ini.ReadInteger("Server3", "MaxCodecQuality", 0), 10);
    EXPECT_EQ(ini.ReadInteger("Server3", "TCPPort", 0), three.TCPPort);
}

TEST_F(ConsoleManager, ThePerServerEditorChainsCodecAndQualityAndSavesWithARestart)
{
    StartHost();
    // Codec 1 (from the host's default 2) leads into the quality menu (quality 10);
    // saved, and restarted on "Y".
    const std::string out = Run("4\n1\nd\n1\n10\nk\nY\nY\n\n\n");
    // The menu number is the quality value itself: choosing 10 shows 42.2 kbps here and is stored
    // as MaxCodecQuality=10, checked at the end.
    EXPECT_EQ(Between(out, " [One / Edit Audio Chat Codec Quality]", "Audio Chat Codec Quality: "),
              " [One / Edit Audio Chat Codec Quality]\n\n"
              " [0] 4.0 kbps\n [1] 5.8 kbps\n [2] 7.8 kbps\n [3] 9.8 kbps\n [4] 12.8 kbps\n [5] 16.8 kbps\n"
              " [6] 20.6 kbps\n [7] 23.8 kbps\n [8] 27.8 kbps\n [9] 34.2 kbps\n [10] 42.2 kbps\n\n"
              " Press ENTER to exit menu.\n\n Audio Chat Codec Quality: ");
    EXPECT_NE(out.find(" [d] Audio Chat Codec (Speex Wideband (16kHz))\n"
                       " [e] Audio Chat Codec Quality (42.2 kbps)\n"),
              std::string::npos);
    // Saving and restarting are confirmed separately, hence the two "Y" lines in the script. The
    // restart is a full stop followed by a start.
    EXPECT_NE(out.find("\nUpdating server...\nServer configuration has been updated.\n"
                       "WARNING - Changes to this server won't take effect until it's restarted.\n\n"
                       " Restart now? (Y/n) [n]: \nStopping server...\nServer stopped.\nStarting server...\n"
                       "Server started.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(TIniFile(Conf.ConfFile()).ReadInteger("Server1", "MaxCodecQuality", 0), 10);
}

TEST_F(ConsoleManager, StopStartRestartAndDeleteAskWhatTheyShould)
{
    StartHost();
    // Stop: "y" and Enter cancel, "Y" stops; Start needs no confirmation; Restart "Y".
    const std::string out = Run("4\n1\ng\ny\ng\n\ng\nY\nh\ni\nY\n\n\n");
    // Three stop requests were made, but the two cancelled ones print nothing here. One stop comes
    // from the confirmed request and one from the restart; the two starts below come from Start
    // and that same restart.
    EXPECT_EQ(CountOf(out, "Stopping server..."), 2);
    EXPECT_EQ(CountOf(out, "Server stopped.\n"), 2);
    EXPECT_EQ(CountOf(out, "Server started.\n"), 2);
    // After Start the user is back in the server's edit menu, whereas a save or a delete leads
    // back to the list.
    EXPECT_NE(out.find("\nStarting server...\nServer started.\n\n [One / Edit]"), std::string::npos) << out;
    EXPECT_NE(out.find(" [1] One :: [Registered, Online, Connections=(0/8), Game Rooms=0]"),
              std::string::npos);

    // A port of another server is refused by the host: its text, and the menu ends.
    const std::string refused = Run("4\n1\n4\n" + std::to_string(Two->TCPPort) + "\nk\nY\n\n\n");
    // The host's own error text is shown in place of the success line, and the list follows
    // directly.
    EXPECT_NE(refused.find("\nUpdating server...\nTCP Port is in use by another server.\n\n [Game Servers]"),
              std::string::npos)
        << refused;

    // Deleting the registered server: the host does it, and the list no longer has it.
    const std::string deleted = Run("4\n1\nj\nY\n\n\n");
    // This run has to come last, because it removes the server that the runs before it work on.
    EXPECT_NE(deleted.find("\nDeleting server...\nServer deleted.\n\n [Game Servers]"), std::string::npos)
        << deleted;
    // The list is renumbered: the unnamed server moves from 2 to 1. Matching through the separator
    // and Refresh lines proves that no second entry follows.
    EXPECT_NE(deleted.find(" [1] [no name] :: [Not Registered, Offline]\n ------------------\n [`] Refresh"),
              std::string::npos);
}

TEST_F(ConsoleManager, SavingWhileTheHostIsDownTellsThatTheFileWasWritten)
{
    // StartHost is deliberately not called. The manager finds no host to do the update and writes
    // the configuration itself.
    const std::string out = Run("4\n2\n1\n1\nRenamed\nk\nY\n\n\n");
    EXPECT_NE(
        out.find("\nUpdating server...\nServer configuration has been saved directly to the configuration "
                 "file and will take effect once the server has been started.\n\n [Game Servers]"),
        std::string::npos)
        << out;
    // With no host running there is nothing to restart, so the question is not asked.
    EXPECT_EQ(CountOf(out, "Restart now?"), 0);
    EXPECT_NE(out.find(" [2] Renamed :: [Not Registered, Offline]"), std::string::npos);
}

TEST_F(ConsoleManager, EndOfInputAtAnyPromptEndsTheManagerWithNothingSaved)
{
    const std::string before = Conf.Text();
    // Each script breaks off in the middle of a different dialog: credentials, settings, the
    // wizard, the codec editor, reports, the reload question. Run must still return; a prompt that
    // kept asking at end of input would hang the test here.
    for (const std::string script : {"1\n1\n1\n", "2\n1\n", "2\n2\n", "2\n3\n", "4\n0\n", "4\n0\n\n\n1\n\n",
                                     "4\n1\nd\n", "8\nsum\ndesc\n", "8\nsum\ndesc\n1\n", "4\n!\n", "5\n2\n"})
    {
        const std::string out = Run(script);
        // Guards against a hollow pass: an unchanged file proves nothing if the manager never got
        // as far as its menus.
        EXPECT_NE(out.find("Started."), std::string::npos) << script;
        EXPECT_EQ(Conf.Text(), before) << script;
    }
}

TEST_F(ConsoleManager, ReportsLogInWithStoredOrTypedCredentials)
{
    TOrvalisTestService service;
    ASSERT_TRUE(service.Start());
    service.AddAccount("alice", "secret", 42, "Alice");
    // Writes a configuration with no game servers. The third argument adds raw lines and can open
    // a section of its own, as it does here for the stored login.
    Conf.Write("", 0, "WebServiceURL=" + service.BaseURL() + "\n[Login]\nUsername=alice\nPassword=secret\n");

    std::string out = Run("8\nCrashes\nOn start\n5\n1\nStart it\n\n");
    EXPECT_NE(out.find(" Connecting to Orvalis...\n Connected!\n Logging in...\n Login successful!\n"
                       " Thank you!  Your bug report has been submitted.\n Logging out...\n Logged out.\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(service.BugReports().size(), 1u);
    EXPECT_EQ(service.BugReports()[0]["summary"], "Crashes");
    // Menu choice 5 in the script arrives at the service as the word "crash", not as a number.
    EXPECT_EQ(service.BugReports()[0]["severity"], "crash");

    // No stored credentials: asked for; a refusal, Enter tries again, then "n".
    Conf.Write("", 0, "WebServiceURL=" + service.BaseURL() + "\n");
    // First report: "wrong" is refused, Enter accepts the default "y", Enter keeps the offered
    // name alice, "wrong" is refused again and "n" cancels. The second report then logs in with
    // "secret".
    out = Run("9\nDark mode\nPlease\nalice\nwrong\n\n\nwrong\nn\n9\nDark mode\nPlease\nalice\nsecret\n\n");
    // The plain prompt appears once per report and the one offering [alice] only on the retry, so
    // a typed name is not carried into the next report. Passwords are asked for three times:
    // wrong, wrong, secret.
    EXPECT_EQ(CountOf(out, "\n Username: "), 2);
    EXPECT_EQ(CountOf(out, "\n Username [alice]: "), 1);
    EXPECT_EQ(CountOf(out, "\n Password: "), 3);
    EXPECT_NE(out.find("\n Try again? (y/n) [y]: "), std::string::npos);
    EXPECT_NE(out.find(" Report cancelled.\n"), std::string::npos);
    EXPECT_NE(out.find(" Thank you!  Your feature request has been submitted.\n"), std::string::npos) << out;
    // Only the second report was sent; the cancelled one must not reach the service.
    EXPECT_EQ(service.FeatureRequests().size(), 1u);
    EXPECT_EQ(TIniFile(Conf.ConfFile()).ReadString("Login", "Username", ""), "")
        << "typed credentials are not kept";

    // End of input at "Try again?" is a no.
    out = Run("9\nX\nY\nalice\nwrong\n");
    // Enter would mean "y" at this prompt, so end of input has to be told apart from an empty
    // line; otherwise the login would be retried without end.
    EXPECT_NE(out.find(" Report cancelled.\n"), std::string::npos) << out;
}

namespace
{

// Input that blocks until the test feeds it, and output the test may read while the
// manager's threads write: for Watch Log, whose follower writes on its own thread.
class TFedInput : public std::streambuf
{
public:
    // Called on the test's thread. Text is appended, so several feeds made before the manager
    // reads are all kept, and a feed made before it starts waiting is found at once.
    void Feed(const std::string& text)
    {
        std::lock_guard lock(FLock);
        FPending += text;
        FChanged.notify_all();
    }

protected:
    int_type underflow() override
    {
        std::unique_lock lock(FLock);
        // Bounded: a test that forgets to feed ends as end of input.
        if (!FChanged.wait_for(lock, std::chrono::seconds(30), [this] { return !FPending.empty(); }))
            return traits_type::eof();
        // The stream calls this when its current characters are used up, so FCurrent may be
        // replaced. Moving the text out of FPending lets later feeds grow that string without
        // invalidating the pointers set below.
        FCurrent = FPending;
        FPending.clear();
        setg(FCurrent.data(), FCurrent.data(), FCurrent.data() + FCurrent.size());
        // Returns the first character without consuming it. The conversion keeps a char of value
        // 0xFF from being mistaken for end of file.
        return traits_type::to_int_type(*gptr());
    }

private:
    std::mutex FLock; // guards FPending
    std::condition_variable FChanged;
    std::string FPending;
    // Backs the stream's read pointers and is touched by the reading thread alone, so it has to
    // stay unchanged until its characters are consumed.
    std::string FCurrent;
};

// Sets up no write area, so characters go straight into FText through the two overrides and are
// visible to the test without a flush.
class TSharedOutput : public std::streambuf
{
public:
    // Returns a copy, because a reference would be read after the lock is released while another
    // thread may be appending.
    [[nodiscard]] std::string Text() const
    {
        std::lock_guard lock(FLock);
        return FText;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof())
        {
            std::lock_guard lock(FLock);
            FText += static_cast<char>(c);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        // One lock covers the whole block, so a reader sees all of it or none.
        std::lock_guard lock(FLock);
        FText.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex FLock; // guards FText
    std::string FText;
};

} // namespace

TEST_F(ConsoleManager, WatchLogShowsOnlyNewLinesUntilAnEmptyLine)
{
    const std::string logFile = Conf.Dir.File("log/zuvserver.log");
    zuv::ForceDirectories(Conf.Dir.File("log"));
    // Written before the watch begins, so this line must not show up in the output.
    zuv::AppendToFile(logFile, "old line\n");
    TFedInput inBuf;
    TSharedOutput outBuf;
    std::istream in(&inBuf);
    std::ostream out(&outBuf);
    std::thread manager(
        [&]
        {
            zuv::TConsoleMenuStreams streams(in, out);
            // The empty log option leaves the choice of the log folder to the configuration file.
            zuv::TZUVServers managerHost(zuv::THostOptions{Conf.Dir.Path(), ""});
            TZUVConsoleClient client(managerHost);
            client.Start();
        });
    inBuf.Feed("6\n");
    // The new line may be appended only once the watch has begun, or it could pass for old
    // content. The waits use EXPECT rather than ASSERT because returning early would destroy a
    // joinable thread and terminate the whole test program.
    EXPECT_TRUE(WaitUntil(
        [&] { return outBuf.Text().find("Watching (press enter to quit)...\n") != std::string::npos; },
        10000));
    // A line with text in it must not end the watch; the log line appended next still has to
    // appear.
    inBuf.Feed("typed text\n");
    zuv::AppendToFile(logFile, "new line\n");
    EXPECT_TRUE(WaitUntil([&] { return outBuf.Text().find("new line\n") != std::string::npos; }, 10000));
    inBuf.Feed("\n");
    EXPECT_TRUE(
        WaitUntil([&] { return outBuf.Text().find("Watching complete.\n") != std::string::npos; }, 10000));
    // Leaves the main menu so that Start returns and the join can finish; without it the reader
    // would sit out its 30-second limit.
    inBuf.Feed("\n");
    manager.join();
    const std::string text = outBuf.Text();
    EXPECT_NE(text.find("\nAttempting to watch log at [" + logFile + "]...\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("old line"), std::string::npos);
}

TEST_F(ConsoleManager, WatchLogOnAFolderThatCannotBeMadeSaysWhyAndGoesBack)
{
    // /proc does not allow folders to be created, even for root, so making the log folder fails on
    // any account.
    Conf.Write("", 0, "LogPath=/proc/no-such-folder\n");
    LogOption.clear(); // else that option, not the file, names the host's log folder
    const std::string out = Run("6\n\n");
    EXPECT_NE(out.find("\nAttempting to watch log at [/proc/no-such-folder/zuvserver.log]...\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Watching (press enter"), std::string::npos);
    // The second main menu shows that the failure led back there, and the script's last Enter then
    // leaves it.
    EXPECT_EQ(CountOf(out, " [Main Menu]"), 2);
}
