// The reliability half of Connection: received commands in order, acknowledgement waits, send
// queues and the congestion window.

#include "xqjserver/common/Connection.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/OutgoingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"

#include <algorithm>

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

Connection::QueuedKind kindOf(const OutgoingPacket& packet)
{
    const auto* command = dynamic_cast<const OutgoingResendingPacket*>(&packet);
    if (command == nullptr)
        return {};
    Connection::QueuedKind kind{command->isLoginAnswer(), command->isOwnAnswer(), nullptr};
    if (!kind.ownAnswer && command->origin())
        kind.origin = &command->origin();
    return kind;
}

} // namespace

bool Connection::queueOutgoing(std::unique_ptr<OutgoingPacket> packet)
{
    const size_t index = commandIndex(packet->getType());
    const QueuedKind kind = kindOf(*packet);
    std::lock_guard lock(m_Lock);
    if (!kind.loginAnswer && boundedQueued() > MAX_QUEUED_BYTES)
        return false;
    if (m_QueuedBytes == 0 && m_Window.getBytesInFlight() == 0)
    {
        m_WaitingSince.store(getTimeMs(), std::memory_order_relaxed);
        m_TookSinceWaiting = false;
    }
    enqueueAccount(*packet, kind);
    m_SendQueue[index].push_back(std::move(packet));
    updateBacklog();
    return true;
}

void Connection::enqueueAccount(const OutgoingPacket& packet, const QueuedKind& kind)
{
    const uint32_t size = packet.getPacketSize();
    m_QueuedBytes += size;
    if (kind.loginAnswer)
        m_LoginAnswerBytes += size;
    if (kind.ownAnswer)
        m_OwnAnswerBytes += size;
    if (kind.origin != nullptr)
    {
        (*kind.origin)->add(size);
        SenderShare& share = shareOf(*kind.origin);
        share.bytes += size;
        // A sender that joins a backlog being held is held as soon as its share counts, not at
        // the next review: many senders together fill a queue faster than the timer comes.
        if (m_Holding.load(std::memory_order_relaxed) && !share.held &&
            share.bytes >= SendQueuePolicy::HELD_SHARE_BYTES)
        {
            share.held = true;
            share.account->hold(m_iClientID);
        }
    }
    if (m_Budget)
        m_Budget->add(size);
}

void Connection::unqueue(const OutgoingPacket& packet)
{
    const uint32_t size = packet.getPacketSize();
    const Connection::QueuedKind kind = kindOf(packet);
    m_QueuedBytes -= size;
    if (kind.loginAnswer)
        m_LoginAnswerBytes -= size;
    if (kind.ownAnswer)
        m_OwnAnswerBytes -= size;
    if (kind.origin != nullptr)
    {
        (*kind.origin)->remove(size);
        reduceShare(**kind.origin, size);
    }
    if (m_Budget)
        m_Budget->remove(size);
    updateBacklog();
}

Connection::SenderShare& Connection::shareOf(const std::shared_ptr<FanOutAccount>& account)
{
    // The latest sender is most often the one looked for.
    for (auto it = m_Shares.rbegin(); it != m_Shares.rend(); ++it)
        if (it->account == account)
            return *it;
    m_Shares.push_back({account, 0, false});
    return m_Shares.back();
}

void Connection::reduceShare(const FanOutAccount& account, uint64_t bytes)
{
    const auto it = std::find_if(m_Shares.begin(), m_Shares.end(),
                                 [&](const SenderShare& share) { return share.account.get() == &account; });
    if (it == m_Shares.end())
        return;
    it->bytes -= std::min(bytes, it->bytes);
    if (it->bytes != 0)
        return;
    if (it->held)
        it->account->release();
    *it = std::move(m_Shares.back());
    m_Shares.pop_back();
}

void Connection::releaseShares()
{
    for (SenderShare& share : m_Shares)
        if (share.held)
        {
            share.account->release();
            share.held = false;
        }
    m_Holding.store(false, std::memory_order_relaxed);
}

void Connection::dropShares()
{
    releaseShares();
    for (const SenderShare& share : m_Shares)
        share.account->remove(share.bytes);
    m_Shares.clear();
}

void Connection::updateBacklog()
{
    // Listed over BACKLOG_BYTES, unlisted under half of it: a reader that hovers at the mark keeps
    // holding, and its credit runs out (SendQueuePolicy, rule 3).
    const uint64_t mark = SendQueuePolicy::BACKLOG_BYTES;
    const bool backlogged = m_Budget && othersQueued() > (m_Backlogged ? mark / 2 : mark);
    if (backlogged == m_Backlogged)
        return;
    const uint64_t now = getTimeMs();
    settleHoldCredit(now);
    m_Backlogged = backlogged;
    if (backlogged)
    {
        m_Budget->addBacklogged(*this, weak_from_this());
        // The heaviest senders are held back at once; the give-up of rule 3 waits for the timer.
        (void)reviewBacklog(now);
    }
    else
    {
        releaseShares();
        if (m_Budget)
            m_Budget->removeBacklogged(*this);
    }
}

void Connection::settleHoldCredit(uint64_t nowMs)
{
    if (!m_HoldCreditStarted)
    {
        m_HoldCreditStarted = true;
        m_HoldCreditAt = nowMs;
        return;
    }
    const uint64_t elapsed = msSince(nowMs, m_HoldCreditAt);
    m_HoldCreditAt = nowMs;
    const uint64_t full = SendQueuePolicy::HOLD_CREDIT_MS * SendQueuePolicy::HOLD_CREDIT_REGAIN_DIVISOR;
    // A reader that takes as fast as a backlog must be taken in the credit's time holds the
    // heaviest senders to its pace for as long as they send: it spends nothing.
    if (m_Holding.load(std::memory_order_relaxed))
    {
        if (takeRate(nowMs) < SendQueuePolicy::SLOW_TAKE_BYTES_PER_SECOND)
            m_HoldCredit -= std::min(m_HoldCredit, elapsed * SendQueuePolicy::HOLD_CREDIT_REGAIN_DIVISOR);
    }
    else
        m_HoldCredit = std::min(full, m_HoldCredit + elapsed);
}

bool Connection::reviewBacklog(uint64_t nowMs)
{
    std::lock_guard lock(m_Lock);
    settleHoldCredit(nowMs);
    const bool taking =
        msSince(nowMs, m_WaitingSince.load(std::memory_order_relaxed)) < SendQueuePolicy::TAKING_WITHIN_MS;
    // The heaviest senders that together make half of its backlog (all of them when the host's
    // calls make more than half), and every other with HELD_SHARE_BYTES or more in it.
    std::vector<SenderShare*> heaviest;
    if (m_Backlogged && taking)
    {
        std::vector<SenderShare*> byBytes;
        byBytes.reserve(m_Shares.size());
        for (SenderShare& share : m_Shares)
            byBytes.push_back(&share);
        std::sort(byBytes.begin(), byBytes.end(),
                  [](const SenderShare* a, const SenderShare* b) { return a->bytes > b->bytes; });
        const uint64_t half = othersQueued() / 2;
        uint64_t covered = 0;
        for (SenderShare* share : byBytes)
        {
            if (covered >= half && share->bytes < SendQueuePolicy::HELD_SHARE_BYTES)
                break;
            heaviest.push_back(share);
            covered += share->bytes;
        }
    }
    const bool spent = !heaviest.empty() && m_HoldCredit == 0;
    if (spent)
        heaviest.clear();
    for (SenderShare& share : m_Shares)
    {
        const bool held = std::find(heaviest.begin(), heaviest.end(), &share) != heaviest.end();
        if (held == share.held)
            continue;
        share.held = held;
        if (held)
            share.account->hold(m_iClientID);
        else
            share.account->release();
    }
    // A hold is judged by what the reader takes while it holds: what it took before, quickly
    // or not, says nothing of whether it can take this backlog.
    if (!heaviest.empty() && !m_Holding.load(std::memory_order_relaxed))
        restartTakeRate(nowMs);
    m_Holding.store(!heaviest.empty(), std::memory_order_relaxed);
    return spent;
}

uint64_t Connection::getOthersQueuedBytes() const
{
    std::lock_guard lock(m_Lock);
    return othersQueued();
}

std::shared_ptr<FanOutAccount> Connection::fanOutAccount()
{
    std::lock_guard lock(m_Lock);
    if (!m_Account)
        m_Account = std::make_shared<FanOutAccount>("client " + std::to_string(m_iClientID));
    return m_Account;
}

uint64_t Connection::takeRate(uint64_t nowMs) const
{
    // Bytes a second over the last one to two seconds, or since the rate was last started anew.
    const uint64_t age = msSince(nowMs, m_TakenAt);
    if (age >= 2000)
        return 0;
    const bool withBefore = age < 1000 && m_TakenBeforeKnown;
    const uint64_t bytes = m_TakenNow + (withBefore ? m_TakenBefore : 0);
    const uint64_t span = std::max<uint64_t>(100, age + (withBefore ? 1000 : 0));
    return bytes * 1000 / span;
}

void Connection::restartTakeRate(uint64_t nowMs)
{
    m_TakenNow = 0;
    m_TakenBefore = 0;
    m_TakenBeforeKnown = false;
    m_TakenAt = nowMs;
}

SendQueuePolicy::Standing Connection::standing(uint64_t nowMs) const
{
    std::lock_guard lock(m_Lock);
    SendQueuePolicy::Standing standing;
    standing.queued = m_QueuedBytes;
    standing.takenNothingMs = msSince(nowMs, m_WaitingSince.load(std::memory_order_relaxed));
    standing.taking = m_TookSinceWaiting && standing.takenNothingMs < SendQueuePolicy::TAKING_WITHIN_MS;
    const uint64_t rate = takeRate(nowMs);
    standing.drainMs = rate == 0 ? UINT64_MAX : m_QueuedBytes * 1000 / rate;
    return standing;
}

void Connection::setSendBudget(std::shared_ptr<SendQueuePolicy> budget)
{
    std::lock_guard lock(m_Lock);
    if (m_Budget)
    {
        m_Budget->remove(m_QueuedBytes);
        if (m_Backlogged)
            m_Budget->removeBacklogged(*this);
        releaseShares();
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
        dropShares();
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
    const uint64_t now = getTimeMs();
    m_WaitingSince.store(now, std::memory_order_relaxed);
    m_TookSinceWaiting = true;
    if (msSince(now, m_TakenAt) >= 1000)
    {
        m_TakenBefore = msSince(now, m_TakenAt) < 2000 ? m_TakenNow : 0;
        m_TakenBeforeKnown = true;
        m_TakenNow = 0;
        m_TakenAt = now;
    }
    m_TakenNow += it->second.packetSize;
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
