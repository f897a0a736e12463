// The reliability half of Connection: received commands in order, acknowledgement waits, send
// queues and the congestion window.

#include "xqjserver/common/Connection.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/LeaveList.h"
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

std::atomic<int64_t> Connection::s_Reviewable{0};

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
    return {command->isOwnAnswer(), command->isPaced()};
}

} // namespace

bool Connection::queueOutgoing(std::unique_ptr<OutgoingPacket> packet)
{
    const size_t index = commandIndex(packet->getType());
    QueuedPacket queued{nullptr, kindOf(*packet), packet->getPacketSize(), getTimeMs()};
    queued.packet = std::move(packet);
    // A client given up is never sent anything again.
    if (m_GivenUp)
        return true;
    std::lock_guard lock(m_Lock);
    // A client that takes what it is sent may have twice as much waiting as a stalled one.
    const uint64_t bound = stalledUnlocked(queued.queuedAt) ? MAX_QUEUED_BYTES : 2 * MAX_QUEUED_BYTES;
    if (m_QueuedBytes > bound)
        return false;
    enqueueAccount(queued.size, queued.kind);
    if (index == 0)
    {
        // A leave may take the next ones of its keys while only leaves come after it.
        queued.serial = m_NextSerial++;
        auto* command = dynamic_cast<OutgoingResendingPacket*>(queued.packet.get());
        const size_t channel = command != nullptr ? command->leaveChannelLength() : 0;
        if (channel == 0 || command->closesConnection() || queued.kind.paced)
            m_OpenLeaves.clear();
        else
        {
            const size_t keys = command->leaveKeysLength();
            std::string text = command->takeLeaveText();
            const auto open = findOpenLeave(text, channel);
            if (open != m_OpenLeaves.end())
                *open = {std::move(text), channel, keys, queued.serial};
            else if (m_OpenLeaves.size() < MAX_OPEN_LEAVES)
                m_OpenLeaves.push_back({std::move(text), channel, keys, queued.serial});
        }
    }
    m_SendQueue[index].push_back(std::move(queued));
    return true;
}

uint32_t Connection::joinLeave(OutgoingResendingPacket& leave)
{
    const size_t channel = leave.leaveChannelLength();
    if (channel == 0 || leave.getType() != COMMAND || leave.closesConnection())
        return 0;
    const std::string_view text = leave.leaveText();
    const size_t keys = leave.leaveKeysLength();
    const QueuedKind kind = kindOf(leave);
    const uint64_t now = getTimeMs();
    std::lock_guard lock(m_Lock);
    auto& queue = m_SendQueue[0];
    const auto open = findOpenLeave(text, channel);
    if (m_GivenUp || open == m_OpenLeaves.end() || queue.empty() || open->serial < queue.front().serial)
        return 0;
    const size_t position = open->serial - queue.front().serial;
    QueuedPacket& last = queue[position];
    if (last.kind.ownAnswer != kind.ownAnswer)
        return 0;
    // The queue's bound, as queueOutgoing holds it: over it the leave is queued, and refused.
    const uint64_t bound = stalledUnlocked(now) ? MAX_QUEUED_BYTES : 2 * MAX_QUEUED_BYTES;
    if (m_QueuedBytes > bound)
        return 0;
    const std::optional<std::string> entry =
        leaveListEntry(std::string_view(open->text).substr(channel, open->keys - channel),
                       text.substr(channel, keys - channel), text.substr(keys));
    if (!entry || SERVER_HEADER_SIZE + open->text.size() + 1 + entry->size() > PACKET_MTU)
        return 0;
    std::string joined;
    joined.reserve(open->text.size() + 1 + entry->size());
    joined.append(open->text).append(1, '|').append(*entry);
    auto& waiting = static_cast<OutgoingResendingPacket&>(*last.packet);
    const auto keyNonce = m_Crypto.getPacketKeyNonce(CryptoDirection::ServerToClient, waiting.getPacketID(),
                                                     COMMAND, waiting.getGeneration());
    if (!keyNonce)
        return 0;
    waiting.replaceText(joined, *keyNonce);
    const uint32_t added = waiting.getPacketSize() - last.size;

    enqueueAccount(added, last.kind, 0, position < m_Late[0]);
    last.size += added;
    open->text = std::move(joined);
    return added;
}

std::vector<Connection::OpenLeave>::iterator Connection::findOpenLeave(std::string_view text, size_t channel)
{
    return std::find_if(m_OpenLeaves.begin(), m_OpenLeaves.end(),
                        [&](const OpenLeave& open)
                        {
                            return open.channel == channel &&
                                   std::string_view(open.text).substr(0, channel) == text.substr(0, channel);
                        });
}

void Connection::enqueueAccount(uint32_t size, const QueuedKind& kind, int64_t packets, bool late)
{
    m_QueuedBytes += size;
    if (kind.paced)
        m_PacedBytes += size;
    if (kind.ownAnswer)
        m_OwnAnswerBytes += size;
    else if (late)
        m_LateBytes += size;
    countHeld(size, packets, SendQueuePolicy::QUEUED_PACKET_OVERHEAD_BYTES, true);
}

void Connection::unqueue(size_t index, const QueuedPacket& queued)
{
    const uint32_t size = queued.size;
    const QueuedKind& kind = queued.kind;
    m_QueuedBytes -= size;
    if (kind.paced)
        m_PacedBytes -= size;
    if (kind.ownAnswer)
        m_OwnAnswerBytes -= size;
    else
        m_OthersTaken += size;
    // The queue's front: late when any of the queue is.
    if (m_Late[index] != 0)
    {
        --m_Late[index];
        if (!kind.ownAnswer)
            m_LateBytes -= std::min<uint64_t>(m_LateBytes, size);
        if (!isLateUnlocked())
            m_LateSince = 0;
    }
    // It goes in flight: counted there until it is acknowledged.
    countHeld(-static_cast<int64_t>(size), -1, SendQueuePolicy::QUEUED_PACKET_OVERHEAD_BYTES);
}

void Connection::markLate(uint64_t nowMs)
{
    for (size_t index = 0; index < 2; ++index)
    {
        const auto& queue = m_SendQueue[index];
        size_t& late = m_Late[index];
        for (; late < queue.size(); ++late)
        {
            const QueuedPacket& queued = queue[late];
            if (msBetween(queued.queuedAt, nowMs) < SendQueuePolicy::LAG_MS)
                break;
            if (!queued.kind.ownAnswer)
                m_LateBytes += queued.size;
        }
    }
    // Stamped with a bit above the clock's 32, so that 0 is "not late" at any time.
    if (!isLateUnlocked())
        m_LateSince = 0;
    else if (m_LateSince == 0)
        m_LateSince = nowMs | (uint64_t{1} << 32);
}

bool Connection::isLateUnlocked() const
{
    if (m_LateBytes != 0)
        return true;
    const bool inFlight = oldestWait(0) != nullptr || oldestWait(1) != nullptr;
    return inFlight && m_AckLagMs.value_or(0) >= SendQueuePolicy::LAG_MS;
}

void Connection::countHeld(int64_t bytes, int64_t packets, uint64_t overhead, bool reserved)
{
    const int64_t change = bytes + packets * static_cast<int64_t>(overhead);
    m_HeldCount += static_cast<uint64_t>(change);
    noteReviewable();
    if (!m_Budget)
        return;
    if (reserved)
        m_Budget->addQueued(static_cast<uint64_t>(change));
    else if (change >= 0)
        m_Budget->add(static_cast<uint64_t>(change));
    else
        m_Budget->remove(static_cast<uint64_t>(-change));
}

Connection::QueueVerdict Connection::reviewQueue(uint64_t nowMs)
{
    // A full house's quiet connections have nothing to review: they are passed without the lock.
    if (!wantsReview())
        return QueueVerdict::Keep;
    std::lock_guard lock(m_Lock);
    markLate(nowMs);
    if (stalledUnlocked(nowMs))
        return m_QueuedBytes > MAX_QUEUED_BYTES ? QueueVerdict::Stalled : QueueVerdict::Keep;
    return m_LateBytes > SendQueuePolicy::BACKLOG_BYTES ? QueueVerdict::Late : QueueVerdict::Keep;
}

uint64_t Connection::getLateBytes() const
{
    std::lock_guard lock(m_Lock);
    return m_LateBytes;
}

uint64_t Connection::oldestWaitMs(uint64_t nowMs) const
{
    uint64_t oldest = 0;
    for (size_t index = 0; index < 2; ++index)
        if (const AckWait* wait = oldestWait(index))
            oldest = std::max(oldest, waitedOnClientMs(*wait, nowMs));
    return oldest;
}

bool Connection::ackedOnceAfter(const AckWait& wait) const
{
    const std::optional<uint16_t>& newest = m_LastAckedOnce[wait.typeIndex];
    return newest && static_cast<int16_t>(static_cast<uint16_t>(*newest - wait.packetID)) > 0;
}

uint64_t Connection::heldForServerMs(const AckWait& wait, uint64_t nowMs) const
{
    // Up to the last acknowledgement, if one came since the hold began and a command sent after
    // it was acknowledged.
    if (!wait.heldBack || m_AcksTaken == wait.acksAtHold || !ackedOnceAfter(wait))
        return 0;
    return std::min(msBetween(wait.heldSince, m_LastAckAt), msBetween(wait.heldSince, nowMs));
}

uint64_t Connection::clientsPartMs(const AckWait& wait, uint64_t untilMs) const
{
    const uint64_t waited = msBetween(wait.sentAt, untilMs);
    return waited - std::min(waited, wait.serversMs + heldForServerMs(wait, untilMs));
}

uint64_t Connection::waitedOnClientMs(const AckWait& wait, uint64_t nowMs) const
{
    return heldAgainstMs(nowMs, clientsPartMs(wait, nowMs), msBetween(wait.lastSentAt, nowMs),
                         msSince(wait.judgedFrom, wait.sentAt));
}

bool Connection::stalledUnlocked(uint64_t nowMs) const
{
    // Judged by the oldest command of each type; behind a slow line, its commands take longer
    // than its pings show while they wait.
    const uint64_t roundTrip =
        std::max(static_cast<uint64_t>(m_Ping.getPingResendTimeout()), m_Ping.getCommandRoundTrip());
    for (size_t index = 0; index < 2; ++index)
    {
        const AckWait* oldest = oldestWait(index);
        if (oldest != nullptr &&
            waitedOnClientMs(*oldest, nowMs) > SendQueuePolicy::stalledAfterMs(roundTrip))
            return true;
    }
    return false;
}

uint64_t Connection::behindMs(uint64_t nowMs) const
{
    return m_Socket ? m_Socket->behindMs(nowMs) : 0;
}

uint64_t Connection::heldAgainstMs(uint64_t nowMs, uint64_t waitedMs, uint64_t sinceSentMs,
                                   uint64_t graceMs) const
{
    if (!m_Socket)
        return waitedMs;
    if (m_Socket->sinceLossMs(nowMs) <= sinceSentMs)
        graceMs = waitedMs;
    // What the server has heard ends where what waits unread in its socket begins: the answer
    // may be there. Both discounts are bounded, as a flood can cause them at will: a client that
    // answers nothing is judged MAX_UNHEARD_MS late at most, however often the socket overflows.
    const uint64_t unheard =
        std::min(std::min(graceMs, MAX_LOSS_GRACE_MS) + m_Socket->behindMs(nowMs), MAX_UNHEARD_MS);
    return waitedMs > unheard ? waitedMs - unheard : 0;
}

std::optional<uint64_t> Connection::ackHeldAgainstMs(uint8_t packetType, uint16_t packetID,
                                                     uint64_t nowMs) const
{
    std::lock_guard lock(m_Lock);
    const auto wait = findWait(packetType, packetID);
    if (wait == nullptr)
        return std::nullopt;
    return waitedOnClientMs(*wait, nowMs);
}

bool Connection::tookAfter(uint8_t packetType, uint16_t packetID, uint64_t nowMs) const
{
    std::lock_guard lock(m_Lock);
    const AckWait* wait = findWait(packetType, packetID);
    return wait != nullptr && tookAfterUnlocked(*wait, nowMs);
}

bool Connection::tookAfterUnlocked(const AckWait& wait, uint64_t nowMs) const
{
    if (!ackedOnceAfter(wait))
        return false;
    // An acknowledgement in the millisecond of the send counts: the held clock of a test, or a
    // loopback's round trip, may not move between them. A resend held back for room in the
    // window left the last send as it was: a client that took after that one and then fell
    // silent takes nothing once its last acknowledgement is older than the least stall time.
    return msSince(m_LastAckAt, wait.lastSentAt) < (uint64_t{1} << 31) &&
           msBetween(m_LastAckAt, nowMs) <= SendQueuePolicy::STALL_FLOOR_MS;
}

Connection::AckWait* Connection::findWait(uint8_t packetType, uint16_t packetID)
{
    auto& waits = m_AckWaitIterList[commandIndex(packetType)];
    const auto it = waits.find(packetID);
    return it == waits.end() ? nullptr : &it->second;
}

const Connection::AckWait* Connection::findWait(uint8_t packetType, uint16_t packetID) const
{
    return const_cast<Connection*>(this)->findWait(packetType, packetID);
}

const Connection::AckWait* Connection::oldestWait(size_t index) const
{
    // The ids of a type in flight were sent in order and span less than half the id space: the
    // oldest is the first wait at or after the next id, going round.
    const auto& waits = m_AckWaitIterList[index];
    if (waits.empty())
        return nullptr;
    auto& oldest = m_OldestWait[index];
    if (oldest == waits.end())
    {
        const uint8_t type = index == 0 ? COMMAND : COMMAND_LOW;
        oldest = waits.lower_bound(static_cast<uint16_t>(m_PacketID[type].id + 1));
        if (oldest == waits.end())
            oldest = waits.begin();
    }
    return &oldest->second;
}

uint64_t Connection::oldestUnacknowledgedMs(uint64_t nowMs) const
{
    std::lock_guard lock(m_Lock);
    uint64_t oldest = 0;
    for (size_t index = 0; index < 2; ++index)
        if (const AckWait* wait = oldestWait(index))
            oldest = std::max(oldest, msBetween(wait->sentAt, nowMs));
    return oldest;
}

bool Connection::isStalled(uint64_t nowMs) const
{
    std::lock_guard lock(m_Lock);
    return stalledUnlocked(nowMs);
}

uint64_t Connection::getOthersQueuedBytes() const
{
    std::lock_guard lock(m_Lock);
    return othersQueued();
}

bool Connection::isOverCatchUpMargin(uint64_t clients) const
{
    std::lock_guard lock(m_Lock);
    return othersQueued() > (boundsOver() ? 0 : catchUpBytes(serverLimitUnlocked(), clients));
}

void Connection::markCatchUpTold()
{
    std::lock_guard lock(m_Lock);
    m_CatchUpMark = m_OthersTaken + othersQueued();
}

bool Connection::isBehind() const
{
    std::lock_guard lock(m_Lock);
    return m_OthersTaken < m_CatchUpMark;
}

void Connection::holdCatchUp(int64_t bytes)
{
    std::lock_guard lock(m_Lock);
    // Kept in place of notices the running command reserved room for.
    countHeld(bytes, 0, 0, bytes > 0);
    m_CatchUpHeld += static_cast<uint64_t>(bytes);
}

SendQueuePolicy::Standing Connection::standing(uint64_t nowMs) const
{
    std::lock_guard lock(m_Lock);
    SendQueuePolicy::Standing standing;
    standing.waitedMs = oldestWaitMs(nowMs);
    if (stalledUnlocked(nowMs))
        standing.stalledMs = standing.waitedMs;
    standing.ackLagMs = m_AckLagMs.value_or(0);
    if (m_LateSince != 0 && isLateUnlocked())
        standing.lateForMs = msBetween(m_LateSince, nowMs); // the span drops the stamp's bit 32
    standing.waiting = othersQueued() + m_CatchUpHeld;
    standing.held = m_HeldCount;
    return standing;
}

void Connection::setSendBudget(std::shared_ptr<SendQueuePolicy> budget)
{
    std::lock_guard lock(m_Lock);
    if (m_Budget)
        m_Budget->remove(m_HeldCount);
    m_Budget = std::move(budget);
    if (m_Budget)
        m_Budget->add(m_HeldCount);
}

uint64_t Connection::getQueuedBytes() const
{
    std::lock_guard lock(m_Lock);
    return m_QueuedBytes;
}

uint64_t Connection::dropQueued()
{
    std::deque<QueuedPacket> dropped[2];
    std::shared_ptr<PacedAnswer> maker;
    uint64_t bytes = 0;
    {
        std::lock_guard lock(m_Lock);
        maker = std::move(m_PacedAnswer);
        dropped[0].swap(m_SendQueue[0]);
        dropped[1].swap(m_SendQueue[1]);
        m_OpenLeaves.clear();
        bytes = m_QueuedBytes;
        countHeld(-static_cast<int64_t>(bytes), -static_cast<int64_t>(dropped[0].size() + dropped[1].size()),
                  SendQueuePolicy::QUEUED_PACKET_OVERHEAD_BYTES);
        m_Late = {};
        m_QueuedBytes = 0;
        m_PacedBytes = 0;
        m_OwnAnswerBytes = 0;
        m_LateBytes = 0;
        m_LateSince = 0;
        m_CatchUpMark = m_OthersTaken;
    }
    // Freed outside the lock.
    return bytes;
}

void Connection::beginPacedAnswer(std::shared_ptr<PacedAnswer> maker)
{
    std::lock_guard lock(m_Lock);
    if (!m_GivenUp)
        m_PacedAnswer = std::move(maker);
}

void Connection::endPacedAnswer()
{
    std::shared_ptr<PacedAnswer> maker;
    std::lock_guard lock(m_Lock);
    maker = std::move(m_PacedAnswer);
}

std::shared_ptr<PacedAnswer> Connection::pacedAnswerDue(uint64_t clients) const
{
    std::lock_guard lock(m_Lock);
    if (!m_PacedAnswer || m_GivenUp || m_Closing)
        return nullptr;
    const uint64_t paced = m_PacedBytes + m_PacedInFlight;
    // Over a bound, a piece once the last was taken.
    if (boundsOver())
        return paced == 0 ? m_PacedAnswer : nullptr;
    const uint64_t ahead = std::min(PACED_AHEAD_BYTES, catchUpBytes(serverLimitUnlocked(), clients));
    if (paced >= m_Window.getSendWindow() + ahead)
        return nullptr;
    return m_PacedAnswer;
}

uint64_t Connection::getPacedBytes() const
{
    std::lock_guard lock(m_Lock);
    return m_PacedBytes + m_PacedInFlight;
}

std::unique_ptr<OutgoingPacket> Connection::takeSendablePacket()
{
    std::lock_guard lock(m_Lock);
    const size_t index = !m_SendQueue[0].empty() ? 0 : 1;
    auto& queue = m_SendQueue[index];
    if (queue.empty() || !m_Window.admits(queue.front().size))
        return nullptr;
    // A leave that may still join the next ones waits while the last leave sent is unacknowledged
    // (as a small segment waits for the one before in TCP): as a crowd leaves, each reader takes a
    // list of a datagram a round trip, not a datagram a leave. A single leave goes at once, and
    // so does one that anything but leaves waits behind, of either queue.
    const bool leaveOpen =
        index == 0 && std::any_of(m_OpenLeaves.begin(), m_OpenLeaves.end(),
                                  [&](const OpenLeave& open) { return open.serial == queue.front().serial; });
    if (leaveOpen && m_SendQueue[1].empty() && m_LeaveInFlight &&
        m_AckWaitIterList[0].count(*m_LeaveInFlight) != 0)
        return nullptr;
    QueuedPacket queued = std::move(queue.front());
    queue.pop_front();
    // A leave goes in flight as it stands: nothing joins it any more.
    if (index == 0 && !m_OpenLeaves.empty())
        std::erase_if(m_OpenLeaves, [&](const OpenLeave& open)
                      { return queue.empty() || open.serial < queue.front().serial; });
    if (leaveOpen)
        m_LeaveInFlight = queued.packet->getPacketID();
    unqueue(index, queued);
    m_Window.onSent(queued.size);
    // In flight from here: a paced answer counts it until its acknowledgement.
    if (queued.kind.paced)
    {
        m_PacedWaits[index][queued.packet->getPacketID()] = queued.size;
        m_PacedInFlight += queued.size;
    }
    return std::move(queued.packet);
}

void Connection::addAckWait(uint8_t packetType, uint16_t packetID, const AckWait& wait)
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    AckWait stamped = wait;
    stamped.packetID = packetID;
    stamped.typeIndex = static_cast<uint8_t>(index);
    stamped.sentAt = getTimeMs();
    stamped.lastSentAt = stamped.sentAt;
    stamped.judgedFrom = stamped.sentAt;
    stamped.lastSentRound = m_Window.getReductions();
    stamped.ackRound = stamped.lastSentRound;
    stamped.guessedTimeout = !m_Ping.hasRoundTrip();
    // reserveCommandIDs keeps the ids of a type apart by less than a round: no client reaches this.
    // Ids are sent in order: the new one goes last but where they went round, which the hint
    // tells the map without a walk down a large window's waits.
    auto& waits = m_AckWaitIterList[index];
    const size_t before = waits.size();
    const auto added = waits.emplace_hint(waits.end(), packetID, stamped);
    if (waits.size() == before)
        assertionFailed("m_AckWaitIterList[packetType].find(pID) == m_AckWaitIterList[packetType].end()",
                        kChannel);
    auto& oldest = m_OldestWait[index];
    if (oldest != waits.end() && static_cast<int16_t>(static_cast<uint16_t>(packetID - oldest->first)) < 0)
        oldest = added;
    countHeld(wait.packetSize, 1, SendQueuePolicy::PACKET_OVERHEAD_BYTES);
}

bool Connection::isAwaitingAck(uint8_t packetType, uint16_t packetID) const
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    return m_AckWaitIterList[index].count(packetID) != 0;
}

bool Connection::resendAckWait(uint8_t packetType, uint16_t packetID, ResendPosition newPosition,
                               uint32_t backoff, bool loss)
{
    std::lock_guard lock(m_Lock);
    const auto wait = findWait(packetType, packetID);
    if (wait == nullptr)
        return false;
    wait->position = newPosition;
    wait->resent = true;
    const uint64_t now = getTimeMs();
    // Since its last send the client took what went after it: the loss is shown by
    // acknowledgements, not by a client that stopped taking.
    const bool tookAfter = tookAfterUnlocked(*wait, now);
    // After a loss of the server's since the last send, this send gives the client its first
    // sure chance to acknowledge again: the wait held against it begins anew.
    if (serverLostSince(*wait, now))
        wait->judgedFrom = now;
    // A time-out guessed before any round trip was measured (a client far away, whose first pong
    // is still on its way) is no sign of a loss: the window and its threshold stay as they are.
    // Else a login 1-2 s away would have its threshold cut to a few datagrams by the resends of
    // its first answers, and grow from there by a datagram a round trip. Nor is one whose
    // acknowledgement may wait unread in the server's socket.
    const bool noSign = wait->guessedTimeout || !loss;
    if (!noSign && !wait->lossAnswered)
        answerLoss(*wait, now, tookAfter);
    wait->lossAnswered = false;
    wait->lastSentAt = now;
    if (wait->lost)
    {
        m_Window.onResent(wait->packetSize);
        wait->lost = false;
    }
    const bool held = wait->heldBack;
    if (held)
    {
        wait->serversMs += heldForServerMs(*wait, now);
        wait->heldBack = false;
    }
    wait->guessedTimeout = !m_Ping.hasRoundTrip();
    wait->lastSentRound = m_Window.getReductions();
    if (!held)
        wait->ackRound = wait->lastSentRound;
    if (const uint64_t period = m_Window.getUndoPeriod(); period != 0 && !noSign)
    {
        if (wait->undoPeriod != period)
            wait->undoResends = 0;
        wait->undoPeriod = period;
        ++wait->undoResends;
    }
    if (loss)
        m_Ping.backOff(backoff);
    return true;
}

bool Connection::serverLostSince(const AckWait& wait, uint64_t now) const
{
    return m_Socket && m_Socket->sinceLossMs(now) <= msSince(now, wait.lastSentAt);
}

void Connection::answerLoss(AckWait& wait, uint64_t now, bool tookAfter)
{
    // A loss while the server's socket dropped datagrams may be the acknowledgement's, in that
    // socket: not the line's. And a window kept wide holds in flight what others may need: only
    // while the server has room to spare.
    const bool mayBeLines =
        m_Ping.showsNoQueue() && !serverLostSince(wait, now) && (!m_Budget || m_Budget->hasRoomToSpare());
    m_Window.onResend(wait.lastSentRound, wait.resentForLoss, tookAfter, mayBeLines);
    wait.resentForLoss = true;
}

bool Connection::presumeLost(uint8_t packetType, uint16_t packetID)
{
    std::lock_guard lock(m_Lock);
    const auto wait = findWait(packetType, packetID);
    if (wait == nullptr)
        return false;
    if (!wait->lost)
    {
        m_Window.onLost(wait->packetSize);
        wait->lost = true;
        // A client that takes what went after it drains its path as it acknowledges: the window
        // shrinks now, and the copy waits for room under it, not for the full queue that lost the
        // last one. One that stopped taking drains nothing: its window shrinks as the copy goes.
        const uint64_t now = getTimeMs();
        if (!wait->guessedTimeout && tookAfterUnlocked(*wait, now))
        {
            answerLoss(*wait, now, true);
            wait->lossAnswered = true;
        }
    }
    if (m_Window.admitsResend(wait->packetSize))
        return true;
    if (!wait->heldBack)
    {
        wait->heldBack = true;
        wait->heldSince = getTimeMs();
        wait->acksAtHold = m_AcksTaken;
    }
    return false;
}

std::optional<ResendPosition> Connection::lostLongBefore(size_t index, uint64_t sentAt) const
{
    const AckWait* oldest = oldestWait(index);
    if (oldest == nullptr || (!oldest->resent && m_AcksReordered) || oldest->lost ||
        msBetween(oldest->lastSentAt, sentAt) < LOST_BEFORE_ACKED_MS)
        return std::nullopt;
    return oldest->position;
}

bool Connection::mayResendHeld() const
{
    std::lock_guard lock(m_Lock);
    return m_Window.getBytesLost() != 0 && m_Window.admitsResend(1);
}

std::vector<ResendPosition> Connection::heldResends() const
{
    std::vector<ResendPosition> held;
    std::lock_guard lock(m_Lock);
    if (m_Window.getBytesLost() == 0)
        return held;
    for (size_t index = 0; index < 2; ++index)
    {
        if (oldestWait(index) == nullptr)
            continue;
        // From the oldest on, round the ids' wrap.
        const auto& waits = m_AckWaitIterList[index];
        const auto oldest = m_OldestWait[index];
        for (auto it = oldest;;)
        {
            if (it->second.lost)
                held.push_back(it->second.position);
            if (++it == waits.end())
                it = waits.begin();
            if (it == oldest)
                break;
        }
    }
    return held;
}

bool Connection::deferAckWait(uint8_t packetType, uint16_t packetID, ResendPosition newPosition)
{
    std::lock_guard lock(m_Lock);
    const auto wait = findWait(packetType, packetID);
    if (wait == nullptr)
        return false;
    wait->position = newPosition;
    return true;
}

void Connection::noteAckLag(const AckWait& wait, size_t index, uint16_t packetID, uint64_t arrivedAt)
{
    // Only an acknowledgement that takes the client past the commands it acknowledged so far: one
    // of an older command, whose copies were lost, says nothing of how late the client is.
    std::optional<uint16_t>& last = m_LastAcked[index];
    if (last && static_cast<int16_t>(static_cast<uint16_t>(packetID - *last)) <= 0)
        return;
    last = packetID;
    // From the first send, less what the server held the resend back: a client whose every
    // command comes again before its late acknowledgement is as late as one whose commands do
    // not, which the round trip, learnt of commands sent once, cannot show.
    const uint64_t sample = clientsPartMs(wait, arrivedAt);
    m_AckLagMs = m_AckLagMs ? (7 * *m_AckLagMs + sample) / 8 : sample;
}

bool Connection::ackReceived(uint8_t packetType, uint16_t packetID, ResendPosition& position,
                             uint64_t arrivedAt, std::optional<ResendPosition>* lostBefore)
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    const auto it = m_AckWaitIterList[index].find(packetID);
    if (it == m_AckWaitIterList[index].end())
        return false;
    position = it->second.position;
    const uint64_t now = getTimeMs();
    ++m_AcksTaken;
    m_LastAckAt = arrivedAt;
    if (!it->second.resent)
    {
        std::optional<uint16_t>& last = m_LastAckedOnce[index];
        if (!last || static_cast<int16_t>(static_cast<uint16_t>(packetID - *last)) > 0)
        {
            last = packetID;
            m_LastAckedOnceSentAt[index] = it->second.sentAt;
        }
        else if (msBetween(it->second.sentAt, m_LastAckedOnceSentAt[index]) >= LOST_BEFORE_ACKED_MS)
        {
            m_AcksReordered = true;
        }
        // To the acknowledgement's arrival: the time it then waited unread is the server's.
        const uint64_t sample = msBetween(it->second.sentAt, arrivedAt);
        m_Ping.addCommandSample(static_cast<uint32_t>(std::min<uint64_t>(sample, UINT32_MAX)));
    }
    noteAckLag(it->second, index, packetID, arrivedAt);
    m_Window.onAck(it->second.packetSize, it->second.lost, now, m_Ping.getCommandRoundTrip(),
                   it->second.ackRound);
    expireRepeatWatches(now);
    if (it->second.undoResends != 0 && it->second.undoPeriod == m_Window.getUndoPeriod())
    {
        m_WatchPeriod = it->second.undoPeriod;
        if (m_RepeatWatches.size() >= MAX_REPEAT_WATCHES)
        {
            // Too many to show them all needless: the cut stands.
            m_Window.endUndo(m_WatchPeriod);
            m_RepeatWatches.clear();
        }
        else
        {
            // A needless resend's acknowledgement follows the first by about the time between their
            // sends, give or take what the round trip varies: less than it took all told.
            const uint64_t span =
                2 * msSince(now, it->second.sentAt) + static_cast<uint64_t>(m_Ping.getResendTimeout(0));
            m_RepeatWatches[watchKey(index, packetID)] = {it->second.undoResends, now, span};
        }
    }
    if (const auto paced = m_PacedWaits[index].find(packetID); paced != m_PacedWaits[index].end())
    {
        m_PacedInFlight -= paced->second;
        m_PacedWaits[index].erase(paced);
    }
    countHeld(-static_cast<int64_t>(it->second.packetSize), -1, SendQueuePolicy::PACKET_OVERHEAD_BYTES);
    auto& waits = m_AckWaitIterList[index];
    if (auto& oldest = m_OldestWait[index]; oldest == it)
    {
        oldest = std::next(it) != waits.end() ? std::next(it) : waits.begin();
        if (oldest == it)
            oldest = waits.end();
    }
    const uint64_t ackedSentAt = it->second.sentAt;
    waits.erase(it);
    if (lostBefore != nullptr)
        *lostBefore = lostLongBefore(index, ackedSentAt);
    return true;
}

void Connection::repeatedAck(uint8_t packetType, uint16_t packetID)
{
    const size_t index = commandIndex(packetType);
    std::lock_guard lock(m_Lock);
    expireRepeatWatches(getTimeMs());
    const auto it = m_RepeatWatches.find(watchKey(index, packetID));
    if (it == m_RepeatWatches.end())
        return;
    m_Window.onNeedlessResend(m_WatchPeriod);
    if (m_Window.getUndoPeriod() != m_WatchPeriod)
        m_RepeatWatches.clear(); // undone: the rest say nothing more
    else if (--it->second.left == 0)
        m_RepeatWatches.erase(it);
}

void Connection::expireRepeatWatches(uint64_t nowMs)
{
    if (m_RepeatWatches.empty())
        return;
    // The period was undone, or ended: what is watched says nothing more.
    if (m_Window.getUndoPeriod() != m_WatchPeriod)
    {
        m_RepeatWatches.clear();
        return;
    }
    if (m_WatchesLookedAt != 0 && !spanPassed(nowMs, m_WatchesLookedAt, WATCH_LOOK_MS))
        return;
    m_WatchesLookedAt = nowMs | (uint64_t{1} << 32);
    // One whose further acknowledgements did not all come had a resend that may have been needed:
    // the cut stands.
    for (const auto& [key, watch] : m_RepeatWatches)
    {
        if (spanPassed(nowMs, watch.from, watch.span))
        {
            m_Window.endUndo(m_WatchPeriod);
            m_RepeatWatches.clear();
            return;
        }
    }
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
        forgetWaits(waits, &positions);
    m_Window.clearInFlight();
    return positions;
}

uint32_t Connection::getSendWindow() const
{
    std::lock_guard lock(m_Lock);
    return m_Window.getSendWindow();
}

uint32_t Connection::getSlowStartThreshold() const
{
    std::lock_guard lock(m_Lock);
    return m_Window.getSlowStartThreshold();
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
    forgetWaits(m_AckWaitIterList[commandIndex(COMMAND_LOW)], nullptr);
    m_Window.clearInFlight();
}

void Connection::forgetWaits(std::map<uint16_t, AckWait>& waits, std::vector<ResendPosition>* positions)
{
    for (const auto& [id, wait] : waits)
    {
        if (positions != nullptr)
            positions->push_back(wait.position);
        countHeld(-static_cast<int64_t>(wait.packetSize), -1, SendQueuePolicy::PACKET_OVERHEAD_BYTES);
    }
    waits.clear();
    const size_t index = &waits == &m_AckWaitIterList[0] ? 0 : 1;
    m_OldestWait[index] = waits.end();
    auto& paced = m_PacedWaits[index];
    for (const auto& [id, size] : paced)
        m_PacedInFlight -= size;
    paced.clear();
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
