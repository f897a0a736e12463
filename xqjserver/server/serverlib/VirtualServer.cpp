/*
 * Carries one virtual server from its construction to its end and gives its operations their
 * shared services: lookups, packet sending, log names and command limits. The constructor needs
 * the key pair before it hashes a password, then builds the channels and the packet handler, and
 * binds the socket last. A stop runs the other way: clients are told, their connections get time
 * to end, the transport lets go of the handler, and the destructor clears the rest. m_ServerMutex
 * guards the model, the properties and the handler, and methods take it again while holding it;
 * the tally of held back commands has its own lock.
 */
#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/KeyManager.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/ThreadHelper.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/Utf8Helpers.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/ChanClientsCache.h"
#include "xqjserver/server/serverlib/ServerParser.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/VirtualServerState.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace xqj
{

namespace
{
// Guards the tests' overrides of the key exchange limits and their clock.
std::mutex& handshakeLimitsOverrideLock()
{
    // Local to the function, so it exists from its first use on, whatever order the statics of
    // other files are built in.
    static std::mutex lock;
    return lock;
}
std::optional<HandshakeLimiter::Settings>& handshakeLimitsOverride()
{
    // Empty means no override: the limits then come from the instance variables.
    static std::optional<HandshakeLimiter::Settings> limits;
    return limits;
}
HandshakeLimiter::Clock& handshakeClockOverride()
{
    static HandshakeLimiter::Clock clock;
    return clock;
}

// A stop looks at the client table about 20 times a second, so it goes on within some 50 ms of the
// last connection's end.
constexpr uint32_t kPollMs = 50;

// Tests: a stop ends its clients' connections without waiting for their last words.
std::atomic<bool> stopsSkipTheWait{false};

int32_t clampedClientCount(uint32_t maxClients)
{
    // The property is unsigned, the tables take a signed count: 4294967295 becomes 2147483647
    // here, where a plain cast would give -1.
    return static_cast<int32_t>(std::min<uint32_t>(maxClients, std::numeric_limits<int32_t>::max()));
}

} // namespace

// Failure is reported through error, so the caller must read it before using the server. An early
// return leaves later members empty, which is why the accessors and the destructor test the model
// and the handler for null.
VirtualServer::VirtualServer(uint64_t serverID, const Variables& properties, ErrorCode& error,
                             UDPServer* transmission, VirtualServerManager* manager, int32_t port,
                             const std::string& ip, bool noNetwork, const std::string& keyPair,
                             uint32_t maxClients)
    : m_Properties(properties), m_ServerID(serverID), m_Port(port), m_pTransmission(transmission),
      m_pManager(manager),
      m_ClientDownloadUrl(
          VariableDefinitions::instance().getInstanceVariables().getAsString(INSTANCE_CLIENT_DOWNLOAD_URL))
{
    error = ERROR_ok;
    // initKeyPair and start lock this mutex again on the same thread, so it has to stay recursive.
    std::lock_guard lock(m_ServerMutex);

    // Only ever raises the value: a configured minimum below the built-in one is lifted to it, a
    // higher one is kept.
    if (m_Properties.getAsUInt64(VIRTUALSERVER_MIN_CLIENT_VERSION) < MIN_CLIENT_VERSION)
        m_Properties.setAsUInt64(VIRTUALSERVER_MIN_CLIENT_VERSION, MIN_CLIENT_VERSION);

    m_ConnectionInfoRequests.resize(8);

    const VariableDefinitions& definitions = VariableDefinitions::instance();
    HandshakeLimiter::Settings limits;
    limits.perAddressPerSecond = static_cast<uint32_t>(
        definitions.getInstanceVariables().getAsUInt64(INSTANCE_HANDSHAKES_PER_SECOND_PER_ADDRESS));
    limits.perServerPerSecond =
        static_cast<uint32_t>(definitions.getInstanceVariables().getAsUInt64(INSTANCE_HANDSHAKES_PER_SECOND));
    HandshakeLimiter::Clock clock;
    {
        // In a block of its own, so the override lock is free again before the limiter is built.
        // An override replaces both limits together.
        std::lock_guard overrideLock(handshakeLimitsOverrideLock());
        if (handshakeLimitsOverride())
            limits = *handshakeLimitsOverride();
        clock = handshakeClockOverride();
    }
    // The callbacks keep a bare pointer to this server, which works because the server owns the
    // limiter. They build their text from their arguments and log reads only the server id, so
    // they need no server lock.
    m_pHandshakeLimiter = std::make_unique<HandshakeLimiter>(
        limits, std::move(clock),
        [this](uint64_t droppedSinceReport, uint64_t droppedTotal)
        {
            log("dropped " + std::to_string(droppedSinceReport) +
                    " connection openings over the key exchange rate limit (" + std::to_string(droppedTotal) +
                    " since the server started)",
                LogLevel_WARNING);
        },
        [this](uint64_t refusedSinceReport, uint64_t refusedTotal)
        {
            log("refused " + std::to_string(refusedSinceReport) +
                    " connection openings: every pending connection place is taken (" +
                    std::to_string(refusedTotal) + " since the server started)",
                LogLevel_WARNING);
        });

    // Has to come before the password below: hashWithServerKey mixes the stored key pair in, and a
    // hash made before a new pair is generated would no longer match afterwards.
    error = initKeyPair(keyPair);
    if (error != ERROR_ok)
        return;

    // 0 keeps the configured maximum. Set before the value is read again to size the packet
    // handler and the caches.
    if (maxClients != 0)
        m_Properties.setAsUInt(VIRTUALSERVER_MAXCLIENTS, maxClients);

    // A password given in clear is turned into its stored form once; a stored one (flag set) or
    // the stored form of the empty text stays as it is.
    const std::string password = m_Properties.getAsString(VIRTUALSERVER_PASSWORD);
    if (!m_Properties.getAsBool(VIRTUALSERVER_FLAG_PASSWORD) && !password.empty() &&
        password != hashWithServerKey(""))
    {
        // Hashed twice, first alone and then with the key pair appended, so a comparison with the
        // stored form has to start from hashPassword of the clear text. The flag set next keeps a
        // later start from hashing the result again.
        m_Properties.setAsString(VIRTUALSERVER_PASSWORD, hashWithServerKey(hashPassword(password)));
        m_Properties.setAsBool(VIRTUALSERVER_FLAG_PASSWORD, true);
    }

    m_ForcedSilenceMinClients.exchange(
        m_Properties.getAsUInt(VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE));
    const uint32_t expectedClients = m_Properties.getAsUInt(VIRTUALSERVER_MAXCLIENTS);

    // Gets this server while it is still being constructed, so what the model may ask of it, such
    // as properties and keys, has to be set up above.
    m_pChanClients = std::make_unique<ChanClients>(this, error);
    if (error != ERROR_ok)
    {
        log("VirtualServer() " + errorCodeToString(error) + " after initializing channels", LogLevel_ERROR);
        return;
    }

    deleteEmptyTemporaryChannels(0);
    deleteSemiPermanentChannels();
    applyCodecEncryptionMode();

    // Overwrites whatever id the given property set carried.
    m_Properties.setAsUInt64(VIRTUALSERVER_ID, m_ServerID);
    m_CreatedTime = getUnixTime();

    // Such a server has no packet handler: packets to its clients are dropped, getLocalPort gives
    // 0, and shutdown has no connections to wait for.
    if (noNetwork)
    {
        setVirtualServerState(m_ServerID, VirtualServerState_NoNetwork);
        log("listening on <virtual>", LogLevel_INFO);
        return;
    }
    // Made before start, which registers it with the socket as the receiver. It is shared so that
    // a sender can keep it alive after letting go of the server lock.
    m_pPacketHandler = std::make_shared<PacketHandler>(m_pTransmission, &m_pManager->getServerParser(),
                                                       m_ServerID, clampedClientCount(expectedClients));
    // If binding fails the state never becomes running, and the handler stays for the destructor
    // to take down.
    error = start(port, ip);
    if (error == ERROR_ok)
        setVirtualServerState(m_ServerID, VirtualServerState_Running);
}

VirtualServer::~VirtualServer()
{
    setVirtualServerState(m_ServerID, VirtualServerState_ShuttingDown);

    // Only a server that never ran through shutdown (one whose start failed, which nobody else
    // ever reached) still has clients or a packet handler here.
    std::shared_ptr<PacketHandler> handler;
    {
        std::lock_guard lock(m_ServerMutex);
        dropAllClients();
        handler = std::move(m_pPacketHandler);
    }
    if (handler)
    {
        // Called without the server lock, because it waits for workers inside the handler, and one
        // of those may itself be waiting for that lock.
        m_pTransmission->removeReceiver(handler.get());
        handler.reset();
    }

    {
        std::lock_guard lock(m_ServerMutex);
        // The model goes while the caches can still take its last notes.
        m_pChanClients.reset();
        m_pKeyManager.reset();
    }
    m_ChanClientCacheMap.clear();

    // The log is closed last, since the line before still writes to it.
    removeVirtualServerState(m_ServerID);
    log("stopped", LogLevel_INFO);
    closeLog(m_ServerID);
}

// A key pair passed in wins over the stored one; with neither, a new pair is generated and stored,
// so the server keeps its identity the next time these properties are used.
ErrorCode VirtualServer::initKeyPair(const std::string& keyPair)
{
    std::lock_guard lock(m_ServerMutex);
    if (!keyPair.empty())
        m_Properties.setAsString(VIRTUALSERVER_KEYPAIR, keyPair);

    const std::string stored = m_Properties.getAsString(VIRTUALSERVER_KEYPAIR);
    if (!stored.empty())
    {
        ErrorCode error = ERROR_ok;
        m_pKeyManager = std::make_unique<KeyManager>(stored, error);
        // Leaves before the unique identifier is derived, so a pair that does not load never
        // changes it.
        if (error != ERROR_ok)
            return error;
    }
    else
    {
        m_pKeyManager = std::make_unique<KeyManager>(m_pManager->getRandomGenerator());
        m_Properties.setAsString(VIRTUALSERVER_KEYPAIR, m_pKeyManager->getPrivateKey());
    }
    // Derived anew each time, so the identifier always fits the key in use, whatever the
    // properties held.
    m_Properties.setAsString(VIRTUALSERVER_UNIQUE_IDENTIFIER, hashPassword(m_pKeyManager->getPublicKey()));
    return ERROR_ok;
}

ErrorCode VirtualServer::start(int32_t port, const std::string& ip)
{
    std::lock_guard lock(m_ServerMutex);
    // Stays -1 for a port out of range, so that case and a failed bind share one error path.
    int32_t socketID = -1;
    // The range is tested before the cast: 70000 would otherwise be cut to 4464 and open a port
    // nobody asked for.
    if (port >= 0 && port <= UINT16_MAX)
        socketID = m_pTransmission->addSocket(m_pPacketHandler.get(), ip, static_cast<uint16_t>(port), false);
    if (socketID < 0)
    {
        // The address is written this way whatever was asked for: operators search for it.
        log("bind failed on 0.0.0.0:" + std::to_string(m_Port), LogLevel_ERROR);
        return ERROR_unable_to_bind_network_port;
    }
    m_SocketID = socketID;
    log("listening on " + ip + ":" + std::to_string(m_Port), LogLevel_INFO);

    // emplace does not replace an entry, so a leftover cache would stay in use beside the new
    // model.
    XQJ_ASSERT(m_ChanClientCacheMap.empty(), LOG_CHANNEL);
    std::vector<uint32_t> workers;
    m_pTransmission->getWorkerThreadIDs(workers);
    const int32_t clients = clampedClientCount(m_Properties.getAsUInt(VIRTUALSERVER_MAXCLIENTS));
    // One cache for each transport worker, keyed by its thread id. The socket is open already, but
    // the server lock is held until all of them exist, so work that needs the lock cannot find the
    // map half filled.
    for (uint32_t worker : workers)
        m_ChanClientCacheMap.emplace(
            worker, std::make_unique<ChanClientsCache>(this, m_pChanClients.get(), worker, clients));
    return ERROR_ok;
}

// Runs once; a second caller returns at once, even while the first is still waiting for the
// clients. It must not be called with the server lock held, as it waits for workers that may need
// that lock.
void VirtualServer::shutdown()
{
    {
        // Test and set happen under one lock, so of two callers at the same moment only one goes
        // on.
        std::lock_guard lock(m_ServerMutex);
        if (m_ShutDown)
            return;
        m_ShutDown = true;
    }
    setVirtualServerState(m_ServerID, VirtualServerState_ShuttingDown);

    // Every client hears why, alone: the notice closes its connection once it is acknowledged.
    {
        std::lock_guard lock(m_ServerMutex);
        if (m_pChanClients)
        {
            // The ids are copied first, because each pass deletes a client from the list they come
            // from.
            std::vector<uint16_t> ids;
            m_pChanClients->getClientIDList(ids);
            for (uint16_t id : ids)
            {
                const Client* client = findClient(id);
                XQJ_ASSERT(client != nullptr, LOG_CHANNEL);
                ParamBuilder reason;
                reason.addString("reasonmsg", "Server Shutdown!");
                (void)clientDisconnected(id, client->getChannelID(), REASON_SERVER_SHUTDOWN,
                                         reason.toString(), true);
                // Deleted only after the notice, which still needs the client's channel; also,
                // sendPacketToClient drops packets for a client that is no longer in the list.
                m_pChanClients->delClient(id);
            }
        }
    }

    std::shared_ptr<PacketHandler> handler;
    {
        std::lock_guard lock(m_ServerMutex);
        handler = m_pPacketHandler;
    }
    if (!handler)
        return;

    // The transport ends each closing connection when its notice is acknowledged, or gives it up
    // after 5 s; a client that never answers costs this wait, nothing more.
    const ElapsedTimer waited(true);
    // Waits without the server lock, so workers can go on handling what the clients still send.
    // The test switch is read on every round and so also ends a wait that has begun.
    while (!handler->isClientTableEmpty() && !waited.hasElapsed(STOP_WAIT_MS) && !stopsSkipTheWait)
        ThreadHelper::sleep(kPollMs);

    // No worker is inside the handler once this returns, so no command can reach this server
    // through it any more.
    m_pTransmission->removeReceiver(handler.get());
    {
        // Once the member is empty no further copy of the handler can be taken from it, so the use
        // count read below can only fall to the one held here.
        std::lock_guard lock(m_ServerMutex);
        dropAllClients(); // logged in during the wait: they hear nothing more from this server
        m_pPacketHandler.reset();
    }
    // Sends that took the handler before it was cleared finish first; then the handler, whose
    // destructor waits for its own timer pass, goes here and not on their threads.
    while (handler.use_count() > 1)
        std::this_thread::yield();
    handler.reset();
}

void VirtualServer::dropAllClients()
{
    // Deletes the clients without a word to them. Both the stop and the destructor come here, so
    // it accepts a missing model and a second call.
    std::lock_guard lock(m_ServerMutex);
    if (!m_pChanClients)
        return;
    std::vector<uint16_t> ids;
    m_pChanClients->getClientIDList(ids);
    for (uint16_t id : ids)
        m_pChanClients->delClient(id);
    // Takes the first entry again each time, so the loop ends only because endChannelListing
    // removes the entry it is given.
    while (!m_ChannelListings.empty())
        endChannelListing(m_ChannelListings.begin()->first);
    m_Subscribings.clear();
}

// The server never deletes this object, so it has to stay alive for as long as it is set here.
void VirtualServer::setDecodeManager(DecodeManager* decodeManager)
{
    std::lock_guard lock(m_ServerMutex);
    m_pDecodeManager = decodeManager;
}

DecodeManager* VirtualServer::getDecodeManager()
{
    // Read atomically and without the server lock, so a caller never waits for a long operation to
    // get it.
    return m_pDecodeManager.load();
}

// ---------------------------------------------------------------------------------------------
// Property sets

ErrorCode VirtualServer::validateServerVariables(const Variables& properties)
{
    const auto text = [&](uint64_t index) { return properties.getAsString(index); };
    // Validity comes before length, since characters can only be counted in valid UTF-8. The limit
    // is in characters: a name of 64 two-byte letters takes 128 bytes and still passes.
    const auto checkText = [&](uint64_t index, size_t maxCharacters) -> ErrorCode
    {
        const std::string value = text(index);
        if (!isValidUtf8(value))
            return ERROR_parameter_convert;
        if (utf8Length(value) > maxCharacters)
            return ERROR_parameter_invalid_size;
        return ERROR_ok;
    };

    if (const ErrorCode error = checkText(VIRTUALSERVER_NAME, 64))
        return error;
    // Measured in bytes, unlike the texts around it: 600 two-byte letters are 1200 bytes and are
    // refused.
    if (text(VIRTUALSERVER_WELCOMEMESSAGE).size() > 1024)
        return ERROR_parameter_invalid_size;
    if (const ErrorCode error = checkText(VIRTUALSERVER_HOSTMESSAGE, 200))
        return error;
    if (const ErrorCode error = checkText(VIRTUALSERVER_HOSTBUTTON_TOOLTIP, 50))
        return error;

    // Takes the conversion errors of the numbers below; what is judged is the value that comes
    // back, not whether it converted.
    ErrorCode ignored = ERROR_ok;
    const int32_t securityLevel = properties.getAsInt(VIRTUALSERVER_NEEDED_IDENTITY_SECURITY_LEVEL, &ignored);
    if (securityLevel > 128 || securityLevel < 0)
        return ERROR_parameter_invalid_size;
    const int32_t bannerInterval = properties.getAsInt(VIRTUALSERVER_HOSTBANNER_GFX_INTERVAL, &ignored);
    // 0 and 60 both pass, and only the intervals between them are refused.
    if (bannerInterval >= 1 && bannerInterval <= 59)
        return ERROR_parameter_invalid_size;
    // Points that never drain refuse every client's every command after its first burst; a block
    // of 0 turns the budget off, one below it would never let a command through.
    if (properties.getAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_TICK_REDUCE, &ignored) <= 0 ||
        properties.getAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK, &ignored) < 0)
        return ERROR_parameter_invalid_size;
    // Compared only when the set holds both values, so a set with just one of them passes here.
    // Equal values are allowed: 32 reserved of 32 pass, 33 do not.
    if (properties.isSet(VIRTUALSERVER_MAXCLIENTS) && properties.isSet(VIRTUALSERVER_RESERVED_SLOTS) &&
        properties.getAsUInt64(VIRTUALSERVER_RESERVED_SLOTS, &ignored) >
            properties.getAsUInt64(VIRTUALSERVER_MAXCLIENTS, &ignored))
        return ERROR_parameter_invalid_size;
    if (text(VIRTUALSERVER_HOSTBANNER_GFX_URL).size() > 2000)
        return ERROR_parameter_invalid_size;
    return ERROR_ok;
}

// Unlike the validation, this changes the given set, and of its texts only these two.
void VirtualServer::normalizeServerVariables(Variables& properties)
{
    cleanTextVariable(properties, VIRTUALSERVER_NAME, true, false);
    cleanTextVariable(properties, VIRTUALSERVER_WELCOMEMESSAGE, false, false);
}

// ---------------------------------------------------------------------------------------------
// Accessors

uint64_t VirtualServer::getServerID()
{
    std::lock_guard lock(m_ServerMutex);
    return m_ServerID;
}

// The bare pointer keeps nothing alive: shutdown may release the handler as soon as the lock is
// free, which is why sendPacketToClient takes a shared copy instead.
PacketHandler* VirtualServer::getPacketHandler()
{
    std::lock_guard lock(m_ServerMutex);
    return m_pPacketHandler.get();
}

uint16_t VirtualServer::getLocalPort()
{
    std::lock_guard lock(m_ServerMutex);
    // Asks the socket and not m_Port, which holds only the port that was asked for. 0 means there
    // is no packet handler.
    return m_pPacketHandler ? m_pTransmission->getLocalPort(m_SocketID) : 0;
}

// Takes no lock itself: the caller holds the server lock for the lookup and for as long as it uses
// the result. Null stands for an unknown id as well as for a missing model.
Channel* VirtualServer::findChannel(uint64_t channelID) const
{
    return m_pChanClients ? m_pChanClients->findChannel(channelID) : nullptr;
}

Client* VirtualServer::findClient(uint16_t clientID) const
{
    return m_pChanClients ? m_pChanClients->findClient(clientID) : nullptr;
}

VirtualServer::TableSizes VirtualServer::getTableSizes()
{
    // One lock for the whole reading, so the model cannot be replaced between two sizes. A missing
    // handler or model leaves its sizes at their initial values.
    std::lock_guard lock(m_ServerMutex);
    TableSizes sizes;
    if (m_pPacketHandler)
    {
        sizes.endpoints = m_pPacketHandler->getEndpointMapSize();
        sizes.pending = m_pPacketHandler->getPendingCount();
        sizes.accepted = m_pPacketHandler->getAcceptedCount();
        sizes.resendQueue = m_pPacketHandler->getResendQueueSize();
    }
    if (m_pChanClients)
    {
        sizes.clients = m_pChanClients->getClientListSize();
        sizes.deadClients = m_pChanClients->getDeadClientCount();
        sizes.nicknames = m_pChanClients->getNicknameCount();
        sizes.identityRecord = m_pChanClients->getClientIDCache().size();
    }
    sizes.talkers = m_Talkers.size();
    for (const auto& requests : m_ConnectionInfoRequests)
        sizes.connectionInfoRequests += requests.size();
    sizes.targetSets = m_TargetSets.size();
    sizes.notedChanges = m_ChanClientsCacheList.getNotedCount();
    // Needs no null test, unlike the parts above: the constructor builds the limiter before its
    // first early return.
    sizes.handshakeAddresses = m_pHandshakeLimiter->trackedAddresses();
    return sizes;
}

void VirtualServer::getClientList(std::vector<uint16_t>& list)
{
    std::lock_guard lock(m_ServerMutex);
    // Without a model the caller's list is left as it was.
    if (m_pChanClients)
        m_pChanClients->getClientIDList(list);
}

void VirtualServer::getChannelList(std::vector<uint64_t>& list)
{
    std::lock_guard lock(m_ServerMutex);
    if (m_pChanClients)
        m_pChanClients->getChannelIDList(list);
}

std::string VirtualServer::getPropertyAsString(uint64_t index)
{
    std::lock_guard lock(m_ServerMutex);
    return m_Properties.getAsString(index);
}

// ---------------------------------------------------------------------------------------------
// Services of the operations

std::unique_ptr<OutgoingResendingPacket> VirtualServer::makeCommandPacket(const ParamBuilder& builder,
                                                                          uint16_t clientID)
{
    const std::string text = builder.toString();
    // Null for an empty builder is a valid result: sendPacketToClient accepts it and sends
    // nothing, so callers need no test of their own.
    if (text.empty())
        return nullptr;
    return std::make_unique<OutgoingResendingPacket>(text, clientID, COMMAND);
}

std::unique_ptr<OutgoingResendingPacket> VirtualServer::makeCommandLowPacket(const ParamBuilder& builder,
                                                                             uint16_t clientID)
{
    // Differs from makeCommandPacket only in the packet type, and an empty builder gives null here
    // too.
    const std::string text = builder.toString();
    if (text.empty())
        return nullptr;
    return std::make_unique<OutgoingResendingPacket>(text, clientID, COMMAND_LOW);
}

// One value for each thread, so workers that handle commands of different clients do not mix up
// their senders; 0 means no command is being handled.
thread_local uint16_t VirtualServer::s_CommandSender = 0;

void VirtualServer::markOwnAnswer(OutgoingResendingPacket& command)
{
    // While the sender is 5, a packet to client 5 is marked as its own answer and one to client 6
    // is not. The test for 0 keeps packets with client id 0 from matching outside a command.
    if (s_CommandSender != 0 && command.getClientID() == s_CommandSender)
        command.setOwnAnswer();
}

void VirtualServer::sendPacketToClient(std::unique_ptr<OutgoingPacket> packet)
{
    if (!packet)
        return;
    // Only resending packets can carry the mark; other kinds go on unmarked.
    if (auto* command = dynamic_cast<OutgoingResendingPacket*>(packet.get()))
        markOwnAnswer(*command);
    // Every client of this server is reached through the server's one packet handler.
    std::shared_ptr<PacketHandler> handler;
    {
        // The lookup and the copy of the handler share one lock, and the send follows after it is
        // released. A packet whose client is gone is destroyed here without an error.
        std::lock_guard lock(m_ServerMutex);
        if (findClient(packet->getClientID()) == nullptr)
            return;
        handler = m_pPacketHandler;
    }
    if (handler)
        handler->sendPacket(std::move(packet));
}

void VirtualServer::resetClientIdleTime(uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    if (m_pChanClients)
        (void)m_pChanClients->resetClientIdleTime(clientID);
}

std::string VirtualServer::hashWithServerKey(const std::string& text)
{
    std::lock_guard lock(m_ServerMutex);
    // The key pair is part of the hash, so stored results are comparable only while the server
    // keeps the same pair.
    return hashPassword(text + m_Properties.getAsString(VIRTUALSERVER_KEYPAIR));
}

std::string VirtualServer::getClientLogName(const Client* client)
{
    // Null stands for the server itself, so an action without a client can be logged through the
    // same call.
    if (client == nullptr)
        return quoteString("server") + "(id:0)";
    return quoteString(client->getVariables().getAsString(CLIENT_NICKNAME)) +
           "(id:" + std::to_string(client->getLogID()) + ")";
}

std::string VirtualServer::getChannelLogName(const Channel* channel)
{
    // A missing channel gets a placeholder, so the caller can still write its log line.
    if (channel == nullptr)
        return quoteString("<error>") + "(id:<error>)";
    return quoteString(channel->getAsString(CHANNEL_NAME)) +
           "(id:" + std::to_string(channel->getChannelID()) + ")";
}

std::string VirtualServer::getChannelLogName(uint64_t channelID)
{
    // Held until the text is finished, so the channel cannot be deleted between the lookup and the
    // reading of its name.
    std::lock_guard lock(m_ServerMutex);
    return getChannelLogName(findChannel(channelID));
}

void VirtualServer::updateServerCounters()
{
    std::lock_guard lock(m_ServerMutex);
    // The counters are as fresh as the last call, so call this before reading them. Created at
    // 1000 and read at 1600, the uptime is 600 seconds.
    m_Properties.setAsUInt64(VIRTUALSERVER_UPTIME, static_cast<uint64_t>(getUnixTime() - m_CreatedTime));
    if (!m_pChanClients)
        return;
    m_Properties.setAsUInt(VIRTUALSERVER_CLIENTSONLINE,
                           static_cast<uint32_t>(m_pChanClients->getClientCount()));
    m_Properties.setAsUInt(VIRTUALSERVER_CHANNELSONLINE,
                           static_cast<uint32_t>(m_pChanClients->getChannelCount()));
}

// Works only on servers constructed afterwards, as each one copies the limits once. Null removes
// the override.
void VirtualServer::overrideHandshakeLimitsForTest(const HandshakeLimiter::Settings* limits)
{
    std::lock_guard lock(handshakeLimitsOverrideLock());
    handshakeLimitsOverride() = limits ? std::optional(*limits) : std::nullopt;
}

void VirtualServer::stopWithoutWaitForTest(bool without)
{
    stopsSkipTheWait = without;
}

void VirtualServer::overrideHandshakeClockForTest(HandshakeLimiter::Clock clock)
{
    std::lock_guard lock(handshakeLimitsOverrideLock());
    // Copied by each server when it is constructed, so a running server keeps its clock.
    handshakeClockOverride() = std::move(clock);
}

void VirtualServer::log(const std::string& message, TLogLevel level) const
{
    logMessage(message, level, LOG_CHANNEL, m_ServerID);
}

// The first refusal is logged at once; later ones are collected and reported together when the
// period has passed.
void VirtualServer::noteCommandHeldBack(uint16_t clientID)
{
    std::string line;
    {
        std::lock_guard lock(m_HeldBackLock);
        ++m_HeldBackTotal;
        const auto it = m_HeldBackClients.find(clientID);
        // Limits the table and the length of the report: once it is full, a client already in it
        // is still counted by name, and a new one goes into the common count.
        if (it != m_HeldBackClients.end() || m_HeldBackClients.size() < HELD_BACK_NAMED)
            ++m_HeldBackClients[clientID];
        else
            ++m_HeldBackUnnamed;
        const uint64_t now = getTimeMs();
        // The flag marks that no report was made yet, which a time of 0 could not tell apart from
        // a real one. The period is in microseconds and the clock in milliseconds, hence the
        // division.
        if (!m_HeldBackReported || spanPassed(now, m_HeldBackReportAt, DropTally::REPORT_PERIOD_US / 1000))
            line = takeHeldBackReport(now);
    }
    // Written after the tally's lock is released, so other threads can count while the log is
    // being written.
    if (!line.empty())
        log(line, LogLevel_WARNING);
}

// Reports what was counted after the last line when no further refusal comes to trigger it, so it
// has to be called from time to time.
void VirtualServer::flushHeldBackReport()
{
    std::string line;
    {
        std::lock_guard lock(m_HeldBackLock);
        const uint64_t now = getTimeMs();
        // Testing the named clients is enough: others are counted only once that table is full.
        if (!m_HeldBackClients.empty() &&
            spanPassed(now, m_HeldBackReportAt, DropTally::REPORT_PERIOD_US / 1000))
            line = takeHeldBackReport(now);
    }
    if (!line.empty())
        log(line, LogLevel_WARNING);
}

// The caller holds m_HeldBackLock. Two refusals of client 3, one of client 7 and four unnamed ones
// give "refused 7" and "client 3 2; client 7 1; other clients 4".
std::string VirtualServer::takeHeldBackReport(uint64_t now)
{
    uint64_t refused = m_HeldBackUnnamed;
    std::string who;
    for (const auto& [clientID, count] : m_HeldBackClients)
    {
        refused += count;
        who += who.empty() ? "" : "; ";
        who += "client " + std::to_string(clientID) + " " + std::to_string(count);
    }
    if (m_HeldBackUnnamed != 0)
        who += "; other clients " + std::to_string(m_HeldBackUnnamed);
    // Starts the next period from zero; only the total since the start is kept.
    m_HeldBackClients.clear();
    m_HeldBackUnnamed = 0;
    m_HeldBackReported = true;
    m_HeldBackReportAt = now;
    return "refused " + std::to_string(refused) +
           " client commands, as what they may send every client does not fit in the send queues: " + who + " (" +
           std::to_string(m_HeldBackTotal) + " since the server started)";
}

bool VirtualServer::takeCommandTurn(uint16_t clientID, Connection& connection, uint32_t points)
{
    int32_t reduce = 0;
    int32_t block = 0;
    {
        // Both values are read under one lock, so they belong to the same settings, and the lock
        // is free again before the connection is asked.
        std::lock_guard lock(m_ServerMutex);
        reduce = m_Properties.getAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_TICK_REDUCE);
        block = m_Properties.getAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK);
    }
    bool firstRefusal = false;
    // Negative values become 0 before the cast, as -1 would turn into 4294967295 points.
    const bool taken =
        connection.takeCommandPoints(getTimeMs(), points, static_cast<uint32_t>(std::max(reduce, 0)),
                                     static_cast<uint32_t>(std::max(block, 0)), firstRefusal);
    // Only the refusal that the connection marks as first is logged, so a flood of commands does
    // not become a flood of log lines.
    if (firstRefusal)
        log("client " + std::to_string(clientID) + " sends commands faster than " + std::to_string(reduce) +
                " points a second beyond a burst of " + std::to_string(block) +
                ": the rest are refused as flooding",
            LogLevel_WARNING);
    return taken;
}

} // namespace xqj
