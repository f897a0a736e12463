#include "xqjserver/server/serverlib/VirtualServerState.h"

#include <map>
#include <mutex>

namespace xqj
{

namespace
{

struct Registry
{
    std::recursive_mutex lock; // guards states
    std::map<uint64_t, int32_t> states;
};

// Made on first use and never destroyed: servers may end during the static destruction of a
// host that exits without stopping the library.
Registry& registry()
{
    static auto* instance = new Registry();
    return *instance;
}

} // namespace

void setVirtualServerState(uint64_t serverID, int32_t state)
{
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    r.states[serverID] = state;
}

int32_t getVirtualServerState(uint64_t serverID)
{
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    const auto it = r.states.find(serverID);
    return it == r.states.end() ? VirtualServerState_None : it->second;
}

void removeVirtualServerState(uint64_t serverID)
{
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    r.states.erase(serverID);
}

} // namespace xqj
