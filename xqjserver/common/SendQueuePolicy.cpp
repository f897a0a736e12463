#include "xqjserver/common/SendQueuePolicy.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/EndpointKey.h"
#include "xqjserver/common/ParamText.h"

#include <algorithm>
#include <utility>
#include <vector>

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

SendQueuePolicy::Refusal SendQueuePolicy::refusalOf(const FanOutAccount& sender)
{
    if (sender.waiting() > SENDER_WAITING_BYTES)
        return Refusal::OwnFanOut;
    if (sender.isHeld())
        return Refusal::Backlog;
    return Refusal::None;
}

SendQueuePolicy::Refusal SendQueuePolicy::refusalOf(const FanOutAccount& sender, bool ordinary)
{
    if (!ordinary && sender.waiting() > SENDER_WAITING_BYTES)
        return Refusal::OwnFanOut;
    if (sender.isHeld())
        return Refusal::Backlog;
    return Refusal::None;
}

uint64_t SendQueuePolicy::commandFanOut(std::string_view command, uint64_t readers, uint64_t viewBytes)
{
    return fanOutOf(escapedSizeBound(command) + viewBytes, readers);
}

void SendQueuePolicy::markHeaviest(std::vector<std::shared_ptr<FanOutAccount>>& senders)
{
    // What each waits with is read once: the workers change it meanwhile, and a sort whose order
    // changes under it runs past the ends of the list.
    std::vector<std::pair<uint64_t, FanOutAccount*>> amounts;
    amounts.reserve(senders.size());
    uint64_t total = 0;
    for (const auto& sender : senders)
    {
        amounts.emplace_back(sender->waiting(), sender.get());
        total += amounts.back().first;
    }
    std::sort(amounts.begin(), amounts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    uint64_t marked = 0;
    for (const auto& [waiting, sender] : amounts)
    {
        const bool heavy = waiting > SENDER_WAITING_BYTES && marked < total / 2;
        if (heavy)
            marked += waiting;
        sender->setHeavy(heavy);
    }
}

bool SendQueuePolicy::fits(uint64_t fanOutBytes, bool heavy) const
{
    return within(fanOutBytes, fanOutBytes, heavy);
}

bool SendQueuePolicy::within(uint64_t extra, uint64_t fanOutBytes, bool heavy) const
{
    return queued() + m_Reserved.load(std::memory_order_relaxed) + extra <=
               admissionLine(fanOutBytes, m_ServerLimit, heavy) &&
           processQueued() + s_ProcessReserved.load(std::memory_order_relaxed) + extra <=
               admissionLine(fanOutBytes, processLimit(), heavy);
}

bool SendQueuePolicy::reserve(uint64_t fanOutBytes, bool heavy)
{
    // Taken first and checked after, against the fan-out's own line: of two commands at once,
    // neither finds the other's room.
    m_Reserved.fetch_add(fanOutBytes, std::memory_order_relaxed);
    s_ProcessReserved.fetch_add(fanOutBytes, std::memory_order_relaxed);
    if (within(0, fanOutBytes, heavy))
        return true;
    release(fanOutBytes);
    return false;
}

void SendQueuePolicy::release(uint64_t fanOutBytes)
{
    m_Reserved.fetch_sub(fanOutBytes, std::memory_order_relaxed);
    s_ProcessReserved.fetch_sub(fanOutBytes, std::memory_order_relaxed);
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

std::string SendQueuePolicy::noteLoginWaited(const EndpointKey& endpoint, uint64_t nowMs)
{
    constexpr size_t kNamed = 8;
    const uint32_t address = addressOf(endpoint);
    std::lock_guard lock(m_LoginLock);
    ++m_LoginsWaitedTotal;
    const auto it = m_LoginsWaited.find(address);
    if (it != m_LoginsWaited.end())
        ++it->second;
    else if (m_LoginsWaited.size() < kNamed)
        m_LoginsWaited.emplace(address, 1);
    else
        ++m_LoginsWaitedUnnamed;
    if (m_LoginsWaitedReported && !spanPassed(nowMs, m_LoginsWaitedReportAt, LOG_PERIOD_MS))
        return {};
    return takeLoginWaits(nowMs);
}

std::string SendQueuePolicy::flushLoginWaits(uint64_t nowMs)
{
    std::lock_guard lock(m_LoginLock);
    if (m_LoginsWaited.empty() || !spanPassed(nowMs, m_LoginsWaitedReportAt, LOG_PERIOD_MS))
        return {};
    return takeLoginWaits(nowMs);
}

std::string SendQueuePolicy::takeLoginWaits(uint64_t nowMs)
{
    uint64_t count = m_LoginsWaitedUnnamed;
    std::string who;
    for (const auto& [address, dropped] : m_LoginsWaited)
    {
        count += dropped;
        who += (who.empty() ? "" : ", ") + dotted(address) + " " + std::to_string(dropped);
    }
    if (m_LoginsWaitedUnnamed != 0)
        who += ", other addresses " + std::to_string(m_LoginsWaitedUnnamed);
    m_LoginsWaited.clear();
    m_LoginsWaitedUnnamed = 0;
    m_LoginsWaitedReported = true;
    m_LoginsWaitedReportAt = nowMs;
    return "dropped " + std::to_string(count) +
           " openings until the send queues have room for what their logins tell the others: " + who + " (" +
           std::to_string(m_LoginsWaitedTotal) + " since the server started)";
}

void SendQueuePolicy::addQueued(uint64_t bytes)
{
    // What the running command reserved for these bytes counts once, as queued.
    if (const uint64_t reserved = FanOutReservation::consume(this, bytes); reserved != 0)
        release(reserved);
    add(bytes);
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

bool SendQueuePolicy::givesUpBefore(const Standing& a, const Standing& b)
{
    // Stalled readers before any that takes; then those that have acknowledged nothing yet; then
    // the one whose oldest command in flight waited longest, then the one longest to take what
    // waits for it. Bytes break ties.
    if (a.stalled() != b.stalled())
        return a.stalled();
    if (a.tookNothing != b.tookNothing)
        return a.tookNothing;
    if (a.waitedMs != b.waitedMs)
        return a.waitedMs > b.waitedMs;
    if (a.drainMs != b.drainMs)
        return a.drainMs > b.drainMs;
    return a.queued > b.queued;
}

bool SendQueuePolicy::isGivenUpOver(const Standing& standing, uint64_t queued, uint64_t limit, uint64_t needed,
                                    uint64_t leaveBytes, bool heavy)
{
    if (needed != 0)
        return standing.stalled() && queued + needed > admissionLine(needed, limit, heavy);
    if (!standing.stalled() && standing.held < leaveBytes)
        return false;
    if (standing.stalled())
        return queued > shedTarget(limit);
    return queued > 2 * limit;
}

} // namespace xqj
