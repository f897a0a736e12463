// The binding on the real voice library: start, key pairs kept in the configuration file, the
// listening address, log forwarding, one library per process.

#include "zuvserver/audiochat/XQJServer.h"

#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/voiceclient/VoiceClient.h"
#include "zuvserver/platform/IniFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zuv::test
{
namespace
{

// A UDP socket bound to the address and port (0: a free one); port is 0 when the bind failed.
struct TUdpSocket
{
    int fd = -1;
    uint16_t port = 0;
    TUdpSocket(const char* address, uint16_t wanted)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        sa.sin_port = htons(wanted);
        // A failed bind returns early and leaves port at 0, which the tests below read as "this
        // address and port are taken".
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
            return;
        socklen_t size = sizeof(sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size);
        // For a wanted port of 0 the system picks one during bind, so the number has to be read
        // back with getsockname and turned from network to host byte order.
        port = ntohs(sa.sin_port);
    }
    ~TUdpSocket() { ::close(fd); }
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;
};

// Binds on the wildcard address, so the port found is free on every local IPv4 address. The number
// is copied out before the probe's destructor closes the socket, which lets the caller's server
// bind it.
uint16_t FreeUdpPort()
{
    const TUdpSocket probe("0.0.0.0", 0);
    return probe.port;
}

struct TLogLine
{
    std::string message;
    TLogLevel level;
    std::string channel;
    uint64_t id;
};

// Every line the event delivers.
class TLogRecorder
{
public:
    // The returned function holds a pointer to this recorder, so the recorder has to outlive the
    // server that calls it. It keeps the four values of a TLogLine and drops the last two strings.
    TXQJServerUserLoggingMessageEvent Handler()
    {
        return [this](TXQJServer&, const std::string& message, TLogLevel level, const std::string& channel,
                      uint64_t id, const std::string&, const std::string&)
        {
            std::lock_guard lock(FLock);
            FLines.push_back({message, level, channel, id});
        };
    }
    std::vector<TLogLine> Lines() const
    {
        // Returns a copy made under the lock, so a caller can walk the lines while the handler
        // goes on adding to FLines.
        std::lock_guard lock(FLock);
        return FLines;
    }
    std::vector<TLogLine> WithPrefix(const std::string& prefix) const
    {
        // Takes no lock itself: Lines() does, and one thread must not lock a std::mutex twice. A
        // prefix matches at position 0 of the message, not further in.
        std::vector<TLogLine> found;
        for (const TLogLine& line : Lines())
            if (line.message.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

private:
    mutable std::mutex FLock; // guards FLines
    std::vector<TLogLine> FLines;
};

std::string LibraryKeyPair(uint64_t serverID)
{
    char* text = nullptr;
    EXPECT_EQ(xqjserver_getVirtualServerKeyPair(serverID, &text), XQJSERVER_ERROR_ok);
    std::string keyPair = text != nullptr ? text : "";
    // The text belongs to the library's allocator and goes back through xqjserver_freeMemory,
    // after its copy into keyPair.
    xqjserver_freeMemory(text);
    return keyPair;
}

class XQJServerTest : public ::testing::Test
{
protected:
    // Members are built in this order: the directory must exist before Ini takes a path in it.
    // Servers made inside a test body end before these members do.
    TTempDir Dir;
    TIniFile Ini{Dir.File("zuvserver.conf")};
    TLogRecorder Log;

    // A started binding with the recorder on its event.
    std::unique_ptr<TXQJServer> Start()
    {
        auto server = std::make_unique<TXQJServer>(&Ini, nullptr,
                                                   std::initializer_list<int>{LogType_USERLOGGING}, false);
        // Set before Initialize so that the lines of the start itself are recorded too.
        server->SetOnUserLoggingMessageEvent(Log.Handler());
        // An EXPECT, because a fatal ASSERT needs a function returning void; a failed start is
        // reported but the server is still returned.
        EXPECT_TRUE(server->Initialize()) << server->LastError();
        return server;
    }
};

TEST_F(XQJServerTest, KeyPairIsWrittenOnTheFirstStartOnly)
{
    std::string keyPair;
    {
        // The inner block destroys the first server at its end, because a second binding is
        // refused while one is running in the process. keyPair lives outside the block for the
        // comparison with the second start.
        const auto server = Start();
        EXPECT_FALSE(server->Version().empty());
        TXQJVirtualServer* voice =
            server->CreateVirtualServer(FreeUdpPort(), "127.0.0.1", "Binding", "AudioChat", 32);
        ASSERT_NE(voice, nullptr);
        EXPECT_EQ(server->GetVirtualServer(0), voice);
        EXPECT_EQ(server->GetVirtualServer(-1), nullptr);
        EXPECT_EQ(server->GetVirtualServer(1), nullptr);
        keyPair = Ini.ReadString("AudioChat", "KeyPair", "");
        ASSERT_FALSE(keyPair.empty());
        EXPECT_EQ(keyPair, LibraryKeyPair(voice->ServerID()));
        EXPECT_EQ(server->ServerList(), std::vector<std::string>{std::to_string(voice->ServerID())});
    }
    struct stat before
    {
    };
    ASSERT_EQ(::stat(Ini.FileName().c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u) << "the file holds the voice server's private key";

    const auto server = Start();
    TXQJVirtualServer* voice =
        server->CreateVirtualServer(FreeUdpPort(), "127.0.0.1", "Binding", "AudioChat", 32);
    EXPECT_EQ(LibraryKeyPair(voice->ServerID()), keyPair) << "the same identity again";
    struct stat after
    {
    };
    ASSERT_EQ(::stat(Ini.FileName().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "every write replaces the file: nothing was written";
    // The unchanged time backs up the inode check, since an inode number freed by a replacement
    // could be given out again.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    for (const TLogLine& line : Log.Lines())
        EXPECT_EQ(line.message.find(keyPair), std::string::npos) << "the key pair is never logged";
}

TEST_F(XQJServerTest, RefusedServerRaisesAndKeepsNothing)
{
    const auto server = Start();
    // Holds the port on every address for the rest of the test, which makes the bind inside
    // CreateVirtualServer fail.
    const TUdpSocket holder("0.0.0.0", 0);
    try
    {
        (void)server->CreateVirtualServer(holder.port, "", "Taken", "AudioChat", 32);
        FAIL() << "no exception";
    }
    catch (const EXQJServerError& e)
    {
        EXPECT_STREQ(e.what(), "Error creating virtual server: unable to bind network port (#257)");
    }
    // The exception leaves neither a list entry nor a new key pair: a refused start must not fix
    // an identity in the file.
    EXPECT_EQ(server->VirtualServerCount(), 0);
    EXPECT_FALSE(Ini.ValueExists("AudioChat", "KeyPair"));

    // A key pair that does not import refuses the server too.
    ASSERT_TRUE(Ini.WriteString("AudioChat", "KeyPair", "not a key pair"));
    EXPECT_THROW((void)server->CreateVirtualServer(FreeUdpPort(), "127.0.0.1", "Bad", "AudioChat", 32),
                 EXQJServerError);
    // The bad text stays in place; it is not replaced by a fresh pair, which would silently change
    // the server's identity.
    EXPECT_EQ(Ini.ReadString("AudioChat", "KeyPair", ""), "not a key pair");
}

TEST_F(XQJServerTest, ShortAddressesListenEverywhere)
{
    const auto server = Start();
    const struct
    {
        const char* given;
        const char* used;
        bool everywhere;
    } cases[] = {{"", "0.0.0.0", true}, {"1.2.3", "0.0.0.0", true}, {"127.0.0.2", "127.0.0.2", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.given);
        const uint16_t port = FreeUdpPort();
        TXQJVirtualServer* voice = server->CreateVirtualServer(port, c.given, "Address", "AudioChat", 32);
        EXPECT_EQ(voice->ServerIP(), c.used);
        EXPECT_EQ(voice->ServerPort(), port);
        const TUdpSocket onLoopback("127.0.0.1", port);
        EXPECT_EQ(onLoopback.port == 0, c.everywhere)
            << "127.0.0.1 is taken only by a server on every address";
        const TUdpSocket onItsOwn("127.0.0.2", port);
        EXPECT_EQ(onItsOwn.port, 0) << "the server's own address is taken";
    }
}

TEST_F(XQJServerTest, LibraryLinesReachTheEventOnceEachWithTheirLevel)
{
    // Without a handler the start's lines go nowhere.
    auto server =
        std::make_unique<TXQJServer>(&Ini, nullptr, std::initializer_list<int>{LogType_USERLOGGING}, false);
    ASSERT_TRUE(server->Initialize());
    server->SetOnUserLoggingMessageEvent(Log.Handler());
    EXPECT_TRUE(Log.WithPrefix("Halvox 3 Server ").empty());

    const TUdpSocket holder("0.0.0.0", 0);
    EXPECT_THROW((void)server->CreateVirtualServer(holder.port, "", "Taken", "AudioChat", 32),
                 EXQJServerError);
    const std::vector<TLogLine> bind =
        Log.WithPrefix("bind failed on 0.0.0.0:" + std::to_string(holder.port));
    ASSERT_EQ(bind.size(), 1u);
    EXPECT_EQ(bind[0].level, LogLevel_ERROR);
    EXPECT_EQ(bind[0].channel, "VirtualServer");

    TXQJVirtualServer* voice =
        server->CreateVirtualServer(FreeUdpPort(), "127.0.0.1", "Lines", "AudioChat", 32);
    const std::vector<TLogLine> started =
        Log.WithPrefix("addServer() VirtualServer(" + std::to_string(voice->ServerID()) + ") started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].level, LogLevel_INFO);
}

TEST_F(XQJServerTest, ASecondBindingIsRefusedAndLeavesTheFirstRunning)
{
    const auto first = Start();
    TXQJVirtualServer* voice =
        first->CreateVirtualServer(FreeUdpPort(), "127.0.0.1", "First", "AudioChat", 32);
    {
        // Declared before second so that it is destroyed after it; second's handler points into
        // it.
        TLogRecorder secondLog;
        TXQJServer second(&Ini, nullptr, {LogType_USERLOGGING}, false);
        second.SetOnUserLoggingMessageEvent(secondLog.Handler());
        EXPECT_FALSE(second.Initialize());
        EXPECT_EQ(second.LastError(), "undefined error");
        EXPECT_FALSE(second.Version().empty()) << "the version is read after a refused start too";
    }
    // The second one's end stopped neither the library nor the first one's log lines.
    EXPECT_EQ(first->ServerList(), std::vector<std::string>{std::to_string(voice->ServerID())});
    // Stop must add at least one line to the first recorder, which shows that its event still
    // works after second was destroyed.
    const size_t before = Log.Lines().size();
    voice->Stop();
    EXPECT_EQ(voice->ServerID(), 0u);
    EXPECT_GT(Log.Lines().size(), before);
}

// Property indexes of the library's channel table, as a host spells them.
constexpr int32_t ChannelName = 0;
constexpr int32_t ChannelCodec = 4;
constexpr int32_t ChannelCodecQuality = 5;
constexpr int32_t ChannelPermanent = 9;
constexpr int32_t ChannelSemiPermanent = 10;

int32_t ChannelInt(uint64_t server, uint64_t channel, int32_t property)
{
    // -1 is none of the values the tests expect, so a read that fails without touching value
    // cannot pass as a real 0 or 1.
    int32_t value = -1;
    EXPECT_EQ(xqjserver_getChannelVariableAsInt(server, channel, property, &value), XQJSERVER_ERROR_ok)
        << "channel " << channel << " property " << property;
    return value;
}

std::string ChannelText(uint64_t server, uint64_t channel, int32_t property)
{
    char* text = nullptr;
    EXPECT_EQ(xqjserver_getChannelVariableAsString(server, channel, property, &text), XQJSERVER_ERROR_ok);
    std::string value = text != nullptr ? text : "";
    xqjserver_freeMemory(text);
    return value;
}

TEST_F(XQJServerTest, NetworkChannelsAreSemiPermanentWithTheirCodecAndAName)
{
    const auto server = Start();
    TXQJVirtualServer* voice =
        server->CreateVirtualServer(FreeUdpPort(), "127.0.0.1", "Rooms", "AudioChat", 32);
    const uint64_t id = voice->ServerID();

    uint64_t first = 0;
    ASSERT_TRUE(voice->CreateSemiPermanentChannel(1, first, "IPXNet", ""));
    EXPECT_EQ(ChannelInt(id, first, ChannelSemiPermanent), 1);
    EXPECT_EQ(ChannelInt(id, first, ChannelPermanent), 0);
    EXPECT_EQ(ChannelText(id, first, ChannelName), "IPXNet");
    uint64_t parent = 0;
    ASSERT_EQ(xqjserver_getParentChannelOfChannel(id, first, &parent), XQJSERVER_ERROR_ok);
    EXPECT_EQ(parent, 1u);

    const struct
    {
        // Out-of-range values are pulled to the nearest limit and the call still succeeds: codec 5
        // becomes 2 and quality 12 becomes 10, while -1 and -3 both become 0. Codec 1 with quality
        // 6 passes unchanged.
        int codec, quality, wantCodec, wantQuality;
    } codecs[] = {{5, 12, 2, 10}, {-1, -3, 0, 0}, {1, 6, 1, 6}};
    for (const auto& c : codecs)
    {
        EXPECT_TRUE(voice->SetChannelCodec(first, c.codec, c.quality)) << c.codec << "/" << c.quality;
        EXPECT_EQ(ChannelInt(id, first, ChannelCodec), c.wantCodec);
        EXPECT_EQ(ChannelInt(id, first, ChannelCodecQuality), c.wantQuality);
    }

    // Two networks of one name, and a name beyond the library's limit, each get a channel.
    uint64_t second = 0;
    // The name is taken, so the channel gets the form that ChannelName gives for attempt 2.
    ASSERT_TRUE(voice->CreateSemiPermanentChannel(1, second, "IPXNet", ""));
    EXPECT_NE(second, first);
    EXPECT_EQ(ChannelText(id, second, ChannelName), "IPXNet #2");
    uint64_t longOne = 0;
    ASSERT_TRUE(voice->CreateSemiPermanentChannel(1, longOne, std::string(50, 'x'), ""));
    EXPECT_EQ(ChannelText(id, longOne, ChannelName), std::string(40, 'x'));

    // Deleting the first channel also frees its name, which is why the last creation of this test
    // gets the plain "IPXNet" although "IPXNet #2" still exists.
    EXPECT_TRUE(voice->DeleteChannel(first, true));
    EXPECT_FALSE(voice->DeleteChannel(first, true)) << "already gone";
    EXPECT_FALSE(voice->SetChannelCodec(first, 1, 1));
    EXPECT_FALSE(voice->DeleteChannel(1, true)) << "the default channel stays";
    uint64_t none = 0;
    EXPECT_FALSE(voice->CreateSemiPermanentChannel(999, none, "Orphan", "")) << "no such parent";
    // A refused creation leaves nothing staged: the next one works.
    ASSERT_TRUE(voice->CreateSemiPermanentChannel(1, first, "IPXNet", ""));
    EXPECT_EQ(ChannelText(id, first, ChannelName), "IPXNet");
}

// A network id is whatever 8-bit text a player chose; each one gets a channel under a name the
// library keeps, and a voice client can join it.
TEST_F(XQJServerTest, EveryNetworkIdGetsAChannelItsPlayersCanJoin)
{
    const auto server = Start();
    const uint16_t port = FreeUdpPort();
    TXQJVirtualServer* voice = server->CreateVirtualServer(port, "127.0.0.1", "Networks", "AudioChat", 32);
    const uint64_t id = voice->ServerID();
    xqjtest::VoiceClient player(port);
    ASSERT_TRUE(player.connect());
    const std::string self = " clid=" + std::to_string(player.clientID());

    // The rows depend on their order, since channels from earlier rows stay and hold their names.
    // Byte E4 read as Latin-1 becomes C3 A4, so the next row, already UTF-8, collides and gets "
    // #2". The four rows with nothing visible left fall back to "IPX network", the later three
    // with " #2" to " #4".
    const struct
    {
        std::string networkId;
        // In the surrogate row the bytes are read one at a time: ED becomes C3 AD, A0 becomes C2
        // A0, and 80 is a control character, so it is dropped.
        std::string name;
    } cases[] = {
        {"IPXNet", "IPXNet"},
        {"\xE4rger", "\xC3\xA4rger"},                               // Latin-1
        {"\xC3\xA4rger", "\xC3\xA4rger #2"},                        // the same name in UTF-8
        {"\xFF\xFE", "\xC3\xBF\xC3\xBE"},                           // no character of it is UTF-8
        {"caf\xC3\xA9 \xE9t\xE9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"}, // valid and invalid mixed
        {"\xED\xA0\x80x", "\xC3\xAD\xC2\xA0x"}, // a surrogate's bytes, which UTF-8 refuses
        {"net\x01", "net"},
        {"", "IPX network"},
        {"   ", "IPX network #2"},
        {"\t\r\n\x7F", "IPX network #3"},
        {"\x85\xC2\xA0\xE3\x80\x80", "IPX network #4"}, // C1 control, no-break and ideographic blanks
        {" room\n2 ", "room2"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.networkId));
        uint64_t channel = 0;
        ASSERT_TRUE(voice->CreateSemiPermanentChannel(DefaultVoiceChannelId, channel, c.networkId, ""));
        EXPECT_EQ(ChannelText(id, channel, ChannelName), c.name);
        EXPECT_EQ(ChannelInt(id, channel, ChannelSemiPermanent), 1);
        // The channel ID makes the return code different in each round, so the wait cannot be
        // satisfied by the answer to an earlier move.
        const std::string code = "join" + std::to_string(channel);
        player.sendCommand("clientmove cid=" + std::to_string(channel) + self + " return_code=" + code);
        EXPECT_TRUE(player.waitForText("error id=0 msg=ok return_code=" + code));
        uint64_t current = 0;
        ASSERT_EQ(xqjserver_getChannelOfClient(id, player.clientID(), &current), XQJSERVER_ERROR_ok);
        EXPECT_EQ(current, channel);
    }
    voice->Stop();
}

// Game servers make, re-codec and delete their networks' channels on their own threads while a
// voice client keeps making a temporary room and leaving it, which sweeps empty temporary channels
// away. Every channel whose creation succeeded lives, semi-permanent with its codec, until its
// own delete.
TEST_F(XQJServerTest, ChannelsOfManyThreadsLiveUntilTheirOwnDelete)
{
    const auto server = Start();
    const uint16_t port = FreeUdpPort();
    TXQJVirtualServer* voice = server->CreateVirtualServer(port, "127.0.0.1", "Race", "AudioChat", 32);
    const uint64_t id = voice->ServerID();

    xqjtest::VoiceClient client(port);
    ASSERT_TRUE(client.connect());
    std::atomic<bool> done{false};
    std::atomic<int> roomsLeft{0};
    std::thread wanderer(
        [&]
        {
            const std::string self = "clid=" + std::to_string(client.clientID());
            // The round limit ends the thread even if done is not set; done stops it early once
            // the game servers have finished.
            for (int round = 0; round < 1000 && !done; ++round)
            {
                client.sendCommand("channelcreate channel_name=Room cpid=1");
                client.sendCommand("clientmove cid=1 " + self);
                // Waiting for the answers paces the loop and lets a round count in roomsLeft only
                // after it was acknowledged; a failed wait ends the thread.
                if (!client.waitAllAcknowledged())
                    break;
                ++roomsLeft;
            }
        });

    constexpr int Threads = 8;
    constexpr int Rounds = 12;
    std::atomic<int> created{0};
    std::vector<std::thread> gameServers;
    // t is captured by value, because the loop changes it while earlier threads are still running.
    // The rest is captured by reference and outlives the joins below.
    for (int t = 0; t < Threads; ++t)
        gameServers.emplace_back(
            [&, t]
            {
                for (int round = 0; round < Rounds; ++round)
                {
                    uint64_t channel = 0;
                    const std::string name = "Net" + std::to_string(t) + "-" + std::to_string(round);
                    if (!voice->CreateSemiPermanentChannel(1, channel, name, ""))
                    {
                        ADD_FAILURE() << name << " was not created";
                        continue;
                    }
                    ++created;
                    // Codec stays in 0 to 2 and quality in 0 to 10, so nothing is clamped and the
                    // values must read back as set: thread 7 in round 11 sets codec 18 % 3 = 0 and
                    // quality 11 % 11 = 0.
                    const int codec = (t + round) % 3;
                    EXPECT_TRUE(voice->SetChannelCodec(channel, codec, round % 11)) << name;
                    std::this_thread::yield();
                    EXPECT_EQ(ChannelText(id, channel, ChannelName), name);
                    EXPECT_EQ(ChannelInt(id, channel, ChannelSemiPermanent), 1) << name;
                    EXPECT_EQ(ChannelInt(id, channel, ChannelCodec), codec) << name;
                    EXPECT_EQ(ChannelInt(id, channel, ChannelCodecQuality), round % 11) << name;
                    EXPECT_TRUE(voice->DeleteChannel(channel, true)) << name << " was gone before its delete";
                }
            });
    for (std::thread& thread : gameServers)
        thread.join();
    // The client went on joining and leaving throughout.
    EXPECT_TRUE(WaitUntil([&] { return roomsLeft.load() > 0; }, 10000));
    // The checks between the start of the threads and this join are non-fatal: an early return
    // from an ASSERT would destroy a joinable std::thread and terminate the process.
    done = true;
    wanderer.join();
    EXPECT_EQ(created.load(), Threads * Rounds);

    uint64_t* channels = nullptr;
    ASSERT_EQ(xqjserver_getChannelList(id, &channels), XQJSERVER_ERROR_ok);
    // The list ends with a 0 entry. Counting comes before the free because the array belongs to
    // the library.
    size_t count = 0;
    while (channels[count] != 0)
        ++count;
    xqjserver_freeMemory(channels);
    EXPECT_LE(count, 2u) << "the default channel, and perhaps the client's last room";
    voice->Stop();
}

// ChannelName is called on the class with no server or library started, hence a plain TEST without
// the fixture.
TEST(XQJVirtualServerNames, ChannelNamesFitTheLibrarysLimit)
{
    const std::string long45(45, 'n');
    std::string eAcute40;
    for (int i = 0; i < 40; ++i)
        eAcute40 += "\xC3\xA9";
    const struct
    {
        std::string name;
        // Attempt 1 gives the bare name; later attempts append " #n" and cut the base so that the
        // whole stays within 40 characters: " #12" takes 4 and leaves 36.
        int attempt;
        std::string expected;
    } cases[] = {
        {"IPXNet", 1, "IPXNet"},
        {"IPXNet", 2, "IPXNet #2"},
        {long45, 1, std::string(40, 'n')},
        {long45, 12, std::string(36, 'n') + " #12"},
        // 39 ASCII characters and a two-byte one fit; a cut never splits a character.
        {std::string(39, 'a') + "\xC3\xA9" + "b", 1, std::string(39, 'a') + "\xC3\xA9"},
        {std::string(38, 'a') + "\xC3\xA9" + "b", 2, std::string(37, 'a') + " #2"},
        // Bytes that are not UTF-8 read as Latin-1: 40 of them are 40 characters of 2 bytes.
        {std::string(41, '\xE9'), 1, eAcute40},
        // A cut that ends on a blank leaves none behind.
        {std::string(35, 'a') + "   bcdef", 2, std::string(35, 'a') + " #2"},
        {"", 3, "IPX network #3"},
    };
    // The limit counts characters, not bytes: 39 letters and C3 A9 make 40 characters in 41 bytes.
    // For 35 letters, three blanks and "bcdef", attempt 2 leaves room for 37 characters, which end
    // in two blanks; these are trimmed before " #2" goes on.
    for (const auto& c : cases)
        EXPECT_EQ(TXQJVirtualServer::ChannelName(c.name, c.attempt), c.expected)
            << c.name << " " << c.attempt;
}

} // namespace
} // namespace zuv::test
