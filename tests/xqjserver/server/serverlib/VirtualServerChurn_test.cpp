// Logins and leaves one after another, each from an address and with an identity of its own, as a
// host up for months sees them: once they are over, every table of the server is back at its size,
// and what it keeps of departed clients on purpose goes when its time is up.

#include "tests/xqjserver/server/serverlib/ServerTestSupport.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/server/serverlib/ChanClientsCache.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace xqjtest
{
namespace
{

using namespace std::chrono_literals;
using Sizes = xqj::VirtualServer::TableSizes;

// The library's clocks, real but shifted forward on request, so that the server's timers and
// connections keep running while the keeping times of departed clients pass at once.
class ShiftedClocks
{
public:
    ShiftedClocks()
    {
        s_ShiftSeconds = 0;
        // Counted on from the library's own reading, which the wrap run starts before the wrap.
        s_BaseMs = xqj::getTimeMs() - steadyMs();
        xqj::setTimeMsSource([] { return steadyMs() + s_BaseMs.load() + s_ShiftSeconds.load() * 1000; });
        xqj::setUnixTimeSource(
            []
            {
                const auto now = std::chrono::system_clock::now().time_since_epoch();
                return std::chrono::duration_cast<std::chrono::seconds>(now).count() + s_ShiftSeconds.load();
            });
    }
    ~ShiftedClocks()
    {
        xqj::setTimeMsSource(nullptr);
        xqj::setUnixTimeSource(nullptr);
    }
    ShiftedClocks(const ShiftedClocks&) = delete;
    ShiftedClocks& operator=(const ShiftedClocks&) = delete;

    static void shift(std::chrono::seconds by) { s_ShiftSeconds += by.count(); }

private:
    static uint64_t steadyMs()
    {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

    static inline std::atomic<uint64_t> s_BaseMs{0};
    static inline std::atomic<int64_t> s_ShiftSeconds{0};
};

class LoginChurnTest : public ServerFixture
{
protected:
    LoginChurnTest() : ServerFixture(4, false) {}

    void SetUp() override
    {
        serverID = addServer();
        server = manager->getServer(serverID);
        ASSERT_TRUE(server);
    }

    // 127.0.x.y, never the server's 127.0.0.1.
    static uint32_t addressOf(int index)
    {
        return static_cast<uint32_t>((1 + index / 250) << 8 | (2 + index % 250));
    }

    // One client logs in with the whole login, leaves, and acknowledges its leave notice. during:
    // called while it is in.
    template <typename During = void (*)(VoiceClient&)>
    void loginAndLeave(
        int index, During during = [](VoiceClient&) {})
    {
        VoiceClient::Options options;
        options.nickname = "churn";
        options.localAddress = addressOf(index);
        VoiceClient client(portOf(serverID), options);
        ASSERT_TRUE(client.login()) << index;
        during(client);
        client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
        ASSERT_TRUE(client.waitForText("notifyclientleftview")) << index;
        ASSERT_TRUE(client.waitAllAcknowledged()) << index;
    }

    // Once the last leave's connection has ended.
    Sizes settledSizes()
    {
        EXPECT_TRUE(eventually(
            [&]
            {
                const Sizes s = server->getTableSizes();
                return s.endpoints == 0 && s.pending == 0 && s.accepted == 0 && s.resendQueue == 0;
            }));
        return server->getTableSizes();
    }

    uint64_t serverID = 0;
    std::shared_ptr<xqj::VirtualServer> server;
};

TEST_F(LoginChurnTest, LoginsAndLeavesLeaveEveryTableAtItsSize)
{
    ShiftedClocks clocks;
    // What the first login makes once (the recipient caches' notes of the default channel, its
    // client's dead entry and identity record entry).
    loginAndLeave(0);
    const Sizes before = settledSizes();

    // More logins than a worker's cache keeps notes for: the workers relay no voice here, so they
    // never take their notes up.
    const int cycles = static_cast<int>(xqj::ChanClientsCache::MAX_NOTED) + 16;
    for (int i = 1; i <= cycles; ++i)
        loginAndLeave(i);
    const Sizes churned = settledSizes();
    // Kept on purpose for a while: the dead client entries that hold the ids of departed clients
    // out of use for five minutes, and the identity record's entries of the departed for half an
    // hour. Both go once their time is up: the purge runs at the next login, the record's sweep
    // when a client's idle time is reset.
    EXPECT_EQ(churned.deadClients, before.deadClients + static_cast<size_t>(cycles));
    EXPECT_EQ(churned.identityRecord, before.identityRecord + static_cast<size_t>(cycles));
    ShiftedClocks::shift(31min);
    loginAndLeave(cycles + 1, [&](VoiceClient& client) { server->resetClientIdleTime(client.clientID()); });
    const Sizes after = settledSizes();

    const struct
    {
        const char* table;
        size_t before;
        size_t after;
    } same[] = {
        {"endpoints", before.endpoints, after.endpoints},
        {"pending places", before.pending, after.pending},
        {"accepted connections", before.accepted, after.accepted},
        {"resend queue", before.resendQueue, after.resendQueue},
        {"client entries", before.clients, after.clients},
        {"dead client entries", before.deadClients, after.deadClients},
        {"nicknames", before.nicknames, after.nicknames},
        {"identity record", before.identityRecord, after.identityRecord},
        {"talkers", before.talkers, after.talkers},
        {"connection-info requests", before.connectionInfoRequests, after.connectionInfoRequests},
        {"target sets", before.targetSets, after.targetSets},
    };
    for (const auto& table : same)
        EXPECT_EQ(table.after, table.before) << table.table;
    // The workers' caches hold what was noted for them until they take it up, and no more than
    // their bound: past it a cache drops its whole table instead.
    EXPECT_LE(after.notedChanges, before.notedChanges);
    // The opening limiter tracks each address for a second's worth of its rate, up to its bound;
    // past it, it lets go of those whose second is over.
    EXPECT_LE(after.handshakeAddresses, server->getHandshakeLimiter().settings().maxAddresses);
}

} // namespace
} // namespace xqjtest
