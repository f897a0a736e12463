// The console manager in a real terminal: the program itself runs the host and the
// manager in tmux panes on a private socket, driven by keys, read from the screen.

#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"
#include "tests/zuvserver/manager/ManagerFixture.h"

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

} // namespace

TEST(ManagerTerminal, StopsAndStartsAServerAndHidesAPassword)
{
    if (!Shell("tmux -V"))
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    TManagerConfig conf;
    const TSectionPorts ports;
    conf.Write(GameServerSection(1, "srv-tmux", "Tmux", ports), 1);
    const std::string program = std::string(ZUV_TEST_BUILD_DIR) + "/bin/zuvserver";
    const std::string folders = " --conf '" + conf.Dir.Path() + "' --log '" + conf.Dir.Path() + "/log'";

    TTmux tmux(conf.Dir.File("tmux.sock"));
    ASSERT_TRUE(tmux.Run("-f /dev/null new-session -d -s zuv -x 160 -y 50 \"exec '" + program + "'" +
                         folders + " --console\""));
    ASSERT_TRUE(tmux.WaitFor("zuv:0", "Running (press enter to quit)...")) << tmux.Screen("zuv:0");

    // The manager's exit code is printed after it in its pane, which stays to be read.
    ASSERT_TRUE(tmux.Run("set-option -g remain-on-exit on"));
    std::ofstream(conf.Dir.File("run.sh")) << "\"$@\"\necho \"manager-exit=$?\"\n";
    ASSERT_TRUE(tmux.Run("new-window -t zuv:1 \"sh '" + conf.Dir.File("run.sh") + "' '" + program + "'" +
                         folders + " --manage\""));
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "[Main Menu]")) << tmux.Screen("zuv:1");

    // The server as the list shows it, its editor, Stop with "Y", then Start.
    tmux.Type("zuv:1", "4");
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "[1] Tmux :: [Registered, Online, Connections=(0/8), Game Rooms=0]"))
        << tmux.Screen("zuv:1");
    tmux.Type("zuv:1", "1");
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "[Tmux / Edit]"));
    tmux.Type("zuv:1", "g");
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "Are you sure? (Y/n) [n]:"));
    tmux.Type("zuv:1", "Y");
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "Server stopped.")) << tmux.Screen("zuv:1");
    EXPECT_TRUE(tmux.WaitFor("zuv:0", "Server #1 stopped.")) << tmux.Screen("zuv:0");
    tmux.Type("zuv:1", "h");
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "Server started.")) << tmux.Screen("zuv:1");
    tmux.Type("zuv:1", "");
    tmux.Type("zuv:1", "");
    ASSERT_TRUE(WaitUntil([&] { return Count(tmux.Screen("zuv:1"), "[Main Menu]") >= 2; }, 30000));

    // The account password is typed without echo and shown as stars.
    tmux.Type("zuv:1", "1");
    tmux.Type("zuv:1", "2");
    tmux.Type("zuv:1", "1");
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "New Password:"));
    tmux.Type("zuv:1", "tmux-s3cret");
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "[2] Password (********)")) << tmux.Screen("zuv:1");
    EXPECT_EQ(tmux.Screen("zuv:1").find("tmux-s3cret"), std::string::npos) << tmux.Screen("zuv:1");

    // Leaving with Enter, without saving: the manager ends cleanly.
    tmux.Type("zuv:1", "");
    tmux.Type("zuv:1", "");
    ASSERT_TRUE(tmux.WaitFor("zuv:1", "manager-exit=0")) << tmux.Screen("zuv:1");
    EXPECT_EQ(conf.Text().find("tmux-s3cret"), std::string::npos);

    tmux.Type("zuv:0", "");
    EXPECT_TRUE(tmux.WaitFor("zuv:0", "Shutdown.")) << tmux.Screen("zuv:0");
}
