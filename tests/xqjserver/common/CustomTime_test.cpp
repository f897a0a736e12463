/*
 * Checks the 32-bit millisecond counter and the elapsed timer on a clock set by hand, mainly
 * around the counter's wrap. The fixture holds a clock starting at 0, and the tests move time
 * through the static functions of the same clock class. The last test is outside the fixture and
 * reads the real clocks.
 */
#include "ManualClock.h"

#include "xqjserver/common/CustomTime.h"

#include <gtest/gtest.h>

namespace
{

class ManualClock : public ::testing::Test
{
protected:
    xqjtest::ManualClock m_clock{0};
};

using Clock = xqjtest::ManualClock;

TEST_F(ManualClock, TimeMsIsA32BitCounter)
{
    // 2^32 + 5 keeps its low 32 bits, which is 5.
    Clock::setMs(0x1'0000'0005ULL);
    EXPECT_EQ(xqj::getTimeMs(), 5u);
}

TEST_F(ManualClock, HasElapsedSurvivesTheWrapAndFutureStamps)
{
    struct Case
    {
        uint64_t stamp, now, span;
        bool elapsed;
    } const cases[] = {
        {1000, 1999, 1000, false},       {1000, 2000, 1000, true},
        {1000, 1000, 0, true},
        {0xFFFFFFFFull - 295, 200, 1000, false}, // the counter wrapped: 496 ms passed
        {0xFFFFFFFFull - 295, 704, 1000, true},  // and now 1000
        {5000, 4000, 1000, true},                // stamp in the future
        {1000, 2000, UINT64_MAX, false}, // a huge span never overflows into "passed"
    };
    for (const Case& c : cases)
    {
        xqj::ElapsedTimer timer(false);
        timer.setStamp(c.stamp);
        Clock::setMs(c.now);
        EXPECT_EQ(timer.hasElapsed(c.span), c.elapsed) << c.stamp << " " << c.now;
    }
}

TEST_F(ManualClock, ElapsedCountsAcrossTheWrap)
{
    // The start is 2^32 - 100, so 300 ms later the counter reads 200.
    Clock::setMs(0xFFFFFFFFull - 99);
    xqj::ElapsedTimer timer(true);
    Clock::advanceMs(300);
    EXPECT_EQ(xqj::getTimeMs(), 200u);
    EXPECT_EQ(timer.elapsed(), 300u);
    // The stamp is 2^32 - 5: five ms to the wrap and five after it.
    EXPECT_EQ(xqj::msSince(5, 0xFFFFFFFBull), 10u);
}

TEST_F(ManualClock, CheckAndRestartFiresEveryFifthStepOfAFifthOfTheSpan)
{
    Clock::setMs(10000);
    xqj::ElapsedTimer timer(true);
    EXPECT_EQ(timer.stamp(), 10000u);
    int fired = 0;
    for (int step = 1; step <= 20; ++step)
    {
        Clock::advanceMs(100);
        // A hit moves the stamp to now, so it fires at steps 5, 10, 15 and 20.
        if (timer.checkAndRestart(500))
        {
            ++fired;
            EXPECT_EQ(step % 5, 0) << step;
            EXPECT_EQ(timer.stamp(), Clock::ms());
        }
    }
    EXPECT_EQ(fired, 4);
}

TEST_F(ManualClock, UnstartedTimerCountsFromZero)
{
    Clock::setMs(700);
    xqj::ElapsedTimer timer(false);
    // Unstarted means a stamp of 0.
    EXPECT_EQ(timer.elapsed(), 700u);
    EXPECT_FALSE(timer.hasElapsed(701));
    EXPECT_TRUE(timer.hasElapsed(700));
    // restart returns the time elapsed before it resets the stamp.
    EXPECT_EQ(timer.restart(), 700u);
    EXPECT_EQ(timer.elapsed(), 0u);
}

TEST(Clocks, RealClocksAreSane)
{
    EXPECT_GT(xqj::getUnixTime(), 1700000000); // after 2023
    EXPECT_LE(xqj::getTimeMs(), 0xFFFFFFFFull);
}

} // namespace
