/*
 * Spreads each change in a virtual server to all its registered caches. A call walks the list
 * under m_Mutex, and each cache takes its own lock just to record the note, so the caller does not
 * wait for the owner threads to act on it. Nothing here removes an entry, so a cache must stay
 * alive as long as the list is used.
 */
#include "xqjserver/server/serverlib/ChanClientsCacheList.h"

#include "xqjserver/server/serverlib/ChanClientsCache.h"

namespace xqj
{

void ChanClientsCacheList::add(ChanClientsCache* cache)
{
    std::lock_guard lock(m_Mutex);
    m_Caches.push_back(cache);
}

void ChanClientsCacheList::noteClient(uint16_t clientId)
{
    std::lock_guard lock(m_Mutex);
    for (ChanClientsCache* cache : m_Caches)
        cache->noteClient(clientId);
}

void ChanClientsCacheList::noteChannel(uint64_t channelId)
{
    std::lock_guard lock(m_Mutex);
    for (ChanClientsCache* cache : m_Caches)
        cache->noteChannel(channelId);
}

void ChanClientsCacheList::dropTargetSets()
{
    std::lock_guard lock(m_Mutex);
    for (ChanClientsCache* cache : m_Caches)
        cache->dropTargetSets();
}

size_t ChanClientsCacheList::getNotedCount()
{
    std::lock_guard lock(m_Mutex);
    size_t count = 0;
    for (ChanClientsCache* cache : m_Caches)
        count += cache->getNotedCount();
    return count;
}

void ChanClientsCacheList::resizeClientTables(int32_t clientCount)
{
    std::lock_guard lock(m_Mutex);
    for (ChanClientsCache* cache : m_Caches)
        cache->resizeClientTable(clientCount);
}

} // namespace xqj
