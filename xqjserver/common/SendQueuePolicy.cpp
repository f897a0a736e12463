#include "xqjserver/common/SendQueuePolicy.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/EndpointKey.h"

#include <algorithm>

namespace xqj
{

namespace
{

std::string dotted(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

uint32_t addressOf(const EndpointKey& endpoint)
{
    const uint8_t* a = endpoint.getAddressBytes();
    return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
}

} // namespace

SendQueuePolicy::Refusal SendQueuePolicy::refusalOf(const FanOutAccount& sender) const
{
    const uint64_t waiting = sender.waiting();
    if (waiting > SENDER_WAITING_BYTES)
        return Refusal::OwnFanOut;
    if (sender.isHeld())
        return Refusal::Backlog;
    if (waiting > OVER_BOUND_SENDER_BYTES && (isServerOver() || isProcessOver()))
        return Refusal::OverBound;
    return Refusal::None;
}

std::shared_ptr<FanOutAccount> SendQueuePolicy::loginAccount(const EndpointKey& endpoint)
{
    const uint32_t address = addressOf(endpoint);
    std::lock_guard lock(m_LoginLock);
    // The accounts of addresses with nothing waiting any more are swept as the table doubles, so
    // it holds about twice the addresses whose logins' fan-out still waits.
    if (m_LoginAccounts.size() >= m_LoginSweepAt)
    {
        std::erase_if(m_LoginAccounts, [](const auto& entry) { return entry.second.expired(); });
        m_LoginSweepAt = std::max<size_t>(64, m_LoginAccounts.size() * 2);
    }
    std::weak_ptr<FanOutAccount>& slot = m_LoginAccounts[address];
    std::shared_ptr<FanOutAccount> account = slot.lock();
    if (!account)
    {
        account = std::make_shared<FanOutAccount>("the logins from " + dotted(address));
        slot = account;
    }
    return account;
}

bool SendQueuePolicy::admitsLogin(const EndpointKey& endpoint) const
{
    const uint32_t address = addressOf(endpoint);
    std::shared_ptr<FanOutAccount> account;
    {
        std::lock_guard lock(m_LoginLock);
        const auto it = m_LoginAccounts.find(address);
        if (it == m_LoginAccounts.end())
            return true;
        account = it->second.lock();
    }
    return !account || refusalOf(*account) == Refusal::None;
}

void SendQueuePolicy::add(uint64_t bytes)
{
    m_Queued.fetch_add(bytes, std::memory_order_relaxed);
    s_ProcessQueued.fetch_add(bytes, std::memory_order_relaxed);
}

void SendQueuePolicy::remove(uint64_t bytes)
{
    m_Queued.fetch_sub(bytes, std::memory_order_relaxed);
    s_ProcessQueued.fetch_sub(bytes, std::memory_order_relaxed);
}

void SendQueuePolicy::setProcessLimitForTest(uint64_t limit)
{
    s_ProcessLimit = limit != 0 ? limit : MAX_PER_PROCESS;
}

void SendQueuePolicy::addBacklogged(const Connection& connection, std::weak_ptr<Connection> handle)
{
    std::lock_guard lock(m_BackloggedLock);
    m_Backlogged.emplace_back(&connection, std::move(handle));
    m_BackloggedCount.store(m_Backlogged.size(), std::memory_order_relaxed);
}

void SendQueuePolicy::removeBacklogged(const Connection& connection)
{
    std::lock_guard lock(m_BackloggedLock);
    const auto it = std::find_if(m_Backlogged.begin(), m_Backlogged.end(),
                                 [&](const auto& entry) { return entry.first == &connection; });
    if (it == m_Backlogged.end())
        return;
    *it = std::move(m_Backlogged.back());
    m_Backlogged.pop_back();
    m_BackloggedCount.store(m_Backlogged.size(), std::memory_order_relaxed);
}

std::vector<std::shared_ptr<Connection>> SendQueuePolicy::backloggedConnections() const
{
    std::vector<std::shared_ptr<Connection>> connections;
    if (m_BackloggedCount.load(std::memory_order_relaxed) == 0)
        return connections;
    std::lock_guard lock(m_BackloggedLock);
    for (const auto& [raw, weak] : m_Backlogged)
        if (auto connection = weak.lock())
            connections.push_back(std::move(connection));
    return connections;
}

bool SendQueuePolicy::holdsSendersBack() const
{
    if (m_BackloggedCount.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard lock(m_BackloggedLock);
    return std::any_of(m_Backlogged.begin(), m_Backlogged.end(),
                       [](const auto& entry) { return entry.first->holdsSendersBack(); });
}

bool SendQueuePolicy::givesUpBefore(const Standing& a, const Standing& b)
{
    // Those that take nothing before any that takes; among them the one that took nothing for
    // longest, among takers the one longest to take what waits for it. Bytes break ties.
    if (a.taking != b.taking)
        return !a.taking;
    if (!a.taking && a.takenNothingMs != b.takenNothingMs)
        return a.takenNothingMs > b.takenNothingMs;
    if (a.taking && a.drainMs != b.drainMs)
        return a.drainMs > b.drainMs;
    return a.queued > b.queued;
}

bool SendQueuePolicy::isGivenUpOver(const Standing& standing, uint64_t queued, uint64_t limit)
{
    if (!standing.taking)
        return queued > shedTarget(limit);
    return queued > 2 * limit;
}

} // namespace xqj
