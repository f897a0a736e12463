// Operations on clients that are logged in: moves, kicks, leaves, property updates, mutes and
// reads of another client's properties.
//
// The voice clients are the host's players, so a client acts on itself only: a move or kick
// naming another client is refused, before anything changes, with "insufficient client
// permissions". The host (invoker 0) and the server's own calls are not restricted.

#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/Utf8Helpers.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/ClientViews.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <algorithm>
#include <map>
#include <set>

namespace xqj
{

namespace
{

// Zero doubles as "no reason given": clientMove then picks the reason itself, and
// clientDisconnected leaves the reason keys out of its notice.
constexpr uint16_t REASON_NONE = 0;
constexpr uint16_t REASON_MOVED = 1;
constexpr uint16_t REASON_CONNECTION_LOST = 3;
constexpr uint16_t REASON_KICKED_FROM_CHANNEL = 4;
constexpr uint16_t REASON_KICKED_FROM_SERVER = 5;
// Counts characters, not bytes, as the cut is made with utf8Substr. A client's own kick texts are
// held to it; the host's text for a kick from the server is not.
constexpr size_t kMaxReasonCharacters = 80;

// What a client may change of itself with "clientupdate".
constexpr uint64_t kClientChangeable[] = {
    CLIENT_NICKNAME,
    CLIENT_INPUT_MUTED,
    CLIENT_OUTPUT_MUTED,
    CLIENT_INPUT_HARDWARE,
    CLIENT_OUTPUT_HARDWARE,
    CLIENT_INPUT_DEACTIVATED,
    CLIENT_META_DATA,
    CLIENT_IS_RECORDING,
    CLIENT_AWAY,
    CLIENT_AWAY_MESSAGE,
    CLIENT_FLAG_AVATAR,
    CLIENT_NICKNAME_PHONETIC,
    CLIENT_IS_CHANNEL_COMMANDER,
    CLIENT_TALK_REQUEST,
    CLIENT_TALK_REQUEST_MSG,
};
// What the server's own updates may change besides.
constexpr uint64_t kServerChangeable[] = {
    CLIENT_CHANNEL_GROUP_ID, CLIENT_SERVERGROUPS,
    CLIENT_TALK_POWER,       CLIENT_IS_PRIORITY_SPEAKER,
    CLIENT_UNREAD_MESSAGES,  CLIENT_NEEDED_SERVERQUERY_VIEW_POWER,
    CLIENT_ICON_ID,          CLIENT_COUNTRY,
    CLIENT_IS_TALKER,
};

// The array is taken by reference so that its length N is deduced, which lets both tables above be
// searched without passing a size.
template <size_t N> bool listed(const uint64_t (&list)[N], uint64_t index)
{
    return std::find(std::begin(list), std::end(list), index) != std::end(list);
}

// Takes the text by value and strips the copy, so the caller's string stays as it was.
std::string cleanedReason(std::string message)
{
    (void)removeControlCharacters(message, true, true);
    return message;
}

// True as soon as one id differs from the invoker. For invoker 5, {5, 5} gives false and {5, 6}
// gives true; an empty list, or invoker 0, always gives false.
bool namesOtherClient(const std::vector<uint16_t>& clientIDs, uint16_t invoker)
{
    return invoker != 0 &&
           std::any_of(clientIDs.begin(), clientIDs.end(), [&](uint16_t id) { return id != invoker; });
}

} // namespace

// True only when the list names another client and the invoker is known. For an unknown invoker it
// gives false, leaving the operation itself to answer with the invalid id. A refusal still counts
// as activity, since takeInvoker resets the idle time.
bool VirtualServer::refusesClientList(uint16_t invoker, const std::vector<uint16_t>& clientIDs)
{
    if (!namesOtherClient(clientIDs, invoker))
        return false;
    std::string invokerName;
    return takeInvoker(invoker, invokerName) == ERROR_ok;
}

// Resolves who is acting into the name used in reason texts, and resets that client's idle time on
// the way. The name is left untouched when the id is unknown. The mutex is taken here again by
// callers that already hold it, so it has to be a recursive one.
ErrorCode VirtualServer::takeInvoker(uint16_t invoker, std::string& name)
{
    std::lock_guard lock(m_ServerMutex);
    if (invoker == 0)
    {
        name = "Server";
        return ERROR_ok;
    }
    const Client* client = findClient(invoker);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    name = client->getVariables().getAsString(CLIENT_NICKNAME);
    resetClientIdleTime(invoker);
    return ERROR_ok;
}

// Ids that are no longer connected are dropped without an error, so a caller may pass a list
// gathered earlier.
void VirtualServer::sendToClients(const ParamBuilder& text, const std::vector<uint16_t>& clientIDs)
{
    // As sendPacketToClient, once for all: the text made once, the server's lock taken once.
    const std::string command = text.toString();
    if (command.empty())
        return;
    std::shared_ptr<PacketHandler> handler;
    std::vector<uint16_t> present;
    present.reserve(clientIDs.size());
    {
        // The lock covers just the lookup. The shared pointer copied here keeps the handler alive
        // for the sends below, which this method makes after giving up its own hold on the mutex.
        std::lock_guard lock(m_ServerMutex);
        handler = m_pPacketHandler;
        for (uint16_t id : clientIDs)
            if (findClient(id) != nullptr)
                present.push_back(id);
    }
    if (!handler)
        return;
    for (uint16_t id : present)
    {
        // Each receiver needs a packet of its own, as ownership passes to the handler; only the
        // command text is shared.
        auto packet = std::make_unique<OutgoingResendingPacket>(command, id, COMMAND);
        markOwnAnswer(*packet);
        handler->sendPacket(std::move(packet));
    }
}

// The id list is gathered without the server's mutex, so a client may leave before the send;
// sendToClients filters those out.
void VirtualServer::sendToAllClients(const ParamBuilder& text)
{
    std::vector<uint16_t> viewers;
    m_pChanClients->getClientIDList(viewers);
    sendToClients(text, viewers);
}

// Size of the same text that clientMove appends to an enter-view notice for this client, or 0 when
// the client is unknown.
uint64_t VirtualServer::clientViewBytes(uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* client = findClient(clientID);
    return client != nullptr ? client->getInfoString().size() : 0;
}

// Works in phases under one lock: resolve the invoker, collect the movers, check every move, move
// them all, then tell the viewers and tidy up. Everything that can return an error comes before
// the first move, so a refused call moves nobody. An empty list means the invoker moves itself.
ErrorCode VirtualServer::clientMove(uint16_t invoker, uint64_t channelID, const std::string& password,
                                    const std::vector<uint16_t>& clientIDs, uint16_t reasonID,
                                    const std::string& extra)
{
    std::lock_guard lock(m_ServerMutex);
    std::string invokerName = "Server";
    std::string givenPassword = password;
    if (invoker != 0)
    {
        const Client* client = findClient(invoker);
        if (client == nullptr)
            return ERROR_client_invalid_id;
        invokerName = client->getVariables().getAsString(CLIENT_NICKNAME);
        // Voice clients send the password hashed already.
        if (!client->isVoiceClient())
            givenPassword = hashPassword(password);
        resetClientIdleTime(invoker);
    }
    if (namesOtherClient(clientIDs, invoker))
        return ERROR_permissions_client_insufficient;

    // Client to move -> its channel; old channel -> its three texts.
    std::map<uint16_t, uint64_t> moving;
    // Keyed by old channel because each notice names one source. If clients 3 and 5 leave channel
    // 10 and client 7 leaves 12, there are two groups: one text set for 3 and 5, another for 7.
    std::map<uint64_t, std::unique_ptr<ClientViewTexts>> texts;
    if (clientIDs.empty())
    {
        // Nobody to move when the host names nobody: it has no channel of its own.
        const Client* self = findClient(invoker);
        if (self == nullptr)
            return ERROR_client_invalid_id;
        moving.emplace(invoker, self->getChannelID());
        texts.emplace(self->getChannelID(),
                      std::make_unique<ClientViewTexts>(self->getChannelID(), channelID, REASON_NONE, ""));
    }

    Channel* target = findChannel(channelID);
    if (target == nullptr)
        return ERROR_channel_invalid_id;

    // Three cases: a reason passed in wins together with its extra keys (a channel kick passes 4);
    // a list without a reason becomes REASON_MOVED with the invoker's details; a client moving
    // itself with an empty list stays at REASON_NONE.
    uint16_t reason = REASON_NONE;
    std::string reasonParams;
    if (reasonID != 0)
    {
        reason = reasonID;
        reasonParams = extra;
    }
    else if (!clientIDs.empty())
    {
        reason = REASON_MOVED;
        reasonParams = buildInvokerParams(invoker, invokerName);
    }

    for (uint16_t id : clientIDs)
    {
        const Client* client = findClient(id);
        if (client == nullptr)
            return ERROR_client_invalid_id;
        const uint64_t from = client->getChannelID();
        // A repeated id is collapsed here, since emplace leaves an existing key alone. For {5, 5}
        // client 5 is checked, moved and listed once.
        moving.emplace(id, from);
        if (texts.count(from) == 0)
            texts.emplace(from, std::make_unique<ClientViewTexts>(from, channelID, reason, reasonParams));
    }

    const std::string salted = hashWithServerKey(givenPassword);
    // Every mover is checked before any is moved, so that one refusal cannot leave the group split
    // between channels.
    for (const auto& [id, from] : moving)
        if (const ErrorCode error = m_pChanClients->checkClientMove(id, channelID, salted, true, false))
            return error;

    // A client that did not see the target is subscribed to it as it moves, and shown who was
    // there (but those moving with it, whose notices follow) as its paced answer, after the
    // notice of its own move: in pieces as it takes what it was sent (makeSubscriptionPiece).
    std::vector<uint16_t> viewing;
    const auto onClientMoved = m_pManager->getFunctions().onClientMoved;
    for (const auto& [id, from] : moving)
    {
        // Has to run before moveClient: it depends on the client not yet being a subscriber of the
        // target. The ids collected here get their first pieces only after all move notices are
        // out.
        if (!target->hasSubscriber(id) && beginChannelView(id, *target, true))
            viewing.push_back(id);
        // Not expected to fail, as checkClientMove has accepted this same move under the same
        // lock.
        const ErrorCode moved = m_pChanClients->moveClient(id, channelID);
        XQJ_ASSERT(moved == ERROR_ok, LOG_CHANNEL);
        noteClientChanged(id);
        revealChannel(id, channelID);
        // The three texts grow by one entry per mover and are sent after the loop, so a viewer
        // gets one list for a group instead of one notice per client. The enter text is built
        // after the move and so takes the client's info string as it stands then.
        ClientViewTexts& group = *texts.at(from);
        group.enterView.appendParams(findClient(id)->getInfoString());
        group.enterView.nextListEntry();
        group.leftView.addUInt16("clid", id);
        group.leftView.nextListEntry();
        group.moved.addUInt16("clid", id);
        group.moved.nextListEntry();
        // The host is called once per mover, with the mutex held and before any viewer is
        // notified. Later movers in the map have not moved yet at that moment.
        if (onClientMoved)
        {
            const HostCallScope host;
            onClientMoved(m_ServerID, id, from, channelID);
        }
    }

    // Whether the viewer was shown every client moving from the channel.
    const auto showsAllOf = [&](uint16_t viewer, uint64_t from)
    {
        // With no view in the making there is nothing a viewer could still be waiting for, so the
        // scan over the movers is skipped.
        return m_Subscribings.empty() ||
               std::none_of(moving.begin(), moving.end(),
                            [&](const auto& mover)
                            { return mover.second == from && isUnseen(viewer, from, mover.first); });
    };
    // Read after the moves, so that movers subscribed to the target on the way are among the
    // viewers and hear of their own move.
    std::vector<uint16_t> targetSubscribers;
    target->getSubscriberIDList(targetSubscribers);
    // The viewers of each old channel that are shown its movers later, not told now.
    std::map<uint64_t, std::set<uint16_t>> later;
    // First pass, over those who see the target. Someone who also sees the old channel is told
    // "moved"; someone who does not is told "entered". The pass after this one handles those who
    // see the old channel only.
    for (const auto& [from, group] : texts)
    {
        const Channel* old = findChannel(from);
        for (uint16_t viewer : targetSubscribers)
        {
            // Both channels named: listed first to a client whose list is being made.
            revealChannel(viewer, from);
            revealChannel(viewer, channelID);
            const bool seesOld = old != nullptr && old->hasSubscriber(viewer);
            // A viewer behind is shown them when it takes again (showLater).
            if (!seesOld &&
                std::all_of(moving.begin(), moving.end(),
                            [&](const auto& mover)
                            { return mover.second != from || showLater(viewer, mover.first); }))
            {
                // Remembered for the clean-up further down, where these viewers are passed to
                // dropUnseen as the ones to keep.
                later[from].insert(viewer);
                continue;
            }
            if (!seesOld || showsAllOf(viewer, from))
            {
                sendPacketToClient(makeCommandPacket(seesOld ? group->moved : group->enterView, viewer));
                continue;
            }
            // The viewer's view of the old channel has yet to show some of them: it hears of
            // those as entering, of the others as moving.
            ClientViewTexts own(from, channelID, group->reason, group->extra);
            // Example: 3 and 5 leave channel 10 and the viewer has been shown 3 but not yet 5. It
            // gets an enter notice for 5 and then a move notice for 3, since a move of a client it
            // does not know would mean nothing to it.
            bool anyEnter = false, anyMoved = false;
            for (const auto& [id, mover] : moving)
            {
                if (mover != from)
                    continue;
                if (isUnseen(viewer, from, id))
                {
                    own.enterView.appendParams(findClient(id)->getInfoString());
                    own.enterView.nextListEntry();
                    anyEnter = true;
                }
                else
                {
                    own.moved.addUInt16("clid", id);
                    own.moved.nextListEntry();
                    anyMoved = true;
                }
            }
            // The flags keep a notice without entries from being sent when all movers fall on one
            // side.
            if (anyEnter)
                sendPacketToClient(makeCommandPacket(own.enterView, viewer));
            if (anyMoved)
                sendPacketToClient(makeCommandPacket(own.moved, viewer));
        }
    }
    // Second pass, over viewers of the old channel who do not see the target: for them the movers
    // simply leave. Subscribers of both were served above and are skipped.
    for (const auto& [from, group] : texts)
    {
        const Channel* old = findChannel(from);
        if (old == nullptr)
            continue;
        std::vector<uint16_t> oldSubscribers;
        old->getSubscriberIDList(oldSubscribers);
        for (uint16_t viewer : oldSubscribers)
        {
            if (target->hasSubscriber(viewer))
                continue;
            // The viewer is losing sight of these clients, so updates still kept for it about them
            // are dropped instead of arriving after the leave.
            for (const auto& [id, mover] : moving)
                if (mover == from)
                    forgetUpdates(id, viewer);
            if (showsAllOf(viewer, from))
            {
                // The leave concerns the target too, so the target is revealed to the viewer
                // before the notice goes out.
                revealChannel(viewer, channelID);
                sendPacketToClient(makeCommandPacket(group->leftView, viewer));
                continue;
            }
            // Nothing of a client the viewer was not shown yet.
            ClientViewTexts own(from, channelID, group->reason, group->extra);
            // When every mover of this channel was still unseen, the viewer gets nothing at all:
            // it cannot lose a client it was never shown.
            bool any = false;
            for (const auto& [id, mover] : moving)
                if (mover == from && !isUnseen(viewer, from, id))
                {
                    own.leftView.addUInt16("clid", id);
                    own.leftView.nextListEntry();
                    any = true;
                }
            if (!any)
                continue;
            revealChannel(viewer, channelID);
            sendPacketToClient(makeCommandPacket(own.leftView, viewer));
        }
    }
    for (const auto& [id, from] : moving)
    {
        // Every subscriber of the target was told of it above, those that moved with it too, but
        // the viewers behind, whose catch-ups keep it now to show in the target: no other view of
        // either channel still to come shows it again.
        const auto shownLater = later.find(from);
        const std::set<uint16_t>* kept = shownLater != later.end() ? &shownLater->second : nullptr;
        // Must follow both notification passes, because they ask isUnseen about the old channel
        // and clearing it earlier would change which notice a viewer gets.
        dropUnseen(id, from, kept);
        dropUnseen(id, channelID, kept);
        endMoveView(id, from);
    }
    // Left until the move notices have been sent, so that a client hears of its own move before
    // the contents of the channel it entered.
    for (uint16_t id : viewing)
        makeDuePieces(id);

    // The old channels may be empty now. Deletion comes first and the change is noted by id
    // afterwards, since the channel may no longer exist by then.
    for (const auto& [from, group] : texts)
    {
        (void)deleteEmptyTemporaryChannels(from);
        noteExistingChannelChanged(from);
    }
    noteExistingChannelChanged(channelID);
    return ERROR_ok;
}

// A kick from a channel is a move to the default channel with a kick reason and an empty password,
// so clientMove's checks and notices apply to it as well.
ErrorCode VirtualServer::clientKickFromChannel(uint16_t invoker, const std::vector<uint16_t>& clientIDs,
                                               const std::string& message)
{
    std::lock_guard lock(m_ServerMutex);
    std::string invokerName;
    if (const ErrorCode error = takeInvoker(invoker, invokerName))
        return error;
    if (namesOtherClient(clientIDs, invoker))
        return ERROR_permissions_client_insufficient;
    ParamBuilder extra;
    extra.appendParams(buildInvokerParams(invoker, invokerName));
    // Cleaned first and cut second, so that stripped control characters do not use up the 80
    // allowed.
    extra.addString("reasonmsg", utf8Substr(cleanedReason(message), kMaxReasonCharacters));
    return clientMove(invoker, m_pChanClients->getDefaultChannelID(), "", clientIDs,
                      REASON_KICKED_FROM_CHANNEL, extra.toString());
}

// Clients are disconnected one after the other, so an error on a later id is returned with the
// earlier ones already gone.
ErrorCode VirtualServer::clientKickFromServer(uint16_t invoker, const std::vector<uint16_t>& clientIDs,
                                              const std::string& message)
{
    std::lock_guard lock(m_ServerMutex);
    std::string invokerName;
    if (const ErrorCode error = takeInvoker(invoker, invokerName))
        return error;
    if (namesOtherClient(clientIDs, invoker))
        return ERROR_permissions_client_insufficient;
    const std::string cleaned = cleanedReason(message);
    ParamBuilder extra;
    extra.appendParams(buildInvokerParams(invoker, invokerName));
    // The host's text goes out at full length; a client's is cut to 80 characters.
    extra.addString("reasonmsg", invoker == 0 ? cleaned : utf8Substr(cleaned, kMaxReasonCharacters));
    const std::string reasonParams = extra.toString();
    for (uint16_t id : clientIDs)
    {
        const Client* client = findClient(id);
        if (client == nullptr)
            return ERROR_client_invalid_id;
        // Query clients cannot be kicked this way; only voice clients pass.
        if (!client->isVoiceClient())
            return ERROR_client_invalid_type;
        if (const ErrorCode error = clientDisconnect(REASON_KICKED_FROM_SERVER, reasonParams, id))
            return error;
    }
    return ERROR_ok;
}

// The order matters: those who muted the client and the channel's viewers are told while it can
// still be looked up, then it is removed, then what was kept for it is ended.
ErrorCode VirtualServer::clientDisconnect(uint16_t reasonID, const std::string& reasonParams,
                                          uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* client = findClient(clientID);
    if (client == nullptr)
        return ERROR_client_invalid_id;

    if (!client->isMutedByNobody())
    {
        std::vector<uint16_t> mutedBy;
        client->getMutedByIDList(mutedBy);
        ParamBuilder notice = makeCommand("notifymutedclientdisconnected");
        notice.addUInt16("clid", clientID);
        sendToClients(notice, mutedBy);
    }

    // Copied now because the channel is still needed after delClient, when the client can no
    // longer be asked.
    const uint64_t channelID = client->getChannelID();
    const ErrorCode error =
        clientDisconnected(clientID, channelID, reasonID, cleanedReason(reasonParams), false);
    // A failed notice is logged but does not stop the removal; otherwise the client would stay in
    // the lists after its disconnect.
    if (error != ERROR_ok)
        logMessage("clientDisconnect error: " + errorCodeToString(error) +
                       ", clientID: " + std::to_string(clientID),
                   LogLevel_CRITICAL, LOG_CHANNEL, m_ServerID);

    m_pChanClients->delClient(clientID);
    // Done after the removal, so counters and the channel clean-up below see the server without
    // this client.
    endPacedAnswers(clientID);
    removeConnectionInfoRequests(clientID, true);
    updateServerCounters();
    (void)deleteEmptyTemporaryChannels(channelID);
    noteExistingChannelChanged(channelID);
    return ERROR_ok;
}

// Logs the leave, tells the host and sends the notices, but does not remove the client;
// clientDisconnect does that. Call it once per leaving client, since it also lowers the count of
// query clients. With onlySelf set, nobody but the leaving client is sent the notice.
ErrorCode VirtualServer::clientDisconnected(uint16_t clientID, uint64_t channelID, uint16_t reasonID,
                                            const std::string& reasonParams, bool onlySelf)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* client = findClient(clientID);
    if (client == nullptr)
        return ERROR_client_invalid_id;

    // The reason arrives as escaped command parameters; it is unescaped for reading and then
    // quoted to set it apart in the log line.
    const std::string reasonText = quoteString(unescapeString(reasonParams));
    if (client->isVoiceClient())
    {
        if (m_Properties.getAsBool(VIRTUALSERVER_LOG_CLIENT))
            log("client disconnected " + getClientLogName(client) + " reason " + reasonText, LogLevel_INFO);
    }
    else
    {
        XQJ_ASSERT(m_ConnectedQueryClients != 0, LOG_CHANNEL);
        --m_ConnectedQueryClients;
        if (m_Properties.getAsBool(VIRTUALSERVER_LOG_QUERY))
            log("query client disconnected " + getClientLogName(client) + " reason " + reasonText,
                LogLevel_INFO);
    }

    const Channel* channel = findChannel(channelID);
    // By now the leave is logged and a query client counted off, but neither the host nor any
    // viewer has been told.
    if (channel == nullptr)
        return ERROR_channel_invalid_id;

    if (const auto onClientDisconnected = m_pManager->getFunctions().onClientDisconnected)
    {
        const HostCallScope host;
        onClientDisconnected(m_ServerID, clientID, client->getChannelID());
    }

    ParamBuilder notice = makeCommand("notifyclientleftview");
    notice.addUInt64("cfid", channelID);
    notice.addUInt64("ctid", 0);
    // A list of leaves is one channel's; an entry carries the reason's keys it does not share.
    const size_t channelKeys = notice.text().size();
    if (reasonID != 0)
    {
        notice.addUInt("reasonid", reasonID);
        notice.appendParams(reasonParams);
    }
    const size_t keys = notice.text().size();
    notice.addUInt16("clid", clientID);

    // The leaving client's copy is its last word from this server. The others' copies may join a
    // leave still waiting for them (Connection::joinLeave).
    const auto send = [&](uint16_t receiver)
    {
        auto packet = makeCommandPacket(notice, receiver);
        if (receiver == clientID)
            packet->setClosesConnection();
        else
            packet->markLeave(channelKeys, keys);
        sendPacketToClient(std::move(packet));
    };
    if (onlySelf)
    {
        send(clientID);
        return ERROR_ok;
    }
    std::vector<uint16_t> subscribers;
    channel->getSubscriberIDList(subscribers);
    // A subscriber still waiting to be shown this client is passed over, as it would otherwise
    // hear of a leave without an entry.
    for (uint16_t receiver : subscribers)
        if (!isUnseen(receiver, channelID, clientID))
            send(receiver);
    // Only after the loop, which relies on isUnseen; dropped earlier, the waiting viewers would be
    // sent the leave too.
    dropUnseen(clientID, channelID);
    forgetUpdates(clientID);
    return ERROR_ok;
}

// Takes the ordinary disconnect path with its own reason. The result is ignored, so an id that is
// already gone changes nothing.
void VirtualServer::connectionLost(uint16_t clientID)
{
    ParamBuilder reason;
    reason.addString("reasonmsg", "connection lost");
    (void)clientDisconnect(REASON_CONNECTION_LOST, reason.toString(), clientID);
}

// Checks every given variable before applying any, so one that is not allowed rejects the whole
// update. With internal set, the server's own list is accepted too and the idle time is left
// alone.
ErrorCode VirtualServer::clientUpdate(uint16_t clientID, std::string_view params, bool internal)
{
    std::lock_guard lock(m_ServerMutex);
    Variables changes;
    registerClientVariables(changes);
    if (const ErrorCode error = changes.setFromParamString(params))
        return error;

    Client* client = findClient(clientID);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    const Channel* channel = client->getChannel();
    if (channel == nullptr)
        return ERROR_channel_invalid_id;

    // A client that may talk already has nothing to ask for.
    ErrorCode ignored = ERROR_ok;
    const int32_t neededTalkPower = channel->getAsInt(CHANNEL_NEEDED_TALK_POWER, &ignored);
    const int32_t talkPower = client->getVariables().getAsInt(CLIENT_TALK_POWER, &ignored);
    // With a needed power of 50, a client at 30 may ask to talk, while one at 50, or one already
    // made a talker, may not.
    const bool mayTalk =
        talkPower >= neededTalkPower || client->getVariables().getAsBool(CLIENT_IS_TALKER, &ignored);
    for (uint64_t index = 0; index < changes.getSize(); ++index)
    {
        if (changes.checkIndex(index) != ERROR_ok || !changes.isSet(index))
            continue;
        ErrorCode convert = ERROR_ok;
        if (index == CLIENT_TALK_REQUEST || index == CLIENT_IS_TALKER)
        {
            // Zero is accepted even from a client that may talk, so a request can be withdrawn at
            // any time.
            const bool asking = changes.getAsUInt64(index, &convert) != 0;
            if (convert != ERROR_ok)
                return convert;
            if (asking && mayTalk)
                return ERROR_parameter_invalid;
            // The talker flag is granted by the server; a client naming it is refused even when it
            // sends zero.
            if (index == CLIENT_IS_TALKER && !internal)
                return ERROR_parameter_invalid;
            continue;
        }
        if (index == CLIENT_TALK_REQUEST_MSG)
        {
            // An empty message is let through for the same reason: it clears the old one.
            if (!changes.getAsString(index).empty() && mayTalk)
                return ERROR_parameter_invalid;
            continue;
        }
        if (listed(kClientChangeable, index) || (internal && listed(kServerChangeable, index)))
            continue;
        return ERROR_parameter_invalid;
    }

    if (!internal && clientID != 0)
        resetClientIdleTime(clientID);
    // Any non-zero request is replaced by the current time, so the stored value tells when the
    // client asked and not what it sent. It comes before editClient so that the notice carries the
    // same value.
    if (changes.isSet(CLIENT_TALK_REQUEST) && changes.getAsUInt64(CLIENT_TALK_REQUEST) != 0)
        changes.setAsUInt64(CLIENT_TALK_REQUEST, static_cast<uint64_t>(getUnixTime()));

    normalizeClientVariables(changes);
    if (const ErrorCode error = m_pChanClients->editClient(clientID, changes))
        return error;
    // The info string is what new viewers are shown, so it is rebuilt once the edit has succeeded.
    client->updateInfoString();
    noteClientChanged(clientID);

    ParamBuilder notice = makeCommand("notifyclientupdated");
    notice.addUInt16("clid", clientID);
    // Only variables flagged for ClientInfo reach the viewers; others are stored without being
    // announced.
    notice.appendParams(changes.toParamString(VariableMask_ClientInfo));
    // A bit a variable changed, for a viewer behind; a variable past the mask's 64 is never
    // recorded, so its notice is queued for every viewer.
    uint64_t changed = 0;
    bool recordable = true;
    for (uint64_t index = 0; index < changes.getSize(); ++index)
        if (changes.checkIndex(index) == ERROR_ok && changes.isSet(index) &&
            (changes.getFlags(index) & VariableMask_ClientInfo) != 0)
        {
            // Index 3 sets bit 3, the value 8. The bound is needed because shifting a 64-bit value
            // by 64 or more is undefined.
            if (index < 64)
                changed |= uint64_t{1} << index;
            else
                recordable = false;
        }
    std::vector<uint16_t> subscribers;
    channel->getSubscriberIDList(subscribers);
    // Not to a viewer whose view is still to show the client, as it is then, nor to one behind,
    // told what changed when it takes again.
    std::erase_if(subscribers,
                  [&](uint16_t viewer)
                  {
                      // The order of the tests matters: tellLater is asked only for viewers
                      // already shown the client, and never for the client itself, which gets its
                      // own update directly.
                      return isUnseen(viewer, channel->getChannelID(), clientID) ||
                             (viewer != clientID && recordable && tellLater(viewer, clientID));
                  });
    // The tick is raised before use, so each update is recorded under a number of its own, later
    // than the one before.
    client->noteChanges(changed, ++m_ChangeTick);
    sendToClients(notice, subscribers);
    return ERROR_ok;
}

// Ids that muteClients reports as not connected are answered one by one with the notice a muter
// gets when a muted client leaves. The other ids are not affected by that.
ErrorCode VirtualServer::clientMute(uint16_t clientID, const std::vector<uint16_t>& clientIDs)
{
    std::lock_guard lock(m_ServerMutex);
    std::vector<uint16_t> notConnected;
    const ErrorCode result = m_pChanClients->muteClients(clientID, clientIDs, notConnected);
    for (uint16_t id : notConnected)
    {
        ParamBuilder notice = makeCommand("notifymutedclientdisconnected");
        notice.addUInt16("clid", id);
        sendPacketToClient(makeCommandPacket(notice, clientID));
    }
    noteClientChanged(clientID);
    return result;
}

ErrorCode VirtualServer::clientUnmute(uint16_t clientID, const std::vector<uint16_t>& clientIDs)
{
    std::lock_guard lock(m_ServerMutex);
    noteClientChanged(clientID);
    return m_pChanClients->unmuteClients(clientID, clientIDs);
}

// The answer goes to the requester alone and only about a client it has been shown. Unknown ids,
// an unsubscribed channel and a client still waiting to be shown all give the same error.
ErrorCode VirtualServer::clientGetVariables(uint16_t requester, uint16_t target)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* asking = findClient(requester);
    const Client* client = findClient(target);
    if (asking == nullptr || client == nullptr || !asking->isSubscribedTo(client->getChannelID()) ||
        isUnseen(requester, client->getChannelID(), target))
        return ERROR_client_invalid_id;
    (void)updateClientIdleTime(target);
    // Built after the idle time was refreshed above, so the variables are read in their current
    // state.
    ParamBuilder answer = makeCommand("notifyclientupdated");
    answer.addUInt16("clid", target);
    answer.appendParams(client->getVariables().toParamString(VariableMask_OnRequest));
    sendPacketToClient(makeCommandPacket(answer, requester));
    return ERROR_ok;
}

// For callers that may just have deleted the channel: an id that no longer exists is ignored.
void VirtualServer::noteExistingChannelChanged(uint64_t channelID)
{
    std::lock_guard lock(m_ServerMutex);
    if (findChannel(channelID) != nullptr)
        noteChannelChanged(channelID);
}

} // namespace xqj
