/*
 * Runs the real zuvserver program in a subprocess with a temporary config folder and judges it
 * from outside, by its exit code, console output and log, and by what players, an admin client and
 * a voice client receive. Short runs are awaited to their end. Long ones stay in the background:
 * the test writes the ini file, starts the program, waits for the listening line in the log,
 * connects its clients and stops the program with a signal. The ini file has to be complete before
 * the start, since the ports the clients use are agreed through it.
 */
#include "tests/zuvserver/server/HostFixture.h"

#include "tests/support/PlayerSimulator.h"
#include "tests/support/voiceclient/VoiceClient.h"
#include "zuvserver/platform/IniFile.h"
#include "zuvserver/platform/Process.h"
#include "zuvserver/server/AdminServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zuv::test
{
namespace
{

// Finds the program under ZUV_BUILD_DIR, or under the current folder when that is not set, so
// without the variable the tests must be started from the build folder.
std::string ProgramPath()
{
    const char* build = std::getenv("ZUV_BUILD_DIR");
    return std::string(build ? build : ".") + "/bin/zuvserver";
}

// The real program in a subprocess, in a temporary folder.
TEST(ZUVServerProgram, VersionAndTheRefusalOfAHandStartedService)
{
    TTempDir dir;
    // The config and log folders are passed even here, so that the run has no reason to touch the
    // machine's own.
    const TProcessResult version =
        RunProcess({ProgramPath(), "--version", "--conf", dir.Path(), "--log", dir.File("log")}, 20000);
    ASSERT_TRUE(version.started) << version.error;
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, "ZUV Server Service - Version 1.0.0.0 (64-bit)\n");

    // Started by hand outside the service manager (the test is its parent).
    const char* invocation = std::getenv("INVOCATION_ID");
    // A copy is kept because the pointer from getenv need not stay valid once the variable is
    // removed.
    const std::string saved = invocation ? invocation : "";
    // The program takes this variable as the sign that the service manager started it. The test
    // may itself run under systemd and would pass its own value on, so it is removed for this run
    // and put back afterwards.
    unsetenv("INVOCATION_ID");
    const TProcessResult service = RunProcess({ProgramPath(), "--conf", dir.Path()}, 20000);
    if (invocation)
        setenv("INVOCATION_ID", saved.c_str(), 1);
    EXPECT_EQ(service.exitCode, 1);
    // rfind with position 0 tests for a prefix: it can match only at the start and does not search
    // the rest of the output.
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
    // Usage that was asked for ends with 0, a mistyped option with 2 and a line naming that option
    // before the usage.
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
        // The usage must list its options too, not just its first line, in the error cases as
        // well.
        EXPECT_NE(run.output.find("  --console "), std::string::npos) << run.output;
    }
    // Two of the cases name this folder together with --console, so a config file here would show
    // that the host had started before the options were all checked.
    EXPECT_FALSE(FileExists(dir.File("zuvserver.conf"))) << "nothing was started";
}

TEST(ZUVServerProgram, ConsoleOnAFreshFolderWritesTheDefaultsAndEnds)
{
    TTempDir dir;
    // Ports of our own: the defaults may be taken on this machine.
    {
        TIniFile ini(dir.File("zuvserver.conf"));
        ini.WriteInteger("ZUVServer", "PingPort", ReservedPort());
        ini.WriteInteger("ZUVServer", "AdminPort", ReservedPort());
        ini.WriteInteger("AudioChat", "Port", ReservedPort());
    }
    const TProcessResult run =
        RunProcess({ProgramPath(), "--console", "--conf", dir.Path(), "--log", dir.File("log")}, 30000);
    ASSERT_TRUE(run.started) << run.error;
    // The file has ports but no servers, so the load counts 0, the prompt to press Enter does not
    // appear, and the host shuts down by itself.
    EXPECT_EQ(run.exitCode, 1) << "no game server: the console host ends";
    EXPECT_EQ(run.output.rfind("ZUV Server (Console Mode)\n", 0), 0u);
    EXPECT_NE(run.output.find("Servers loaded: 0"), std::string::npos);
    EXPECT_EQ(run.output.find("Running (press enter to quit)..."), std::string::npos);
    EXPECT_NE(run.output.find("ZUV Server Service has been shutdown.\nShutdown.\n"), std::string::npos)
        << run.output;
    const TIniFile ini(dir.File("zuvserver.conf"));
    // The test wrote no LocalPassword, so these 32 characters were made by the program at its
    // first start.
    EXPECT_EQ(ini.ReadString("ZUVServer", "LocalPassword", "").size(), 32u);
    EXPECT_TRUE(ini.ValueExists("Login", "Username"));
    EXPECT_TRUE(FileExists(dir.File("log/zuvserver.log")));
}

// The program running in the background: its standard input is a pipe kept open (so
// the console host does not take end-of-file as Enter), its output goes to a file.
class TProgramRun
{
public:
    // Starts the program at once. If the pipe or the spawn fails, FPid stays or becomes -1 and
    // Started() tells the caller, as a constructor has no result to return.
    TProgramRun(const std::vector<std::string>& args, const std::string& outFile, bool asService)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        FStdin = fds[1];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child carries out these actions in the order they are added. The write end of the
        // pipe is closed in the child, for if it held that end itself, its input would not end
        // when the parent closes the other copy.
        posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Comes after the open above, so that standard error follows standard output into the
        // file.
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        // The environment is copied without INVOCATION_ID, which is added again only for a service
        // run. The asService flag thus decides how the program sees itself, wherever the test was
        // started.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("INVOCATION_ID=", 0) != 0)
                env.emplace_back(*e);
        if (asService)
            env.emplace_back("INVOCATION_ID=test");
        // These pointers lead into the strings of env, so env must be complete first: a later
        // insertion could move the strings. The same holds for argv and argp below, and both
        // arrays need the closing null pointer.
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
        // After a failed spawn the content of FPid is not defined, so it is set back to -1.
        if (posix_spawn(&FPid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
    }
    // A test that leaves early through a failed ASSERT still ends here: a program that is still
    // running is killed and then waited for, so no process is left holding the ports. ExitCode(0)
    // also collects one that has just ended.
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
    // Call this only after a successful start: with -1 as process id, kill addresses every process
    // the user may signal.
    void Signal(int sig) const { ::kill(FPid, sig); }
    // The exit code once it ended within timeoutMs; -2 while it runs, -1 when killed.
    int ExitCode(int timeoutMs)
    {
        // A child can be collected by waitpid only once, so the result is kept and later calls
        // return it without asking again.
        if (FExit != -2)
            return FExit;
        WaitUntil(
            [&]
            {
                int status = 0;
                // With WNOHANG waitpid gives 0 while the child runs, so the poll goes on until its
                // process id comes back.
                if (::waitpid(FPid, &status, WNOHANG) != FPid)
                    return false;
                FExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            },
            timeoutMs);
        return FExit;
    }

private:
    pid_t FPid = -1;
    int FStdin = -1;
    int FExit = -2;
};

// Prepares a config with one game server on loopback, with audio chat off, but starts nothing:
// each test may change the file first and then starts its own TProgramRun.
class ZUVServerProgramRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FTcpPort = ReservedPort();
        FRelayPort = ReservedPort();
        TIniFile ini(FDir.File("zuvserver.conf"));
        ini.WriteInteger("ZUVServer", "PingPort", ReservedPort());
        ini.WriteInteger("ZUVServer", "AdminPort", FAdminPort = ReservedPort());
        ini.WriteString("ZUVServer", "LocalAddress", "127.0.0.1");
        ini.WriteString("ZUVServer", "LocalPassword", "local-secret");
        // The count decides how many server sections are loaded, so a section beyond it would be
        // ignored.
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
    // Reads the whole log again at each poll and accepts the text anywhere in it, so a line
    // written earlier counts as well. A second run that is to be awaited therefore needs a log
    // folder of its own.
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
        // A player that cannot join comes back as null, so callers test the pointer before using
        // it.
        return p->Join() ? std::move(p) : nullptr;
    }

    TTempDir FDir;
    uint16_t FTcpPort = 0, FRelayPort = 0, FAdminPort = 0;
};

TEST_F(ZUVServerProgramRun, ConsoleHostServesPlayersAndTheAdminUntilSigterm)
{
    TProgramRun run({"--console", "--conf", FDir.Path(), "--log", FDir.File("log")}, FDir.File("out.txt"),
                    false);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitForLog("ZUV Server Service is listening...")) << Log();
    // Taken after the last awaited line, so the start is complete in this copy and later log lines
    // cannot disturb the order check.
    const std::string startLog = Log();
    size_t at = 0;
    for (const char* line :
         {"ZUV Server Service is starting...", "Ping server started on UDP port:",
          "Admin server started on TCP port:", "Audio chat server is disabled.", "# Servers to load: 1",
          "Server 1: Loaded!", "Servers loaded: 1", "ZUV Server Service is listening..."})
    {
        // Each search begins where the previous line was found, so the lines must appear in this
        // order; other lines may stand between them.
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
    // Ports of its own, so the added server runs beside the first one and can be stopped without
    // touching it.
    rec.TCPPort = ReservedPort();
    rec.RelayPort = ReservedPort();
    rec.Password = "";
    TAdminTestClient admin(FAdminPort);
    // The callback writes the record as the body of the request; the same record is changed below
    // and sent again for the update.
    auto added = admin.Request(arAddServer, "local-secret", "", [&](TPZQBuffer& b) { rec.Write(b); });
    ASSERT_TRUE(added);
    ASSERT_EQ(added->Code, rcAdded) << Log();
    // A server added by the admin binds to every address, whatever LocalAddress says.
    auto carol = Player(rec.TCPPort, "room9", 3, "0.0.0.0");
    ASSERT_TRUE(carol);
    // The new limit is checked only after the stop and start below, where the status must show 12.
    rec.MaxConnections = 12;
    EXPECT_EQ(admin.Request(arUpdateServer, "local-secret", "", [&](TPZQBuffer& b) { rec.Write(b); })->Code,
              rcUpdated);
    // Stopping the server lets its player carol go, while alice and bob stay on the first one.
    EXPECT_EQ(admin.Request(arStopServer, "local-secret", "")->Code, rcStopped);
    EXPECT_TRUE(carol->WaitClosed(5000));
    EXPECT_EQ(admin.Request(arStartServer, "local-secret", "")->Code, rcStarted);
    auto status = admin.Request(arServerStatus, "local-secret", "");
    // The status fields are told by position: the first is 1 for the running server, the second
    // its connection limit, the fourth its number of players.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Fields.at(0), 1);
    EXPECT_EQ(status->Fields.at(1), 12) << "the start re-read the updated section";
    EXPECT_EQ(admin.Request(arDeleteServer, "local-secret", "")->Code, rcDeleted);
    // The same packet as before, now after the second server has been added, updated, stopped,
    // started and deleted: the first server's relay has to work on undisturbed.
    ASSERT_TRUE(alice->SendIPX(bob->Node(), hello));
    EXPECT_EQ(bob->ReceiveIPX(3000), hello);
    status = admin.Request(arServerStatus, "local-secret", "srv-one");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Fields.at(3), 2) << "two players on the first server";

    // Reload all: the players are let go, the server is loaded anew and takes new ones.
    EXPECT_EQ(admin.Request(arReloadServers, "local-secret", "")->Code, rcReloaded);
    EXPECT_TRUE(alice->WaitClosed(5000));
    // The new player lives only for this statement; joining on the same port shows that the server
    // was loaded again.
    EXPECT_TRUE(Player(FTcpPort, "room1", 4));

    run.Signal(SIGTERM);
    // A stop on request counts as success, so the exit code is 0, unlike the 1 of a host with no
    // game server.
    EXPECT_EQ(run.ExitCode(30000), 0);
    EXPECT_TRUE(WaitForLog("ZUV Server Service has been shutdown."));
    const std::string out = ReadFileBytes(FDir.File("out.txt")).value_or("");
    const size_t running = out.find("Running (press enter to quit)...");
    ASSERT_NE(running, std::string::npos) << out;
    // The search goes on from the previous find, which also checks the order of the console's
    // closing lines.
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
    // No --console, and INVOCATION_ID set: this is how the program runs under the service manager.
    TProgramRun run({"--conf", FDir.Path(), "--log", FDir.File("log")}, FDir.File("out.txt"), true);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitForLog("ZUV Server Service is listening...")) << Log();
    // Waits 200 ms and wants -2, the value for a running program: the service must stay in the
    // foreground and not fork and exit.
    EXPECT_EQ(run.ExitCode(200), -2) << "still running";
    // Stops with SIGINT, where the console test uses SIGTERM; both must give an orderly end with
    // exit code 0.
    run.Signal(SIGINT);
    EXPECT_EQ(run.ExitCode(30000), 0);
    const std::string log = Log();
    // The admin server has to stop before the final shutdown line is logged, so the second search
    // starts at the first find.
    const size_t admin = log.find("Admin server stopped.");
    ASSERT_NE(admin, std::string::npos);
    EXPECT_NE(log.find("ZUV Server Service has been shutdown.", admin), std::string::npos);

    // Without a game server the service does not start, and says so by its exit code.
    TIniFile(FDir.File("zuvserver.conf")).WriteInteger("ZUVServer", "NumServers", 0);
    TProgramRun empty({"--conf", FDir.Path(), "--log", FDir.File("log")}, FDir.File("out2.txt"), true);
    EXPECT_EQ(empty.ExitCode(30000), 1);
}

// The entry of a channel list text (entries separated by "|") that describes the channel.
std::string ChannelEntry(const std::vector<std::string>& texts, uint64_t channel)
{
    // The blank after the number keeps channel 1 from matching an entry for channel 12.
    const std::string key = "cid=" + std::to_string(channel) + " ";
    for (const std::string& text : texts)
    {
        // The blank in the prefix also leaves out the closing text channellistfinished.
        if (text.rfind("channellist ", 0) != 0)
            continue;
        size_t start = 0;
        while (start <= text.size())
        {
            // The last entry has no separator after it, so its end is the text's length; start
            // then passes that length and the loop ends.
            const size_t end = std::min(text.find('|', start), text.size());
            std::string entry = text.substr(start, end - start);
            // Only the first entry of a text carries the command name, whose 12 characters, blank
            // included, are cut off so that the entry begins with its cid.
            if (entry.rfind("channellist ", 0) == 0)
                entry = entry.substr(12);
            if (entry.rfind(key, 0) == 0)
                return entry;
            start = end + 1;
        }
    }
    return "";
}

// The program with audio chat on a free voice port: a player who asks for it gets a channel of its
// network, a voice client logs in, finds it and joins it; the channel goes with the last player;
// a restart keeps the voice server's identity; a voice port in use fails the load.
TEST_F(ZUVServerProgramRun, AudioChatEndToEnd)
{
    const uint16_t voicePort = ReservedPort();
    {
        // Adds to the file from SetUp and replaces its audio chat switches. The server allows
        // codec 1 and quality 5, below what the player asks for later.
        TIniFile ini(FDir.File("zuvserver.conf"));
        ini.WriteBool("AudioChat", "Enabled", true);
        ini.WriteInteger("AudioChat", "Port", voicePort);
        ini.WriteBool("Server1", "AudioChat", true);
        ini.WriteInteger("Server1", "MaxCodec", 1);
        ini.WriteInteger("Server1", "MaxCodecQuality", 5);
    }
    // Outlives the first run's block, so that the key can be compared with the one after the
    // restart.
    std::string serverKey;
    {
        TProgramRun run({"--console", "--conf", FDir.Path(), "--log", FDir.File("log")}, FDir.File("out.txt"),
                        false);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(WaitForLog("ZUV Server Service is listening...")) << Log();
        EXPECT_NE(Log().find("Audio chat server is initialized on port: " + std::to_string(voicePort) + "."),
                  std::string::npos);
        // The test set no key pair, so the program must have made this one and stored it in the
        // file at its start.
        const std::string keyPair =
            TIniFile(FDir.File("zuvserver.conf")).ReadString("AudioChat", "KeyPair", "");
        ASSERT_FALSE(keyPair.empty());

        TPlayerOptions o;
        o.relayBoundAddress = "127.0.0.1";
        o.tcpPort = FTcpPort;
        o.networkId = "LanParty";
        o.audioChat = true;
        // Codec 2 and quality 10 exceed the server's limits of 1 and 5, and the channel list below
        // must show 1 and 5.
        o.codec = 2;
        o.codecQuality = 10;
        TPlayerSimulator alice(o);
        ASSERT_TRUE(alice.Join());
        ASSERT_TRUE(WaitForLog("Audio chat channel #")) << Log();
        // The channel message may come after the join has been answered, so the player is polled
        // until it holds one.
        ASSERT_TRUE(WaitUntil([&] { return alice.Ping() && alice.audioChat.has_value(); }, 10000));
        const std::vector<uint8_t>& message = alice.audioChat->payload;
        // Eight bytes of channel number and two of voice port, both lowest byte first. Reading
        // from index 7 down rebuilds the number: bytes 2, 1 and six zeros give 1 * 256 + 2 = 258.
        // A port of 9987 would arrive as 3 and 39, since 39 * 256 + 3 = 9987.
        ASSERT_EQ(message.size(), 10u);
        uint64_t channel = 0;
        for (int i = 7; i >= 0; --i)
            channel = (channel << 8) | message[i];
        EXPECT_EQ(message[8] | (message[9] << 8), voicePort);
        ASSERT_NE(channel, 0u);
        EXPECT_NE(Log().find("Audio chat channel #" + std::to_string(channel) + " created."),
                  std::string::npos);

        xqjtest::VoiceClient voice(voicePort);
        ASSERT_TRUE(voice.connect());
        serverKey = voice.serverPublicKey();
        // The list can come in several texts; once this one has arrived, they are all there to be
        // searched.
        ASSERT_TRUE(voice.waitForText("channellistfinished").has_value());
        const std::string entry = ChannelEntry(voice.texts(), channel);
        ASSERT_FALSE(entry.empty()) << "the voice client sees the channel";
        // The blanks round a property make its whole value count, so codec 1 does not match 10.
        // One blank is added to the entry so that a property at its very end can match too.
        for (const char* key : {" cpid=1 ", " channel_name=LanParty ", " channel_flag_semi_permanent=1",
                                " channel_codec=1 ", " channel_codec_quality=5"})
            EXPECT_NE((entry + " ").find(key), std::string::npos) << key << " in " << entry;
        // The client asks to move itself into the channel, and the notice that follows must name
        // that channel as the target.
        voice.sendCommand("clientmove cid=" + std::to_string(channel) +
                          " clid=" + std::to_string(voice.clientID()));
        const auto joined = voice.waitForText("notifyclientmoved");
        ASSERT_TRUE(joined.has_value());
        EXPECT_NE(joined->find(" ctid=" + std::to_string(channel)), std::string::npos) << *joined;

        // The last player leaves: the channel goes, with the voice client still in it.
        alice.Close();
        // The voice client still sits in the channel, so this checks that the game players alone
        // decide how long it lives.
        const auto deleted = voice.waitForText("notifychanneldeleted", std::chrono::seconds(15));
        ASSERT_TRUE(deleted.has_value()) << Log();
        EXPECT_NE(deleted->find("cid=" + std::to_string(channel)), std::string::npos) << *deleted;
        EXPECT_TRUE(WaitForLog("Audio chat channel #" + std::to_string(channel) + " removed."));

        run.Signal(SIGTERM);
        EXPECT_EQ(run.ExitCode(30000), 0);
        // Looked up after the exit, so the log lines of the shutdown are covered as well.
        EXPECT_EQ(Log().find(keyPair), std::string::npos) << "the key pair is never logged";
    }
    // Read once the first run has ended, so it is the pair that run left behind for the next one.
    const std::string keyPair = TIniFile(FDir.File("zuvserver.conf")).ReadString("AudioChat", "KeyPair", "");
    {
        // The same identity after a restart; the key pair in the file stays as it was.
        TProgramRun again({"--console", "--conf", FDir.Path(), "--log", FDir.File("log2")},
                          FDir.File("out2.txt"), false);
        // WaitForLog looks only in the first run's folder, where the listening line already
        // stands, so this run logs to log2 and is awaited there.
        ASSERT_TRUE(WaitUntil(
            [&]
            {
                return ReadFileBytes(FDir.File("log2/zuvserver.log"))
                           .value_or("")
                           .find("ZUV Server Service is listening...") != std::string::npos;
            },
            15000));
        xqjtest::VoiceClient voice(voicePort);
        ASSERT_TRUE(voice.connect());
        // The same public key shows that the stored pair was loaded again and not replaced by a
        // new one.
        EXPECT_EQ(voice.serverPublicKey(), serverKey);
        EXPECT_EQ(TIniFile(FDir.File("zuvserver.conf")).ReadString("AudioChat", "KeyPair", ""), keyPair);
        again.Signal(SIGTERM);
        EXPECT_EQ(again.ExitCode(30000), 0);
    }
    {
        // The voice port held by another socket: the load ends before the game servers.
        const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(voicePort);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        TProgramRun held({"--console", "--conf", FDir.Path(), "--log", FDir.File("log3")},
                         FDir.File("out3.txt"), false);
        // Waits for the program's end before the socket is closed, since a port released too early
        // would let the load succeed.
        EXPECT_EQ(held.ExitCode(30000), 1);
        ::close(holder);
        const std::string log = ReadFileBytes(FDir.File("log3/zuvserver.log")).value_or("");
        EXPECT_NE(log.find("[ERROR] Error creating virtual server: unable to bind network port (#257)"),
                  std::string::npos)
            << log;
        // Voice is set up before the game servers, so its failure must leave Server 1 unloaded and
        // nothing listening, while the shutdown still runs to its last line.
        EXPECT_EQ(log.find("Server 1: Loaded!"), std::string::npos);
        EXPECT_EQ(log.find("is listening"), std::string::npos);
        EXPECT_NE(log.find("ZUV Server Service has been shutdown."), std::string::npos);
    }
}

} // namespace
} // namespace zuv::test
