/*
 * Keeps a virtual server's channel tree: creates, edits, moves, deletes and looks up channels.
 * m_ChannelList owns the channels by id, while each parent, or this object for the top level,
 * links its subchannels; both must change together. Parent id 0 stands for the top level, and 0 as
 * a result means no channel. The operations check everything they can refuse before they touch the
 * tree, then refresh parent snapshots and note changed ids in the server's cache list. One channel
 * is the default from construction on, and that mark can be passed on but not dropped.
 */
#include "xqjserver/common/ChanClients.h"

#include "xqjserver/common/ChanClientsOwner.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/PathHelpers.h"
#include "xqjserver/common/StringHelpers.h"
#include "xqjserver/common/VariableDefinitions.h"

namespace xqj
{

namespace
{

constexpr const char* LogChannel = "ChanClients";

// Called from the constructor's initializer list, so the null check comes before the first use of
// the server.
uint64_t checkedServerID(ChanClientsOwner* server)
{
    XQJ_ASSERT(server != 0, LogChannel);
    return server->getServerID();
}

} // namespace

std::atomic<uint64_t> ChanClients::s_LastClientListPurge{0};

ChanClients::ChanClients(ChanClientsOwner* server, ErrorCode& error)
    : ChannelContainer(nullptr), m_pVirtualServer(server), m_ServerID(checkedServerID(server)),
      m_ClientIDCache(m_ServerID)
{
    Variables defaults;
    registerChannelVariables(defaults);
    (void)defaults.setAsString(CHANNEL_NAME, "Default Channel");
    (void)defaults.setAsString(CHANNEL_TOPIC, "Default Channel has no topic");
    (void)defaults.setAsString(CHANNEL_DESCRIPTION, "This is the default channel");
    defaults.setAsUInt(CHANNEL_CODEC, 2);
    defaults.setAsBool(CHANNEL_FLAG_PERMANENT, true);
    defaults.setAsBool(CHANNEL_FLAG_SEMI_PERMANENT, false);
    defaults.setAsBool(CHANNEL_FLAG_DEFAULT, true);

    // Parent 0 puts the channel at the top level. As its default flag is set, createChannel() also
    // records it as the default channel.
    const uint64_t id = createChannel(0, defaults, error);
    if (error != ERROR_ok)
    {
        logMessage("ChanClients() " + errorCodeToString(error) +
                       " unable to create defaultchannel, going down",
                   LogLevel_ERROR, LogChannel, m_ServerID);
        // The actual cause goes to the log; the caller sees one critical error whatever went
        // wrong.
        error = ERROR_vs_critical;
        return;
    }
    m_DefaultChannelID = id;
    for (const auto& [channelId, channel] : m_ChannelList)
        if (channel->hasSubchannels())
            channel->updateSnapshot();
    error = ERROR_ok;
}

ChanClients::~ChanClients()
{
    // Clients go while all channels still exist. Resetting the pointers leaves the map entries in
    // place, so the map does not change under this loop.
    for (auto& [id, client] : m_ClientList)
        client.reset();

    // The ids are collected beforehand because a destroyed channel leaves its parent, which would
    // alter the tree during the walk.
    std::vector<uint64_t> ids;
    getSubtreeIDs(ids);
    for (uint64_t id : ids)
        m_ChannelList.erase(id);
}

Channel* ChanClients::findChannel(uint64_t channelId) const
{
    auto it = m_ChannelList.find(channelId);
    return it == m_ChannelList.end() ? nullptr : it->second.get();
}

Channel* ChanClients::findChannelFrom(uint64_t channelId) const
{
    // Finds the first channel whose id is not below the given one. With channels 1, 4 and 9,
    // asking for 5 gives 9 and asking for 10 gives null.
    auto it = m_ChannelList.lower_bound(channelId);
    return it == m_ChannelList.end() ? nullptr : it->second.get();
}

void ChanClients::getChannelIDList(std::vector<uint64_t>& list) const
{
    // Appends in rising id order, unlike getOrderedChannelIDList(), which follows the order of the
    // tree.
    for (const auto& [id, channel] : m_ChannelList)
        list.push_back(id);
}

void ChanClients::getOrderedChannelIDList(std::vector<uint64_t>& list) const
{
    getOrderedSubtreeIDs(list);
}

// Returns the new id, or 0 with the reason in error. A refusal leaves the tree as it was, though
// the id sequence may have moved on.
uint64_t ChanClients::createChannel(uint64_t parentChannelId, const Variables& properties, ErrorCode& error)
{
    error = ERROR_ok;
    ChannelContainer* parentContainer = this;
    Channel* parentChannel = nullptr;
    if (parentChannelId != 0)
    {
        parentChannel = findChannel(parentChannelId);
        if (parentChannel == nullptr)
        {
            error = ERROR_channel_invalid_id;
            return 0;
        }
        parentContainer = parentChannel;
    }
    if (getChannelCount() >= MaxChannels)
    {
        error = ERROR_channel_protocol_limit_reached;
        return 0;
    }

    // Ids rise and are not reused until the 64-bit sequence wraps; 0 is never used.
    auto advance = [this]
    {
        if (++m_iChannelIDSeq == 0)
            ++m_iChannelIDSeq;
        return m_iChannelIDSeq;
    };
    // Remembers where the search began. If the sequence has wrapped and ids are taken, it tries
    // the next one, and it gives up on coming back to this value.
    const uint64_t first = advance();
    uint64_t id = first;
    while (m_ChannelList.count(id) != 0)
    {
        id = advance();
        if (id == first)
        {
            error = ERROR_channel_protocol_limit_reached;
            return 0;
        }
    }

    // This local owns the channel until the map takes it over at the end, and the parent gets a
    // plain pointer. When the parent refuses it, returning destroys the channel.
    auto channel = std::make_unique<Channel>(m_ServerID, id, parentContainer, properties);
    parentContainer->addSubchannel(channel.get(), error);
    if (error != ERROR_ok)
        return 0; // the channel's destructor finds nothing to leave

    // Takes the flag from the previous default channel; the new one already has it from its
    // properties.
    if (properties.getAsBool(CHANNEL_FLAG_DEFAULT))
        makeDefaultChannel(id);
    if (parentChannel != nullptr)
    {
        parentChannel->updateSnapshot();
        noteChannel(parentChannelId);
    }
    m_ChannelList.emplace(id, std::move(channel));
    return id;
}

// All checks run before the first change, so a refused edit leaves the channel untouched.
ErrorCode ChanClients::editChannel(uint64_t channelId, const Variables& changes)
{
    Channel* channel = findChannel(channelId);
    if (channel == nullptr)
        return ERROR_channel_invalid_id;

    // A scratch copy: the channel's present values with the changes laid over them. The checks can
    // then look at the final state; if just the topic is sent for a permanent channel, the merged
    // permanent flag is still true.
    Variables merged;
    registerChannelVariables(merged);
    ErrorCode error = merged.setFromParamString(channel->toParamString(VariableMask_All));
    XQJ_ASSERT(error == ERROR_ok, LogChannel);
    error = merged.setFromParamString(changes.toParamString(VariableMask_All));
    XQJ_ASSERT(error == ERROR_ok, LogChannel);

    error = validateChannelVariables(merged);
    if (error != ERROR_ok)
        return error;

    ChannelContainer* parent = this;
    Channel* parentChannel = nullptr;
    if (channel->getParentChannelID() != 0)
    {
        parentChannel = findChannel(channel->getParentChannelID());
        if (parentChannel == nullptr)
            return ERROR_channel_invalid_id;
        parent = parentChannel;
    }

    // The name must be free among the siblings. Sending the channel's own present name is refused
    // as well, because the lookup finds the channel itself.
    const bool nameChanged = changes.isSet(CHANNEL_NAME);
    if (nameChanged && parent->findSubchannelByName(changes.getAsString(CHANNEL_NAME)) != 0)
        return ERROR_channel_name_inuse;

    const bool mergedPermanent = merged.getAsBool(CHANNEL_FLAG_PERMANENT);
    const bool mergedSemiPermanent = merged.getAsBool(CHANNEL_FLAG_SEMI_PERMANENT);
    const bool currentPermanent = channel->isPermanent();
    const bool currentSemiPermanent = channel->isSemiPermanent();
    // A subchannel may not outlast its parent. Going from permanent to semi-permanent fails if a
    // permanent subchannel exists; dropping both flags fails if a semi-permanent one does, too.
    if (!mergedPermanent)
    {
        if (currentPermanent && mergedSemiPermanent && channel->hasPermanentSubchannel())
            return ERROR_channel_parent_not_permanent;
        if ((currentPermanent || currentSemiPermanent) && !mergedSemiPermanent &&
            channel->hasPermanentOrSemiPermanentSubchannel())
            return ERROR_channel_parent_not_permanent;
    }
    // The same rule seen from below: a channel can become permanent under a permanent parent or at
    // the top level, where there is no parent channel to ask.
    if (mergedPermanent && !currentPermanent && parentChannel != nullptr && !parentChannel->isPermanent())
        return ERROR_channel_parent_not_permanent;

    const bool mergedDefault = merged.getAsBool(CHANNEL_FLAG_DEFAULT);
    // The default flag cannot simply be cleared, as the server would be left without a default
    // channel. Setting it on another channel moves it.
    if (channelId == m_DefaultChannelID && !mergedDefault)
        return ERROR_channel_invalid_flags;

    const uint64_t newOrder = merged.getAsUInt64(CHANNEL_ORDER);
    // The order value is the id of the sibling to stand behind, so a channel cannot name itself.
    if (!parent->isValidOrder(newOrder) || newOrder == channelId)
        return ERROR_channel_invalid_order;

    // Read before applyChanges() overwrites them; the rename and the relinking below need the old
    // values.
    const std::string oldName = channel->getAsString(CHANNEL_NAME);
    const uint64_t oldOrder = channel->getAsUInt64(CHANNEL_ORDER);
    if (channelId != m_DefaultChannelID && mergedDefault)
        makeDefaultChannel(channelId);
    channel->applyChanges(changes, VariableMask_All);
    channel->updateInfoString();

    const std::string newName =
        changes.isSet(CHANNEL_NAME) ? changes.getAsString(CHANNEL_NAME) : std::string();
    // The parent finds subchannels by name, so it must learn the new one. Without this, path
    // lookups would still go by the old name.
    if (!newName.empty())
        parent->renameSubchannel(oldName, newName);

    if (newOrder != oldOrder)
    {
        parent->unlinkSubchannel(channel);
        parent->insertAfter(newOrder, channel);
    }
    return ERROR_ok;
}

ErrorCode ChanClients::moveChannel(uint64_t channelId, uint64_t newParentId, uint64_t newOrder)
{
    Channel* newParent = newParentId != 0 ? findChannel(newParentId) : nullptr;
    Channel* channel = findChannel(channelId);
    if (channel == nullptr)
        return ERROR_channel_invalid_id;
    // A move within the same parent is refused; a new place among the same siblings is set through
    // editChannel().
    if (newParentId == channel->getParentChannelID())
        return ERROR_channel_already_in;
    if (newParentId != 0 && newParent == nullptr)
        return ERROR_channel_invalid_id;
    ChannelContainer* target = newParent ? static_cast<ChannelContainer*>(newParent) : this;

    if (target->findSubchannelByName(channel->getAsString(CHANNEL_NAME)) != 0)
        return ERROR_channel_name_inuse;
    if (newParent != nullptr && !newParent->canHoldSubchannel(*channel))
        return ERROR_channel_parent_not_permanent;
    if (!target->isValidOrder(newOrder))
        return ERROR_channel_invalid_order;
    // Walks from the new parent up to the top. With 1 holding 2 and 2 holding 3, moving 1 below 3
    // visits 3, 2 and 1 and is refused; otherwise the branch would become a loop cut off from the
    // tree.
    for (const Channel* c = newParent; c != nullptr; c = c->getParentChannel())
        if (c == channel)
            return ERROR_channel_invalid_id;

    // Fetched before the channel is relinked, as its snapshot must be refreshed afterwards. It is
    // null for a top-level channel.
    Channel* oldParent = channel->getParentChannel();
    (void)channel->getParentContainer()->removeSubchannel(channelId);
    // The old value named a sibling under the old parent, so it is replaced before the channel
    // joins its new siblings.
    channel->setAsUInt64(CHANNEL_ORDER, newOrder);
    ErrorCode error = ERROR_ok;
    target->addSubchannel(channel, error);
    // Name, permanence and order were checked above, so a refusal at this point would mean a
    // broken tree: the channel has already left its old parent.
    XQJ_ASSERT(error == ERROR_ok, LogChannel);
    channel->setParent(target);

    noteChannel(channelId);
    if (newParent != nullptr)
    {
        newParent->updateSnapshot();
        noteChannel(newParent->getChannelID());
    }
    if (oldParent != nullptr)
    {
        oldParent->updateSnapshot();
        noteChannel(oldParent->getChannelID());
    }
    return ERROR_ok;
}

ErrorCode ChanClients::deleteChannel(uint64_t channelId)
{
    auto it = m_ChannelList.find(channelId);
    if (it == m_ChannelList.end())
        return ERROR_channel_invalid_id;
    Channel* channel = it->second.get();
    // Nothing is deleted recursively: clients and subchannels must be gone first, so a branch has
    // to be taken down from its leaves.
    if (channel->getClientCount() != 0 || channel->hasSubchannels())
        return ERROR_channel_not_empty;
    if (channel->isDefault())
        return ERROR_channel_can_not_delete_default;

    // Must be read before the erase, which destroys the channel and leaves the pointer dangling
    // until it is set to the parent below.
    const uint64_t parentId = channel->getParentChannelID();
    m_ChannelList.erase(it); // the channel leaves its subscribers and its parent
    noteChannel(channelId);
    if (parentId != 0)
    {
        channel = findChannel(parentId);
        XQJ_ASSERT(channel != 0, LogChannel);
        channel->updateSnapshot();
        noteChannel(parentId);
    }
    return ERROR_ok;
}

// Accepts two forms: a slash with a number, such as "/12" for the channel with id 12, or names
// leading down from the top level. Gives 0 when nothing matches.
uint64_t ChanClients::getChannelIDFromPath(const std::string& path) const
{
    std::string rest = path;
    uint64_t currentId = findSubchannelByName(takePathElement(rest));

    // A lone "/" is too short for the id form and goes on as a name path.
    if (path.size() > 1 && path[0] == '/')
    {
        bool failed = false;
        const uint64_t id = parseUInt64(path.substr(1), failed);
        return !failed && m_ChannelList.count(id) != 0 ? id : 0;
    }

    const Channel* current = findChannel(currentId);
    // Each step takes one name off the rest and searches one level deeper. A name that is not
    // found gives id 0, which no channel has, so current becomes null and the loop ends.
    while (!rest.empty() && current != nullptr)
    {
        currentId = current->findSubchannelByName(takePathElement(rest));
        current = findChannel(currentId);
    }
    return rest.empty() && current != nullptr ? current->getChannelID() : 0;
}

std::string ChanClients::getChannelString(uint64_t channelId) const
{
    const Channel* channel = findChannel(channelId);
    if (channel == nullptr)
    {
        logMessage("getChannelString() invalid ID", LogLevel_ERROR, LogChannel, m_ServerID);
        return std::string();
    }
    return channel->getInfoString();
}

void ChanClients::getChannelViewerIDList(uint64_t /*channelId: every client sees every channel*/,
                                         std::vector<uint16_t>& list) const
{
    // The caller must pass an empty list; it receives the ids of all clients.
    XQJ_ASSERT(list.empty(), LogChannel);
    getClientIDList(list);
}

void ChanClients::getChannelPathList(uint64_t channelId, std::vector<uint64_t>& list) const
{
    if (!list.empty())
        logMessage("getChannelPathList() got a list that is not empty", LogLevel_CRITICAL, LogChannel,
                   m_ServerID);
    const Channel* channel = findChannel(channelId);
    if (channel == nullptr)
    {
        logMessage("getChannelPathList() channel does not exist", LogLevel_ERROR, LogChannel, m_ServerID);
        return;
    }
    // The channel itself comes first and its top-level ancestor last. With 1 holding 2 and 2
    // holding 3, asking for 3 gives 3, 2, 1.
    for (; channel != nullptr; channel = channel->getParentChannel())
        list.push_back(channel->getChannelID());
}

// Clears the flag on the old default channel and records the new id. Setting the flag on the new
// channel is left to the caller: createChannel() has it in the properties, and editChannel()
// applies it right after this call.
void ChanClients::makeDefaultChannel(uint64_t channelId)
{
    if (Channel* previous = getDefaultChannel())
    {
        previous->setAsBool(CHANNEL_FLAG_DEFAULT, false);
        previous->updateInfoString();
    }
    m_DefaultChannelID = channelId;
}

// Passes on an id and no pointer, so it can also be called for a channel that has just been
// deleted, as deleteChannel() does.
void ChanClients::noteChannel(uint64_t channelId)
{
    m_pVirtualServer->getChanClientsCacheList().noteChannel(channelId);
}

void ChanClients::noteClient(uint16_t clientId)
{
    m_pVirtualServer->getChanClientsCacheList().noteClient(clientId);
}

// Works in place on the three text variables and leaves the rest of the set alone.
void normalizeChannelVariables(Variables& vars)
{
    cleanTextVariable(vars, CHANNEL_NAME, true, true);
    cleanTextVariable(vars, CHANNEL_DESCRIPTION, false, false);
    cleanTextVariable(vars, CHANNEL_TOPIC, true, false);
}

} // namespace xqj
