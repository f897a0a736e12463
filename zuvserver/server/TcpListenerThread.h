#pragma once

#include "zuvserver/platform/Thread.h"

#include <atomic>
#include <cstdint>

namespace zuv
{

class TZUVServer;

// Opens the game server's TCP listener and accepts players' connections into the
// player list and the socket set that the client thread waits on.
class TTcpListenerThread : public TThread
{
public:
    explicit TTcpListenerThread(TZUVServer& server) : FServer(server) {}
    ~TTcpListenerThread() override { Stop(); }

protected:
    void Execute() override;

private:
    void AcceptOne();

    TZUVServer& FServer;
};

// The next connection id: a process-wide counter, never 0.
[[nodiscard]] int64_t NextConnectionId();

} // namespace zuv
