#pragma once

#include "xqjserver/common/ChanClientsOwner.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace xqj
{

class ChanClientsCache;

// A virtual server's list of its recipient caches (not owned). Every operation holds
// the list's mutex for its whole run; lock order: server lock, this mutex, a cache's lock.
class ChanClientsCacheList : public ChanClientsChangeNotes
{
public:
    ChanClientsCacheList() = default;
    ChanClientsCacheList(const ChanClientsCacheList&) = delete;
    ChanClientsCacheList& operator=(const ChanClientsCacheList&) = delete;

    void add(ChanClientsCache* cache);
    void noteClient(uint16_t clientId) override;
    void noteChannel(uint64_t channelId) override;
    void dropTargetSets();
    void resizeClientTables(int32_t clientCount);
    // The ids noted in all caches and not yet processed by their owners.
    [[nodiscard]] size_t getNotedCount();

private:
    std::recursive_mutex m_Mutex; // guards m_Caches
    std::vector<ChanClientsCache*> m_Caches;
};

} // namespace xqj
