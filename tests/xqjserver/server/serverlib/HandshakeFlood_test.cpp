#include "ServerTestSupport.h"

#include "tests/support/voiceclient/OpeningFlood.h"

#include <atomic>
#include <cstdio>
#include <thread>

// A flood of connection openings against a server where a logged-in client talks: the openings
// over the key exchange rate are dropped before their key agreement, the agreements that run
// leave the rest of the workers to the sockets, every voice packet still arrives, and a normal
// login still gets in afterwards. And when key exchanges run short, the server gives them to
// addresses that hold no pending connection place before those that do.

namespace
{

using namespace xqj;
using namespace xqjtest;
using Clock = std::chrono::steady_clock;

constexpr int kAddresses = 64;         // 127.0.0.2 to 127.0.0.65
constexpr int kSocketsPerAddress = 32; // one opening each: 2,048 in all
constexpr int kVoicePackets = 100;     // 2 s of talk, the flood in its second half

// Four workers and the real login, at the library's default limits.
class HandshakeFlood : public ServerFixture
{
protected:
    HandshakeFlood() : ServerFixture(4, false) {}
};

TEST_F(HandshakeFlood, TalkKeepsFlowingAndKeyAgreementsStayWithinTheLimits)
{
    auto& f = *this;
    const uint64_t serverID = f.addServer();
    const auto server = f.manager->getServer(serverID);
    VoiceClient& talker = f.login(serverID, "Talker");
    VoiceClient& listener = f.login(serverID, "Listener");
    ASSERT_NE(listener.clientID(), 0);
    const HandshakeLimiter& limiter = server->getHandshakeLimiter();
    const HandshakeLimiter::Settings limits = limiter.settings();
    ASSERT_EQ(limits.perServerPerSecond, 200u) << "the library's default";
    const uint64_t admittedBefore = limiter.admittedCount();
    const uint64_t droppedBefore = limiter.droppedCount();
    const auto handled = [&]
    { return limiter.admittedCount() - admittedBefore + limiter.droppedCount() - droppedBefore; };

    // The flood's time: from its first opening until the server has taken up its last.
    OpeningFlood flood(f.portOf(serverID), kAddresses, kSocketsPerAddress);
    double seconds = 0;
    const TalkFigures talk = talkDuring(talker, listener, kVoicePackets, 500ms,
                                        [&]
                                        {
                                            const auto start = Clock::now();
                                            flood.send(1s);
                                            (void)eventually([&] { return handled() >= flood.size(); }, 30s);
                                            seconds =
                                                std::chrono::duration<double>(Clock::now() - start).count();
                                        });

    // Each opening reached the limits exactly once: none was lost to a full socket.
    EXPECT_EQ(handled(), flood.size());

    EXPECT_EQ(talk.delivered, kVoicePackets);
    EXPECT_EQ(talk.duplicates, 0);

    // The key agreements: as the server counts them, and as the flood sees them answered.
    const uint64_t admitted = limiter.admittedCount() - admittedBefore;
    EXPECT_LE(admitted, limits.perServerPerSecond / 5 + limits.perServerPerSecond * seconds);
    EXPECT_GT(limiter.droppedCount(), droppedBefore);
    ASSERT_TRUE(eventually([&] { return flood.collectAnswers() == admitted; }))
        << "openings answered by the server differ from the admitted count " << admitted;
    for (const auto& [address, count] : flood.answersPerAddress())
        EXPECT_LE(count, limits.perAddressPerSecond * (1.0 + seconds)) << "127.0.0." << address;
    EXPECT_GE(f.logs.count("connection openings over the key exchange rate limit"), 1u);

    // Never more workers in key agreements than the lane's places: the others read the socket.
    const KeyExchangeLane& lane = f.manager->getKeyExchangeLane();
    EXPECT_EQ(lane.places(), KeyExchangeLane::placesForPool(4, std::thread::hardware_concurrency()));
    EXPECT_LT(lane.places(), 4u);
    EXPECT_LE(lane.peakRunning(), lane.places());

    // The delays are printed, not checked: speed is the benchmarks' business.
    std::printf(
        "[ figures  ] %zu openings from %d addresses, all handled in %.2f s: %llu key agreements run,"
        " %llu dropped, at most %zu at once; talker: %d of %d voice packets delivered, median %.2f ms,"
        " p99 %.2f ms\n",
        flood.size(), kAddresses, seconds, static_cast<unsigned long long>(admitted),
        static_cast<unsigned long long>(limiter.droppedCount() - droppedBefore), lane.peakRunning(),
        talk.delivered, talk.sent, talk.medianMs, talk.p99Ms);

    // A normal login right after.
    VoiceClient& late = f.login(serverID, "Late");
    EXPECT_NE(late.clientID(), 0);
}

TEST_F(HandshakeFlood, AnAddressThatHoldsAPendingPlaceLeavesTheLastKeyExchangeToANewOne)
{
    auto& f = *this;
    // 10 key exchanges a second, as the instance table sets them: the server's bucket holds a
    // fifth of a second's worth, 2, of which an address that holds a place leaves the last one.
    // The limits read a clock that stands still, so that no token comes back meanwhile.
    static std::atomic<uint64_t> s_NowUs{1'000'000};
    xqj::Variables& instance = VariableDefinitions::instance().getInstanceVariablesForSetup();
    const uint64_t standard = instance.getAsUInt64(INSTANCE_HANDSHAKES_PER_SECOND);
    instance.setAsUInt64(INSTANCE_HANDSHAKES_PER_SECOND, 10);
    VirtualServer::overrideHandshakeClockForTest([] { return s_NowUs.load(); });
    const uint64_t serverID = f.addServer();
    VirtualServer::overrideHandshakeClockForTest({});
    instance.setAsUInt64(INSTANCE_HANDSHAKES_PER_SECOND, standard);
    const HandshakeLimiter& limiter = f.manager->getServer(serverID)->getHandshakeLimiter();
    ASSERT_EQ(limiter.settings().perServerPerSecond, 10u);
    const uint16_t port = f.portOf(serverID);
    const auto from = [](uint32_t address)
    {
        VoiceClient::Options options;
        options.localAddress = address;
        return options;
    };
    const auto handled = [&] { return limiter.admittedCount() + limiter.droppedCount(); };

    // 127.0.0.2 finishes the key exchange and holds its place, never logging in: one token left.
    VoiceClient holder(port, from(2));
    holder.sendClientInitIv();
    ASSERT_TRUE(holder.awaitInitIvExpand());
    ASSERT_EQ(limiter.admittedCount(), 1u);

    // Its next opening, from another port, is dropped: the token is left to addresses that hold
    // no place.
    VoiceClient again(port, from(2));
    again.sendClientInitIv();
    ASSERT_TRUE(eventually([&] { return handled() >= 2; }));
    EXPECT_EQ(limiter.admittedCount(), 1u) << "admitted with the last token";

    // A new address's opening, taken after it, gets that token.
    VoiceClient newcomer(port, from(9));
    newcomer.sendClientInitIv();
    EXPECT_TRUE(newcomer.awaitInitIvExpand());
    EXPECT_EQ(limiter.admittedCount(), 2u);

    // Only left behind: once the bucket is full again, its opening (sent again every 300 ms, as
    // a client does while no answer comes) is admitted.
    s_NowUs += 200'000;
    EXPECT_TRUE(again.awaitInitIvExpand());
    EXPECT_EQ(limiter.admittedCount(), 3u);
}

} // namespace
