#include "ManualClock.h"

#include "xqjserver/common/TimerThread.h"

#include "xqjserver/common/CustomTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Polls until the condition holds or the time-out passes: a bound for a test that fails, far
// beyond what a loaded machine keeps the timer thread from its walk.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class CountingTimer : public xqj::PeriodicTimedTimer
{
public:
    explicit CountingTimer(int32_t period, std::function<void(CountingTimer&, uint64_t)> onFire = {})
        : PeriodicTimedTimer(period, "CountingTimer"), m_onFire(std::move(onFire))
    {
    }
    ~CountingTimer() override { removeTimerEvent(); }

    std::vector<uint64_t> fireTimes()
    {
        std::lock_guard lock(m_lock);
        return m_fireTimes;
    }
    int count() { return static_cast<int>(fireTimes().size()); }
    std::atomic<bool> inHandler{false};

protected:
    void onTimerEvent(uint64_t now) override
    {
        inHandler = true;
        {
            std::lock_guard lock(m_lock);
            m_fireTimes.push_back(now);
        }
        if (m_onFire)
            m_onFire(*this, now);
        inHandler = false;
    }

private:
    std::function<void(CountingTimer&, uint64_t)> m_onFire;
    std::mutex m_lock; // guards m_fireTimes
    std::vector<uint64_t> m_fireTimes;
};

class IdleTimer : public xqj::PeriodicTimedTimer
{
public:
    IdleTimer() : PeriodicTimedTimer(0, "IdleTimer") {}

protected:
    void onTimerEvent(uint64_t) override { ADD_FAILURE() << "an inactive timer fired"; }
};

TEST(TimerThread, PeriodsFireOnTheWalksThatFollowThem)
{
    // The first timer moves the manual clock by one walk interval per walk, so
    // every walk sees a time exactly 100 ms after the previous one. The firings cross the 32-bit
    // clock's wrap.
    std::optional<xqjtest::ManualClock> manual(std::in_place, 100000);
    xqjtest::ManualClock::setBeforeWrap(450);
    CountingTimer clock(0, [](CountingTimer&, uint64_t) { xqjtest::ManualClock::advanceMs(100); });
    CountingTimer every100(100);
    CountingTimer every250(250);
    every100.setActive(true);
    every250.setActive(true);
    clock.setActive(true);
    EXPECT_TRUE(waitUntil([&] { return every250.count() >= 4; }));
    every250.removeTimerEvent();
    every100.removeTimerEvent();
    clock.removeTimerEvent();
    manual.reset();

    const auto check = [](const std::vector<uint64_t>& times, uint64_t step)
    {
        ASSERT_GE(times.size(), 2u);
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_EQ(xqj::msSince(times[i], times[i - 1]), step) << i;
    };
    check(every100.fireTimes(), 100);
    check(every250.fireTimes(), 300); // every third walk
}

TEST(TimerThread, RealCadenceIsAboutOneWalkPer100Ms)
{
    CountingTimer timer(100);
    timer.setActive(true);
    std::this_thread::sleep_for(1050ms);
    timer.removeTimerEvent();
    EXPECT_GE(timer.count(), 3); // loose: the machine may be busy
    EXPECT_LE(timer.count(), 12);
}

TEST(TimerThread, InactiveTimerNeverFiresAndStopsAtOnce)
{
    CountingTimer timer(0);
    // A neighbour counts the walks: after two of its firings at least one whole walk
    // passed the inactive timer by.
    std::mutex gate;
    std::atomic<bool> blocking{false};
    std::atomic<bool> atGate{false};
    CountingTimer walks(0,
                        [&](CountingTimer&, uint64_t)
                        {
                            if (!blocking)
                                return;
                            atGate = true;
                            std::lock_guard wait(gate);
                        });
    // Declared after the neighbour: on any early return the gate opens before it stops.
    std::unique_lock held(gate, std::defer_lock);
    walks.setActive(true);
    ASSERT_TRUE(waitUntil([&] { return walks.count() >= 2; }));
    EXPECT_EQ(timer.count(), 0);

    // With the timer thread stuck in the neighbour's handler, the stop of the inactive
    // timer still returns: it waits for no walk.
    held.lock();
    blocking = true;
    ASSERT_TRUE(waitUntil([&] { return atGate.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper(
        [&]
        {
            timer.removeTimerEvent();
            stopped = true;
        });
    const bool returned = waitUntil([&] { return stopped.load(); });
    held.unlock();
    stopper.join();
    EXPECT_TRUE(returned);
    walks.removeTimerEvent();
    EXPECT_EQ(timer.count(), 0);
}

TEST(TimerThread, RemovalFromInsideTheHandlerEndsTheFiring)
{
    std::atomic<bool> returned{false};
    CountingTimer timer(0,
                        [&](CountingTimer& self, uint64_t)
                        {
                            self.removeTimerEvent();
                            returned = true;
                        });
    timer.setActive(true);
    // The walk after the firing ends the timer: awaited, however long a loaded machine keeps the
    // timer thread from it. An ended timer fires no more.
    ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
    ASSERT_TRUE(waitUntil([&] { return !timer.isActive(); }));
    EXPECT_EQ(timer.count(), 1);
}

TEST(TimerThread, RemovalWaitsForARunningHandler)
{
    CountingTimer timer(0, [](CountingTimer&, uint64_t) { std::this_thread::sleep_for(60ms); });
    timer.setActive(true);
    ASSERT_TRUE(waitUntil([&] { return timer.inHandler.load(); }));
    timer.removeTimerEvent();
    EXPECT_FALSE(timer.inHandler.load());
    const int count = timer.count();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(timer.count(), count);
}

TEST(TimerThread, CreateAndDestroyInALoopLeavesNoTimerBehind)
{
    const size_t before = xqj::TimerThread::timerCount();
    // A handler that creates and destroys timers of its own on the timer thread.
    CountingTimer spawner(0,
                          [](CountingTimer&, uint64_t)
                          {
                              auto child = std::make_unique<CountingTimer>(0);
                              child->setActive(true);
                          });
    spawner.setActive(true);
    // Active ones wait for the walk to acknowledge the stop; a few are destroyed
    // before they were ever walked.
    for (int i = 0; i < 60; ++i)
    {
        auto timer = std::make_unique<CountingTimer>(0);
        if (i % 3 == 0)
            timer->setActive(true);
        if (i % 7 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 30));
    }
    // Never activated, so no removeTimerEvent is needed: the thread still must
    // not touch them once freed (the sanitizers see any late tick).
    for (int i = 0; i < 200; ++i)
    {
        auto timer = std::make_unique<IdleTimer>();
        if (i % 16 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 40));
    }
    spawner.removeTimerEvent();
    EXPECT_GE(spawner.count(), 1);
    EXPECT_EQ(xqj::TimerThread::timerCount(), before + 1);
}

TEST(TimerThread, ShutdownEndsTheServiceAndANewTimerStartsAnother)
{
    {
        CountingTimer timer(0);
        timer.setActive(true);
        ASSERT_TRUE(waitUntil([&] { return timer.count() > 0; }));
        timer.removeTimerEvent();
    }
    xqj::TimerThread::shutdown();
    EXPECT_EQ(xqj::TimerThread::timerCount(), 0u);
    CountingTimer again(0);
    again.setActive(true);
    EXPECT_TRUE(waitUntil([&] { return again.count() > 0; }));
    again.removeTimerEvent();
}

} // namespace
