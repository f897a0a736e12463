#pragma once

#include "xqjserver/common/ErrorCodes.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace xqj
{

class Channel;

// One level of a virtual server's channel tree: the direct sub-channels by id, their
// names and their display order. The root (ChanClients) and every Channel are containers.
// Channels are owned by the server's channel map, never by their container.
class ChannelContainer
{
public:
    explicit ChannelContainer(ChannelContainer* parent);
    virtual ~ChannelContainer();

    ChannelContainer(const ChannelContainer&) = delete;
    ChannelContainer& operator=(const ChannelContainer&) = delete;

    // Checks the channel's properties, its order and its name, then links it in.
    virtual void addSubchannel(Channel* channel, ErrorCode& error);

    ErrorCode removeSubchannel(uint64_t channelId);
    void renameSubchannel(const std::string& oldName, const std::string& newName);
    // The id of the direct sub-channel with exactly this name, 0 when none.
    [[nodiscard]] uint64_t findSubchannelByName(const std::string& name) const;
    // 0 (first place) or the id of a direct sub-channel.
    [[nodiscard]] bool isValidOrder(uint64_t order) const;
    void insertAfter(uint64_t order, Channel* channel);
    void unlinkSubchannel(Channel* channel);
    [[nodiscard]] uint64_t getLastSubchannelID() const;
    [[nodiscard]] bool hasSubchannels() const { return !m_SubchannelList.empty(); }
    [[nodiscard]] bool hasPermanentSubchannel() const;
    [[nodiscard]] bool hasPermanentOrSemiPermanentSubchannel() const;

    [[nodiscard]] ChannelContainer* getParentContainer() const { return m_pParentContainer; }
    [[nodiscard]] bool hasParentContainer() const { return m_pParentContainer != nullptr; }
    void setParentContainer(ChannelContainer* newParent);

    // Every channel below, children before their parents (a safe deletion order).
    void getSubtreeIDs(std::vector<uint64_t>& list) const;
    // Every channel below in display order, each channel before its own sub-tree.
    void getOrderedSubtreeIDs(std::vector<uint64_t>& list) const;

    [[nodiscard]] const std::map<uint64_t, Channel*>& getSubchannels() const { return m_SubchannelList; }
    [[nodiscard]] Channel* getFirstSubchannel() const { return m_pFirstSubchannel; }

protected:
    ChannelContainer* m_pParentContainer;
    std::map<uint64_t, Channel*> m_SubchannelList;
    std::map<std::string, uint64_t> m_SubchannelNameList;
    Channel* m_pFirstSubchannel = nullptr;
};

} // namespace xqj
