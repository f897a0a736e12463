#pragma once

#include "xqjserver/common/MemoryRelease.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace xqj
{

// Base of every object with periodic work. The timer thread calls onTimerEvent
// once the period has passed since the last call, about every 100 ms at best.
// The owner activates the timer when its work may start and calls
// removeTimerEvent before it frees what onTimerEvent uses.
class PeriodicTimedTimer
{
public:
    PeriodicTimedTimer(int32_t periodMs, std::string name);
    virtual ~PeriodicTimedTimer();
    PeriodicTimedTimer(const PeriodicTimedTimer&) = delete;
    PeriodicTimedTimer& operator=(const PeriodicTimedTimer&) = delete;

    void setActive(bool active);
    [[nodiscard]] bool isActive() const { return m_active.load(); }

    // Stops the timer for good. On return onTimerEvent is not running and is
    // not called again; called from inside onTimerEvent it only marks the stop.
    void removeTimerEvent();

    [[nodiscard]] const std::string& getTimerName() const { return m_name; }

protected:
    virtual void onTimerEvent(uint64_t nowMs) = 0;

private:
    friend class TimerThread;
    void tick(uint64_t nowMs);

    std::atomic<bool> m_active{false};
    std::atomic<bool> m_stopRequested{false};
    std::optional<uint64_t> m_lastFireTime; // only the timer thread touches it; none before the first
    const int32_t m_period;
    std::mutex m_stopLock; // pairs with m_stopAck to hand over the stop acknowledgement
    std::condition_variable m_stopAck;
    std::thread::id m_timerThreadId;
    const std::string m_name;
};

// The process-wide timer service: one thread that walks every registered timer,
// then sleeps 100 ms, and the thread that releases freed memory beside it. Created by the first
// registration, ended by shutdown.
class TimerThread
{
public:
    ~TimerThread();

    static std::thread::id registerTimer(PeriodicTimedTimer* timer);
    // Removes the timer from the walk; on return the thread no longer touches it
    // (unless called on the timer thread, which is then inside another call).
    static void unregisterTimer(PeriodicTimedTimer* timer);
    static void shutdown();

    // Number of registered timers (for tests and diagnostics).
    [[nodiscard]] static size_t timerCount();

private:
    TimerThread();
    // The running service, or null; a copy keeps it alive while the caller uses it.
    static std::shared_ptr<TimerThread> currentInstance();
    void run();
    void walk(uint64_t now);

    std::mutex m_lock;                 // guards m_PeriodicTimedTimerSet, m_current, m_stop, m_running
    std::condition_variable m_changed; // thread start, end of a tick, stop
    std::set<PeriodicTimedTimer*> m_PeriodicTimedTimerSet;
    PeriodicTimedTimer* m_current = nullptr; // the timer being ticked
    bool m_stop = false;
    bool m_running = false;
    std::thread::id m_ThreadID;
    std::thread m_thread;
    // Started and ended with the timer, whose work it must never hold up.
    MemoryRelease m_MemoryRelease;

    static std::mutex s_instanceLock; // guards m_instance
    static std::shared_ptr<TimerThread> m_instance;
};

} // namespace xqj
