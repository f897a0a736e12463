/*
 * Runs jobs on the threads that submit them, with a bounded number running at once. A caller that
 * gets a place runs its own job and then works off the shared queue, oldest first; a caller that
 * finds no place leaves its job there and returns. The lock is held for the count and the queue,
 * never while a job runs.
 */
#include "xqjserver/server/serverlib/KeyExchangeLane.h"

#include "xqjserver/common/Log.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace xqj
{

namespace
{
constexpr const char* kChannel = "KeyExchange";
} // namespace

size_t KeyExchangeLane::placesForPool(uint64_t workers, uint64_t cores)
{
    // 8 workers on 4 cores give 2 places; a single worker gives 0 by the division and is raised to
    // 1.
    const uint64_t busy = cores == 0 ? workers : std::min(workers, cores);
    return static_cast<size_t>(std::max<uint64_t>(busy / 2, 1));
}

KeyExchangeLane::KeyExchangeLane(size_t places, size_t maxQueued)
    : m_Places(std::max<size_t>(places, 1)), m_MaxQueued(maxQueued)
{
}

bool KeyExchangeLane::submit(Job job)
{
    {
        std::lock_guard lock(m_Lock);
        if (m_Running >= m_Places)
        {
            if (m_Queue.size() >= m_MaxQueued)
                return false;
            m_Queue.push_back(std::move(job));
            return true;
        }
        const size_t running = ++m_Running;
        // Stores happen only under m_Lock, so a separate load and store cannot lose a higher peak.
        if (running > m_PeakRunning.load(std::memory_order_relaxed))
            m_PeakRunning.store(running, std::memory_order_relaxed);
    }
    for (;;)
    {
        // A job that throws must not take its place with it: the queue behind it still runs.
        try
        {
            job();
        }
        catch (const std::exception& e)
        {
            logMessage(std::string("Key exchange failed: ") + e.what(), LogLevel_ERROR, kChannel);
        }
        catch (...)
        {
            logMessage("Key exchange failed", LogLevel_ERROR, kChannel);
        }
        std::lock_guard lock(m_Lock);
        if (m_Queue.empty())
        {
            --m_Running;
            return true;
        }
        // The place passes on to the next job, so m_Running stays as it is; the lock ends with
        // this turn of the loop.
        job = std::move(m_Queue.front());
        m_Queue.pop_front();
    }
}

size_t KeyExchangeLane::queued() const
{
    std::lock_guard lock(m_Lock);
    return m_Queue.size();
}

} // namespace xqj
