/*
 * Answers a worker's lookups of clients, channels and whisper recipients from private tables, and
 * fills these from the live model under the server lock on a miss. Other threads never change the
 * tables: they leave ids and flags under m_Lock and set m_Dirty. The owner later erases what was
 * noted, so the next lookup misses and copies fresh data. Pointers handed out by the lookups can
 * be relied on only until the owner next processes changes.
 */
#include "xqjserver/server/serverlib/ChanClientsCache.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/ThreadHelper.h"
#include "xqjserver/server/serverlib/ChanClientsCacheList.h"
#include "xqjserver/server/serverlib/ChanClientsCacheOwner.h"

#include <vector>

namespace xqj
{

namespace
{

constexpr const char* LogChannel = "ChanClienCache";

// Called in the first member's initialiser, so the check runs before the server pointer is first
// used.
ChanClientsCacheOwner* checkedServer(ChanClientsCacheOwner* server)
{
    XQJ_ASSERT(server != 0, LogChannel);
    return server;
}

} // namespace

ChanClientsCache::ChanClientsCache(ChanClientsCacheOwner* server, ChanClients* chanClients,
                                   uint32_t ownerThreadId, int32_t initialClientCount)
    : m_ServerID(checkedServer(server)->getServerID()), m_pCacheList(&server->getChanClientsCacheList()),
      m_pChanClients(chanClients), m_pVirtualServer(server), m_ThreadID(ownerThreadId)
{
    m_ClientTable.resize(initialClientCount);
    // Comes last because from here on other threads can reach this cache through the list.
    m_pCacheList->add(this);
}

ChanClientsCache::~ChanClientsCache() = default;

void ChanClientsCache::processChangesIfDirty()
{
    // Pairs with the release stores of the note functions. Without changes, a packet costs this
    // one read and no lock.
    if (m_Dirty.load(std::memory_order_acquire))
        processChanges();
}

void ChanClientsCache::processChanges()
{
    XQJ_ASSERT(m_ThreadID == ThreadHelper::getThreadID(), LogChannel);
    std::lock_guard lock(m_Lock);
    if (m_DropAllClients)
        m_ClientTable.clear();
    for (uint16_t id : m_NotedClients)
        m_ClientTable.erase(id);
    m_NotedClients.clear();
    // note() records nothing while this is set, so it must be reset for later changes to be noted
    // again.
    m_DropAllClients = false;
    if (m_DropAllChannels)
        m_ChannelTable.clear();
    for (uint64_t id : m_NotedChannels)
        m_ChannelTable.erase(id);
    m_NotedChannels.clear();
    m_DropAllChannels = false;
    if (m_DropTargetSets)
    {
        m_TargetSets.clear();
        m_DropTargetSets = false;
    }
    if (m_ResizePending)
    {
        // Requests overwrite each other, so only the last size asked for since the previous run is
        // applied.
        m_ClientTable.resize(m_ResizeSize);
        m_ResizePending = false;
    }
    // Cleared while m_Lock is still held. A note then either came before and was processed above,
    // or waits for the lock and sets the flag again; clearing after the unlock could lose it.
    m_Dirty.store(false, std::memory_order_release);
}

const ClientSnapshot* ChanClientsCache::getClient(uint16_t clientId)
{
    if (clientId == 0)
        return nullptr;
    if (const ClientSnapshot* hit = m_ClientTable.find(clientId))
        return hit;

    std::lock_guard serverLock(m_pVirtualServer->getServerLock());
    const Client* client = m_pChanClients->findClient(clientId);
    // A miss is not remembered, so an unknown id takes the server lock on every lookup.
    if (client == nullptr)
        return nullptr;
    // Copied and stored under the server lock. Noting threads hold it too, so a later change
    // leaves its note after this copy exists.
    auto copy = std::make_unique<ClientSnapshot>(client->getSnapshot());
    const ClientSnapshot* result = copy.get();
    m_ClientTable.set(clientId, std::move(copy));
    return result;
}

const ChannelSnapshot* ChanClientsCache::getChannel(uint64_t channelId)
{
    if (channelId == 0)
        return nullptr;
    auto it = m_ChannelTable.find(channelId);
    if (it != m_ChannelTable.end())
        return it->second.get();

    std::lock_guard serverLock(m_pVirtualServer->getServerLock());
    const Channel* channel = m_pChanClients->findChannel(channelId);
    if (channel == nullptr)
        return nullptr;
    auto copy = std::make_unique<ChannelSnapshot>(channel->getSnapshot());
    // Taken before the move; the snapshot itself stays where it is on the heap.
    const ChannelSnapshot* result = copy.get();
    m_ChannelTable.emplace(channelId, std::move(copy));
    return result;
}

bool ChanClientsCache::getTargetClients(const WhisperTargetKey& key, RecipientSet& out)
{
    bool built = false;
    if (const RecipientSet* set = findTargetSet(key, built))
        out.insert(set->begin(), set->end());
    return built;
}

bool ChanClientsCache::getTargetClients(const WhisperTargetKey& key, std::vector<uint16_t>& out)
{
    bool built = false;
    if (const RecipientSet* set = findTargetSet(key, built))
        out.insert(out.end(), set->begin(), set->end());
    return built;
}

const RecipientSet* ChanClientsCache::findTargetSet(const WhisperTargetKey& key, bool& built)
{
    built = false;
    const auto own = m_TargetSets.find(key);
    if (own != m_TargetSets.end())
        return &own->second;

    // Held across search, build and sharing, so two workers that miss the same key do not both
    // build its set.
    std::lock_guard serverLock(m_pVirtualServer->getServerLock());
    RecipientSetMap& shared = m_pVirtualServer->getServerTargetSets();
    const auto found = shared.find(key);
    if (found != shared.end())
        return &m_TargetSets.emplace(key, found->second).first->second;

    RecipientSet set;
    if (!buildTargetSet(key, set))
        return nullptr;
    // The server's map gets a copy because the set itself is moved into the private map below.
    shared.emplace(key, set);
    built = true;
    return &m_TargetSets.emplace(key, std::move(set)).first->second;
}

// Runs under the server lock. False when the key names nothing to cache.
bool ChanClientsCache::buildTargetSet(const WhisperTargetKey& key, RecipientSet& set)
{
    ChanClientsCacheOwner& server = *m_pVirtualServer;
    // Covers the whole server, filtered by group type alone; the key's channel and target ids play
    // no part.
    if (key.targetMode == 0)
    {
        std::vector<uint16_t> ids;
        m_pChanClients->getClientIDList(ids);
        for (uint16_t id : ids)
            if (server.clientMatchesWhisperType(id, key.groupType))
                set.insert(id);
        return true;
    }
    if (key.targetMode > 6)
        return false;

    const Channel* channel = m_pChanClients->findChannel(key.channelId);
    if (channel == nullptr)
        return false;
    // With channels A > B > C and a key naming C, mode 2 takes B, mode 3 takes B and A, mode 4
    // takes C and all below it, and mode 5 climbs to A and takes its whole tree.
    switch (key.targetMode)
    {
    case 1:
        server.collectWhisperChannelClients(set, key.groupType, key.targetId, *channel);
        break;
    case 2:
    {
        const Channel* parent = channel->getParentChannel();
        if (parent == nullptr)
            return false;
        server.collectWhisperChannelClients(set, key.groupType, key.targetId, *parent);
        break;
    }
    case 3:
        // Starts at the parent, so the channel itself is left out. A top channel gives an empty
        // set that is still cached, whereas mode 2 returns false for it.
        for (const Channel* c = channel->getParentChannel(); c != nullptr; c = c->getParentChannel())
            server.collectWhisperChannelClients(set, key.groupType, key.targetId, *c);
        break;
    case 4:
        server.collectWhisperSubChannelClients(set, key.groupType, key.targetId, *channel);
        break;
    case 5:
    {
        const Channel* top = channel;
        while (top->getParentChannel() != nullptr)
            top = top->getParentChannel();
        server.collectWhisperSubChannelClients(set, key.groupType, key.targetId, *top);
        break;
    }
    case 6:
    {
        std::vector<uint64_t> below;
        channel->getOrderedSubtreeIDs(below);
        for (uint64_t id : below)
            if (const Channel* c = m_pChanClients->findChannel(id))
                server.collectWhisperChannelClients(set, key.groupType, key.targetId, *c);
        break;
    }
    }
    return true;
}

namespace
{

// Notes the id, or drops the noted ids for the whole table once there are too many.
template <typename Id> void note(std::set<Id>& noted, bool& dropAll, Id id)
{
    if (dropAll)
        return;
    noted.insert(id);
    // Repeated ids count once. The 65th different id empties the set and turns the notes into a
    // drop of the whole table.
    if (noted.size() > ChanClientsCache::MAX_NOTED)
    {
        noted.clear();
        dropAll = true;
    }
}

} // namespace

void ChanClientsCache::noteClient(uint16_t clientId)
{
    std::lock_guard lock(m_Lock);
    note(m_NotedClients, m_DropAllClients, clientId);
    m_Dirty.store(true, std::memory_order_release);
}

void ChanClientsCache::noteChannel(uint64_t channelId)
{
    std::lock_guard lock(m_Lock);
    note(m_NotedChannels, m_DropAllChannels, channelId);
    m_Dirty.store(true, std::memory_order_release);
}

size_t ChanClientsCache::getNotedCount()
{
    std::lock_guard lock(m_Lock);
    // A kind that has passed the limit counts as 0 here, although its drop is still pending.
    return m_NotedClients.size() + m_NotedChannels.size();
}

void ChanClientsCache::dropTargetSets()
{
    std::lock_guard lock(m_Lock);
    m_DropTargetSets = true;
    m_Dirty.store(true, std::memory_order_release);
}

void ChanClientsCache::resizeClientTable(int32_t clientCount)
{
    std::lock_guard lock(m_Lock);
    // Only recorded, because the owner reads the table without a lock.
    m_ResizePending = true;
    m_ResizeSize = clientCount;
    m_Dirty.store(true, std::memory_order_release);
}

} // namespace xqj
