#include "ManualClock.h"
#include "OverflowingSocket.h"
#include "UnreadSocket.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/SendQueuePolicy.h"
#include "xqjserver/common/TransmissionReceiveBase.h"
#include "xqjserver/common/UDPServer.h"

#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using xqj::COMMAND;
using xqj::COMMAND_LOW;
using xqj::Connection;
using xqj::IncomingPacket;
using StoreResult = xqj::Connection::StoreResult;

std::shared_ptr<Connection> makeConnection()
{
    return std::make_shared<Connection>(xqj::EndpointKey::fromIPv4({10, 0, 0, 5}, 50000), 1, nullptr,
                                        xqj::SocketAddress{});
}

// A received command datagram: 13-byte client header, then the text.
std::unique_ptr<IncomingPacket> command(uint16_t id, const std::string& text, uint8_t flags = 0,
                                        uint8_t type = COMMAND)
{
    std::vector<uint8_t> bytes(13, 0);
    bytes[8] = static_cast<uint8_t>(id >> 8);
    bytes[9] = static_cast<uint8_t>(id);
    bytes[12] = static_cast<uint8_t>(type | flags);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return IncomingPacket::fromBytes(bytes.data(), bytes.size(), 1, {});
}

std::unique_ptr<IncomingPacket> fragment(uint16_t id, const std::string& text, bool flagged)
{
    return command(id, text, flagged ? xqj::PACKET_FLAG_FRAGMENT : 0);
}

// Everything the connection hands out now, as the receive path takes it.
std::vector<std::string> drain(Connection& c, uint8_t type = COMMAND)
{
    std::vector<std::string> out;
    while (auto cmd = c.takeNextCommand(type))
    {
        out.push_back(cmd->getCommandText());
        c.clearCommandInProgress(type);
    }
    return out;
}

// Delivers single commands up to and including the id, so a test can start anywhere.
void deliverUpTo(Connection& c, uint16_t last)
{
    for (uint32_t id = static_cast<uint16_t>(c.getLastDeliveredID(COMMAND) + 1);; ++id)
    {
        ASSERT_EQ(
            c.addSortedPacket(command(static_cast<uint16_t>(id), "x"), COMMAND, static_cast<uint16_t>(id)),
            StoreResult::Stored);
        ASSERT_EQ(drain(c).size(), 1U);
        if (static_cast<uint16_t>(id) == last)
            break;
    }
}

TEST(ConnectionReliability, CommandsAreHandedOutInIdOrder)
{
    auto c = makeConnection();
    EXPECT_EQ(c->addSortedPacket(command(1, "b"), COMMAND, 1), StoreResult::Stored);
    EXPECT_TRUE(drain(*c).empty());
    EXPECT_EQ(c->addSortedPacket(command(0, "a"), COMMAND, 0), StoreResult::Stored);
    EXPECT_EQ(drain(*c), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c->getLastDeliveredID(COMMAND), 1);

    // Delivered or already stored: had it; COMMAND_LOW counts on its own.
    EXPECT_EQ(c->addSortedPacket(command(1, "b"), COMMAND, 1), StoreResult::AlreadyHad);
    EXPECT_EQ(c->addSortedPacket(command(3, "d"), COMMAND, 3), StoreResult::Stored);
    EXPECT_EQ(c->addSortedPacket(command(3, "d"), COMMAND, 3), StoreResult::AlreadyHad);
    EXPECT_EQ(c->addSortedPacket(command(0, "low", 0, COMMAND_LOW), COMMAND_LOW, 0), StoreResult::Stored);
    EXPECT_EQ(drain(*c, COMMAND_LOW), (std::vector<std::string>{"low"}));
}

TEST(ConnectionReliability, OnlyTheNext256IdsAreStored)
{
    auto c = makeConnection(); // last delivered 65535: the window is 0 to 255
    EXPECT_EQ(c->addSortedPacket(command(255, "x"), COMMAND, 255), StoreResult::Stored);
    EXPECT_EQ(c->addSortedPacket(command(256, "x"), COMMAND, 256), StoreResult::Refused);
    EXPECT_EQ(c->addSortedPacket(command(20000, "x"), COMMAND, 20000), StoreResult::Refused);
    EXPECT_EQ(c->addSortedPacket(command(65535, "x"), COMMAND, 65535), StoreResult::AlreadyHad);
}

TEST(ConnectionReliability, DeliveryAcrossTheWrapAndFragmentRuns)
{
    struct Arrival
    {
        uint16_t id;
        std::string text;
        bool flagged;
    };
    struct Case
    {
        const char* name;
        uint16_t deliveredBefore;
        std::vector<Arrival> arrivals;
        std::vector<std::vector<std::string>> handedOutAfterEach;
        uint16_t deliveredAfter;
    };
    const Case cases[] = {
        {"wrap", 65534, {{65535, "a", false}, {0, "b", false}}, {{"a"}, {"b"}}, 0},
        {"wrap out of order", 65534, {{0, "b", false}, {65535, "a", false}}, {{}, {"a", "b"}}, 0},
        {"run out of order", 9, {{12, "3", true}, {10, "1", true}, {11, "2", false}}, {{}, {}, {"123"}}, 12},
        {"run across the wrap",
         65533,
         {{65534, "1", true}, {0, "3", false}, {1, "4", true}, {65535, "2", false}},
         {{}, {}, {}, {"1234"}},
         1},
        {"two-piece run, then a single",
         9,
         {{12, "s", false}, {11, "2", true}, {10, "1", true}},
         {{}, {}, {"12", "s"}},
         12},
    };
    for (const Case& t : cases)
    {
        auto c = makeConnection();
        deliverUpTo(*c, t.deliveredBefore);
        for (size_t i = 0; i < t.arrivals.size(); ++i)
        {
            const Arrival& a = t.arrivals[i];
            ASSERT_EQ(c->addSortedPacket(fragment(a.id, a.text, a.flagged), COMMAND, a.id),
                      StoreResult::Stored)
                << t.name;
            EXPECT_EQ(drain(*c), t.handedOutAfterEach[i]) << t.name << " after " << a.id;
        }
        EXPECT_EQ(c->getLastDeliveredID(COMMAND), t.deliveredAfter) << t.name;
    }
}

TEST(ConnectionReliability, ARunTheJoinRefusesIsDroppedAndTheNextCommandStillComes)
{
    auto c = makeConnection();
    // A compressed run whose block claims a size that does not match what arrived.
    const uint8_t startFlags = xqj::PACKET_FLAG_FRAGMENT | xqj::PACKET_FLAG_COMPRESSED;
    c->addSortedPacket(command(0, std::string("\x44\x30\x05", 3) + "abc", startFlags), COMMAND, 0);
    c->addSortedPacket(command(2, "next"), COMMAND, 2);
    c->addSortedPacket(fragment(1, "def", true), COMMAND, 1);
    EXPECT_EQ(drain(*c), (std::vector<std::string>{"next"}));
    EXPECT_EQ(c->getLastDeliveredID(COMMAND), 2);
}

TEST(ConnectionReliability, OneCommandOfATypeInProgressAtATime)
{
    auto c = makeConnection();
    c->addSortedPacket(command(0, "a"), COMMAND, 0);
    c->addSortedPacket(command(1, "b"), COMMAND, 1);
    c->addSortedPacket(command(0, "low", 0, COMMAND_LOW), COMMAND_LOW, 0);
    auto first = c->takeNextCommand(COMMAND);
    ASSERT_TRUE(first);
    EXPECT_FALSE(c->takeNextCommand(COMMAND));
    EXPECT_TRUE(c->takeNextCommand(COMMAND_LOW));
    c->clearCommandInProgress(COMMAND);
    auto second = c->takeNextCommand(COMMAND);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getCommandText(), "b");
}

// Eight receive threads store one connection's commands in random order, each taking what is
// ready as the receive path does. Ids beyond the ordering window are refused and stored
// again later, as a client resends them.
TEST(ConnectionReliability, ConcurrentStoresDeliverEachCommandOnceInOrder)
{
    constexpr int kThreads = 8;
    constexpr uint16_t kCommands = 2000;
    auto c = makeConnection();
    std::vector<std::vector<uint16_t>> perThread(kThreads);
    for (uint16_t id = 0; id < kCommands; ++id)
        perThread[id % kThreads].push_back(id);

    std::mutex deliveredLock; // guards delivered
    std::vector<uint16_t> delivered;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                std::mt19937 random(static_cast<unsigned>(t));
                std::vector<uint16_t> pending = perThread[t];
                while (!pending.empty())
                {
                    std::shuffle(pending.begin(), pending.end(), random);
                    std::vector<uint16_t> refused;
                    for (uint16_t id : pending)
                    {
                        if (c->addSortedPacket(command(id, std::to_string(id)), COMMAND, id) ==
                            StoreResult::Refused)
                            refused.push_back(id);
                        while (auto cmd = c->takeNextCommand(COMMAND))
                        {
                            {
                                std::lock_guard lock(deliveredLock);
                                delivered.push_back(static_cast<uint16_t>(std::stoi(cmd->getCommandText())));
                            }
                            c->clearCommandInProgress(COMMAND);
                        }
                    }
                    pending.swap(refused);
                    std::this_thread::yield();
                }
            });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(delivered.size(), kCommands);
    for (uint16_t i = 0; i < kCommands; ++i)
        ASSERT_EQ(delivered[i], i);
}

std::unique_ptr<xqj::OutgoingPacket> outgoing(size_t size, uint8_t type = COMMAND)
{
    // A command packet of exactly this many bytes (11-byte header).
    std::string text(size - 11, 'c');
    return std::make_unique<xqj::OutgoingResendingPacket>(text, uint16_t{1},
                                                          static_cast<xqj::PacketType>(type));
}

TEST(ConnectionReliability, WindowAdmitsQueuedCommandsAndGrowsWithAcks)
{
    auto c = makeConnection();
    xqj::ResendEntries queue;
    ASSERT_TRUE(c->queueOutgoing(outgoing(400, COMMAND_LOW)));
    ASSERT_TRUE(c->queueOutgoing(outgoing(400)));
    // COMMAND goes before COMMAND_LOW, and the second 400 bytes wait.
    auto first = c->takeSendablePacket();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getType(), COMMAND);
    EXPECT_FALSE(c->takeSendablePacket());
    EXPECT_EQ(c->getBytesInFlight(), 400U);

    c->addAckWait(COMMAND, 0, {queue.emplace(1000, nullptr), 400, 0});
    EXPECT_TRUE(c->isAwaitingAck(COMMAND, 0));
    xqj::ResendPosition position;
    EXPECT_FALSE(c->ackReceived(COMMAND, 1, position));
    ASSERT_TRUE(c->ackReceived(COMMAND, 0, position));
    EXPECT_EQ(position->first, 1000U);
    EXPECT_EQ(c->getSendWindow(), 900U);
    EXPECT_FALSE(c->isAwaitingAck(COMMAND, 0));
    auto second = c->takeSendablePacket();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getType(), COMMAND_LOW);

    // Resend at 800 in flight with a window of 900: threshold 450, window 1,000 (two packets); the
    // next ack of 400 bytes adds 400 * 400 / 1,000.
    c->addAckWait(COMMAND_LOW, 0, {queue.emplace(2000, nullptr), 400, 0});
    c->addAckWait(COMMAND_LOW, 1, {queue.emplace(2000, nullptr), 400, 0});
    ASSERT_TRUE(c->queueOutgoing(outgoing(400)));
    ASSERT_TRUE(c->takeSendablePacket());
    ASSERT_EQ(c->getBytesInFlight(), 800U);
    EXPECT_FALSE(c->resendAckWait(COMMAND_LOW, 9, queue.end(), 1));
    const auto moved = queue.emplace(3000, nullptr);
    EXPECT_TRUE(c->resendAckWait(COMMAND_LOW, 0, moved, 1));
    EXPECT_EQ(c->getSendWindow(), xqj::CongestionWindow::LOSS_WINDOW);
    ASSERT_TRUE(c->ackReceived(COMMAND_LOW, 0, position));
    EXPECT_EQ(position, moved);
    EXPECT_EQ(c->getSendWindow(), 1160U);

    c->clearAckWaits();
    EXPECT_EQ(c->getBytesInFlight(), 0U);
    EXPECT_FALSE(c->isAwaitingAck(COMMAND_LOW, 1));
}

// A connection whose window grew to 4,500 bytes by eight commands of 500 sent and acknowledged,
// and more commands sent to it, each awaiting its acknowledgement.
struct GrownWindow
{
    std::shared_ptr<Connection> c = makeConnection();
    xqj::ResendEntries queue;
    xqj::ResendPosition position;

    void sendOne(uint16_t id, uint32_t size)
    {
        ASSERT_TRUE(c->queueOutgoing(outgoing(size)));
        ASSERT_TRUE(c->takeSendablePacket());
        c->addAckWait(COMMAND, id, {queue.emplace(id, nullptr), size, 0});
    }
    void grow()
    {
        for (uint16_t id = 0; id < 8; ++id)
        {
            ASSERT_NO_FATAL_FAILURE(sendOne(id, 500));
            ASSERT_TRUE(c->ackReceived(COMMAND, id, position));
        }
        ASSERT_EQ(c->getSendWindow(), 4500U);
    }
    // A resend of the command, at its next back-off.
    bool resend(uint16_t id, uint32_t backoff = 1)
    {
        return c->resendAckWait(COMMAND, id, queue.emplace(0, nullptr), backoff);
    }
};

// The window shrinks once for a round of losses: a command sent before the last reduction and
// resent is of that round; one first sent, or resent, after it starts the next when it is lost.
TEST(ConnectionReliability, CommandsLostInOneRoundShrinkTheWindowOnce)
{
    GrownWindow w;
    ASSERT_NO_FATAL_FAILURE(w.grow());
    auto& c = w.c;
    ASSERT_NO_FATAL_FAILURE(w.sendOne(8, 200));
    ASSERT_NO_FATAL_FAILURE(w.sendOne(9, 200));
    constexpr uint32_t kCut = xqj::CongestionWindow::LOSS_WINDOW;
    ASSERT_TRUE(w.resend(8));
    EXPECT_EQ(c->getSendWindow(), kCut);
    ASSERT_TRUE(c->ackReceived(COMMAND, 8, w.position));
    EXPECT_EQ(c->getSendWindow(), 1200U) << "slow start up to 0.7 of 4500";
    ASSERT_TRUE(w.resend(9));
    EXPECT_EQ(c->getSendWindow(), 1200U) << "sent before the reduction: the same round";
    ASSERT_NO_FATAL_FAILURE(w.sendOne(10, 200));
    ASSERT_TRUE(w.resend(10));
    EXPECT_EQ(c->getSendWindow(), kCut) << "first sent after the reduction: a new round";
    ASSERT_TRUE(c->ackReceived(COMMAND, 10, w.position));
    ASSERT_EQ(c->getSendWindow(), 1040U) << "avoidance over 0.7 of 1200";
    ASSERT_TRUE(w.resend(9, 2));
    EXPECT_EQ(c->getSendWindow(), 1040U) << "resent before the last reduction: that round";
    ASSERT_TRUE(w.resend(9, 3));
    EXPECT_EQ(c->getSendWindow(), kCut) << "resent since, and lost again";
    EXPECT_EQ(c->getSlowStartThreshold(), 840U) << "lost again: the threshold its first loss set stays";
    c->clearAckWaits();
}

// A time-out drops the window to two packets. An acknowledgement of a command sent before that
// cut and not resent since (the client took what went after the lost one, as after a pause that
// overran its socket) brings it up to the threshold, 0.7 of it; a resend's does not. A pause
// long enough for the resend to time out too drops the window to two packets again, but not its
// threshold: the client's first acknowledgements after it still bring the window up to it.
TEST(ConnectionReliability, AnAcknowledgementOfACommandSentBeforeATimeOutsCutBringsTheWindowToTheThreshold)
{
    struct Case
    {
        const char* what;
        uint16_t acknowledged;
        bool resentAgain;
        uint32_t window;
        bool resentOnceThereWasRoom = false; // its acknowledgement may be of the copy before the cut
    };
    const Case cases[] = {
        {"the resend", 8, false, 1400U},                             // slow start: 1,000 and 400
        {"sent before the cut", 9, false, 3150U + 400 * 400 / 3150}, // 0.7 of 4,500, and avoidance
        {"sent before the cut, the resend lost again", 9, true, 3150U + 400 * 400 / 3150},
        {"sent before the cut, resent once there was room", 9, false, 3150U + 400 * 400 / 3150, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        GrownWindow w;
        ASSERT_NO_FATAL_FAILURE(w.grow());
        for (uint16_t id = 8; id < 11; ++id)
            ASSERT_NO_FATAL_FAILURE(w.sendOne(id, 400));
        ASSERT_TRUE(w.resend(8));
        ASSERT_EQ(w.c->getSendWindow(), xqj::CongestionWindow::LOSS_WINDOW);
        ASSERT_FALSE(w.c->presumeLost(COMMAND, 9)) << "no room to go again beside the resend";
        if (c.resentAgain)
        {
            (void)w.c->presumeLost(COMMAND, 10); // it could go again: it is held for the test
            ASSERT_TRUE(w.resend(8, 2));
            ASSERT_EQ(w.c->getSendWindow(), xqj::CongestionWindow::LOSS_WINDOW);
            EXPECT_EQ(w.c->getSlowStartThreshold(), 3150U);
        }
        if (c.resentOnceThereWasRoom)
        {
            ASSERT_TRUE(w.resend(9));
        }
        ASSERT_TRUE(w.c->ackReceived(COMMAND, c.acknowledged, w.position));
        EXPECT_EQ(w.c->getSendWindow(), c.window);
        w.c->clearAckWaits();
    }
}

// An acknowledgement names the oldest command awaited whose last copy went half a second or more
// before the acknowledged one's first send, its time-out come or not: sent once, while the client's
// acknowledgements came in the order of the sends (but for commands sent together, as two workers
// may take their acknowledgements); once one came after that of a command first sent half a second
// after it, only one resent (a first loss is then its time-out's to find). Never one presumed lost
// already, nor a copy sent later.
TEST(ConnectionReliability, AnAcknowledgementNamesTheOldestCommandThatWentHalfASecondBeforeIt)
{
    constexpr uint64_t kAfter = Connection::LOST_BEFORE_ACKED_MS;
    for (const bool acrossTheWrap : {false, true})
    {
        SCOPED_TRACE(acrossTheWrap ? "across the clock's wrap" : "");
        xqjtest::ManualClock clock;
        if (acrossTheWrap)
            xqjtest::ManualClock::setBeforeWrap(300);
        GrownWindow w;
        ASSERT_NO_FATAL_FAILURE(w.grow());
        const auto resend = [&](uint16_t id)
        {
            ASSERT_TRUE(w.c->presumeLost(COMMAND, id));
            ASSERT_TRUE(w.c->resendAckWait(COMMAND, id, w.queue.emplace(id, nullptr), 1));
        };
        // The id whose entry the acknowledgement names, or -1.
        const auto named = [&](uint16_t acknowledged)
        {
            std::optional<xqj::ResendPosition> lost;
            EXPECT_TRUE(w.c->ackReceived(COMMAND, acknowledged, w.position, xqj::getTimeMs(), &lost));
            return lost ? static_cast<int>((*lost)->first) : -1;
        };
        ASSERT_NO_FATAL_FAILURE(w.sendOne(8, 400));
        ASSERT_NO_FATAL_FAILURE(w.sendOne(9, 400));
        xqjtest::ManualClock::advanceMs(kAfter - 1);
        ASSERT_NO_FATAL_FAILURE(w.sendOne(10, 400));
        xqjtest::ManualClock::advanceMs(1);
        for (uint16_t id = 11; id < 15; ++id)
            ASSERT_NO_FATAL_FAILURE(w.sendOne(id, 400));
        EXPECT_EQ(named(10), -1) << "8 went less than half a second before 10";
        EXPECT_EQ(named(12), 8) << "sent once, the acknowledgements in order";
        EXPECT_EQ(named(11), 8) << "11 went with 12";
        EXPECT_EQ(named(9), -1) << "9 went with 8";
        EXPECT_EQ(named(13), -1) << "sent once, and 9's acknowledgement came after 12's";

        ASSERT_NO_FATAL_FAILURE(resend(8));
        xqjtest::ManualClock::advanceMs(kAfter - 1);
        for (uint16_t id = 15; id < 18; ++id)
            ASSERT_NO_FATAL_FAILURE(w.sendOne(id, 400));
        EXPECT_EQ(named(14), -1) << "8's copy went after 14";
        EXPECT_EQ(named(15), -1) << "8's copy went less than half a second before 15";
        xqjtest::ManualClock::advanceMs(1);
        ASSERT_NO_FATAL_FAILURE(w.sendOne(18, 400));
        EXPECT_EQ(named(18), 8);
        (void)w.c->presumeLost(COMMAND, 8); // its due came: it waits to go again
        EXPECT_EQ(named(16), -1) << "presumed lost already";
        w.c->clearAckWaits();
    }
}

// A resend held back for room waits on the server only up to the client's last acknowledgement:
// a reader that took a command sent after it once the hold began, and then nothing, is stalled
// while that resend is still held, as one that took nothing would be.
TEST(ConnectionReliability, AHeldResendIsTheServersWaitOnlyUpToTheClientsLastAcknowledgement)
{
    xqjtest::ManualClock clock;
    GrownWindow w;
    ASSERT_NO_FATAL_FAILURE(w.grow());
    ASSERT_NO_FATAL_FAILURE(w.sendOne(8, 400));
    ASSERT_NO_FATAL_FAILURE(w.sendOne(9, 400));
    xqjtest::ManualClock::advanceMs(500);
    for (uint16_t id = 10; id < 19; ++id)
        ASSERT_NO_FATAL_FAILURE(w.sendOne(id, 400));
    // Both time out: the first goes again and cuts the window, the second waits for room.
    xqjtest::ManualClock::advanceMs(500);
    ASSERT_TRUE(w.c->presumeLost(COMMAND, 8));
    ASSERT_TRUE(w.resend(8));
    ASSERT_FALSE(w.c->presumeLost(COMMAND, 9));
    xqjtest::ManualClock::advanceMs(50);
    ASSERT_TRUE(w.c->ackReceived(COMMAND, 8, w.position));
    ASSERT_TRUE(w.c->ackReceived(COMMAND, 18, w.position));

    xqjtest::ManualClock::advanceMs(xqj::SendQueuePolicy::STALL_CEILING_MS + 1000);
    ASSERT_FALSE(w.c->presumeLost(COMMAND, 9)) << "still held";
    EXPECT_TRUE(w.c->isStalled(xqj::getTimeMs()));
    w.c->clearAckWaits();
}

// A cut whose resends each came twice (the first send and the resend both reached the client) is
// undone, but only while the second acknowledgements come in the time a needless resend's would:
// one later, or one missing, had a resend that may have been needed. The acknowledgement of an id
// never sent shows nothing, however many resends are watched.
TEST(ConnectionReliability, AResendShownNeedlessCountsOnlyWithinItsWatch)
{
    struct Case
    {
        const char* what;
        std::vector<uint16_t> again; // the ids acknowledged a second time, in turn
        uint64_t laterMs;            // before the second of them
        bool undone;
    };
    const Case cases[] = {
        {"both again, soon", {8, 9}, 50, true},
        {"one again", {8}, 50, false},
        {"the second one again after its watch", {8, 9}, 60000, false},
        {"ids never sent", {40000, 40001}, 50, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        xqjtest::ManualClock clock;
        GrownWindow w;
        ASSERT_NO_FATAL_FAILURE(w.grow());
        // Two hundred resends watched beside them.
        for (uint16_t id = 8; id < 208; ++id)
            ASSERT_NO_FATAL_FAILURE(w.sendOne(id, 20));
        xqjtest::ManualClock::advanceMs(1000);
        for (uint16_t id = 8; id < 208; ++id)
            ASSERT_TRUE(w.resend(id));
        ASSERT_EQ(w.c->getSendWindow(), xqj::CongestionWindow::LOSS_WINDOW);
        xqjtest::ManualClock::advanceMs(100);
        for (uint16_t id = 8; id < 208; ++id)
            ASSERT_TRUE(w.c->ackReceived(COMMAND, id, w.position));
        for (uint16_t id = 10; id < 208; ++id)
            w.c->repeatedAck(COMMAND, id);
        ASSERT_LT(w.c->getSendWindow(), 4500U) << "two resends not yet shown needless";
        for (size_t i = 0; i < c.again.size(); ++i)
        {
            if (i != 0)
                xqjtest::ManualClock::advanceMs(c.laterMs);
            w.c->repeatedAck(COMMAND, c.again[i]);
        }
        if (c.undone)
            EXPECT_GE(w.c->getSendWindow(), 4500U);
        else
            EXPECT_LT(w.c->getSendWindow(), 4500U);
    }
}

TEST(ConnectionReliability, QueueOverflowIsReported)
{
    // A client that acknowledges (here: has nothing in flight) may have twice the bound waiting.
    auto c = makeConnection();
    uint64_t queued = 0;
    while (queued <= 2 * Connection::MAX_QUEUED_BYTES)
    {
        ASSERT_TRUE(c->queueOutgoing(outgoing(500)));
        queued += 500;
    }
    EXPECT_FALSE(c->queueOutgoing(outgoing(500)));
    // Sending frees room again.
    ASSERT_TRUE(c->takeSendablePacket());
    EXPECT_TRUE(c->queueOutgoing(outgoing(500)));
}

TEST(ConnectionReliability, QueuedBytesAreCountedForTheServerAndTheProcessUntilSentOrDropped)
{
    // Each packet counts with its overhead in the queue besides its bytes.
    constexpr uint64_t kPacket = 400 + xqj::SendQueuePolicy::QUEUED_PACKET_OVERHEAD_BYTES;
    auto budget = std::make_shared<xqj::SendQueuePolicy>(3 * kPacket + kPacket / 2);
    const uint64_t processBefore = xqj::SendQueuePolicy::processQueued();
    auto c = makeConnection();
    ASSERT_TRUE(c->queueOutgoing(outgoing(400)));
    c->setSendBudget(budget); // what was queued before counts from now on
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c->queueOutgoing(outgoing(400)));
    EXPECT_EQ(budget->queued(), 4 * kPacket);
    EXPECT_EQ(xqj::SendQueuePolicy::processQueued() - processBefore, 4 * kPacket);
    EXPECT_TRUE(budget->isServerOver());

    ASSERT_TRUE(c->takeSendablePacket()); // within the first window of 500 bytes
    EXPECT_EQ(budget->queued(), 3 * kPacket);
    EXPECT_FALSE(budget->isServerOver());
    EXPECT_EQ(c->dropQueued(), 1200U);
    EXPECT_EQ(c->getQueuedBytes(), 0U);
    EXPECT_EQ(budget->queued(), 0U);

    ASSERT_TRUE(c->queueOutgoing(outgoing(400)));
    c.reset(); // a connection that goes with commands queued takes its count along
    EXPECT_EQ(budget->queued(), 0U);
    EXPECT_EQ(xqj::SendQueuePolicy::processQueued(), processBefore);
}

// A reader begins a catch-up once more of others' commands wait for it than its share of the
// margin: 64 KiB on a server of few clients, less on a crowded one, so that the readers' margins
// together stay within a quarter of the server's bound however many log in; 4 KiB at least.
TEST(ConnectionReliability, ACatchUpBeginsAtTheReadersShareOfItsServersMargin)
{
    struct Case
    {
        uint64_t clients;
        uint64_t margin;
    };
    for (const Case c : {Case{10, 64 * 1024}, Case{1000, 16'777}, Case{32'768, 4096}})
    {
        SCOPED_TRACE(c.clients);
        auto budget = std::make_shared<xqj::SendQueuePolicy>();
        auto reader = makeConnection();
        reader->setSendBudget(budget);
        ASSERT_TRUE(reader->queueOutgoing(outgoing(400)));
        ASSERT_TRUE(reader->takeSendablePacket()); // its first window, unacknowledged
        uint64_t waiting = 0;
        while (waiting + 100 <= c.margin)
        {
            ASSERT_TRUE(reader->queueOutgoing(outgoing(100)));
            waiting += 100;
        }
        ASSERT_EQ(reader->getOthersQueuedBytes(), waiting);
        EXPECT_FALSE(reader->isOverCatchUpMargin(c.clients));
        ASSERT_TRUE(reader->queueOutgoing(outgoing(100)));
        EXPECT_TRUE(reader->isOverCatchUpMargin(c.clients));
        // Behind only on what waited as its catch-up was told.
        EXPECT_FALSE(reader->isBehind());
        reader->markCatchUpTold();
        EXPECT_TRUE(reader->isBehind());
        if (c.margin > xqj::Connection::MIN_CATCH_UP_BYTES)
        {
            EXPECT_LE(c.clients * c.margin, budget->serverLimit() / 4);
        }
    }
}

TEST(ConnectionReliability, CommandBudgetAllowsABurstThenDrainsAtItsRate)
{
    auto c = makeConnection();
    bool first = false;
    const auto take = [&](uint64_t now) { return c->takeCommandPoints(now, 1, 5, 150, first); };
    const uint64_t t0 = 1'000'000;
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(take(t0)) << i;
    EXPECT_FALSE(take(t0));
    EXPECT_TRUE(first) << "the first refusal is the one to log";
    EXPECT_FALSE(take(t0 + 199));
    EXPECT_FALSE(first) << "and only that one";
    EXPECT_TRUE(take(t0 + 200)) << "a point drains in a fifth of a second";
    EXPECT_FALSE(take(t0 + 200));
    int taken = 0;
    while (take(t0 + 1200))
        ++taken;
    EXPECT_EQ(taken, 5) << "five a second";
    // Idle long enough, the whole burst is there again; a clock set back counts as long idle, as
    // every span on the clock does.
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(take(t0 + 60'000)) << i;
    EXPECT_FALSE(take(t0 + 60'000));
    EXPECT_TRUE(take(t0 + 30'000));
    // Block 0: no budget.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(c->takeCommandPoints(t0 + 60'000, 1000, 5, 0, first));
}

TEST(ConnectionReliability, CommandBudgetChargesACommandItsPointsAndTheWholeBlockAtMost)
{
    auto c = makeConnection();
    bool first = false;
    const uint64_t t0 = 1'000'000;
    const auto take = [&](uint64_t now, uint32_t points)
    { return c->takeCommandPoints(now, points, 5, 150, first); };
    ASSERT_TRUE(take(t0, 100));
    EXPECT_FALSE(take(t0, 51));
    EXPECT_TRUE(take(t0, 50));
    EXPECT_FALSE(take(t0 + 199, 0)) << "a command costs a point at least";
    EXPECT_TRUE(take(t0 + 200, 0));
    // A command dearer than the block goes once the budget is empty, costing the whole block.
    EXPECT_FALSE(take(t0 + 29'999, 1000));
    EXPECT_TRUE(take(t0 + 30'200, 1000));
    EXPECT_FALSE(take(t0 + 30'399, 1));
    EXPECT_TRUE(take(t0 + 30'400, 1));
}

TEST(ConnectionReliability, ClosingCompletion)
{
    xqjtest::ManualClock clock(50000);
    struct Case
    {
        const char* name;
        std::vector<std::pair<uint16_t, uint32_t>> commandWaits; // id, generation
        bool complete;
    };
    const Case cases[] = {
        {"nothing waits", {}, true},
        {"only the very first command", {{0, 0}}, true},
        {"id 0 of a later generation", {{0, 1}}, false},
        {"another command", {{5, 0}}, false},
        {"the first and another", {{0, 0}, {1, 0}}, false},
    };
    for (const Case& t : cases)
    {
        auto c = makeConnection();
        xqj::ResendEntries queue;
        for (const auto& [id, generation] : t.commandWaits)
            c->addAckWait(COMMAND, id, {queue.emplace(0, nullptr), 100, generation});
        c->addAckWait(COMMAND_LOW, 3, {queue.emplace(0, nullptr), 100, 0});
        EXPECT_FALSE(c->isClosingComplete()) << t.name;
        c->beginClosing();
        EXPECT_TRUE(c->isClosing());
        EXPECT_FALSE(c->isAwaitingAck(COMMAND_LOW, 3)) << t.name;
        EXPECT_EQ(c->getBytesInFlight(), 0U);
        EXPECT_EQ(c->isClosingComplete(), t.complete) << t.name;
    }

    auto c = makeConnection();
    const uint64_t start = xqj::getTimeMs();
    EXPECT_FALSE(c->isClosingExpired(start + 10000));
    c->beginClosing();
    EXPECT_FALSE(c->isClosingExpired(start + 5000));
    EXPECT_TRUE(c->isClosingExpired(start + 5001));
    EXPECT_TRUE(c->isClosingExpired(start - 1)); // the clock went back
}

// An acknowledgement read long after it came counts when it came: the command round trip runs
// to its arrival. Taken to the read, a reader the server heard late would pass for one behind a
// slow line, whose stall is judged only after six of its round trips.
TEST(ConnectionReliability, AnAcknowledgementReadLateCountsWhenItCame)
{
    xqjtest::ManualClock clock;
    auto c = makeConnection();
    xqj::ResendEntries queue;
    const uint64_t sent = xqj::getTimeMs();
    c->addAckWait(COMMAND, 0, {queue.emplace(0, nullptr), 100, 0});
    xqjtest::ManualClock::advanceMs(7000);
    xqj::ResendPosition position;
    ASSERT_TRUE(c->ackReceived(COMMAND, 0, position, sent + 200));

    c->addAckWait(COMMAND, 1, {queue.emplace(0, nullptr), 100, 0});
    xqjtest::ManualClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS);
    EXPECT_FALSE(c->isStalled(xqj::getTimeMs()));
    xqjtest::ManualClock::advanceMs(1);
    EXPECT_TRUE(c->isStalled(xqj::getTimeMs())) << "a round trip of 200 ms, not of the 7 s it was read after";
}

// Karn's rule: the acknowledgement of a resent command may answer any of its sends, so it is no
// round-trip sample and the back-off holds until a command sent once is acknowledged. A client on
// a 50 ms link pauses for 3 s: the command sent meanwhile is resent, then acknowledged. Taken as
// a sample, those 3 s would set the next lost command some 3 s of wait before its resend.
TEST(ConnectionReliability, AResentCommandsAcknowledgementIsNoRoundTripAndKeepsTheBackOff)
{
    xqjtest::ManualClock clock;
    auto c = makeConnection();
    xqj::ResendEntries queue;
    xqj::ResendPosition position;
    for (int i = 0; i < 6; ++i)
        c->addPingSample(50);
    uint16_t next = 0;
    const auto sendOnceAndTake = [&]
    {
        c->addAckWait(COMMAND, next, {queue.emplace(0, nullptr), 100, 0});
        xqjtest::ManualClock::advanceMs(50);
        ASSERT_TRUE(c->ackReceived(COMMAND, next++, position));
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(sendOnceAndTake());
    const int32_t onTheLink = c->getResendTimeout(0);
    ASSERT_LT(onTheLink, 300);

    // The pause: the command is resent at each backed-off time-out until 3 s have passed.
    const uint16_t paused = next++;
    c->addAckWait(COMMAND, paused, {queue.emplace(0, nullptr), 100, 0});
    uint32_t backoff = 0;
    for (uint64_t waited = 0; waited < 3000;)
    {
        const auto timeout = static_cast<uint64_t>(c->getResendTimeout(static_cast<int32_t>(backoff)));
        xqjtest::ManualClock::advanceMs(timeout);
        waited += timeout;
        ASSERT_TRUE(c->resendAckWait(COMMAND, paused, queue.emplace(0, nullptr), ++backoff));
    }
    ASSERT_GE(backoff, 3U);
    xqjtest::ManualClock::advanceMs(50);
    ASSERT_TRUE(c->ackReceived(COMMAND, paused, position));
    EXPECT_EQ(c->getResendTimeout(0), onTheLink) << "the resent command's wait is no sample";
    EXPECT_EQ(c->getResendBackoff(), backoff)
        << "the back-off holds until a command sent once is acknowledged";

    // The next command sent once ends the back-off; the one after it waits for its resend as long
    // as on the link before the pause.
    ASSERT_NO_FATAL_FAILURE(sendOnceAndTake());
    EXPECT_EQ(c->getResendBackoff(), 0U);
    EXPECT_LE(c->getResendTimeout(0), onTheLink);
}

// A client is judged by its oldest command in flight. Acknowledgements come in any order, and the
// ids go round: after the oldest is acknowledged, the next oldest is the next id sent, not the
// lowest id.
TEST(ConnectionReliability,
     TheOldestCommandInFlightIsFollowedThroughAcknowledgementsInAnyOrderAcrossTheIdWrap)
{
    xqjtest::ManualClock clock;
    auto c = makeConnection();
    xqj::ResendEntries queue;
    (void)c->reservePacketIDs(COMMAND, 65531);
    // Ids 65531 to 5, a second apart.
    std::vector<uint16_t> ids;
    std::map<uint16_t, uint64_t> sentAt;
    for (int i = 0; i < 11; ++i)
    {
        const uint16_t id = c->reserveCommandIDs(COMMAND, 1)->id;
        ids.push_back(id);
        sentAt[id] = xqj::getTimeMs();
        c->addAckWait(COMMAND, id, {queue.emplace(0, nullptr), 100, 0});
        xqjtest::ManualClock::advanceMs(1000);
    }
    ASSERT_EQ(ids.front(), 65531);
    ASSERT_EQ(ids.back(), 5);
    const auto oldestIs = [&](uint16_t id)
    { return c->oldestUnacknowledgedMs(xqj::getTimeMs()) == xqj::msSince(xqj::getTimeMs(), sentAt[id]); };
    const auto ack = [&](uint16_t id)
    {
        xqj::ResendPosition position;
        ASSERT_TRUE(c->ackReceived(COMMAND, id, position));
    };
    EXPECT_TRUE(oldestIs(65531));
    ASSERT_NO_FATAL_FAILURE(ack(65534));
    EXPECT_TRUE(oldestIs(65531)) << "a later one acknowledged first";
    ASSERT_NO_FATAL_FAILURE(ack(65531));
    EXPECT_TRUE(oldestIs(65532));
    ASSERT_NO_FATAL_FAILURE(ack(65532));
    ASSERT_NO_FATAL_FAILURE(ack(65533));
    EXPECT_TRUE(oldestIs(65535)) << "past the one acknowledged before";
    ASSERT_NO_FATAL_FAILURE(ack(65535));
    EXPECT_TRUE(oldestIs(0)) << "round the wrap";
    const uint16_t next = c->reserveCommandIDs(COMMAND, 1)->id;
    sentAt[next] = xqj::getTimeMs();
    c->addAckWait(COMMAND, next, {queue.emplace(0, nullptr), 100, 0});
    EXPECT_TRUE(oldestIs(0)) << "a newer one sent";
    for (const uint16_t id : {4, 0, 2, 1, 3})
        ASSERT_NO_FATAL_FAILURE(ack(id));
    EXPECT_TRUE(oldestIs(5));
    ASSERT_NO_FATAL_FAILURE(ack(5));
    EXPECT_TRUE(oldestIs(next));
    ASSERT_NO_FATAL_FAILURE(ack(next));
    EXPECT_EQ(c->oldestUnacknowledgedMs(xqj::getTimeMs()), 0U);
}

// While a datagram waits unread in the server's socket, the acknowledgement may be there too:
// the time the server is behind does not count against a reader, however long it lasts. Once
// the server has caught up, the reader is judged by its whole wait; and a reader stalled before
// the server fell behind is judged stalled all along. The spans cross the clock's wrap as well.
TEST(ConnectionReliability, AReaderIsNotStalledForTheTimeTheServerIsBehind)
{
    const uint64_t floor = xqj::SendQueuePolicy::STALL_FLOOR_MS;
    struct Case
    {
        const char* name;
        uint64_t behindFrom; // after the send
        bool stalledWhileBehind;
    };
    const Case cases[] = {
        {"behind from 4 s into the wait", 4000, false},
        {"behind from the send on", 0, false},
        {"behind from a second after the floor", floor + 1000, true},
    };
    for (const bool atWrap : {false, true})
        for (const Case& t : cases)
        {
            SCOPED_TRACE(std::string(t.name) + (atWrap ? ", across the wrap" : ""));
            xqjtest::ManualClock clock;
            if (atWrap)
                xqjtest::ManualClock::setBeforeWrap(t.behindFrom + 1000);
            xqjtest::UnreadSocket unread;
            auto c = std::make_shared<Connection>(xqj::EndpointKey::fromIPv4({10, 0, 0, 5}, 50000), 1,
                                                  unread.socket, xqj::SocketAddress{});
            xqj::ResendEntries queue;
            c->addAckWait(COMMAND, 0, {queue.emplace(0, nullptr), 100, 0});
            xqjtest::ManualClock::advanceMs(t.behindFrom);
            unread.arrive();
            // The server looks at its socket at once and sees the datagram there since about now.
            (void)c->behindMs(xqj::getTimeMs());

            // Judged 9 s after the send: 3 s past the floor.
            xqjtest::ManualClock::advanceMs(floor + 3000 - t.behindFrom);
            const uint64_t waited = c->oldestUnacknowledgedMs(xqj::getTimeMs());
            EXPECT_GE(c->behindMs(xqj::getTimeMs()), waited - t.behindFrom);
            EXPECT_EQ(c->isStalled(xqj::getTimeMs()), t.stalledWhileBehind) << "waited " << waited;
            xqjtest::ManualClock::advanceMs(30000);
            EXPECT_EQ(c->isStalled(xqj::getTimeMs()), t.stalledWhileBehind) << "behind for longer still";

            unread.catchUp();
            xqjtest::ManualClock::advanceMs(xqj::SocketData::RECHECK_BEHIND_MS);
            EXPECT_EQ(c->behindMs(xqj::getTimeMs()), 0U);
            EXPECT_TRUE(c->isStalled(xqj::getTimeMs())) << "caught up";
        }
}

// When the server's socket drops datagrams for a full buffer, an acknowledgement may be among
// them: the client cannot acknowledge again before the command is sent again, so no wait is held
// against it until the next send, and from that send on it is. A ping pending then is not
// counted lost: its pong may be lost too.
TEST(ConnectionReliability, WhatTheServerMayHaveLostIsNotHeldAgainstTheClient)
{
    xqjtest::ManualClock clock;
    xqjtest::OverflowingSocket flooded;
    auto c = std::make_shared<Connection>(xqj::EndpointKey::fromIPv4({127, 0, 0, 1}, 50000), flooded.id,
                                          flooded.socket, xqj::SocketAddress{});
    xqj::ResendEntries queue;
    c->addAckWait(COMMAND, 0, {queue.emplace(0, nullptr), 100, 0});
    c->addPendingPing(1);

    xqjtest::ManualClock::advanceMs(1000);
    ASSERT_TRUE(flooded.overflow()) << "the worker learnt of what was dropped";

    xqjtest::ManualClock::advanceMs(10000);
    EXPECT_FALSE(c->isStalled(xqj::getTimeMs()))
        << "11 s after the send, but its acknowledgement may be lost";
    c->expireLostPings();
    EXPECT_EQ(c->getLostPingCount(), 0U);

    // Sent again: from now on, the client has its chance.
    ASSERT_TRUE(c->resendAckWait(COMMAND, 0, queue.emplace(0, nullptr), 1));
    xqjtest::ManualClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS);
    EXPECT_FALSE(c->isStalled(xqj::getTimeMs()));
    xqjtest::ManualClock::advanceMs(1);
    EXPECT_TRUE(c->isStalled(xqj::getTimeMs()));
}

// A first loss that acknowledgements show, with round trips as short as ever, is the line's and
// leaves the window as it was; but not while the server's socket dropped datagrams since the lost
// command's send (what was lost may be its acknowledgement, in that socket), nor while the
// server's queues hold over a quarter of their bound (a window kept wide holds what others need).
TEST(ConnectionReliability, ALossIsTheLinesOnlyWhileTheServersSocketDroppedNothingAndItHasRoom)
{
    struct Case
    {
        const char* what;
        bool overflowBefore;
        bool overflowSince;
        uint64_t serverBound; // 0: none
        bool cut;
    };
    // What is in flight as the loss is found: 400 bytes and a packet's overhead.
    constexpr uint64_t kHeld = 400 + xqj::SendQueuePolicy::PACKET_OVERHEAD_BYTES;
    const Case cases[] = {
        {"the socket dropped nothing", false, false, 0, false},
        {"it dropped datagrams before the send", true, false, 0, false},
        {"it dropped datagrams since the send", false, true, 0, true},
        {"the queues hold a quarter of their bound", false, false, 4 * kHeld, false},
        {"the queues hold more", false, false, 4 * kHeld - 4, true},
    };
    xqjtest::ManualClock clock;
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        xqjtest::OverflowingSocket flooded;
        GrownWindow w;
        w.c = std::make_shared<Connection>(xqj::EndpointKey::fromIPv4({127, 0, 0, 1}, 50000), flooded.id,
                                           flooded.socket, xqj::SocketAddress{});
        ASSERT_NO_FATAL_FAILURE(w.grow());
        if (k.serverBound != 0)
            w.c->setSendBudget(std::make_shared<xqj::SendQueuePolicy>(k.serverBound));
        if (k.overflowBefore)
        {
            ASSERT_TRUE(flooded.overflow());
        }
        xqjtest::ManualClock::advanceMs(1000);
        ASSERT_NO_FATAL_FAILURE(w.sendOne(8, 400));
        ASSERT_NO_FATAL_FAILURE(w.sendOne(9, 400));
        // The command after it came, at once.
        ASSERT_TRUE(w.c->ackReceived(COMMAND, 9, w.position));
        xqjtest::ManualClock::advanceMs(1000);
        if (k.overflowSince)
        {
            ASSERT_TRUE(flooded.overflow());
        }
        const uint32_t window = w.c->getSendWindow();
        ASSERT_TRUE(w.resend(8));
        if (k.cut)
            EXPECT_EQ(w.c->getSendWindow(), window * 7 / 10);
        else
            EXPECT_EQ(w.c->getSendWindow(), window);
        w.c->clearAckWaits();
    }
}

// A flood can make the server's socket overflow as often as it likes, so what overflows forgive
// a wait is bounded. A client that answers nothing, its socket overflowing a second after each
// resend (every 10 s), is stalled at most MAX_LOSS_GRACE_MS after its stall time, and its pings
// are counted lost at most that long after their 10 s, so that it falls silent.
TEST(ConnectionReliability, OverflowsDelayTheJudgesOfAClientThatAnswersNothingByABoundedTime)
{
    xqjtest::ManualClock clock;
    xqjtest::OverflowingSocket flooded;
    auto c = std::make_shared<Connection>(xqj::EndpointKey::fromIPv4({127, 0, 0, 1}, 50000), flooded.id,
                                          flooded.socket, xqj::SocketAddress{});
    xqj::ResendEntries queue;
    c->addAckWait(COMMAND, 0, {queue.emplace(0, nullptr), 100, 0});
    std::optional<uint64_t> stalledAt;
    std::optional<uint64_t> silentAt;
    for (uint16_t second = 0; second < 80 && !(stalledAt && silentAt); ++second)
    {
        if (second % 10 == 0 && second != 0)
        {
            ASSERT_TRUE(c->resendAckWait(COMMAND, 0, queue.emplace(0, nullptr), 1));
        }
        if (second % 10 == 1)
        {
            ASSERT_TRUE(flooded.overflow()) << second;
        }
        c->addPendingPing(second);
        c->expireLostPings();
        if (!stalledAt && c->isStalled(xqj::getTimeMs()))
            stalledAt = second * uint64_t{1000};
        if (!silentAt && c->getLostPingCount() > xqj::PacketHandler::MAX_LOST_PINGS)
            silentAt = second;
        xqjtest::ManualClock::advanceMs(1000);
    }
    ASSERT_TRUE(stalledAt) << "never stalled";
    EXPECT_LE(*stalledAt, xqj::SendQueuePolicy::STALL_FLOOR_MS + Connection::MAX_LOSS_GRACE_MS + 1000);
    ASSERT_TRUE(silentAt) << "no ping counted lost";
    EXPECT_LE(*silentAt, (xqj::PingStatistics::PING_LOST_AFTER_MS + Connection::MAX_LOSS_GRACE_MS) / 1000 +
                             xqj::PacketHandler::MAX_LOST_PINGS + 1);
}

} // namespace
