// The binding on the real voice library: start, key pairs kept in the configuration file, the
// listening address, log forwarding, one library per process.

#include "zuvserver/audiochat/XQJServer.h"

#include "tests/support/TempDir.h"
#include "zuvserver/platform/IniFile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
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
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
            return;
        socklen_t size = sizeof(sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size);
        port = ntohs(sa.sin_port);
    }
    ~TUdpSocket() { ::close(fd); }
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;
};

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
        std::lock_guard lock(FLock);
        return FLines;
    }
    std::vector<TLogLine> WithPrefix(const std::string& prefix) const
    {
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
    xqjserver_freeMemory(text);
    return keyPair;
}

class XQJServerTest : public ::testing::Test
{
protected:
    TTempDir Dir;
    TIniFile Ini{Dir.File("zuvserver.conf")};
    TLogRecorder Log;

    // A started binding with the recorder on its event.
    std::unique_ptr<TXQJServer> Start()
    {
        auto server = std::make_unique<TXQJServer>(&Ini, nullptr,
                                                   std::initializer_list<int>{LogType_USERLOGGING}, false);
        server->SetOnUserLoggingMessageEvent(Log.Handler());
        EXPECT_TRUE(server->Initialize()) << server->LastError();
        return server;
    }
};

TEST_F(XQJServerTest, KeyPairIsWrittenOnTheFirstStartOnly)
{
    std::string keyPair;
    {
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
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    for (const TLogLine& line : Log.Lines())
        EXPECT_EQ(line.message.find(keyPair), std::string::npos) << "the key pair is never logged";
}

TEST_F(XQJServerTest, RefusedServerRaisesAndKeepsNothing)
{
    const auto server = Start();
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
    EXPECT_EQ(server->VirtualServerCount(), 0);
    EXPECT_FALSE(Ini.ValueExists("AudioChat", "KeyPair"));

    // A key pair that does not import refuses the server too.
    ASSERT_TRUE(Ini.WriteString("AudioChat", "KeyPair", "not a key pair"));
    EXPECT_THROW((void)server->CreateVirtualServer(FreeUdpPort(), "127.0.0.1", "Bad", "AudioChat", 32),
                 EXQJServerError);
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
        TLogRecorder secondLog;
        TXQJServer second(&Ini, nullptr, {LogType_USERLOGGING}, false);
        second.SetOnUserLoggingMessageEvent(secondLog.Handler());
        EXPECT_FALSE(second.Initialize());
        EXPECT_EQ(second.LastError(), "undefined error");
        EXPECT_FALSE(second.Version().empty()) << "the version is read after a refused start too";
    }
    // The second one's end stopped neither the library nor the first one's log lines.
    EXPECT_EQ(first->ServerList(), std::vector<std::string>{std::to_string(voice->ServerID())});
    const size_t before = Log.Lines().size();
    voice->Stop();
    EXPECT_EQ(voice->ServerID(), 0u);
    EXPECT_GT(Log.Lines().size(), before);
}

TEST(XQJVirtualServerNames, ChannelNamesFitTheLibrarysLimit)
{
    const std::string long45(45, 'n');
    const struct
    {
        std::string name;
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(TXQJVirtualServer::ChannelName(c.name, c.attempt), c.expected)
            << c.name << " " << c.attempt;
}

} // namespace
} // namespace zuv::test
