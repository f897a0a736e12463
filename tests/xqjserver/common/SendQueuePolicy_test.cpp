#include "ManualClock.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/FanOutReservation.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/SendQueuePolicy.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>

// The send queues' rules on one reader's connection and a clock moved by hand: when a reader is
// stalled, when it is late on what it is sent, and who goes first over a bound.

namespace
{

using xqj::COMMAND;
using xqj::Connection;
using xqj::SendQueuePolicy;
using Verdict = xqj::Connection::QueueVerdict;
using Clock = xqjtest::ManualClock;

constexpr uint64_t kKiB = 1024;

// Whether a fan-out this large is let in now: reserved, and handed back.
bool fits(SendQueuePolicy& policy, uint64_t fanOutBytes, bool heavy = false)
{
    if (!policy.reserve(fanOutBytes, heavy))
        return false;
    policy.release(fanOutBytes);
    return true;
}

class SendQueuePolicyTest : public ::testing::Test
{
protected:
    explicit SendQueuePolicyTest(uint64_t start = 1'000'000) : m_Clock(start)
    {
        reader->setSendBudget(policy);
    }

    // A command of this many bytes (11-byte header) queued for the reader: another client's or
    // the host's, or the answer to one of the reader's own.
    void queue(uint64_t bytes, bool own = false)
    {
        // In packets of at most 100 KiB, which the window lets through as it grows.
        for (; bytes > 100 * kKiB; bytes -= 100 * kKiB)
            queue(100 * kKiB, own);
        auto packet =
            std::make_unique<xqj::OutgoingResendingPacket>(std::string(bytes - 11, 'c'), uint16_t{7});
        if (own)
            packet->setOwnAnswer();
        ASSERT_TRUE(reader->queueOutgoing(std::move(packet)));
    }

    // The reader acknowledges something: it takes what it is sent.
    void ack(uint32_t bytes = 500)
    {
        send(bytes);
        acknowledgeOldest();
    }
    // A command goes out to the reader (its first send now) and waits for its acknowledgement.
    void send(uint32_t bytes = 500)
    {
        reader->addAckWait(COMMAND, m_NextSend++, {m_Resends.emplace(0, nullptr), bytes, 0});
    }
    void acknowledgeOldest()
    {
        xqj::ResendPosition position;
        ASSERT_TRUE(reader->ackReceived(COMMAND, m_NextAck++, position));
    }
    Verdict review() { return reader->reviewQueue(xqj::getTimeMs()); }
    uint64_t late() const { return reader->getLateBytes(); }

    // The reader takes its queue down to `left` bytes, acknowledging as it goes.
    void takeDownTo(uint64_t left)
    {
        for (int acks = 0; acks < 1000 && reader->getQueuedBytes() > left; ++acks)
        {
            ack(64 * 1024);
            while (reader->getQueuedBytes() > left && reader->takeSendablePacket())
            {
            }
        }
        ASSERT_LE(reader->getQueuedBytes(), left);
    }

    Clock m_Clock;
    std::shared_ptr<SendQueuePolicy> policy = std::make_shared<SendQueuePolicy>();
    std::shared_ptr<Connection> reader = std::make_shared<Connection>(
        xqj::EndpointKey::fromIPv4({10, 0, 0, 5}, 50000), 1, nullptr, xqj::SocketAddress{});

private:
    xqj::ResendEntries m_Resends;
    uint16_t m_NextSend = 0;
    uint16_t m_NextAck = 0;
};

TEST_F(SendQueuePolicyTest, WhatWaitedTheLagIsLateUntilItGoesOut)
{
    queue(150 * kKiB);
    Clock::advanceMs(SendQueuePolicy::LAG_MS - 100);
    queue(100 * kKiB);
    ack();
    EXPECT_EQ(review(), Verdict::Keep);
    EXPECT_EQ(late(), 0u);
    Clock::advanceMs(100);
    ack();
    EXPECT_EQ(review(), Verdict::Keep);
    EXPECT_EQ(late(), 150 * kKiB);
    // The late part goes out first.
    takeDownTo(100 * kKiB);
    EXPECT_EQ(late(), 0u);
    Clock::advanceMs(SendQueuePolicy::LAG_MS - 100);
    ack();
    EXPECT_EQ(review(), Verdict::Keep);
    EXPECT_EQ(late(), 100 * kKiB);
    takeDownTo(0);
    EXPECT_EQ(late(), 0u);
}

// A reader that takes, but has more than a backlog of what it did not ask for waiting the lag, is
// given up: it takes less than it is sent. A burst it takes within the lag never counts, nor do
// the answers to its own commands, however long they wait.
TEST_F(SendQueuePolicyTest, AReaderThatTakesWithMoreThanABacklogLateIsGivenUp)
{
    const uint64_t backlog = SendQueuePolicy::BACKLOG_BYTES;
    // A burst of twice the backlog, taken within the lag.
    queue(2 * backlog);
    Clock::advanceMs(SendQueuePolicy::LAG_MS - 1);
    takeDownTo(0);
    Clock::advanceMs(1);
    EXPECT_EQ(review(), Verdict::Keep);

    // Its own answers wait as long as they may.
    queue(2 * backlog, true);
    Clock::advanceMs(2 * SendQueuePolicy::LAG_MS);
    ack();
    EXPECT_EQ(review(), Verdict::Keep);
    EXPECT_EQ(late(), 0u);
    takeDownTo(0);

    // A backlog and a packet more, taken too slowly.
    queue(backlog + 1000);
    for (int tenth = 1; tenth < 40; ++tenth)
    {
        Clock::advanceMs(100);
        ack();
        ASSERT_EQ(review(), Verdict::Keep) << tenth;
    }
    EXPECT_EQ(late(), 0u);
    Clock::advanceMs(100);
    ack();
    EXPECT_EQ(review(), Verdict::Late);
    EXPECT_GT(late(), backlog);
}

TEST_F(SendQueuePolicyTest, AReaderIsStalledByItsOldestCommandInFlightAlone)
{
    const uint64_t floor = SendQueuePolicy::STALL_FLOOR_MS;
    // Nothing in flight: not stalled, however long its queue waited.
    queue(100 * kKiB);
    Clock::advanceMs(2 * floor);
    EXPECT_FALSE(reader->isStalled(xqj::getTimeMs()));
    (void)reader->dropQueued();

    // One command sent and never acknowledged while later ones are: stalled once the floor passed.
    send(500);
    Clock::advanceMs(floor - 1000);
    for (int i = 0; i < 10; ++i)
    {
        send(500);
        Clock::advanceMs(100);
    }
    ASSERT_FALSE(reader->isStalled(xqj::getTimeMs()));
    queue(600 * kKiB);
    Clock::advanceMs(1);
    EXPECT_EQ(review(), Verdict::Keep) << "under its bound";
    EXPECT_TRUE(reader->isStalled(xqj::getTimeMs()));
    EXPECT_EQ(reader->oldestUnacknowledgedMs(xqj::getTimeMs()), floor + 1);
    // It acknowledges the oldest: the next oldest went out 1 s ago.
    acknowledgeOldest();
    EXPECT_EQ(reader->oldestUnacknowledgedMs(xqj::getTimeMs()), 1001u);
    EXPECT_FALSE(reader->isStalled(xqj::getTimeMs()));
}

TEST_F(SendQueuePolicyTest, AReaderThatAcknowledgesWhatItGetsAfterALossIsNotStalled)
{
    // A link 150 ms away: each command is lost once and acknowledged after its resend, for a minute.
    queue(200 * kKiB);
    for (int step = 0; step < 600; ++step)
    {
        send(1000);
        Clock::advanceMs(100);
        acknowledgeOldest();
        ASSERT_EQ(review(), Verdict::Keep) << step;
        ASSERT_FALSE(reader->isStalled(xqj::getTimeMs())) << step;
    }
}

TEST_F(SendQueuePolicyTest, AStalledReaderIsGivenUpAtItsBoundOneThatTakesOnlyOverTwice)
{
    // Taking: it may have twice the bound waiting, as long as it is not late.
    for (uint64_t queued = 0; queued <= 2 * Connection::MAX_QUEUED_BYTES; queued += 100 * kKiB)
        queue(100 * kKiB);
    EXPECT_EQ(review(), Verdict::Keep);
    EXPECT_FALSE(reader->queueOutgoing(
        std::make_unique<xqj::OutgoingResendingPacket>(std::string(1000, 'c'), uint16_t{7})));
    // Stalled over its bound: given up at the review, as stalled.
    send();
    Clock::advanceMs(SendQueuePolicy::STALL_FLOOR_MS + 1);
    EXPECT_EQ(review(), Verdict::Stalled);
}

TEST_F(SendQueuePolicyTest, ALargeFanOutFitsUnderTheBoundAnOrdinaryOneUnderTwiceItLessAQuarter)
{
    // A large fan-out is an eighth of the bound or more.
    SendQueuePolicy small(1000 * kKiB);
    EXPECT_TRUE(fits(small, 1000 * kKiB));
    EXPECT_FALSE(fits(small, 1000 * kKiB + 1));
    EXPECT_FALSE(small.reserve(1000 * kKiB + 1));
    ASSERT_TRUE(small.reserve(900 * kKiB));
    EXPECT_FALSE(small.reserve(125 * kKiB)) << "a large one is reserved under the bound";
    ASSERT_TRUE(small.reserve(100 * kKiB));
    small.release(1000 * kKiB);
    small.add(900 * kKiB);
    EXPECT_FALSE(fits(small, 125 * kKiB));
    EXPECT_TRUE(fits(small, 100 * kKiB)) << "an ordinary command goes on beside a flood";
    small.add(750 * kKiB);
    EXPECT_TRUE(fits(small, 100 * kKiB));
    EXPECT_FALSE(fits(small, 100 * kKiB + 1)) << "a quarter of the bound is left for what is never refused";
    small.remove(1650 * kKiB);
}

TEST_F(SendQueuePolicyTest, AHeavyFanOutFitsUnderTheBoundAnOrdinaryOneBesideIt)
{
    // Of a command that is not ordinary: under the bound, whatever its size.
    SendQueuePolicy small(1000 * kKiB);
    small.add(950 * kKiB);
    EXPECT_FALSE(fits(small, 60 * kKiB, true));
    EXPECT_FALSE(small.reserve(60 * kKiB, true));
    EXPECT_TRUE(small.reserve(60 * kKiB)) << "an ordinary one goes on";
    small.release(60 * kKiB);
    EXPECT_TRUE(small.couldFit(1000 * kKiB, true));
    EXPECT_FALSE(small.couldFit(1000 * kKiB + 1, false)) << "a large one never fits over the bound";
    small.remove(950 * kKiB);
}

TEST(SendQueuePolicyStall, TheTimeToStallGrowsWithTheRoundTripUpToItsCeiling)
{
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, SendQueuePolicy::STALL_FLOOR_MS},
        {1500, 9000},
        {9900, SendQueuePolicy::STALL_CEILING_MS}, // pongs just under 10 s late
        {60'000, SendQueuePolicy::STALL_CEILING_MS},
    };
    for (const auto& [resendTimeout, stalledAfter] : cases)
        EXPECT_EQ(SendQueuePolicy::stalledAfterMs(resendTimeout), stalledAfter) << resendTimeout;
}

TEST_F(SendQueuePolicyTest, WhatARunningCommandQueuesComesOffItsReservation)
{
    const auto small = std::make_shared<SendQueuePolicy>(1000 * kKiB);
    {
        xqj::FanOutReservation running;
        ASSERT_TRUE(small->reserve(600 * kKiB));
        running = xqj::FanOutReservation(small, 600 * kKiB);
        small->addQueued(500 * kKiB); // queued by the command on its thread
        EXPECT_TRUE(fits(*small, 400 * kKiB)) << "500 KiB queued and 100 KiB still reserved";
        EXPECT_FALSE(fits(*small, 400 * kKiB + 1));
        // Sent: out of the queue and into flight, as many bytes as before.
        small->remove(500 * kKiB);
        small->add(500 * kKiB);
        EXPECT_FALSE(fits(*small, 400 * kKiB + 1)) << "what went into flight was counted already";
        // What another thread queues meanwhile is not the command's.
        std::thread([&] { small->addQueued(100 * kKiB); }).join();
        EXPECT_FALSE(fits(*small, 400 * kKiB));
        EXPECT_TRUE(fits(*small, 300 * kKiB));
    }
    EXPECT_TRUE(fits(*small, 400 * kKiB)) << "the rest of the reservation goes with the command";
    small->remove(600 * kKiB);
}

TEST_F(SendQueuePolicyTest, WhatIsInFlightCountsUntilItIsAcknowledged)
{
    const uint64_t before = policy->queued();
    queue(400);
    const uint64_t queued = policy->queued() - before;
    EXPECT_EQ(queued, 400 + SendQueuePolicy::QUEUED_PACKET_OVERHEAD_BYTES);
    ASSERT_TRUE(reader->takeSendablePacket());
    send(400);
    EXPECT_EQ(policy->queued() - before, 400 + SendQueuePolicy::PACKET_OVERHEAD_BYTES)
        << "sent, it waits for its acknowledgement with its resend copy";
    acknowledgeOldest();
    EXPECT_EQ(policy->queued(), before);
}

class SendQueuePolicyAtTheWrap : public SendQueuePolicyTest
{
protected:
    // 8 s before the 32-bit clock comes round.
    SendQueuePolicyAtTheWrap() : SendQueuePolicyTest(0xFFFF'FFFFull - 8000) {}
};

TEST_F(SendQueuePolicyAtTheWrap, StallsAndLagsAreMeasuredAcrossTheWrap)
{
    Clock::advanceMs(8000 - 1000);
    send();
    queue(100 * kKiB);
    Clock::advanceMs(SendQueuePolicy::STALL_FLOOR_MS);
    ASSERT_LT(xqj::getTimeMs(), 10'000u) << "crossed the wrap";
    EXPECT_EQ(review(), Verdict::Keep);
    EXPECT_FALSE(reader->isStalled(xqj::getTimeMs()));
    EXPECT_EQ(late(), 100 * kKiB) << "it waited LAG_MS";
    Clock::advanceMs(1);
    EXPECT_EQ(review(), Verdict::Keep);
    EXPECT_EQ(reader->standing(xqj::getTimeMs()).stalledMs, SendQueuePolicy::STALL_FLOOR_MS + 1);
}

TEST_F(SendQueuePolicyAtTheWrap, WhatWasQueuedJustBeforeTheWrapIsLateOnlyAfterTheWholeLag)
{
    // Queued a second before the clock comes round, reviewed at every half second after it, for a
    // reader that takes: late once LAG_MS has passed, not from the wrap on.
    Clock::advanceMs(8000 - 1000);
    const uint64_t bytes = SendQueuePolicy::BACKLOG_BYTES + 100 * kKiB;
    queue(bytes);
    for (uint64_t waited = 500; waited < SendQueuePolicy::LAG_MS; waited += 500)
    {
        Clock::advanceMs(500);
        ack();
        EXPECT_EQ(review(), Verdict::Keep) << waited << " ms after it was queued";
        EXPECT_EQ(late(), 0u) << waited;
    }
    ASSERT_LT(xqj::getTimeMs(), 10'000u) << "crossed the wrap";
    Clock::advanceMs(500);
    ack();
    EXPECT_EQ(review(), Verdict::Late);
    EXPECT_EQ(late(), bytes);
}

TEST_F(SendQueuePolicyAtTheWrap, TheOrderOfGivingUpHoldsAcrossTheWrap)
{
    // Stalled for 8 s (its command went out before the wrap) against a reader stalled since after.
    send();
    Clock::advanceMs(8000 - SendQueuePolicy::STALL_FLOOR_MS - 11);
    auto fresh = std::make_shared<Connection>(xqj::EndpointKey::fromIPv4({10, 0, 0, 6}, 50000), 2, nullptr,
                                              xqj::SocketAddress{});
    xqj::ResendEntries resends;
    Clock::advanceMs(11);
    fresh->addAckWait(COMMAND, 0, {resends.emplace(0, nullptr), 500, 0});
    Clock::advanceMs(SendQueuePolicy::STALL_FLOOR_MS + 11);
    const uint64_t now = xqj::getTimeMs();
    ASSERT_LT(now, 100u);
    const SendQueuePolicy::Standing a8s = reader->standing(now);
    const SendQueuePolicy::Standing b4s = fresh->standing(now);
    EXPECT_EQ(a8s.stalledMs, 8011u);
    EXPECT_EQ(b4s.stalledMs, SendQueuePolicy::STALL_FLOOR_MS + 11);
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(a8s, b4s));
    EXPECT_FALSE(SendQueuePolicy::givesUpBefore(b4s, a8s));
}

// Where the clock stands as the timer's pass reads it: anywhere, or at its last millisecond
// before the 32-bit wrap, the command going out at 0.
struct PassClock
{
    const char* name;
    uint64_t startMs;
    friend void PrintTo(const PassClock& clock, std::ostream* out) { *out << clock.name; }
};

class SendQueuePolicyPass : public SendQueuePolicyTest, public ::testing::WithParamInterface<PassClock>
{
protected:
    SendQueuePolicyPass() : SendQueuePolicyTest(GetParam().startMs) {}
};

// The timer's pass reads the clock once, and the workers go on sending meanwhile: a command that
// goes out to a reader, or a packet queued for it, a millisecond after the pass read the clock
// has waited no time at all when the pass reviews the reader. Taken as a span of the 32-bit clock
// it would have waited some 49 days: a reader that takes would be stalled and given up over its
// bound, or given up as late.
TEST_P(SendQueuePolicyPass, WhatWentOutAfterThePassReadTheClockHasWaitedNoTime)
{
    const uint64_t passNow = xqj::getTimeMs();
    Clock::advanceMs(1);
    for (uint64_t queued = 0; queued <= Connection::MAX_QUEUED_BYTES; queued += 100 * kKiB)
        queue(100 * kKiB);
    send();

    EXPECT_FALSE(reader->isStalled(passNow));
    EXPECT_EQ(reader->standing(passNow).stalledMs, 0u);
    EXPECT_EQ(reader->oldestUnacknowledgedMs(passNow), 0u);
    EXPECT_EQ(reader->reviewQueue(passNow), Verdict::Keep) << "a reader that takes, over the stalled bound";
    EXPECT_EQ(late(), 0u) << "nothing waited LAG_MS";
}

INSTANTIATE_TEST_SUITE_P(Clock, SendQueuePolicyPass,
                         ::testing::Values(PassClock{"AsItStands", 1'000'000},
                                           PassClock{"AtTheWrap", 0xFFFF'FFFFull}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader as the order of giving up sees it: how long it waited (stalled or not), its
// acknowledgements' lag, what it holds and, of that, others' commands waiting for it.
SendQueuePolicy::Standing standingOf(uint64_t waitedMs, bool stalled, uint64_t ackLagMs, uint64_t held,
                                     uint64_t waiting = 0)
{
    SendQueuePolicy::Standing standing;
    standing.waitedMs = waitedMs;
    standing.stalledMs = stalled ? waitedMs : 0;
    standing.ackLagMs = ackLagMs;
    standing.held = held;
    standing.waiting = waiting;
    return standing;
}

// Stalled readers first, the longest stalled first; then the later by whole seconds, of its wait
// or its acknowledgements' lag, both of what the server heard; then the one more of others'
// commands wait for (not what is in flight to it); then the one holding more.
TEST(SendQueuePolicyOrder, StalledFirstThenTheLaterByWhatTheServerHeardThenTheOneMoreWaitsFor)
{
    struct Case
    {
        const char* what;
        SendQueuePolicy::Standing first;
        SendQueuePolicy::Standing second;
    };
    const Case cases[] = {
        {"stalled longer", standingOf(9000, true, 0, 100'000), standingOf(6100, true, 0, 262'000)},
        {"stalled before any late", standingOf(6100, true, 0, 1000),
         standingOf(19'000, false, 5000, 2'000'000)},
        {"waited longer", standingOf(2500, false, 0, 1000), standingOf(300, false, 50, 259'000)},
        {"its acknowledgements heard late", standingOf(0, false, 4500, 1000),
         standingOf(2500, false, 20, 259'000)},
        {"as late, more waits for it", standingOf(300, false, 900, 100'000, 60'000),
         standingOf(900, false, 20, 400'000, 2000)},
        {"as late, as much waits, holds more", standingOf(300, false, 900, 259'000, 1000),
         standingOf(900, false, 20, 258'000, 1000)},
        {"nothing waited on it yet", standingOf(1200, false, 0, 1000), standingOf(0, false, 0, 50'000)},
    };
    for (const Case& c : cases)
    {
        EXPECT_TRUE(SendQueuePolicy::givesUpBefore(c.first, c.second)) << c.what;
        EXPECT_FALSE(SendQueuePolicy::givesUpBefore(c.second, c.first)) << c.what;
    }
}

TEST(SendQueuePolicyOrder, StalledReadersGoOverTheBoundTakersOnlyOverTwiceItOrForTheirLag)
{
    const SendQueuePolicy::Standing stalled = standingOf(6100, true, 0, 262'000);
    const SendQueuePolicy::Standing taker = standingOf(300, false, 50, 259'000);
    const SendQueuePolicy::Standing trickle = standingOf(2500, false, 50, 1'500'000);
    constexpr uint64_t limit = 1'000'000;
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(stalled, limit + 1, limit));
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(taker, limit + 1, limit));
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(taker, 2 * limit + 1, limit));
    // Room for a command's fan-out is made only while it does not fit under its line: of stalled
    // readers, and under a line over the bound (a small ordinary fan-out's) of readers late the
    // lag on end too. A reader late for less (a pause), or that takes within the lag, stays
    // however much it holds; one late on end stays for a heavy command, or a fan-out of an eighth
    // of the bound.
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(trickle, 3 * limit, limit, 100));
    SendQueuePolicy::Standing lateOnEnd = trickle;
    lateOnEnd.lateForMs = SendQueuePolicy::LAG_MS - 1;
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(lateOnEnd, 3 * limit, limit, 100)) << "late for a pause";
    lateOnEnd.lateForMs = SendQueuePolicy::LAG_MS;
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(lateOnEnd, 3 * limit, limit, 100));
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(lateOnEnd, 3 * limit, limit, 100, true));
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(lateOnEnd, 3 * limit, limit, limit / 8));
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(lateOnEnd, 2 * limit - limit / 4 - 100, limit, 100)) << "fits";
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(taker, 3 * limit, limit, 100));
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(stalled, limit - 10, limit, limit / 4));
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(stalled, limit - limit / 4, limit, limit / 4));
    // An ordinary fan-out's line is twice the bound less a quarter; a heavy sender's, the bound.
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(stalled, limit, limit, 100));
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(stalled, limit, limit, 100, true));
    // One that holds nothing frees nothing, stalled or not, however far over.
    for (const bool isStalled : {false, true})
    {
        SendQueuePolicy::Standing empty = standingOf(9000, isStalled, 0, 0);
        empty.lateForMs = SendQueuePolicy::LAG_MS;
        EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(empty, 3 * limit, limit)) << isStalled;
        EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(empty, 3 * limit, limit, 100)) << isStalled;
    }
}

} // namespace
