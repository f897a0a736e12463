#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace xqj
{

class Client;

// Which unique identifier used which client id and nickname, kept for a while after
// the client went. Entries of one identifier stay in insertion order.
struct ClientIDCacheEntry
{
    std::string uniqueIdentifier;
    uint64_t logId = 0;
    uint16_t clientID = 0; // 0 once the client has gone
    std::string nickname;
    int64_t removalTime = 0; // wall-clock seconds; 0 while connected
    uint64_t goneOrder = 0;  // the place among the gone entries in the order they went
};

// One per virtual server, owned by its ChanClients; runs under the server lock.
// Times are wall-clock seconds from getUnixTime, which tests replace.
class ClientIDCache
{
public:
    static constexpr int64_t SweepIntervalSeconds = 60;
    static constexpr int64_t KeepGoneSeconds = 1800;
    // Gone entries kept at most; past it the oldest goes before its half hour is over. The
    // record is for inspection and nothing is decided by it, but without a bound every new
    // identity that logs in and leaves would add to it for half an hour, as fast as logins come.
    static constexpr size_t MaxGoneEntries = 1024;

    explicit ClientIDCache(uint64_t serverId);
    ~ClientIDCache();

    ClientIDCache(const ClientIDCache&) = delete;
    ClientIDCache& operator=(const ClientIDCache&) = delete;

    [[nodiscard]] uint64_t getServerID() const { return m_ServerID; }

    void addClient(const Client* client);
    void removeClient(uint16_t clientId);
    void updateClient(const Client* client);
    // Deletes entries gone for 30 minutes, at most once a minute.
    void sweep();

    // Entries of one identifier in insertion order (for inspection).
    [[nodiscard]] std::vector<ClientIDCacheEntry> getEntries(const std::string& uniqueIdentifier) const;
    [[nodiscard]] size_t size() const { return m_Entries.size(); }
    [[nodiscard]] size_t connectedCount() const { return m_ClientIDMap.size(); }

private:
    using Entries = std::multimap<std::string, std::unique_ptr<ClientIDCacheEntry>>;

    void dropSurplusEntry(const std::string& uniqueIdentifier);
    // Erases the entry, and its place in m_Gone when it is gone.
    Entries::iterator erase(Entries::iterator it);

    uint64_t m_ServerID;
    Entries m_Entries;
    std::map<uint16_t, ClientIDCacheEntry*> m_ClientIDMap;
    // The gone entries by goneOrder, oldest first.
    std::map<uint64_t, Entries::iterator> m_Gone;
    uint64_t m_NextGoneOrder = 1;
    int64_t m_LastSweep;
};

} // namespace xqj
