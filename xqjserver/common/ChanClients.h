#pragma once

#include "xqjserver/common/ChannelContainer.h"
#include "xqjserver/common/ClientIDCache.h"
#include "xqjserver/common/ErrorCodes.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace xqj
{

class Channel;
class Client;
class ChanClientsOwner;
class Variables;

// The ids of clients that left, each kept out of use for a while after its client went. One
// 8-byte stamp per id up to the highest dead one: a server that sees thousands of logins a
// minute keeps thousands of these, and ids stay at or below ChanClients::MaxClientID (65,533),
// so the table holds at most 512 KiB.
class DeadClientIDs
{
public:
    [[nodiscard]] bool contains(uint16_t id) const { return id < m_Stamps.size() && m_Stamps[id] != 0; }
    [[nodiscard]] size_t size() const { return m_Count; }
    [[nodiscard]] size_t capacity() const { return m_Stamps.capacity(); }
    void add(uint16_t id, uint64_t deathTimeMs, bool query);
    // Erases the count ids whose clients left longest before now (of equal times, the lowest
    // ids); returns how many went.
    size_t eraseOldest(size_t count, uint64_t now);
    // Erases the ids for which drop(deathTimeMs, query) holds.
    template <typename Drop> void eraseIf(Drop drop)
    {
        for (size_t id = 0; id < m_Stamps.size(); ++id)
        {
            const uint64_t stamp = m_Stamps[id];
            if (stamp != 0 && drop((stamp >> 1) - 1, (stamp & 1) != 0))
            {
                m_Stamps[id] = 0;
                --m_Count;
            }
        }
        shrink();
    }

private:
    void shrink();

    // By id: 0 for an id in use or free; else the millisecond clock when its client left, plus
    // one, shifted left by one, with the lowest bit set for a query client.
    std::vector<uint64_t> m_Stamps;
    size_t m_Count = 0;
};

// The channel and client model of one virtual server: the root of its channel tree,
// every channel by id, its clients by id, the nickname index and the client id cache.
// It has no lock: the owning virtual server holds its lock around every call.
class ChanClients : public ChannelContainer
{
public:
    static constexpr uint64_t MaxChannels = 32768;
    static constexpr size_t ClientListFull = 32767;
    // Ids are below twice the entries plus one, and a new one is given only while the list is
    // short of full.
    static constexpr uint16_t MaxClientID = 2 * (ClientListFull - 1) + 1;
    // The departed ids a full list gives up at once, the oldest first: one scan of the table for
    // this many logins.
    static constexpr size_t FullListRoom = 512;
    static constexpr uint64_t GiveUpLogIntervalMs = 10000;
    static constexpr uint64_t DeadClientKeepMs = 300000;
    static constexpr uint64_t ClientListPurgeIntervalMs = 300000;

    ChanClients(ChanClientsOwner* server, ErrorCode& error);
    ~ChanClients() override;

    // Channels
    [[nodiscard]] Channel* findChannel(uint64_t channelId) const;
    [[nodiscard]] Channel* getDefaultChannel() const { return findChannel(m_DefaultChannelID); }
    [[nodiscard]] uint64_t getDefaultChannelID() const { return m_DefaultChannelID; }
    [[nodiscard]] uint64_t getChannelCount() const { return m_ChannelList.size(); }
    void getChannelIDList(std::vector<uint64_t>& list) const;
    // The channel of the lowest id from channelId on, or null: a walk of the channels by id, a
    // step at a time, that finds its place again however the list changed meanwhile.
    [[nodiscard]] Channel* findChannelFrom(uint64_t channelId) const;
    // The highest channel id (0: no channel).
    [[nodiscard]] uint64_t getLastChannelID() const
    {
        return m_ChannelList.empty() ? 0 : m_ChannelList.rbegin()->first;
    }
    void getOrderedChannelIDList(std::vector<uint64_t>& list) const;
    [[nodiscard]] uint64_t getChannelIDFromPath(const std::string& path) const;
    uint64_t createChannel(uint64_t parentChannelId, const Variables& properties, ErrorCode& error);
    ErrorCode editChannel(uint64_t channelId, const Variables& changes);
    ErrorCode moveChannel(uint64_t channelId, uint64_t newParentId, uint64_t newOrder);
    ErrorCode deleteChannel(uint64_t channelId);
    [[nodiscard]] std::string getChannelString(uint64_t channelId) const;
    void getChannelViewerIDList(uint64_t channelId, std::vector<uint16_t>& list) const;
    void getChannelPathList(uint64_t channelId, std::vector<uint64_t>& list) const;

    // Clients
    [[nodiscard]] Client* findClient(uint16_t clientId) const;
    void getClientIDList(std::vector<uint16_t>& list) const;
    [[nodiscard]] uint64_t getClientCount() const;
    uint16_t addClient(uint64_t channelId, const Variables& properties, ErrorCode& error);
    uint16_t allocateClientID();
    ErrorCode checkClientMove(uint16_t clientId, uint64_t channelId, const std::string& password,
                              bool checkPassword, bool ignoreLimits) const;
    ErrorCode moveClient(uint16_t clientId, uint64_t channelId);
    void delClient(uint16_t clientId);
    ErrorCode editClient(uint16_t clientId, const Variables& changes);
    ErrorCode resetClientIdleTime(uint16_t clientId);
    ErrorCode muteClients(uint16_t clientId, const std::vector<uint16_t>& ids,
                          std::vector<uint16_t>& notFound);
    ErrorCode unmuteClients(uint16_t clientId, const std::vector<uint16_t>& ids);

    // For inspection and tests.
    // Live and dead entries together.
    [[nodiscard]] size_t getClientListSize() const { return m_ClientList.size() + m_DeadClients.size(); }
    [[nodiscard]] uint64_t getDeadClientCount() const { return m_DeadClients.size(); }
    [[nodiscard]] size_t getNicknameCount() const { return m_ClientNameList.size(); }
    [[nodiscard]] uint32_t getClientIDBound() const { return m_iClientIDBound; }
    [[nodiscard]] const ClientIDCache& getClientIDCache() const { return m_ClientIDCache; }
    // The purge time is one value for the whole library; tests reset it.
    static void setLastClientListPurge(uint64_t timeMs) { s_LastClientListPurge.store(timeMs); }

private:
    // Clears the flag of the channel that was the default until now.
    void makeDefaultChannel(uint64_t channelId);
    void noteChannel(uint64_t channelId);
    void noteClient(uint16_t clientId);
    void purgeDeadClients(uint64_t now);
    // Called with the list full: purges, and gives up the oldest dead ids when it is still full.
    void makeRoomInFullList(uint64_t now);
    // At most every GiveUpLogIntervalMs, what makeRoomInFullList gave up since the last line.
    void logGivenUpIds(uint64_t now);
    // The client and the target channel of a move; an error when either is missing, the client
    // is in no channel, or it is in the target already.
    ErrorCode findMoveEnds(uint16_t clientId, uint64_t channelId, Client*& client, Channel*& target) const;

    ChanClientsOwner* m_pVirtualServer;
    uint64_t m_ServerID = 0;
    uint64_t m_DefaultChannelID = 0;
    uint16_t m_iClientIDSeq = 0;
    uint64_t m_iChannelIDSeq = 0;
    uint32_t m_iClientIDBound = 0;
    std::map<uint64_t, std::unique_ptr<Channel>> m_ChannelList;
    std::map<uint16_t, std::unique_ptr<Client>> m_ClientList; // the live clients
    DeadClientIDs m_DeadClients;
    uint64_t m_GivenUpIds = 0; // not logged yet
    uint64_t m_GivenUpIdsTotal = 0;
    bool m_GiveUpLogged = false;
    uint64_t m_LastGiveUpLogMs = 0;
    std::map<std::string, uint16_t> m_ClientNameList;
    ClientIDCache m_ClientIDCache;

    // All servers share it, under different locks.
    static std::atomic<uint64_t> s_LastClientListPurge;
};

// Cleans the name, topic and description of a create or edit request where the set marks them.
void normalizeChannelVariables(Variables& vars);

} // namespace xqj
