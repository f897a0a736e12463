#include "xqjserver/common/CongestionWindow.h"

#include <gtest/gtest.h>

namespace
{

using xqj::CongestionWindow;

// A window grown in slow start by eight packets of 500 bytes sent and acknowledged: 4,500 bytes.
CongestionWindow grownWindow()
{
    CongestionWindow w;
    for (int i = 0; i < 8; ++i)
    {
        w.onSent(500);
        w.onAck(500);
    }
    return w;
}

TEST(CongestionWindow, SlowStartLetsOneCommandThroughAndGrowsByItsAck)
{
    CongestionWindow w;
    ASSERT_TRUE(w.admits(400));
    w.onSent(400);
    EXPECT_FALSE(w.admits(400));
    w.onAck(400);
    EXPECT_EQ(w.getSendWindow(), 900U);
    EXPECT_EQ(w.getBytesInFlight(), 0U);
    EXPECT_TRUE(w.admits(400));
}

TEST(CongestionWindow, LossHalvesTheThresholdAndAvoidanceGrowsBySquareOverWindow)
{
    CongestionWindow w;
    w.onSent(400);
    w.onAck(400); // window 900
    w.onSent(400);
    w.onSent(400);
    ASSERT_EQ(w.getBytesInFlight(), 800U);
    w.onResend();
    EXPECT_EQ(w.getSlowStartThreshold(), 450U);
    EXPECT_EQ(w.getSendWindow(), 500U);
    w.onAck(400);
    EXPECT_EQ(w.getSendWindow(), 820U);
    EXPECT_EQ(w.getBytesInFlight(), 400U);
}

TEST(CongestionWindow, ResendWhileOverfullChangesNothing)
{
    CongestionWindow w;
    w.onSent(400);
    w.onSent(400); // sent beyond the window, as a resend path may
    w.onResend();
    EXPECT_EQ(w.getSendWindow(), 500U);
    EXPECT_EQ(w.getSlowStartThreshold(), 0xFFFFFFFFU);
}

// A window grown to 4,500 bytes with all of it in flight when the time-outs come: the first lost
// packet goes again at once and cuts the window; the rest wait for room, and no new packet goes
// before them, so the round's resends never go out as a burst beyond the cut window.
TEST(CongestionWindow, PacketsPresumedLostGoAgainOnlyAsTheWindowHasRoomAndBeforeNewOnes)
{
    CongestionWindow w = grownWindow();
    for (int i = 0; i < 9; ++i)
        w.onSent(500);
    ASSERT_EQ(w.getBytesInFlight(), 4500U);

    w.onLost(500);
    EXPECT_EQ(w.getBytesInFlight(), 4000U);
    ASSERT_TRUE(w.admitsResend(500));
    w.onResend();
    w.onResent(500);
    EXPECT_EQ(w.getSendWindow(), 500U);

    // The others' time-outs: out of flight, and nothing more goes while the first is in flight.
    for (int i = 0; i < 8; ++i)
        w.onLost(500);
    EXPECT_EQ(w.getBytesInFlight(), 500U);
    EXPECT_EQ(w.getBytesLost(), 4000U);
    EXPECT_FALSE(w.admitsResend(500));
    EXPECT_FALSE(w.admits(100)) << "a new packet went before the lost ones";

    // Its acknowledgement makes room for the next lost one, still none for a new one.
    w.onAck(500);
    EXPECT_EQ(w.getBytesInFlight(), 0U);
    ASSERT_TRUE(w.admitsResend(500));
    w.onResent(500);
    EXPECT_FALSE(w.admits(100));

    // A packet presumed lost whose acknowledgement comes after all (late, not lost) leaves the
    // count of the lost; once none is left, new packets go again.
    for (int i = 0; i < 7; ++i)
        w.onAck(500, true);
    EXPECT_EQ(w.getBytesLost(), 0U);
    w.onAck(500);
    EXPECT_TRUE(w.admits(100));
}

// With nothing in flight a lost packet goes again whatever its size, so that a window cut below a
// packet never stops a connection.
TEST(CongestionWindow, ALostPacketGoesAgainWithNothingInFlight)
{
    CongestionWindow w;
    w.onSent(500);
    w.onSent(480);
    w.onLost(500);
    w.onResend();
    EXPECT_FALSE(w.admitsResend(500));
    w.onLost(480);
    EXPECT_TRUE(w.admitsResend(500));
}

TEST(CongestionWindow, SmallAcksStillGrowAndTheWindowStopsAtOneMebibyte)
{
    CongestionWindow w;
    w.onSent(10);
    w.onResend(); // threshold 250, window 500: avoidance from now on
    w.onAck(10);  // 100 / 500 is 0: grows by 1
    EXPECT_EQ(w.getSendWindow(), 501U);
    for (int i = 0; i < 3000; ++i)
        w.onAck(60000);
    EXPECT_EQ(w.getSendWindow(), CongestionWindow::MAX_WINDOW);
    EXPECT_EQ(w.getBytesInFlight(), 0U);
}

// One reduction for a round of losses: the resends of packets last sent before it are of the
// same round, and a packet sent (or resent) after it that is lost again starts the next.
TEST(CongestionWindow, LossesOfOneRoundReduceOnce)
{
    CongestionWindow w = grownWindow();
    ASSERT_EQ(w.getSendWindow(), 4500U);
    // Two small commands in flight, sent in the same round; both time out.
    const uint64_t round = w.getReductions();
    w.onSent(200);
    w.onSent(200);
    w.onResend(round);
    EXPECT_EQ(w.getSlowStartThreshold(), 2250U);
    EXPECT_EQ(w.getSendWindow(), 500U);
    const uint64_t afterFirst = w.getReductions();
    w.onResend(round);
    EXPECT_EQ(w.getSlowStartThreshold(), 2250U) << "sent before the reduction: the same round";
    w.onAck(200);
    EXPECT_EQ(w.getSendWindow(), 700U);
    // The first one's resend went out after the reduction: lost again, it is a new round.
    w.onResend(afterFirst);
    EXPECT_EQ(w.getSlowStartThreshold(), 350U);
    EXPECT_EQ(w.getSendWindow(), 500U);
}

// Reductions are undone once every resend counted since is shown needless: the window goes back
// to what it was before the first of them, and the threshold (the window held little then) to what
// it was, no threshold at all. One resend that may have been needed, or a needless one of an
// earlier period, leaves them standing.
TEST(CongestionWindow, ReductionsAreUndoneOnlyWhenEveryResendSinceWasNeedless)
{
    struct Case
    {
        const char* what;
        int needless;     // of the three resends
        bool ended;       // one of them may have been needed
        bool stalePeriod; // the needless ones reported for the period before
        bool undone;
    };
    const Case cases[] = {
        {"all three needless", 3, false, false, true},
        {"two of three", 2, false, false, false},
        {"all three, one may have been needed first", 3, true, false, false},
        {"all three, of the period before", 3, false, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CongestionWindow w = grownWindow();
        ASSERT_EQ(w.getSendWindow(), 4500U);
        ASSERT_EQ(w.getUndoPeriod(), 0U);
        // Two rounds of losses in a row: the second cut is of a window already cut.
        w.onSent(300);
        w.onSent(300);
        w.onResend(w.getReductions());
        const uint64_t period = w.getUndoPeriod();
        ASSERT_NE(period, 0U);
        w.onResend(0);
        w.onAck(300);
        w.onResend(w.getReductions());
        ASSERT_EQ(w.getSendWindow(), 500U);
        ASSERT_EQ(w.getSlowStartThreshold(), 400U);
        ASSERT_EQ(w.getUndoPeriod(), period) << "the second reduction is of the same undo period";
        if (c.ended)
            w.endUndo(period);
        for (int i = 0; i < c.needless; ++i)
            w.onNeedlessResend(c.stalePeriod ? period - 1 : period);
        EXPECT_EQ(w.getSendWindow(), c.undone ? 4500U : 500U);
        EXPECT_EQ(w.getSlowStartThreshold(), c.undone ? 0xFFFFFFFFU : 400U);
    }
}

// What an undo gives back of the threshold depends on how full the window was at the first cut:
// less than half, and the time-out was the client's lateness alone: the threshold before the cut;
// more, and the window may have made a queue on the client's path: the window before the cut.
TEST(CongestionWindow, AnUndoGivesBackTheThresholdOnlyOfAWindowLessThanHalfFull)
{
    struct Case
    {
        const char* what;
        int inFlight; // packets of 300 bytes at the cut, of a window of 4500
        uint32_t threshold;
    };
    const Case cases[] = {
        {"less than half full", 7, 0xFFFFFFFFU},
        {"more than half full", 8, 4500U},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CongestionWindow w = grownWindow();
        ASSERT_EQ(w.getSendWindow(), 4500U);
        for (int i = 0; i < c.inFlight; ++i)
            w.onSent(300);
        w.onResend(w.getReductions());
        ASSERT_EQ(w.getSlowStartThreshold(), 2250U);
        w.onNeedlessResend(w.getUndoPeriod());
        EXPECT_EQ(w.getSendWindow(), 4500U);
        EXPECT_EQ(w.getSlowStartThreshold(), c.threshold);
    }
}

} // namespace
