#include "xqjserver/common/ResendQueue.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/PingStatistics.h"

#include <algorithm>

namespace xqj
{

namespace
{
const char kChannel[] = "PktHandler";
}

bool ResendEntry::stillAlive(uint64_t now, uint64_t logId, uint64_t unheardMs)
{
    ++resendCount;
    const bool backwards = now < firstSendTime;
    // A jump forward makes a resend come long after its due. A wait the server had not heard of
    // (unheardMs, which shrinks as it catches up) lives on through resends on time: it is judged,
    // never taken for a jump.
    const bool late = now > due && now - due > ResendQueue::CLOCK_JUMP_MS - ResendQueue::GIVE_UP_MS;
    if (backwards || (late && now - firstSendTime > ResendQueue::CLOCK_JUMP_MS + unheardMs))
    {
        logMessage(backwards ? "detected incorrectly running system clock (<)"
                             : "detected incorrectly running system clock (>)",
                   LogLevel_WARNING, kChannel, logId);
        firstSendTime = now;
        return resendCount < 10;
    }
    return !overdue(now, unheardMs);
}

bool ResendEntry::overdue(uint64_t now, uint64_t unheardMs) const
{
    const uint64_t limit = closesConnection ? ResendQueue::GIVE_UP_CLOSING_MS : ResendQueue::GIVE_UP_MS;
    return now >= firstSendTime && now - firstSendTime >= limit + unheardMs;
}

ResendQueue::ResendQueue(uint64_t logId) : m_Now(getTimeMs() + (uint64_t{1} << 32)), m_LogId(logId) {}

uint64_t ResendQueue::extend(uint64_t now)
{
    // A step of less than half the clock's range is forward, else back.
    m_Now += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(now - m_Now)));
    return m_Now;
}

void ResendQueue::add(const std::shared_ptr<Connection>& connection, const OutgoingResendingPacket& packet,
                      bool closesConnection)
{
    std::lock_guard lock(m_Lock);
    const uint64_t now = extend(getTimeMs());
    auto entry = std::make_shared<ResendEntry>();
    entry->packet = std::make_unique<OutgoingResendingPacket>(packet);
    entry->closesConnection = closesConnection;
    entry->firstSendTime = now;
    entry->connection = connection;
    entry->backoff = connection->getResendBackoff();
    entry->due =
        now + static_cast<uint64_t>(connection->getResendTimeout(static_cast<int32_t>(entry->backoff)));
    const uint64_t due = entry->due;
    const ResendPosition position = m_Entries.emplace(due, std::move(entry));
    connection->addAckWait(packet.getType(), packet.getPacketID(),
                           Connection::AckWait{position, packet.getPacketSize(), packet.getGeneration()});
}

bool ResendQueue::acknowledge(Connection& connection, uint8_t packetType, uint16_t packetID,
                              uint64_t arrivedAt)
{
    std::lock_guard lock(m_Lock);
    ResendPosition position;
    if (!connection.ackReceived(packetType, packetID, position, arrivedAt))
        return false;
    m_Entries.erase(position);
    return true;
}

ResendQueue::Resend ResendQueue::nextResend(uint64_t clockNow)
{
    std::lock_guard lock(m_Lock);
    const uint64_t now = extend(clockNow);
    while (!m_Entries.empty())
    {
        const auto it = m_Entries.begin();
        if (now < it->first && it->first <= now + FAR_DUE_MS)
            return {};
        const std::shared_ptr<ResendEntry> entry = it->second;
        std::shared_ptr<Connection> connection = entry->connection.lock();
        if (!connection)
        {
            m_Entries.erase(it);
            continue;
        }
        const uint8_t type = entry->packet->getType();
        const uint16_t id = entry->packet->getPacketID();
        if (!connection->isAwaitingAck(type, id))
        {
            // Acknowledged meanwhile, or its wait was dropped (the connection was removed,
            // accepted, or began closing): nothing to send or to give up.
            m_Entries.erase(it);
            continue;
        }
        // The oldest datagram unread in its socket came before the due: the acknowledgement may
        // have come after it and wait there. Sent again, but the time-out is no sign of a loss: the
        // window and the time-outs stay as they are.
        const uint64_t behind = connection->behindMs(clockNow);
        const bool loss = behind == 0 || now - behind >= entry->due;
        const bool room = !loss || connection->presumeLost(type, id);
        // Of the time since the first send, what did not wait on the client.
        uint64_t unheard = 0;
        if (now >= entry->firstSendTime)
        {
            const uint64_t elapsed = now - entry->firstSendTime;
            const std::optional<uint64_t> held = connection->ackHeldAgainstMs(type, id, clockNow);
            unheard = held ? elapsed - std::min(elapsed, *held) : elapsed;
        }
        // No room in its window: it goes again on a later pass, once what is in flight was taken
        // (Connection::waitedOnClientMs sets that wait aside when the client took what was sent
        // after it), and is judged meanwhile as its resend would be.
        if (!room && (!entry->overdue(now, unheard) || entry->stillAlive(now, m_LogId, unheard)))
        {
            m_Entries.erase(it);
            entry->due = now + 1;
            const ResendPosition position = m_Entries.emplace(entry->due, entry);
            if (!connection->deferAckWait(type, id, position))
                m_Entries.erase(position);
            continue;
        }
        const bool alive = room && entry->stillAlive(now, m_LogId, unheard);
        if (alive && entry->resendCount <= MAX_RESENDS)
        {
            m_Entries.erase(it);
            if (loss)
                entry->backoff = std::min(entry->backoff + 1, PingStatistics::MAX_BACKOFF);
            entry->due =
                extend(getTimeMs()) +
                static_cast<uint64_t>(connection->getResendTimeout(static_cast<int32_t>(entry->backoff)));
            const ResendPosition position = m_Entries.emplace(entry->due, entry);
            if (!connection->resendAckWait(type, id, position, entry->backoff, loss))
            {
                m_Entries.erase(position);
                continue;
            }
            return {std::make_unique<OutgoingResendingPacket>(*entry->packet), std::move(connection), false};
        }
        // Given up: the entry and its wait go together, so no later acknowledgement can reach
        // an erased entry.
        ResendPosition position;
        if (connection->ackReceived(type, id, position))
            m_Entries.erase(position);
        else
            m_Entries.erase(it);
        return {nullptr, std::move(connection), true};
    }
    return {};
}

void ResendQueue::forget(Connection& connection)
{
    std::lock_guard lock(m_Lock);
    for (const ResendPosition& position : connection.takeAckWaits())
        m_Entries.erase(position);
}

size_t ResendQueue::size() const
{
    std::lock_guard lock(m_Lock);
    return m_Entries.size();
}

} // namespace xqj
