/*
 * Keeps two running totals of queued bytes, one per object and one for the process, beside a list
 * of backlogged connections. Bytes are added and removed on both totals together, without a lock.
 * The list has its own mutex, and its scan decides whether senders wait.
 */
#include "xqjserver/common/SendQueueBudget.h"

#include "xqjserver/common/Connection.h"

#include <algorithm>

namespace xqj
{

std::atomic<uint64_t> SendQueueBudget::s_ProcessQueued{0};
std::atomic<uint64_t> SendQueueBudget::s_ProcessLimit{SendQueueBudget::MAX_PER_PROCESS};

void SendQueueBudget::add(uint64_t bytes)
{
    m_Queued.fetch_add(bytes, std::memory_order_relaxed);
    s_ProcessQueued.fetch_add(bytes, std::memory_order_relaxed);
}

void SendQueueBudget::remove(uint64_t bytes)
{
    // Must match an earlier add: the counts are unsigned, so removing more than was added wraps to
    // a huge total that reads as over the bound.
    m_Queued.fetch_sub(bytes, std::memory_order_relaxed);
    s_ProcessQueued.fetch_sub(bytes, std::memory_order_relaxed);
}

void SendQueueBudget::addBacklogged(const Connection& connection)
{
    std::lock_guard lock(m_BackloggedLock);
    // Stored as a bare pointer without a duplicate check, so a connection must be unlisted before
    // it is destroyed, once per listing.
    m_Backlogged.push_back(&connection);
    m_BackloggedCount.store(m_Backlogged.size(), std::memory_order_relaxed);
}

void SendQueueBudget::removeBacklogged(const Connection& connection)
{
    std::lock_guard lock(m_BackloggedLock);
    const auto it = std::find(m_Backlogged.begin(), m_Backlogged.end(), &connection);
    if (it == m_Backlogged.end())
        return;
    *it = m_Backlogged.back();
    // Order is not kept: taking A from [A, B, C] leaves [C, B].
    m_Backlogged.pop_back();
    m_BackloggedCount.store(m_Backlogged.size(), std::memory_order_relaxed);
}

bool SendQueueBudget::holdsSendersBack(uint64_t nowMs) const
{
    // Spares the mutex in the usual case of an empty list.
    if (m_BackloggedCount.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard lock(m_BackloggedLock);
    return std::any_of(m_Backlogged.begin(), m_Backlogged.end(),
                       [&](const Connection* connection)
                       {
                           // Both spans must still be running; at exactly either end the
                           // connection stops counting.
                           return nowMs < connection->getWaitingSince() + Connection::TAKING_WITHIN_MS &&
                                  nowMs < connection->getBackloggedSince() + Connection::BACKLOG_HOLD_MS;
                       });
}

void SendQueueBudget::setProcessLimitForTest(uint64_t limit)
{
    s_ProcessLimit = limit != 0 ? limit : MAX_PER_PROCESS;
}

} // namespace xqj
