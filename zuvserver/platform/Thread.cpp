/*
 * Provides an event that threads can sleep on and a worker thread base built around it. Terminate
 * sets a flag and signals the wake-up event, so a loop using SleepOrTerminated ends without
 * sitting out its delay, and WaitFor then joins the thread.
 */
#include "zuvserver/platform/Thread.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>

namespace zuv {

TEvent::TEvent(bool manualReset, bool initialState) : FSignalled(initialState), FManualReset(manualReset) {}

void TEvent::SetEvent()
{
    {
        // Set under the lock, so a waiter cannot miss it between testing the flag and going to
        // sleep.
        std::lock_guard lock(FLock);
        FSignalled = true;
    }
    FCond.notify_all();
}

void TEvent::ResetEvent()
{
    std::lock_guard lock(FLock);
    FSignalled = false;
}

bool TEvent::WaitFor(int64_t timeoutMs)
{
    std::unique_lock lock(FLock);
    bool got;
    if (timeoutMs < 0)
    {
        FCond.wait(lock, [this] { return FSignalled; });
        got = true;
    }
    else
        got = FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FSignalled; });
    // With auto-reset the first waiter to wake clears the flag, and the others go back to waiting.
    if (got && !FManualReset)
        FSignalled = false;
    return got;
}

TThread::TThread() = default;

TThread::~TThread() { Stop(); }

void TThread::Start()
{
    // A thread object runs once; later calls do nothing.
    if (FStarted.exchange(true))
        return;
    FThread = std::thread([this] {
        Execute();
        FFinished = true;
    });
}

void TThread::Terminate()
{
    // Set before the event, so a loop that wakes already sees it.
    FTerminated = true;
    FWakeEvent.SetEvent();
}

void TThread::WaitFor()
{
    std::lock_guard lock(FJoinLock);
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

void TThread::Stop()
{
    Terminate();
    WaitFor();
}

void TThread::SetTimeCriticalPriority()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    // Without the right to real-time scheduling this fails; normal priority is fine then.
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

bool TThread::SleepOrTerminated(int64_t ms)
{
    if (Terminated())
        return true;
    // The event is manual-reset and stays signalled, so a Terminate just before this wait is not
    // lost.
    FWakeEvent.WaitFor(ms);
    return Terminated();
}

} // namespace zuv
