#pragma once

#include <cstdint>
#include <mutex>

namespace xqj
{

// Where the channel model notes what it changed, so that every per-thread recipient
// cache of the server drops its stale copies (the server's ChanClientsCacheList).
class ChanClientsChangeNotes
{
public:
    virtual void noteClient(uint16_t clientId) = 0;
    virtual void noteChannel(uint64_t channelId) = 0;

protected:
    ~ChanClientsChangeNotes() = default;
};

// What the channel model needs of the virtual server that owns it. The virtual server
// holds its lock around every call into ChanClients, Channel and Client.
class ChanClientsOwner
{
public:
    virtual ~ChanClientsOwner() = default;

    // The server's recursive lock. Lock order: this lock, then the cache list's, then a cache's.
    [[nodiscard]] virtual std::recursive_mutex& getServerLock() = 0;
    // Takes and releases the server lock around the read.
    [[nodiscard]] virtual uint64_t getServerID() = 0;
    // Takes no lock.
    [[nodiscard]] virtual ChanClientsChangeNotes& getChanClientsCacheList() = 0;
};

} // namespace xqj
