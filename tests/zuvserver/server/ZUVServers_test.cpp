/*
 * Drives the host that loads several game servers and one shared voice server from an INI file. A
 * test writes the file through the fixture, calls Load() and compares three results: the host's
 * counts and totals, the log, and the file read back. Load() and Unload() take true when they form
 * a reload and false for a plain start or shutdown. The log is read only after waiting for a late
 * line, so that the lines before it are there too. Ports are reserved per test, except where the
 * defaults themselves are tested.
 */
#include "tests/zuvserver/server/HostFixture.h"

#include "zuvserver/audiochat/IXQJVirtualServer.h"
#include "zuvserver/platform/IniFile.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuv::test
{
namespace
{

TEST(ZUVServersLoad, FreshFolderGetsTheDefaults)
{
    THostFixture f;
    TZUVServers& host = f.MakeHost();
    // The default ports may be taken on this machine: the test only reads what was written. A
    // voice port in use ends the load before the game servers.
    bool voicePortTaken = false;
    try
    {
        // With no game servers in the new file Load() returns false, which is not an error here.
        EXPECT_FALSE(host.Load(false));
    }
    catch (const std::exception& e)
    {
        EXPECT_EQ(std::string(e.what()), "Error creating virtual server: unable to bind network port (#257)");
        voicePortTaken = true;
    }
    // Unload() also runs after a load that ended in an exception, and it must still write the
    // shutdown lines checked below.
    host.Unload(false);
    const TIniFile ini(f.ConfFile());
    // The fallback 0 differs from the defaults, so these checks show that the keys were really
    // written to the file.
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "PingPort", 0), 9666);
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "AdminPort", 0), 9660);
    const std::string password = ini.ReadString("ZUVServer", "LocalPassword", "");
    // The generated local password is 32 uppercase hexadecimal digits.
    EXPECT_EQ(password.size(), 32u);
    EXPECT_EQ(password.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_TRUE(ini.ValueExists("Login", "Username"));
    // The shutdown line is the last one expected, so the copy of the log taken after it holds the
    // lines before it.
    ASSERT_TRUE(f.WaitForLog("ZUV Server Service has been shutdown."));
    const std::string log = f.LogText();
    for (const char* line :
         {"ZUV Server Service is starting...", "Ping server started on UDP port: 9666",
          "Admin server started on TCP port: 9660", "WARNING: ZUV credentials are not configured.",
          "Ping server stopped.", "Admin server stopped.", "ZUV Server Service has been shutdown."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // These lines come after the voice port is bound, so they are expected only when the load got
    // past that step.
    if (!voicePortTaken)
    {
        for (const char* line :
             {"Audio chat server is initialized on port: 9987.", "Audio chat server max connections: 32.",
              "# Servers to load: 0", "Servers loaded: 0"})
            EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("is listening"), std::string::npos);
}

TEST(ZUVServersLoad, TemporaryFilesOfAnInterruptedWriteAreRemoved)
{
    THostFixture f;
    f.WriteConfig(THostFixture::ServerSection(1, ReservedPort(), 10), 1);
    // The leftover is named after the configuration file with ".tmp-" and a suffix, and its
    // content breaks off inside a key. The ".backup" file beside it shares the name but not that
    // pattern, and must survive the clean-up.
    const std::string leftover = f.ConfFile() + ".tmp-a8Kd2Q";
    const std::string backup = f.ConfFile() + ".backup";
    std::ofstream(leftover, std::ios::binary) << "[ZUVServer]\r\nPingPo";
    std::ofstream(backup, std::ios::binary) << "[ZUVServer]\r\n";
    ASSERT_TRUE(f.MakeHost().Load(false));
    EXPECT_FALSE(FileExists(leftover));
    EXPECT_TRUE(FileExists(backup));
    EXPECT_TRUE(f.WaitForLog("Removed temporary files of an interrupted write of the configuration file: "
                             "zuvserver.conf.tmp-a8Kd2Q"));
}

TEST(ZUVServersLoad, ConnectionLimitsAcrossServers)
{
    THostFixture f;
    std::string sections;
    int ports[7];
    for (int i = 0; i < 7; ++i)
        ports[i] = ReservedPort();
    // Five servers of 150: three load fully, the fourth with 62, the fifth not at all.
    for (int i = 1; i <= 5; ++i)
        sections += THostFixture::ServerSection(i, ports[i - 1], 150);
    // Six: a start failure counts toward no total. Seven: a port that cannot exist.
    sections += THostFixture::ServerSection(6, ports[5], 10);
    sections += "[Server7]\r\nTCPPort=70000\r\nRelayPort=70001\r\nMaxConnections=2\r\n";
    f.WriteConfig(sections, 7);
    // The combined limit is checked before the ports are tried: server 6 is refused for the limit,
    // although its port is set to fail as well.
    f.FailPorts.insert(ports[5]);
    TZUVServers& host = f.MakeHost();
    ASSERT_TRUE(host.Load(false));
    // Three servers of 150 make 450, which leaves 62 of the 512 for the fourth. The total is then
    // exactly 512, so the fifth finds nothing left and is not created.
    EXPECT_EQ(host.Count(), 4);
    EXPECT_EQ(host.MaxConnections(), 512);
    EXPECT_EQ(f.Server(4)->MaxConnections(), 62);
    EXPECT_EQ(f.Server(5), nullptr);
    ASSERT_TRUE(f.WaitForLog("ZUV Server Service is listening..."));
    const std::string log = f.LogText();
    for (const char* line :
         {"Maximum connections (150) for server #4 exceeds total combined connection limit of 512.",
          "Reducing maximum connections to 62.",
          "Server #5 will not be loaded.  Total combined connection limit reached.",
          "Server #6 will not be loaded.  Total combined connection limit reached.", "Servers loaded: 4",
          "Server 1: IPXNet Relay Server. Name=\"S1\", TCP="})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Loaded servers registered: their ids are in the file.
    EXPECT_EQ(TIniFile(f.ConfFile()).ReadString("Server1", "ID", ""), "srv-" + std::to_string(ports[0]));
}

TEST(ZUVServersLoad, SkippedServersAndAudioChatOff)
{
    THostFixture f;
    const int a = ReservedPort();
    const int b = ReservedPort();
    // Only server 1 loads. Server 2 repeats its TCP port, server 3 has a port that is made to
    // fail, server 5 has a TCP port above 65535, and server 6 allows 1 connection where 2 are the
    // minimum. Server 4 still uses the key GamePort, which the load must convert.
    f.WriteConfig(THostFixture::ServerSection(1, a, 10) + THostFixture::ServerSection(2, a, 10) +
                      THostFixture::ServerSection(3, b, 10) +
                      "[Server4]\r\nGamePort=5000\r\nMaxConnections=4\r\n" +
                      "[Server5]\r\nTCPPort=70000\r\nRelayPort=5001\r\nMaxConnections=4\r\n" +
                      THostFixture::ServerSection(6, ReservedPort(), 1),
                  6);
    f.FailPorts.insert(b);
    TZUVServers& host = f.MakeHost();
    ASSERT_TRUE(host.Load(false));
    EXPECT_EQ(host.Count(), 1);
    // Skipped servers add nothing to the total: it is the 10 of server 1 alone.
    EXPECT_EQ(host.MaxConnections(), 10);
    EXPECT_EQ(host.MaxAudioChatConnections(), 0);
    // Audio chat being off does not keep server 1 from loading; it just runs without a voice
    // server.
    EXPECT_EQ(f.Server(1)->AudioChatServer(), nullptr);
    ASSERT_TRUE(f.WaitForLog("Servers loaded: 1"));
    const std::string log = f.LogText();
    for (const std::string& line :
         std::vector<std::string>{"Audio chat server is disabled.",
                                  "Server #1 will not be loaded with audio chat enabled.  Total combined "
                                  "audio chat connection limit reached.",
                                  "Server #2 will not be loaded.  TCP Port " + std::to_string(a) +
                                      " is already in use by server #1.",
                                  "Server #3 will not be loaded because one or more of its ports are in use "
                                  "by another running process.",
                                  "Server #5 will not be loaded.  Its TCP port (70000) and relay port (5001) "
                                  "must be between 1 and 65535.",
                                  "Server #6 will not be loaded.  Server must allow at least 2 connections."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    const TIniFile ini(f.ConfFile());
    // The value 5000 moved from GamePort to RelayPort in the file, and the old key is gone.
    EXPECT_EQ(ini.ReadInteger("Server4", "RelayPort", 0), 5000);
    EXPECT_FALSE(ini.ValueExists("Server4", "GamePort"));
}

TEST(ZUVServersLoad, StoredAccessTokenSkipsTheLogin)
{
    THostFixture f;
    f.WriteConfig("[Login]\r\nUsername=u\r\nPassword=p\r\nAccessToken=tok\r\n", 0);
    TZUVServers& host = f.MakeHost();
    bool called = false;
    // The login callback only records that it was called. With a token in the file it must not be.
    host.WebServiceLogin = [&](const TLoginConfig&, std::string&, std::string&) { return called = true; };
    host.Load(false);
    EXPECT_FALSE(called);
    EXPECT_EQ(host.ZUVAccessToken(), "tok");
    host.Unload(false);

    // Without a token the login runs once and its token replaces the credentials.
    TIniFile(f.ConfFile()).WriteString("Login", "AccessToken", "");
    host.WebServiceLogin = [&](const TLoginConfig& login, std::string& token, std::string&)
    {
        // The token is built from the user name, so "new-u" in the file proves that the stored
        // credentials reached the callback.
        token = "new-" + login.Username;
        return true;
    };
    host.Load(false);
    const TIniFile ini(f.ConfFile());
    EXPECT_EQ(ini.ReadString("Login", "AccessToken", ""), "new-u");
    // The fallback "x" tells an emptied key from a missing one: the key must still exist, with no
    // value.
    EXPECT_EQ(ini.ReadString("Login", "Username", "x"), "");
    EXPECT_EQ(ini.ReadString("Login", "Password", "x"), "");
}

TEST(ZUVServersSet, CheckPortsAndTotals)
{
    THostFixture f;
    const int a = ReservedPort();
    const int b = ReservedPort();
    f.WriteConfig(THostFixture::ServerSection(1, a, 10, "ID=A\r\n") +
                      THostFixture::ServerSection(2, b, 10, "ID=B\r\n"),
                  2);
    TZUVServers& host = f.MakeHost();
    ASSERT_TRUE(host.Load(false));
    // The fields are the wanted TCP port, relay port, server type and own id, then the expected
    // error and the number of the server in conflict, or -1 for none. The relay port of a test
    // server is its TCP port plus one, so a + 1 collides with server 1. With type 2 the same relay
    // port is no conflict. An id of "A" leaves server A's own ports out of the comparison, but A
    // still cannot take port b from server 2.
    struct
    {
        int port, relay, type;
        const char* id;
        TZUVServerPortErrorType err;
        int index;
    } const cases[] = {
        {b, 1, 1, "", peTCP, 2},        {1, a + 1, 1, "", peRelay, 1}, {1, a + 1, 2, "", peNone, -1},
        {a, a + 1, 1, "A", peNone, -1}, {b, 1, 1, "A", peTCP, 2},
    };
    for (const auto& c : cases)
    {
        const TZUVServerPortError e = host.CheckPorts(c.port, c.relay, c.type, c.id);
        EXPECT_EQ(e._type, c.err) << c.port << " " << c.id;
        EXPECT_EQ(e.serverIndex, c.index) << c.port << " " << c.id;
    }
    // Audio chat kept (off here), taken away and newly allowed.
    const auto server = host.GetServer("A");
    // The new limit replaces the server's old share instead of adding to it: 10 + 10 becomes 20 +
    // 10 = 30.
    host.UpdateMaxConnections(server, 20, false);
    EXPECT_EQ(host.MaxConnections(), 30);
    EXPECT_EQ(host.MaxAudioChatConnections(), 0);
    host.UpdateMaxConnections(server, 20, true);
    // The audio chat total takes the server's whole limit of 20 once the last argument allows it.
    EXPECT_EQ(host.MaxAudioChatConnections(), 20);
}

TEST(ZUVServersSet, AFailedSaveLeavesTheFileAsItWas)
{
    THostFixture f;
    f.WriteConfig(THostFixture::ServerSection(1, ReservedPort(), 10, "ID=A\r\n"), 1);
    TZUVServers& host = f.MakeHost();
    ASSERT_TRUE(host.Load(false));
    const std::string before = ReadFileBytes(f.ConfFile()).value_or("");
    // The record starts as a copy of the stored section, so only the two fields set below differ
    // from the file.
    TServerConfig record = ReadServerConfig(TIniFile(f.ConfFile()), "Server1");
    // A valid change goes along with the invalid name. If the save wrote field by field before
    // failing, the 12 would show up in the byte comparison.
    record.MaxConnections = 12;
    record.Name = "two\nlines"; // the file cannot hold it
    const auto server = host.GetServer("A");
    // Both values of the last argument must throw and leave the file untouched.
    EXPECT_THROW(host.SaveServerConfig(server, record, false), std::runtime_error);
    EXPECT_THROW(host.SaveServerConfig(server, record, true), std::runtime_error);
    EXPECT_EQ(ReadFileBytes(f.ConfFile()).value_or(""), before);
}

// A host with audio chat on a free voice port and one game server that asks for it.
class TAudioChatHost
{
public:
    // The section for the game server is written first and the voice settings are added to the
    // same file. No key pair is stored, so the first load has to create one.
    TAudioChatHost()
    {
        F.WriteConfig(THostFixture::ServerSection(1, ReservedPort(), 20, "AudioChat=1\r\n"), 1);
        TIniFile ini(F.ConfFile());
        ini.WriteBool("AudioChat", "Enabled", true);
        ini.WriteInteger("AudioChat", "Port", VoicePort);
    }
    // Reads the file again at each call, so it shows what is stored at that moment; empty means no
    // key pair has been written.
    [[nodiscard]] std::string KeyPair() const
    {
        return TIniFile(F.ConfFile()).ReadString("AudioChat", "KeyPair", "");
    }
    // Whether a plain UDP socket (no address reuse) can take the voice port on 127.0.0.1 now.
    [[nodiscard]] bool VoicePortFree() const
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(VoicePort);
        // Whether the bind succeeds is the answer. The socket is closed at once, so the check
        // itself does not keep the port from the voice server.
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return bound;
    }

    THostFixture F;
    // Initialised before the constructor's body runs, which writes this port into the file.
    const uint16_t VoicePort = ReservedPort();
};

TEST(ZUVServersAudioChat, LoadStartsTheVoiceServerAndReloadKeepsItsKey)
{
    TAudioChatHost a;
    TZUVServers& host = a.F.MakeHost();
    ASSERT_TRUE(host.Load(false));
    EXPECT_TRUE(host.AudioChatEnabled());
    // 32 is the capacity of the voice server, while 20 is the part of it that the one game server
    // claims through its connection limit.
    EXPECT_EQ(host.TotalMaxAudioChatClients(), 32);
    EXPECT_EQ(host.MaxAudioChatConnections(), 20);
    ASSERT_NE(host.AudioChatServer(), nullptr);
    EXPECT_EQ(host.AudioChatServer()->ServerPort(), a.VoicePort);
    // The game server uses the host's voice server itself, not one of its own.
    EXPECT_EQ(a.F.Server(1)->AudioChatServer(), host.AudioChatServer());
    EXPECT_FALSE(a.VoicePortFree());
    // Kept for the comparison after the reload. It must not be empty, or the later search for it
    // in the log would prove nothing.
    const std::string keyPair = a.KeyPair();
    ASSERT_FALSE(keyPair.empty());
    ASSERT_TRUE(a.F.WaitForLog("Audio chat server max connections: 32."));
    std::string log = a.F.LogText();
    EXPECT_NE(log.find("Audio chat server is initialized on port: " + std::to_string(a.VoicePort) + "."),
              std::string::npos);
    // The library's own lines, through the binding's event.
    EXPECT_NE(log.find("Audio Chat: addServer() VirtualServer(1) started"), std::string::npos);

    // A reload stops the library and starts it again: same port, same key, nothing rewritten.
    host.Unload(true);
    // The pointer must be gone after the unload, because the next Load() makes a new voice server.
    EXPECT_EQ(host.AudioChatServer(), nullptr);
    EXPECT_TRUE(a.VoicePortFree()) << "the library let go of its port";
    ASSERT_TRUE(host.Load(true));
    ASSERT_NE(host.AudioChatServer(), nullptr);
    EXPECT_EQ(host.AudioChatServer()->ServerPort(), a.VoicePort);
    EXPECT_EQ(a.KeyPair(), keyPair);
    host.Unload(false);
    // The log is searched for the key pair only after the shutdown line, so that the whole run,
    // both loads included, is covered.
    ASSERT_TRUE(a.F.WaitForLog("ZUV Server Service has been shutdown."));
    log = a.F.LogText();
    EXPECT_EQ(log.find(keyPair), std::string::npos) << "the key pair is never logged";
    EXPECT_TRUE(a.VoicePortFree());
}

// A configuration file that others may read becomes owner-only when the host writes a secret
// into it, the local password or the voice server's key pair, and the log says so once.
TEST(ZUVServersAudioChat, WritingASecretMakesTheFileOwnerOnly)
{
    const std::string notice = "holds a password or key: only its owner may read it now (mode 0644 to 0600).";
    // Each round leaves exactly one secret for the load to write. With voice the key pair is
    // missing and the password is already there; without it the password is deleted and audio chat
    // is turned off.
    for (const bool voice : {false, true})
    {
        SCOPED_TRACE(voice ? "the voice server's key pair" : "the local password");
        TAudioChatHost a;
        {
            TIniFile ini(a.F.ConfFile());
            if (voice)
            {
                ASSERT_FALSE(ini.ValueExists("AudioChat", "KeyPair"));
            }
            else
            {
                ASSERT_TRUE(ini.DeleteKey("ZUVServer", "LocalPassword"));
                ASSERT_TRUE(ini.WriteBool("AudioChat", "Enabled", false));
            }
        }
        // The mode is set after the edits above, so the file is readable by others at the moment
        // Load() starts.
        ASSERT_EQ(::chmod(a.F.ConfFile().c_str(), 0644), 0);
        TZUVServers& host = a.F.MakeHost();
        ASSERT_TRUE(host.Load(false));
        const TIniFile ini(a.F.ConfFile());
        EXPECT_FALSE(ini.ReadString("ZUVServer", "LocalPassword", "").empty());
        // The key pair exists only in the voice round, which confirms that the other round tested
        // the password alone.
        EXPECT_EQ(ini.ReadString("AudioChat", "KeyPair", "").empty(), !voice);
        struct stat st
        {
        };
        ASSERT_EQ(::stat(a.F.ConfFile().c_str(), &st), 0);
        // The mask drops the file type bits, leaving the permissions to compare.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A reload writes nothing new and tells nothing again.
        host.Unload(true);
        ASSERT_TRUE(host.Load(true));
        host.Unload(false);
        ASSERT_TRUE(a.F.WaitForLog("ZUV Server Service has been shutdown."));
        const std::string log = a.F.LogText();
        const std::string line = "The configuration file " + a.F.ConfFile() + " " + notice;
        const size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        // The second search starts behind the first match, so any repeat from the reload would be
        // found.
        EXPECT_EQ(log.find(notice, at + line.size()), std::string::npos) << "told once";
    }
}

TEST(ZUVServersAudioChat, VoicePortInUseEndsTheLoadBeforeTheGameServers)
{
    TAudioChatHost a;
    // An ordinary socket takes the voice port before the load and keeps it until the test ends.
    TUdpSocket holder;
    holder.SetLocalHost("127.0.0.1");
    holder.SetLocalPort(std::to_string(a.VoicePort));
    holder.SetActive(true);
    ASSERT_TRUE(holder.Active());
    TZUVServers& host = a.F.MakeHost();
    try
    {
        host.Load(false);
        // Reached only if Load() returned instead of throwing.
        ADD_FAILURE() << "the load went on";
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "Error creating virtual server: unable to bind network port (#257)");
    }
    // The voice server starts before the game servers, so its failure leaves none loaded, and no
    // key pair is stored for a server that did not start.
    EXPECT_EQ(host.Count(), 0);
    EXPECT_FALSE(host.ServersLoaded());
    EXPECT_TRUE(a.KeyPair().empty());
    host.Unload(false);
}

TEST(ZUVServersAudioChat, PortOutsideTheRangeAndALongUserName)
{
    {
        TAudioChatHost a;
        TIniFile(a.F.ConfFile()).WriteInteger("AudioChat", "Port", 70000);
        TZUVServers& host = a.F.MakeHost();
        // A port outside the range is handled differently from a port in use: nothing is thrown,
        // audio chat is switched off, and the game server still loads.
        ASSERT_TRUE(host.Load(false));
        EXPECT_FALSE(host.AudioChatEnabled());
        EXPECT_EQ(host.AudioChatServer(), nullptr);
        EXPECT_EQ(host.MaxAudioChatConnections(), 0);
        ASSERT_TRUE(a.F.WaitForLog("Servers loaded: 1"));
        const std::string log = a.F.LogText();
        EXPECT_NE(log.find("Audio chat port 70000 is outside 1 to 65535."), std::string::npos);
        EXPECT_NE(log.find("Audio chat server failed to initialize!"), std::string::npos);
    }
    {
        // "ZUVAudioChatServer-" and a 60-character name would be 85 characters: cut to 64.
        TAudioChatHost a;
        TIniFile(a.F.ConfFile()).WriteString("Login", "Username", std::string(60, 'u'));
        TZUVServers& host = a.F.MakeHost();
        ASSERT_TRUE(host.Load(false));
        EXPECT_NE(host.AudioChatServer(), nullptr);
    }
}

} // namespace
} // namespace zuv::test
