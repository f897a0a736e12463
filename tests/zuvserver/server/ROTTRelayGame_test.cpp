// Rise of the Triad games through the real relay: players log in, synchronise their
// UDP endpoints and then talk only to the network's packet server.
#include "tests/support/ROTTPlayer.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/RelayServerFixture.h"
#include "zuvserver/server/IPXGameServerLink.h"
#include "zuvserver/foundation/ByteOrder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace zuv::test
{
namespace
{

// The relay as the host builds it, with packet servers that tick fast.
class TFastTicRelay : public TIPXRelayServer
{
public:
    using TIPXRelayServer::TIPXRelayServer;

protected:
    std::unique_ptr<TIPXPacketServer> CreatePacketServer(TIPXNetwork& network, int32_t gameServerId,
                                                         int16_t maxNodes) override
    {
        return CreateIPXGameServer(*this, network, gameServerId, maxNodes, FastTics(3));
    }
};

// A player's program: its IPX tunnel and its game script on a thread of their own.
class TROTTClient
{
public:
    TROTTClient(TRelayServerFixture& f, const std::string& room, int userId, int16_t maxNodes,
                TROTTPlayerPlan plan)
    {
        TPlayerOptions o = f.PlayerOptions(room, userId, std::string("P").append(std::to_string(userId)));
        o.gameServerId = ROTTGameServerId;
        o.maxNodes = maxNodes;
        sim = std::make_unique<TPlayerSimulator>(o);
        joined = sim->Join();
        if (joined)
            game = std::make_unique<TROTTPlayer>(sim->Node(), plan);
    }
    ~TROTTClient() { Stop(); }
    void Run()
    {
        FThread = std::thread(
            [this]
            {
                while (!FStop)
                    if (auto d = sim->ReceiveDatagram(20))
                        for (const auto& answer : game->OnDatagram(d->data(), d->size()))
                            sim->SendRawUdp(answer);
            });
    }
    void Stop()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }

    std::unique_ptr<TPlayerSimulator> sim;
    std::unique_ptr<TROTTPlayer> game;
    bool joined = false;

private:
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

TEST(ROTTRelayGame, TwoPlayersPlayAGameThroughTheRelay)
{
    TRelayServerFixture f;
    f.server = std::make_unique<TFastTicRelay>(f.host, f.settings, nullptr);
    ASSERT_TRUE(f.Start());
    TROTTClient one(f, "rott", 1, 2,
                    {.tics = 300, .startsGame = true, .askResendAt = 40, .badSyncPhase = true});
    TROTTClient two(f, "rott", 2, 2, {.tics = 300, .loseCommandAt = 20, .malformedAt = 60, .quitAt = 200});
    ASSERT_TRUE(one.joined && two.joined);
    one.Run();
    two.Run();

    EXPECT_TRUE(WaitUntil([&] { return one.game->State().started && two.game->State().started; }, 15000));
    const int32_t first = one.game->State().firstTime;
    EXPECT_TRUE(WaitUntil([&] { return one.game->ContiguousUpTo() >= first + 299; }, 30000));
    one.Stop();
    two.Stop();

    const auto s1 = one.game->State();
    const auto s2 = two.game->State();
    // Numbers go by who answers the discovery first: either way round.
    EXPECT_EQ(s1.number + s2.number, 3);
    EXPECT_TRUE(s1.number == 1 || s1.number == 2);
    EXPECT_TRUE(s1.synced && s2.synced);
    EXPECT_EQ(s1.crcErrors + s2.crcErrors, 0);
    EXPECT_GE(s2.resendRequests, 1);
    EXPECT_GE(s1.bundles, 1);
    const int32_t quitTime = first + 200;
    EXPECT_EQ(two.game->ContiguousUpTo(), quitTime);
    for (int32_t t = first; t <= quitTime; ++t)
        ASSERT_EQ(s1.serverPackets.at(t), s2.serverPackets.at(t)) << t;
    // Each player's 16-byte command sits in its number's slot after the 9-byte head.
    const auto& lost = s1.serverPackets.at(first + 20);
    const auto slot = lost.begin() + 9 + 16 * (s2.number - 1);
    EXPECT_EQ(std::vector<uint8_t>(slot, slot + 16), two.game->Command(first + 20));

    const std::string malformed =
        "IPXRelay: ROTTNET: Dropped a command of player " + std::to_string(s2.number) + " with time";
    for (const std::string& line : {std::string("IPXRelay: ROTTIPX: Found Player 2"),
                                    std::string("IPXRelay: ROTTNET: NETWORK GAME"),
                                    std::string("IPXRelay: ROTTNET: Dropped a sync packet with phase 77"), malformed,
                                    std::string("IPXRelay: ROTTNET: Packet Server started")})
        EXPECT_TRUE(f.host.HasLine(line)) << line;
}

TEST(ROTTRelayGame, NodeCountBeyondTheTablesGetsNoPacketServer)
{
    TRelayServerFixture f;
    f.server = std::make_unique<TFastTicRelay>(f.host, f.settings, nullptr);
    ASSERT_TRUE(f.Start());
    TROTTClient big(f, "huge", 1, 12, {});
    ASSERT_TRUE(big.joined);
    EXPECT_TRUE(
        f.host.HasLine("IPXRelay: ROTTIPX: No packet server for network huge: 12 players do not fit"));
    // Its network relays like any other; no discovery packet comes.
    EXPECT_FALSE(big.sim->ReceiveDatagram(300));
}

} // namespace
} // namespace zuv::test
