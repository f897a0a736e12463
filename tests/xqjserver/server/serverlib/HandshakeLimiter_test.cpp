#include "xqjserver/server/serverlib/HandshakeLimiter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

// The limiter on a clock the test moves by hand.

namespace
{

using namespace xqj;

EndpointKey from(uint8_t lastByte, uint16_t port = 5000)
{
    return EndpointKey::fromIPv4({10, 0, 0, lastByte}, port);
}

struct LimiterFixture
{
    explicit LimiterFixture(HandshakeLimiter::Settings settings)
        : limiter(
              settings, [this] { return nowUs; },
              [this](uint64_t since, uint64_t total) { reports.emplace_back(since, total); },
              [this](uint64_t since, uint64_t total) { refusals.emplace_back(since, total); })
    {
    }
    // How many of n openings from the sender, whose address holds that many pending places, are
    // admitted now.
    int admitted(const EndpointKey& sender, int n, size_t heldPlaces = 0)
    {
        int count = 0;
        for (int i = 0; i < n; ++i)
            count += limiter.admit(sender, heldPlaces) ? 1 : 0;
        return count;
    }

    uint64_t nowUs = 1'000'000'000;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    std::vector<std::pair<uint64_t, uint64_t>> refusals;
    HandshakeLimiter limiter;
};

TEST(HandshakeLimiter, PerAddressBudgetRefillsWithTimeAndIgnoresThePort)
{
    LimiterFixture f({8, 200, 4096});
    // A second's worth at once, from any ports of the address; then nothing more.
    EXPECT_EQ(f.admitted(from(1, 1000), 5) + f.admitted(from(1, 2000), 5), 8);
    EXPECT_EQ(f.admitted(from(1, 3000), 1), 0);
    // Another address has its own budget.
    EXPECT_EQ(f.admitted(from(2), 8), 8);
    // One token comes back every 125 ms, not sooner.
    f.nowUs += 124'999;
    EXPECT_EQ(f.admitted(from(1), 1), 0);
    f.nowUs += 1;
    EXPECT_EQ(f.admitted(from(1), 2), 1);
    // A long pause refills no more than a second's worth.
    f.nowUs += 3'600'000'000ULL;
    EXPECT_EQ(f.admitted(from(1), 20), 8);
    EXPECT_EQ(f.limiter.admittedCount(), 25u);
    EXPECT_EQ(f.limiter.droppedCount(), 17u);
}

TEST(HandshakeLimiter, ServerBudgetBoundsManyAddressesAndRefusedAddressesSpendNone)
{
    LimiterFixture f({8, 200, 4096});
    // One address over its own rate does not eat the server's tokens.
    EXPECT_EQ(f.admitted(from(1), 1000), 8);
    // 64 addresses asking 8 each at once: what is left of the server's fifth of a second's worth
    // (40), no more.
    int admitted = 0;
    for (int round = 0; round < 8; ++round)
        for (uint8_t a = 2; a < 66; ++a)
            admitted += f.admitted(from(a), 1);
    EXPECT_EQ(admitted, 32);
    // Over one further second, 200 more, however many addresses ask.
    admitted = 0;
    for (int ms = 1; ms <= 1000; ++ms)
    {
        f.nowUs += 1000;
        for (uint8_t a = 66; a < 130; ++a)
            admitted += f.admitted(from(a), 1);
    }
    EXPECT_EQ(admitted, 200);
    // A room of 32 joining at once after a quiet second, each from its own address, all get in.
    f.nowUs += 1'000'000;
    admitted = 0;
    for (uint8_t a = 130; a < 162; ++a)
        admitted += f.admitted(from(a), 1);
    EXPECT_EQ(admitted, 32);
}

TEST(HandshakeLimiter, WhenTheServerBudgetIsShortAddressesThatHoldFewerPlacesGoFirst)
{
    LimiterFixture f({8, 200, 4096});
    // Seventy addresses that hold 15 pending places each, asking as fast as they may: they take
    // the server's fifth of a second's worth (40) down to 15 and no further.
    const auto crowd = [&]
    {
        int count = 0;
        for (uint8_t a = 1; a <= 70; ++a)
            count += f.admitted(from(a), 1, 15);
        return count;
    };
    EXPECT_EQ(crowd() + crowd(), 25);
    // An address that holds a few takes what they leave, down to its own few.
    EXPECT_EQ(f.admitted(from(250), 8, 3), 8);
    EXPECT_EQ(f.admitted(from(251), 8, 3), 4);
    // Over one second with the crowd asking every millisecond, a new address that holds none
    // every 10 ms gets in each time; the crowd still has the rest of the server's 200.
    int crowdIn = 0;
    int newIn = 0;
    for (int ms = 1; ms <= 1000; ++ms)
    {
        f.nowUs += 1000;
        if (ms % 10 == 0)
            newIn += f.admitted(from(static_cast<uint8_t>(100 + ms / 10)), 1);
        crowdIn += crowd();
    }
    EXPECT_EQ(newIn, 100);
    EXPECT_GE(crowdIn, 80);
    EXPECT_LE(crowdIn + newIn, 200);
    // Half the bucket is the most an address leaves to others: on a quiet server one that holds
    // any number of places still has its own rate.
    f.nowUs += 1'000'000;
    EXPECT_EQ(f.admitted(from(252), 8, 100'000), 8);
}

TEST(HandshakeLimiter, ZeroTurnsALimitOff)
{
    LimiterFixture perServerOnly({0, 50, 4096});
    EXPECT_EQ(perServerOnly.admitted(from(1), 50), 10);
    EXPECT_EQ(perServerOnly.limiter.trackedAddresses(), 0u);

    LimiterFixture perAddressOnly({3, 0, 4096});
    int admitted = 0;
    for (uint8_t a = 1; a <= 100; ++a)
        admitted += perAddressOnly.admitted(from(a), 5);
    EXPECT_EQ(admitted, 300);
}

TEST(HandshakeLimiter, AddressTableStaysBoundedAndForgetsIdleAddresses)
{
    LimiterFixture f({2, 0, 4});
    for (uint8_t a = 1; a <= 4; ++a)
        EXPECT_EQ(f.admitted(from(a), 3), 2);
    // The table is full of busy addresses: a new one is held to the server's budget alone (here
    // none), and is not tracked.
    EXPECT_EQ(f.admitted(from(5), 3), 3);
    EXPECT_EQ(f.limiter.trackedAddresses(), 4u);
    // Once the old addresses' buckets are full again they make room, and a tracked address is
    // limited again.
    f.nowUs += 1'000'000;
    EXPECT_EQ(f.admitted(from(6), 3), 2);
    EXPECT_EQ(f.limiter.trackedAddresses(), 1u);

    // A spoofed sweep over a hundred thousand addresses never grows the table past its bound.
    for (uint32_t i = 0; i < 100'000; ++i)
    {
        f.nowUs += 50;
        (void)f.limiter.admit(EndpointKey::fromIPv4(
            {11, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 1));
        ASSERT_LE(f.limiter.trackedAddresses(), 4u);
    }
}

TEST(HandshakeLimiter, DropsAreReportedAtMostOncePerTenSecondsWithTheirCount)
{
    LimiterFixture f({1, 0, 4096});
    EXPECT_EQ(f.admitted(from(1), 1), 1);
    EXPECT_TRUE(f.reports.empty());
    // The first drop is reported at once.
    EXPECT_EQ(f.admitted(from(1), 1), 0);
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.reports[0], std::make_pair(uint64_t{1}, uint64_t{1}));
    // Further drops within ten seconds wait for the next report, which carries them all.
    for (int second = 1; second < 10; ++second)
    {
        f.nowUs += 1'000'000;
        EXPECT_EQ(f.admitted(from(1), 4), 1);
    }
    EXPECT_EQ(f.reports.size(), 1u);
    f.nowUs += 1'000'000;
    EXPECT_EQ(f.admitted(from(1), 2), 1);
    ASSERT_EQ(f.reports.size(), 2u);
    EXPECT_EQ(f.reports[1], std::make_pair(uint64_t{9 * 3 + 1}, uint64_t{9 * 3 + 2}));
    EXPECT_EQ(f.limiter.droppedCount(), 29u);
}

TEST(HandshakeLimiter, AnAdmittedOpeningDroppedLaterCountsAsADropAndKeepsItsTokensSpent)
{
    LimiterFixture f({8, 200, 4096});
    EXPECT_EQ(f.admitted(from(1), 2), 2);
    f.limiter.dropAdmitted();
    EXPECT_EQ(f.limiter.admittedCount(), 1u);
    EXPECT_EQ(f.limiter.droppedCount(), 1u);
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.reports[0], std::make_pair(uint64_t{1}, uint64_t{1}));
    EXPECT_EQ(f.admitted(from(1), 8), 6);
}

TEST(HandshakeLimiter, TheCountOfAPeriodComesOutWithinItsPeriodWhenNoDropFollows)
{
    LimiterFixture f({1, 0, 4096});
    EXPECT_EQ(f.admitted(from(1), 1), 1);
    EXPECT_EQ(f.admitted(from(1), 5), 0);
    ASSERT_EQ(f.reports.size(), 1u) << "the first at once";
    // Nothing follows the last four: the flushes of the period keep them, the first one after it
    // writes them, and later ones have nothing to write.
    f.nowUs += 9'999'999;
    f.limiter.flushReports();
    EXPECT_EQ(f.reports.size(), 1u);
    f.nowUs += 1;
    f.limiter.flushReports();
    ASSERT_EQ(f.reports.size(), 2u);
    EXPECT_EQ(f.reports[1], std::make_pair(uint64_t{4}, uint64_t{5}));
    f.nowUs += 60'000'000;
    f.limiter.flushReports();
    EXPECT_EQ(f.reports.size(), 2u);
    EXPECT_TRUE(f.refusals.empty());
}

TEST(HandshakeLimiter, OpeningsRefusedForPlacesAreCountedAndReportedApart)
{
    LimiterFixture f({8, 200, 4096});
    EXPECT_EQ(f.admitted(from(1), 4), 4);
    for (int i = 0; i < 3; ++i)
        f.limiter.refuseAdmitted();
    EXPECT_EQ(f.limiter.admittedCount(), 1u);
    EXPECT_EQ(f.limiter.refusedCount(), 3u);
    EXPECT_EQ(f.limiter.droppedCount(), 0u);
    EXPECT_TRUE(f.reports.empty()) << "no drop over the rates";
    ASSERT_EQ(f.refusals.size(), 1u);
    EXPECT_EQ(f.refusals[0], std::make_pair(uint64_t{1}, uint64_t{1}));
    f.nowUs += 10'000'000;
    f.limiter.flushReports();
    ASSERT_EQ(f.refusals.size(), 2u);
    EXPECT_EQ(f.refusals[1], std::make_pair(uint64_t{2}, uint64_t{3}));
    EXPECT_TRUE(f.reports.empty());
}

} // namespace
