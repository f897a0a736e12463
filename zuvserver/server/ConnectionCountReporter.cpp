/*
 * Queue puts each report into a locked deque and signals the worker thread, which takes them in
 * order and passes them to the server's SendConnectionCount.
 */
#include "zuvserver/server/ConnectionCountReporter.h"

#include "zuvserver/server/ZUVServer.h"

namespace zuv
{

TConnectionCountReporter::TConnectionCountReporter(TZUVServer& server) : FServer(server)
{
    Start();
}

TConnectionCountReporter::~TConnectionCountReporter()
{
    // The flag is set before the event so that the woken thread sees it. Execute returns only once
    // the queue is empty, so WaitFor lasts until the backlog is sent.
    Terminate();
    FQueued.SetEvent();
    WaitFor();
}

void TConnectionCountReporter::Queue(TConnectionCountReport report)
{
    {
        std::lock_guard lock(FLock);
        FQueue.push_back(std::move(report));
    }
    FQueued.SetEvent();
}

void TConnectionCountReporter::Execute()
{
    for (;;)
    {
        TConnectionCountReport report;
        {
            std::lock_guard lock(FLock);
            if (FQueue.empty())
            {
                if (Terminated())
                    return;
            }
            else
            {
                report = std::move(FQueue.front());
                FQueue.pop_front();
            }
        }
        if (report.networkId.empty())
        {
            FQueued.WaitFor(1000);
            continue;
        }
        // FLock is released by now, so a slow send does not hold up Queue.
        FServer.SendConnectionCount(report.isDisconnect, report.networkId, report.userId, report.serverCount,
                                    report.networkCount);
    }
}

} // namespace zuv
