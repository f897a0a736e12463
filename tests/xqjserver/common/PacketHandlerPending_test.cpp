#include "tests/support/WaitUntil.h"
#include "tests/support/voiceclient/HandshakeDispatcher.h"
#include "tests/support/voiceclient/OpeningFlood.h"
#include "tests/support/voiceclient/VoiceClient.h"
#include "tests/xqjserver/common/ManualClock.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/UDPServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// The pending connection places against senders that take them and go no further: connections
// that finish the key exchange and only keep themselves alive, and openings whose senders never
// read the answer. A few places; the handler's clock is the test's and the test runs its timer.
// One worker, so that the handler takes each client's datagrams in the order they were sent.

namespace
{

using namespace std::chrono_literals;
using xqjtest::HandshakeDispatcher;
using xqjtest::ManualClock;
using xqjtest::OpeningFlood;
using xqjtest::VoiceClient;

constexpr size_t kPlaces = 4;
constexpr size_t kPlacesPerAddress = 2;

class PendingPlaces : public ::testing::Test
{
protected:
    PendingPlaces() : server(1, nullptr, nullptr)
    {
        xqj::initCryptoLibrary();
        handler = std::make_unique<xqj::PacketHandler>(&server, &dispatcher, 1, 32, false);
        handler->setPendingLimits(kPlaces, kPlacesPerAddress);
        port = server.getLocalPort(server.addSocket(handler.get(), "127.0.0.1", 0, false));
    }
    ~PendingPlaces() override
    {
        server.removeReceiver(handler.get());
        handler.reset();
    }

    static VoiceClient::Options from(uint8_t address)
    {
        VoiceClient::Options options;
        options.localAddress = address;
        return options;
    }

    // Advances the clock and runs the handler's timer once.
    void tick(uint64_t ms)
    {
        ManualClock::advanceMs(ms);
        handler->onTimerEvent(ManualClock::ms());
    }

    ManualClock clock; // first: connections stamp their opening with it
    HandshakeDispatcher dispatcher;
    xqj::UDPServer server;
    std::unique_ptr<xqj::PacketHandler> handler;
    uint16_t port = 0;
};

TEST_F(PendingPlaces, ConnectionsThatOnlyKeepThemselvesAliveLeaveAtTheEndOfTheirLifetime)
{
    // Every place held by a connection that finished the key exchange, acknowledged its answer
    // and then sends a keep-alive every 5 s without ever logging in.
    std::vector<std::unique_ptr<VoiceClient>> held;
    for (uint8_t address : {2, 3})
        for (size_t i = 0; i < kPlacesPerAddress; ++i)
        {
            auto& client = *held.emplace_back(std::make_unique<VoiceClient>(port, from(address)));
            client.sendClientInitIv();
            ASSERT_TRUE(client.awaitInitIvExpand());
            client.sendCommand("dummy_keepalive");
            ASSERT_TRUE(client.waitAllAcknowledged());
        }
    ASSERT_EQ(handler->getPendingCount(), kPlaces);
    const size_t openings = dispatcher.count("clientinitiv");

    VoiceClient newcomer(port, from(9));
    newcomer.sendClientInitIv();
    const xqjtest::Bytes opening = newcomer.lastSent();
    // A keep-alive every 5 s, the last one 5 s before the lifetime ends: the command time-out
    // (10 s after the last command) never ends them.
    static_assert(xqj::Connection::PENDING_LIFETIME_MS % 5000 == 0);
    for (uint64_t elapsed = 0; elapsed < xqj::Connection::PENDING_LIFETIME_MS; elapsed += 5000)
    {
        newcomer.sendRaw(opening);
        for (auto& client : held)
        {
            client->sendCommand("dummy_keepalive");
            ASSERT_TRUE(client->waitAllAcknowledged());
        }
        // The keep-alives came after the opening: it was taken and refused, its sender got
        // nothing and none of the held connections gave its place up, acknowledged as they are.
        EXPECT_EQ(dispatcher.count("clientinitiv"), openings) << "at " << elapsed << " ms";
        EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 0U);
        tick(5000);
    }

    // Their lifetime ends however alive they keep themselves; the newcomer then gets in.
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), kPlaces);
    EXPECT_EQ(handler->getPendingCount(), 0U);
    newcomer.sendRaw(opening);
    ASSERT_TRUE(newcomer.awaitInitIvExpand());
    newcomer.sendClientInit();
    EXPECT_TRUE(newcomer.awaitInitServer());
}

struct FullPlaces
{
    const char* name;
    int floodAddresses;     // from 127.0.0.2 on
    int openingsPerAddress; // never acknowledged
    uint8_t newcomerAddress;
};

class OpeningsNeverAcknowledged : public PendingPlaces, public ::testing::WithParamInterface<FullPlaces>
{
};

TEST_P(OpeningsNeverAcknowledged, GiveTheOldestPlaceToANewOpening)
{
    const FullPlaces& places = GetParam();
    OpeningFlood flood(port, places.floodAddresses, places.openingsPerAddress);
    flood.send(0ms);
    ASSERT_TRUE(dispatcher.waitForCount("clientinitiv", flood.size(), 5s));
    // Every opening holds its place and was answered; none of the answers is acknowledged.
    ASSERT_TRUE(zuv::test::WaitUntil([&] { return flood.collectAnswers() == flood.size(); }));
    EXPECT_EQ(handler->getPendingCount(), flood.size());

    // They had their second to acknowledge. A real client right after gets in at once, in the
    // place of the oldest of them.
    ManualClock::advanceMs(xqj::PacketHandler::EVICTABLE_AFTER_MS);
    VoiceClient newcomer(port, from(places.newcomerAddress));
    ASSERT_TRUE(newcomer.connect());
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 1U);
    EXPECT_EQ(handler->getPendingCount(), flood.size() - 1);
}

TEST_F(PendingPlaces, AnOpeningThatWaitsForItsAnswerKeepsItsPlaceForASecond)
{
    OpeningFlood flood(port, 2, 2);
    flood.send(0ms);
    ASSERT_TRUE(dispatcher.waitForCount("clientinitiv", flood.size(), 5s));
    ManualClock::advanceMs(xqj::PacketHandler::EVICTABLE_AFTER_MS - 1);
    // Still within their second: a new opening finds no place. Its client sends it again every
    // 300 ms, as a real one does while no answer comes.
    VoiceClient early(port, from(9));
    early.sendClientInitIv();
    EXPECT_FALSE(early.awaitInitIvExpand(1s));
    EXPECT_EQ(handler->getPendingCount(), flood.size());
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 0U);
    // Their second over, the next one takes the place of the oldest.
    ManualClock::advanceMs(1);
    ASSERT_TRUE(early.awaitInitIvExpand());
    early.sendClientInit();
    EXPECT_TRUE(early.awaitInitServer());
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 1U);
}

INSTANTIATE_TEST_SUITE_P(PendingPlaces, OpeningsNeverAcknowledged,
                         ::testing::Values(FullPlaces{"AllPlaces", 2, 2, 9},
                                           FullPlaces{"TheAddressPlaces", 1, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
