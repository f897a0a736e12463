// The login of a voice client: the key exchange ("clientinitiv") and the admission
// ("clientinit"), with everything a new client is sent to show the server.

#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/KeyManager.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/RandomNumber.h"
#include "xqjserver/common/StringHelpers.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <algorithm>
#include <array>

namespace xqj
{

namespace
{

constexpr size_t kMaxAlphaText = 26;
// The build numbers from which a client reads the trailing byte of voice packets, and
// compressed commands.
constexpr uint64_t kVoiceTrailerBuild = 14783;
constexpr uint64_t kCompressionBuild = 1338364252;
constexpr uint32_t kProtocolVersion = 6;
constexpr uint32_t kInitServerServerFlag = 0x100;
constexpr uint32_t kInitServerClientFlag = 0x40;
constexpr size_t kChannelsPerPacket = 4;

// What a client may not name at login: a refusal (1538).
constexpr std::array kRefusedAtLogin = {CLIENT_IDLE_TIME,        CLIENT_LAST_VAR_REQUEST,
                                        CLIENT_CREATED,          CLIENT_LASTCONNECTED,
                                        CLIENT_TOTALCONNECTIONS, CLIENT_TYPE,
                                        CLIENT_TALK_POWER,       CLIENT_NEEDED_SERVERQUERY_VIEW_POWER};
// What the server alone sets, which every other client sees: left out, without an error.
constexpr std::array kServerOwned = {CLIENT_CHANNEL_GROUP_ID, CLIENT_SERVERGROUPS, CLIENT_IS_PRIORITY_SPEAKER,
                                     CLIENT_UNREAD_MESSAGES,  CLIENT_ICON_ID,      CLIENT_COUNTRY,
                                     CLIENT_IS_TALKER};

// The channel after this one in the tree's display order: its first sub-channel, else the next
// sibling of it or of the nearest channel above it that has one.
const Channel* nextInTree(const Channel& channel)
{
    if (const Channel* child = channel.getFirstSubchannel())
        return child;
    for (const Channel* at = &channel; at != nullptr; at = at->getParentChannel())
        if (const Channel* next = at->getNextChannel())
            return next;
    return nullptr;
}

bool isServerOwned(int64_t index)
{
    for (const auto owned : kServerOwned)
        if (index == static_cast<int64_t>(owned))
            return true;
    return false;
}

} // namespace

ErrorCode VirtualServer::clientInitIv(const std::string& alpha, const std::string& omega,
                                      const EndpointKey& endpoint, Connection* connection,
                                      PacketHandler& handler)
{
    // Keys are made once per connection: a repeat must not touch the IV of a live connection.
    if (connection == nullptr || connection->isCryptoInitComplete())
        return ERROR_ok;

    IVHalfBytes alphaBytes{};
    bool failed = false;
    if (alpha.size() > kMaxAlphaText ||
        base64Decode(alpha, alphaBytes.data(), alphaBytes.size(), failed) != alphaBytes.size() || failed)
        return ERROR_parameter_invalid;

    // The agreement runs in the key exchange lane: here, or on a worker of the lane a little
    // later. The handler and the connection go with it; the server's stop waits for every holder
    // of its handler, so the server outlives a waiting agreement.
    std::shared_ptr<PacketHandler> ownHandler;
    {
        std::lock_guard lock(m_ServerMutex);
        ownHandler = m_pPacketHandler;
    }
    std::shared_ptr<Connection> ownConnection = handler.getConnection(0, endpoint);
    if (ownHandler.get() != &handler || ownConnection.get() != connection)
        return ERROR_connection_lost;
    const bool taken = m_pManager->getKeyExchangeLane().submit(
        [this, alphaBytes, alpha, omega, endpoint, ownHandler, ownConnection]
        { (void)agreeKeys(alphaBytes, alpha, omega, endpoint, *ownConnection, *ownHandler); });
    if (!taken)
    {
        // No room to wait: dropped as over the rate, with its pending connection.
        dropAdmittedOpening();
        if (handler.getConnection(0, endpoint).get() == connection && !connection->hasClientID())
            handler.removeConnectionByEndpoint(endpoint);
        return ERROR_ok_no_answer;
    }
    return ERROR_ok;
}

ErrorCode VirtualServer::agreeKeys(const IVHalfBytes& alphaBytes, const std::string& alpha,
                                   const std::string& omega, const EndpointKey& endpoint,
                                   Connection& connection, PacketHandler& handler)
{
    // The sender may have gone, or the server stopped, while the agreement waited.
    if (handler.getConnection(0, endpoint).get() != &connection || connection.isCryptoInitComplete())
        return ERROR_connection_lost;

    if (connection.setIVPart(alphaBytes.data(), CryptoState::IVHalf::First) != ERROR_ok)
        return ERROR_ok;
    IVHalfBytes betaBytes{};
    getRandomBytes(m_pManager->getRandomGenerator(), betaBytes.data(), betaBytes.size());
    if (connection.setIVPart(betaBytes.data(), CryptoState::IVHalf::Second) != ERROR_ok)
        return ERROR_ok;

    std::array<uint8_t, 64> secret{};
    unsigned long secretLength = secret.size();
    if (const ErrorCode error = m_pKeyManager->computeSharedSecret(omega, secret.data(), secretLength))
        return error;
    if (connection.initCrypto(secret.data(), secretLength, omega) != ERROR_ok)
        return ERROR_ok;

    ParamBuilder answer = makeCommand("initivexpand");
    answer.addString("alpha", alpha);
    answer.addString("beta", base64Encode(betaBytes.data(), betaBytes.size()));
    answer.addString("omega", m_pKeyManager->getPublicKey());
    auto packet = std::make_unique<OutgoingResendingPacket>(answer.toString(), endpoint);
    packet->setSocketID(connection.getSocketID());
    handler.sendPacket(std::move(packet));
    return ERROR_ok;
}

void VirtualServer::sendLoginRefusal(ErrorCode code, const std::string& extra, const EndpointKey& endpoint,
                                     const Connection& connection, PacketHandler& handler)
{
    ParamBuilder answer = makeCommand("error");
    answer.addUInt("id", code);
    answer.addString("msg", errorCodeToString(code));
    answer.addString("extra_msg", extra);
    auto packet = std::make_unique<OutgoingResendingPacket>(answer.toString(), endpoint);
    packet->setClosesConnection();
    packet->setSocketID(connection.getSocketID());
    handler.sendPacket(std::move(packet));
}

ErrorCode VirtualServer::clientInit(ParamParser& params, const EndpointKey& endpoint, Connection* connection,
                                    PacketHandler& handler)
{
    std::lock_guard lock(m_ServerMutex);
    if (m_ShutDown || !m_pChanClients)
        return ERROR_server_is_not_running;

    Variables properties;
    registerClientVariables(properties);
    for (size_t i = 1; i < params.getParamCount(); ++i)
    {
        const int64_t index = properties.findIndex(params.getKeyAt(i));
        if (index < 0 || isServerOwned(index))
            continue;
        if (const ErrorCode error =
                properties.setAsString(static_cast<uint64_t>(index), params.getValueAt(i)))
            return error;
    }
    normalizeClientVariables(properties);
    if (const ErrorCode error = validateClientVariables(properties))
        return error;
    for (const auto refused : kRefusedAtLogin)
        if (properties.isSet(refused))
            return ERROR_parameter_invalid;

    if (connection == nullptr || handler.getConnection(0, endpoint).get() != connection)
        return ERROR_connection_lost;
    // The identity below is checked against the key of the exchange: without one, anybody could
    // log in from any address with a single datagram.
    if (!connection->isCryptoInitComplete())
        return ERROR_failed_connection_initialisation;
    if (connection->hasClientID())
        return ERROR_currently_not_possible;

    ErrorCode readError = ERROR_ok;
    const uint64_t build = getBuildNumber(properties.getAsString(CLIENT_VERSION));
    const uint64_t minBuild = m_Properties.getAsUInt64(VIRTUALSERVER_MIN_CLIENT_VERSION);
    if (minBuild != 0 && build < minBuild)
    {
        sendLoginRefusal(
            ERROR_client_version_outdated,
            std::string("error, your client version is too old for this server. please download a "
                        "new version from [url]") +
                m_ClientDownloadUrl + "[/url]",
            endpoint, *connection, handler);
        return ERROR_ok_no_answer;
    }

    const std::string publicKey = connection->getClientPublicKey();
    const int32_t neededLevel =
        m_Properties.getAsInt(VIRTUALSERVER_NEEDED_IDENTITY_SECURITY_LEVEL, &readError);
    if (!checkSecurityLevel(publicKey, properties.getAsUInt64(CLIENT_KEY_OFFSET, &readError), neededLevel))
    {
        sendLoginRefusal(ERROR_client_could_not_validate_identity, std::to_string(neededLevel), endpoint,
                         *connection, handler);
        return ERROR_ok_no_answer;
    }
    properties.setAsString(CLIENT_UNIQUE_IDENTIFIER, hashPassword(publicKey));

    // Wide enough that a huge limit cannot wrap round to a full server.
    const uint64_t capacity =
        uint64_t{m_Properties.getAsUInt(VIRTUALSERVER_MAXCLIENTS)} + m_ConnectedQueryClients;
    if (capacity <= m_Properties.getAsUInt(VIRTUALSERVER_CLIENTSONLINE))
        return ERROR_server_maxclients_reached;

    ErrorCode error = ERROR_ok;
    const uint16_t id = addClientWithFreeNickname(properties, error);
    if (error != ERROR_ok)
        return error;
    Client* client = findClient(id);
    XQJ_ASSERT(client != nullptr, LOG_CHANNEL);
    // From here on a refusal takes the client away again before anyone heard of it.
    const auto refuse = [&](ErrorCode code)
    {
        m_pChanClients->delClient(id);
        return code;
    };

    const std::string serverPassword = m_Properties.getAsString(VIRTUALSERVER_PASSWORD);
    if (m_Properties.getAsBool(VIRTUALSERVER_FLAG_PASSWORD) && !serverPassword.empty() &&
        hashWithServerKey(properties.getAsString(CLIENT_SERVER_PASSWORD)) != serverPassword)
        return refuse(ERROR_server_invalid_password);

    if (const ErrorCode joinError = joinRequestedChannel(id, properties))
        return refuse(joinError);

    const uint64_t channelID = client->getChannelID();
    if (Channel* channel = client->getChannel())
        channel->updateSnapshot();
    noteChannelChanged(channelID);

    if (const auto onClientConnected = m_pManager->getFunctions().onClientConnected)
    {
        uint32_t hostError = 0;
        {
            const HostCallScope host;
            onClientConnected(m_ServerID, id, channelID, &hostError);
        }
        if (hostError != 0)
            return refuse(static_cast<ErrorCode>(hostError));
    }

    if (const ErrorCode acceptError = handler.acceptConnection(
            endpoint, id, connection, build >= kVoiceTrailerBuild, build >= kCompressionBuild))
        return refuse(acceptError);
    client->setPacketHandler(&handler);
    client->updateSnapshot();
    noteClientChanged(id);

    const std::string nickname = client->getVariables().getAsString(CLIENT_NICKNAME);
    ParamBuilder initServer = makeCommand("initserver");
    initServer.appendParams(m_Properties.toParamString(kInitServerServerFlag));
    initServer.addString("acn", nickname);
    initServer.addUInt16("aclid", id);
    initServer.addUInt("pv", kProtocolVersion);
    initServer.appendParams(client->getVariables().toParamString(kInitServerClientFlag));
    sendLoginAnswer(makeCommandPacket(initServer, id));

    if (m_Properties.getAsBool(VIRTUALSERVER_LOG_CLIENT))
        log("client connected " + getClientLogName(client) + " from " + endpoint.toString(), LogLevel_INFO);
    m_Properties.setAsUInt64(VIRTUALSERVER_CLIENT_CONNECTIONS,
                             m_Properties.getAsUInt64(VIRTUALSERVER_CLIENT_CONNECTIONS) + 1);

    (void)sendChannelList(id);
    (void)notifyClientLogin(client);
    updateServerCounters();
    return ERROR_ok;
}

uint16_t VirtualServer::addClientWithFreeNickname(Variables& properties, ErrorCode& error)
{
    const std::string requested = properties.getAsString(CLIENT_NICKNAME);
    const uint64_t channelID = m_pChanClients->getDefaultChannelID();
    // Ends: every round either succeeds or tries a name no earlier round tried, and at most
    // 32767 clients hold names.
    for (uint32_t counter = 1;; ++counter)
    {
        const uint16_t id = m_pChanClients->addClient(channelID, properties, error);
        if (error != ERROR_client_nickname_inuse)
            return id;
        properties.setAsString(CLIENT_NICKNAME, requested + std::to_string(counter));
    }
}

ErrorCode VirtualServer::joinRequestedChannel(uint16_t clientID, const Variables& properties)
{
    const std::string path = properties.getAsString(CLIENT_DEFAULT_CHANNEL);
    if (path.empty())
        return ERROR_ok;
    const uint64_t channelID = m_pChanClients->getChannelIDFromPath(path);
    if (channelID == 0 || channelID == m_pChanClients->getDefaultChannelID())
        return ERROR_ok;

    const ErrorCode check = m_pChanClients->checkClientMove(
        clientID, channelID, hashWithServerKey(properties.getAsString(CLIENT_DEFAULT_CHANNEL_PASSWORD)), true,
        false);
    if (check == ERROR_channel_invalid_password || check == ERROR_permissions_client_insufficient)
        return ERROR_ok; // stays in the default channel
    if (check != ERROR_ok)
        return check;

    Client* client = findClient(clientID);
    Channel* current = client->getChannel();
    if (current != nullptr)
        (void)current->removeSubscriber(clientID);
    const ErrorCode moved = m_pChanClients->moveClient(clientID, channelID);
    // Routing reads the channel's members from its snapshot: the one it left must not keep it.
    if (moved == ERROR_ok && current != nullptr)
    {
        current->updateSnapshot();
        noteChannelChanged(current->getChannelID());
    }
    return moved;
}

void VirtualServer::sendLoginAnswer(std::unique_ptr<OutgoingResendingPacket> packet)
{
    sendPacedAnswer(std::move(packet));
}

ErrorCode VirtualServer::sendChannelList(uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* client = findClient(clientID);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    // Without network nothing is sent to anyone.
    if (!m_pPacketHandler)
        return ERROR_ok;
    const std::shared_ptr<Connection> connection = m_pPacketHandler->getConnection(clientID, EndpointKey{});
    if (!connection)
        return ERROR_connection_lost;
    const uint64_t channelID = client->getChannelID();

    endChannelListing(clientID);
    ChannelListing& listing = m_ChannelListings[clientID];
    listing.connection = connection;
    const auto freeSlot = std::find(m_ListingSlots.begin(), m_ListingSlots.end(), false);
    listing.slot = static_cast<uint32_t>(freeSlot - m_ListingSlots.begin());
    if (freeSlot == m_ListingSlots.end())
        m_ListingSlots.push_back(true);
    else
        *freeSlot = true;

    // The client's own channel and those above it come first, top down, in one packet.
    revealChannel(clientID, channelID);
    sendLoginChannelView(clientID, *findChannel(channelID));

    // The rest as the client takes it.
    beginPacedAnswer(clientID, *connection);
    makeDuePieces(clientID);
    return ERROR_ok;
}

bool VirtualServer::makeListPiece(uint16_t clientID, ChannelListing& listing)
{
    // The walk goes on after the channel it passed last, or from the top when that channel went or
    // the tree was reordered meanwhile. A channel it comes to has its parent listed: the walk came
    // through it, or it was listed before.
    const Channel* next = nullptr;
    const Channel* at = listing.cursor != 0 && !listing.restart ? findChannel(listing.cursor) : nullptr;
    next = at != nullptr ? nextInTree(*at) : m_pChanClients->getFirstSubchannel();
    listing.restart = false;

    ParamBuilder command = makeCommand("channellist");
    size_t entries = 0;
    size_t bytes = 0;
    for (; next != nullptr && bytes < LIST_PIECE_BYTES; next = nextInTree(*next))
    {
        const uint64_t id = next->getChannelID();
        listing.cursor = id;
        if (next->isListedTo(listing.slot))
            continue;
        const std::string text = next->getInfoString();
        command.appendParams(text);
        command.nextListEntry();
        const_cast<Channel*>(next)->setListedTo(listing.slot);
        bytes += text.size();
        if (++entries == kChannelsPerPacket)
        {
            sendLoginAnswer(makeCommandPacket(command, clientID));
            command = makeCommand("channellist");
            entries = 0;
        }
    }
    if (entries != 0)
        sendLoginAnswer(makeCommandPacket(command, clientID));
    // A reorder while the piece was made cannot be: the lock is held. One before the end of the
    // walk has it start over once more.
    return next == nullptr && !listing.restart;
}

bool VirtualServer::isListed(const ChannelListing& listing, uint64_t channelID) const
{
    const Channel* channel = findChannel(channelID);
    return channel != nullptr && channel->isListedTo(listing.slot);
}

void VirtualServer::endChannelListing(uint16_t clientID)
{
    const auto it = m_ChannelListings.find(clientID);
    if (it == m_ChannelListings.end())
        return;
    const uint32_t slot = it->second.slot;
    m_ChannelListings.erase(it);
    if (m_pChanClients)
    {
        std::vector<uint64_t> ids;
        m_pChanClients->getChannelIDList(ids);
        for (uint64_t id : ids)
            findChannel(id)->clearListedTo(slot);
    }
    m_ListingSlots[slot] = false;
    while (!m_ListingSlots.empty() && !m_ListingSlots.back())
        m_ListingSlots.pop_back();
}

VirtualServer::ChannelListing* VirtualServer::listingOf(uint16_t clientID)
{
    if (m_ChannelListings.empty())
        return nullptr;
    const auto it = m_ChannelListings.find(clientID);
    return it == m_ChannelListings.end() ? nullptr : &it->second;
}

const VirtualServer::ChannelListing* VirtualServer::listingOf(uint16_t clientID) const
{
    if (m_ChannelListings.empty())
        return nullptr;
    const auto it = m_ChannelListings.find(clientID);
    return it == m_ChannelListings.end() ? nullptr : &it->second;
}

bool VirtualServer::knowsChannel(uint16_t clientID, uint64_t channelID) const
{
    const ChannelListing* listing = listingOf(clientID);
    return listing == nullptr || isListed(*listing, channelID);
}

bool VirtualServer::announceChannel(uint16_t clientID, const Channel& channel)
{
    ChannelListing* listing = listingOf(clientID);
    if (listing == nullptr)
        return true;
    const Channel* parent = channel.getParentChannel();
    const Channel* before = channel.getPrevChannel();
    if ((parent != nullptr && !parent->isListedTo(listing->slot)) ||
        (before != nullptr && !before->isListedTo(listing->slot)))
        return false;
    const_cast<Channel&>(channel).setListedTo(listing->slot);
    return true;
}

void VirtualServer::revealChannel(uint16_t clientID, uint64_t channelID)
{
    ChannelListing* listing = listingOf(clientID);
    if (listing == nullptr)
        return;
    std::vector<Channel*> unknown;
    for (Channel* channel = findChannel(channelID); channel != nullptr && !channel->isListedTo(listing->slot);
         channel = channel->getParentChannel())
        unknown.push_back(channel);
    if (unknown.empty())
        return;
    ParamBuilder command = makeCommand("channellist");
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it)
    {
        // A client places a channel right after the one it follows. Ahead of the walk, that is the
        // nearest sibling before it the client was listed (0, the first place, for none): the
        // siblings between come in the walk, each after the one it follows, and the client's order
        // stays the server's. Listing them now would queue a flat tree's whole list at once.
        const Channel* before = (*it)->getPrevChannel();
        while (before != nullptr && !before->isListedTo(listing->slot))
            before = before->getPrevChannel();
        command.appendParams((*it)->getInfoStringFollowing(before != nullptr ? before->getChannelID() : 0));
        command.nextListEntry();
        (*it)->setListedTo(listing->slot);
    }
    sendLoginAnswer(makeCommandPacket(command, clientID));
}

void VirtualServer::noteChannelsReordered()
{
    for (auto& [id, listing] : m_ChannelListings)
        listing.restart = true;
}

ErrorCode VirtualServer::notifyClientLogin(const Client* client)
{
    std::lock_guard lock(m_ServerMutex);
    if (client == nullptr)
    {
        log("notifyClientLogin() invalid clientID", LogLevel_ERROR);
        return ERROR_client_invalid_id;
    }
    const uint64_t channelID = client->getChannelID();
    const Channel* channel = findChannel(channelID);
    if (channel == nullptr)
    {
        log("notifyClientLogin() invalid targetChannelID", LogLevel_ERROR);
        return ERROR_channel_invalid_id;
    }
    const std::string text = buildClientEnterView(0, channelID, 0, "", client->getInfoString());
    std::vector<uint16_t> viewers;
    channel->getSubscriberIDList(viewers);
    for (uint16_t viewer : viewers)
        if (viewer != client->getClientID() && !showLater(viewer, client->getClientID()))
            sendPacketToClient(std::make_unique<OutgoingResendingPacket>(text, viewer));
    return ERROR_ok;
}

} // namespace xqj
