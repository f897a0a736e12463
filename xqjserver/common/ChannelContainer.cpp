/*
 * Maintains the direct sub-channels of one container in three structures that must agree: a map by
 * id, an index from name to id, and a display list linked through the channels themselves.
 * addSubchannel checks everything before it touches any of them, and removeSubchannel takes the
 * channel out of all three without deleting it. Two walks list the ids of the full sub-tree, one
 * for deletion and one for display.
 */
#include "xqjserver/common/ChannelContainer.h"

#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Log.h"

namespace xqj
{

namespace
{
constexpr const char* LogChannel = "ChanContain";
}

ChannelContainer::ChannelContainer(ChannelContainer* parent) : m_pParentContainer(parent) {}

// Each channel removes itself from its parent when destroyed, so the sub-channels have to be
// destroyed before their container.
ChannelContainer::~ChannelContainer()
{
    XQJ_ASSERT(m_SubchannelList.empty(), LogChannel);
}

// Any value already in error is overwritten. On failure the container is unchanged, since linking
// starts only after the last check.
void ChannelContainer::addSubchannel(Channel* channel, ErrorCode& error)
{
    error = validateChannelVariables(*channel);
    if (error != ERROR_ok)
        return;
    const uint64_t order = channel->getAsUInt64(CHANNEL_ORDER);
    if (!isValidOrder(order))
    {
        error = ERROR_channel_invalid_order;
        return;
    }
    const std::string name = channel->getAsString(CHANNEL_NAME);
    if (findSubchannelByName(name) != 0)
    {
        error = ERROR_channel_name_inuse;
        return;
    }
    insertAfter(order, channel);
    m_SubchannelList[channel->getChannelID()] = channel;
    m_SubchannelNameList[name] = channel->getChannelID();
    error = ERROR_ok;
}

ErrorCode ChannelContainer::removeSubchannel(uint64_t channelId)
{
    auto it = m_SubchannelList.find(channelId);
    if (it == m_SubchannelList.end())
        return ERROR_channel_invalid_id;
    Channel* channel = it->second;
    // The index is searched by the channel's current name, so it must have followed every change
    // of CHANNEL_NAME through renameSubchannel.
    auto j = m_SubchannelNameList.find(channel->getAsString(CHANNEL_NAME));
    XQJ_ASSERT(j != m_SubchannelNameList.end(), LogChannel);
    unlinkSubchannel(channel);
    m_SubchannelNameList.erase(j);
    m_SubchannelList.erase(it);
    return ERROR_ok;
}

// Updates the index only, not the channel's property. The new name must be free among the
// siblings, or the id stored under it is replaced.
void ChannelContainer::renameSubchannel(const std::string& oldName, const std::string& newName)
{
    auto iter = m_SubchannelNameList.find(oldName);
    XQJ_ASSERT(iter != m_SubchannelNameList.end(), LogChannel);
    const uint64_t id = iter->second;
    m_SubchannelNameList.erase(iter);
    m_SubchannelNameList[newName] = id;
}

uint64_t ChannelContainer::findSubchannelByName(const std::string& name) const
{
    auto it = m_SubchannelNameList.find(name);
    return it == m_SubchannelNameList.end() ? 0 : it->second;
}

bool ChannelContainer::isValidOrder(uint64_t order) const
{
    return order == 0 || m_SubchannelList.count(order) != 0;
}

// An order of 0, or an id not listed here, puts the channel first. When moving a listed channel,
// unlink it first and never pass its own id, which would link it to itself.
void ChannelContainer::insertAfter(uint64_t order, Channel* channel)
{
    auto it = m_SubchannelList.find(order);
    if (it == m_SubchannelList.end())
    {
        channel->linkBetween(nullptr, m_pFirstSubchannel);
        m_pFirstSubchannel = channel;
    }
    else
    {
        channel->linkBetween(it->second, it->second->getNextChannel());
    }
}

void ChannelContainer::unlinkSubchannel(Channel* channel)
{
    channel->unlink();
    if (m_pFirstSubchannel == channel)
        m_pFirstSubchannel = channel->getNextChannel();
}

// Returns 0 for an empty container, which is also the valid order for a first entry.
uint64_t ChannelContainer::getLastSubchannelID() const
{
    const Channel* last = nullptr;
    for (const Channel* c = m_pFirstSubchannel; c != nullptr; c = c->getNextChannel())
        last = c;
    return last ? last->getChannelID() : 0;
}

// Looking one level down is enough while canHoldSubchannel's rule holds, because a permanent
// channel deeper down needs a permanent parent.
bool ChannelContainer::hasPermanentSubchannel() const
{
    for (const auto& [id, channel] : m_SubchannelList)
        if (channel->isPermanent())
            return true;
    return false;
}

bool ChannelContainer::hasPermanentOrSemiPermanentSubchannel() const
{
    for (const auto& [id, channel] : m_SubchannelList)
        if (channel->isPermanent() || channel->isSemiPermanent())
            return true;
    return false;
}

void ChannelContainer::setParentContainer(ChannelContainer* newParent)
{
    XQJ_ASSERT(newParent != m_pParentContainer, LogChannel);
    m_pParentContainer = newParent;
}

// The walks keep their own stack: a deep chain of channels must not exhaust the thread's.
void ChannelContainer::getSubtreeIDs(std::vector<uint64_t>& list) const
{
    struct Frame
    {
        const ChannelContainer* container;
        std::map<uint64_t, Channel*>::const_iterator next;
    };
    std::vector<Frame> stack{{this, m_SubchannelList.begin()}};
    while (!stack.empty())
    {
        Frame& top = stack.back();
        if (top.next == top.container->m_SubchannelList.end())
        {
            const ChannelContainer* done = top.container;
            stack.pop_back();
            // An empty stack means the starting container itself is finished. It is left out of
            // the list and may be the root, for which the cast would be wrong.
            if (!stack.empty())
                list.push_back(static_cast<const Channel*>(done)->getChannelID());
            continue;
        }
        const Channel* child = top.next->second;
        // Must advance before the push, which can reallocate the stack and leave the reference
        // dangling. For channel 1 with children 2 and 3, and 4 below 3, the list becomes 2, 4, 3,
        // 1.
        ++top.next;
        stack.push_back({child, child->m_SubchannelList.begin()});
    }
}

void ChannelContainer::getOrderedSubtreeIDs(std::vector<uint64_t>& list) const
{
    // Each entry is the sibling to continue with once the current sub-tree is done.
    std::vector<const Channel*> resume;
    const Channel* current = m_pFirstSubchannel;
    while (current != nullptr || !resume.empty())
    {
        if (current == nullptr)
        {
            current = resume.back();
            resume.pop_back();
            continue;
        }
        list.push_back(current->getChannelID());
        // The saved sibling may be null, in which case the loop simply pops again. If 1 holds 3
        // then 2 in display order and is followed by 4, the list is 1, 3, 2, 4.
        resume.push_back(current->getNextChannel());
        current = current->m_pFirstSubchannel;
    }
}

} // namespace xqj
