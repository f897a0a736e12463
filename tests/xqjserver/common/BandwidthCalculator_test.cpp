#include "xqjserver/common/BandwidthCalculator.h"

#include <gtest/gtest.h>

#include <array>

namespace
{

using xqj::BandwidthCalculator;

TEST(BandwidthCalculator, FreshHistoryReadsZeroOverEverySpan)
{
    const BandwidthCalculator calc(60, 5000, 0, 0);
    for (uint32_t span : {1U, 30U, 60U})
    {
        EXPECT_EQ(calc.getReceivedRate(span), 0.0F);
        EXPECT_EQ(calc.getSentRate(span), 0.0F);
    }
}

TEST(BandwidthCalculator, SpansCompareTheNewestSampleWithOneThatManyPlacesBack)
{
    BandwidthCalculator calc(60, 0, 0, 0);
    // One sample a second: received grows by 1000 bytes a second, sent by 100, except the last
    // second, which receives 4000.
    for (uint64_t s = 1; s <= 59; ++s)
        calc.addSample(s * 1000, s * 1000, s * 100);
    calc.addSample(60000, 59000 + 4000, 6000);

    EXPECT_FLOAT_EQ(calc.getReceivedRate(1), 4000.0F);
    EXPECT_FLOAT_EQ(calc.getSentRate(1), 100.0F);
    EXPECT_FLOAT_EQ(calc.getReceivedRate(2), 2500.0F);
    EXPECT_FLOAT_EQ(calc.getReceivedRate(60), 63000.0F / 60.0F);
    EXPECT_FLOAT_EQ(calc.getSentRate(60), 100.0F);
}

// Past its length the history keeps only its newest samples, however many times over it turned:
// the counters grow by a square a second, so every span reads another rate.
TEST(BandwidthCalculator, SpansStayRightAsTheHistoryTurnsOverManyTimes)
{
    BandwidthCalculator calc(60, 0, 0, 0);
    for (uint64_t s = 1; s <= 200; ++s)
    {
        calc.addSample(s * 1000, s * s, 2 * s * s);
        for (const uint64_t span : {uint64_t{1}, uint64_t{7}, uint64_t{60}})
        {
            const uint64_t from = span > s ? 0 : s - span;
            // Before a full history, the samples behind the first are the starting one.
            const uint64_t fromTime = span > s ? 0 : from * 1000;
            const float expected =
                static_cast<float>(s * s - from * from) * 1000.0F / static_cast<float>(s * 1000 - fromTime);
            ASSERT_FLOAT_EQ(calc.getReceivedRate(static_cast<uint32_t>(span)), expected) << s << " " << span;
            ASSERT_FLOAT_EQ(calc.getSentRate(static_cast<uint32_t>(span)), 2 * expected) << s << " " << span;
        }
    }
}

// Several kinds share one ring: each kind reads its own counters over every span, also after the
// ring turned over, and a sample too soon is ignored for all of them.
TEST(BandwidthCalculator, KindsInOneRingEachReadTheirOwnCounters)
{
    BandwidthCalculator calc(60, 3, 0);
    for (uint64_t s = 1; s <= 130; ++s)
    {
        const std::array<uint64_t, 3> received{s * 10, s * s, 0};
        const std::array<uint64_t, 3> sent{s * 20, 7, s * 3000};
        calc.addSample(s * 1000, received, sent);
        calc.addSample(s * 1000 + 999, std::array<uint64_t, 3>{}, std::array<uint64_t, 3>{});
    }
    for (const uint32_t span : {1U, 60U})
    {
        const uint64_t from = 130 - span;
        const auto perSecond = [span](uint64_t grown)
        { return static_cast<float>(grown) / static_cast<float>(span); };
        EXPECT_FLOAT_EQ(calc.getReceivedRate(span, 0), 10.0F) << span;
        EXPECT_FLOAT_EQ(calc.getSentRate(span, 0), 20.0F) << span;
        EXPECT_FLOAT_EQ(calc.getReceivedRate(span, 1), perSecond(130 * 130 - from * from)) << span;
        EXPECT_FLOAT_EQ(calc.getSentRate(span, 1), 0.0F) << span;
        EXPECT_FLOAT_EQ(calc.getReceivedRate(span, 2), 0.0F) << span;
        EXPECT_FLOAT_EQ(calc.getSentRate(span, 2), 3000.0F) << span;
    }
}

TEST(BandwidthCalculator, SamplesCloserThanASecondAreIgnoredUnlessForced)
{
    BandwidthCalculator calc(60, 1000, 0, 0);
    calc.addSample(1999, 5000, 0);
    EXPECT_EQ(calc.getReceivedRate(1), 0.0F);

    calc.addSample(2000, 1000, 0);
    EXPECT_FLOAT_EQ(calc.getReceivedRate(1), 1000.0F);

    calc.addSample(2500, 2000, 0, true);
    EXPECT_FLOAT_EQ(calc.getReceivedRate(1), 2000.0F);
}

TEST(BandwidthCalculator, ClockGoingBackReadsZero)
{
    BandwidthCalculator calc(60, 10000, 0, 0);
    calc.addSample(5000, 100, 100, true);
    EXPECT_EQ(calc.getReceivedRate(1), 0.0F);
    EXPECT_EQ(calc.getSentRate(1), 0.0F);
}

TEST(BandwidthCalculator, SamplesGoOnAcrossTheClockWrap)
{
    constexpr uint64_t kBeforeWrap = 0x1'0000'0000 - 500;
    BandwidthCalculator calc(60, kBeforeWrap, 0, 0);
    calc.addSample(500, 1000, 100); // a second later, past the wrap
    EXPECT_FLOAT_EQ(calc.getReceivedRate(1), 1000.0F);
    EXPECT_FLOAT_EQ(calc.getSentRate(1), 100.0F);
    calc.addSample(1499, 3000, 100);
    EXPECT_FLOAT_EQ(calc.getReceivedRate(1), 1000.0F) << "999 ms after the last sample: ignored";
    calc.addSample(2500, 5000, 100);
    EXPECT_FLOAT_EQ(calc.getReceivedRate(1), 2000.0F);
    EXPECT_FLOAT_EQ(calc.getReceivedRate(2), 5000.0F / 3.0F);
}

} // namespace
