// Operations on channels: creation, edit, deletion, moves, descriptions, subscriptions, and the
// sweeps over the tree (empty temporary channels, semi-permanent channels at start, the server's
// codec encryption mode).
//
// The host keeps its networks' channels; a client may only make temporary channels for itself.
// A client's create, edit, move or delete that would touch a channel that is not temporary, a
// channel where another client is, or a channel's permanence is refused with "insufficient
// client permissions" before anything changes. A channel its creator cannot enter is deleted
// again, so that a client never has more than the one channel it is in.

#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

namespace xqj
{

namespace
{

// These go out as "reasonid" in the notices below, so clients read the numbers themselves and they
// cannot be renumbered on this side alone.
constexpr uint16_t REASON_MOVED = 1;
constexpr uint16_t REASON_DESCRIPTION = 9;
constexpr uint16_t REASON_EDITED = 10;

// Temporary is what remains when neither permanence flag is set; there is no third flag to keep in
// step. Whether the channel is the default one plays no part here.
bool isTemporary(const Channel& channel)
{
    return !channel.isPermanent() && !channel.isSemiPermanent();
}

// A request setting any of the channel kinds to a non-zero value.
bool setsChannelKind(const Variables& request)
{
    // Being set is not enough, the value must be non-zero: a request carrying
    // CHANNEL_FLAG_PERMANENT as 0 passes, the same flag as 1 does not.
    ErrorCode ignored = ERROR_ok;
    for (uint64_t index : {CHANNEL_FLAG_PERMANENT, CHANNEL_FLAG_SEMI_PERMANENT, CHANNEL_FLAG_DEFAULT})
        if (request.isSet(index) && request.getAsUInt64(index, &ignored) != 0)
            return true;
    return false;
}

// A request's property text in a fresh channel set; the reader's code on failure.
ErrorCode readChannelRequest(std::string_view params, Variables& request)
{
    // The variables have to be registered before the text is read into them, since the names in
    // the text are matched against this set. Whatever the text does not name stays unset, and
    // callers rely on isSet to tell the two apart.
    registerChannelVariables(request);
    return request.setFromParamString(params);
}

} // namespace

// Gathers the clients of the channel itself and of every channel below it, then looks for an id
// other than the invoker's. For invoker 7, the clients {7} or none at all give false, {7, 9} gives
// true. It takes no lock, so the caller must hold the server mutex.
bool VirtualServer::hasOtherClientInFamily(const Channel& channel, uint16_t invoker) const
{
    std::vector<uint16_t> clients;
    channel.getClientIDList(clients);
    std::vector<uint64_t> below;
    channel.getSubtreeIDs(below);
    // The subtree list leaves out the channel itself, which is why its own clients are collected
    // separately above.
    for (uint64_t id : below)
        if (const Channel* sub = findChannel(id))
            sub->getClientIDList(clients);
    for (uint16_t id : clients)
        if (id != invoker)
            return true;
    return false;
}

// The one place that holds the rules for what a client may do to channels. It only judges and
// changes nothing, so the operations call it after their lookups and before their first change.
// Pointers may be null: a missing parent counts as not temporary, a missing request sets no kind,
// and a missing channel is never the invoker's own.
bool VirtualServer::channelChangeRefused(uint16_t invoker, ChannelChange change, const Channel* channel,
                                         const Channel* parent, const Variables* request) const
{
    // Invoker 0 is the server or its host, to which none of these limits apply.
    if (invoker == 0)
        return false;
    const bool setsKind = request != nullptr && setsChannelKind(*request);
    const bool underTemporary = parent != nullptr && isTemporary(*parent);
    // No creator is looked up here: a temporary channel counts as the invoker's own when nobody
    // else is in it or below it. That includes an empty one the invoker is not in.
    const bool ownTemporary =
        channel != nullptr && isTemporary(*channel) && !hasOtherClientInFamily(*channel, invoker);
    switch (change)
    {
    // The new channel has no clients to consider yet, so only the request and the parent matter. A
    // client cannot nest channels under a temporary one.
    case ChannelChange::Create:
        return setsKind || underTemporary;
    case ChannelChange::Edit:
        return !ownTemporary || setsKind;
    // Both ends count: the channel must be the invoker's to move, and its new parent must not be
    // temporary, or a move would get round the limit that creation sets.
    case ChannelChange::Move:
        return !ownTemporary || underTemporary;
    case ChannelChange::Delete:
        return !ownTemporary;
    }
    return false;
}

// Asks the same question as the operations do, without carrying anything out. True means a refusal
// for lack of permission and nothing else: unreadable properties, an unknown invoker or an unknown
// channel give false, because the operation itself reports those with their own error codes.
bool VirtualServer::refusesChannelChange(uint16_t invoker, ChannelChange change, uint64_t channelID,
                                         uint64_t parentChannelID, std::string_view params)
{
    if (invoker == 0)
        return false;
    // The properties are read before the lock: a channel edit may carry a megabyte.
    Variables request;
    const bool withProperties = change == ChannelChange::Create || change == ChannelChange::Edit;
    // For a move or a delete there are no properties, so the text is not read at all.
    if (withProperties && readChannelRequest(params, request) != ERROR_ok)
        return false;
    std::lock_guard lock(m_ServerMutex);
    std::string invokerName;
    if (takeInvoker(invoker, invokerName) != ERROR_ok)
        return false;
    const Channel* channel = change == ChannelChange::Create ? nullptr : findChannel(channelID);
    if (change != ChannelChange::Create && channel == nullptr)
        return false;
    // Only a creation or a move names a parent. An edit or a delete passes none, so the parent id
    // given with it is ignored.
    const Channel* parent = change == ChannelChange::Create || change == ChannelChange::Move
                                ? findChannel(parentChannelID)
                                : nullptr;
    return channelChangeRefused(invoker, change, channel, parent, withProperties ? &request : nullptr);
}

// Counts the channel together with everything below it: a channel with two subchannels, one of
// which has a subchannel of its own, gives 1 + 3 = 4. An unknown id gives 0, which no existing
// channel can give.
uint64_t VirtualServer::channelTreeSize(uint64_t channelID)
{
    std::lock_guard lock(m_ServerMutex);
    const Channel* channel = findChannel(channelID);
    if (channel == nullptr)
        return 0;
    std::vector<uint64_t> below;
    channel->getSubtreeIDs(below);
    return 1 + below.size();
}

// Checks and completes the request, creates the channel, tells the host and then the clients, and
// last moves a client who made a temporary channel into it. The mutex is held throughout and taken
// again by deleteChannelTree on the same thread, so it has to be a recursive one.
ErrorCode VirtualServer::channelCreate(uint64_t parentChannelID, std::string_view params, uint16_t invoker,
                                       uint64_t& newChannelID)
{
    std::lock_guard lock(m_ServerMutex);
    // Cleared first, so that every early return leaves 0 behind and a caller never sees a stale id
    // next to an error.
    newChannelID = 0;
    std::string invokerName;
    if (const ErrorCode error = takeInvoker(invoker, invokerName))
        return error;
    const Client* invokingClient = findClient(invoker);

    Variables request;
    if (const ErrorCode error = readChannelRequest(params, request))
        return error;
    // Comes before the other checks of the request, so a client who may not create the channel
    // learns that and not what else is wrong with its properties.
    if (channelChangeRefused(invoker, ChannelChange::Create, nullptr, findChannel(parentChannelID), &request))
        return ERROR_permissions_client_insufficient;
    if (request.isSet(CHANNEL_FILEPATH))
        return ERROR_currently_not_possible;
    if (request.isSet(CHANNEL_ICON_ID))
        return ERROR_parameter_invalid;

    // A query client's password is hashed here, while one from a voice client or the host is taken
    // as it comes. Hashing it for those as well would store something their later joins do not
    // match.
    const bool queryInvoker = invokingClient != nullptr && !invokingClient->isVoiceClient();
    if (queryInvoker && request.isSet(CHANNEL_PASSWORD))
    {
        if (!request.getAsString(CHANNEL_PASSWORD).empty())
            request.setAsBool(CHANNEL_FLAG_PASSWORD, true);
        (void)request.setAsString(CHANNEL_PASSWORD, hashPassword(request.getAsString(CHANNEL_PASSWORD)));
    }

    // Mode 1 forces the channel to unencrypted and mode 2 to encrypted, overriding what the
    // request says. With other modes the request's own value stands.
    const uint32_t codecMode = m_Properties.getAsUInt(VIRTUALSERVER_CODEC_ENCRYPTION_MODE);
    if (codecMode == 1 || codecMode == 2)
        request.setAsBool(CHANNEL_CODEC_IS_UNENCRYPTED, codecMode == 1);

    if (!request.isSet(CHANNEL_ORDER))
    {
        // Shown last among its siblings.
        const ChannelContainer* parent = m_pChanClients.get();
        // Parent id 0 means the top level, where the channel tree itself is the container. Any
        // other id must exist, as its last subchannel is asked for next.
        if (parentChannelID != 0)
        {
            parent = findChannel(parentChannelID);
            if (parent == nullptr)
                return ERROR_channel_invalid_id;
        }
        // The order of a channel is the id of the sibling it follows: with siblings 4, 8 and 6
        // shown in that order, the new channel gets order 6.
        request.setAsUInt64(CHANNEL_ORDER, parent->getLastSubchannelID());
    }

    normalizeChannelVariables(request);
    // The password is kept in the form it has before the server key goes in. The channel stores
    // the keyed hash, but the creator's move at the end has to present the password as a joining
    // client would.
    const std::string creatorPassword = request.getAsString(CHANNEL_PASSWORD);
    (void)request.setAsString(CHANNEL_PASSWORD, hashWithServerKey(creatorPassword));

    // Creating a channel with the default flag takes that flag from the former holder. The old id
    // has to be noted now, as afterwards only the new one can be read.
    const uint64_t formerDefault = m_pChanClients->getDefaultChannelID();
    ErrorCode error = ERROR_ok;
    const uint64_t id = m_pChanClients->createChannel(parentChannelID, request, error);
    if (error != ERROR_ok)
        return error;
    newChannelID = id;

    // Built from the request after it has been normalized and completed, so clients see the values
    // the channel was created with, such as the order and the codec setting filled in above.
    ParamBuilder created = makeCommand("notifychannelcreated");
    created.addUInt64("cid", id);
    created.addUInt64("cpid", parentChannelID);
    created.appendParams(request.toParamString(VariableMask_ChannelInfo));
    created.appendParams(buildInvokerParams(invoker, invokerName));
    // If channel 1 was the default and the new channel 5 took over, clients also get an edit
    // notice for channel 1 with the flag at 0. The creation notice speaks only of channel 5.
    const bool defaultChanged = m_pChanClients->getDefaultChannelID() != formerDefault;
    ParamBuilder handedOver = makeCommand("notifychanneledited");
    if (defaultChanged)
    {
        handedOver.addUInt64("cid", formerDefault);
        handedOver.addParam(request.getName(CHANNEL_FLAG_DEFAULT), "0", false);
        handedOver.addUInt("reasonid", REASON_EDITED);
        handedOver.appendParams(buildInvokerParams(invoker, invokerName));
    }

    updateServerCounters();
    // The host is told before any client hears of the channel, with the server mutex still held,
    // so a slow handler holds up the whole virtual server.
    if (const auto onChannelCreated = m_pManager->getFunctions().onChannelCreated)
    {
        const HostCallScope host;
        onChannelCreated(m_ServerID, invoker, id);
    }

    const Channel* channel = findChannel(id);
    // Only a real client is moved in. A temporary channel made by the host has no creator to enter
    // it and stays empty for now.
    const bool moveCreator = invokingClient != nullptr && isTemporary(*channel);

    if (m_Properties.getAsBool(VIRTUALSERVER_LOG_CHANNEL))
    {
        std::string line = "channel " + getChannelLogName(channel) + " created";
        if (parentChannelID != 0)
            line += " as sub channel of " + getChannelLogName(findChannel(parentChannelID));
        log(line + " by " + getClientLogName(invokingClient), LogLevel_INFO);
    }

    ParamBuilder descriptionChanged = makeCommand("notifychanneldescriptionchanged");
    descriptionChanged.addUInt64("cid", id);
    std::vector<uint16_t> viewers;
    m_pChanClients->getClientIDList(viewers);
    for (uint16_t viewer : viewers)
    {
        // A client whose list is being made hears of it here or in its list, not both.
        if (announceChannel(viewer, *channel))
        {
            sendPacketToClient(makeCommandPacket(created, viewer));
            if (request.isSet(CHANNEL_DESCRIPTION))
                sendPacketToClient(makeCommandPacket(descriptionChanged, viewer));
        }
        // Stands apart from the announcement above: a viewer may already know the former default
        // while the new channel is still to come in its list, or the other way round.
        if (defaultChanged && knowsChannel(viewer, formerDefault))
            sendPacketToClient(makeCommandPacket(handedOver, viewer));
    }

    if (!moveCreator)
        return ERROR_ok;
    // Done last, so that clients have been told of the channel before they hear of somebody moving
    // into it. The move is made as the server, with the password kept from before the server key
    // was applied.
    const ErrorCode moved = clientMove(0, id, creatorPassword, {invoker}, 0, "");
    if (moved != ERROR_ok)
    {
        // A channel nobody can enter would stay forever and count against the channel limit.
        (void)deleteChannelTree(id, 0, "Server", false);
        // The caller gets the error of the move and id 0, as if nothing had been created. Clients
        // that saw the creation get the deletion notice from deleteChannelTree.
        newChannelID = 0;
    }
    return moved;
}

// Applies a set of properties to a channel and sends what follows from it: notices, the loss of
// the default flag elsewhere, the deletion of an empty temporary channel, and the withdrawal of
// talk rights. Values needed for comparison are read before editChannel, since it changes the very
// object that channel points to.
ErrorCode VirtualServer::channelEdit(uint64_t channelID, std::string_view params, uint16_t invoker,
                                     bool split)
{
    std::lock_guard lock(m_ServerMutex);
    Channel* channel = findChannel(channelID);
    if (channel == nullptr)
        return ERROR_channel_invalid_id;
    std::string invokerName;
    if (const ErrorCode error = takeInvoker(invoker, invokerName))
        return error;
    const Client* invokingClient = findClient(invoker);

    Variables request;
    if (const ErrorCode error = readChannelRequest(params, request))
        return error;
    // Looks for the first property that the text set; indexes that are not valid in this set are
    // passed over. An edit naming no property is an error, but only after the permission check, so
    // a refused client hears of the refusal first.
    bool anySet = false;
    for (uint64_t index = 0; index < request.getSize() && !anySet; ++index)
        anySet = request.checkIndex(index) == ERROR_ok && request.isSet(index);
    if (channelChangeRefused(invoker, ChannelChange::Edit, channel, nullptr, &request))
        return ERROR_permissions_client_insufficient;
    if (!anySet)
        return ERROR_parameter_invalid;
    if (request.isSet(CHANNEL_FILEPATH))
        return ERROR_currently_not_possible;

    if (request.isSet(CHANNEL_PASSWORD))
    {
        // A query client's password is hashed first, as at creation. The flag then follows from
        // whether the result is empty, so a voice client sending an empty password clears it,
        // whatever the request says about the flag itself.
        std::string given = request.getAsString(CHANNEL_PASSWORD);
        if (invokingClient != nullptr && !invokingClient->isVoiceClient())
            given = hashPassword(given);
        request.setAsBool(CHANNEL_FLAG_PASSWORD, !given.empty());
        (void)request.setAsString(CHANNEL_PASSWORD, hashWithServerKey(given));
    }

    if (const Channel* parent = channel->getParentChannel())
    {
        if (request.isSet(CHANNEL_FLAG_PERMANENT) && !parent->isPermanent())
            return ERROR_channel_parent_not_permanent;
        if (request.isSet(CHANNEL_FLAG_SEMI_PERMANENT) && !parent->isPermanent() &&
            !parent->isSemiPermanent())
            return ERROR_channel_parent_not_permanent;
    }

    normalizeChannelVariables(request);
    // As at creation, the server's mode 1 or 2 wins over the request. An edit therefore cannot
    // bring a channel out of line with the mode.
    const uint32_t codecMode = m_Properties.getAsUInt(VIRTUALSERVER_CODEC_ENCRYPTION_MODE);
    if (codecMode == 1 || codecMode == 2)
        request.setAsBool(CHANNEL_CODEC_IS_UNENCRYPTED, codecMode == 1);

    // Everything from here to the former password is the state before the edit. Read after
    // editChannel, the old and new values would be the same, and the notices and follow-ups below
    // would never be triggered.
    const uint64_t formerDefault = m_pChanClients->getDefaultChannelID();
    const Channel* formerBefore = channel->getPrevChannel();
    ErrorCode ignored = ERROR_ok;
    const int32_t formerTalkPower = channel->getAsInt(CHANNEL_NEEDED_TALK_POWER, &ignored);
    // Holds the differences between the channel and the request, which is what the edit notice
    // carries. It must be worked out while the channel still has its old values.
    const std::string difference = Variables::diffToParamString(*channel, request, VariableMask_ChannelInfo);
    const std::string formerPassword = channel->getAsString(CHANNEL_PASSWORD);

    if (const ErrorCode error = m_pChanClients->editChannel(channelID, request))
        return error;

    ParamBuilder edited = makeCommand("notifychanneledited");
    edited.addUInt64("cid", channelID);
    edited.addUInt("reasonid", REASON_EDITED);
    edited.appendParams(buildInvokerParams(invoker, invokerName));
    edited.appendParams(difference);
    // Needs an earlier password to have been replaced or removed. A channel going from no password
    // to its first one gives no such notice, nor does setting the same password again.
    const bool passwordChanged = request.isSet(CHANNEL_PASSWORD) && !formerPassword.empty() &&
                                 channel->getAsString(CHANNEL_PASSWORD) != formerPassword;
    ParamBuilder descriptionChanged = makeCommand("notifychanneldescriptionchanged");
    descriptionChanged.addUInt64("cid", channelID);
    ParamBuilder passwordNotice = makeCommand("notifychannelpasswordchanged");
    passwordNotice.addUInt64("cid", channelID);

    // A new place among its siblings: lists being made go over the tree again, and a client that
    // knows the channel learns the one it follows now first.
    const bool reordered = channel->getPrevChannel() != formerBefore;
    if (reordered)
        noteChannelsReordered();
    std::vector<uint16_t> viewers;
    m_pChanClients->getClientIDList(viewers);
    for (uint16_t viewer : viewers)
    {
        // What a client's list has still to list, it lists as it is then.
        if (!knowsChannel(viewer, channelID))
            continue;
        if (reordered && channel->getPrevChannel() != nullptr)
            revealChannel(viewer, channel->getPrevChannel()->getChannelID());
        // With split set, the edit notice is left out here, while the notices on the description
        // and the password still go to each viewer who knows the channel.
        if (!split)
            sendPacketToClient(makeCommandPacket(edited, viewer));
        if (request.isSet(CHANNEL_DESCRIPTION))
            sendPacketToClient(makeCommandPacket(descriptionChanged, viewer));
        if (passwordChanged)
            sendPacketToClient(makeCommandPacket(passwordNotice, viewer));
    }
    if (m_pChanClients->getDefaultChannelID() != formerDefault)
    {
        ParamBuilder handedOver = makeCommand("notifychanneledited");
        handedOver.addUInt64("cid", formerDefault);
        handedOver.addParam(request.getName(CHANNEL_FLAG_DEFAULT), "0", false);
        handedOver.addUInt("reasonid", REASON_DESCRIPTION);
        handedOver.appendParams(buildInvokerParams(invoker, invokerName));
        for (uint16_t viewer : viewers)
            if (knowsChannel(viewer, formerDefault))
                sendPacketToClient(makeCommandPacket(handedOver, viewer));
    }

    if (m_Properties.getAsBool(VIRTUALSERVER_LOG_CHANNEL))
        log("channel " + getChannelLogName(channel) + " edited by " + getClientLogName(invokingClient),
            LogLevel_INFO);
    if (const auto onChannelEdited = m_pManager->getFunctions().onChannelEdited)
    {
        const HostCallScope host;
        onChannelEdited(m_ServerID, invoker, channelID);
    }

    const int32_t neededTalkPower = channel->getAsInt(CHANNEL_NEEDED_TALK_POWER, &ignored);
    // An edit can take the permanence from a channel nobody is in. As a temporary channel it has
    // no reason to stay, so it goes at once and no talk power needs looking at.
    if (isTemporary(*channel) && channel->getClientCount() == 0)
    {
        (void)deleteChannelTree(channelID, 0, "Server", false);
    }
    else if (neededTalkPower != formerTalkPower)
    {
        std::vector<uint16_t> members;
        channel->getClientIDList(members);
        for (uint16_t id : members)
        {
            const Variables& properties = findClient(id)->getVariables();
            ParamBuilder change;
            // Raising the limit withdraws the talker flag from every member who has it, even one
            // whose own power is enough. Going from 20 to 50, a member with power 60 still loses
            // the flag but can talk by its power.
            if (neededTalkPower > formerTalkPower)
            {
                if (properties.getAsBool(CLIENT_IS_TALKER, &ignored))
                    change.addParam(properties.getName(CLIENT_IS_TALKER), "0", false);
            }
            else if (properties.getAsInt(CLIENT_TALK_POWER, &ignored) >= neededTalkPower)
            {
                // Whoever may talk now has nothing left to ask for.
                if (!properties.getAsString(CLIENT_TALK_REQUEST_MSG).empty())
                    change.addParam(properties.getName(CLIENT_TALK_REQUEST_MSG), "", false);
                if (properties.getAsUInt64(CLIENT_TALK_REQUEST, &ignored) != 0)
                    change.addParam(properties.getName(CLIENT_TALK_REQUEST), "0", false);
                if (properties.getAsBool(CLIENT_IS_TALKER, &ignored))
                    change.addParam(properties.getName(CLIENT_IS_TALKER), "0", false);
            }
            // Members for whom nothing changes get no update, so an edit in a full channel does
            // not send a round of empty ones.
            if (!change.toString().empty())
                (void)clientUpdate(id, change.toString(), true);
        }
    }
    noteChannelChanged(channelID);
    return ERROR_ok;
}

// The entry for deletions asked for by the host or a client: it resolves the invoker and applies
// the client limits, and deleteChannelTree does the work. Deletions the server makes by itself
// call that method directly as "Server".
ErrorCode VirtualServer::channelDelete(uint64_t channelID, uint16_t invoker, bool force)
{
    std::lock_guard lock(m_ServerMutex);
    std::string invokerName;
    if (const ErrorCode error = takeInvoker(invoker, invokerName))
        return error;
    // For the host no lookup is needed here, as deleteChannelTree reports an unknown id itself.
    if (invoker != 0)
    {
        const Channel* channel = findChannel(channelID);
        if (channel == nullptr)
            return ERROR_channel_invalid_id;
        if (channelChangeRefused(invoker, ChannelChange::Delete, channel, nullptr, nullptr))
            return ERROR_permissions_client_insufficient;
    }
    return deleteChannelTree(channelID, invoker, invokerName, force);
}

// Deletes a channel with all below it and sends one notice for the whole tree. It makes no
// permission check, so callers acting for a client must have made it. An error midway does not
// undo what is already deleted: those channels are still announced and the error is returned.
ErrorCode VirtualServer::deleteChannelTree(uint64_t channelID, uint16_t invoker,
                                           const std::string& invokerName, bool force)
{
    std::lock_guard lock(m_ServerMutex);
    const std::string invokerParams = buildInvokerParams(invoker, invokerName);
    ParamBuilder deleted = makeCommand("notifychanneldeleted");
    deleted.appendParams(invokerParams);

    const Channel* channel = findChannel(channelID);
    if (channel == nullptr)
        return ERROR_channel_invalid_id;
    if (channel->isDefault())
        return ERROR_channel_invalid_flags;
    // The channel itself is added last, so it is deleted only after everything below it.
    std::vector<uint64_t> walk;
    channel->getSubtreeIDs(walk);
    walk.push_back(channelID);
    // The whole tree is checked before the first deletion. If the default channel were met only
    // during the walk, half the tree would already be gone when the call failed.
    for (uint64_t id : walk)
        if (id == m_pChanClients->getDefaultChannelID())
            return ERROR_channel_can_not_delete_default;

    const Client* invokingClient = findClient(invoker);
    std::vector<uint64_t> gone;
    // Of the clients whose list is being made, the deleted channels that were listed to them.
    std::map<uint16_t, std::vector<uint64_t>> knownGone;
    ErrorCode stop = ERROR_ok;
    for (uint64_t id : walk)
    {
        const Channel* current = findChannel(id);
        if (current == nullptr)
            continue;
        // With force, the members are moved out first by a kick. Without it nobody is kicked here,
        // and what becomes of an occupied channel is left to deleteChannel.
        if (force)
        {
            std::vector<uint16_t> members;
            current->getClientIDList(members);
            if (!members.empty())
            {
                stop = clientKickFromChannel(invoker, members, "channel deleted");
                if (stop != ERROR_ok)
                    break;
            }
        }
        const std::string logName = getChannelLogName(findChannel(id));
        std::vector<uint16_t> knewIt;
        for (const auto& [viewer, listing] : m_ChannelListings)
            if (findChannel(id)->isListedTo(listing.slot))
                knewIt.push_back(viewer);
        const ErrorCode error = m_pChanClients->deleteChannel(id);
        // With force, an id that deleteChannel does not find is passed over and does not end the
        // walk. It also stays out of the notices and the host's calls.
        if (error == ERROR_channel_invalid_id && force)
            continue;
        if (error != ERROR_ok)
        {
            stop = error;
            break;
        }
        // Its clients went before it; views of it being made end with it.
        for (auto& [viewer, subscribing] : m_Subscribings)
            if (std::erase_if(subscribing.views,
                              [id](const ChannelView& view) { return view.channel == id; }) != 0)
                publishUnseen(viewer);
        // One notice grows by one entry for each channel actually deleted, so clients get a single
        // packet however large the tree is.
        deleted.addUInt64("cid", id);
        deleted.nextListEntry();
        for (uint16_t viewer : knewIt)
            knownGone[viewer].push_back(id);
        if (m_Properties.getAsBool(VIRTUALSERVER_LOG_CHANNEL))
            log("channel " + logName + " deleted by " + getClientLogName(invokingClient), LogLevel_INFO);
        gone.push_back(id);
    }

    // Reached also after an error in the walk, so that clients and host learn of what was deleted
    // before it.
    if (!gone.empty())
    {
        // A client whose list is being made hears only of the channels listed to it: the others
        // are not listed any more.
        std::vector<uint16_t> viewers;
        m_pChanClients->getClientIDList(viewers);
        for (uint16_t viewer : viewers)
        {
            if (listingOf(viewer) == nullptr)
            {
                sendPacketToClient(makeCommandPacket(deleted, viewer));
                continue;
            }
            // If 4, 5 and 6 were deleted and only 4 and 6 had been listed to this viewer, its
            // notice names just those two. A viewer who had none of them listed gets nothing.
            const auto knew = knownGone.find(viewer);
            if (knew == knownGone.end())
                continue;
            ParamBuilder known = makeCommand("notifychanneldeleted");
            known.appendParams(invokerParams);
            for (uint64_t id : knew->second)
            {
                known.addUInt64("cid", id);
                known.nextListEntry();
            }
            sendPacketToClient(makeCommandPacket(known, viewer));
        }
        updateServerCounters();
        if (const auto onChannelDeleted = m_pManager->getFunctions().onChannelDeleted)
        {
            const HostCallScope host;
            // One call for each channel in the order of deletion, so the host hears of subchannels
            // before the channel they were under.
            for (uint64_t id : gone)
                onChannelDeleted(m_ServerID, invoker, id);
        }
    }
    return stop;
}

// Moves a channel, tells the clients who know it, and then clears away temporary channels the move
// has left empty above its old place.
ErrorCode VirtualServer::channelMove(uint64_t channelID, uint64_t parentChannelID, uint64_t order,
                                     uint16_t invoker)
{
    std::lock_guard lock(m_ServerMutex);
    std::string invokerName;
    if (const ErrorCode error = takeInvoker(invoker, invokerName))
        return error;
    const Channel* channel = findChannel(channelID);
    if (channel == nullptr)
        return ERROR_channel_invalid_id;
    if (channelChangeRefused(invoker, ChannelChange::Move, channel, findChannel(parentChannelID), nullptr))
        return ERROR_permissions_client_insufficient;
    // Has to be read before the move; afterwards the channel names its new parent, and the cleanup
    // at the end would start in the wrong place.
    const uint64_t formerParent = channel->getParentChannelID();

    if (const ErrorCode error = m_pChanClients->moveChannel(channelID, parentChannelID, order))
        return error;

    ParamBuilder moved = makeCommand("notifychannelmoved");
    moved.addUInt64("cid", channelID);
    moved.addUInt64("cpid", parentChannelID);
    moved.addUInt64("order", order);
    moved.addUInt("reasonid", REASON_MOVED);
    moved.appendParams(buildInvokerParams(invoker, invokerName));
    // Lists being made go over the tree again; a client that knows the channel learns of its new
    // parent and the channel it follows first, one that does not finds it in its list.
    noteChannelsReordered();
    std::vector<uint16_t> viewers;
    m_pChanClients->getClientIDList(viewers);
    const Channel* before = channel->getPrevChannel();
    // The move notice refers to the parent and the preceding channel by id, so both are revealed
    // before it is sent. A client would otherwise be told to place the channel next to one it has
    // never heard of.
    for (uint16_t viewer : viewers)
    {
        if (!knowsChannel(viewer, channelID))
            continue;
        revealChannel(viewer, parentChannelID);
        if (before != nullptr)
            revealChannel(viewer, before->getChannelID());
        sendPacketToClient(makeCommandPacket(moved, viewer));
    }
    noteChannelChanged(channelID);

    // Empty temporary channels left behind go, up to the first one that stays.
    uint64_t next = formerParent;
    // Suppose temporary channel B lay under temporary channel A, and the last occupied channel is
    // moved out of B. B has no clients in its family and goes, then A is looked at in the same
    // way. The loop ends at a channel that is not temporary or still has somebody in or below it,
    // or when no channel has the id.
    while (const Channel* left = findChannel(next))
    {
        if (!isTemporary(*left) || left->getFamilyClientCount() != 0)
            break;
        // Read before the deletion, since left no longer points to a channel once it has
        // succeeded.
        const uint64_t above = left->getParentChannelID();
        if (deleteChannelTree(next, 0, "Server", false) != ERROR_ok)
            break;
        next = above;
    }
    return ERROR_ok;
}

// Answers one client with the description, sent as an edit notice that carries nothing but that
// property. Nobody else gets it, and the channel is not changed. Client id 0 is turned away, as
// there is no client to answer.
ErrorCode VirtualServer::channelGetDescription(uint16_t clientID, uint64_t channelID)
{
    std::lock_guard lock(m_ServerMutex);
    if (clientID == 0 || findClient(clientID) == nullptr)
        return ERROR_client_invalid_id;
    const Channel* channel = findChannel(channelID);
    if (channel == nullptr)
        return ERROR_channel_invalid_id;
    ParamBuilder answer = makeCommand("notifychanneledited");
    answer.addUInt64("cid", channelID);
    answer.addString(channel->getName(CHANNEL_DESCRIPTION), channel->getAsString(CHANNEL_DESCRIPTION));
    answer.addUInt("reasonid", REASON_DESCRIPTION);
    sendPacketToClient(makeCommandLowPacket(answer, clientID));
    return ERROR_ok;
}

// Tells one client that a description has changed, giving only the channel id. The text itself
// goes out through channelGetDescription.
ErrorCode VirtualServer::notifyChannelDescriptionChanged(uint16_t clientID, uint64_t channelID)
{
    std::lock_guard lock(m_ServerMutex);
    if (findClient(clientID) == nullptr)
        return ERROR_client_invalid_id;
    ParamBuilder notice = makeCommand("notifychanneldescriptionchanged");
    notice.addUInt64("cid", channelID);
    sendPacketToClient(makeCommandPacket(notice, clientID));
    return ERROR_ok;
}

// Subscribes a client to all channels, either at once or as a walk done in pieces, depending on
// whether there is a subscribing state for it. Either way the answer is ok once the client is
// found; it does not mean that every channel has been subscribed.
ErrorCode VirtualServer::channelSubscribeAll(uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    if (findClient(clientID) == nullptr)
        return ERROR_client_invalid_id;
    Subscribing* subscribing = subscribingOf(clientID, true);
    // Without such a state there is nothing to walk with, so the whole list is handed over in one
    // go. Its result is dropped, so a failure there does not reach the caller.
    if (subscribing == nullptr)
    {
        std::vector<uint64_t> all;
        m_pChanClients->getChannelIDList(all);
        (void)channelSubscribe(clientID, all);
        return ERROR_ok;
    }
    // From the first channel again: one unsubscribed from since the last walk passed it is taken
    // again, one subscribed is passed by.
    subscribing->walkFrom = 1;
    subscribing->walkTo = m_pChanClients->getLastChannelID();
    // Skips noted for an earlier walk must not carry over, or the new one would leave out channels
    // the client has now asked for.
    subscribing->walkSkips.clear();
    makeDuePieces(clientID);
    return ERROR_ok;
}

ErrorCode VirtualServer::channelUnsubscribe(uint16_t clientID, const std::vector<uint64_t>& channelIDs)
{
    std::lock_guard lock(m_ServerMutex);
    Client* client = findClient(clientID);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    // Every id first: a half-done unsubscribe without its notice would leave the client's view
    // apart from the server's.
    for (uint64_t id : channelIDs)
        if (findChannel(id) == nullptr)
            return ERROR_channel_invalid_id;
    // What is still waiting to be subscribed is dropped first. Otherwise a later piece could
    // subscribe the client again to a channel it has just left.
    dropSubscriptions(clientID, channelIDs);
    unsubscribeFrom(*client, channelIDs);
    return ERROR_ok;
}

ErrorCode VirtualServer::channelUnsubscribeAll(uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    Client* client = findClient(clientID);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    dropSubscriptions(clientID, {}, true);
    // The channels it is subscribed to, not a walk of every channel: what its subscriptions paid for.
    std::vector<uint64_t> subscribed;
    // The ids are copied into a list of their own, so taking subscriptions away in the loop does
    // not disturb what is being gone through.
    client->getSubscribedChannelIDs(subscribed);
    unsubscribeFrom(*client, subscribed);
    return ERROR_ok;
}

// Takes away the subscriptions and sends one notice of those that really ended. For a client in
// channel 3 that is subscribed to 5, the list {3, 5, 5} gives a notice with 5 once: 3 is its own
// channel, and the second 5 no longer has it as a subscriber. The caller must hold the server
// mutex.
void VirtualServer::unsubscribeFrom(Client& client, const std::vector<uint64_t>& channelIDs)
{
    const uint16_t clientID = client.getClientID();
    ParamBuilder unsubscribed = makeCommand("notifychannelunsubscribed");
    bool any = false;
    for (uint64_t id : channelIDs)
    {
        Channel* channel = findChannel(id);
        if (channel == nullptr || id == client.getChannelID() || !channel->hasSubscriber(clientID))
            continue;
        (void)channel->removeSubscriber(clientID);
        unsubscribed.addUInt64("cid", id);
        unsubscribed.nextListEntry();
        any = true;
    }
    // If nothing ended, nothing is sent, as the notice would have no entries.
    if (any)
        sendPacketToClient(makeCommandPacket(unsubscribed, clientID));
}

// Sweeps the whole server for id 0, otherwise the tree that the given channel is part of. Only an
// unknown id is an error; a single channel that cannot be deleted is passed over.
ErrorCode VirtualServer::deleteEmptyTemporaryChannels(uint64_t channelID)
{
    std::lock_guard lock(m_ServerMutex);
    std::vector<uint64_t> candidates;
    if (channelID == 0)
    {
        m_pChanClients->getChannelIDList(candidates);
    }
    else
    {
        const Channel* channel = findChannel(channelID);
        if (channel == nullptr)
            return ERROR_channel_invalid_id;
        const Channel* top = channel;
        // For a channel below another, the sweep starts from its topmost ancestor. That ancestor
        // goes to the end of the list, so the channels below it have been tried by the time its
        // turn comes.
        while (top->getParentChannel() != nullptr)
            top = top->getParentChannel();
        if (top != channel)
            top->getOrderedSubtreeIDs(candidates);
        candidates.push_back(top->getChannelID());
    }
    for (uint64_t id : candidates)
    {
        // Looked up afresh each time, because deleting one candidate takes its whole subtree along
        // and later ids may be gone already.
        const Channel* channel = findChannel(id);
        if (channel != nullptr && isTemporary(*channel) && channel->getClientCount() == 0)
            (void)deleteChannelTree(id, 0, "Server", false);
    }
    updateServerCounters();
    return ERROR_ok;
}

// Deletes each semi-permanent channel with everything below it, but without force, so nobody is
// kicked. A default channel stays even if it is semi-permanent, as deleteChannelTree refuses it.
void VirtualServer::deleteSemiPermanentChannels()
{
    std::lock_guard lock(m_ServerMutex);
    std::vector<uint64_t> all;
    m_pChanClients->getChannelIDList(all);
    for (uint64_t id : all)
    {
        const Channel* channel = findChannel(id);
        if (channel != nullptr && channel->isSemiPermanent())
            (void)deleteChannelTree(id, 0, "Server", false);
    }
    updateServerCounters();
}

// Brings existing channels into line with the server's mode: 1 makes them unencrypted, 2
// encrypted, and any other mode leaves them as they are. It goes through channelEdit as the
// server, so clients and host are told as with any other edit.
void VirtualServer::applyCodecEncryptionMode()
{
    std::lock_guard lock(m_ServerMutex);
    const uint32_t mode = m_Properties.getAsUInt(VIRTUALSERVER_CODEC_ENCRYPTION_MODE);
    if (mode != 1 && mode != 2)
        return;
    const bool unencrypted = mode == 1;
    std::vector<uint64_t> all;
    m_pChanClients->getChannelIDList(all);
    for (uint64_t id : all)
    {
        // Channels that already have the right value are left alone, which spares clients needless
        // notices. The null check matters because channelEdit deletes a temporary channel that has
        // nobody in it, so an id from the list may be gone by its turn.
        const Channel* channel = findChannel(id);
        if (channel != nullptr && channel->getAsBool(CHANNEL_CODEC_IS_UNENCRYPTED) != unencrypted)
            (void)channelEdit(
                id, unencrypted ? "channel_codec_is_unencrypted=1" : "channel_codec_is_unencrypted=0", 0,
                false);
    }
}

} // namespace xqj
