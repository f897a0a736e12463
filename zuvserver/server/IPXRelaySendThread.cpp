/*
 * Passes datagrams from the receiving thread to one sending thread through a pending list. Hand
 * fills it under the lock; Execute swaps it out and sends unlocked. Running totals of handed and
 * sent datagrams throttle Hand and serve WaitSent's tickets.
 */
#include "zuvserver/server/IPXRelaySendThread.h"

namespace zuv
{

namespace
{

// Datagrams waiting for one sending thread before the receiving thread waits too
// (and the system's socket buffer holds what comes meanwhile).
constexpr uint64_t MaxBehind = 16384;

} // namespace

TIPXRelaySendThread::~TIPXRelaySendThread()
{
    Finish();
}

void TIPXRelaySendThread::Hand(TDatagramSendList& list)
{
    // Counted first, since the swap below exchanges the list's contents.
    const uint64_t count = list.Count();
    if (count == 0)
        return;
    {
        std::unique_lock lock(FLock);
        // Tested before adding, so a list is taken whole: 16383 behind plus 100 makes 16483.
        FProgress.wait(lock, [&] { return FHanded - FSent < MaxBehind || FEnded; });
        if (FPending.Empty())
            FPending.Swap(list);
        else
            FPending.Append(list);
        FHanded += count;
    }
    FWork.notify_one();
    list.Clear();
}

void TIPXRelaySendThread::WaitSent(uint64_t ticket)
{
    std::unique_lock lock(FLock);
    FProgress.wait(lock, [&] { return FSent >= ticket || FEnded; });
}

void TIPXRelaySendThread::Finish()
{
    Terminate();
    {
        std::lock_guard lock(FLock);
        // Set under the lock so that no waiter misses it between its test and its sleep.
        FEnded = true;
    }
    FWork.notify_all();
    FProgress.notify_all();
    WaitFor();
}

void TIPXRelaySendThread::Execute()
{
    SetTimeCriticalPriority();
    for (;;)
    {
        {
            std::unique_lock lock(FLock);
            FWork.wait(lock, [&] { return !FPending.Empty() || FEnded; });
            if (FEnded)
                break;
            // FSending is empty here, so the swap also empties FPending.
            FSending.Swap(FPending);
        }
        FSending.Send(FSocket);
        {
            std::lock_guard lock(FLock);
            FSent += FSending.Count();
        }
        FProgress.notify_all();
        FSending.Clear();
    }
    FProgress.notify_all();
}

} // namespace zuv
