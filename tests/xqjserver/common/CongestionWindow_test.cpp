#include "xqjserver/common/CongestionWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace
{

using xqj::CongestionWindow;

// Packets of that size sent and acknowledged one at a time until the window holds bytes.
void growTo(CongestionWindow& w, uint32_t bytes, uint32_t packet)
{
    while (w.getSendWindow() < bytes)
    {
        w.onSent(packet);
        w.onAck(packet);
    }
}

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

TEST(CongestionWindow, LossCutsTheThresholdToSevenTenthsAndAvoidanceGrowsBySquareOverWindow)
{
    CongestionWindow w;
    w.onSent(400);
    w.onAck(400); // window 900
    w.onSent(400);
    w.onSent(400);
    ASSERT_EQ(w.getBytesInFlight(), 800U);
    w.onResend();
    EXPECT_EQ(w.getSlowStartThreshold(), 630U);
    EXPECT_EQ(w.getSendWindow(), CongestionWindow::LOSS_WINDOW);
    w.onAck(400);
    EXPECT_EQ(w.getSendWindow(), 1160U);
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
// packet goes again at once and cuts the window to two packets, room for one more; the rest wait
// for room, and no new packet goes before them, so the round's resends never go out as a burst
// beyond the cut window.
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
    EXPECT_EQ(w.getSendWindow(), CongestionWindow::LOSS_WINDOW);

    // The others' time-outs: out of flight, and one more goes beside the first, no more.
    for (int i = 0; i < 8; ++i)
        w.onLost(500);
    EXPECT_EQ(w.getBytesInFlight(), 500U);
    EXPECT_EQ(w.getBytesLost(), 4000U);
    ASSERT_TRUE(w.admitsResend(500));
    w.onResent(500);
    EXPECT_FALSE(w.admitsResend(500));
    EXPECT_FALSE(w.admits(100)) << "a new packet went before the lost ones";

    // An acknowledgement makes room for two more of them (the slow start grows the window by the
    // 500 it took), still none for a new one.
    w.onAck(500);
    EXPECT_EQ(w.getBytesInFlight(), 500U);
    ASSERT_TRUE(w.admitsResend(500));
    w.onResent(500);
    ASSERT_TRUE(w.admitsResend(500));
    w.onResent(500);
    EXPECT_FALSE(w.admitsResend(500));
    EXPECT_FALSE(w.admits(100));

    // A packet presumed lost whose acknowledgement comes after all (late, not lost) leaves the
    // count of the lost; once none is left, new packets go again.
    for (int i = 0; i < 5; ++i)
        w.onAck(500, true);
    EXPECT_EQ(w.getBytesLost(), 0U);
    w.onAck(500);
    EXPECT_TRUE(w.admits(100));
}

// With nothing in flight a lost packet goes again whatever its size, so that a packet larger than
// the cut window never stops a connection.
TEST(CongestionWindow, ALostPacketGoesAgainWithNothingInFlight)
{
    CongestionWindow w = grownWindow();
    w.onSent(1200);
    w.onSent(1100);
    w.onLost(1200);
    w.onResend();
    ASSERT_EQ(w.getSendWindow(), CongestionWindow::LOSS_WINDOW);
    EXPECT_FALSE(w.admitsResend(1200));
    w.onLost(1100);
    EXPECT_TRUE(w.admitsResend(1200));
}

TEST(CongestionWindow, SmallAcksStillGrowAndTheWindowStopsAtOneMebibyte)
{
    CongestionWindow w;
    w.onSent(10);
    w.onResend(); // threshold 350, window 1,000: avoidance from now on
    w.onAck(10);  // 100 / 1,000 is 0: grows by 1
    EXPECT_EQ(w.getSendWindow(), 1001U);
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
    EXPECT_EQ(w.getSlowStartThreshold(), 3150U);
    EXPECT_EQ(w.getSendWindow(), CongestionWindow::LOSS_WINDOW);
    const uint64_t afterFirst = w.getReductions();
    w.onResend(round);
    EXPECT_EQ(w.getSlowStartThreshold(), 3150U) << "sent before the reduction: the same round";
    w.onAck(200);
    EXPECT_EQ(w.getSendWindow(), 1200U);
    // The first one's resend went out after the reduction: lost again, it is a new round.
    w.onResend(afterFirst);
    EXPECT_EQ(w.getSlowStartThreshold(), 840U);
    EXPECT_EQ(w.getSendWindow(), CongestionWindow::LOSS_WINDOW);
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
        ASSERT_EQ(w.getSendWindow(), CongestionWindow::LOSS_WINDOW);
        ASSERT_EQ(w.getSlowStartThreshold(), 910U);
        ASSERT_EQ(w.getUndoPeriod(), period) << "the second reduction is of the same undo period";
        if (c.ended)
            w.endUndo(period);
        for (int i = 0; i < c.needless; ++i)
            w.onNeedlessResend(c.stalePeriod ? period - 1 : period);
        EXPECT_EQ(w.getSendWindow(), c.undone ? 4500U : CongestionWindow::LOSS_WINDOW);
        EXPECT_EQ(w.getSlowStartThreshold(), c.undone ? 0xFFFFFFFFU : 910U);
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
        ASSERT_EQ(w.getSlowStartThreshold(), 3150U);
        w.onNeedlessResend(w.getUndoPeriod());
        EXPECT_EQ(w.getSendWindow(), 4500U);
        EXPECT_EQ(w.getSlowStartThreshold(), c.threshold);
    }
}

// A time-out drops the window to two packets. Once the client acknowledges a packet sent before
// that cut, it has taken what went after the lost one (its pause overran its socket): the window
// comes up to its threshold at once, 0.7 of its size, and grows on from there. A resend's
// acknowledgement (sent after the cut) shows nothing of the kind: a slow start.
TEST(CongestionWindow, AnAcknowledgementOfAPacketSentBeforeATimeOutsCutBringsTheWindowToTheThreshold)
{
    struct Case
    {
        const char* what;
        bool sentBeforeCut;
        uint32_t window; // after the acknowledgement
    };
    const Case cases[] = {
        {"sent before the cut", true, 5644U}, // 5,600 and 500 * 500 / 5,600
        {"sent after the cut (a resend)", false, 1500U},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CongestionWindow w;
        growTo(w, 8000, 500);
        const uint64_t before = w.getReductions();
        for (int i = 0; i < 16; ++i)
            w.onSent(500);
        w.onResend(before);
        ASSERT_EQ(w.getSendWindow(), CongestionWindow::LOSS_WINDOW);
        ASSERT_EQ(w.getSlowStartThreshold(), 5600U);
        w.onAck(500, false, 0, 0, c.sentBeforeCut ? before : w.getReductions());
        EXPECT_EQ(w.getSendWindow(), c.window);
        // The next acknowledgement of a packet sent before the cut brings it up if none did yet;
        // else it grows the window as any other.
        w.onAck(500, false, 0, 0, before);
        EXPECT_EQ(w.getSendWindow(), c.sentBeforeCut ? c.window + 500U * 500U / c.window : 5644U);
    }
}

// A loss whose client took what went after the lost packet since its last send is one that
// acknowledgements show: the window drops to the threshold, not to two packets, and to two packets
// at least. Any other loss drops it to two packets: the resend and a new one beside it, whose
// acknowledgement may show that the client takes the rest however rarely packets go. Lost again,
// the window drops so once more.
TEST(CongestionWindow, ALossDropsTheWindowToTwoPacketsOrOfAClientThatTookWhatWentAfterToTheThreshold)
{
    struct Case
    {
        const char* what;
        uint32_t grownTo;
        bool tookAfter;
        uint32_t window; // after the resend
    };
    const Case cases[] = {
        {"took after, a large window", 8000, true, 5600},
        {"took after, a small window", 600, true, CongestionWindow::LOSS_WINDOW},
        {"no sign, a large window", 8000, false, CongestionWindow::LOSS_WINDOW},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CongestionWindow w;
        growTo(w, c.grownTo, 100);
        w.onSent(100);
        w.onLost(100);
        ASSERT_TRUE(w.admitsResend(100));
        w.onResend(w.getReductions(), false, c.tookAfter);
        w.onResent(100);
        EXPECT_EQ(w.getSendWindow(), c.window);
        EXPECT_TRUE(w.admits(500)) << "a new packet beside the resend";
        w.onSent(500);
        w.onAck(500);
        w.onLost(100);
        w.onResend(w.getReductions(), true, c.tookAfter);
        w.onResent(100);
        EXPECT_EQ(w.getSendWindow(), c.window) << "lost again";
    }
}

// A first loss that acknowledgements show, with no queue on the path, is the line's: it changes
// nothing while eight packets acknowledged since the last reduction pay for each, three at most
// saved up. One more, one lost again, or one that no acknowledgement shows, is the window's.
TEST(CongestionWindow, ALinesRareLossesLeaveTheWindowAsItWas)
{
    enum class After
    {
        Unchanged,
        SevenTenths,
        Threshold,
        TwoPackets
    };
    struct Case
    {
        const char* what;
        int acked;      // since the last reduction
        int lineLosses; // before this one, of the line's
        bool tookAfter;
        bool resentBefore;
        After after;
    };
    const Case cases[] = {
        {"the first in eight", 8, 0, true, false, After::Unchanged},
        {"the first in seven", 7, 0, true, false, After::SevenTenths},
        {"the third in 24", 24, 2, true, false, After::Unchanged},
        {"the third in 23", 23, 2, true, false, After::SevenTenths},
        {"the fourth of a burst after a long clean run", 800, 3, true, false, After::SevenTenths},
        {"shown by no acknowledgement", 80, 0, false, false, After::TwoPackets},
        {"lost again", 80, 0, true, true, After::Threshold},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CongestionWindow w;
        growTo(w, 8000, 100);
        // A loss of the window's: threshold and window at 5,600, counted from here.
        w.onSent(100);
        w.onResend(w.getReductions(), false, true);
        const uint32_t threshold = w.getSlowStartThreshold();
        ASSERT_EQ(threshold, 5600U);
        for (int i = 0; i < c.acked; ++i)
        {
            w.onSent(100);
            w.onAck(100);
        }
        const uint32_t window = w.getSendWindow();
        for (int i = 0; i < c.lineLosses; ++i)
        {
            w.onSent(100);
            w.onResend(w.getReductions(), false, true, true);
            ASSERT_EQ(w.getSendWindow(), window) << "line loss " << i;
        }
        w.onSent(100);
        w.onResend(w.getReductions(), c.resentBefore, c.tookAfter, true);
        switch (c.after)
        {
        case After::Unchanged:
            EXPECT_EQ(w.getSendWindow(), window);
            EXPECT_EQ(w.getSlowStartThreshold(), threshold);
            break;
        case After::SevenTenths:
            EXPECT_EQ(w.getSendWindow(), window * 7 / 10);
            break;
        case After::Threshold:
            EXPECT_EQ(w.getSendWindow(), threshold);
            break;
        case After::TwoPackets:
            EXPECT_EQ(w.getSendWindow(), CongestionWindow::LOSS_WINDOW);
            break;
        }
    }
}

// A loss that acknowledgements show leaves the threshold and the window at 0.7 of the window, as
// CUBIC's decrease: a window of 100,000 bytes goes on at 70,000, and its curve is back at 100,000
// within K = cbrt(30,000 / 500 / 0.4) = 5.31 s, at 96,250 halfway. The client takes a window's worth
// a round trip of 0.1 s, acknowledged as it arrives.
TEST(CongestionWindow, ALossLeavesSevenTenthsOfTheWindowAndTheCurveIsBackAtItWithinK)
{
    CongestionWindow w;
    growTo(w, 100000, 500);
    ASSERT_EQ(w.getSendWindow(), 100000U);
    w.onSent(500);
    w.onResend(w.getReductions(), false, true);
    EXPECT_EQ(w.getSlowStartThreshold(), 70000U);
    EXPECT_EQ(w.getSendWindow(), 70000U);
    w.onAck(500);

    const uint64_t roundTripMs = 100;
    const auto k = static_cast<uint64_t>(1000 * std::cbrt(30000.0 / 500 / 0.4));
    double due = 0;
    for (uint64_t ms = 0; ms <= k + roundTripMs; ++ms)
    {
        due += static_cast<double>(w.getSendWindow()) / static_cast<double>(roundTripMs);
        for (; due >= 500; due -= 500)
        {
            w.onSent(500);
            w.onAck(500, false, 1000 + ms, roundTripMs);
        }
        if (ms == k / 2)
        {
            EXPECT_GT(w.getSendWindow(), 95000U);
            EXPECT_LT(w.getSendWindow(), 97500U);
        }
    }
    EXPECT_GE(w.getSendWindow(), 99500U);
    EXPECT_LE(w.getSendWindow(), 100500U);
}

// A window grown to 100,000 bytes in packets of 500, cut by a loss, and grown in its slow start
// back to the threshold, 70,000 bytes, on a clock that stands.
CongestionWindow cutAndBackAtTheThreshold()
{
    CongestionWindow w;
    growTo(w, 100000, 500);
    w.onSent(500);
    w.onResend();
    w.onAck(500);
    growTo(w, w.getSlowStartThreshold(), 500);
    return w;
}

// A window of 100,000 bytes (200 packets of 500) cut by a loss: the slow start goes back to 0.7
// of it, and past the threshold the window follows the cubic curve of the time since, whatever the
// round trip: W(t) = 100,000 + 0.4 * 500 * (t - K)^3 bytes with K = cbrt(60 / 0.4) = 5.31 s, so
// 83,951 bytes at 1 s, 97,524 at 3 s and 100,960 at 7 s. Growing by what each acknowledgement
// shows, it is there a round trip late at most. A packet a round trip alone would have grown it by
// 4,375 bytes in those 7 s at a round trip of 0.8 s, by 2,333 at 1.5 s. The client takes a
// window's worth a round trip, acknowledged as it arrives; the clock crosses its wrap too.
TEST(CongestionWindow, PastTheThresholdTheWindowFollowsTheCubicCurveOfTheTimeSinceTheCut)
{
    struct Case
    {
        const char* what;
        uint64_t roundTripMs;
        uint64_t start;
    };
    const Case cases[] = {
        {"a round trip of 0.1 s", 100, 1000},
        {"a round trip of 0.8 s", 800, 1000},
        {"a round trip of 1.5 s", 1500, 1000},
        {"a round trip of 1.5 s across the wrap", 1500, 0xFFFFFFFFu - 3000},
    };
    struct Point
    {
        uint64_t ms;
        double bytes;
    };
    const Point curve[] = {{1000, 83951}, {3000, 97524}, {7000, 100960}};
    const auto curveAt = [](double ms) { return 100000 + 0.4 * 500 * std::pow(ms / 1000 - std::cbrt(150.0), 3); };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CongestionWindow w = cutAndBackAtTheThreshold();
        ASSERT_EQ(w.getSlowStartThreshold(), 70000U);
        ASSERT_EQ(w.getSendWindow(), 70000U);

        // Each millisecond, the client acknowledges what came of a window's worth a round trip.
        double due = 0;
        size_t next = 0;
        for (uint64_t ms = 0; ms <= 7000 && next < std::size(curve); ++ms)
        {
            due += static_cast<double>(w.getSendWindow()) / static_cast<double>(c.roundTripMs);
            for (; due >= 500; due -= 500)
            {
                w.onSent(500);
                w.onAck(500, false, (c.start + ms) & 0xFFFFFFFFu, c.roundTripMs);
            }
            if (ms == curve[next].ms)
            {
                ASSERT_NEAR(curveAt(static_cast<double>(ms)), curve[next].bytes, 1.0);
                const double late = curveAt(static_cast<double>(ms) - static_cast<double>(c.roundTripMs));
                EXPECT_LE(w.getSendWindow(), 1.01 * curve[next].bytes) << "at " << ms << " ms";
                EXPECT_GE(w.getSendWindow(), 0.99 * late) << "at " << ms << " ms";
                ++next;
            }
        }
    }
}

// Time in which the client acknowledged nothing (it paused, or nothing was sent) is no time on the
// curve: after 30 s of silence the next acknowledgement grows the window as one a round trip on
// (45 bytes, the curve 0.4 s from its start), not as one 30 s on (250, half a packet: the most an
// acknowledgement may add, half again the window a round trip).
TEST(CongestionWindow, ASilenceIsNoTimeOnTheCurve)
{
    CongestionWindow w = cutAndBackAtTheThreshold();
    w.onSent(500);
    w.onAck(500, false, 1000, 200); // the curve begins
    const uint32_t before = w.getSendWindow();
    w.onSent(500);
    w.onAck(500, false, 31000, 200);
    EXPECT_LE(w.getSendWindow(), before + 100);
}

} // namespace
