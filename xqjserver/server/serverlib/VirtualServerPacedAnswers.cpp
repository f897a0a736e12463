// Answers to a client's own requests that are made in pieces as the client takes what it was sent
// (PacedAnswer): its login's channel list (VirtualServerLogin.cpp), and the views of the clients of
// the channels it subscribed to or moved into without seeing them (VirtualServerClients.cpp). One
// maker per connection makes both, the login's list first.

#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/UnseenClients.h"
#include "xqjserver/common/VariableDefinitions.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <map>
#include <set>
#include <utility>

namespace xqj
{

namespace
{

// The view of a channel's clients that a subscription sends ("reasonid=2").
constexpr uint32_t kSubscribedViewReason = 2;

// Makes the next pieces of a client's paced answers for its connection. The server outlives it:
// only its packet handler's threads call it, and its stop waits for them.
class AnswerPacer final : public PacedAnswer
{
public:
    AnswerPacer(VirtualServer& server, uint16_t clientID) : m_Server(server), m_ClientID(clientID) {}
    void makeNextPieces(bool mayWait) override { m_Server.continuePacedAnswer(m_ClientID, mayWait); }

private:
    VirtualServer& m_Server;
    const uint16_t m_ClientID;
};

} // namespace

void VirtualServer::beginPacedAnswer(uint16_t clientID, Connection& connection)
{
    connection.beginPacedAnswer(std::make_shared<AnswerPacer>(*this, clientID));
}

void VirtualServer::continuePacedAnswer(uint16_t clientID, bool mayWait)
{
    std::unique_lock lock(m_ServerMutex, std::defer_lock);
    if (mayWait)
        lock.lock();
    else if (!lock.try_lock())
        return;
    if (!m_ShutDown)
        makeDuePieces(clientID);
}

void VirtualServer::continuePacedAnswers()
{
    std::lock_guard lock(m_ServerMutex);
    if (m_ShutDown)
        return;
    for (uint16_t viewer : std::exchange(m_UnseenToPublish, {}))
        publishUnseen(viewer);
    if (m_ChannelListings.empty() && m_Subscribings.empty())
        return;
    std::set<uint16_t> ids;
    for (const auto& [id, listing] : m_ChannelListings)
        ids.insert(id);
    for (const auto& [id, subscribing] : m_Subscribings)
        ids.insert(id);
    for (uint16_t id : ids)
        makeDuePieces(id);
}

void VirtualServer::makeDuePieces(uint16_t clientID)
{
    // A few pieces a call: a wide window fills over the acknowledgements that follow, and the
    // thread that makes them (a receiving one) is held up no longer than that.
    for (size_t made = 0; made < PIECES_PER_TURN; ++made)
    {
        // Looked up again after each piece: nothing that sending does may have kept them.
        ChannelListing* listing = listingOf(clientID);
        const auto subscribing = m_Subscribings.find(clientID);
        if (listing == nullptr && subscribing == m_Subscribings.end())
            return;
        const std::shared_ptr<Connection> connection =
            (listing != nullptr ? listing->connection : subscribing->second.connection).lock();
        if (!connection || connection->isGivenUp() || findClient(clientID) == nullptr || !m_pPacketHandler ||
            m_pPacketHandler->getConnection(clientID, EndpointKey{}) != connection)
        {
            if (connection)
                connection->endPacedAnswer();
            endPacedAnswers(clientID);
            return;
        }
        if (!connection->pacedAnswerDue(m_pPacketHandler->getAcceptedCount()))
            return;
        // The login's view of its own channel goes before the rest of its list.
        const bool ownViewFirst = subscribing != m_Subscribings.end() && !subscribing->second.views.empty() &&
                                  subscribing->second.views.front().atLogin;
        if (listing != nullptr && ownViewFirst)
        {
            if (makeSubscriptionPiece(clientID, subscribing->second, connection.get(), true))
                m_Subscribings.erase(clientID);
        }
        else if (listing != nullptr)
        {
            if (makeListPiece(clientID, *listing))
            {
                endChannelListing(clientID);
                sendLoginAnswer(makeCommandPacket(makeCommand("channellistfinished"), clientID));
            }
        }
        else if (makeSubscriptionPiece(clientID, subscribing->second, connection.get()))
        {
            m_Subscribings.erase(clientID);
        }
        else if (subscribing->second.waitsForBudget || subscribing->second.waitsForReader)
        {
            // Its next piece when the budget drained, or the reader took what waited (on an
            // acknowledgement, or the timer).
            return;
        }
        if (listingOf(clientID) == nullptr && m_Subscribings.count(clientID) == 0)
        {
            connection->endPacedAnswer();
            return;
        }
    }
}

VirtualServer::ChannelView VirtualServer::viewOf(const Channel& channel)
{
    ChannelView view;
    view.channel = channel.getChannelID();
    channel.getClientIDList(view.unseen);
    return view;
}

VirtualServer::Subscribing* VirtualServer::subscribingOf(uint16_t clientID, bool create)
{
    const auto ongoing = m_Subscribings.find(clientID);
    if (ongoing != m_Subscribings.end())
        return &ongoing->second;
    if (!create || !m_pPacketHandler)
        return nullptr;
    const std::shared_ptr<Connection> connection = m_pPacketHandler->getConnection(clientID, EndpointKey{});
    if (!connection)
        return nullptr;
    Subscribing& subscribing = m_Subscribings[clientID];
    subscribing.connection = connection;
    beginPacedAnswer(clientID, *connection);
    return &subscribing;
}

bool VirtualServer::beginChannelView(uint16_t clientID, const Channel& channel, bool byMove)
{
    Subscribing* subscribing = subscribingOf(clientID, true);
    if (subscribing == nullptr)
        return false;
    ChannelView view = viewOf(channel);
    // A channel the client asked for still to come is its subscription's, begun now (the walk of
    // a channelsubscribeall passes it by, subscribed).
    view.byMove =
        byMove && std::erase(subscribing->channels, view.channel) == 0 && !subscribing->walks(view.channel);
    std::erase(view.unseen, clientID);
    subscribing->views.push_back(std::move(view));
    publishUnseen(clientID);
    return true;
}

VirtualServer::Subscribing::~Subscribing()
{
    if (const std::shared_ptr<Connection> held = connection.lock(); held && catchUpHeld != 0)
        held->holdCatchUp(-static_cast<int64_t>(catchUpHeld));
}

bool VirtualServer::Subscribing::keepIn(std::shared_ptr<UnseenClients>& set, uint16_t id)
{
    if (set && set->hide(id))
        return false;
    set = std::make_shared<UnseenClients>(UnseenClients::grownCapacity(set ? set->capacity() : 0, id), set.get());
    return set->hide(id);
}

bool VirtualServer::Subscribing::keepToShow(uint16_t id)
{
    dropKept(id, false);
    if (keepsToShow(id))
        return false;
    const bool made = keepIn(toShow, id);
    ++catchUpCount;
    countCatchUp();
    return made;
}

void VirtualServer::Subscribing::keepToTell(uint16_t id)
{
    if (keepsToShow(id) || keepsToTell(id))
        return;
    (void)keepIn(toTell, id);
    ++catchUpCount;
    countCatchUp();
}

void VirtualServer::Subscribing::dropKept(uint16_t id, bool shown)
{
    if (shown ? !keepsToShow(id) : !keepsToTell(id))
        return;
    (shown ? toShow : toTell)->show(id);
    --catchUpCount;
    countCatchUp();
}

int32_t VirtualServer::Subscribing::lastKept(int32_t below) const
{
    const auto wordsOf = [](const std::shared_ptr<UnseenClients>& set) { return set ? set->capacity() / 64 : 0; };
    const auto bitsOf = [&](const std::shared_ptr<UnseenClients>& set, size_t word)
    { return word < wordsOf(set) ? set->word(word) : 0; };
    const size_t words = std::max(wordsOf(toShow), wordsOf(toTell));
    if (below <= 0 || words == 0)
        return -1;
    size_t word = std::min(static_cast<size_t>(below - 1) / 64, words - 1);
    // The bits of the first word looked at are those below the id.
    uint64_t mask = static_cast<size_t>(below - 1) / 64 == word ? ~uint64_t{0} >> (63 - (below - 1) % 64)
                                                                 : ~uint64_t{0};
    for (;; mask = ~uint64_t{0})
    {
        if (const uint64_t bits = (bitsOf(toShow, word) | bitsOf(toTell, word)) & mask; bits != 0)
            return static_cast<int32_t>(word * 64 + 63 - static_cast<size_t>(std::countl_zero(bits)));
        if (word == 0)
            return -1;
        --word;
    }
}

void VirtualServer::Subscribing::countCatchUp()
{
    if (catchUpCount == 0)
    {
        toShow.reset();
        toTell.reset();
    }
    const auto roomOf = [](const std::shared_ptr<UnseenClients>& set) { return set ? set->capacity() : 0; };
    const uint64_t bytes = (roomOf(toShow) + roomOf(toTell) + roomOf(told)) / 8;
    if (bytes == catchUpHeld)
        return;
    // A connection gone took what it held off the bounds with it.
    if (const std::shared_ptr<Connection> held = connection.lock())
        held->holdCatchUp(static_cast<int64_t>(bytes) - static_cast<int64_t>(catchUpHeld));
    catchUpHeld = bytes;
}

VirtualServer::Subscribing* VirtualServer::catchUpOf(uint16_t viewer)
{
    // One going on takes what comes next, told with the rest at the next paced turn once the reader
    // took what waited when the last was told.
    if (Subscribing* ongoing = subscribingOf(viewer, false); ongoing != nullptr && ongoing->catchUpCount != 0)
        return ongoing;
    if (!m_pPacketHandler)
        return nullptr;
    const std::shared_ptr<Connection> connection = m_pPacketHandler->getConnection(viewer, EndpointKey{});
    if (!connection || !connection->isOverCatchUpMargin(m_pPacketHandler->getAcceptedCount()))
        return nullptr;
    Subscribing* begun = subscribingOf(viewer, true);
    if (begun != nullptr)
        begun->changesSince = m_ChangeTick;
    return begun;
}

bool VirtualServer::showLater(uint16_t viewer, uint16_t clientID)
{
    Subscribing* subscribing = catchUpOf(viewer);
    if (subscribing == nullptr)
        return false;
    // A set made anew is the voice paths' on the timer or with the next piece: until then the
    // client may be heard before the viewer is shown it, as a talker may be anyway
    // (VirtualServerVoice.cpp).
    if (subscribing->keepToShow(clientID))
        m_UnseenToPublish.insert(viewer);
    return true;
}

bool VirtualServer::tellLater(uint16_t viewer, uint16_t clientID)
{
    Subscribing* subscribing = catchUpOf(viewer);
    if (subscribing == nullptr)
        return false;
    subscribing->keepToTell(clientID);
    return true;
}

void VirtualServer::forgetUpdates(uint16_t clientID, uint16_t viewer)
{
    if (viewer == 0)
    {
        for (auto& [id, subscribing] : m_Subscribings)
            subscribing.dropKept(clientID, false);
    }
    else if (Subscribing* subscribing = subscribingOf(viewer, false))
    {
        subscribing->dropKept(clientID, false);
    }
}

bool VirtualServer::viewHides(const Subscribing& subscribing, uint64_t channelID, uint16_t clientID)
{
    for (const ChannelView& view : subscribing.views)
        if (view.channel == channelID)
            return std::binary_search(view.unseen.begin(), view.unseen.end(), clientID);
    return false;
}

size_t VirtualServer::tellCatchUp(uint16_t clientID, Subscribing& subscribing, size_t budget)
{
    const Client* reader = findClient(clientID);
    std::map<uint64_t, ParamBuilder> entering;
    std::vector<uint16_t> shown;
    size_t bytes = 0;
    for (int32_t id = subscribing.lastKept(INT32_MAX); id >= 0 && bytes < budget; id = subscribing.lastKept(id))
    {
        const auto otherID = static_cast<uint16_t>(id);
        const bool show = subscribing.keepsToShow(otherID);
        // One to show is hidden from the voice paths until its view is the connection's.
        if (show)
            shown.push_back(otherID);
        else
            subscribing.dropKept(otherID, false);
        bytes += SUBSCRIBED_ENTRY_BYTES;
        // A client that left or went out of its sight meanwhile was told so, and one a view is
        // still to show is shown by it as it is.
        const Client* client = findClient(otherID);
        if (reader == nullptr || client == nullptr || !reader->isSubscribedTo(client->getChannelID()) ||
            viewHides(subscribing, client->getChannelID(), otherID))
            continue;
        if (show)
        {
            ParamBuilder& entries = entering[client->getChannelID()];
            const std::string& view = client->getInfoString();
            entries.appendParams(view);
            entries.nextListEntry();
            bytes += view.size();
            continue;
        }
        const uint64_t changed = client->changedSince(subscribing.changesSince);
        if (changed == 0)
            continue;
        ParamBuilder notice = makeCommand("notifyclientupdated");
        notice.addUInt16("clid", otherID);
        const Variables& variables = client->getVariables();
        for (uint64_t index = 0; index < 64; ++index)
            if ((changed >> index & 1) != 0)
                notice.addString(variables.getName(index), variables.getAsString(index));
        bytes += notice.text().size();
        sendPacedAnswer(makeCommandPacket(notice, clientID));
    }
    for (auto& [channel, entries] : entering)
        sendPacedAnswer(std::make_unique<OutgoingResendingPacket>(
            buildClientEnterView(0, channel, kSubscribedViewReason, "", entries.toString()), clientID));
    // Heard once the reader took what waited as they were told (makeSubscriptionPiece): hidden from
    // the voice paths till then, in told, which they read before the ids leave toShow.
    bool madeTold = false;
    for (uint16_t id : shown)
        madeTold |= Subscribing::keepIn(subscribing.told, id);
    if (madeTold)
        publishUnseen(clientID);
    for (uint16_t id : shown)
        subscribing.dropKept(id, true);
    return bytes;
}

bool VirtualServer::isUnseen(uint16_t viewer, uint64_t channelID, uint16_t clientID) const
{
    if (m_Subscribings.empty())
        return false;
    const auto ongoing = m_Subscribings.find(viewer);
    if (ongoing == m_Subscribings.end())
        return false;
    return ongoing->second.keepsToShow(clientID) ||
           viewHides(ongoing->second, channelID, clientID);
}

void VirtualServer::dropUnseen(uint16_t clientID, uint64_t channelID, const std::set<uint16_t>* kept)
{
    for (auto& [viewer, subscribing] : m_Subscribings)
    {
        if (kept != nullptr && kept->count(viewer) != 0)
            continue;
        for (ChannelView& view : subscribing.views)
            if (view.channel == channelID)
            {
                const auto at = std::lower_bound(view.unseen.begin(), view.unseen.end(), clientID);
                if (at != view.unseen.end() && *at == clientID)
                    view.unseen.erase(at);
                if (view.hidden)
                    view.hidden->show(clientID);
            }
        subscribing.dropKept(clientID, true);
    }
}

void VirtualServer::publishUnseen(uint16_t clientID)
{
    Client* client = findClient(clientID);
    if (client == nullptr)
        return;
    std::vector<std::shared_ptr<const UnseenClients>> hidden;
    const auto ongoing = m_Subscribings.find(clientID);
    if (ongoing != m_Subscribings.end())
    {
        Subscribing& subscribing = ongoing->second;
        for (ChannelView& view : subscribing.views)
        {
            if (!view.hidden)
                view.hidden = std::make_shared<UnseenClients>(view.unseen);
            hidden.push_back(view.hidden);
        }
        for (const auto& set : {subscribing.toShow, subscribing.told})
            if (set)
                hidden.push_back(set);
    }
    if (hidden == client->getSnapshot().unseen)
        return;
    client->setUnseen(std::move(hidden));
    // Not the target sets: they do not read it.
    m_ChanClientsCacheList.noteClient(clientID);
}

void VirtualServer::endMoveView(uint16_t clientID, uint64_t channelID)
{
    Subscribing* subscribing = subscribingOf(clientID, false);
    if (subscribing == nullptr)
        return;
    const auto view = std::find_if(subscribing->views.begin(), subscribing->views.end(),
                                   [&](const ChannelView& v) { return v.channel == channelID && v.byMove; });
    if (view == subscribing->views.end())
        return;
    subscribing->views.erase(view);
    publishUnseen(clientID);
    Channel* channel = findChannel(channelID);
    const Client* client = findClient(clientID);
    if (channel != nullptr && client != nullptr && client->getChannelID() != channelID &&
        channel->removeSubscriber(clientID) == ERROR_ok)
    {
        ParamBuilder unsubscribed = makeCommand("notifychannelunsubscribed");
        unsubscribed.addUInt64("cid", channelID);
        sendPacketToClient(makeCommandPacket(unsubscribed, clientID));
    }
    if (subscribing->isOver())
    {
        const std::shared_ptr<Connection> connection = subscribing->connection.lock();
        m_Subscribings.erase(clientID);
        if (connection && listingOf(clientID) == nullptr)
            connection->endPacedAnswer();
    }
}

ErrorCode VirtualServer::channelSubscribe(uint16_t clientID, const std::vector<uint64_t>& channelIDs)
{
    std::lock_guard lock(m_ServerMutex);
    if (findClient(clientID) == nullptr)
        return ERROR_client_invalid_id;
    const auto ongoing = m_Subscribings.find(clientID);
    std::set<uint64_t> taken;
    if (ongoing != m_Subscribings.end())
        taken.insert(ongoing->second.channels.begin(), ongoing->second.channels.end());
    Subscribing asked;
    bool unknown = false;
    for (uint64_t id : channelIDs)
    {
        const Channel* channel = findChannel(id);
        if (channel == nullptr)
            unknown = true;
        else if (!channel->hasSubscriber(clientID) &&
                 (ongoing == m_Subscribings.end() || !ongoing->second.walks(id)) && taken.insert(id).second)
            asked.channels.push_back(id);
    }
    if (asked.channels.empty())
        return unknown ? ERROR_channel_invalid_id : ERROR_ok;

    Subscribing* subscribing = subscribingOf(clientID, true);
    if (subscribing == nullptr)
    {
        // Nobody to pace for: subscribed at once, and nothing sent.
        while (!makeSubscriptionPiece(clientID, asked, nullptr))
        {
        }
        return ERROR_ok;
    }
    // After what was asked before.
    subscribing->channels.insert(subscribing->channels.end(), asked.channels.begin(), asked.channels.end());
    makeDuePieces(clientID);
    return ERROR_ok;
}

std::string VirtualServer::takeViewPiece(ChannelView& view, size_t budget, uint16_t also,
                                         std::vector<uint16_t>* shownIDs)
{
    ParamBuilder entries;
    size_t bytes = 0;
    size_t shown = 0;
    const auto add = [&](uint16_t id)
    {
        if (shownIDs != nullptr)
            shownIDs->push_back(id);
        // Only those still there: a leave takes a client off the view (dropUnseen).
        const Client* client = findClient(id);
        if (client == nullptr || client->getChannelID() != view.channel)
            return;
        const std::string& entry = client->getInfoString();
        entries.appendParams(entry);
        entries.nextListEntry();
        bytes += entry.size();
    };
    for (; shown < view.unseen.size() && (bytes < budget || shown == 0); ++shown)
        add(view.unseen[shown]);
    view.unseen.erase(view.unseen.begin(), view.unseen.begin() + static_cast<std::ptrdiff_t>(shown));
    const auto later = std::lower_bound(view.unseen.begin(), view.unseen.end(), also);
    if (also != 0 && later != view.unseen.end() && *later == also)
    {
        add(also);
        view.unseen.erase(later);
    }
    return buildClientEnterView(0, view.channel, kSubscribedViewReason, "", entries.toString());
}

void VirtualServer::sendLoginChannelView(uint16_t clientID, const Channel& channel)
{
    ChannelView view = viewOf(channel);
    view.atLogin = true;
    const std::string text = takeViewPiece(view, LIST_PIECE_BYTES, clientID);
    if (!text.empty())
        sendLoginAnswer(std::make_unique<OutgoingResendingPacket>(text, clientID));
    if (view.unseen.empty())
        return;
    if (Subscribing* subscribing = subscribingOf(clientID, true))
    {
        subscribing->views.insert(subscribing->views.begin(), std::move(view));
        publishUnseen(clientID);
    }
}

size_t VirtualServer::showClients(uint16_t clientID, ChannelView& view, size_t budget)
{
    std::vector<uint16_t> shown;
    const std::string text = takeViewPiece(view, budget, 0, &shown);
    if (!text.empty() && m_pPacketHandler)
        sendPacedAnswer(std::make_unique<OutgoingResendingPacket>(text, clientID));
    // Heard from now on: their view is the connection's before any voice of theirs.
    if (view.hidden)
        for (uint16_t id : shown)
            view.hidden->show(id);
    // Its view carries what changed: nothing of it is kept to tell.
    if (Subscribing* subscribing = subscribingOf(clientID, false))
        for (uint16_t id : shown)
        {
            subscribing->dropKept(id, true);
            subscribing->dropKept(id, false);
        }
    return text.size();
}

bool VirtualServer::makeSubscriptionPiece(uint16_t clientID, Subscribing& subscribing, Connection* payer,
                                          bool loginViewOnly)
{
    Client* client = findClient(clientID);
    ParamBuilder subscribed = makeCommand("notifychannelsubscribed");
    const auto behind = [&]
    {
        const auto connection = subscribing.connection.lock();
        return connection && connection->isBehind();
    };
    bool any = false;
    bool paid = payer == nullptr;
    size_t bytes = 0;
    subscribing.waitsForBudget = false;
    while (client != nullptr && bytes < LIST_PIECE_BYTES)
    {
        if (loginViewOnly && (subscribing.views.empty() || !subscribing.views.front().atLogin))
            break;
        // What was kept for the reader behind is shown and told at once if it took what waited
        // when the last was told, else once it took that; those shown are heard once it took what
        // waited when they were told.
        if (!loginViewOnly && subscribing.told && !behind())
        {
            subscribing.told.reset();
            subscribing.countCatchUp();
        }
        if (!loginViewOnly && subscribing.catchUpCount != 0 && !behind())
        {
            bytes += tellCatchUp(clientID, subscribing, LIST_PIECE_BYTES - bytes);
            if (subscribing.catchUpCount == 0)
                if (const auto connection = subscribing.connection.lock())
                    connection->markCatchUpTold();
            continue;
        }
        // What the client's subscriptions make the server do is paid from its command budget, a
        // point a piece; the views of its moves and of its login, and its catch-up, are not its
        // subscriptions'.
        const bool forSubscription = subscribing.views.empty() ? subscribing.hasChannelsToBegin()
                                                               : !subscribing.views.front().byMove &&
                                                                     !subscribing.views.front().atLogin;
        if (forSubscription && !paid)
        {
            const int32_t reduce = m_Properties.getAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_TICK_REDUCE);
            const int32_t block = m_Properties.getAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK);
            if (!payer->takePiecePoint(getTimeMs(), static_cast<uint32_t>(std::max(reduce, 0)),
                                       static_cast<uint32_t>(std::max(block, 0))))
            {
                subscribing.waitsForBudget = true;
                break;
            }
            paid = true;
        }
        if (subscribing.views.empty())
        {
            const uint64_t id = takeNextSubscription(subscribing);
            if (id == 0)
                break;
            bytes += SUBSCRIBED_ENTRY_BYTES;
            Channel* channel = findChannel(id);
            if (channel == nullptr || channel->hasSubscriber(clientID))
                continue;
            (void)channel->addSubscriber(client);
            revealChannel(clientID, id);
            subscribing.views.push_back(viewOf(*channel));
        }
        ChannelView& view = subscribing.views.front();
        const bool there = findChannel(view.channel) != nullptr;
        if (there && !view.unseen.empty())
            bytes += showClients(clientID, view, LIST_PIECE_BYTES - bytes);
        if (there && !view.unseen.empty())
            continue;
        if (there && !view.byMove && !view.atLogin)
        {
            subscribed.addUInt64("cid", view.channel);
            subscribed.nextListEntry();
            any = true;
        }
        subscribing.views.erase(subscribing.views.begin());
    }
    if (any)
        sendPacedAnswer(makeCommandPacket(subscribed, clientID));
    // Only its catch-up left, which waits for the reader: nothing to make till it took more.
    subscribing.waitsForReader = (subscribing.catchUpCount != 0 || subscribing.told) &&
                                 subscribing.views.empty() && !subscribing.hasChannelsToBegin() && behind();
    m_UnseenToPublish.erase(clientID);
    publishUnseen(clientID);
    return client == nullptr || subscribing.isOver();
}

uint64_t VirtualServer::takeNextSubscription(Subscribing& subscribing)
{
    if (!subscribing.channels.empty())
    {
        const uint64_t id = subscribing.channels.front();
        subscribing.channels.pop_front();
        return id;
    }
    // The walk finds its place by id, whatever was made or deleted since its last step.
    while (subscribing.walkFrom != 0)
    {
        const Channel* next = m_pChanClients->findChannelFrom(subscribing.walkFrom);
        if (next == nullptr || next->getChannelID() > subscribing.walkTo)
            break;
        const uint64_t id = next->getChannelID();
        subscribing.walkFrom = id + 1;
        if (subscribing.walkSkips.erase(id) == 0)
            return id;
    }
    subscribing.endWalk();
    return 0;
}

void VirtualServer::dropSubscriptions(uint16_t clientID, const std::vector<uint64_t>& channelIDs, bool all)
{
    const auto ongoing = m_Subscribings.find(clientID);
    if (ongoing == m_Subscribings.end())
        return;
    Subscribing& subscribing = ongoing->second;
    const Client* client = findClient(clientID);
    const uint64_t own = client != nullptr ? client->getChannelID() : 0;
    // The client's own channel stays subscribed, its view with it.
    std::set<uint64_t> dropped(channelIDs.begin(), channelIDs.end());
    dropped.erase(own);
    const auto isDropped = [&](uint64_t id) { return id != own && (all || dropped.count(id) != 0); };
    std::erase_if(subscribing.channels, isDropped);
    std::erase_if(subscribing.views, [&](const ChannelView& view) { return isDropped(view.channel); });
    // Nothing is kept to show or tell of the clients of the channels it no longer sees.
    for (int32_t id = subscribing.lastKept(INT32_MAX); id >= 0; id = subscribing.lastKept(id))
    {
        const auto otherID = static_cast<uint16_t>(id);
        if (const Client* other = findClient(otherID); other != nullptr && isDropped(other->getChannelID()))
            subscribing.dropKept(otherID, subscribing.keepsToShow(otherID));
    }
    if (all)
        subscribing.endWalk();
    for (uint64_t id : dropped)
        if (subscribing.walks(id))
            subscribing.walkSkips.insert(id);
    if (!subscribing.isOver())
    {
        publishUnseen(clientID);
        return;
    }
    const std::shared_ptr<Connection> connection = subscribing.connection.lock();
    m_Subscribings.erase(ongoing);
    publishUnseen(clientID);
    if (connection && listingOf(clientID) == nullptr)
        connection->endPacedAnswer();
}

size_t VirtualServer::catchUpEntriesForTest(uint16_t viewer)
{
    std::lock_guard lock(m_ServerMutex);
    const Subscribing* subscribing = subscribingOf(viewer, false);
    return subscribing != nullptr ? subscribing->catchUpCount : 0;
}

void VirtualServer::endPacedAnswers(uint16_t clientID)
{
    endChannelListing(clientID);
    m_Subscribings.erase(clientID);
    publishUnseen(clientID);
}

void VirtualServer::sendPacedAnswer(std::unique_ptr<OutgoingResendingPacket> packet)
{
    if (!packet)
        return;
    packet->setPacedAnswer();
    sendPacketToClient(std::move(packet));
}

} // namespace xqj
