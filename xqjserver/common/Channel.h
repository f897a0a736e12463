#pragma once

#include "xqjserver/common/ChannelContainer.h"
#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/common/Variables.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace xqj
{

class Client;

// What the voice paths need of a channel; the recipient caches keep copies of it.
struct ChannelSnapshot
{
    uint64_t channelId = 0;
    bool forcedSilence = false;
    int32_t neededTalkPower = 0;
    std::set<uint16_t> clientIds;
    std::set<uint64_t> subChannelIds; // every depth
    uint64_t parentChannelId = 0;     // 0 for a top-level channel
};

// The channel property check run on every creation and every merged edit.
[[nodiscard]] ErrorCode validateChannelVariables(const Variables& vars);

// One channel: its properties, its clients and subscribers (not owned), its display
// links among its siblings, a cached info string and a snapshot for the voice paths.
// Every call runs under the owning virtual server's lock.
class Channel : public ChannelContainer, public Variables
{
public:
    // Not yet in the parent's lists: the creator calls the parent's addSubchannel next.
    Channel(uint64_t serverId, uint64_t channelId, ChannelContainer* parent, const Variables& properties);
    ~Channel() override;

    // The permanence rule towards the new child, then the container's checks.
    void addSubchannel(Channel* channel, ErrorCode& error) override;
    // The permanence rule: a temporary channel holds only temporary channels, a semi-permanent
    // one no permanent channel.
    [[nodiscard]] bool canHoldSubchannel(const Channel& child) const;

    [[nodiscard]] uint64_t getChannelID() const { return m_ChannelID; }
    [[nodiscard]] uint64_t getServerID() const { return m_ServerID; }
    [[nodiscard]] Channel* getParentChannel() const;
    [[nodiscard]] uint64_t getParentChannelID() const;
    void setParent(ChannelContainer* newParent);

    [[nodiscard]] bool isPermanent() const;
    [[nodiscard]] bool isSemiPermanent() const;
    [[nodiscard]] bool isDefault() const;

    ErrorCode addClient(Client* client);
    ErrorCode removeClient(uint16_t clientId);
    [[nodiscard]] uint64_t getClientCount() const { return m_ChannelClientList.size(); }
    void getClientIDList(std::vector<uint16_t>& list) const;
    [[nodiscard]] uint64_t getFamilyClientCount() const;
    [[nodiscard]] uint64_t getInheritedFamilyClientCount() const;
    [[nodiscard]] bool hasClientInSubtree(uint16_t clientId) const;
    [[nodiscard]] bool isClientInFamily(uint16_t clientId) const;
    [[nodiscard]] bool hasClient(uint16_t clientId) const { return m_ChannelClientList.count(clientId) != 0; }

    ErrorCode addSubscriber(Client* client);
    ErrorCode removeSubscriber(uint16_t clientId);
    ErrorCode removeSubscriberEntry(uint16_t clientId);
    [[nodiscard]] bool hasSubscriber(uint16_t clientId) const
    {
        return m_SubscriberList.count(clientId) != 0;
    }
    void getSubscriberIDList(std::vector<uint16_t>& list) const;

    [[nodiscard]] bool checkPassword(const std::string& password) const;

    [[nodiscard]] std::string getInfoString() const { return m_InfoString; }
    // The info string naming `after` as the channel this one follows (its channel_order): for a
    // client that was not listed the sibling before it yet.
    [[nodiscard]] std::string getInfoStringFollowing(uint64_t after) const;
    void updateInfoString();
    void updateSnapshot();
    [[nodiscard]] const ChannelSnapshot& getSnapshot() const { return m_Snapshot; }
    [[nodiscard]] std::string getClientListString() const;
    [[nodiscard]] std::string getParentPathString() const;

    void linkBetween(Channel* prev, Channel* next);
    void unlink();
    [[nodiscard]] Channel* getPrevChannel() const { return m_pPrevChannel; }
    [[nodiscard]] Channel* getNextChannel() const { return m_pNextChannel; }

    // The logins' channel lists being made that listed this channel, one bit each by the list's
    // slot (VirtualServer::sendChannelList): a bit per channel and list, gone with the channel.
    [[nodiscard]] bool isListedTo(uint32_t slot) const
    {
        return slot / 64 < m_ListedTo.size() && (m_ListedTo[slot / 64] >> (slot % 64) & 1) != 0;
    }
    void setListedTo(uint32_t slot)
    {
        if (slot / 64 >= m_ListedTo.size())
            m_ListedTo.resize(slot / 64 + 1);
        m_ListedTo[slot / 64] |= uint64_t{1} << (slot % 64);
    }
    // Once no list has it, the channel holds no bits.
    void clearListedTo(uint32_t slot)
    {
        if (slot / 64 >= m_ListedTo.size())
            return;
        m_ListedTo[slot / 64] &= ~(uint64_t{1} << (slot % 64));
        while (!m_ListedTo.empty() && m_ListedTo.back() == 0)
            m_ListedTo.pop_back();
        if (m_ListedTo.empty())
            m_ListedTo.shrink_to_fit();
    }

private:
    std::vector<uint64_t> m_ListedTo;
    ChannelSnapshot m_Snapshot;
    uint64_t m_ServerID;
    uint64_t m_ChannelID;
    std::string m_InfoString;
    Channel* m_pPrevChannel = nullptr;
    Channel* m_pNextChannel = nullptr;
    std::map<uint16_t, Client*> m_ChannelClientList;
    std::map<uint16_t, Client*> m_SubscriberList;
};

} // namespace xqj
