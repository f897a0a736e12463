#pragma once

#include <functional>
#include <thread>

namespace zuv {

// SIGTERM and SIGINT end the server's run modes cleanly. They are blocked in every
// thread (BlockStopSignals, before the first thread starts: threads inherit the mask)
// and taken synchronously by the one thread that waits in WaitForStop.
void BlockStopSignals();

enum class TStopReason
{
    Signal, // SIGTERM or SIGINT
    Enter,  // a line, or end-of-file, on standard input
};

// Waits for a stop signal, or with watchStdin also for Enter on standard input
// (end-of-file counts as Enter, so a run without a terminal never hangs).
TStopReason WaitForStop(bool watchStdin);

// Calls onStop once, on a thread of its own, when a stop signal comes; a program with
// its own event loop (the manager window) uses it in place of WaitForStop. Destroying
// it ends the thread without calling onStop. The signals must be blocked already.
class TStopSignalWatcher
{
public:
    explicit TStopSignalWatcher(std::function<void()> onStop);
    ~TStopSignalWatcher();
    TStopSignalWatcher(const TStopSignalWatcher&) = delete;
    TStopSignalWatcher& operator=(const TStopSignalWatcher&) = delete;

private:
    int FSignalFd = -1;
    int FWakeFd = -1; // an eventfd that ends the wait
    std::thread FThread;
};

} // namespace zuv
