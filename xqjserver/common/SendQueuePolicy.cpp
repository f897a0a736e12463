#include "xqjserver/common/SendQueuePolicy.h"

#include "xqjserver/common/FanOutReservation.h"
#include "xqjserver/common/ParamText.h"

namespace xqj
{

uint64_t SendQueuePolicy::commandFanOut(std::string_view command, uint64_t readers, uint64_t viewBytes)
{
    return fanOutOf(escapedSizeBound(command) + viewBytes, readers);
}

bool SendQueuePolicy::within(uint64_t fanOutBytes, bool heavy) const
{
    return committed() <= admissionLine(fanOutBytes, m_ServerLimit, heavy) &&
           processCommitted() <= admissionLine(fanOutBytes, processLimit(), heavy);
}

uint64_t SendQueuePolicy::committed() const
{
    return queued() + m_Reserved.load(std::memory_order_relaxed);
}

uint64_t SendQueuePolicy::processCommitted()
{
    return processQueued() + s_ProcessReserved.load(std::memory_order_relaxed);
}

bool SendQueuePolicy::reserve(uint64_t fanOutBytes, bool heavy)
{
    // Taken first and checked after, against the fan-out's own line: of two commands at once,
    // neither finds the other's room.
    m_Reserved.fetch_add(fanOutBytes, std::memory_order_relaxed);
    s_ProcessReserved.fetch_add(fanOutBytes, std::memory_order_relaxed);
    if (within(fanOutBytes, heavy))
        return true;
    release(fanOutBytes);
    return false;
}

void SendQueuePolicy::release(uint64_t fanOutBytes)
{
    m_Reserved.fetch_sub(fanOutBytes, std::memory_order_relaxed);
    s_ProcessReserved.fetch_sub(fanOutBytes, std::memory_order_relaxed);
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
    // Only what the server heard ranks a reader: its waits discount what it did not hear, and a
    // round trip is timed as the acknowledgement arrived. What it holds, and how fast it takes,
    // a flood can make worse for an honest reader by dropping its acknowledgements: that only
    // orders readers as late.
    if (a.stalled() != b.stalled())
        return a.stalled();
    if (a.stalledMs != b.stalledMs)
        return a.stalledMs > b.stalledMs;
    if (a.lateSteps() != b.lateSteps())
        return a.lateSteps() > b.lateSteps();
    if (a.waiting != b.waiting)
        return a.waiting > b.waiting;
    return a.held > b.held;
}

bool SendQueuePolicy::isGivenUpOver(const Standing& standing, uint64_t queued, uint64_t limit,
                                    uint64_t needed, bool heavy)
{
    if (standing.held == 0)
        return false;
    if (needed != 0)
    {
        // Under twice the bound less a quarter (an ordinary fan-out's line), a reader late LAG_MS
        // on end too.
        const uint64_t line = admissionLine(needed, limit, heavy);
        const bool lateOnEnd = line > limit && standing.lateForMs >= LAG_MS;
        return (standing.stalled() || lateOnEnd) && queued + needed > line;
    }
    if (standing.stalled())
        return queued > shedTarget(limit);
    return queued > 2 * limit;
}

} // namespace xqj
