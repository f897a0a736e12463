/*
 * Checks how the server's ini file is converted from older key layouts, read with defaults and
 * ranges, and written back. A test puts text straight into a temporary zuvserver.conf, calls a
 * conversion or read function through one TIniFile, then compares the values or the exact bytes of
 * the file. That TIniFile is built before the file exists and is reused after the file is
 * rewritten, so the tests depend on it picking up the present text. The golden texts fix key
 * order, blank lines and CRLF ends too, so a key that lands elsewhere fails here.
 */
#include "zuvserver/server/ZUVServerConfig.h"

#include "tests/support/TempDir.h"
#include "tests/zuvserver/server/HostFixture.h"
#include "zuvserver/platform/Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>
#include <thread>

namespace zuv {
namespace {

class ConfigTest : public ::testing::Test
{
protected:
    void SetUp() override { FIni = std::make_unique<TIniFile>(FDir.File("zuvserver.conf")); }

    void WriteFile(const std::string& text)
    {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the next read. Binary mode keeps the CRLF ends as the test gives them.
        std::ofstream(FDir.File("zuvserver.conf"), std::ios::binary) << text;
    }
    std::string FileText() { return ReadFileBytes(FDir.File("zuvserver.conf")).value_or(""); }

    // Declared before FIni, so the folder is destroyed after the TIniFile that points into it.
    test::TTempDir FDir;
    std::unique_ptr<TIniFile> FIni;
};

// Golden files of the older layouts, before and after each conversion.
TEST_F(ConfigTest, PortLayoutConversion)
{
    // In the old layout AdminPort held the ping port and LocalAdminPort the admin port. The ping
    // step goes first: it moves 9000 from AdminPort to PingPort, and only then is the name
    // AdminPort free to take 9100.
    WriteFile("[ZUVServer]\r\nLogLevel=2\r\nAdminPort=9000\r\nLocalAdminPort=9100\r\n");
    EXPECT_TRUE(ConvertPingPortLayout(*FIni));
    EXPECT_TRUE(ConvertAdminPortLayout(*FIni));
    EXPECT_EQ(FileText(), "[ZUVServer]\r\nLogLevel=2\r\nPingPort=9000\r\nAdminPort=9100\r\n");
    EXPECT_EQ(ReadPingPort(*FIni), 9000);
    EXPECT_EQ(ReadAdminPort(*FIni), 9100);
    // Converted once: the second run changes nothing.
    EXPECT_FALSE(ConvertPingPortLayout(*FIni));
    EXPECT_FALSE(ConvertAdminPortLayout(*FIni));
}

TEST_F(ConfigTest, PortLayoutConversionWithoutOldKeys)
{
    // With no LocalAdminPort to take over, the admin step writes the default 9660, while 9000
    // still moves to PingPort.
    WriteFile("[ZUVServer]\r\nAdminPort=9000\r\n");
    ConvertPingPortLayout(*FIni);
    ConvertAdminPortLayout(*FIni);
    EXPECT_EQ(FileText(), "[ZUVServer]\r\nPingPort=9000\r\nAdminPort=9660\r\n");

    // For an empty file only the ports read afterwards count here, not the text the conversions
    // leave.
    WriteFile("");
    ConvertPingPortLayout(*FIni);
    ConvertAdminPortLayout(*FIni);
    EXPECT_EQ(ReadPingPort(*FIni), 9666);
    EXPECT_EQ(ReadAdminPort(*FIni), 9660);
}

TEST_F(ConfigTest, AudioChatLayoutConversion)
{
    // The count 2 becomes Enabled=1, and the port and key pair come from ACServer1. ACServer2 goes
    // with its port 9991, and Server1 stays. The value abc=def shows that a line is split at its
    // first equals sign only.
    WriteFile("[AudioChat]\r\nNumServers=2\r\n\r\n[ACServer1]\r\nPort=9990\r\nKeyPair=abc=def\r\n\r\n"
              "[ACServer2]\r\nPort=9991\r\n\r\n[Server1]\r\nName=A\r\n");
    EXPECT_TRUE(ConvertAudioChatLayout(*FIni));
    EXPECT_EQ(FileText(), "[AudioChat]\r\nEnabled=1\r\nPort=9990\r\nKeyPair=abc=def\r\n\r\n[Server1]\r\nName=A\r\n");
    EXPECT_FALSE(ConvertAudioChatLayout(*FIni));

    // A count of 0 gives Enabled=0 with no port or key pair, and ACServer1 stays because the count
    // does not cover it.
    WriteFile("[AudioChat]\r\nNumServers=0\r\n\r\n[ACServer1]\r\nPort=9990\r\n");
    EXPECT_TRUE(ConvertAudioChatLayout(*FIni));
    EXPECT_EQ(FileText(), "[AudioChat]\r\nEnabled=0\r\n\r\n[ACServer1]\r\nPort=9990\r\n");

    // Port 0 is no usable old value, so the default 9987 is written, and the missing key pair
    // becomes an empty KeyPair key.
    WriteFile("[AudioChat]\r\nNumServers=1\r\n\r\n[ACServer1]\r\nPort=0\r\n");
    ConvertAudioChatLayout(*FIni);
    EXPECT_EQ(FileText(), "[AudioChat]\r\nEnabled=1\r\nPort=9987\r\nKeyPair=\r\n\r\n");
}

// The count is the file's: a huge one (found by fuzzing) must not mean a pass per number,
// and only the sections it counts go.
TEST_F(ConfigTest, AudioChatLayoutConversionWithHugeOrShortCount)
{
    // The section name matches whatever its case, and 7 lies within the count, so acserver7 is
    // removed. Its port 9990 is not taken over: with no ACServer1 the default 9987 is written.
    WriteFile("[AudioChat]\r\nNumServers=2147483647\r\n[acserver7]\r\nPort=9990\r\n[Other]\r\nA=1\r\n");
    EXPECT_TRUE(ConvertAudioChatLayout(*FIni));
    EXPECT_EQ(FileText(), "[AudioChat]\r\nEnabled=1\r\nPort=9987\r\nKeyPair=\r\n[Other]\r\nA=1\r\n");

    // ACServer2 is inside the count of 2 and goes; ACServer3 is beyond it and keeps its Port=1.
    WriteFile("[AudioChat]\r\nNumServers=2\r\n[ACServer2]\r\n[ACServer3]\r\nPort=1\r\n");
    EXPECT_TRUE(ConvertAudioChatLayout(*FIni));
    EXPECT_EQ(FileText(), "[AudioChat]\r\nEnabled=1\r\nPort=9987\r\nKeyPair=\r\n[ACServer3]\r\nPort=1\r\n");
}

TEST_F(ConfigTest, ServerSectionConversion)
{
    // One case per section: GamePort 5000 wins over UDPPort 6000; UDPPort 6001 is used when it
    // stands alone; with neither, RelayPort becomes 0, and the negative ACServer counts as no
    // audio chat. Server4 is already in the new layout.
    WriteFile("[Server1]\r\nGamePort=5000\r\nUDPPort=6000\r\nACServer=0\r\n\r\n"
              "[Server2]\r\nUDPPort=6001\r\nRelayType=ipx\r\n\r\n"
              "[Server3]\r\nACServer=-4\r\nRelayType=ipx\r\n\r\n"
              "[Server4]\r\nRelayPort=7000\r\nAudioChat=0\r\nRelayType=IPX\r\n\r\n"
              "[Server5]\r\nRelayPort=7001\r\nACServer=1\r\nRelayType=ipx\r\n\r\n"
              "[Server6]\r\nRelayPort=7002\r\nACServer=2\r\nRelayType=ipx\r\n");
    // The conversion reports whether it changed the section, so only Server4 gives false, and its
    // RelayType keeps its capitals.
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(ConvertServerSection(*FIni, ServerSectionName(n)), n != 4) << n;
    EXPECT_EQ(FileText(), "[Server1]\r\nRelayPort=5000\r\nAudioChat=0\r\nRelayType=ipx\r\n\r\n"
                          "[Server2]\r\nRelayType=ipx\r\nRelayPort=6001\r\n\r\n"
                          "[Server3]\r\nRelayType=ipx\r\nRelayPort=0\r\nAudioChat=0\r\n\r\n"
                          "[Server4]\r\nRelayPort=7000\r\nAudioChat=0\r\nRelayType=IPX\r\n\r\n"
                          // Any number of audio chat servers above none means audio chat.
                          "[Server5]\r\nRelayPort=7001\r\nRelayType=ipx\r\nAudioChat=1\r\n\r\n"
                          "[Server6]\r\nRelayPort=7002\r\nRelayType=ipx\r\nAudioChat=1\r\n");
}

TEST_F(ConfigTest, DefaultsAndRanges)
{
    WriteFile("");
    EXPECT_EQ(ReadLogLevel(*FIni), 1);
    const TAudioChatConfig ac = ReadAudioChatConfig(*FIni);
    EXPECT_TRUE(ac.Enabled);
    EXPECT_EQ(ac.Port, 9987);
    const TLoginConfig login = ReadLoginConfig(*FIni);
    EXPECT_TRUE(login.Username.empty() && login.AccessToken.empty());
    EXPECT_FALSE(login.RestrictToIP);

    const TServerConfig s = ReadServerConfig(*FIni, "Server1");
    EXPECT_TRUE(s.HidePings && s.AudioChat && s.NoPlayerRooms);
    EXPECT_FALSE(s.FriendPrivateAccess || s.FriendRooms);
    EXPECT_EQ(s.MaxCodec, 2);
    EXPECT_EQ(s.MaxCodecQuality, 7);
    EXPECT_EQ(s.TCPPort, 0);

    // The wanted values follow the text in the order log level, ping port, admin port, audio chat
    // port. A value out of range or not a number gives the default, not the nearest limit:
    // LogLevel=7 reads as 1, PingPort=70000 as 9666. The audio chat port differs: 0 gives 9987,
    // but 70000 is returned as it stands.
    struct
    {
        const char* text;
        int logLevel, pingPort, adminPort, acPort;
    } const cases[] = {
        {"LogLevel=7\r\nPingPort=70000\r\nAdminPort=0\r\n[AudioChat]\r\nPort=0\r\n", 1, 9666, 9660, 9987},
        {"LogLevel=-1\r\nPingPort=-5\r\nAdminPort=65536\r\n[AudioChat]\r\nPort=70000\r\n", 1, 9666, 9660, 70000},
        {"LogLevel=3\r\nPingPort=1\r\nAdminPort=65535\r\n[AudioChat]\r\nPort=1\r\n", 3, 1, 65535, 1},
        {"LogLevel=x\r\nPingPort=abc\r\n", 1, 9666, 9660, 9987},
    };
    for (const auto& c : cases)
    {
        // The case text continues the ZUVServer section and may open AudioChat itself.
        WriteFile(std::string("[ZUVServer]\r\n") + c.text);
        EXPECT_EQ(ReadLogLevel(*FIni), c.logLevel) << c.text;
        EXPECT_EQ(ReadPingPort(*FIni), c.pingPort) << c.text;
        EXPECT_EQ(ReadAdminPort(*FIni), c.adminPort) << c.text;
        EXPECT_EQ(ReadAudioChatConfig(*FIni).Port, c.acPort) << c.text;
    }
}

// The relay's tuning as read, and as a relay resolves it for a machine's cores: what
// is missing or out of range takes the machine's default.
TEST_F(ConfigTest, RelayTuning)
{
    WriteFile("[ZUVServer]\r\nRelaySendThreads=3\r\nRelayReceiveBatch=500\r\nRelayReceiveBufferKiB=0\r\n"
              "RelayReceiveSpinMicroseconds=20\r\nRelayReceiveGatherMicroseconds=0\r\n");
    // Reading does not check ranges: the buffer of 0 KiB comes back as 0, and it is
    // ResolveRelayTuning that turns it into 4096. A key missing from the file, such as the send
    // buffer's, already has its default here.
    const TRelayTuning read = ReadRelayTuning(*FIni);
    EXPECT_EQ(read.SendThreads, 3);
    EXPECT_EQ(read.ReceiveBatch, 500);
    EXPECT_EQ(read.ReceiveBufferKiB, 0);
    EXPECT_EQ(read.SendBufferKiB, 1024);
    EXPECT_EQ(read.ReceiveSpinMicroseconds, 20);
    EXPECT_EQ(read.ReceiveGatherMicroseconds, 0);
    // Sleeping between receive calls of a stream is kept apart from looking on: 0 turns
    // it off on any machine, and what is out of range takes the default.
    for (const auto& [gather, want] : {std::pair{0, 0}, {250, 250}, {-1, 50}, {10001, 50}})
    {
        TRelayTuning t;
        t.ReceiveGatherMicroseconds = gather;
        // Two cores on purpose: the default spin is 0 there, yet the gather time keeps 250 and its
        // default stays 50.
        EXPECT_EQ(ResolveRelayTuning(t, 2).ReceiveGatherMicroseconds, want) << gather;
    }

    // Four settings and the core count go in, four resolved values are wanted. Send threads by
    // default are half the cores with a cap of 4, so 4 cores give 2 and 64 give 4 rather than 32.
    // A valid explicit value wins over the core count, as 3 threads on 8 cores do.
    struct
    {
        int sendThreads, batch, receiveKiB, spin;
        unsigned cores;
        int wantThreads, wantBatch, wantReceiveKiB, wantSpin;
    } const cases[] = {
        {-1, 64, 4096, -1, 1, 0, 64, 4096, 0},   // one or two cores: the receiving thread
        {-1, 64, 4096, -1, 2, 0, 64, 4096, 0},   // sends, and sleeps when it has nothing
        {-1, 64, 4096, -1, 4, 2, 64, 4096, 50},  // half the cores,
        {-1, 64, 4096, -1, 64, 4, 64, 4096, 50}, // four at most
        {-1, 64, 4096, -1, 0, 0, 64, 4096, 0},   // cores unknown: as one
        {3, 500, 0, 20, 8, 3, 500, 4096, 20},    // what was read, a buffer of 0 KiB aside
        {65, 0, -2, 10001, 8, 4, 64, 4096, 50},  // out of range
        {0, 1024, 1 << 20, 0, 8, 0, 1024, 1 << 20, 0},
        {-1, 64, 4096, 10000, 2, 0, 64, 4096, 10000}, // asked for on two cores
    };
    for (const auto& c : cases)
    {
        TRelayTuning t;
        t.SendThreads = c.sendThreads;
        t.ReceiveBatch = c.batch;
        t.ReceiveBufferKiB = c.receiveKiB;
        t.ReceiveSpinMicroseconds = c.spin;
        const TRelayTuning r = ResolveRelayTuning(t, c.cores);
        EXPECT_EQ(r.SendThreads, c.wantThreads) << c.sendThreads << " on " << c.cores;
        EXPECT_EQ(r.ReceiveBatch, c.wantBatch) << c.batch;
        EXPECT_EQ(r.ReceiveSpinMicroseconds, c.wantSpin) << c.spin << " on " << c.cores;
        EXPECT_EQ(r.ReceiveBufferKiB, c.wantReceiveKiB) << c.receiveKiB;
    }

    // A member's budget: 0 turns a limit off, what is out of range takes the default.
    WriteFile("[ZUVServer]\r\nRelayMemberDatagramsPerSecond=0\r\nRelayMemberBytesPerSecond=-3\r\n"
              "RelayMemberBurstMs=250\r\n");
    const TRelayTuning member = ResolveRelayTuning(ReadRelayTuning(*FIni), 8);
    EXPECT_EQ(member.MemberDatagramsPerSecond, 0);
    EXPECT_EQ(member.MemberBytesPerSecond, 2000000);
    EXPECT_EQ(member.MemberBurstMs, 250);
    // For the burst 0 is out of range and gives 500, whereas for the datagram limit above it means
    // off.
    WriteFile("[ZUVServer]\r\nRelayMemberBurstMs=0\r\n");
    const TRelayTuning defaults = ResolveRelayTuning(ReadRelayTuning(*FIni), 8);
    EXPECT_EQ(defaults.MemberDatagramsPerSecond, 2000);
    EXPECT_EQ(defaults.MemberBurstMs, 500);
}

// The defaults follow the cores this process may run on, not every core of the machine
// (a relay started under taskset or in a container with two cores is tuned for two).
TEST_F(ConfigTest, UsableCoresAreThoseTheProcessMayRunOn)
{
    const unsigned all = UsableCores();
    EXPECT_GE(all, 1u);
    // Stays 0 if the affinity call fails, so the check for 1 below fails instead of passing
    // unnoticed.
    unsigned pinned = 0;
    std::thread(
        [&]
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            // The processor the thread is running on now is one it may use, which a fixed number
            // such as 0 need not be.
            CPU_SET(sched_getcpu(), &one);
            // Process id 0 means the calling thread, so only this short-lived thread is pinned and
            // the test's own thread keeps its cores, as the last check confirms.
            if (sched_setaffinity(0, sizeof one, &one) == 0)
                pinned = UsableCores();
        })
        .join();
    // The join comes before this read, so pinned needs no lock.
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(UsableCores(), all);
}

// A section of distinct values is written as the golden text and read back whole.
TEST_F(ConfigTest, ServerSectionIsWrittenUnderItsKeysAndReadBack)
{
    for (int variant = 0; variant < 3; ++variant)
    {
        SCOPED_TRACE(variant);
        TServerConfig config = test::DistinctServerConfig(7101, variant);
        config.ID = "id-" + std::to_string(variant);
        // The file is started afresh for each variant, so no key of the previous round can stand
        // in for one that was not written.
        WriteFile("[ZUVServer]\r\nNumServers=2\r\n");
        ASSERT_TRUE(WriteServerConfig(*FIni, "Server2", config, true));
        EXPECT_EQ(test::SectionText(FileText(), "Server2"), test::GoldenServerSection(2, config.ID, config));

        // The golden text checks what is written, these lines what is read. Fields are compared
        // one by one, so a new field of TServerConfig needs its own line here.
        const TServerConfig back = ReadServerConfig(*FIni, "Server2");
        EXPECT_EQ(back.ID, config.ID);
        EXPECT_EQ(back.RelayType, "ipx");
        EXPECT_EQ(back.Name, config.Name);
        EXPECT_EQ(back.Host, config.Host);
        EXPECT_EQ(back.TCPPort, config.TCPPort);
        EXPECT_EQ(back.RelayPort, config.RelayPort);
        EXPECT_EQ(back.MaxConnections, config.MaxConnections);
        EXPECT_EQ(back.Password, config.Password);
        EXPECT_EQ(back.HidePings, config.HidePings);
        EXPECT_EQ(back.AudioChat, config.AudioChat);
        EXPECT_EQ(back.MaxCodec, config.MaxCodec);
        EXPECT_EQ(back.MaxCodecQuality, config.MaxCodecQuality);
        EXPECT_EQ(back.NoPlayerRooms, config.NoPlayerRooms);
        EXPECT_EQ(back.FriendPrivateAccess, config.FriendPrivateAccess);
        EXPECT_EQ(back.FriendRooms, config.FriendRooms);
        EXPECT_EQ(back.WelcomeMessage, config.WelcomeMessage);
    }
}

TEST_F(ConfigTest, ServerSectionReadTrimsAndCutsWelcomeMessage)
{
    const std::string longMessage(400, 'w');
    // 299 ASCII characters and then multi-byte ones: the cut never splits a character.
    const std::string utf8Message = std::string(299, 'a') + "\xC3\xA9\xC3\xA9";
    // Surrounding blanks go, inside quotes as well. The welcome message is cut at 300 characters,
    // not bytes: 299 letters and one two-byte character remain, 301 bytes in all, and the second
    // such character is dropped.
    WriteFile("[Server1]\r\nID= abc \r\nName=\"  Doom  \"\r\nWelcomeMessage=" + longMessage +
              "\r\n[Server2]\r\nWelcomeMessage=" + utf8Message + "\r\n");
    const TServerConfig s = ReadServerConfig(*FIni, "Server1");
    EXPECT_EQ(s.ID, "abc");
    EXPECT_EQ(s.Name, "Doom");
    EXPECT_EQ(s.WelcomeMessage, std::string(300, 'w'));
    EXPECT_EQ(ReadServerConfig(*FIni, "Server2").WelcomeMessage, std::string(299, 'a') + "\xC3\xA9");
}

TEST_F(ConfigTest, WriteAndCopyServerSections)
{
    TServerConfig c;
    c.ID = "id-1";
    c.Name = "Doom";
    c.TCPPort = 9701;
    c.RelayPort = 9702;
    c.RelayType = RelayTypeText(1);
    c.MaxConnections = 16;
    c.WelcomeMessage = "  hi  ";
    c.AudioChat = false;
    ASSERT_TRUE(WriteServerConfig(*FIni, "Server1", c, true));
    const TServerConfig back = ReadServerConfig(*FIni, "Server1");
    EXPECT_EQ(back.ID, "id-1");
    EXPECT_EQ(back.TCPPort, 9701);
    EXPECT_EQ(back.RelayType, "ipx");
    EXPECT_EQ(back.WelcomeMessage, "hi");
    EXPECT_FALSE(back.AudioChat);
    EXPECT_EQ(RelayTypeText(2), "");

    // A key that Server1 lacks: the sections are equal afterwards only if the copy replaces
    // Server2 rather than merging into it.
    FIni->WriteString("Server2", "Stale", "1");
    TIniFile::TBatch copy;
    // CopySection only gathers the changes in the batch; the file changes when Apply runs.
    CopySection(*FIni, copy, "Server1", "Server2");
    ASSERT_TRUE(FIni->Apply(copy));
    EXPECT_EQ(FIni->ReadSectionValues("Server2"), FIni->ReadSectionValues("Server1"));
}

TEST_F(ConfigTest, Folders)
{
    // The given folder is trimmed and ends in a slash, so that file names can be appended to it
    // directly.
    EXPECT_EQ(ResolveConfigFolder(" /tmp/conf "), "/tmp/conf/");
    setenv("PROGRAMDATA", "/srv/data", 1);
    EXPECT_EQ(ResolveConfigFolder(""), "/srv/data/Brimwell/ZUV/Server/");
    unsetenv("PROGRAMDATA");
    // Three sources in rising order of precedence: the log folder under the config folder, LogPath
    // from the file, and the folder passed as argument.
    WriteFile("");
    EXPECT_EQ(ResolveLogFolder("", *FIni, "/c/"), "/c/log/");
    WriteFile("[ZUVServer]\r\nLogPath=/var/x\r\n");
    EXPECT_EQ(ResolveLogFolder("", *FIni, "/c/"), "/var/x/");
    EXPECT_EQ(ResolveLogFolder("/l", *FIni, "/c/"), "/l/");
}

} // namespace
} // namespace zuv
