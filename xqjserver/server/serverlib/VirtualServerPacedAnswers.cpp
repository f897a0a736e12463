// Answers to a client's own requests that are made in pieces as the client takes what it was sent
// (PacedAnswer): its login's channel list (VirtualServerLogin.cpp), and the views of the channels it
// subscribed to. One maker per connection makes both, the login's list first.

#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamBuilder.h"

#include <set>

namespace xqj
{

namespace
{

// The view of a channel's clients that a subscription sends ("reasonid=2").
constexpr uint32_t kSubscribedViewReason = 2;
// What a channel's entry in "notifychannelsubscribed" counts towards its piece.
constexpr size_t kSubscribedEntryBytes = 32;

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
    if (m_ShutDown || (m_ChannelListings.empty() && m_Subscribings.empty()))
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
        if (!connection->pacedAnswerDue())
            return;
        if (listing != nullptr)
        {
            if (makeListPiece(clientID, *listing))
            {
                endChannelListing(clientID);
                sendLoginAnswer(makeCommandPacket(makeCommand("channellistfinished"), clientID));
            }
        }
        else if (makeSubscriptionPiece(clientID, subscribing->second))
        {
            m_Subscribings.erase(clientID);
        }
        if (listingOf(clientID) == nullptr && m_Subscribings.count(clientID) == 0)
        {
            connection->endPacedAnswer();
            return;
        }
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
        else if (!channel->hasSubscriber(clientID) && taken.insert(id).second)
            asked.channels.push_back(id);
    }
    if (asked.channels.empty())
        return unknown ? ERROR_channel_invalid_id : ERROR_ok;

    if (ongoing != m_Subscribings.end())
    {
        // After what was asked before.
        ongoing->second.channels.insert(ongoing->second.channels.end(), asked.channels.begin(),
                                        asked.channels.end());
    }
    else
    {
        const std::shared_ptr<Connection> connection =
            m_pPacketHandler ? m_pPacketHandler->getConnection(clientID, EndpointKey{}) : nullptr;
        if (!connection)
        {
            // Nobody to pace for: subscribed at once.
            while (!makeSubscriptionPiece(clientID, asked))
            {
            }
            return ERROR_ok;
        }
        asked.connection = connection;
        m_Subscribings.emplace(clientID, std::move(asked));
        beginPacedAnswer(clientID, *connection);
    }
    makeDuePieces(clientID);
    return ERROR_ok;
}

bool VirtualServer::makeSubscriptionPiece(uint16_t clientID, Subscribing& subscribing)
{
    Client* client = findClient(clientID);
    ParamBuilder subscribed = makeCommand("notifychannelsubscribed");
    bool any = false;
    size_t bytes = 0;
    while (client != nullptr && !subscribing.channels.empty() && bytes < LIST_PIECE_BYTES)
    {
        const uint64_t id = subscribing.channels.front();
        subscribing.channels.pop_front();
        Channel* channel = findChannel(id);
        if (channel == nullptr || channel->hasSubscriber(clientID))
            continue;
        (void)channel->addSubscriber(client);
        revealChannel(clientID, id);
        const std::string view =
            buildClientEnterView(0, id, kSubscribedViewReason, "", channel->getClientListString());
        if (!view.empty())
            sendPacedAnswer(std::make_unique<OutgoingResendingPacket>(view, clientID));
        subscribed.addUInt64("cid", id);
        subscribed.nextListEntry();
        bytes += view.size() + kSubscribedEntryBytes;
        any = true;
    }
    if (any)
        sendPacedAnswer(makeCommandPacket(subscribed, clientID));
    return client == nullptr || subscribing.channels.empty();
}

void VirtualServer::dropSubscriptions(uint16_t clientID, const std::vector<uint64_t>& channelIDs)
{
    const auto ongoing = m_Subscribings.find(clientID);
    if (ongoing == m_Subscribings.end())
        return;
    const std::set<uint64_t> dropped(channelIDs.begin(), channelIDs.end());
    std::erase_if(ongoing->second.channels, [&](uint64_t id) { return dropped.count(id) != 0; });
    if (!ongoing->second.channels.empty())
        return;
    const std::shared_ptr<Connection> connection = ongoing->second.connection.lock();
    m_Subscribings.erase(ongoing);
    if (connection && listingOf(clientID) == nullptr)
        connection->endPacedAnswer();
}

void VirtualServer::endPacedAnswers(uint16_t clientID)
{
    endChannelListing(clientID);
    m_Subscribings.erase(clientID);
}

void VirtualServer::sendPacedAnswer(std::unique_ptr<OutgoingResendingPacket> packet)
{
    if (!packet)
        return;
    packet->setPacedAnswer();
    sendPacketToClient(std::move(packet));
}

} // namespace xqj
