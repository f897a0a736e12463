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
using xqjtest::OpeningFlood;
using xqjtest::VoiceClient;

constexpr size_t kPlaces = 4;
constexpr size_t kPlacesPerAddress = 2;
// The age by which a real client has logged in, even one whose answer was lost twice (resent
// after 0.5 s and 1.2 s): an acknowledged connection that has not may give its place from then
// on, and not before. Written out, not read from the handler, so that a longer wait fails here.
constexpr uint64_t kLoggedInWithinMs = 3000;
// A pending connection lives longer: such a client still logs in, and connections that never do
// give their places to new openings before their lifetime would free them.
static_assert(xqj::Connection::PENDING_LIFETIME_MS > kLoggedInWithinMs);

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

    // A connection from 127.0.0.address that finished the key exchange and holds its place;
    // acknowledged: it acknowledged the answer, else it never acknowledges anything we send.
    std::unique_ptr<VoiceClient> hold(uint8_t address, bool acknowledged = true)
    {
        auto client = std::make_unique<VoiceClient>(port, from(address));
        client->setStopAcknowledging(!acknowledged);
        client->sendClientInitIv();
        EXPECT_TRUE(client->awaitInitIvExpand());
        client->sendCommand("dummy_keepalive");
        EXPECT_TRUE(client->waitAllAcknowledged());
        return client;
    }
    // A keep-alive from each, acknowledged: the handler has taken everything sent before.
    static void keepAlive(const std::vector<std::unique_ptr<VoiceClient>>& clients)
    {
        for (const auto& client : clients)
        {
            client->sendCommand("dummy_keepalive");
            EXPECT_TRUE(client->waitAllAcknowledged());
        }
    }
    static xqj::EndpointKey endpointOf(const VoiceClient& client, uint8_t address)
    {
        return xqj::EndpointKey::fromIPv4({127, 0, 0, address}, client.localPort());
    }

    // Advances the clock and runs the handler's timer once.
    void tick(uint64_t ms)
    {
        xqjtest::ManualClock::advanceMs(ms);
        handler->onTimerEvent(xqjtest::ManualClock::ms());
    }

    xqjtest::ManualClock clock; // first: connections stamp their opening with it
    HandshakeDispatcher dispatcher;
    xqj::UDPServer server;
    std::unique_ptr<xqj::PacketHandler> handler;
    uint16_t port = 0;
};

TEST_F(PendingPlaces, ConnectionsThatAcknowledgedAndNeverLogInGiveTheirPlacesOnceStalled)
{
    // Every place held by a connection that finished the key exchange, acknowledged its answer
    // and then only keeps itself alive, never logging in; opened half a second apart.
    constexpr uint64_t kApart = 500;
    std::vector<std::unique_ptr<VoiceClient>> held;
    for (uint8_t address : {2, 3})
        for (size_t i = 0; i < kPlacesPerAddress; ++i)
        {
            held.push_back(hold(address));
            xqjtest::ManualClock::advanceMs(kApart);
        }
    ASSERT_EQ(handler->getPendingCount(), kPlaces);
    const size_t openings = dispatcher.count("clientinitiv");

    // Until the oldest of them is 3 s old, a new opening finds no place.
    static_assert(kLoggedInWithinMs > kPlaces * kApart);
    xqjtest::ManualClock::advanceMs(kLoggedInWithinMs - kPlaces * kApart - 1);
    VoiceClient newcomer(port, from(9));
    newcomer.sendClientInitIv();
    keepAlive(held);
    // The keep-alives came after the opening: it was taken and refused.
    EXPECT_EQ(dispatcher.count("clientinitiv"), openings);
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 0U);

    // Then the oldest gives its place, and the newcomer (sending its opening again, as a client
    // does while no answer comes) logs in.
    xqjtest::ManualClock::advanceMs(1);
    ASSERT_TRUE(newcomer.awaitInitIvExpand());
    newcomer.sendClientInit();
    EXPECT_TRUE(newcomer.awaitInitServer());
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 1U);
    EXPECT_EQ(handler->getConnection(0, endpointOf(*held[0], 2)), nullptr);
    EXPECT_NE(handler->getConnection(0, endpointOf(*held[1], 2)), nullptr);
    EXPECT_EQ(handler->getPendingCount(), kPlaces - 1);

    // Without openings to take them, the others keep their places however long they keep
    // themselves alive, until their lifetime is over (a keep-alive every 5 s, so that the
    // command time-out never ends them).
    held.erase(held.begin());
    uint64_t elapsed = kLoggedInWithinMs; // since the first opening
    for (; elapsed + 5000 < xqj::Connection::PENDING_LIFETIME_MS; elapsed += 5000)
    {
        keepAlive(held);
        tick(5000);
        EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 1U) << "at " << elapsed + 5000 << " ms";
    }
    keepAlive(held);
    tick(xqj::Connection::PENDING_LIFETIME_MS + (kPlaces - 1) * kApart - elapsed);
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), kPlaces);
    EXPECT_EQ(handler->getPendingCount(), 0U);
}

TEST_F(PendingPlaces, TheAgeOfAPlaceCountsAcrossTheClockWrap)
{
    // Opened half a second apart from a second before the 32-bit clock's wrap: the oldest two
    // before it.
    xqjtest::ManualClock::setBeforeWrap(1000);
    std::vector<std::unique_ptr<VoiceClient>> held;
    for (uint8_t address : {2, 3})
        for (size_t i = 0; i < kPlacesPerAddress; ++i)
        {
            held.push_back(hold(address));
            xqjtest::ManualClock::advanceMs(500);
        }
    ASSERT_EQ(handler->getPendingCount(), kPlaces);

    xqjtest::ManualClock::advanceMs(kLoggedInWithinMs - kPlaces * 500 - 1);
    VoiceClient newcomer(port, from(9));
    newcomer.sendClientInitIv();
    keepAlive(held);
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 0U) << "the oldest is 1 ms short of stalled";

    xqjtest::ManualClock::advanceMs(1);
    ASSERT_TRUE(newcomer.awaitInitIvExpand());
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 1U);
    EXPECT_EQ(handler->getConnection(0, endpointOf(*held[0], 2)), nullptr) << "the oldest gave its place";
    EXPECT_NE(handler->getConnection(0, endpointOf(*held[1], 2)), nullptr);
}

struct HeldAddress
{
    const char* name;
    bool acknowledged;
    uint64_t evictableAfterMs;
};

class AddressThatHoldsPlaces : public PendingPlaces, public ::testing::WithParamInterface<HeldAddress>
{
};

TEST_P(AddressThatHoldsPlaces, TakesOnlyAPlaceOfItsOwn)
{
    // Address 2 holds the two oldest places; addresses 3 and 4 one each, opened half the age
    // later. Every place is taken.
    const uint64_t age = GetParam().evictableAfterMs;
    const bool acknowledged = GetParam().acknowledged;
    std::vector<std::unique_ptr<VoiceClient>> held;
    held.push_back(hold(2, acknowledged));
    xqjtest::ManualClock::advanceMs(1);
    held.push_back(hold(2, acknowledged));
    xqjtest::ManualClock::advanceMs(age / 2 - 1);
    held.push_back(hold(3, acknowledged));
    held.push_back(hold(4, acknowledged));
    ASSERT_EQ(handler->getPendingCount(), kPlaces);

    // Address 2's may give their places, address 3's not yet: a second opening from address 3
    // takes none of address 2's.
    xqjtest::ManualClock::advanceMs(age - age / 2);
    VoiceClient second(port, from(3));
    second.sendClientInitIv();
    keepAlive(held);
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 0U);
    EXPECT_EQ(handler->getPendingCount(), kPlaces);

    // Once its own may give its place, it takes that one, not the older ones of address 2.
    xqjtest::ManualClock::advanceMs(age / 2);
    ASSERT_TRUE(second.awaitInitIvExpand());
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 1U);
    EXPECT_EQ(handler->getConnection(0, endpointOf(*held[2], 3)), nullptr);
    EXPECT_NE(handler->getConnection(0, endpointOf(*held[0], 2)), nullptr);
    // An opening from an address that holds none takes the oldest of all.
    VoiceClient newcomer(port, from(9));
    ASSERT_TRUE(newcomer.connect());
    EXPECT_EQ(handler->getConnection(0, endpointOf(*held[0], 2)), nullptr);
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 2U);
}

INSTANTIATE_TEST_SUITE_P(PendingPlaces, AddressThatHoldsPlaces,
                         ::testing::Values(HeldAddress{"NeverAcknowledged", false,
                                                       xqj::PacketHandler::EVICTABLE_AFTER_MS},
                                           HeldAddress{"Acknowledged", true, kLoggedInWithinMs}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    xqjtest::ManualClock::advanceMs(xqj::PacketHandler::EVICTABLE_AFTER_MS);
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
    xqjtest::ManualClock::advanceMs(xqj::PacketHandler::EVICTABLE_AFTER_MS - 1);
    // Still within their second: a new opening finds no place. Its client sends it again every
    // 300 ms, as a real one does while no answer comes.
    VoiceClient early(port, from(9));
    early.sendClientInitIv();
    EXPECT_FALSE(early.awaitInitIvExpand(1s));
    EXPECT_EQ(handler->getPendingCount(), flood.size());
    EXPECT_EQ(dispatcher.count("dummy_connectfailed"), 0U);
    // Their second over, the next one takes the place of the oldest.
    xqjtest::ManualClock::advanceMs(1);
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
