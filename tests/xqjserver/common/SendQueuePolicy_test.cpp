#include "ManualClock.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/SendQueuePolicy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// The send queues' rules on one reader's connection and a clock moved by hand: who is charged for
// what waits and for how long, when a reader is stalled, who is held back by a backlog, and who
// goes first over a bound.

namespace
{

using xqj::COMMAND;
using xqj::Connection;
using xqj::FanOutAccount;
using xqj::SendQueuePolicy;
using Refusal = xqj::SendQueuePolicy::Refusal;
using Clock = xqjtest::ManualClock;

constexpr uint64_t kKiB = 1024;

class SendQueuePolicyTest : public ::testing::Test
{
protected:
    explicit SendQueuePolicyTest(uint64_t start = 1'000'000) : m_Clock(start)
    {
        reader->setSendBudget(policy);
    }

    // A command of this many bytes (11-byte header) queued for the reader: another client's
    // (origin), the host's (no origin), or the answer to one of the reader's own.
    void queue(uint64_t bytes, const std::shared_ptr<FanOutAccount>& origin, bool own = false)
    {
        // In packets of at most 100 KiB, which the window lets through as it grows.
        for (; bytes > 100 * kKiB; bytes -= 100 * kKiB)
            queue(100 * kKiB, origin, own);
        auto packet =
            std::make_unique<xqj::OutgoingResendingPacket>(std::string(bytes - 11, 'c'), uint16_t{7});
        if (own)
            packet->setOwnAnswer();
        else
            packet->setOrigin(origin);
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
    bool review() { return reader->reviewQueue(xqj::getTimeMs()); }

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

    static std::shared_ptr<FanOutAccount> sender(const std::string& name)
    {
        return std::make_shared<FanOutAccount>(name);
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

TEST_F(SendQueuePolicyTest, WhatWaitsForOthersIsChargedToItsSenderUntilItGoesOut)
{
    const auto a = sender("client 2");
    for (int i = 0; i < 4; ++i)
        queue(100 * kKiB, a);
    EXPECT_EQ(a->waiting(), 400 * kKiB);
    takeDownTo(200 * kKiB);
    EXPECT_EQ(a->waiting(), 200 * kKiB);
    // Given up: nothing of it waits any more.
    (void)reader->dropQueued();
    EXPECT_EQ(a->waiting(), 0u);

    // More than a sender's share waiting: its next command is refused.
    const auto heavy = sender("client 3");
    queue(SendQueuePolicy::SENDER_WAITING_BYTES + 100, heavy);
    EXPECT_EQ(policy->refusalOf(*heavy), Refusal::OwnFanOut);
    reader.reset();
    EXPECT_EQ(heavy->waiting(), 0u);
    EXPECT_EQ(policy->refusalOf(*heavy), Refusal::None);
}

TEST_F(SendQueuePolicyTest, OnlyTheHeaviestPartsOfABacklogAreHeldBack)
{
    const auto a = sender("client 2");
    const auto b = sender("client 3");
    const auto c = sender("client 4");
    const auto bystander = sender("client 5");
    // Answers to the reader's own commands make no backlog, however many wait.
    queue(600 * kKiB, nullptr, true);
    EXPECT_FALSE(reader->holdsSendersBack());
    queue(4 * kKiB, c);
    EXPECT_FALSE(review());
    EXPECT_EQ(policy->refusalOf(*c), Refusal::None);
    takeDownTo(0);

    queue(500 * kKiB, a);
    queue(6 * kKiB, b);
    queue(4 * kKiB, c);
    queue(20 * kKiB, nullptr); // the host's
    // 530 KiB of others' commands: a alone makes more than half of it; b and c have small shares.
    ASSERT_TRUE(reader->holdsSendersBack());
    EXPECT_EQ(policy->refusalOf(*a), Refusal::Backlog);
    EXPECT_EQ(policy->refusalOf(*b), Refusal::None);
    EXPECT_EQ(policy->refusalOf(*c), Refusal::None);
    EXPECT_EQ(policy->refusalOf(*bystander), Refusal::None);
    EXPECT_EQ(a->lastHolder(), reader->getClientID());
    // b's share grows past what an ordinary command sends: held at once.
    queue(4 * kKiB, b);
    EXPECT_EQ(policy->refusalOf(*b), Refusal::Backlog);
    EXPECT_EQ(policy->refusalOf(*c), Refusal::None);

    // As the reader takes, the hold goes on to half the mark, then ends.
    takeDownTo(400 * kKiB);
    EXPECT_EQ(policy->refusalOf(*a), Refusal::Backlog);
    takeDownTo(200 * kKiB);
    EXPECT_FALSE(reader->holdsSendersBack());
    EXPECT_EQ(policy->refusalOf(*a), Refusal::None);
}

TEST_F(SendQueuePolicyTest, AHoldLastsThroughTheReviewsUntilTheBacklogIsUnderHalfTheMark)
{
    // A reader that takes, at its pace, a backlog of one heavy sender, reviewed as the timer does
    // at every step: the sender stays held from the mark down to half of it, not refused and let
    // go by turns at the mark.
    const auto heavy = sender("client 2");
    queue(600 * kKiB, heavy);
    ASSERT_EQ(policy->refusalOf(*heavy), Refusal::Backlog);
    for (const uint64_t left : {500 * kKiB, 400 * kKiB, 300 * kKiB})
    {
        takeDownTo(left);
        ack();
        EXPECT_FALSE(review());
        EXPECT_TRUE(reader->holdsSendersBack()) << left;
        EXPECT_EQ(policy->refusalOf(*heavy), Refusal::Backlog) << left;
    }
    ASSERT_GT(reader->getOthersQueuedBytes(), SendQueuePolicy::BACKLOG_BYTES / 2);
    takeDownTo(200 * kKiB);
    ack();
    EXPECT_FALSE(review());
    EXPECT_FALSE(reader->holdsSendersBack());
    EXPECT_EQ(policy->refusalOf(*heavy), Refusal::None);
    // Let go, it is held again only over the mark itself.
    queue(200 * kKiB, heavy);
    EXPECT_FALSE(review());
    EXPECT_EQ(policy->refusalOf(*heavy), Refusal::None) << "400 KiB: under the mark";
    queue(200 * kKiB, heavy);
    EXPECT_EQ(policy->refusalOf(*heavy), Refusal::Backlog);
}

TEST_F(SendQueuePolicyTest, AChattyClientIsNotHeldWhereOthersAreTheBacklog)
{
    // The half of what is charged in a backlog is made of shares of 2 KiB or more: a client with a
    // few texts in it goes on, even when it is the only sender of the last seconds.
    const auto chatty = sender("client 2");
    const auto heavy = sender("client 3");
    queue(600 * kKiB, heavy);
    ASSERT_EQ(policy->refusalOf(*heavy), Refusal::Backlog);
    Clock::advanceMs(SendQueuePolicy::LAG_MS);
    ack();
    EXPECT_FALSE(review());
    EXPECT_EQ(heavy->waiting(), 0u) << "what waited LAG_MS is the reader's lag";
    queue(1500, chatty);
    EXPECT_FALSE(review());
    EXPECT_EQ(chatty->waiting(), 1500u);
    EXPECT_EQ(policy->refusalOf(*chatty), Refusal::None);
    EXPECT_EQ(policy->refusalOf(*heavy), Refusal::None);
    queue(3000, heavy);
    EXPECT_FALSE(review());
    EXPECT_EQ(policy->refusalOf(*heavy), Refusal::Backlog) << "its 3 KB make most of the charged part";
    EXPECT_EQ(policy->refusalOf(*chatty), Refusal::None);
}

TEST_F(SendQueuePolicyTest, ABacklogThatIsMostlyTheHostsHoldsNoOneBack)
{
    const auto a = sender("client 2");
    queue(400 * kKiB, nullptr);
    queue(200 * kKiB, a);
    EXPECT_FALSE(reader->holdsSendersBack());
    EXPECT_EQ(policy->refusalOf(*a), Refusal::None);
    // The host's calls charge no one.
    EXPECT_EQ(a->waiting(), 200 * kKiB);
}

TEST_F(SendQueuePolicyTest, WhatWaitsLongerThanTheLagIsTheReadersNotItsSenders)
{
    const auto a = sender("client 2");
    queue(300 * kKiB, a);
    Clock::advanceMs(SendQueuePolicy::LAG_MS - 100);
    queue(200 * kKiB, a);
    ack();
    EXPECT_FALSE(review());
    EXPECT_EQ(a->waiting(), 500 * kKiB);
    Clock::advanceMs(100);
    ack();
    EXPECT_FALSE(review());
    EXPECT_EQ(a->waiting(), 200 * kKiB);
    EXPECT_EQ(reader->standing(xqj::getTimeMs()).lagBytes, 300 * kKiB);
    // The lag goes out first; then the charged part is taken, and its sender with it.
    takeDownTo(200 * kKiB);
    EXPECT_EQ(a->waiting(), 200 * kKiB);
    EXPECT_EQ(reader->standing(xqj::getTimeMs()).lagBytes, 0u);
    takeDownTo(0);
    EXPECT_EQ(a->waiting(), 0u);
}

TEST_F(SendQueuePolicyTest, AReaderIsStalledByItsOldestCommandInFlightAlone)
{
    const auto a = sender("client 2");
    const uint64_t floor = SendQueuePolicy::STALL_FLOOR_MS;
    // Nothing in flight: not stalled, however long its queue waited.
    queue(100 * kKiB, a);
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
    queue(600 * kKiB, a);
    ASSERT_EQ(policy->refusalOf(*a), Refusal::Backlog);
    Clock::advanceMs(1);
    EXPECT_FALSE(review());
    EXPECT_TRUE(reader->isStalled(xqj::getTimeMs()));
    EXPECT_EQ(reader->oldestUnacknowledgedMs(xqj::getTimeMs()), floor + 1);
    // What waits for it is its own: it charges no one and holds no one back, nor does what comes.
    EXPECT_EQ(a->waiting(), 0u);
    EXPECT_EQ(policy->refusalOf(*a), Refusal::None);
    queue(100 * kKiB, a);
    EXPECT_EQ(a->waiting(), 0u);
    EXPECT_EQ(policy->refusalOf(*a), Refusal::None);
    // It acknowledges the oldest: the next oldest went out 1 s ago.
    acknowledgeOldest();
    EXPECT_EQ(reader->oldestUnacknowledgedMs(xqj::getTimeMs()), 1001u);
    EXPECT_FALSE(reader->isStalled(xqj::getTimeMs()));
}

TEST_F(SendQueuePolicyTest, AReaderThatAcknowledgesWhatItGetsAfterALossIsNotStalled)
{
    // A link 150 ms away: each command is lost once and acknowledged after its resend, for a minute.
    const auto a = sender("client 2");
    queue(700 * kKiB, a);
    for (int step = 0; step < 600; ++step)
    {
        send(1000);
        Clock::advanceMs(100);
        acknowledgeOldest();
        ASSERT_FALSE(review()) << step;
        ASSERT_FALSE(reader->isStalled(xqj::getTimeMs())) << step;
    }
}

TEST_F(SendQueuePolicyTest, AStalledReaderIsGivenUpAtItsBoundOneThatTakesOnlyOverTwice)
{
    const auto a = sender("client 2");
    // Taking: it may have twice the bound waiting.
    for (uint64_t queued = 0; queued <= 2 * Connection::MAX_QUEUED_BYTES; queued += 100 * kKiB)
        queue(100 * kKiB, a);
    EXPECT_FALSE(review());
    EXPECT_FALSE(reader->queueOutgoing(
        std::make_unique<xqj::OutgoingResendingPacket>(std::string(1000, 'c'), uint16_t{7})));
    // Stalled over its bound: given up at the review.
    send();
    Clock::advanceMs(SendQueuePolicy::STALL_FLOOR_MS + 1);
    EXPECT_TRUE(review());
}

TEST_F(SendQueuePolicyTest, AStalledReaderOfTheHostsCommandsAloneIsGivenUpAtItsBound)
{
    // Nothing of what waits is a sender's: the reader holds bytes and shares none.
    for (uint64_t queued = 0; queued <= Connection::MAX_QUEUED_BYTES; queued += 100 * kKiB)
        queue(100 * kKiB, nullptr);
    send();
    EXPECT_FALSE(review());
    Clock::advanceMs(SendQueuePolicy::STALL_FLOOR_MS + 1);
    EXPECT_TRUE(review());
}

TEST_F(SendQueuePolicyTest, ALargeFanOutFitsUnderTheBoundAnOrdinaryOneUnderTwiceItLessAQuarter)
{
    // A large fan-out is an eighth of the bound or more.
    SendQueuePolicy small(1000 * kKiB);
    EXPECT_TRUE(small.fits(1000 * kKiB));
    EXPECT_FALSE(small.fits(1000 * kKiB + 1));
    EXPECT_FALSE(small.reserve(1000 * kKiB + 1));
    ASSERT_TRUE(small.reserve(900 * kKiB));
    EXPECT_FALSE(small.reserve(125 * kKiB)) << "a large one is reserved under the bound";
    ASSERT_TRUE(small.reserve(100 * kKiB));
    small.release(1000 * kKiB);
    small.add(900 * kKiB);
    EXPECT_FALSE(small.fits(125 * kKiB));
    EXPECT_TRUE(small.fits(100 * kKiB)) << "an ordinary command goes on beside a flood";
    small.add(750 * kKiB);
    EXPECT_TRUE(small.fits(100 * kKiB));
    EXPECT_FALSE(small.fits(100 * kKiB + 1)) << "a quarter of the bound is left for what is never refused";
    small.remove(1650 * kKiB);
}

TEST_F(SendQueuePolicyTest, AHeavyFanOutFitsUnderTheBoundAnOrdinarySendersBesideIt)
{
    // Of a heavy sender, or not an ordinary command: under the bound, whatever its size.
    SendQueuePolicy small(1000 * kKiB);
    small.add(950 * kKiB);
    EXPECT_FALSE(small.fits(60 * kKiB, true));
    EXPECT_FALSE(small.reserve(60 * kKiB, true));
    EXPECT_TRUE(small.reserve(60 * kKiB)) << "an ordinary sender's goes on";
    small.release(60 * kKiB);
    EXPECT_TRUE(small.couldFit(1000 * kKiB, true));
    EXPECT_FALSE(small.couldFit(1000 * kKiB + 1, false)) << "a large one never fits over the bound";
    small.remove(950 * kKiB);
}

// The review of the heaviest gathers a sender's account from the sender's own connection, which
// a talker's often is with nothing of its own queued or in flight: while its commands wait for
// others, and once more when they went out, so that its mark is cleared.
TEST_F(SendQueuePolicyTest, AQuietSendersAccountIsGatheredWhileItsCommandsWaitAndOnceMoreToClearItsMark)
{
    const auto talker = std::make_shared<Connection>(xqj::EndpointKey::fromIPv4({10, 0, 0, 6}, 50000), 2,
                                                     nullptr, xqj::SocketAddress{});
    std::vector<std::shared_ptr<FanOutAccount>> senders;
    const auto reviewTalker = [&]
    {
        senders.clear();
        EXPECT_FALSE(talker->reviewQueue(xqj::getTimeMs(), &senders));
    };
    const auto account = talker->fanOutAccount();
    reviewTalker();
    EXPECT_TRUE(senders.empty()); // nothing of it waits

    queue(SendQueuePolicy::SENDER_WAITING_BYTES + 100 * kKiB, account);
    reviewTalker();
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders[0], account);
    SendQueuePolicy::markHeaviest(senders);
    EXPECT_TRUE(account->isHeavy());

    takeDownTo(0);
    for (int acks = 0; acks < 100 && account->waiting() != 0; ++acks)
        acknowledgeOldest();
    ASSERT_EQ(account->waiting(), 0u);
    reviewTalker();
    ASSERT_EQ(senders.size(), 1u); // still marked: gathered to be cleared
    SendQueuePolicy::markHeaviest(senders);
    EXPECT_FALSE(account->isHeavy());
    reviewTalker();
    EXPECT_TRUE(senders.empty());
}

TEST(SendQueuePolicyHeaviest, TheHeaviestSendersThatMakeHalfOfWhatIsChargedAreMarked)
{
    constexpr uint64_t kMiB = 1024 * 1024;
    struct Case
    {
        std::vector<uint64_t> waiting;
        std::vector<bool> heavy;
    };
    const Case cases[] = {
        {{3 * kMiB, 2 * kMiB, 3 * kMiB / 2, kMiB / 2, kMiB - 1}, {true, true, false, false, false}},
        {{kMiB, kMiB / 2}, {false, false}}, // no more than a sender's share: none
        {{4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB}, {true, true, false, false}},
        {{0, 300 * kMiB}, {false, true}},
    };
    for (const Case& c : cases)
    {
        std::vector<std::shared_ptr<xqj::FanOutAccount>> senders;
        for (uint64_t waiting : c.waiting)
        {
            senders.push_back(std::make_shared<xqj::FanOutAccount>("s"));
            senders.back()->add(waiting);
            senders.back()->setHeavy(true); // marked at an earlier review
        }
        auto order = senders;
        SendQueuePolicy::markHeaviest(order);
        for (size_t i = 0; i < senders.size(); ++i)
            EXPECT_EQ(senders[i]->isHeavy(), c.heavy[i]) << c.waiting[i];
    }
    // An ordinary command is refused for a backlog it is among the heaviest of, not for its own
    // fan-out; one that is not ordinary for both.
    xqj::FanOutAccount sender("s");
    sender.add(SendQueuePolicy::SENDER_WAITING_BYTES + 1);
    EXPECT_EQ(SendQueuePolicy::refusalOf(sender, true), Refusal::None);
    EXPECT_EQ(SendQueuePolicy::refusalOf(sender, false), Refusal::OwnFanOut);
    sender.hold(3);
    EXPECT_EQ(SendQueuePolicy::refusalOf(sender, true), Refusal::Backlog);
}

// The review sorts the senders while the workers charge and uncharge them: it reads each amount
// once, as a sort whose order changes under it runs past the ends of the list.
TEST(SendQueuePolicyHeaviest, AReviewWhileTheSendersAmountsChangeStaysWithinTheList)
{
    constexpr size_t kSenders = 200;
    std::vector<std::shared_ptr<xqj::FanOutAccount>> senders;
    for (size_t i = 0; i < kSenders; ++i)
    {
        senders.push_back(std::make_shared<xqj::FanOutAccount>("s"));
        senders.back()->add((i % 7) * SendQueuePolicy::SENDER_WAITING_BYTES);
    }
    std::atomic<bool> done{false};
    std::thread worker(
        [&]
        {
            // Each sender's amount rises past the others' and falls back, over and over.
            for (uint64_t n = 0; !done; ++n)
            {
                auto& sender = *senders[(n * 37) % kSenders];
                const uint64_t bytes = ((n * 13) % 11) * SendQueuePolicy::SENDER_WAITING_BYTES;
                sender.add(bytes);
                sender.remove(bytes);
            }
        });
    for (int review = 0; review < 3000; ++review)
    {
        auto order = senders;
        SendQueuePolicy::markHeaviest(order);
        ASSERT_EQ(order.size(), kSenders);
    }
    done = true;
    worker.join();
    for (const auto& sender : senders)
        EXPECT_EQ(sender->waiting() % SendQueuePolicy::SENDER_WAITING_BYTES, 0U);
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
        EXPECT_TRUE(small->fits(400 * kKiB)) << "500 KiB queued and 100 KiB still reserved";
        EXPECT_FALSE(small->fits(400 * kKiB + 1));
        // Sent: out of the queue and into flight, as many bytes as before.
        small->remove(500 * kKiB);
        small->add(500 * kKiB);
        EXPECT_FALSE(small->fits(400 * kKiB + 1)) << "what went into flight was counted already";
        // What another thread queues meanwhile is not the command's.
        std::thread([&] { small->addQueued(100 * kKiB); }).join();
        EXPECT_FALSE(small->fits(400 * kKiB));
        EXPECT_TRUE(small->fits(300 * kKiB));
    }
    EXPECT_TRUE(small->fits(400 * kKiB)) << "the rest of the reservation goes with the command";
    small->remove(600 * kKiB);
}

TEST_F(SendQueuePolicyTest, WhatIsInFlightCountsUntilItIsAcknowledged)
{
    const uint64_t before = policy->queued();
    queue(400, nullptr);
    const uint64_t queued = policy->queued() - before;
    EXPECT_EQ(queued, 400 + SendQueuePolicy::PACKET_OVERHEAD_BYTES);
    ASSERT_TRUE(reader->takeSendablePacket());
    send(400);
    EXPECT_EQ(policy->queued() - before, queued) << "sent, it waits for its acknowledgement";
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
    const auto a = sender("client 2");
    Clock::advanceMs(8000 - 1000);
    send();
    queue(100 * kKiB, a);
    Clock::advanceMs(SendQueuePolicy::STALL_FLOOR_MS);
    ASSERT_LT(xqj::getTimeMs(), 10'000u) << "crossed the wrap";
    EXPECT_FALSE(review());
    EXPECT_FALSE(reader->isStalled(xqj::getTimeMs()));
    EXPECT_EQ(a->waiting(), 0u) << "it waited LAG_MS";
    Clock::advanceMs(1);
    EXPECT_FALSE(review());
    EXPECT_EQ(reader->standing(xqj::getTimeMs()).stalledMs, SendQueuePolicy::STALL_FLOOR_MS + 1);
}

TEST_F(SendQueuePolicyAtTheWrap, WhatWasQueuedJustBeforeTheWrapStaysChargedForTheWholeLag)
{
    // Queued a second before the clock comes round, reviewed at every half second after it: its
    // sender pays, is refused and is held back until LAG_MS has passed, not from the wrap on.
    const auto heavy = sender("client 2");
    Clock::advanceMs(8000 - 1000);
    const uint64_t bytes = SendQueuePolicy::SENDER_WAITING_BYTES + 100 * kKiB;
    queue(bytes, heavy);
    ASSERT_EQ(policy->refusalOf(*heavy), Refusal::OwnFanOut);
    for (uint64_t waited = 500; waited < SendQueuePolicy::LAG_MS; waited += 500)
    {
        Clock::advanceMs(500);
        ack();
        EXPECT_FALSE(review());
        EXPECT_EQ(heavy->waiting(), bytes) << waited << " ms after it was queued";
        EXPECT_EQ(policy->refusalOf(*heavy), Refusal::OwnFanOut) << waited;
        EXPECT_TRUE(heavy->isHeld()) << waited;
    }
    ASSERT_LT(xqj::getTimeMs(), 10'000u) << "crossed the wrap";
    Clock::advanceMs(500);
    ack();
    EXPECT_FALSE(review());
    EXPECT_EQ(heavy->waiting(), 0u) << "it waited LAG_MS: the reader's lag";
    EXPECT_EQ(policy->refusalOf(*heavy), Refusal::None);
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
// it would have waited some 49 days: a reader that takes would be stalled, given up over its
// bound, its senders let go, and what waits for it charged to no one until the next review.
TEST_P(SendQueuePolicyPass, WhatWentOutAfterThePassReadTheClockHasWaitedNoTime)
{
    const auto heavy = sender("client 2");
    const uint64_t passNow = xqj::getTimeMs();
    Clock::advanceMs(1);
    for (uint64_t queued = 0; queued <= Connection::MAX_QUEUED_BYTES; queued += 100 * kKiB)
        queue(100 * kKiB, heavy);
    send();
    ASSERT_TRUE(heavy->isHeld());
    const uint64_t charged = heavy->waiting();

    EXPECT_FALSE(reader->isStalled(passNow));
    EXPECT_EQ(reader->standing(passNow).stalledMs, 0u);
    EXPECT_EQ(reader->oldestUnacknowledgedMs(passNow), 0u);
    EXPECT_FALSE(reader->reviewQueue(passNow)) << "a reader that takes, over the stalled bound: kept";
    EXPECT_TRUE(heavy->isHeld());
    EXPECT_EQ(heavy->waiting(), charged) << "nothing waited LAG_MS";
    queue(kKiB, heavy);
    EXPECT_EQ(heavy->waiting(), charged + kKiB) << "what comes after the review is charged";
}

INSTANTIATE_TEST_SUITE_P(Clock, SendQueuePolicyPass,
                         ::testing::Values(PassClock{"AsItStands", 1'000'000},
                                           PassClock{"AtTheWrap", 0xFFFF'FFFFull}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendQueuePolicyOrder, StalledReadersGoFirstAndTakersOnlyFarOverTheBoundOrForTheirLag)
{
    using Standing = SendQueuePolicy::Standing;
    const Standing stalledLogin{262'000, 4100, 4100, 0, 0};
    const Standing stalledLong{100'000, 9000, 9000, 0, 0};
    const Standing farLogin{259'000, 0, 300, 0, 3000};
    const Standing freshLogin{259'000, 0, 0, 0, 50'000};
    const Standing trickle{1'600'000, 0, 2500, 1'500'000, 320'000};
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(stalledLong, stalledLogin));
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(stalledLogin, farLogin));
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(trickle, farLogin)) << "waited longest for an acknowledgement";
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(farLogin, freshLogin))
        << "nothing of the fresh one waited yet";
    const Standing slowDrain{259'000, 0, 300, 0, 9000};
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(slowDrain, farLogin)) << "then the longest to take its queue";
    // A login that has acknowledged nothing of its answer for 2 s goes before a slow client that
    // takes, held up 5.5 s on a loaded machine.
    Standing silentLogin{2'400'000, 0, 2000, 0, 0};
    silentLogin.tookNothing = true;
    const Standing slowTaker{7'000, 0, 5500, 0, 100};
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(silentLogin, slowTaker));
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(stalledLong, silentLogin));
    constexpr uint64_t limit = 1'000'000;
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(stalledLogin, limit + 1, limit));
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(farLogin, limit + 1, limit));
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(farLogin, 2 * limit + 1, limit));
    // Room for a command's fan-out is made of stalled readers alone, and only while it does not
    // fit under its line: a reader that takes stays, however far behind.
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(trickle, 3 * limit, limit, 100));
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(farLogin, 3 * limit, limit, 100));
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(stalledLogin, limit - 10, limit, limit / 4));
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(stalledLogin, limit - limit / 4, limit, limit / 4));
    // An ordinary fan-out's line is twice the bound less a quarter; a heavy sender's, the bound.
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(stalledLogin, limit, limit, 100));
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(stalledLogin, limit, limit, 100, 0, true));
}

TEST(SendQueuePolicyOrder, AReaderThatTakesAndHoldsLessThanItsLeaveWouldTellTheOthersIsKept)
{
    // A reader of a full house of 1,000 that took all but 40 KB: its leave would queue 1,000
    // notices for the others, more than giving it up frees.
    using Standing = SendQueuePolicy::Standing;
    constexpr uint64_t limit = 1'000'000;
    const uint64_t leave = SendQueuePolicy::leaveOf(999);
    Standing behind{40'000, 0, 5500, 40'000, 300};
    behind.held = 90'000;
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(behind, 3 * limit, limit, 0, leave));
    behind.held = leave + 1;
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(behind, 2 * limit + 1, limit, 0, leave));
    Standing stalled{40'000, 9000, 9000, 0, 0};
    stalled.held = 90'000;
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(stalled, limit + 1, limit, 0, leave)) << "it would only grow";
}

TEST_F(SendQueuePolicyTest, AHoldJustBegunHasAFiniteTimeToDrain)
{
    queue(600 * kKiB, sender("client 2"));
    const SendQueuePolicy::Standing standing = reader->standing(xqj::getTimeMs());
    // Nothing taken yet: counted at its window a round trip (500 bytes in 50 ms).
    EXPECT_EQ(standing.drainMs, 600 * kKiB * 1000 / (500 * 1000 / 50));
}

TEST(SendQueuePolicyLogins, AnAddressWhoseLoginsFanOutBeyondASendersShareWaits)
{
    SendQueuePolicy policy;
    const auto from = xqj::EndpointKey::fromIPv4({192, 0, 2, 7}, 4000);
    const auto sameAddress = xqj::EndpointKey::fromIPv4({192, 0, 2, 7}, 4001);
    const auto other = xqj::EndpointKey::fromIPv4({192, 0, 2, 8}, 4000);
    EXPECT_TRUE(policy.admitsLogin(from));
    auto account = policy.loginAccount(from);
    EXPECT_EQ(account->name(), "the logins from 192.0.2.7");
    EXPECT_EQ(policy.loginAccount(sameAddress), account);
    account->add(SendQueuePolicy::SENDER_WAITING_BYTES + 1);
    EXPECT_FALSE(policy.admitsLogin(sameAddress));
    EXPECT_TRUE(policy.admitsLogin(other));
    account->remove(SendQueuePolicy::SENDER_WAITING_BYTES + 1);
    EXPECT_TRUE(policy.admitsLogin(from));
    // Nothing of its making waits: the account goes, and the table forgets the address.
    account.reset();
    EXPECT_TRUE(policy.admitsLogin(from));
}

TEST(SendQueuePolicyLogins, TheOpeningsThatWaitAreLoggedByAddressAtMostEveryTenSeconds)
{
    SendQueuePolicy policy;
    const auto a = xqj::EndpointKey::fromIPv4({192, 0, 2, 7}, 4000);
    const auto b = xqj::EndpointKey::fromIPv4({192, 0, 2, 8}, 4000);
    const uint64_t start = 0xFFFF'FFFFull - 3000; // across the wrap
    EXPECT_EQ(policy.noteLoginWaited(a, start),
              "dropped 1 openings until the send queues have room for what their logins tell the others: "
              "192.0.2.7 1 "
              "(1 since the server started)");
    EXPECT_EQ(policy.noteLoginWaited(a, start + 1000), "");
    EXPECT_EQ(policy.noteLoginWaited(b, start + 2000), "");
    EXPECT_EQ(policy.flushLoginWaits((start + 9999) & 0xFFFF'FFFFull), "");
    EXPECT_EQ(policy.flushLoginWaits((start + 10'000) & 0xFFFF'FFFFull),
              "dropped 2 openings until the send queues have room for what their logins tell the others: "
              "192.0.2.7 1, 192.0.2.8 1 (3 since the server started)");
    EXPECT_EQ(policy.flushLoginWaits((start + 30'000) & 0xFFFF'FFFFull), "");
}

} // namespace
