#pragma once

// What the send queue tests share: the server's clock held and moved by hand, what waits for a
// client, the log's give-up lines, clients with roomy sockets, and servers of many channels.

#include "tests/xqjserver/server/serverlib/HeldClock.h"
#include "tests/xqjserver/server/serverlib/OperationsTestSupport.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/SendQueuePolicy.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace xqjtest
{

// What a paced answer (a login's list, a subscription's views) may hold beyond its window: what it
// keeps ready and a piece (whose last channel may cross the piece's size), the packets' headers,
// and a few small notices.
inline constexpr uint64_t kPacedBeyondWindow = xqj::Connection::PACED_AHEAD_BYTES + 2 * 16 * 1024 + 8 * 1024;

using TextEntry = std::map<std::string, std::string>;

// The entries of a command text: its parameters, split at "|", each as key to value (the value
// as sent, escaped).
inline std::vector<TextEntry> entriesOf(const std::string& text)
{
    std::vector<TextEntry> entries(1);
    const size_t space = text.find(' ');
    if (space == std::string::npos)
        return entries;
    size_t at = space + 1;
    while (at <= text.size())
    {
        size_t end = text.find_first_of(" |", at);
        if (end == std::string::npos)
            end = text.size();
        const std::string token = text.substr(at, end - at);
        const size_t equals = token.find('=');
        if (!token.empty())
            entries.back()[token.substr(0, equals)] = equals == std::string::npos ? "" : token.substr(equals + 1);
        if (end < text.size() && text[end] == '|')
            entries.emplace_back();
        at = end + 1;
    }
    return entries;
}

// A number of an entry; 0 when it has none.
inline uint64_t idOf(const TextEntry& entry, const std::string& key)
{
    const auto it = entry.find(key);
    return it == entry.end() || it->second.empty() ? 0 : std::stoull(it->second);
}

class SendQueueFixture : public OperationsFixture
{
protected:
    // The clients that stopped reading or acknowledging on purpose would each hold the server's
    // stop at the end of the test for the 5 s its last words wait to be acknowledged.
    void TearDown() override
    {
        xqj::SendQueuePolicy::setProcessLimitForTest(0);
        xqj::VirtualServer::stopWithoutWaitForTest(true);
    }

    // From here on the server's clock moves only where the test moves it (from startMs, or from
    // where it stands), until releaseClock() lets it run at the real pace from where it stood.
    void holdClock(std::optional<uint64_t> startMs = std::nullopt)
    {
        m_Clock.reset();
        if (startMs)
            m_Clock.emplace(*startMs);
        else
            m_Clock.emplace();
    }
    static void releaseClock() { HeldClock::run(); }

    // A client logged in on the held clock. The clock moves 5 ms every 20 ms meanwhile: an
    // acknowledgement that finds the server busy leaves the next piece of the login's list to the
    // server's timer, which a clock standing still never lets run.
    VoiceClient& joinOnHeldClock(const std::string& nickname, VoiceClient::Options options = {})
    {
        // The clock moves at a quarter of the wall's pace: the server resends a datagram of the
        // login that a loaded machine lost after four times its time-out on the wall's clock.
        const auto timeout = loginTimeout;
        loginTimeout = 4 * timeout;
        const SlowPace pace;
        VoiceClient& client = join(nickname, std::move(options));
        loginTimeout = timeout;
        return client;
    }

    std::shared_ptr<xqj::Connection> connectionOf(const VoiceClient& client)
    {
        std::lock_guard lock(server->getServerLock());
        return server->getPacketHandler()->getConnection(client.clientID(), {});
    }

    uint64_t queuedFor(const VoiceClient& client)
    {
        const auto connection = connectionOf(client);
        return connection ? connection->getQueuedBytes() : 0;
    }

    // The reader stops reading with over a catch-up's margin of the host's texts waiting (a held
    // clock keeps it from being stalled), as its last catch-up was told: whoever comes into its
    // sight or changes from here on is kept for it until it took what waited.
    void fallBehind(VoiceClient& reader)
    {
        reader.setStopReading(true);
        const std::string text(1000, 'x');
        for (int i = 0; i < 1000 && queuedFor(reader) < xqj::Connection::CATCH_UP_BYTES + 8 * 1024; ++i)
            ASSERT_EQ(server->sendTextMessage(text, 1, reader.clientID(), 0), xqj::ERROR_ok);
        const auto connection = connectionOf(reader);
        ASSERT_NE(connection, nullptr);
        connection->markCatchUpTold();
    }

    // All a connection holds, as the send queues' bounds count it: queued and in flight, with each
    // packet's overhead, and its catch-up.
    static uint64_t heldBy(const xqj::Connection& connection)
    {
        return connection.standing(xqj::getTimeMs()).held;
    }
    uint64_t heldFor(const VoiceClient& client)
    {
        const auto connection = connectionOf(client);
        return connection ? heldBy(*connection) : 0;
    }

    // What the connection holds for the client, queued and in flight; and its window.
    uint64_t holds(const VoiceClient& client)
    {
        const auto connection = connectionOf(client);
        return connection ? connection->getQueuedBytes() + connection->getBytesInFlight() : 0;
    }
    // Whether the client took all it was sent and no paced answer of its has pieces still to come.
    // Nothing held is not enough: an acknowledgement that finds the server lock taken leaves the
    // next piece to the server's timer, and the window may empty meanwhile. Under the lock no piece
    // is made and no answer begins or ends, and the bytes held only fall: an answer going on with
    // nothing held is due.
    bool answered(const VoiceClient& client)
    {
        std::lock_guard lock(server->getServerLock());
        const auto connection = connectionOf(client);
        return !connection || (holds(client) == 0 && !connection->pacedAnswerDue(1));
    }
    uint64_t windowOf(const VoiceClient& client)
    {
        const auto connection = connectionOf(client);
        return connection ? connection->getSendWindow() : 0;
    }

    uint64_t serverQueued()
    {
        std::lock_guard lock(server->getServerLock());
        return server->getPacketHandler()->getQueuedBytes();
    }

    std::vector<std::string> logLines(const std::string& part)
    {
        std::vector<std::string> found;
        for (const LogEntry& entry : logs.snapshot())
            if (entry.message.find(part) != std::string::npos)
                found.push_back(entry.message);
        return found;
    }

    std::vector<std::string> gaveUp(const VoiceClient& client)
    {
        return logLines("Gave up client " + std::to_string(client.clientID()) + " ");
    }

    // A client whose socket holds a whole window of the server's, however long a loaded machine
    // keeps its thread from reading.
    static VoiceClient::Options roomy(VoiceClient::Options options = {})
    {
        options.receiveBufferBytes = 4 << 20;
        return options;
    }

    // Channels of long names and topics, made by the host.
    void makeChannels(int count)
    {
        const std::string topic(255, 't');
        for (int i = 0; i < count; ++i)
        {
            std::string name = "Game room " + std::to_string(i) + " ";
            name.resize(40, 'n');
            ASSERT_EQ(server->setChannelVariableAsString(0, xqj::CHANNEL_NAME, name), xqj::ERROR_ok);
            ASSERT_EQ(server->setChannelVariableAsString(0, xqj::CHANNEL_TOPIC, topic), xqj::ERROR_ok);
            uint64_t id = 0;
            ASSERT_EQ(server->flushChannelCreation(0, id), xqj::ERROR_ok);
        }
    }

    // A client whose build takes no compressed commands (unless its options say otherwise), not
    // logged in yet: its own, for a time-out of the test's.
    VoiceClient& newcomer(const std::string& nickname = "Newcomer",
                          VoiceClient::Options options = uncompressed())
    {
        options.nickname = nickname;
        clients.push_back(std::make_unique<VoiceClient>(portOf(serverID), options));
        return *clients.back();
    }

    // The channel ids of the lists the client was sent.
    static std::set<uint64_t> listedChannels(const VoiceClient& client)
    {
        std::set<uint64_t> listed;
        for (const std::string& text : since(client, 0, "channellist "))
            for (size_t at = text.find("cid="); at != std::string::npos; at = text.find("cid=", at + 1))
                if (at == 12 || text[at - 1] == '|')
                    listed.insert(std::stoull(text.substr(at + 4)));
        return listed;
    }

private:
    std::optional<HeldClock> m_Clock;
};

} // namespace xqjtest
