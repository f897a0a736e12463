#include "xqjserver/common/ResendQueue.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/PingStatistics.h"

#include <algorithm>

namespace xqj
{

bool ResendEntry::stillAlive(uint64_t now, uint64_t unheardMs)
{
    ++resendCount;
    return !overdue(now, unheardMs);
}

uint64_t ResendEntry::limit() const
{
    return closesConnection ? ResendQueue::GIVE_UP_CLOSING_MS : ResendQueue::GIVE_UP_MS;
}

bool ResendEntry::overdue(uint64_t now, uint64_t unheardMs) const
{
    return !awaitsFirstResend && now >= firstSendTime && now - firstSendTime >= limit() + unheardMs;
}

ResendQueue::ResendQueue()
{
    const uint64_t now = getTimeMs() + (uint64_t{1} << 32);
    for (Shard& shard : m_Shards)
        shard.now = now;
}

uint64_t ResendQueue::Shard::extend(uint64_t clock)
{
    // A step of less than half the clock's range is forward, else back.
    now += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(clock - now)));
    return now;
}

ResendQueue::Shard& ResendQueue::shardOf(const Connection& connection)
{
    // The connection's address, mixed: it stays the same for the connection's whole life.
    static_assert(SHARDS == 64, "the mix below takes the top six bits");
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&connection));
    return m_Shards[(address * 0x9E3779B97F4A7C15ULL) >> 58];
}

void ResendQueue::add(const std::shared_ptr<Connection>& connection, const OutgoingResendingPacket& packet,
                      bool closesConnection)
{
    // The copy and the connection's time-out are made before the shard's lock: the other
    // connections of the shard do not wait for them.
    auto entry = std::make_shared<ResendEntry>();
    entry->packet = std::make_unique<OutgoingResendingPacket>(packet);
    entry->closesConnection = closesConnection;
    entry->connection = connection;
    entry->backoff = connection->getResendBackoff();
    const auto timeout =
        static_cast<uint64_t>(connection->getResendTimeout(static_cast<int32_t>(entry->backoff)));
    Shard& shard = shardOf(*connection);
    std::lock_guard lock(shard.lock);
    const uint64_t now = shard.extend(getTimeMs());
    entry->firstSendTime = now;
    entry->due = now + timeout;
    entry->awaitsFirstResend = timeout >= entry->limit();
    const uint64_t due = entry->due;
    const ResendPosition position = shard.entries.emplace(due, std::move(entry));
    connection->addAckWait(packet.getType(), packet.getPacketID(),
                           Connection::AckWait{position, packet.getPacketSize(), packet.getGeneration()});
}

bool ResendQueue::acknowledge(Connection& connection, uint8_t packetType, uint16_t packetID,
                              uint64_t arrivedAt)
{
    std::shared_ptr<ResendEntry> done; // freed after the lock, with its copy of the command
    Shard& shard = shardOf(connection);
    std::lock_guard lock(shard.lock);
    ResendPosition position;
    std::optional<ResendPosition> lostBefore;
    if (!connection.ackReceived(packetType, packetID, position, arrivedAt, &lostBefore))
        return false;
    done = std::move(position->second);
    shard.entries.erase(position);
    // A copy presumed lost so is due at the timer's first pass from SETTLE_MS on: an acknowledgement of
    // it that came before this one, read by another worker, has been taken by then.
    if (lostBefore)
    {
        const uint64_t due = shard.extend(getTimeMs()) + SETTLE_MS;
        if ((*lostBefore)->first > due)
            shard.putOff(*lostBefore, connection, due);
    }
    return true;
}

ResendQueue::Resend ResendQueue::nextResend(uint64_t clockNow)
{
    // From the shard of the last resend on, round: a pass ends with a look at every shard, which
    // extends each one's clock every pass.
    for (size_t i = 0; i < SHARDS; ++i)
    {
        const size_t index = (m_NextShard.load(std::memory_order_relaxed) + i) % SHARDS;
        Resend resend = m_Shards[index].next(clockNow);
        if (resend.packet || resend.gaveUp)
        {
            m_NextShard.store(index, std::memory_order_relaxed);
            return resend;
        }
    }
    m_NextShard.store(0, std::memory_order_relaxed);
    return {};
}

ResendQueue::Resend ResendQueue::Shard::next(uint64_t clockNow)
{
    std::lock_guard guard(lock);
    const uint64_t now = extend(clockNow);
    while (!entries.empty())
    {
        const auto it = entries.begin();
        if (now < it->first && it->first <= now + FAR_DUE_MS)
            return {};
        const std::shared_ptr<ResendEntry> entry = it->second;
        std::shared_ptr<Connection> connection = entry->connection.lock();
        if (!connection)
        {
            entries.erase(it);
            continue;
        }
        const uint8_t type = entry->packet->getType();
        const uint16_t id = entry->packet->getPacketID();
        if (!connection->isAwaitingAck(type, id))
        {
            // Acknowledged meanwhile, or its wait was dropped (the connection was removed,
            // accepted, or began closing): nothing to send or to give up.
            entries.erase(it);
            continue;
        }
        // The oldest datagram unread in its socket came before the due: the acknowledgement may
        // have come after it and wait there. Sent again, but the time-out is no sign of a loss: the
        // window and the time-outs stay as they are.
        const uint64_t behind = connection->behindMs(clockNow);
        const bool loss = behind == 0 || now - behind >= entry->due;
        const bool room = !loss || connection->presumeLost(type, id);
        const uint64_t unheard = unheardMs(*entry, *connection, now, clockNow);
        // No room in its window: it goes again once an acknowledgement makes room (takeHeldResends)
        // or on a later pass (Connection::waitedOnClientMs sets that wait aside when the client took
        // what was sent after it), and is judged meanwhile as its resend would be.
        if (!room && (!entry->overdue(now, unheard) || entry->stillAlive(now, unheard)))
        {
            putOff(it, *connection, now + 1);
            continue;
        }
        const bool alive = room && entry->stillAlive(now, unheard);
        if (alive && entry->resendCount <= MAX_RESENDS)
        {
            std::unique_ptr<OutgoingPacket> copy = sendAgain(it, *connection, now, loss);
            if (!copy)
                continue;
            return {std::move(copy), std::move(connection), false};
        }
        // Given up: the entry and its wait go together, so no later acknowledgement can reach
        // an erased entry.
        ResendPosition position;
        if (connection->ackReceived(type, id, position))
            entries.erase(position);
        else
            entries.erase(it);
        return {nullptr, std::move(connection), true};
    }
    return {};
}

uint64_t ResendQueue::Shard::unheardMs(const ResendEntry& entry, Connection& connection, uint64_t now,
                                       uint64_t clockNow)
{
    if (now < entry.firstSendTime)
        return 0;
    const uint8_t type = entry.packet->getType();
    const uint16_t id = entry.packet->getPacketID();
    const uint64_t elapsed = now - entry.firstSendTime;
    const std::optional<uint64_t> held = connection.ackHeldAgainstMs(type, id, clockNow);
    uint64_t unheard = held ? elapsed - std::min(elapsed, *held) : elapsed;
    // Asked only of a command that would be given up: short of that, a longer unheard time
    // changes nothing.
    if (elapsed < GIVE_UP_TAKING_MS && entry.overdue(now, unheard) &&
        connection.tookAfter(type, id, clockNow))
        unheard = std::max(unheard, std::min(elapsed, GIVE_UP_TAKING_MS - GIVE_UP_MS));
    return unheard;
}

std::unique_ptr<OutgoingPacket> ResendQueue::Shard::sendAgain(ResendEntries::iterator it,
                                                              Connection& connection, uint64_t now, bool loss)
{
    const std::shared_ptr<ResendEntry> entry = it->second;
    entries.erase(it);
    if (loss)
        entry->backoff = std::min(entry->backoff + 1, PingStatistics::MAX_BACKOFF);
    entry->due = extend(getTimeMs()) +
                 static_cast<uint64_t>(connection.getResendTimeout(static_cast<int32_t>(entry->backoff)));
    if (entry->awaitsFirstResend)
        entry->due = std::max(
            now + 1, std::min(entry->due, entry->firstSendTime + entry->limit() + FIRST_RESEND_JUDGED_MS));
    entry->awaitsFirstResend = false;
    const ResendPosition position = entries.emplace(entry->due, entry);
    if (!connection.resendAckWait(entry->packet->getType(), entry->packet->getPacketID(), position,
                                  entry->backoff, loss))
    {
        entries.erase(position);
        return nullptr;
    }
    return std::make_unique<OutgoingResendingPacket>(*entry->packet);
}

void ResendQueue::Shard::putOff(ResendEntries::iterator it, Connection& connection, uint64_t due)
{
    const std::shared_ptr<ResendEntry> entry = it->second;
    entries.erase(it);
    entry->due = due;
    const ResendPosition position = entries.emplace(due, entry);
    if (!connection.deferAckWait(entry->packet->getType(), entry->packet->getPacketID(), position))
        entries.erase(position);
}

std::vector<std::unique_ptr<OutgoingPacket>> ResendQueue::takeHeldResends(Connection& connection)
{
    std::vector<std::unique_ptr<OutgoingPacket>> copies;
    if (!connection.mayResendHeld())
        return copies;
    Shard& shard = shardOf(connection);
    std::lock_guard lock(shard.lock);
    const uint64_t clockNow = getTimeMs();
    const uint64_t now = shard.extend(clockNow);
    for (const ResendPosition& position : connection.heldResends())
    {
        ResendEntry& entry = *position->second;
        if (!connection.presumeLost(entry.packet->getType(), entry.packet->getPacketID()))
            continue;
        // One to be judged is left to the timer's pass, which gives it up or sends it.
        const uint64_t unheard = Shard::unheardMs(entry, connection, now, clockNow);
        if (entry.overdue(now, unheard) || entry.resendCount >= MAX_RESENDS ||
            !entry.stillAlive(now, unheard))
            continue;
        if (std::unique_ptr<OutgoingPacket> copy = shard.sendAgain(position, connection, now, true))
            copies.push_back(std::move(copy));
    }
    return copies;
}

void ResendQueue::forget(Connection& connection)
{
    Shard& shard = shardOf(connection);
    std::lock_guard lock(shard.lock);
    for (const ResendPosition& position : connection.takeAckWaits())
        shard.entries.erase(position);
}

size_t ResendQueue::size() const
{
    size_t size = 0;
    for (const Shard& shard : m_Shards)
    {
        std::lock_guard lock(shard.lock);
        size += shard.entries.size();
    }
    return size;
}

} // namespace xqj
