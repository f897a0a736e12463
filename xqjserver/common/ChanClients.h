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

// A client id's entry: a live client, or a dead entry that keeps the id out of use for
// a while after its client left.
struct ClientListEntry
{
    std::unique_ptr<Client> m_pClient; // null marks a dead entry
    // Millisecond clock when the client left; lowest bit 1 for a query client.
    uint64_t m_DeathTime = 0;
};

// The channel and client model of one virtual server: the root of its channel tree,
// every channel by id, its clients by id, the nickname index and the client id cache.
// It has no lock: the owning virtual server holds its lock around every call.
class ChanClients : public ChannelContainer
{
public:
    static constexpr uint64_t MaxChannels = 32768;
    static constexpr size_t ClientListFull = 32767;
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
    [[nodiscard]] size_t getClientListSize() const { return m_ClientList.size(); }
    [[nodiscard]] uint64_t getDeadClientCount() const { return m_numberOfDeadClientsInClientList; }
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
    // The client and the target channel of a move; an error when either is missing, the client
    // is in no channel, or it is in the target already.
    ErrorCode findMoveEnds(uint16_t clientId, uint64_t channelId, Client*& client, Channel*& target) const;

    ChanClientsOwner* m_pVirtualServer;
    uint64_t m_ServerID = 0;
    uint64_t m_DefaultChannelID = 0;
    uint16_t m_iClientIDSeq = 0;
    uint64_t m_iChannelIDSeq = 0;
    uint32_t m_iClientIDBound = 0;
    uint64_t m_numberOfDeadClientsInClientList = 0;
    std::map<uint64_t, std::unique_ptr<Channel>> m_ChannelList;
    std::map<uint16_t, ClientListEntry> m_ClientList;
    std::map<std::string, uint16_t> m_ClientNameList;
    ClientIDCache m_ClientIDCache;

    // All servers share it, under different locks.
    static std::atomic<uint64_t> s_LastClientListPurge;
};

// Cleans the name, topic and description of a create or edit request where the set marks them.
void normalizeChannelVariables(Variables& vars);

} // namespace xqj
