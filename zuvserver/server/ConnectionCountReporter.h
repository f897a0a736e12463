#pragma once

#include "zuvserver/platform/Thread.h"

#include <deque>
#include <mutex>
#include <string>

namespace zuv
{

class TZUVServer;

struct TConnectionCountReport
{
    bool isDisconnect = false;
    std::string networkId;
    int userId = 0;
    int serverCount = 0;
    int networkCount = 0;
};

// Sends a game server's connection-count reports to the web service on a thread of
// its own, so that the relay and client threads never wait on the service.
class TConnectionCountReporter : public TThread
{
public:
    explicit TConnectionCountReporter(TZUVServer& server);
    // Sends what is still queued, then ends.
    ~TConnectionCountReporter() override;

    void Queue(TConnectionCountReport report);

protected:
    void Execute() override;

private:
    TZUVServer& FServer;
    std::mutex FLock; // guards FQueue
    std::deque<TConnectionCountReport> FQueue;
    TEvent FQueued{false, false};
};

} // namespace zuv
