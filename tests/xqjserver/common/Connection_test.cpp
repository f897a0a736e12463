/*
 * Exercises a single connection object without a real socket: its packet ids and arrival windows,
 * endpoint migration, traffic statistics, text output and time limits. Tests build a fresh
 * connection through one helper, feed it packets or parameters by direct calls, and read the
 * effect back through getters. Where time matters, a manual clock is created before the
 * connection, so stamps and elapsed times are exact numbers. The last test instead reaches a
 * connection through the global variable definitions, and has to put that shared state back when
 * it ends.
 */
#include "LogCapture.h"
#include "ManualClock.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/VariableDefinitions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using xqj::Connection;
using xqj::EndpointKey;

const EndpointKey kHome = EndpointKey::fromIPv4({10, 0, 0, 5}, 50000);

xqj::SocketAddress addressOf(const EndpointKey& key)
{
    xqj::SocketAddress address{};
    // Bytes the key does not fill stay zero from the initialization above, so comparing the result
    // with getFullAddress() checks the entire array.
    std::memcpy(address.data(), key.bytes().data(), EndpointKey::SIZE);
    return address;
}

std::shared_ptr<Connection> makeConnection(int32_t socketID = 1)
{
    // The null socket means that tests can check state and return values but not traffic. The full
    // address is built from kHome too, so both forms of the destination agree at the start.
    return std::make_shared<Connection>(kHome, socketID, nullptr, addressOf(kHome));
}

TEST(Connection, ClientIdIsSetOnceAndClearsTheWaits)
{
    auto c = makeConnection();
    xqj::ResendEntries queue;
    // Gives setClientID something to clear: the wait for command 0 must be gone once the id is
    // accepted.
    c->addAckWait(xqj::COMMAND, 0, {queue.emplace(0, nullptr), 100, 0});
    EXPECT_FALSE(c->hasClientID());
    EXPECT_TRUE(c->setClientID(3));
    EXPECT_FALSE(c->isAwaitingAck(xqj::COMMAND, 0));
    // A second "clientinit" that got this far is refused and changes nothing.
    EXPECT_FALSE(c->setClientID(4));
    EXPECT_EQ(c->getClientID(), 3);
}

TEST(Connection, IdsPerTypeAndTheArrivalWindows)
{
    xqjtest::ManualClock clock;
    xqjtest::LogCapture log;
    auto c = makeConnection();
    EXPECT_EQ(c->nextPacketID(xqj::PING).id, 0);
    EXPECT_EQ(c->nextPacketID(xqj::PING).id, 1);
    // Reserving three ids returns the first of the block, 0, and takes 0 to 2, so the next single
    // command id is 3. The two pings before it do not count, as each type has its own sequence.
    const auto first = c->reservePacketIDs(xqj::COMMAND, 3);
    EXPECT_EQ(first.id, 0);
    EXPECT_EQ(c->nextPacketID(xqj::COMMAND).id, 3);

    // Voice: from 8192 behind the highest received id.
    EXPECT_EQ(c->getIncomingGeneration(0, xqj::VOICE), 0);
    c->accountIncoming(xqj::VOICE, 20000, 40, kHome, true);
    // With 20000 as the highest id, 11808 is the oldest one still accepted and 11807 gives -1.
    // Ahead of it, ids up to 44575 still belong to generation 0.
    EXPECT_EQ(c->getIncomingGeneration(20000 - 8192, xqj::VOICE), 0);
    EXPECT_EQ(c->getIncomingGeneration(20000 - 8193, xqj::VOICE), -1);
    EXPECT_EQ(c->getIncomingGeneration(20000 + 24575, xqj::VOICE), 0);

    // Commands: from 8191 behind the last delivered one (65535 at the start), with a warning
    // at most once a second.
    EXPECT_EQ(c->getIncomingGeneration(65535 - 8191, xqj::COMMAND), -1); // before generation 0
    EXPECT_EQ(c->getIncomingGeneration(static_cast<uint16_t>(65535 - 8192), xqj::COMMAND), -1);
    // This id and the one before it both lie behind the window's edge at 57344, but the clock has
    // not moved between the two calls, so the log holds one warning.
    EXPECT_EQ(c->getIncomingGeneration(static_cast<uint16_t>(65535 - 8193), xqj::COMMAND), -1);
    EXPECT_EQ(log.count("Resending packet missed arrival window"), 1U);
    xqjtest::ManualClock::advanceMs(1000);
    EXPECT_EQ(c->getIncomingGeneration(static_cast<uint16_t>(65535 - 8192), xqj::COMMAND), -1);
    EXPECT_EQ(log.count("Resending packet missed arrival window"), 2U);
    // Counted from 65535 across the 16-bit wrap, 24574 is 24575 ids ahead, the same forward reach
    // as for voice. Passing the wrap is what makes this generation 0 and not -1.
    EXPECT_EQ(c->getIncomingGeneration(24574, xqj::COMMAND), 0);
}

// Only a verified packet newer than the highest id of its type moves the destination.
TEST(Connection, SenderMigration)
{
    const EndpointKey newAddress = EndpointKey::fromIPv4({10, 0, 0, 9}, 50000);
    const EndpointKey newPort = EndpointKey::fromIPv4({10, 0, 0, 5}, 50001);
    struct Case
    {
        const char* name;
        EndpointKey sender;
        bool verified;
        uint16_t id; // the highest voice id is 100
        // Expected return value of accountIncoming: true when the destination moves to another IP
        // address. A change of port alone moves the destination but returns false.
        bool reported;
        bool moved;
    };
    const Case cases[] = {
        {"verified newer, new address", newAddress, true, 101, true, true},
        {"verified newer, new port", newPort, true, 101, false, true},
        {"verified older, new address", newAddress, true, 99, false, false},
        {"verified same id, new address", newAddress, true, 100, false, false},
        {"unverified newer, new address", newAddress, false, 101, false, false},
        {"unverified newer, new port", newPort, false, 101, false, false},
        {"verified newer, same endpoint", kHome, true, 101, false, false},
    };
    for (const Case& t : cases)
    {
        // Each row needs its own connection, since a move or a higher id left by one row would
        // change the result of the next.
        auto c = makeConnection();
        c->accountIncoming(xqj::VOICE, 100, 40, kHome, true);
        EXPECT_EQ(c->accountIncoming(xqj::VOICE, t.id, 40, t.sender, t.verified), t.reported) << t.name;
        const EndpointKey expected = t.moved ? t.sender : kHome;
        EXPECT_EQ(c->getEndpoint(), expected) << t.name;
        EXPECT_EQ(c->getFullAddress(), addressOf(expected)) << t.name;
    }

    // The sender's whole address is taken when the receive path has it.
    auto c = makeConnection();
    xqj::SocketAddress whole = addressOf(newAddress);
    // Makes the array differ from what the key alone would give, so the comparison below holds
    // only if the passed address itself was stored.
    whole[20] = 0x77;
    EXPECT_TRUE(c->accountIncoming(xqj::COMMAND, 0, 40, newAddress, true, &whole));
    EXPECT_EQ(c->getFullAddress(), whole);
}

TEST(Connection, CountersLossAndBandwidth)
{
    xqjtest::ManualClock clock(10000);
    auto c = makeConnection();
    for (uint32_t kind = 0; kind < 4; ++kind)
    {
        EXPECT_EQ(c->getBandwidthLastSecond(kind), (std::pair<uint64_t, uint64_t>{0, 0}));
        EXPECT_EQ(c->getBandwidthLastMinute(kind), (std::pair<uint64_t, uint64_t>{0, 0}));
    }

    // Voice 0 to 20 without 5: one loss, in speech and total.
    for (uint16_t id = 0; id <= 20; ++id)
    {
        // A lost id adds 0.005, and a further step without loss multiplies by 0.995, giving
        // 0.004975 for the total. Speech still reads a bare 0.005 after id 20, so changing the
        // length of this loop can change the expected figures.
        if (id != 5)
            c->accountIncoming(xqj::VOICE, id, 100, kHome, true);
    }
    c->accountIncoming(xqj::PING, 0, 41, kHome, true);
    EXPECT_FLOAT_EQ(c->getClientToServerLoss(xqj::STATISTICS_SPEECH), 0.005F);
    // The first ping moved the total once more: it decays with every type's ids.
    EXPECT_FLOAT_EQ(c->getClientToServerLoss(xqj::STATISTICS_TOTAL), 0.005F * 0.995F);
    EXPECT_EQ(c->getClientToServerLoss(xqj::STATISTICS_KEEPALIVE), 0.0F);
    EXPECT_EQ(c->getPacketsReceived(xqj::STATISTICS_SPEECH), 20U);
    // Twenty voice packets of 100 bytes plus the ping of 41.
    EXPECT_EQ(c->getBytesReceived(xqj::STATISTICS_TOTAL), 2041U);

    // The arguments after the type are bytes, then packets. Acks and commands both fall under
    // control, which gives 3 packets and 1039 bytes.
    c->countSent(xqj::ACK, 39, 1);
    c->countSent(xqj::COMMAND, 1000, 2);
    EXPECT_EQ(c->getPacketsSent(xqj::STATISTICS_CONTROL), 3U);
    EXPECT_EQ(c->getBytesSent(xqj::STATISTICS_TOTAL), 1039U);

    xqjtest::ManualClock::advanceMs(2000);
    c->sampleBandwidth(xqj::getTimeMs());
    // 2 s since the history began: half the bytes per second.
    EXPECT_EQ(c->getBandwidthLastSecond(xqj::STATISTICS_SPEECH), (std::pair<uint64_t, uint64_t>{1000, 0}));
    // Pairs hold received, then sent. Rates are whole numbers rounded down: 1039 / 2 gives 519,
    // 2041 / 2 gives 1020, and the ping's 41 / 2 gives 20.
    EXPECT_EQ(c->getBandwidthLastSecond(xqj::STATISTICS_CONTROL), (std::pair<uint64_t, uint64_t>{0, 519}));
    EXPECT_EQ(c->getBandwidthLastSecond(xqj::STATISTICS_TOTAL), (std::pair<uint64_t, uint64_t>{1020, 519}));
    // The minute span still reaches back to the start.
    EXPECT_EQ(c->getBandwidthLastMinute(xqj::STATISTICS_KEEPALIVE), (std::pair<uint64_t, uint64_t>{20, 0}));
}

TEST(Connection, DescriptionText)
{
    xqjtest::ManualClock clock(70000);
    // Taken before the clock moves, because the text prints the moment closing began after
    // "timeSinceShutdown", not the time elapsed since then.
    const std::string start = std::to_string(xqj::getTimeMs());
    auto c = makeConnection(1);
    EXPECT_EQ(c->toString(), "Pending Connection, to: 10.0.0.5:50000, socketID: 1");
    ASSERT_TRUE(c->setClientID(3));
    EXPECT_EQ(c->toString(), "Accepted Connection(3), to: 10.0.0.5:50000, socketID: 1");
    c->beginClosing();
    xqjtest::ManualClock::advanceMs(5);
    EXPECT_EQ(c->toString(),
              "Accepted Connection(3), to: 10.0.0.5:50000, socketID: 1, timeSinceShutdown = " + start +
                  ", currentTime = " + std::to_string(xqj::getTimeMs()) + ", #COMMAND Waiters: 0");
}

TEST(Connection, PropertiesAndConnectionInfo)
{
    xqjtest::ManualClock clock(1000);
    auto c = makeConnection();
    EXPECT_FALSE(c->isConnectionInfoFresh()); // no report yet, and the clock is past 700

    bool ok = false;
    xqj::ParamParser info("connection_ping=42 connection_packetloss_total=0.5", ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(c->setConnectionInfo(info), xqj::ERROR_ok);
    EXPECT_TRUE(c->isConnectionInfoFresh());
    // A report counts as fresh for 700 ms, so 701 is the first stale value.
    xqjtest::ManualClock::advanceMs(701);
    EXPECT_FALSE(c->isConnectionInfoFresh());

    xqj::ParamParser bad("connection_ping=notanumber", ok);
    EXPECT_NE(c->setConnectionInfo(bad), xqj::ERROR_ok);

    xqjtest::ManualClock::advanceMs(1234);
    const xqj::Variables v = c->publishVariables();
    // Milliseconds since the connection was made: 701 + 1234 = 1935. Any further clock step added
    // above changes this number.
    EXPECT_EQ(v.getAsUInt64(2), 1935U);
    EXPECT_EQ(v.getAsString(4), "10.0.0.5");
    EXPECT_EQ(v.getAsUInt(5), 50000U);
    const std::string text = c->publishVariablesAsParams(0x200);
    EXPECT_NE(text.find("connection_client_ip=10.0.0.5"), std::string::npos) << text;
    // The search matches every name that starts with connection_ping, so none of them may appear
    // in this selection.
    EXPECT_EQ(text.find("connection_ping"), std::string::npos) << text;

    struct Case
    {
        const char* params;
        xqj::ErrorCode expected;
    };
    // The last row lacks three parameters as well, yet expects the conversion error: the speech
    // value is converted before the missing ones are noticed.
    const Case cases[] = {
        {"connection_server2client_packetloss_speech=0.1 connection_server2client_packetloss_keepalive=0 "
         "connection_server2client_packetloss_control=0 connection_server2client_packetloss_total=0.1",
         xqj::ERROR_ok},
        {"connection_server2client_packetloss_speech=0.1", xqj::ERROR_parameter_not_found},
        {"connection_server2client_packetloss_speech=x", xqj::ERROR_parameter_convert},
    };
    for (const Case& t : cases)
    {
        xqj::ParamParser p(t.params, ok);
        EXPECT_EQ(Connection::setServerToClientPacketLoss(p), t.expected) << t.params;
    }
}

// The time rules of a connection with their stamps taken 300 ms before the 32-bit clock's wrap
// and read after it.
TEST(Connection, TimeRulesHoldAcrossTheClockWrap)
{
    xqjtest::ManualClock clock;
    xqjtest::LogCapture log;
    xqjtest::ManualClock::setBeforeWrap(300);
    const uint64_t before = xqj::getTimeMs();
    // Gives the 32-bit clock value a number of milliseconds after the start. As the start is 300
    // ms before the wrap, at(999) is 699, smaller than before itself.
    const auto at = [before](uint64_t ms) { return (before + ms) & 0xFFFF'FFFF; };
    auto c = makeConnection();

    // Stamped before the wrap: the arrival window warning, the connection info, the closing.
    const auto missedWindow = [&]
    {
        // Probes the id just behind the window's edge and returns the total of warnings so far, so
        // an unchanged total means the warning was held back.
        EXPECT_EQ(c->getIncomingGeneration(static_cast<uint16_t>(65535 - 8192), xqj::COMMAND), -1);
        return log.count("Resending packet missed arrival window");
    };
    EXPECT_EQ(missedWindow(), 1U);
    bool ok = false;
    xqj::ParamParser info("connection_ping=42", ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(c->setConnectionInfo(info), xqj::ERROR_ok);
    c->beginClosing();

    xqjtest::ManualClock::advanceMs(700);
    EXPECT_TRUE(c->isConnectionInfoFresh());
    xqjtest::ManualClock::advanceMs(1);
    EXPECT_FALSE(c->isConnectionInfoFresh());
    // Brings the elapsed time to 700 + 1 + 298 = 999 ms, one short of the second after which the
    // warning may repeat.
    xqjtest::ManualClock::advanceMs(298);
    EXPECT_EQ(missedWindow(), 1U) << "999 ms after the last warning";
    xqjtest::ManualClock::advanceMs(1);
    EXPECT_EQ(missedWindow(), 2U);
    // The time is passed in, so the manual clock need not advance. Exactly 5000 ms after closing
    // began is still within the limit, and 5001 is past it.
    EXPECT_FALSE(c->isClosingExpired(at(5000)));
    EXPECT_TRUE(c->isClosingExpired(at(5001)));

    // The log turn of malformed whispers: once a second.
    EXPECT_TRUE(c->takeInvalidVoiceLogTurn(before));
    EXPECT_FALSE(c->takeInvalidVoiceLogTurn(at(999)));
    EXPECT_TRUE(c->takeInvalidVoiceLogTurn(at(1000)));

    // The command budget, spent before the wrap, drains after it at its rate.
    bool first = false;
    // Each call costs 1 point against a limit of 150, draining at 5 points per second. These calls
    // fill the budget at a single instant, so the next is refused.
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(c->takeCommandPoints(before, 1, 5, 150, first)) << i;
    EXPECT_FALSE(c->takeCommandPoints(before, 1, 5, 150, first));
    EXPECT_FALSE(c->takeCommandPoints(at(199), 1, 5, 150, first));
    EXPECT_TRUE(c->takeCommandPoints(at(400), 1, 5, 150, first)) << "a point drains in a fifth of a second";
    // By 400 ms two points have drained, so two calls pass and a third fails. The refused attempt
    // at 199 ms must not discard the partial progress made until then, or just one would pass
    // here.
    EXPECT_TRUE(c->takeCommandPoints(at(400), 1, 5, 150, first));
    EXPECT_FALSE(c->takeCommandPoints(at(400), 1, 5, 150, first));
}

TEST(Connection, StatisticsConnectionThroughTheDefinitionTables)
{
    Connection::installStatisticsConnectionFactory();
    // Discards any instance left from before, so that the next instance() call builds one with the
    // factory just installed.
    xqj::VariableDefinitions::destroyInstance();
    Connection* stats = xqj::VariableDefinitions::instance().getStatisticsConnection();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->getSocketID(), 0);
    EXPECT_EQ(stats->getSocket(), nullptr);
    EXPECT_EQ(stats->toString(), "Pending Connection, to: 0.0.0.0:0, socketID: 0");
    {
        // The counts are added with the connection's lock held by the caller. The inner scope
        // releases it before the total is read and the instance destroyed.
        std::lock_guard lock(stats->getLock());
        stats->addReceivedCounts(xqj::VOICE, 128, 2);
    }
    EXPECT_EQ(stats->getBytesReceived(xqj::STATISTICS_SPEECH), 128U);
    xqj::VariableDefinitions::destroyInstance();
    // The factory and the instance are global, so both are reset to keep them from reaching tests
    // that run later in the same process.
    xqj::VariableDefinitions::setStatisticsConnectionFactory(nullptr);
}

} // namespace
