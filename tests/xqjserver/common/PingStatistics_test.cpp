#include "ManualClock.h"

#include "xqjserver/common/PingStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

using xqj::PingStatistics;

TEST(PingStatistics, MeanAndDeviationOfTheSamples)
{
    PingStatistics stats;
    for (uint32_t v : {10U, 20U, 30U})
        stats.addPingSample(v);
    EXPECT_EQ(stats.getPing(), 20);
    EXPECT_NEAR(stats.getPingDeviation(), 8.1650F, 1e-3);
    EXPECT_FALSE(stats.isPingValid());
}

TEST(PingStatistics, SixSamplesMakeItValidAndTheTwentyFirstDropsTheFirst)
{
    PingStatistics stats;
    for (int i = 0; i < 5; ++i)
        stats.addPingSample(100);
    EXPECT_FALSE(stats.isPingValid());
    stats.addPingSample(100);
    EXPECT_TRUE(stats.isPingValid());

    PingStatistics window;
    window.addPingSample(2100); // the one to drop
    for (int i = 0; i < 19; ++i)
        window.addPingSample(100);
    EXPECT_EQ(window.getPing(), 200);
    window.addPingSample(100);
    EXPECT_EQ(window.getPing(), 100);
    EXPECT_EQ(window.getPingDeviation(), 0.0F);

    // Over many turns of the window, only the last twenty samples count.
    PingStatistics turning;
    for (uint32_t n = 1; n <= 75; ++n)
    {
        turning.addPingSample(n * n);
        const uint32_t first = n > 20 ? n - 19 : 1;
        uint64_t sum = 0;
        for (uint32_t k = first; k <= n; ++k)
            sum += k * k;
        ASSERT_EQ(turning.getPing(), static_cast<int32_t>(sum / (n - first + 1))) << n;
    }
}

// Steady pings of several seconds with a jitter of a millisecond or two made the variance
// slightly negative in single precision in about one case of twenty, so a NaN deviation that
// then broke the resend time-out.
TEST(PingStatistics, SteadyLongPingsGiveAFiniteDeviation)
{
    std::mt19937 random(4000);
    for (int round = 0; round < 2000; ++round)
    {
        const uint32_t base = 4000 + random() % 5000;
        PingStatistics stats;
        for (int i = 0; i < 20; ++i)
            stats.addPingSample(base + random() % 3);
        ASSERT_TRUE(std::isfinite(stats.getPingDeviation())) << base;
        ASSERT_LT(stats.getPingDeviation(), 1.5F) << base;
        ASSERT_GT(stats.getResendTimeout(0), static_cast<int32_t>(base)) << base;
    }
}

TEST(PingStatistics, PongTakesItsPingAndLeavesOlderOnesToExpire)
{
    xqjtest::ManualClock clock(100000);
    PingStatistics stats;
    stats.addPendingPing(1);
    stats.addPendingPing(2);
    xqjtest::ManualClock::advanceMs(1000);
    stats.addPendingPing(3);
    xqjtest::ManualClock::advanceMs(40);

    stats.pongReceived(3);
    EXPECT_EQ(stats.getPing(), 40);
    EXPECT_EQ(stats.getPendingPingCount(), 2U);

    stats.pongReceived(9); // never sent: ignored
    EXPECT_EQ(stats.getPendingPingCount(), 2U);

    xqjtest::ManualClock::setMs(100000 + 9999);
    stats.expireLostPings();
    EXPECT_EQ(stats.getLostPingCount(), 0U);
    xqjtest::ManualClock::setMs(100000 + 10000);
    stats.expireLostPings();
    EXPECT_EQ(stats.getLostPingCount(), 2U);
    EXPECT_EQ(stats.getPendingPingCount(), 0U);

    // An answer clears the lost count, even one too late to be a sample.
    stats.addPendingPing(4);
    xqjtest::ManualClock::advanceMs(70000);
    stats.pongReceived(4);
    EXPECT_EQ(stats.getLostPingCount(), 0U);
    EXPECT_EQ(stats.getPing(), 40);
}

// A pong read late counts when it came. A ping is lost once unanswered for 10 s of the time the
// server may hold against the client: its pong may wait unread, or have been lost by the server.
TEST(PingStatistics, APongReadLateCountsWhenItCameAndLossWaitsForWhatIsUnread)
{
    xqjtest::ManualClock clock(100000);
    PingStatistics stats;
    const uint64_t sent = xqj::getTimeMs();
    stats.addPendingPing(1);
    xqjtest::ManualClock::advanceMs(5000);
    stats.pongReceived(1, sent + 120);
    EXPECT_EQ(stats.getPing(), 120);

    // Of the 13 s it waited, the server may hold 9,999 ms against the client, then 10,000 ms.
    stats.addPendingPing(2);
    xqjtest::ManualClock::advanceMs(13000);
    uint64_t unheard = 3001;
    const auto known = [&](uint64_t waited) { return waited - unheard; };
    stats.expireLostPings(xqj::getTimeMs(), known);
    EXPECT_EQ(stats.getLostPingCount(), 0U);
    unheard = 3000;
    stats.expireLostPings(xqj::getTimeMs(), known);
    EXPECT_EQ(stats.getLostPingCount(), 1U);
}

TEST(PingStatistics, ResendTimeouts)
{
    const PingStatistics noPing;
    const int32_t expected[] = {500,  700,  979,   1371,  1920,  2689, 3764,
                                5270, 7378, 10330, 14462, 19000, 19000};
    for (int32_t n = 0; n < 13; ++n)
        EXPECT_EQ(noPing.getResendTimeout(n), expected[n]) << n;
    EXPECT_EQ(noPing.getResendTimeout(300), 19000);
    EXPECT_EQ(noPing.getResendTimeout(-1), 357);

    // Fewer than six pings: the mean of those answered counts as a first sample, when over 500 ms.
    PingStatistics early;
    early.addPingSample(20);
    EXPECT_EQ(early.getResendTimeout(0), 500) << "prompt";
    early.addPingSample(2780);
    EXPECT_EQ(early.getResendTimeout(0), 4200) << "1.4 s on average";
    EXPECT_EQ(early.getResendTimeout(1), 5880);

    // Samples 90 and 110 alternating: ping 100, deviation 10, base 180.
    PingStatistics stats;
    for (int i = 0; i < 20; ++i)
        stats.addPingSample(i % 2 == 0 ? 90 : 110);
    ASSERT_EQ(stats.getPing(), 100);
    ASSERT_FLOAT_EQ(stats.getPingDeviation(), 10.0F);
    EXPECT_EQ(stats.getResendTimeout(0), 180);
    EXPECT_EQ(stats.getResendTimeout(1), 251);
    EXPECT_EQ(stats.getResendTimeout(2), 352);
}

// The time-out learns from commands sent once as well as from pings: the larger of the two
// rules, the commands' round trip plus four of its variations, still capped at 19 s.
TEST(PingStatistics, CommandSamplesSetATimeOutOfTheirOwnBesideThePings)
{
    struct Case
    {
        const char* what;
        std::vector<uint32_t> samples;
        int32_t timeout;
    };
    const Case cases[] = {
        {"no sample: the pings' 55 ms", {}, 55},
        {"prompt commands: the pings' still", {5, 6, 5}, 55},
        {"one sample: 1500 and twice its half", {1500}, 4500},
        // Variation 3/4 x 750 + 1/4 x 500 = 687, round trip 7/8 x 1500 + 1/8 x 1000 = 1437.
        {"a second one moves both", {1500, 1000}, 1437 + 4 * 687},
        {"steady 1-2 s late: over the lateness", {1500, 1000, 2000, 1200, 1800, 1500, 1100, 1900}, 0},
        {"capped", {14000, 16000}, 19000},
    };
    for (const Case& c : cases)
    {
        PingStatistics stats;
        for (int i = 0; i < 6; ++i)
            stats.addPingSample(5); // valid: ping 5, deviation 0
        for (uint32_t sample : c.samples)
            stats.addCommandSample(sample);
        if (c.timeout == 0)
        {
            EXPECT_GT(stats.getResendTimeout(0), 2000) << c.what;
            EXPECT_LT(stats.getResendTimeout(0), 5000) << c.what;
        }
        else
        {
            EXPECT_EQ(stats.getResendTimeout(0), c.timeout) << c.what;
        }
        EXPECT_EQ(stats.getPingResendTimeout(), 55) << c.what << ": the pings' own is unchanged";
        EXPECT_EQ(stats.getResendTimeout(30), 19000) << c.what;
    }
}

// The last command's round trip shows no queue on the path within half again the least of all the
// commands' and 5 ms; the least is kept however long a queue stands.
TEST(PingStatistics, TheLastCommandsRoundTripShowsNoQueueWithinHalfAgainTheLeast)
{
    struct Case
    {
        const char* what;
        std::vector<uint32_t> samples;
        bool noQueue;
    };
    const Case cases[] = {
        {"no sample", {}, false},
        {"steady", {50, 52, 50}, true},
        {"at half again and 5 ms", {50, 80}, true},
        {"past it: a queue", {50, 81}, false},
        {"a queue that stood long", {50, 400, 400, 400, 400, 400, 400, 400, 400, 400}, false},
        {"drained again", {50, 400, 400, 60}, true},
        {"loopback", {0, 5}, true},
        {"loopback queued", {0, 6}, false},
    };
    for (const Case& c : cases)
    {
        PingStatistics stats;
        for (uint32_t sample : c.samples)
            stats.addCommandSample(sample);
        EXPECT_EQ(stats.showsNoQueue(), c.noQueue) << c.what;
    }
}

// A time-out's back-off stays for the commands sent after it, the highest one so far, until a
// command sent once gives a sample.
TEST(PingStatistics, BackOffStaysUntilACommandSample)
{
    PingStatistics stats;
    EXPECT_EQ(stats.getBackoff(), 0U);
    stats.backOff(3);
    stats.backOff(1);
    EXPECT_EQ(stats.getBackoff(), 3U) << "a command resent once does not undo the third back-off";
    stats.backOff(1000);
    EXPECT_EQ(stats.getBackoff(), PingStatistics::MAX_BACKOFF);
    EXPECT_EQ(stats.getResendTimeout(static_cast<int32_t>(stats.getBackoff())), 19000);
    stats.addCommandSample(800);
    EXPECT_EQ(stats.getBackoff(), 0U);
    EXPECT_EQ(stats.getResendTimeout(0), 2400);
}

} // namespace
