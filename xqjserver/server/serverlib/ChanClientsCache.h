#pragma once

#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/ClientIdTable.h"
#include "xqjserver/server/serverlib/WhisperTargetKey.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace xqj
{

class ChanClients;
class ChanClientsCacheList;
class ChanClientsCacheOwner;

// One UDP worker thread's private copies of what voice routing reads of one virtual
// server: client and channel snapshots and whisper recipient sets. The owner thread reads
// them without a lock and takes the server lock only on a miss. Other threads, holding
// the server lock, note what changed; the owner drops those entries before its next packet.
class ChanClientsCache
{
public:
    // Noted ids kept for the owner before it drops its whole table of that kind instead. A
    // worker that relays no voice never processes its notes, and every login and leave notes a
    // client: without the bound its sets would grow with the logins for as long as it stays idle.
    static constexpr size_t MAX_NOTED = 64;

    ChanClientsCache(ChanClientsCacheOwner* server, ChanClients* chanClients, uint32_t ownerThreadId,
                     int32_t initialClientCount);
    // Does not unregister: the server deletes its caches only as it is destroyed itself.
    ~ChanClientsCache();

    ChanClientsCache(const ChanClientsCache&) = delete;
    ChanClientsCache& operator=(const ChanClientsCache&) = delete;

    // Owner thread only.
    void processChangesIfDirty();
    void processChanges();
    [[nodiscard]] const ClientSnapshot* getClient(uint16_t clientId);
    [[nodiscard]] const ChannelSnapshot* getChannel(uint64_t channelId);
    // Adds the recipients of the key to out; true when this call built the set.
    bool getTargetClients(const WhisperTargetKey& key, RecipientSet& out);
    // The same, appended in ascending order: the whisper route's list keeps its room from packet
    // to packet, where a set would allocate for every recipient.
    bool getTargetClients(const WhisperTargetKey& key, std::vector<uint16_t>& out);

    // Any thread that holds the server lock.
    void noteClient(uint16_t clientId);
    void noteChannel(uint64_t channelId);
    void dropTargetSets();
    void resizeClientTable(int32_t clientCount);

    [[nodiscard]] uint32_t getOwnerThreadID() const { return m_ThreadID; }
    [[nodiscard]] int32_t getClientTableCapacity() const { return m_ClientTable.capacity(); }
    [[nodiscard]] size_t getTargetSetCount() const { return m_TargetSets.size(); }
    // The ids noted and not yet processed (any thread).
    [[nodiscard]] size_t getNotedCount();

private:
    bool buildTargetSet(const WhisperTargetKey& key, RecipientSet& set);
    // The owner's own set of the key: copied from the server's or built (built: true) on a miss;
    // null when none can be built. Stays valid until the owner processes the next changes.
    const RecipientSet* findTargetSet(const WhisperTargetKey& key, bool& built);

    uint64_t m_ServerID;
    ChanClientsCacheList* m_pCacheList;
    ChanClients* m_pChanClients;
    ChanClientsCacheOwner* m_pVirtualServer;

    // Read without the lock by the owner thread before every packet.
    std::atomic<bool> m_Dirty{false};
    bool m_DropTargetSets = false;
    bool m_ResizePending = false;
    int32_t m_ResizeSize = 0;

    // Owner thread only.
    ClientIdTable<std::unique_ptr<ClientSnapshot>> m_ClientTable;
    std::map<uint64_t, std::unique_ptr<ChannelSnapshot>> m_ChannelTable;

    std::set<uint16_t> m_NotedClients;
    std::set<uint64_t> m_NotedChannels;
    // Past MAX_NOTED: the whole table of that kind goes, and nothing more is noted until it has.
    bool m_DropAllClients = false;
    bool m_DropAllChannels = false;
    std::recursive_mutex m_Lock; // guards the flags, the resize size and the noted sets

    uint32_t m_ThreadID;
    RecipientSetMap m_TargetSets; // owner thread only
};

} // namespace xqj
