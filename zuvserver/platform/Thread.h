#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zuv {

// A manual- or auto-reset event, the wait object the design's threads sleep on.
class TEvent
{
public:
    explicit TEvent(bool manualReset = true, bool initialState = false);
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    // True when the event was signalled within timeoutMs (negative: wait for ever).
    bool WaitFor(int64_t timeoutMs);

private:
    std::mutex FLock; // guards FSignalled
    std::condition_variable FCond;
    bool FSignalled;
    const bool FManualReset;
};

// Base of the program's worker threads. The owner creates the thread, calls Start,
// and destroys it; the destructor of the most derived class must call Stop() (or
// WaitFor after Terminate) before it frees what Execute uses. The base destructor
// always joins, so a thread never outlives its object.
class TThread
{
public:
    TThread();
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    // Asks the thread to end; Execute sees Terminated() and the wake-up event.
    void Terminate();
    // Waits for Execute to return. Safe to call more than once and from the thread itself (then it returns at once).
    void WaitFor();
    // Terminate, wake and wait.
    void Stop();

    [[nodiscard]] bool Terminated() const { return FTerminated.load(); }
    [[nodiscard]] bool Finished() const { return FFinished.load(); }
    [[nodiscard]] bool Started() const { return FStarted.load(); }

    // Tries real-time scheduling; falls back silently to normal priority.
    static void SetTimeCriticalPriority();

protected:
    virtual void Execute() = 0;
    // Sleeps up to ms, returning early (true) when Terminate was called.
    bool SleepOrTerminated(int64_t ms);
    // Signalled by Terminate so that waiting loops wake up at once.
    TEvent FWakeEvent{true, false};

private:
    std::thread FThread;
    std::mutex FJoinLock; // guards joining FThread
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FStarted{false};
};

} // namespace zuv
