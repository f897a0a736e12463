#include "xqjserver/common/PacketHandler.h"

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/OutgoingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/SCBody.h"
#include "xqjserver/common/VariableDefinitions.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace xqj
{

namespace
{
const char kChannel[] = "PktHandler";

constexpr uint32_t kOverhead = 28;

uint32_t ipv4Of(const EndpointKey& endpoint)
{
    return getBE32(endpoint.getAddressBytes());
}

// The copies of one voice packet on their way out, one set per thread: the buffers keep their
// size from packet to packet, so a worker stops allocating once it has served its largest
// channel.
struct VoiceBatch
{
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<Connection::VoiceCopy> copies;
    std::vector<uint8_t> bytes;
    std::vector<OutgoingDatagram> datagrams;
};

thread_local VoiceBatch t_VoiceBatch;

// Every packet handler of the process, for the shedding of the send queues over the process's
// bound. Its lock guards the list and keeps a handler alive while another walks it.
std::mutex& handlerRegistryLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<PacketHandler*>& registeredHandlers()
{
    static std::vector<PacketHandler*> handlers;
    return handlers;
}

void registerHandler(PacketHandler* handler)
{
    std::lock_guard lock(handlerRegistryLock());
    registeredHandlers().push_back(handler);
}

void unregisterHandler(PacketHandler* handler)
{
    std::lock_guard lock(handlerRegistryLock());
    auto& handlers = registeredHandlers();
    handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
}
} // namespace

PacketHandler::PacketHandler(Transmission* transmission, SCBody* dispatcher, uint64_t serverID,
                             int32_t expectedClients, bool activateTimer)
    : TransmissionReceiveBase(true, false),
      PeriodicTimedTimer(static_cast<int32_t>(TIMER_PERIOD_MS), "PacketHandler: " + std::to_string(serverID)),
      m_Transmission(transmission), m_Dispatcher(dispatcher), m_ServerID(serverID),
      m_StatisticsConnection(Connection::makeStatisticsConnection()),
      m_SendBudget(std::make_shared<SendQueuePolicy>())
{
    m_AcceptedConnection.resize(expectedClients);
    registerHandler(this);
    // Last, so that the first tick sees a complete object.
    if (activateTimer)
        setActive(true);
}

PacketHandler::~PacketHandler()
{
    removeTimerEvent();
    unregisterHandler(this);
}

// ---------------------------------------------------------------------------------------------
// Tables

std::shared_ptr<Connection> PacketHandler::getConnection(uint16_t clientID, const EndpointKey& endpoint) const
{
    if (clientID != 0)
    {
        std::shared_lock lock(m_ClientTableLock);
        const auto* entry = m_AcceptedConnection.findEntry(clientID);
        return entry ? *entry : nullptr;
    }
    std::lock_guard lock(m_EndpointLock);
    const auto it = m_Endpoints.find(endpoint);
    return it == m_Endpoints.end() ? nullptr : it->second.connection;
}

std::shared_ptr<Connection> PacketHandler::openConnection(const IncomingPacket& packet, bool& refused)
{
    refused = false;
    SocketAddress address{};
    std::memcpy(address.data(), packet.getSenderAddress(), address.size());
    auto connection =
        std::make_shared<Connection>(packet.getEndpoint(), packet.getSocketID(), packet.getSocket(), address);
    const uint32_t ip = ipv4Of(packet.getEndpoint());

    std::shared_ptr<Connection> evicted;
    {
        std::lock_guard lock(m_EndpointLock);
        // Another worker may have opened it meanwhile: an entry is never replaced.
        const auto it = m_Endpoints.find(packet.getEndpoint());
        if (it != m_Endpoints.end())
            return it->second.connection;
        const size_t held = pendingAt(ip);
        const bool addressFull = held >= m_MaxPendingPerAddress;
        if (addressFull || m_PendingCount >= m_MaxPending)
        {
            const bool ownOnly = addressFull || held > 0;
            const auto victim = findEvictable(ownOnly ? std::optional<uint32_t>(ip) : std::nullopt);
            if (victim == m_Endpoints.end())
            {
                refused = true;
                return nullptr;
            }
            evicted = victim->second.connection;
            // Marked under the map's lock: no other opening picks it again.
            (void)evicted->markGivenUp();
            evicted->clearAckWaits();
            dropEndpointEntry(victim);
        }
        ++m_PendingPerAddress[ip];
        ++m_PendingCount;
        m_Endpoints.emplace(packet.getEndpoint(), EndpointEntry{connection, true});
    }
    if (evicted)
        injectConnectFailed(*evicted);
    return connection;
}

size_t PacketHandler::pendingAt(uint32_t ip) const
{
    const auto it = m_PendingPerAddress.find(ip);
    return it == m_PendingPerAddress.end() ? 0 : it->second;
}

size_t PacketHandler::pendingAtAddressOf(const EndpointKey& endpoint) const
{
    std::lock_guard lock(m_EndpointLock);
    return pendingAt(ipv4Of(endpoint));
}

std::map<EndpointKey, PacketHandler::EndpointEntry>::iterator
PacketHandler::findEvictable(std::optional<uint32_t> ip)
{
    // A linear walk: it runs only for an admitted opening that finds the places full, at most at
    // the server's rate of key exchanges.
    const uint64_t now = getTimeMs();
    auto oldest = m_Endpoints.end();
    uint64_t oldestAge = 0;
    for (auto it = m_Endpoints.begin(); it != m_Endpoints.end(); ++it)
    {
        const Connection& candidate = *it->second.connection;
        if (!it->second.pending || candidate.isGivenUp() || candidate.hasClientID() ||
            (ip && ipv4Of(it->first) != *ip))
            continue;
        const uint64_t age = msSince(now, candidate.getOpenedAt());
        if (age < (candidate.isHandshakeAcknowledged() ? STALLED_AFTER_MS : EVICTABLE_AFTER_MS))
            continue;
        if (oldest == m_Endpoints.end() || age > oldestAge)
        {
            oldest = it;
            oldestAge = age;
        }
    }
    return oldest;
}

void PacketHandler::dropEndpointEntry(std::map<EndpointKey, EndpointEntry>::iterator it)
{
    if (it->second.pending)
    {
        const uint32_t ip = ipv4Of(it->first);
        const auto count = m_PendingPerAddress.find(ip);
        if (count != m_PendingPerAddress.end() && --count->second == 0)
            m_PendingPerAddress.erase(count);
        --m_PendingCount;
    }
    m_Endpoints.erase(it);
}

ErrorCode PacketHandler::acceptConnection(const EndpointKey& endpoint, uint16_t clientID,
                                          const Connection* expected, bool voiceTrailerAccepted,
                                          bool compressionAccepted)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(m_EndpointLock);
        const auto it = m_Endpoints.find(endpoint);
        if (it == m_Endpoints.end() || it->second.connection.get() != expected ||
            it->second.connection->isGivenUp())
            return ACCEPT_REFUSED;
        connection = it->second.connection;
    }
    {
        std::unique_lock lock(m_ClientTableLock);
        if (const auto* holder = m_AcceptedConnection.findEntry(clientID))
        {
            const std::string description = (*holder)->toString();
            lock.unlock();
            logMessage("Client trying to use already in use clientID", LogLevel_ERROR, kChannel, m_ServerID);
            logMessage(description, LogLevel_INFO, kChannel, m_ServerID);
            return ACCEPT_REFUSED;
        }
        // Checked and set in one step: two logins racing on one connection get one id.
        if (!connection->setClientID(clientID))
            return ACCEPT_REFUSED;
        m_AcceptedConnection.set(clientID, connection);
    }
    connection->setVoiceTrailerAccepted(voiceTrailerAccepted);
    connection->setCompressionAccepted(compressionAccepted);
    connection->setSendBudget(m_SendBudget);
    {
        std::lock_guard lock(m_EndpointLock);
        const auto it = m_Endpoints.find(endpoint);
        if (it != m_Endpoints.end() && it->second.connection == connection && it->second.pending)
        {
            // Still in the map until its command timer runs out, but no longer pending.
            const uint32_t ip = ipv4Of(endpoint);
            const auto count = m_PendingPerAddress.find(ip);
            if (count != m_PendingPerAddress.end() && --count->second == 0)
                m_PendingPerAddress.erase(count);
            --m_PendingCount;
            it->second.pending = false;
        }
    }
    return ERROR_ok;
}

void PacketHandler::removeConnection(uint16_t clientID)
{
    std::shared_ptr<Connection> connection;
    {
        std::shared_lock lock(m_ClientTableLock);
        const auto* entry = m_AcceptedConnection.findEntry(clientID);
        if (!entry)
            return;
        connection = *entry;
    }
    removeConnection(connection);
}

void PacketHandler::removeConnection(const std::shared_ptr<Connection>& connection)
{
    if (connection->hasClientID())
    {
        std::unique_lock lock(m_ClientTableLock);
        const uint16_t id = connection->getClientID();
        const auto* entry = m_AcceptedConnection.findEntry(id);
        if (entry && *entry == connection)
            m_AcceptedConnection.erase(id);
    }
    m_ResendQueue.forget(*connection);
    std::lock_guard lock(m_EndpointLock);
    auto it = m_Endpoints.find(connection->getEndpoint());
    if (it == m_Endpoints.end() || it->second.connection != connection)
    {
        // The connection moved to another address since it was opened.
        it = std::find_if(m_Endpoints.begin(), m_Endpoints.end(),
                          [&](const auto& e) { return e.second.connection == connection; });
    }
    if (it != m_Endpoints.end())
        dropEndpointEntry(it);
}

void PacketHandler::removeConnectionByEndpoint(const EndpointKey& endpoint)
{
    std::lock_guard lock(m_EndpointLock);
    const auto it = m_Endpoints.find(endpoint);
    if (it == m_Endpoints.end())
        return;
    if (!it->second.connection->hasClientID())
        it->second.connection->clearAckWaits();
    dropEndpointEntry(it);
}

bool PacketHandler::isClientTableEmpty() const
{
    std::shared_lock lock(m_ClientTableLock);
    bool empty = true;
    m_AcceptedConnection.forEach([&](uint16_t, Connection*) { empty = false; });
    return empty;
}

void PacketHandler::setMaxClients(int32_t clientLimit)
{
    std::unique_lock lock(m_ClientTableLock);
    m_AcceptedConnection.resize(clientLimit);
}

void PacketHandler::setPendingLimits(size_t total, size_t perAddress)
{
    std::lock_guard lock(m_EndpointLock);
    m_MaxPending = total;
    m_MaxPendingPerAddress = perAddress;
}

int32_t PacketHandler::getClientTableCapacity() const
{
    std::shared_lock lock(m_ClientTableLock);
    return m_AcceptedConnection.capacity();
}

size_t PacketHandler::getPendingCount() const
{
    std::lock_guard lock(m_EndpointLock);
    return m_PendingCount;
}

size_t PacketHandler::getEndpointMapSize() const
{
    std::lock_guard lock(m_EndpointLock);
    return m_Endpoints.size();
}

size_t PacketHandler::getAcceptedCount() const
{
    std::shared_lock lock(m_ClientTableLock);
    return m_AcceptedConnection.size();
}

ErrorCode PacketHandler::setConnectionInfo(uint16_t clientID, ParamParser& params)
{
    if (clientID == 0)
        assertionFailed("clID != 0", kChannel);
    const auto connection = getConnection(clientID, EndpointKey{});
    if (!connection)
        return ERROR_client_invalid_id;
    return connection->setConnectionInfo(params);
}

ErrorCode PacketHandler::getConnectionInfo(uint16_t clientID, uint32_t flagMask, bool& stale,
                                           std::string& text)
{
    if (clientID == 0)
        assertionFailed("clID != 0", kChannel);
    const auto connection = getConnection(clientID, EndpointKey{});
    if (!connection)
        return ERROR_client_invalid_id;
    stale = !connection->isConnectionInfoFresh();
    text = connection->publishVariablesAsParams(flagMask);
    return ERROR_ok;
}

// ---------------------------------------------------------------------------------------------
// Receive path

void PacketHandler::countReceived(uint8_t type, uint32_t size)
{
    m_PacketsReceived[type].fetch_add(1, std::memory_order_relaxed);
    m_BytesReceived[type].fetch_add(size + kOverhead, std::memory_order_relaxed);
}

void PacketHandler::countSent(uint8_t type, uint32_t size)
{
    m_PacketsSent[type].fetch_add(1, std::memory_order_relaxed);
    m_BytesSent[type].fetch_add(size + kOverhead, std::memory_order_relaxed);
}

bool PacketHandler::isQuick(const IncomingPacket& packet) const
{
    return !isValidPacket(packet) || !isResendingPacketType(packet.getType());
}

void PacketHandler::receivePacket(std::unique_ptr<IncomingPacket> packet)
{
    // Peers are IPv4 only: the key compares 4 address bytes, so other families are not told
    // apart and are dropped as invalid.
    const bool valid = isValidPacket(*packet) && packet->getEndpoint().getFamily() == AF_INET;
    const uint8_t type = valid ? packet->getType() : static_cast<uint8_t>(PING);
    countReceived(type, packet->getPacketSize());
    if (!valid)
        return;

    const uint16_t packetID = packet->getPacketID();
    const uint16_t clientID = packet->getClientID();
    std::shared_ptr<Connection> connection = getConnection(clientID, packet->getEndpoint());
    bool decrypted = false;
    if (!connection)
    {
        // Only a real opening command opens a connection: id 0 from client id 0, verified
        // under the default key, so a spoofed or garbage datagram costs no connection.
        if (packetID != 0 || type != COMMAND || clientID != 0 || packet->isUnencrypted())
            return;
        if (!m_Dispatcher->acceptsConnection(packet->getEndpoint(), packet->getSocketID(), m_ServerID))
            return;
        if (!packet->decrypt())
            return;
        // What others queued never keeps a login out: a reader behind is shown the newcomer when
        // it takes again, not queued its view. Over the server's rate of openings: dropped before
        // any connection, parse or key agreement is spent on it.
        if (!m_Dispatcher->admitsOpening(packet->getEndpoint(), pendingAtAddressOf(packet->getEndpoint()),
                                         m_ServerID))
            return;
        decrypted = true;
        bool refused = false;
        connection = openConnection(*packet, refused);
        if (!connection)
        {
            if (refused)
                m_Dispatcher->openingRefused(packet->getEndpoint(), m_ServerID);
            return;
        }
    }

    if (connection->isGivenUp())
        return;
    const int32_t generation = connection->getIncomingGeneration(packetID, type);
    if (generation == -1)
        return;
    packet->setGenerationID(generation);

    if (type != COMMAND && !connection->isCryptoInitComplete())
        return;
    if (type != COMMAND && type != ACK && !connection->hasClientID())
        return;

    bool verified = true;
    if (packet->isUnencrypted())
    {
        verified = false;
        if (isResendingPacketType(type))
            return;
        // The fake MAC travels in clear in every ping and acknowledgement we send, so it proves
        // nothing about the sender: unencrypted packets come only from the current endpoint.
        if (!(packet->getEndpoint() == connection->getEndpoint()))
            return;
        const auto fakeMAC = connection->getFakeMAC();
        if (packet->matchesTag(fakeMAC.data()))
            connection->setSeenFakeMAC();
        else if (connection->hasSeenFakeMAC() || (type != VOICE && type != VOICE_WHISPER))
            return;
        if ((type == VOICE || type == VOICE_WHISPER) && !packet->checkVoice())
            return;
    }
    else if (!decrypted)
    {
        const auto keyNonce =
            connection->getPacketKeyNonce(CryptoDirection::ClientToServer, packetID, type, generation);
        if (!keyNonce || !packet->decrypt(*keyNonce))
            return;
    }

    SocketAddress senderAddress{};
    std::memcpy(senderAddress.data(), packet->getSenderAddress(), senderAddress.size());
    if (connection->accountIncoming(type, packetID, kOverhead + packet->getPacketSize(),
                                    packet->getEndpoint(), verified, &senderAddress))
    {
        m_Dispatcher->handleCommand(
            IncomingPacket::makeInternalCommand("dummy_newip", connection->getSocketID(),
                                                connection->getEndpoint(), connection->getClientID()),
            this, m_ServerID, false);
    }

    switch (type)
    {
    case COMMAND:
    case COMMAND_LOW:
        handleCommand(std::move(packet), connection, type, packetID);
        return;
    case VOICE:
        m_Dispatcher->handleVoice(std::move(packet), this, m_ServerID, false);
        return;
    case VOICE_WHISPER:
        if (!packet->hasWhisperHeader())
        {
            if (connection->takeInvalidVoiceLogTurn(getTimeMs()))
                logMessage("Invalid Voice Packet received, dropping", LogLevel_WARNING, kChannel, m_ServerID);
            return;
        }
        m_Dispatcher->handleVoiceWhisper(std::move(packet), this, m_ServerID, false);
        return;
    case PING:
        sendPacketInternal(OutgoingPacket::makeAnswer(PONG, packetID, connection->getClientID(),
                                                      Connection::sendsControlUnencrypted()),
                           PONG, false, true, connection);
        return;
    case PONG:
        connection->pongReceived(getBE16(packet->getData() + CLIENT_HEADER_SIZE), packet->getArrivedAt());
        return;
    case ACK:
    case ACK_LOW:
    {
        const uint16_t acknowledged = getBE16(packet->getData() + CLIENT_HEADER_SIZE);
        if (type == ACK && clientID == 0 && connection->hasClientID())
            connection->markCommandReceived();
        if (!connection->hasClientID())
            connection->markHandshakeAcknowledged();
        const uint8_t commandType = type == ACK ? COMMAND : COMMAND_LOW;
        if (connection->isAwaitingAck(commandType, acknowledged))
            onAck(connection, commandType, acknowledged, packet->getArrivedAt());
        else
            connection->repeatedAck(commandType, acknowledged);
        if (connection->isClosingComplete())
            removeConnection(connection);
        return;
    }
    default:
        XQJ_ASSERT(false, kChannel);
    }
}

void PacketHandler::handleCommand(std::unique_ptr<IncomingPacket> packet,
                                  const std::shared_ptr<Connection>& connection, uint8_t packetType,
                                  uint16_t packetID)
{
    const bool hasClientID = connection->hasClientID();
    const int32_t generation = packet->getGenerationID();
    if (!hasClientID)
        packet->setConnection(connection.get()); // for the handshake handlers
    // Acknowledged only when kept or already had: a command refused for lying too far ahead
    // must come again.
    if (connection->addSortedPacket(std::move(packet), packetType, packetID) ==
        Connection::StoreResult::Refused)
        return;
    if (hasClientID)
    {
        sendPacketInternal(OutgoingPacket::makeAnswer(packetType == COMMAND ? ACK : ACK_LOW, packetID,
                                                      connection->getClientID(),
                                                      Connection::sendsControlUnencrypted()),
                           packetType == COMMAND ? ACK : ACK_LOW, false, true, connection);
    }
    else if (packetID != 0 || generation != 0)
    {
        // The opening command is not acknowledged: the answer to it is.
        sendPacketInternal(OutgoingPacket::makeEndpointAck(packetID, connection->getEndpoint()), ACK, false,
                           true, connection);
    }

    while (auto command = connection->takeNextCommand(packetType))
    {
        if (!connection->hasClientID())
            connection->markCommandReceived();
        if (!connection->isClosing() && (command->isTooLong() || !command->isDummyCommand()))
            m_Dispatcher->handleCommand(std::move(command), this, m_ServerID, false);
        connection->clearCommandInProgress(packetType);
    }
}

void PacketHandler::onAck(const std::shared_ptr<Connection>& connection, uint8_t packetType,
                          uint16_t packetID, uint64_t arrivedAt)
{
    m_ResendQueue.acknowledge(*connection, packetType, packetID, arrivedAt);
    // The window may admit more now: first the commands presumed lost that wait for room, then
    // new ones.
    for (auto& copy : m_ResendQueue.takeHeldResends(*connection))
    {
        const uint8_t type = copy->getType();
        sendPacketInternal(std::move(copy), type, true, false, connection);
    }
    sendQueued(connection);
    // And a paced answer may have room for its next piece: made here when its maker's lock is
    // free, else on the server's timer, so that this receiving thread never waits for it.
    if (const auto maker = connection->pacedAnswerDue(getAcceptedCount()))
        maker->makeNextPieces(false);
}

// ---------------------------------------------------------------------------------------------
// Send path

void PacketHandler::sendPacket(std::unique_ptr<OutgoingPacket> packet)
{
    const uint8_t type = packet->getType();
    sendPacketInternal(std::move(packet), type, false, true);
}

void PacketHandler::sendVoiceCopies(const OutgoingPacket& voice, std::span<const uint16_t> recipients)
{
    const uint8_t type = voice.getType();
    XQJ_ASSERT(type == VOICE || type == VOICE_WHISPER, kChannel);
    XQJ_ASSERT(voice.getPacketSize() <= PACKET_MTU || type == VOICE_WHISPER, kChannel);
    VoiceBatch& batch = t_VoiceBatch;
    batch.connections.clear();
    {
        // The connections are held, not the table: writers wait for the look-ups only.
        std::shared_lock lock(m_ClientTableLock);
        for (uint16_t id : recipients)
            if (const auto* entry = m_AcceptedConnection.findEntry(id))
                batch.connections.push_back(*entry);
    }
    const size_t count = batch.connections.size();
    const uint32_t size = voice.getPacketSize();
    const bool trailer = (voice.getFlags() & PACKET_FLAG_VOICE_TRAILER) != 0;
    const bool unencrypted = voice.isUnencrypted();
    batch.copies.resize(count);
    batch.bytes.resize(count * size);
    batch.datagrams.clear();

    uint64_t countedBytes = 0;
    SocketData* socket = nullptr;
    for (size_t i = 0; i < count; ++i)
    {
        Connection& connection = *batch.connections[i];
        const bool strip = trailer && !connection.isVoiceTrailerAccepted();
        const uint32_t copySize = strip ? size - 1 : size;
        countedBytes += copySize + kOverhead;
        Connection::VoiceCopy& copy = batch.copies[i];
        if (!connection.prepareVoiceCopy(type, unencrypted, copySize + kOverhead, copy))
            continue;

        uint8_t* data = batch.bytes.data() + i * size;
        std::memcpy(data, voice.getData(), copySize);
        if (strip)
            data[SERVER_TYPE_OFFSET] &= static_cast<uint8_t>(~PACKET_FLAG_VOICE_TRAILER);
        putBE16(data + TAG_LENGTH, copy.id.id);
        if (unencrypted)
        {
            std::copy_n(copy.fakeMAC.begin(), TAG_LENGTH, data);
        }
        else if (const int result = eaxEncryptPacket(copy.keyNonce, data, copySize, SERVER_HEADER_SIZE);
                 result != 0)
        {
            logMessage("Received Error (1) " + std::to_string(result), LogLevel_CRITICAL, kChannel,
                       m_ServerID);
            continue;
        }

        // A handler's connections share its socket; should they not, each run goes on its own.
        SocketData* copySocket = connection.getSocket().get();
        if (copySocket != socket && !batch.datagrams.empty())
        {
            m_Transmission->sendDatagrams(socket, batch.datagrams);
            batch.datagrams.clear();
        }
        socket = copySocket;
        batch.datagrams.push_back({data, copySize, &copy.destination});
    }
    if (!batch.datagrams.empty())
        m_Transmission->sendDatagrams(socket, batch.datagrams);
    // Counted as sendPacket counts them: every copy with a connection, closing or not.
    m_PacketsSent[type].fetch_add(count, std::memory_order_relaxed);
    m_BytesSent[type].fetch_add(countedBytes, std::memory_order_relaxed);
    batch.connections.clear();
}

void PacketHandler::transmit(std::unique_ptr<OutgoingPacket> packet, Connection& connection,
                             std::vector<HeldDatagram>* batch)
{
    connection.countSent(packet->getType(), packet->getPacketSize() + kOverhead, 1);
    if (batch != nullptr)
    {
        std::weak_ptr<Connection> pinged;
        if (packet->getType() == PING)
            pinged = connection.weak_from_this();
        batch->push_back({std::move(packet), connection.getSocket(), connection.getFullAddress(), pinged});
        return;
    }
    m_Transmission->send(std::move(packet), connection.getSocket().get(), connection.getFullAddress());
}

void PacketHandler::sendHeld(std::vector<HeldDatagram>& held, bool burst)
{
    std::vector<OutgoingDatagram> views;
    views.reserve(held.size());
    for (size_t first = 0; first < held.size();)
    {
        SocketData* socket = held[first].socket.get();
        views.clear();
        size_t end = first;
        for (; end < held.size() && held[end].socket.get() == socket; ++end)
            views.push_back(
                {held[end].packet->getData(), held[end].packet->getPacketSize(), &held[end].destination});
        if (burst)
        {
            // A burst may go out later than now, and in parts: each ping's sample runs from when
            // its part went out.
            auto pinged = std::make_shared<std::vector<std::pair<std::weak_ptr<Connection>, uint16_t>>>();
            for (size_t i = first; i < end; ++i)
                pinged->emplace_back(held[i].pinged, held[i].packet->getPacketID());
            m_Transmission->sendBurst(socket, views,
                                      [pinged](size_t from, size_t count)
                                      {
                                          for (size_t i = from; i < from + count && i < pinged->size(); ++i)
                                              if (const auto connection = (*pinged)[i].first.lock())
                                                  connection->notePingSent((*pinged)[i].second);
                                      });
        }
        else
            m_Transmission->sendDatagrams(socket, views);
        first = end;
    }
    held.clear();
}

void PacketHandler::sendPacketInternal(std::unique_ptr<OutgoingPacket> packet, uint8_t packetType,
                                       bool skipPacketIDBranding, bool newPacketID,
                                       std::shared_ptr<Connection> connection,
                                       std::vector<HeldDatagram>* batch)
{
    XQJ_ASSERT(packet->getType() == packetType, kChannel);
    XQJ_ASSERT(!skipPacketIDBranding || isResendingPacketType(packetType), kChannel);
    if (!connection)
        connection = getConnection(packet->getClientID(), packet->getEndpoint());
    // A connection being given up hears nothing more: what its leave sends to it goes nowhere.
    if (!connection || connection->isGivenUp())
        return;

    if (isResendingPacketType(packetType) && !skipPacketIDBranding)
    {
        auto* command = dynamic_cast<OutgoingResendingPacket*>(packet.get());
        XQJ_ASSERT(command != nullptr, kChannel);
        if (connection->isCompressionAccepted())
            command->compress();
        if (command->needsSplitting())
        {
            auto pieces = command->split();
            packet.reset();
            if (pieces.size() > Connection::ORDERING_WINDOW)
            {
                // The client keeps a window's worth of pieces ahead of what it has joined: a
                // longer command could never be joined, and every command after it would wait.
                logMessage("Command of " + std::to_string(pieces.size()) + " pieces to " +
                               connection->toString() + " not sent: longer than the receive window",
                           LogLevel_ERROR, kChannel, m_ServerID);
                return;
            }
            const auto first =
                connection->reserveCommandIDs(packetType, static_cast<uint32_t>(pieces.size()));
            if (!first)
            {
                giveUp(connection, GiveUpReason::IdsOutstanding);
                return;
            }
            PacketIdCounter id = *first;
            for (auto& piece : pieces)
            {
                piece->setPacketID(id.id);
                piece->setGeneration(id.generation);
                id = id.next();
                sendPacketInternal(std::move(piece), packetType, false, false, connection);
            }
            return;
        }
    }
    // A leave joins a leave of its channel that waits for the client, where it may: as a crowd
    // leaves at once, each reader holds a datagram for each few leaves, not one each.
    if (packetType == COMMAND && !skipPacketIDBranding && newPacketID && !connection->isClosing())
    {
        auto* leave = dynamic_cast<OutgoingResendingPacket*>(packet.get());
        if (const uint32_t added = leave != nullptr ? connection->joinLeave(*leave) : 0; added != 0)
        {
            m_BytesSent[COMMAND].fetch_add(added, std::memory_order_relaxed);
            shedOverBounds();
            return;
        }
    }
    if ((packetType == VOICE || packetType == VOICE_WHISPER) && !connection->isVoiceTrailerAccepted())
        packet->stripVoiceTrailer();

    countSent(packetType, packet->getPacketSize());
    if (connection->isClosing() && !skipPacketIDBranding)
        return;

    packet->setEndpoint(connection->getEndpoint());
    packet->setSocketID(connection->getSocketID());
    XQJ_ASSERT(packet->getPacketSize() <= PACKET_MTU || packet->getType() == VOICE_WHISPER, kChannel);

    if (!skipPacketIDBranding)
    {
        if (newPacketID)
        {
            const std::optional<PacketIdCounter> id = isResendingPacketType(packetType)
                                                          ? connection->reserveCommandIDs(packetType, 1)
                                                          : connection->nextPacketID(packetType);
            if (!id)
            {
                // The client leaves an old command unacknowledged while it takes the rest.
                giveUp(connection, GiveUpReason::IdsOutstanding);
                return;
            }
            packet->setPacketID(id->id);
            packet->setGeneration(id->generation);
        }
        if (packet->isUnencrypted())
        {
            XQJ_ASSERT(!isResendingPacketType(packetType), kChannel);
            const auto fakeMAC = connection->getFakeMAC();
            packet->setTag(fakeMAC.data());
        }
        else
        {
            const auto keyNonce = connection->getPacketKeyNonce(
                CryptoDirection::ServerToClient, packet->getPacketID(), packetType, packet->getGeneration());
            if (!keyNonce)
                return;
            packet->encrypt(*keyNonce);
        }
        if (packetType == PING)
            connection->addPendingPing(packet->getPacketID());
        if (isResendingPacketType(packetType))
        {
            const bool closes = static_cast<OutgoingResendingPacket*>(packet.get())->closesConnection();
            if (!connection->queueOutgoing(std::move(packet)))
            {
                // A client that stopped acknowledging, or takes less than it is sent.
                giveUp(connection, GiveUpReason::QueueFull);
                return;
            }
            shedOverBounds();
            // After the piece is queued: a split closing command closes with its last piece.
            if (packetType == COMMAND && closes)
                connection->beginClosing();
            sendQueued(connection);
            return;
        }
    }
    transmit(std::move(packet), *connection, batch);
}

void PacketHandler::sendQueued(const std::shared_ptr<Connection>& connection)
{
    while (auto packet = connection->takeSendablePacket())
    {
        const auto* command = dynamic_cast<const OutgoingResendingPacket*>(packet.get());
        if (command == nullptr)
            assertionFailed("packetType == COMMAND_LOW", kChannel);
        m_ResendQueue.add(connection, *command, command->closesConnection());
        transmit(std::move(packet), *connection);
    }
}

// ---------------------------------------------------------------------------------------------
// Made-up commands, give-up, timer

void PacketHandler::inject(const std::string& text, Connection& connection, uint16_t clientID)
{
    m_Dispatcher->handleCommand(IncomingPacket::makeInternalCommand(text, connection.getSocketID(),
                                                                    connection.getEndpoint(), clientID),
                                this, m_ServerID, false);
}

void PacketHandler::injectLost(Connection& connection)
{
    inject(makeCommand("dummy_connectionlost").toString(), connection, connection.getClientID());
}

void PacketHandler::injectConnectFailed(Connection& connection)
{
    ParamBuilder builder = makeCommand("dummy_connectfailed");
    builder.addUInt("status", CONNECT_FAILED_STATUS);
    inject(builder.toString(), connection, 0);
}

void PacketHandler::giveUp(const std::shared_ptr<Connection>& connection, GiveUpReason reason)
{
    const std::string line = markGivenUp(connection, reason);
    if (line.empty())
        return;
    const bool overload = reason == GiveUpReason::QueueFull || reason == GiveUpReason::FurthestBehind ||
                          reason == GiveUpReason::Stalled || reason == GiveUpReason::Late;
    logMessage(line, overload ? LogLevel_WARNING : LogLevel_INFO, kChannel, m_ServerID);
}

std::string PacketHandler::markGivenUp(const std::shared_ptr<Connection>& connection, GiveUpReason reason)
{
    // Marked first, told later: the dispatcher's leave sends to every subscriber, this client
    // too, and a give-up from inside a send (a full queue) may come with the server's lock held
    // and its lists half walked. The timer's next pass tells the dispatcher, once.
    if (!connection->markGivenUp())
        return {};
    const uint64_t now = getTimeMs();
    const SendQueuePolicy::Standing standing = connection->standing(now);
    const uint64_t lateBytes = connection->getLateBytes();
    // What waited for it will never be sent: freed now, not when the last reference goes. What
    // is in flight to it goes when the timer ends it, and counts no more from now: a shedding
    // that went on counting it would give up reader after reader for the same bytes.
    const uint64_t dropped = connection->dropQueued();
    connection->setSendBudget(nullptr);
    {
        std::lock_guard lock(m_GivenUpLock);
        m_GivenUp.push_back(connection);
    }
    if (!connection->hasClientID() || reason == GiveUpReason::Pending)
        return {};
    std::string why;
    switch (reason)
    {
    case GiveUpReason::QueueFull:
        why = "it does not take what it is sent: " + std::to_string(dropped) +
              " bytes of commands waited for it, the most one client may have waiting";
        break;
    case GiveUpReason::FurthestBehind:
        why = "the send queues of the clients together are over their bound, and it was furthest behind: " +
              (standing.stalled()
                   ? "it had acknowledged nothing of what it was sent for " +
                         std::to_string(standing.stalledMs) + " ms"
                   : "its oldest command waited " + std::to_string(standing.waitedMs) +
                         " ms for its acknowledgement and its acknowledgements came " +
                         std::to_string(standing.ackLagMs) + " ms after the commands' first sends" +
                         (standing.lateForMs == 0
                              ? std::string()
                              : ", late for " + std::to_string(standing.lateForMs) + " ms on end")) +
              " (it held " + std::to_string(standing.held) + " bytes, " + std::to_string(dropped) +
              " of them commands waiting for it)";
        break;
    case GiveUpReason::Stalled:
        why = "it stopped acknowledging what it is sent: its oldest command waited " +
              std::to_string(standing.stalledMs) + " ms for its acknowledgement, and " + std::to_string(dropped) +
              " bytes of commands waited for it, the most a client that takes nothing may have waiting";
        break;
    case GiveUpReason::Late:
        why = "it takes less than it is sent: " + std::to_string(lateBytes) +
              " bytes of what others sent it waited over " + std::to_string(SendQueuePolicy::LAG_MS / 1000) +
              " s for it (" + std::to_string(dropped) + " bytes of commands waited for it)";
        break;
    case GiveUpReason::IdsOutstanding:
        why = "it leaves one command unacknowledged while it takes the rest";
        break;
    case GiveUpReason::Unacknowledged:
        why = "a command went unacknowledged through all its resends";
        break;
    case GiveUpReason::Silent:
        why = "it stopped answering pings";
        break;
    case GiveUpReason::Pending:
        break;
    }
    return "Gave up client " + std::to_string(connection->getClientID()) + " (" +
           connection->getEndpoint().toString() + "): " + why;
}

std::vector<std::shared_ptr<Connection>> PacketHandler::acceptedConnections() const
{
    std::vector<std::shared_ptr<Connection>> accepted;
    acceptedConnections(accepted);
    return accepted;
}

void PacketHandler::acceptedConnections(std::vector<std::shared_ptr<Connection>>& out) const
{
    out.clear();
    std::shared_lock lock(m_ClientTableLock);
    out.reserve(static_cast<size_t>(std::max(m_AcceptedConnection.maxIndex() + 1, 0)) +
                m_AcceptedConnection.overflowSize());
    m_AcceptedConnection.forEach(
        [&](uint16_t id, Connection*)
        {
            if (const auto* entry = m_AcceptedConnection.findEntry(id))
                out.push_back(*entry);
        });
}

void PacketHandler::collectHolders(std::vector<HoldingConnection>& out, uint64_t now)
{
    for (const auto& connection : acceptedConnections())
        if (connection->wantsReview() && !connection->isGivenUp())
            out.push_back({connection->standing(now), connection, this});
}

bool PacketHandler::makeRoomFor(uint64_t fanOutBytes, bool heavy, FanOutReservation& reservation)
{
    if (!m_SendBudget->couldFit(fanOutBytes, heavy))
        return false;
    if (!m_SendBudget->reserve(fanOutBytes, heavy))
    {
        // With what the commands running meanwhile reserved: room they take is no room.
        const auto over = [fanOutBytes, heavy](uint64_t committed, uint64_t limit)
        { return committed + fanOutBytes > SendQueuePolicy::admissionLine(fanOutBytes, limit, heavy); };
        if (over(m_SendBudget->committed(), m_SendBudget->serverLimit()))
            shedFurthestBehind(false, fanOutBytes, heavy);
        if (over(SendQueuePolicy::processCommitted(), SendQueuePolicy::processLimit()))
            shedFurthestBehind(true, fanOutBytes, heavy);
        if (!m_SendBudget->reserve(fanOutBytes, heavy))
            return false;
    }
    reservation = FanOutReservation(m_SendBudget, fanOutBytes);
    return true;
}

void PacketHandler::shedOverBounds()
{
    if (m_SendBudget->isServerOver())
        shedFurthestBehind(false);
    if (SendQueuePolicy::isProcessOver())
        shedFurthestBehind(true);
}

void PacketHandler::shedFurthestBehind(bool processWide, uint64_t needed, bool heavy)
{
    const uint64_t limit = processWide ? SendQueuePolicy::processLimit() : m_SendBudget->serverLimit();
    const auto queued = [&]
    { return processWide ? SendQueuePolicy::processQueued() : m_SendBudget->queued(); };
    // Room for a command: with what the others running meanwhile reserved.
    const auto committed = [&]
    {
        if (needed == 0)
            return queued();
        return processWide ? SendQueuePolicy::processCommitted() : m_SendBudget->committed();
    };
    if (needed == 0)
    {
        // Below twice the bound only those that take nothing go, and a connection becomes one as
        // time passes: a look ten times a second (the timer's too) is enough, where one for every
        // command queued over the bound would sort a full house's connections each time.
        static std::atomic<uint64_t> processLook{0};
        static std::atomic<uint64_t> processLookQueued{0};
        std::atomic<uint64_t>& lastLook = processWide ? processLook : m_LastShedLook;
        std::atomic<uint64_t>& lastQueued = processWide ? processLookQueued : m_LastShedQueued;
        // The stamp carries a bit above the clock's 32, so that 0 is "never" at any time.
        constexpr uint64_t kLooked = uint64_t{1} << 32;
        const uint64_t now = getTimeMs();
        const uint64_t last = lastLook.load(std::memory_order_relaxed);
        const uint64_t held = queued();
        const bool looked = last != 0 && !spanPassed(now, last, TIMER_PERIOD_MS);
        // Over twice the bound a look may give up readers that take, but a look that kept them
        // all (holding nothing) is not made again for each packet a command queues after it:
        // that would sort the house's connections once a notice, under the server's lock, while
        // nobody reads the socket. Again once the queues grew by a 64th of the bound.
        if (looked && (held <= 2 * limit || held < lastQueued.load(std::memory_order_relaxed) + limit / 64))
            return;
        lastLook.store(now | kLooked, std::memory_order_relaxed);
        lastQueued.store(held, std::memory_order_relaxed);
    }
    // Logged once the locks below are released: the host's log callback may start or stop a
    // server, which takes the registry's lock.
    std::vector<std::pair<std::string, uint64_t>> lines;
    {
        // One shedding at a time: a sender that comes meanwhile finds the queues shed already (one
        // that needs room waits for it).
        static std::mutex sheddingLock;
        std::unique_lock shedding(sheddingLock, std::defer_lock);
        if (needed != 0)
            shedding.lock();
        else if (!shedding.try_lock())
            return;
        std::vector<HoldingConnection> candidates;
        // The registry's lock is held to the end: it keeps the other servers' handlers alive.
        std::unique_lock registry(handlerRegistryLock(), std::defer_lock);
        const uint64_t now = getTimeMs();
        if (processWide)
        {
            registry.lock();
            for (PacketHandler* handler : registeredHandlers())
                handler->collectHolders(candidates, now);
        }
        else
        {
            collectHolders(candidates, now);
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const HoldingConnection& a, const HoldingConnection& b)
                  { return SendQueuePolicy::givesUpBefore(a.standing, b.standing); });
        for (const HoldingConnection& candidate : candidates)
        {
            if (needed != 0 && committed() + needed <= SendQueuePolicy::admissionLine(needed, limit, heavy))
                break;
            if (!SendQueuePolicy::isGivenUpOver(candidate.standing, committed(), limit, needed, heavy))
                continue; // one that takes, or holds nothing
            std::string line =
                candidate.handler->markGivenUp(candidate.connection, GiveUpReason::FurthestBehind);
            if (!line.empty())
                lines.emplace_back(std::move(line), candidate.handler->m_ServerID);
        }
    }
    for (const auto& [line, serverID] : lines)
        logMessage(line, LogLevel_WARNING, kChannel, serverID);
}

void PacketHandler::endGivenUp()
{
    std::vector<std::shared_ptr<Connection>> ended;
    {
        std::lock_guard lock(m_GivenUpLock);
        ended.swap(m_GivenUp);
    }
    for (const auto& connection : ended)
    {
        if (!connection->isClosing())
        {
            if (connection->hasClientID())
                injectLost(*connection);
            else
                injectConnectFailed(*connection);
        }
        removeConnection(connection);
    }
}

void PacketHandler::fullSecondPass(uint64_t now)
{
    std::array<uint64_t, PACKET_TYPE_COUNT> packetsIn{}, bytesIn{}, packetsOut{}, bytesOut{};
    for (int t = 0; t < PACKET_TYPE_COUNT; ++t)
    {
        packetsIn[t] = m_PacketsReceived[t].exchange(0, std::memory_order_relaxed);
        bytesIn[t] = m_BytesReceived[t].exchange(0, std::memory_order_relaxed);
        packetsOut[t] = m_PacketsSent[t].exchange(0, std::memory_order_relaxed);
        bytesOut[t] = m_BytesSent[t].exchange(0, std::memory_order_relaxed);
    }
    const auto feed = [&](Connection& statistics)
    {
        std::lock_guard lock(statistics.getLock());
        for (uint8_t t = 0; t < PACKET_TYPE_COUNT; ++t)
        {
            if (packetsIn[t] != 0)
                statistics.addReceivedCounts(t, bytesIn[t], packetsIn[t]);
            if (packetsOut[t] != 0)
                statistics.countSent(t, bytesOut[t], packetsOut[t]);
        }
    };
    feed(*m_StatisticsConnection);
    Connection* global = VariableDefinitions::instance().getStatisticsConnection();
    if (global)
        feed(*global);
    m_StatisticsConnection->sampleBandwidth(now);
    if (global)
        global->sampleBandwidth(now);
    m_Seconds = (m_Seconds + 1) % 60;

    std::vector<std::shared_ptr<Connection>>& accepted = m_TimerConnections;
    acceptedConnections(accepted);
    // The pings go out together, after the pass, as a burst (Transmission::sendBurst): a
    // thousand clients cost a few dozen system calls a second instead of a thousand, and their
    // pongs are taken in a few calls instead of a wake-up each.
    std::vector<HeldDatagram>& pings = m_TimerPings;
    pings.reserve(accepted.size());
    for (const auto& connection : accepted)
    {
        if (const uint16_t clientID = connection->passSecond(now); clientID != 0)
        {
            sendPing(connection, clientID, pings);
            if (connection->getLostPingCount() > MAX_LOST_PINGS)
                giveUp(connection, GiveUpReason::Silent);
            else if (connection->isClosingExpired(now))
                removeConnection(connection);
        }
        else if (connection->isCommandTimeoutElapsed())
        {
            giveUp(connection, GiveUpReason::Pending);
        }
    }
    sendHeld(pings, true);
    accepted.clear(); // the connections are not kept alive until the next pass

    // A pending connection ends when it falls silent, and at the latest when its lifetime is
    // over; an accepted one only leaves this map when it falls silent here. Looked at under the
    // map's lock, as an eviction looks at them: only the pending ones that end are copied out (to
    // be given up outside the lock), and a full house's accepted ones cost a look each, not a
    // reference taken and dropped.
    auto& ending = m_TimerEndpoints;
    ending.clear();
    {
        std::lock_guard lock(m_EndpointLock);
        for (auto it = m_Endpoints.begin(); it != m_Endpoints.end();)
        {
            const auto current = it++;
            const std::shared_ptr<Connection>& connection = current->second.connection;
            if (!connection->hasClientID())
            {
                if (connection->isCommandTimeoutElapsed() || connection->isPendingLifetimeOver())
                    ending.push_back(connection);
            }
            else if (connection->isCommandTimeoutElapsed())
            {
                dropEndpointEntry(current);
            }
        }
    }
    for (const auto& connection : ending)
        giveUp(connection, GiveUpReason::Pending);
    ending.clear();
}

void PacketHandler::sendPing(const std::shared_ptr<Connection>& connection, uint16_t clientID,
                             std::vector<HeldDatagram>& batch)
{
    std::unique_ptr<OutgoingPacket> ping =
        OutgoingPacket::makePing(clientID, Connection::sendsControlUnencrypted());
    if (!ping->isUnencrypted())
    {
        sendPacketInternal(std::move(ping), PING, false, true, connection, &batch);
        return;
    }
    // What sendPacketInternal does with an unencrypted ping, with the connection's share under
    // one lock (Connection::preparePing).
    if (connection->isGivenUp())
        return;
    countSent(PING, ping->getPacketSize());
    Connection::PingStamp stamp;
    if (!connection->preparePing(ping->getPacketSize() + kOverhead, stamp))
        return;
    ping->setEndpoint(stamp.endpoint);
    ping->setSocketID(connection->getSocketID());
    ping->setPacketID(stamp.id.id);
    ping->setGeneration(stamp.id.generation);
    ping->setTag(stamp.fakeMAC.data());
    batch.push_back({std::move(ping), connection->getSocket(), stamp.destination, connection});
}

void PacketHandler::onTimerEvent(uint64_t nowMs)
{
    (void)nowMs;
    m_TimerEventsBegun.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t now = getTimeMs();
    if (!m_LastFullSecond || spanPassed(now, *m_LastFullSecond, 1000))
    {
        m_LastFullSecond = now;
        fullSecondPass(now);
    }
    for (;;)
    {
        ResendQueue::Resend resend = m_ResendQueue.nextResend(now);
        if (resend.gaveUp)
        {
            giveUp(resend.connection, GiveUpReason::Unacknowledged);
            continue;
        }
        if (!resend.packet)
            break;
        const uint8_t type = resend.packet->getType();
        sendPacketInternal(std::move(resend.packet), type, true, false, resend.connection);
        // What waited behind the commands presumed lost may go now.
        sendQueued(resend.connection);
    }
    reviewQueues(now);
    shedOverBounds();
    endGivenUp();
    m_TimerEventsDone.fetch_add(1, std::memory_order_release);
}

void PacketHandler::reviewQueues(uint64_t now)
{
    // The buffer stays from tick to tick (timer thread only): a pass allocates nothing. A quiet
    // process (no connection holds anything) is not looked at one by one.
    if (!Connection::anyReviewable())
        return;
    std::vector<std::shared_ptr<Connection>>& accepted = m_TimerConnections;
    // Only those with something to review are copied: the quiet ones of a full house cost a look
    // each under the table's lock, and no reference taken and dropped.
    {
        accepted.clear();
        std::shared_lock lock(m_ClientTableLock);
        m_AcceptedConnection.forEach(
            [&](uint16_t id, Connection* connection)
            {
                if (connection->isGivenUp() || !connection->wantsReview())
                    return;
                if (const auto* entry = m_AcceptedConnection.findEntry(id))
                    accepted.push_back(*entry);
            });
    }
    for (const auto& connection : accepted)
    {
        if (connection->isGivenUp())
            continue;
        switch (connection->reviewQueue(now))
        {
        case Connection::QueueVerdict::Stalled:
            giveUp(connection, GiveUpReason::Stalled);
            break;
        case Connection::QueueVerdict::Late:
            giveUp(connection, GiveUpReason::Late);
            break;
        case Connection::QueueVerdict::Keep:
            break;
        }
    }
    accepted.clear();
}

} // namespace xqj
