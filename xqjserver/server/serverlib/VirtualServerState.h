#pragma once

#include <cstdint>

namespace xqj
{

// The process-wide record of every virtual server's life state, by server id. The server writes
// it as it starts and ends, the manager as it stops one; the manager, the dispatcher and the
// exports read it, so that a server shutting down is no longer handed out while its last users
// finish. Each call takes the registry's own lock for its duration; the manager's map lock may be
// held around it, never the other way round.
enum VirtualServerState : int32_t
{
    VirtualServerState_None = 0,         // no entry: unknown, or fully ended
    VirtualServerState_ShuttingDown = 1, // stopped, its last holders finishing
    VirtualServerState_Running = 2,      // bound to its socket
    VirtualServerState_NoNetwork = 3,    // running without a socket
};

void setVirtualServerState(uint64_t serverID, int32_t state);
// 0 when the id has no entry.
[[nodiscard]] int32_t getVirtualServerState(uint64_t serverID);
void removeVirtualServerState(uint64_t serverID);

} // namespace xqj
