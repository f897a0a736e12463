// The reliability half of Connection: received commands in order, acknowledgement waits, send
// queues and the congestion window.

#include "xqjserver/common/Connection.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/OutgoingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"

namespace xqj
{

namespace
{

constexpr const char* kChannel = "Connection";

} // namespace

size_t Connection::commandIndex(uint8_t packetType)
{
    XQJ_ASSERT(isResendingPacketType(packetType), kChannel);
    return packetType == COMMAND ? 0 : 1;
}

uint16_t Connection::getLastDeliveredID(uint8_t packetType) const
{
    std::lock_guard lock(m_Lock);
    return m_LastDeliveredID[commandIndex(packetType)];
}

Connection::StoreResult Connection::addSortedPacket(std::unique_ptr<IncomingPacket> packet,
                                                    uint8_t packetType, uint16_t packetID)
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    const int32_t ahead = idDistance(packetID, m_LastDeliveredID[index]);
    if (ahead <= 0)
        return StoreResult::AlreadyHad;
    if (ahead > ORDERING_WINDOW)
        return StoreResult::Refused;
    const bool inserted = m_SortedPacketList[index].try_emplace(packetID, std::move(packet)).second;
    return inserted ? StoreResult::Stored : StoreResult::AlreadyHad;
}

std::unique_ptr<IncomingPacket> Connection::takeNextCommand(uint8_t packetType)
{
    const size_t index = commandIndex(packetType);
    // Read once before the lock: while a command of this type is in the dispatcher, the
    // thread that has it takes the next one itself.
    if (m_CommandInProgress[index])
        return nullptr;
    std::lock_guard lock(m_Lock);
    if (m_CommandInProgress[index])
        return nullptr;
    // A split run the join refuses is dropped; the commands after it are still delivered.
    while (true)
    {
        const uint16_t before = m_LastDeliveredID[index];
        std::unique_ptr<IncomingPacket> command = takeCandidate(index);
        if (command)
        {
            m_CommandInProgress[index] = true;
            return command;
        }
        if (m_LastDeliveredID[index] == before)
            return nullptr;
    }
}

// Under the lock. The next command if it is complete, moving the delivery point past it;
// null otherwise (the delivery point moved when a refused split run was dropped).
std::unique_ptr<IncomingPacket> Connection::takeCandidate(size_t index)
{
    auto& sorted = m_SortedPacketList[index];
    uint16_t& delivered = m_LastDeliveredID[index];
    const uint16_t firstID = static_cast<uint16_t>(delivered + 1);
    const auto first = sorted.find(firstID);
    if (first == sorted.end())
        return nullptr;

    if (m_DiscardingRun[index])
    {
        // The rest of a run too long to join: dropped as it comes, up to the piece that ends it.
        const bool ends = first->second->hasFragmentFlag();
        sorted.erase(first);
        delivered = firstID;
        if (ends)
            m_DiscardingRun[index] = false;
        return nullptr;
    }

    if (!first->second->hasFragmentFlag())
    {
        std::unique_ptr<IncomingPacket> command = std::move(first->second);
        sorted.erase(first);
        delivered = firstID;
        command->decompress();
        return command;
    }

    // The first fragment of a split run: the last one carries the flag again, the middle ones
    // do not. Ids stored are at most 256 ahead, so the run is looked up id by id, resuming
    // where the previous search stopped.
    FragmentScan& scan = m_FragmentScan[index];
    uint16_t last = scan.valid ? scan.lastID : firstID;
    while (true)
    {
        const auto next = sorted.find(static_cast<uint16_t>(last + 1));
        if (next == sorted.end())
        {
            if (idDistance(last, delivered) >= ORDERING_WINDOW)
                return refuseLongRun(index, last);
            scan = FragmentScan{true, last};
            return nullptr;
        }
        last = next->first;
        if (next->second->hasFragmentFlag())
            break;
    }

    scan = FragmentScan{};
    std::vector<std::unique_ptr<IncomingPacket>> fragments;
    for (uint16_t id = firstID;; ++id)
    {
        const auto it = sorted.find(id);
        fragments.push_back(std::move(it->second));
        sorted.erase(it);
        if (id == last)
            break;
    }
    delivered = last;
    return IncomingPacket::reassemble(std::move(fragments));
}

// Under the lock, with the window full of one run from its first piece on and its last piece
// still to come: the window can never hold the whole run, so it is refused. Its first piece goes
// on, marked, for the dispatcher to answer with an error; the pieces in the window are dropped,
// and the rest as they come.
std::unique_ptr<IncomingPacket> Connection::refuseLongRun(size_t index, uint16_t last)
{
    auto& sorted = m_SortedPacketList[index];
    uint16_t& delivered = m_LastDeliveredID[index];
    const uint16_t firstID = static_cast<uint16_t>(delivered + 1);
    std::unique_ptr<IncomingPacket> refused = std::move(sorted[firstID]);
    for (uint16_t id = firstID;; ++id)
    {
        sorted.erase(id);
        if (id == last)
            break;
    }
    delivered = last;
    m_FragmentScan[index] = FragmentScan{};
    m_DiscardingRun[index] = true;
    refused->markTooLong();
    return refused;
}

void Connection::clearCommandInProgress(uint8_t packetType)
{
    m_CommandInProgress[packetType == COMMAND ? 0 : 1] = false;
}

namespace
{

// Whether the packet answers the client's own login, or one of its own commands.
std::pair<bool, bool> answerKind(const OutgoingPacket& packet)
{
    const auto* command = dynamic_cast<const OutgoingResendingPacket*>(&packet);
    if (command == nullptr)
        return {false, false};
    return {command->isLoginAnswer(), command->isOwnAnswer()};
}

} // namespace

bool Connection::queueOutgoing(std::unique_ptr<OutgoingPacket> packet)
{
    const size_t index = commandIndex(packet->getType());
    const auto [loginAnswer, ownAnswer] = answerKind(*packet);
    const uint32_t size = packet->getPacketSize();
    std::lock_guard lock(m_Lock);
    if (!loginAnswer && boundedQueued() > MAX_QUEUED_BYTES)
        return false;
    if (m_QueuedBytes == 0 && m_Window.getBytesInFlight() == 0)
        m_WaitingSince.store(getTimeMs(), std::memory_order_relaxed);
    m_QueuedBytes += size;
    if (loginAnswer)
        m_LoginAnswerBytes += size;
    if (ownAnswer)
        m_OwnAnswerBytes += size;
    if (m_Budget)
        m_Budget->add(size);
    m_SendQueue[index].push_back(std::move(packet));
    updateBacklog();
    return true;
}

void Connection::unqueue(const OutgoingPacket& packet)
{
    const uint32_t size = packet.getPacketSize();
    m_QueuedBytes -= size;
    const auto [loginAnswer, ownAnswer] = answerKind(packet);
    if (loginAnswer)
        m_LoginAnswerBytes -= size;
    if (ownAnswer)
        m_OwnAnswerBytes -= size;
    if (m_Budget)
        m_Budget->remove(size);
    updateBacklog();
}

void Connection::updateBacklog()
{
    // Listed over BACKLOG_BYTES, unlisted under half of it: a slow reader that hovers at the
    // mark keeps its backlog's start, and with it the end of its hold on the others.
    const bool backlogged = m_Budget && othersQueued() > (m_Backlogged ? BACKLOG_BYTES / 2 : BACKLOG_BYTES);
    if (backlogged == m_Backlogged)
        return;
    m_Backlogged = backlogged;
    if (backlogged)
    {
        m_BackloggedSince.store(getTimeMs(), std::memory_order_relaxed);
        m_Budget->addBacklogged(*this);
    }
    else if (m_Budget)
        m_Budget->removeBacklogged(*this);
}

void Connection::setSendBudget(std::shared_ptr<SendQueueBudget> budget)
{
    std::lock_guard lock(m_Lock);
    if (m_Budget)
    {
        m_Budget->remove(m_QueuedBytes);
        if (m_Backlogged)
            m_Budget->removeBacklogged(*this);
        m_Backlogged = false;
    }
    m_Budget = std::move(budget);
    if (m_Budget)
        m_Budget->add(m_QueuedBytes);
    updateBacklog();
}

uint64_t Connection::getQueuedBytes() const
{
    std::lock_guard lock(m_Lock);
    return m_QueuedBytes;
}

uint64_t Connection::dropQueued()
{
    std::deque<std::unique_ptr<OutgoingPacket>> dropped[2];
    uint64_t bytes = 0;
    {
        std::lock_guard lock(m_Lock);
        dropped[0].swap(m_SendQueue[0]);
        dropped[1].swap(m_SendQueue[1]);
        bytes = m_QueuedBytes;
        m_QueuedBytes = 0;
        m_LoginAnswerBytes = 0;
        m_OwnAnswerBytes = 0;
        if (m_Budget)
            m_Budget->remove(bytes);
        updateBacklog();
    }
    // Freed outside the lock.
    return bytes;
}

std::unique_ptr<OutgoingPacket> Connection::takeSendablePacket()
{
    std::lock_guard lock(m_Lock);
    auto& queue = !m_SendQueue[0].empty() ? m_SendQueue[0] : m_SendQueue[1];
    if (queue.empty() || !m_Window.admits(queue.front()->getPacketSize()))
        return nullptr;
    std::unique_ptr<OutgoingPacket> packet = std::move(queue.front());
    queue.pop_front();
    unqueue(*packet);
    m_Window.onSent(packet->getPacketSize());
    return packet;
}

void Connection::addAckWait(uint8_t packetType, uint16_t packetID, const AckWait& wait)
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    // reserveCommandIDs keeps the ids of a type apart by less than a round: no client reaches this.
    if (!m_AckWaitIterList[index].emplace(packetID, wait).second)
        assertionFailed("m_AckWaitIterList[packetType].find(pID) == m_AckWaitIterList[packetType].end()",
                        kChannel);
}

bool Connection::isAwaitingAck(uint8_t packetType, uint16_t packetID) const
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    return m_AckWaitIterList[index].count(packetID) != 0;
}

bool Connection::resendAckWait(uint8_t packetType, uint16_t packetID, ResendPosition newPosition)
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    const auto it = m_AckWaitIterList[index].find(packetID);
    if (it == m_AckWaitIterList[index].end())
        return false;
    it->second.position = newPosition;
    m_Window.onResend();
    return true;
}

bool Connection::ackReceived(uint8_t packetType, uint16_t packetID, ResendPosition& position)
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    const auto it = m_AckWaitIterList[index].find(packetID);
    if (it == m_AckWaitIterList[index].end())
        return false;
    position = it->second.position;
    m_WaitingSince.store(getTimeMs(), std::memory_order_relaxed);
    m_Window.onAck(it->second.packetSize);
    m_AckWaitIterList[index].erase(it);
    return true;
}

void Connection::clearAckWaits()
{
    (void)takeAckWaits();
}

std::vector<ResendPosition> Connection::takeAckWaits()
{
    std::vector<ResendPosition> positions;
    std::lock_guard lock(m_Lock);
    for (auto& waits : m_AckWaitIterList)
    {
        for (const auto& [id, wait] : waits)
            positions.push_back(wait.position);
        waits.clear();
    }
    m_Window.clearInFlight();
    return positions;
}

uint32_t Connection::getSendWindow() const
{
    std::lock_guard lock(m_Lock);
    return m_Window.getSendWindow();
}

uint32_t Connection::getBytesInFlight() const
{
    std::lock_guard lock(m_Lock);
    return m_Window.getBytesInFlight();
}

void Connection::beginClosing()
{
    std::lock_guard lock(m_Lock);
    m_ClosingStart = getTimeMs();
    m_Closing = true;
    m_AckWaitIterList[commandIndex(COMMAND_LOW)].clear();
    m_Window.clearInFlight();
}

bool Connection::isClosingComplete() const
{
    std::lock_guard lock(m_Lock);
    if (!m_Closing)
        return false;
    const auto& waits = m_AckWaitIterList[commandIndex(COMMAND)];
    if (waits.empty())
        return true;
    return waits.size() == 1 && waits.begin()->first == 0 && waits.begin()->second.generation == 0;
}

} // namespace xqj
