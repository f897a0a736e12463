/*
 * Gives a packet server its name, its log line format and a replaceable clock. StartTimer obtains
 * a tick source from the factory, attaches the handler and starts it; StopTimer destroys it.
 */
#include "zuvserver/server/IPXGameServer.h"

namespace zuv
{

TIPXGameServerTicThread::~TIPXGameServerTicThread()
{
    // Ends the current wait at once; without it Stop could have to sit out a whole interval.
    FTicEvent.SetEvent();
    Stop();
}

void TIPXGameServerTicThread::StartTicks(int intervalMs)
{
    // Must come before Start: Execute leaves its loop at once while the interval is still the
    // initial -1.
    FTicInterval = intervalMs;
    Start();
}

void TIPXGameServerTicThread::Execute()
{
    while (!Terminated() && FTicInterval >= 0)
    {
        if (FTicEvent.WaitFor(FTicInterval))
            break;
        if (OnTicEvent)
            OnTicEvent();
    }
}

TIPXGameServer::TIPXGameServer(std::unique_ptr<IIPXGameServerLink> link, int16_t maxNodes, std::string name,
                               TIPXGameServerTicFactory ticFactory)
    : FLink(std::move(link)), FMaxNodes(maxNodes), FName(std::move(name)), FTicFactory(std::move(ticFactory))
{
    if (!FTicFactory)
        FTicFactory = [] { return std::make_unique<TIPXGameServerTicThread>(); };
}

TIPXGameServer::~TIPXGameServer()
{
    Stop();
    StopTimer();
}

std::string TIPXGameServer::Name() const
{
    std::lock_guard lock(FNameLock);
    return FName;
}

void TIPXGameServer::SetName(std::string name)
{
    std::lock_guard lock(FNameLock);
    FName = std::move(name);
}

void TIPXGameServer::Log(const std::string& msg)
{
    if (OnLog)
        OnLog(Name() + ": " + msg);
}

void TIPXGameServer::StartTimer(int interval)
{
    StopTimer();
    FTicThread = FTicFactory();
    // The handler is copied, so one set later takes effect at the next StartTimer. It is attached
    // before the ticks begin, since the tick thread reads it without a lock.
    FTicThread->OnTicEvent = FTicHandler;
    FTicThread->StartTicks(interval);
}

void TIPXGameServer::StopTimer()
{
    FTicThread.reset();
}

} // namespace zuv
