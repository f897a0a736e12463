#include "tests/zuvserver/server/HostFixture.h"

#include "zuvserver/platform/IniFile.h"
#include "tests/support/PlayerSimulator.h"
#include "zuvserver/platform/Process.h"
#include "zuvserver/server/AdminServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zuv::test {
namespace {

std::string ProgramPath()
{
    const char* build = std::getenv("ZUV_BUILD_DIR");
    return std::string(build ? build : ".") + "/bin/zuvserver";
}

// The real program in a subprocess, in a temporary folder.
TEST(ZUVServerProgram, VersionAndTheRefusalOfAHandStartedService)
{
    TTempDir dir;
    const TProcessResult version =
        RunProcess({ProgramPath(), "--version", "--conf", dir.Path(), "--log", dir.File("log")}, 20000);
    ASSERT_TRUE(version.started) << version.error;
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, "ZUV Server Service - Version 1.0.0.0 (64-bit)\n");

    // Started by hand outside the service manager (the test is its parent).
    const char* invocation = std::getenv("INVOCATION_ID");
    const std::string saved = invocation ? invocation : "";
    unsetenv("INVOCATION_ID");
    const TProcessResult service = RunProcess({ProgramPath(), "--conf", dir.Path()}, 20000);
    if (invocation)
        setenv("INVOCATION_ID", saved.c_str(), 1);
    EXPECT_EQ(service.exitCode, 1);
    EXPECT_EQ(service.output.rfind("ZUV Server runs as a systemd service: start it with\n"
                                   "  systemctl start ZUVServerService\n"
                                   "or run it in this console with --console.\n\nUsage: zuvserver ",
                                   0),
              0u)
        << service.output;
    EXPECT_EQ(service.output.find("Windows"), std::string::npos);
}

// What a newcomer tries first: the usage on request, and on a mistyped option.
TEST(ZUVServerProgram, HelpAndUnknownOptionsPrintTheUsage)
{
    TTempDir dir;
    struct
    {
        std::vector<std::string> args;
        int exitCode;
        const char* firstLine;
    } const cases[] = {
        {{"--help"}, 0, "Usage: zuvserver [option]...\n"},
        {{"-h"}, 0, "Usage: zuvserver [option]...\n"},
        // As ./run.sh passes it on: the help wins over the console.
        {{"--console", "--conf", dir.Path(), "--log", dir.File("log"), "--help"},
         0,
         "Usage: zuvserver [option]...\n"},
        {{"--consle"}, 2, "zuvserver: unknown option --consle\nUsage: zuvserver [option]...\n"},
        {{"--console", "--conf", dir.Path(), "-x"}, 2, "zuvserver: unknown option -x\nUsage: "},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv{ProgramPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const TProcessResult run = RunProcess(argv, 20000);
        ASSERT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.exitCode, c.exitCode) << argv.back();
        EXPECT_EQ(run.output.rfind(c.firstLine, 0), 0u) << run.output;
        EXPECT_NE(run.output.find("  --console "), std::string::npos) << run.output;
    }
    EXPECT_FALSE(FileExists(dir.File("zuvserver.conf"))) << "nothing was started";
}

TEST(ZUVServerProgram, ConsoleOnAFreshFolderWritesTheDefaultsAndEnds)
{
    TTempDir dir;
    // Ports of our own: the defaults may be taken on this machine.
    {
        TIniFile ini(dir.File("zuvserver.conf"));
        ini.WriteInteger("ZUVServer", "PingPort", FreePort(true));
        ini.WriteInteger("ZUVServer", "AdminPort", FreePort(false));
        ini.WriteInteger("AudioChat", "Port", FreePort(true));
    }
    const TProcessResult run =
        RunProcess({ProgramPath(), "--console", "--conf", dir.Path(), "--log", dir.File("log")}, 30000);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exitCode, 1) << "no game server: the console host ends";
    EXPECT_EQ(run.output.rfind("ZUV Server (Console Mode)\n", 0), 0u);
    EXPECT_NE(run.output.find("Servers loaded: 0"), std::string::npos);
    EXPECT_EQ(run.output.find("Running (press enter to quit)..."), std::string::npos);
    EXPECT_NE(run.output.find("ZUV Server Service has been shutdown.\nShutdown.\n"), std::string::npos) << run.output;
    const TIniFile ini(dir.File("zuvserver.conf"));
    EXPECT_EQ(ini.ReadString("ZUVServer", "LocalPassword", "").size(), 32u);
    EXPECT_TRUE(ini.ValueExists("Login", "Username"));
    EXPECT_TRUE(FileExists(dir.File("log/zuvserver.log")));
}

// The program running in the background: its standard input is a pipe kept open (so
// the console host does not take end-of-file as Enter), its output goes to a file.
class TProgramRun
{
public:
    TProgramRun(const std::vector<std::string>& args, const std::string& outFile, bool asService)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        FStdin = fds[1];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("INVOCATION_ID=", 0) != 0)
                env.emplace_back(*e);
        if (asService)
            env.emplace_back("INVOCATION_ID=test");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv{ProgramPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (auto& a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        if (posix_spawn(&FPid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
    }
    ~TProgramRun()
    {
        if (FPid > 0 && ExitCode(0) == -2)
        {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        if (FStdin >= 0)
            ::close(FStdin);
    }
    [[nodiscard]] bool Started() const { return FPid > 0; }
    void Signal(int sig) const { ::kill(FPid, sig); }
    // The exit code once it ended within timeoutMs; -2 while it runs, -1 when killed.
    int ExitCode(int timeoutMs)
    {
        if (FExit != -2)
            return FExit;
        WaitUntil([&] {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) != FPid)
                return false;
            FExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }, timeoutMs);
        return FExit;
    }

private:
    pid_t FPid = -1;
    int FStdin = -1;
    int FExit = -2;
};

class ZUVServerProgramRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FTcpPort = FreePort(false);
        FRelayPort = FreePort(true);
        TIniFile ini(FDir.File("zuvserver.conf"));
        ini.WriteInteger("ZUVServer", "PingPort", FreePort(true));
        ini.WriteInteger("ZUVServer", "AdminPort", FAdminPort = FreePort(false));
        ini.WriteString("ZUVServer", "LocalAddress", "127.0.0.1");
        ini.WriteString("ZUVServer", "LocalPassword", "local-secret");
        ini.WriteInteger("ZUVServer", "NumServers", 1);
        ini.WriteBool("AudioChat", "Enabled", false);
        ini.WriteString("Server1", "ID", "srv-one");
        ini.WriteString("Server1", "Name", "One");
        ini.WriteInteger("Server1", "TCPPort", FTcpPort);
        ini.WriteInteger("Server1", "RelayPort", FRelayPort);
        ini.WriteInteger("Server1", "MaxConnections", 16);
        ini.WriteBool("Server1", "AudioChat", false);
    }

    std::string Log() const { return ReadFileBytes(FDir.File("log/zuvserver.log")).value_or(""); }
    bool WaitForLog(const std::string& text, int timeoutMs = 15000) const
    {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
    }
    // relayBound: the address the server's relay is bound on, which its acknowledgement names.
    std::unique_ptr<TPlayerSimulator> Player(uint16_t tcpPort, const std::string& room, int userId,
                                             const std::string& relayBound = "127.0.0.1")
    {
        TPlayerOptions o;
        o.relayBoundAddress = relayBound;
        o.tcpPort = tcpPort;
        o.networkId = room;
        o.userId = userId;
        o.name = "P" + std::to_string(userId);
        auto p = std::make_unique<TPlayerSimulator>(o);
        return p->Join() ? std::move(p) : nullptr;
    }

    TTempDir FDir;
    uint16_t FTcpPort = 0, FRelayPort = 0, FAdminPort = 0;
};

TEST_F(ZUVServerProgramRun, ConsoleHostServesPlayersAndTheAdminUntilSigterm)
{
    TProgramRun run({"--console", "--conf", FDir.Path(), "--log", FDir.File("log")}, FDir.File("out.txt"), false);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitForLog("ZUV Server Service is listening...")) << Log();
    const std::string startLog = Log();
    size_t at = 0;
    for (const char* line : {"ZUV Server Service is starting...", "Ping server started on UDP port:",
                             "Admin server started on TCP port:", "Audio chat server is disabled.",
                             "# Servers to load: 1", "Server 1: Loaded!", "Servers loaded: 1",
                             "ZUV Server Service is listening..."})
    {
        const size_t found = startLog.find(line, at);
        ASSERT_NE(found, std::string::npos) << "in order: " << line;
        at = found;
    }

    auto alice = Player(FTcpPort, "room1", 1);
    auto bob = Player(FTcpPort, "room1", 2);
    ASSERT_TRUE(alice && bob);
    const std::vector<uint8_t> hello{'h', 'i'};
    ASSERT_TRUE(alice->SendIPX(bob->Node(), hello));
    EXPECT_EQ(bob->ReceiveIPX(3000), hello);

    // Add a second server, let a player join it, update and delete it: the players of
    // the first server stay connected throughout.
    TServerRecord rec;
    rec.TCPPort = FreePort(false);
    rec.RelayPort = FreePort(true);
    rec.Password = "";
    TAdminTestClient admin(FAdminPort);
    auto added = admin.Request(arAddServer, "local-secret", "", [&](TPZQBuffer& b) { rec.Write(b); });
    ASSERT_TRUE(added);
    ASSERT_EQ(added->Code, rcAdded);
    // A server added by the admin binds to every address, whatever LocalAddress says.
    auto carol = Player(rec.TCPPort, "room9", 3, "0.0.0.0");
    ASSERT_TRUE(carol);
    rec.MaxConnections = 12;
    EXPECT_EQ(admin.Request(arUpdateServer, "local-secret", "", [&](TPZQBuffer& b) { rec.Write(b); })->Code,
              rcUpdated);
    EXPECT_EQ(admin.Request(arStopServer, "local-secret", "")->Code, rcStopped);
    EXPECT_TRUE(carol->WaitClosed(5000));
    EXPECT_EQ(admin.Request(arStartServer, "local-secret", "")->Code, rcStarted);
    auto status = admin.Request(arServerStatus, "local-secret", "");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Fields.at(0), 1);
    EXPECT_EQ(status->Fields.at(1), 12) << "the start re-read the updated section";
    EXPECT_EQ(admin.Request(arDeleteServer, "local-secret", "")->Code, rcDeleted);
    ASSERT_TRUE(alice->SendIPX(bob->Node(), hello));
    EXPECT_EQ(bob->ReceiveIPX(3000), hello);
    status = admin.Request(arServerStatus, "local-secret", "srv-one");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Fields.at(3), 2) << "two players on the first server";

    // Reload all: the players are let go, the server is loaded anew and takes new ones.
    EXPECT_EQ(admin.Request(arReloadServers, "local-secret", "")->Code, rcReloaded);
    EXPECT_TRUE(alice->WaitClosed(5000));
    EXPECT_TRUE(Player(FTcpPort, "room1", 4));

    run.Signal(SIGTERM);
    EXPECT_EQ(run.ExitCode(30000), 0);
    EXPECT_TRUE(WaitForLog("ZUV Server Service has been shutdown."));
    const std::string out = ReadFileBytes(FDir.File("out.txt")).value_or("");
    const size_t running = out.find("Running (press enter to quit)...");
    ASSERT_NE(running, std::string::npos) << out;
    const size_t shuttingDown = out.find("Shutting down...", running);
    ASSERT_NE(shuttingDown, std::string::npos) << out;
    EXPECT_NE(out.find("Shutdown.\n", shuttingDown), std::string::npos) << out;

    // No web service address is set: each start says so in one plain line, and nothing
    // tries to reach the service, at the start, on joins or at the stop.
    const std::string log = Log();
    EXPECT_NE(
        log.find("Server 1: Listener: No web service address is set: this server is not listed online.\r\n"),
        std::string::npos);
    for (const char* noise : {"Connecting to Orvalis", "[ERROR] Connection failed!", "Updating online status",
                              "Failed to update online status!", "connection count"})
        EXPECT_EQ(log.find(noise), std::string::npos) << noise;
}

TEST_F(ZUVServerProgramRun, ServiceRunsInTheForegroundUntilSigterm)
{
    TProgramRun run({"--conf", FDir.Path(), "--log", FDir.File("log")}, FDir.File("out.txt"), true);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitForLog("ZUV Server Service is listening...")) << Log();
    EXPECT_EQ(run.ExitCode(200), -2) << "still running";
    run.Signal(SIGINT);
    EXPECT_EQ(run.ExitCode(30000), 0);
    const std::string log = Log();
    const size_t admin = log.find("Admin server stopped.");
    ASSERT_NE(admin, std::string::npos);
    EXPECT_NE(log.find("ZUV Server Service has been shutdown.", admin), std::string::npos);

    // Without a game server the service does not start, and says so by its exit code.
    TIniFile(FDir.File("zuvserver.conf")).WriteInteger("ZUVServer", "NumServers", 0);
    TProgramRun empty({"--conf", FDir.Path(), "--log", FDir.File("log")}, FDir.File("out2.txt"), true);
    EXPECT_EQ(empty.ExitCode(30000), 1);
}

} // namespace
} // namespace zuv::test
