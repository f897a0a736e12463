// The console manager in a real terminal: the program itself runs the host and the
// manager in tmux panes on a private socket, driven by keys, read from the screen.

#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"
#include "tests/zuvserver/manager/ManagerFixture.h"
#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/manager/ZUVAdminClient.h"
#include "zuvserver/platform/IniFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace zuv::test;

namespace
{

// Runs a shell command line; its standard output, or nullopt when it failed.
std::optional<std::string> Shell(const std::string& command)
{
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string out;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        out.append(buf.data(), n);
    return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// One tmux server of the test's own, on a socket in the test's folder; ended with it.
class TTmux
{
public:
    explicit TTmux(std::string socket) : FSocket(std::move(socket)) {}
    ~TTmux() { Shell(Cmd() + " kill-server"); }

    [[nodiscard]] std::string Cmd() const { return "tmux -S '" + FSocket + "'"; }
    bool Run(const std::string& args) { return Shell(Cmd() + " " + args).has_value(); }
    [[nodiscard]] std::string Screen(const std::string& target) const
    {
        return Shell(Cmd() + " capture-pane -p -J -S -2000 -t " + target).value_or("");
    }
    bool WaitFor(const std::string& target, const std::string& text, int timeoutMs = 30000)
    {
        return WaitUntil([&] { return Screen(target).find(text) != std::string::npos; }, timeoutMs);
    }
    // Types keys and Enter.
    bool Type(const std::string& target, const std::string& keys)
    {
        return (keys.empty() || Run("send-keys -t " + target + " -l '" + keys + "'")) &&
               Run("send-keys -t " + target + " Enter");
    }

private:
    std::string FSocket;
};

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The program in tmux: the host in window 0, the manager in window 1, both on one
// configuration folder and one log folder.
class ManagerTerminal : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!Shell("tmux -V"))
            GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    }

    // The host as a console program; logFolder: its "log" option (and the manager's).
    void StartHost(const std::string& logFolder)
    {
        Folders = " --conf '" + Conf.Dir.Path() + "' --log '" + logFolder + "'";
        Tmux = std::make_unique<TTmux>(Conf.Dir.File("tmux.sock"));
        ASSERT_TRUE(Tmux->Run("-f /dev/null new-session -d -s zuv -x 160 -y 50 \"exec '" + Program + "'" +
                              Folders + " --console\""));
        ASSERT_TRUE(Tmux->WaitFor("zuv:0", "Running (press enter to quit)...")) << Tmux->Screen("zuv:0");
    }

    void StartManager()
    {
        // The manager's exit code is printed after it in its pane, which stays to be read.
        ASSERT_TRUE(Tmux->Run("set-option -g remain-on-exit on"));
        std::ofstream(Conf.Dir.File("run.sh")) << "\"$@\"\necho \"manager-exit=$?\"\n";
        ASSERT_TRUE(Tmux->Run("new-window -t zuv:1 \"sh '" + Conf.Dir.File("run.sh") + "' '" + Program + "'" +
                              Folders + " --manage\""));
        ASSERT_TRUE(Tmux->WaitFor("zuv:1", "[Main Menu]")) << Tmux->Screen("zuv:1");
    }

    // Leaves the Main Menu and stops the host; both end cleanly.
    void EndBoth()
    {
        Tmux->Type("zuv:1", "");
        EXPECT_TRUE(Tmux->WaitFor("zuv:1", "manager-exit=0")) << Tmux->Screen("zuv:1");
        Tmux->Type("zuv:0", "");
        EXPECT_TRUE(Tmux->WaitFor("zuv:0", "Shutdown.")) << Tmux->Screen("zuv:0");
    }

    // Types keys at the manager and waits for the text they bring.
    bool Answer(const std::string& keys, const std::string& text)
    {
        Tmux->Type("zuv:1", keys);
        return Tmux->WaitFor("zuv:1", text);
    }

    TManagerConfig Conf;
    TSectionPorts Ports;
    const std::string Program = std::string(ZUV_TEST_BUILD_DIR) + "/bin/zuvserver";
    std::string Folders;
    std::unique_ptr<TTmux> Tmux;
};

} // namespace

TEST_F(ManagerTerminal, StopsAndStartsAServerAndHidesAPassword)
{
    Conf.Write(GameServerSection(1, "srv-tmux", "Tmux", Ports), 1);
    StartHost(Conf.Dir.Path() + "/log");
    StartManager();
    TTmux& tmux = *Tmux;

    // The server as the list shows it, its editor, Stop with "Y", then Start.
    ASSERT_TRUE(Answer("4", "[1] Tmux :: [Registered, Online, Connections=(0/8), Game Rooms=0]"))
        << tmux.Screen("zuv:1");
    ASSERT_TRUE(Answer("1", "[Tmux / Edit]"));
    ASSERT_TRUE(Answer("g", "Are you sure? (Y/n) [n]:"));
    ASSERT_TRUE(Answer("Y", "Server stopped.")) << tmux.Screen("zuv:1");
    EXPECT_TRUE(tmux.WaitFor("zuv:0", "Server #1 stopped.")) << tmux.Screen("zuv:0");
    ASSERT_TRUE(Answer("h", "Server started.")) << tmux.Screen("zuv:1");
    tmux.Type("zuv:1", "");
    tmux.Type("zuv:1", "");
    ASSERT_TRUE(WaitUntil([&] { return Count(tmux.Screen("zuv:1"), "[Main Menu]") >= 2; }, 30000));

    // The account password is typed without echo and shown as stars.
    tmux.Type("zuv:1", "1");
    tmux.Type("zuv:1", "2");
    ASSERT_TRUE(Answer("1", "New Password:"));
    ASSERT_TRUE(Answer("tmux-s3cret", "[2] Password (********)")) << tmux.Screen("zuv:1");
    EXPECT_EQ(tmux.Screen("zuv:1").find("tmux-s3cret"), std::string::npos) << tmux.Screen("zuv:1");

    // Leaving with Enter, without saving: the manager ends cleanly.
    tmux.Type("zuv:1", "");
    EndBoth();
    EXPECT_EQ(Conf.Text().find("tmux-s3cret"), std::string::npos);
}

TEST_F(ManagerTerminal, AnEditNotSavedYetOutlivesStopStartAndRestart)
{
    Conf.Write(GameServerSection(1, "srv-tmux", "Tmux", Ports, 6), 1);
    StartHost(Conf.Dir.Path() + "/log");
    StartManager();
    TTmux& tmux = *Tmux;

    ASSERT_TRUE(Answer("4", "[1] Tmux :: [Registered, Online, Connections=(0/6), Game Rooms=0]"))
        << tmux.Screen("zuv:1");
    ASSERT_TRUE(Answer("1", "[Tmux / Edit]"));
    ASSERT_TRUE(Answer("6", "New Max Connections (2..512) [6]:"));
    ASSERT_TRUE(Answer("12", "[6] Max Connections (12)")) << tmux.Screen("zuv:1");
    // Each of them asks the host for the server's status, which holds the host's limit.
    ASSERT_TRUE(Answer("g", "Are you sure? (Y/n) [n]:"));
    ASSERT_TRUE(Answer("Y", "Server stopped.")) << tmux.Screen("zuv:1");
    ASSERT_TRUE(Answer("h", "Server started.")) << tmux.Screen("zuv:1");
    ASSERT_TRUE(Answer("i", "Are you sure? (Y/n) [n]:"));
    tmux.Type("zuv:1", "Y");
    ASSERT_TRUE(WaitUntil([&] { return Count(tmux.Screen("zuv:1"), "Server started.") >= 2; }, 30000))
        << tmux.Screen("zuv:1");

    ASSERT_TRUE(Answer("k", "Are you sure? (Y/n) [n]:"));
    ASSERT_TRUE(Answer("Y", "Restart now? (Y/n) [n]:")) << tmux.Screen("zuv:1");
    EXPECT_EQ(zuv::TIniFile(Conf.ConfFile()).ReadInteger("Server1", "MaxConnections", 0), 12);
    tmux.Type("zuv:1", "");
    ASSERT_TRUE(WaitUntil([&] { return Count(tmux.Screen("zuv:1"), "[Game Servers]") >= 2; }, 30000))
        << tmux.Screen("zuv:1");
    tmux.Type("zuv:1", "");
    EndBoth();
}

TEST_F(ManagerTerminal, WatchLogAndTheLogLevelKeepToTheHostsOwnLogFolder)
{
    Conf.Write(GameServerSection(1, "srv-tmux", "Tmux", Ports), 1);
    const std::string hostLog = Conf.Dir.File("hostlog");
    StartHost(hostLog);
    StartManager();
    TTmux& tmux = *Tmux;

    // Only the level changes: the path stays empty, which for this host is its own folder.
    ASSERT_TRUE(Answer("5", "[Log Settings]"));
    ASSERT_TRUE(Answer("2", "[3] Debug"));
    ASSERT_TRUE(Answer("3", "[2] Log Level (Debug)")) << tmux.Screen("zuv:1");
    ASSERT_TRUE(Answer("3", "Are you sure? (Y/n) [n]:"));
    ASSERT_TRUE(Answer("Y", "Log settings have been updated.")) << tmux.Screen("zuv:1");
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            return zuv::ReadFileBytes(hostLog + "/zuvserver.log")
                       .value_or("")
                       .find("Log settings updated.") != std::string::npos;
        },
        30000))
        << tmux.Screen("zuv:0");
    EXPECT_EQ(tmux.Screen("zuv:0").find("New log path"), std::string::npos) << tmux.Screen("zuv:0");
    EXPECT_FALSE(zuv::FileExists(Conf.Dir.File("log/zuvserver.log")));

    // Watch Log follows that file: a line the host writes now shows.
    ASSERT_TRUE(WaitUntil([&] { return Count(tmux.Screen("zuv:1"), "[Main Menu]") >= 2; }, 30000));
    ASSERT_TRUE(Answer("6", "Watching (press enter to quit)...")) << tmux.Screen("zuv:1");
    EXPECT_NE(tmux.Screen("zuv:1").find("Attempting to watch log at [" + hostLog + "/zuvserver.log]..."),
              std::string::npos)
        << tmux.Screen("zuv:1");
    zuv::TZUVAdminClient admin(Conf.ConfFile());
    ASSERT_TRUE(admin.ReloadServers()) << admin.LastError();
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "ADMIN: Reload complete.")) << tmux.Screen("zuv:1");
    ASSERT_TRUE(Answer("", "Watching complete."));
    EndBoth();
}
