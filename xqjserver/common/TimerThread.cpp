/*
 * Runs the callbacks of all registered timers one after another on a shared thread. A timer
 * registers in its constructor and unregisters in its destructor; in between, setActive lets it
 * fire and removeTimerEvent stops it. Each walk ticks a snapshot of the set, then pauses. m_lock
 * guards the set and the timer being ticked but is not held during a tick, so handlers can
 * register and unregister timers themselves.
 */
#include "xqjserver/common/TimerThread.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/ThreadHelper.h"

#include <chrono>
#include <vector>

namespace xqj
{

namespace
{
constexpr auto kWalkInterval = std::chrono::milliseconds(100);
// Not a time limit: removeTimerEvent logs at this interval and goes on waiting.
constexpr auto kStopWarningInterval = std::chrono::milliseconds(5000);
} // namespace

std::mutex TimerThread::s_instanceLock;
std::shared_ptr<TimerThread> TimerThread::m_instance;

PeriodicTimedTimer::PeriodicTimedTimer(int32_t periodMs, std::string name)
    : m_period(periodMs), m_name(std::move(name))
{
    // The thread may tick this timer before the derived constructor has run; m_active is still
    // false then, so onTimerEvent is not reached.
    m_timerThreadId = TimerThread::registerTimer(this);
}

PeriodicTimedTimer::~PeriodicTimedTimer()
{
    TimerThread::unregisterTimer(this);
}

// Switching off does not wait for a running onTimerEvent. Switching on after removeTimerEvent has
// no lasting effect, as the next tick clears the flag again without firing.
void PeriodicTimedTimer::setActive(bool active)
{
    m_active.store(active);
}

void PeriodicTimedTimer::removeTimerEvent()
{
    std::unique_lock lock(m_stopLock);
    m_stopRequested.store(true);
    // Waiting here would block the very thread that has to acknowledge. For the same reason, other
    // callers must not hold a lock that a handler needs.
    if (std::this_thread::get_id() == m_timerThreadId)
        return; // the next tick deactivates the timer
    const ElapsedTimer waited(true);
    // The tick clears the active flag under m_stopLock, so the predicate cannot miss it.
    while (!m_stopAck.wait_for(lock, kStopWarningInterval, [this] { return !m_active.load(); }))
    {
        logMessage("removeTimerEvent() waiting since " + std::to_string(waited.elapsed()) +
                       " timerName: " + m_name,
                   LogLevel_WARNING, "Time", 0);
    }
}

void PeriodicTimedTimer::tick(uint64_t nowMs)
{
    if (!m_active.load())
        return;
    if (m_stopRequested.load())
    {
        std::lock_guard lock(m_stopLock);
        m_active.store(false);
        m_stopAck.notify_all();
        return;
    }
    // The first active tick fires at once. With a period of 250 and walks at 0, 100, 200 and 300,
    // it fires at 0 and 300.
    if (!m_lastFireTime || static_cast<int64_t>(msSince(nowMs, *m_lastFireTime)) >= m_period)
    {
        m_lastFireTime = nowMs;
        onTimerEvent(nowMs); // may destroy this timer: touch no member afterwards
    }
}

TimerThread::TimerThread()
{
    m_thread = std::thread([this] { run(); });
}

TimerThread::~TimerThread()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
    {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

std::shared_ptr<TimerThread> TimerThread::currentInstance()
{
    std::lock_guard lock(s_instanceLock);
    return m_instance;
}

std::thread::id TimerThread::registerTimer(PeriodicTimedTimer* timer)
{
    std::shared_ptr<TimerThread> service;
    {
        std::lock_guard lock(s_instanceLock);
        if (!m_instance)
            m_instance.reset(new TimerThread());
        service = m_instance;
    }
    std::unique_lock lock(service->m_lock);
    // m_ThreadID is valid only once run() has set m_running.
    service->m_changed.wait(lock, [&] { return service->m_running; });
    service->m_PeriodicTimedTimerSet.insert(timer); // joins the walk after the current one
    return service->m_ThreadID;
}

void TimerThread::unregisterTimer(PeriodicTimedTimer* timer)
{
    const std::shared_ptr<TimerThread> service = currentInstance();
    if (!service)
        return; // the service is gone, nothing can tick the timer any more
    std::unique_lock lock(service->m_lock);
    // Erasing comes first: walk checks the set under the same lock, so no new tick can start while
    // a running one is waited for. The timer thread itself skips the wait, since it alone clears
    // m_current.
    service->m_PeriodicTimedTimerSet.erase(timer);
    if (std::this_thread::get_id() != service->m_ThreadID)
        service->m_changed.wait(lock, [&] { return service->m_current != timer; });
}

void TimerThread::shutdown()
{
    std::shared_ptr<TimerThread> service;
    {
        std::lock_guard lock(s_instanceLock);
        // Moved out so that the join happens without s_instanceLock, which a handler still running
        // may need to register or unregister a timer.
        service = std::move(m_instance);
    }
    // The destructor stops and joins once the last user lets go.
    service.reset();
}

size_t TimerThread::timerCount()
{
    const std::shared_ptr<TimerThread> service = currentInstance();
    if (!service)
        return 0;
    std::lock_guard lock(service->m_lock);
    return service->m_PeriodicTimedTimerSet.size();
}

void TimerThread::run()
{
    ThreadHelper::markLibraryThread();
    std::unique_lock lock(m_lock);
    m_ThreadID = std::this_thread::get_id();
    m_running = true;
    m_changed.notify_all();
    while (!m_stop)
    {
        // walk takes m_lock itself, and the mutex is not recursive.
        lock.unlock();
        walk(getTimeMs());
        lock.lock();
        m_changed.wait_for(lock, kWalkInterval, [this] { return m_stop; });
    }
}

void TimerThread::walk(uint64_t now)
{
    // Handlers may create or destroy timers, so walk a snapshot and skip every
    // timer that left the set meanwhile.
    std::vector<PeriodicTimedTimer*> timers;
    {
        std::lock_guard lock(m_lock);
        timers.assign(m_PeriodicTimedTimerSet.begin(), m_PeriodicTimedTimerSet.end());
    }
    for (PeriodicTimedTimer* timer : timers)
    {
        {
            std::lock_guard lock(m_lock);
            if (m_stop)
                return;
            // The pointer may already dangle, so it is only compared until found in the set.
            // m_current is set under the same lock, which leaves unregisterTimer no gap.
            if (m_PeriodicTimedTimerSet.count(timer) == 0)
                continue;
            m_current = timer;
        }
        timer->tick(now);
        {
            std::lock_guard lock(m_lock);
            m_current = nullptr;
        }
        m_changed.notify_all();
    }
}

} // namespace xqj
