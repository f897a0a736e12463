#include "ManualClock.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/SendQueuePolicy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The send queues' rules on one reader's connection and a clock moved by hand: who is charged for
// what waits, who is held back by a backlog and for how long, and who goes first over a bound.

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
        reader->addAckWait(COMMAND, m_NextAck, {m_Resends.emplace(0, nullptr), bytes, 0});
        xqj::ResendPosition position;
        ASSERT_TRUE(reader->ackReceived(COMMAND, m_NextAck++, position));
    }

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
    EXPECT_FALSE(reader->reviewBacklog(xqj::getTimeMs()));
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

TEST_F(SendQueuePolicyTest, AReaderHoldsSendersBackFiveSecondsInAllThenIsGivenUp)
{
    const auto a = sender("client 2");
    // Backlogs taken slowly that end under half the mark and come back: the time held adds up.
    for (int episode = 0; episode < 2; ++episode)
    {
        ack();
        queue(600 * kKiB, a);
        ASSERT_TRUE(reader->holdsSendersBack()) << episode;
        for (int step = 0; step < 4; ++step)
        {
            Clock::advanceMs(500);
            ack();
            EXPECT_FALSE(reader->reviewBacklog(xqj::getTimeMs())) << episode << " " << step;
        }
        takeDownTo(0);
        ASSERT_FALSE(reader->holdsSendersBack());
        Clock::advanceMs(2000);
    }
    // 4 s held, 0.2 s regained: the next backlog holds 1.2 s more, and then the reader is given up.
    ack();
    queue(600 * kKiB, a);
    Clock::advanceMs(1000);
    ack();
    EXPECT_FALSE(reader->reviewBacklog(xqj::getTimeMs()));
    EXPECT_EQ(policy->refusalOf(*a), Refusal::Backlog);
    Clock::advanceMs(200);
    ack();
    EXPECT_TRUE(reader->reviewBacklog(xqj::getTimeMs()));
    EXPECT_EQ(policy->refusalOf(*a), Refusal::None) << "a spent credit holds no one";
}

TEST_F(SendQueuePolicyTest, TheCreditComesBackSlowlyWhileNoOneIsHeld)
{
    const auto a = sender("client 2");
    queue(600 * kKiB, a);
    for (int step = 0; step < 8; ++step)
    {
        Clock::advanceMs(500);
        ack();
        ASSERT_FALSE(reader->reviewBacklog(xqj::getTimeMs()));
    }
    takeDownTo(0);
    // 4 s spent; 20 s without a backlog give 1 s back: 2 s to hold.
    Clock::advanceMs(20'000);
    ack();
    queue(600 * kKiB, a);
    Clock::advanceMs(1900);
    ack();
    EXPECT_FALSE(reader->reviewBacklog(xqj::getTimeMs()));
    Clock::advanceMs(200);
    ack();
    EXPECT_TRUE(reader->reviewBacklog(xqj::getTimeMs()));
}

TEST_F(SendQueuePolicyTest, AReaderThatTakesAtAnOrdinaryLinksPaceSpendsNoCredit)
{
    const auto a = sender("client 2");
    queue(600 * kKiB, a);
    // 150 KB/s (1.2 Mbit/s) for a minute, the heaviest sender held to its pace throughout.
    for (int step = 0; step < 600; ++step)
    {
        Clock::advanceMs(100);
        ack(15'000);
        ASSERT_FALSE(reader->reviewBacklog(xqj::getTimeMs())) << step;
        ASSERT_EQ(policy->refusalOf(*a), Refusal::Backlog) << step;
    }
}

TEST_F(SendQueuePolicyTest, AReaderThatTakesNothingHoldsNoOneBack)
{
    const auto a = sender("client 2");
    queue(600 * kKiB, a);
    ASSERT_TRUE(reader->holdsSendersBack());
    // Taking is measured on the clock: without an acknowledgement for 2 s it holds no one.
    Clock::advanceMs(1500);
    ack();
    Clock::advanceMs(1900);
    EXPECT_FALSE(reader->reviewBacklog(xqj::getTimeMs()));
    EXPECT_EQ(policy->refusalOf(*a), Refusal::Backlog);
    Clock::advanceMs(200);
    EXPECT_FALSE(reader->reviewBacklog(xqj::getTimeMs()));
    EXPECT_EQ(policy->refusalOf(*a), Refusal::None);
}

class SendQueuePolicyAtTheWrap : public SendQueuePolicyTest
{
protected:
    // 8 s before the 32-bit clock comes round.
    SendQueuePolicyAtTheWrap() : SendQueuePolicyTest(0xFFFF'FFFFull - 8000) {}
};

TEST_F(SendQueuePolicyAtTheWrap, TheHoldEndsAfterFiveSecondsAcrossTheWrap)
{
    const auto a = sender("client 2");
    Clock::advanceMs(5000);
    queue(600 * kKiB, a);
    bool givenUp = false;
    uint64_t held = 0;
    for (; held < 20'000 && !givenUp; held += 250)
    {
        Clock::advanceMs(250);
        ack();
        givenUp = reader->reviewBacklog(xqj::getTimeMs());
    }
    EXPECT_LT(xqj::getTimeMs(), 10'000u) << "crossed the wrap";
    EXPECT_TRUE(givenUp);
    EXPECT_EQ(held, 5000u);
}

TEST_F(SendQueuePolicyAtTheWrap, TheOrderOfGivingUpHoldsAcrossTheWrap)
{
    // Taken nothing for 8 s (its queue began before the wrap) against 11 ms after it.
    const auto a = sender("client 2");
    queue(1000, a);
    Clock::advanceMs(8000 - 11);
    auto fresh = std::make_shared<Connection>(xqj::EndpointKey::fromIPv4({10, 0, 0, 6}, 50000), 2, nullptr,
                                              xqj::SocketAddress{});
    Clock::advanceMs(11);
    ASSERT_TRUE(fresh->queueOutgoing(
        std::make_unique<xqj::OutgoingResendingPacket>(std::string(1000, 'c'), uint16_t{8})));
    Clock::advanceMs(11);
    const uint64_t now = xqj::getTimeMs();
    ASSERT_LT(now, 100u);
    const SendQueuePolicy::Standing a8s = reader->standing(now);
    const SendQueuePolicy::Standing b11ms = fresh->standing(now);
    EXPECT_EQ(a8s.takenNothingMs, 8011u);
    EXPECT_EQ(b11ms.takenNothingMs, 11u);
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(a8s, b11ms));
    EXPECT_FALSE(SendQueuePolicy::givesUpBefore(b11ms, a8s));
}

TEST(SendQueuePolicyOrder, TakersGoAfterThoseThatTakeNothingAndOnlyFarOverTheBound)
{
    using Standing = SendQueuePolicy::Standing;
    const Standing stalledLogin{262'000, false, 900, 0};
    const Standing stalledLong{100'000, false, 5000, 0};
    const Standing farLogin{259'000, true, 300, 3000};
    const Standing trickle{1'600'000, true, 100, 320'000};
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(stalledLong, stalledLogin));
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(stalledLogin, farLogin));
    EXPECT_TRUE(SendQueuePolicy::givesUpBefore(trickle, farLogin)) << "longest to take its queue first";
    constexpr uint64_t limit = 1'000'000;
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(stalledLogin, limit + 1, limit));
    EXPECT_FALSE(SendQueuePolicy::isGivenUpOver(farLogin, limit + 1, limit));
    EXPECT_TRUE(SendQueuePolicy::isGivenUpOver(farLogin, 2 * limit + 1, limit));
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

} // namespace
