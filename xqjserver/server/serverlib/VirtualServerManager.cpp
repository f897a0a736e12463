/*
 * Keeps the map from server id to running virtual server and ticks its servers from a timer.
 * Creation layers the caller's properties over a shared template, builds the server without the
 * map lock, and publishes it in the map only after it started without error. Stopping reverses
 * this: the entry leaves the map under the lock, then the teardown runs outside it. Look-ups and
 * the tick work on shared references, so a server stopped meanwhile stays allocated until the last
 * holder lets go.
 */
#include "xqjserver/server/serverlib/VirtualServerManager.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/LibVersion.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/RandomNumber.h"
#include "xqjserver/common/ThreadHelper.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/DecodeManager.h"
#include "xqjserver/server/serverlib/ServerParser.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerState.h"
#include "xqjserver/server/serverlib/VoiceStreamer.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <thread>
#include <vector>

namespace xqj
{

// A null udpServer counts as a pool of one worker when the key exchange lane is sized.
// hardware_concurrency() may return 0 where the platform cannot tell the number of cores.
VirtualServerManager::VirtualServerManager(UDPServer* udpServer, const ::ServerLibFunctions& functions,
                                           ErrorCode& error)
    : PeriodicTimedTimer(TIMER_PERIOD_MS, "VirtualServerManager"), m_pUDPServer(udpServer),
      m_RandomGenerator(std::make_unique<RandomGenerator>()),
      m_KeyExchangeLane(KeyExchangeLane::placesForPool(udpServer != nullptr ? udpServer->getPoolSize() : 1,
                                                       std::thread::hardware_concurrency()),
                        MAX_QUEUED_KEY_EXCHANGES),
      m_Functions(std::make_unique<::ServerLibFunctions>(functions))
{
    initRandom(*m_RandomGenerator, nullptr, 0);

    m_InstanceVariables.setSize(1);
    m_InstanceVariables.registerUInt("PORT_START", 0, 0x1, 9987);
    m_InstanceVariables.setAsInt(
        0, VariableDefinitions::instance().getInstanceVariableAsInt(INSTANCE_DEFAULT_VOICE_PORT));

    registerVirtualServerVariables(m_ServerTemplate);
    (void)m_ServerTemplate.setAsString(VIRTUALSERVER_WELCOMEMESSAGE, "Halvox SDK Server");
    m_ServerTemplate.setAsUInt(VIRTUALSERVER_MAXCLIENTS, 32);
    (void)m_ServerTemplate.setAsString(VIRTUALSERVER_PLATFORM, getPlatformString());
    (void)m_ServerTemplate.setAsString(VIRTUALSERVER_VERSION, getVersionString());

    m_pServerParser = std::make_unique<ServerParser>(*this);

    // The voice output, only for a host that wants decoded voice: the streamer, then the decode
    // manager that feeds it (narrowband-only off, enhancer on).
    if (functions.onVoiceDataEvent != nullptr)
    {
        m_pVoiceStreamer = std::make_unique<VoiceStreamer>(functions);
        m_pDecodeManager = std::make_unique<DecodeManager>(m_pVoiceStreamer.get(), false, true);
        // The two refer to each other, so this link can only be set once both exist.
        m_pVoiceStreamer->setDecodeManager(m_pDecodeManager.get());
    }

    // Comes last, so that the tick finds the members above already built.
    setActive(true);
    error = ERROR_ok;
}

VirtualServerManager::~VirtualServerManager()
{
    // The servers hold the decode manager as a plain pointer and use this object's shared parts,
    // so they are stopped before any of those go.
    stopAllServers();
    // The tick runs an override that uses members of this class, so it is taken off before they
    // are destroyed.
    removeTimerEvent();
    m_pServerParser.reset();
    shutdownRandom(*m_RandomGenerator);
    m_pVoiceStreamer.reset();
    m_pDecodeManager.reset();
}

ErrorCode VirtualServerManager::addServer(uint64_t& serverID, const Variables& properties,
                                          const std::string& ip, int32_t port, const std::string& keyPair,
                                          uint32_t maxClients)
{
    // A refusal here leaves serverID unwritten and uses up no id.
    if (const ErrorCode error = VirtualServer::validateServerVariables(properties))
        return error;

    Variables serverProperties;
    {
        std::lock_guard lock(m_ServerListLock);
        // Incremented first, so the first server gets 1. A failed start still uses up its id: if 2
        // fails, the next server is 3.
        serverID = ++m_IdCounter;
        registerVirtualServerVariables(serverProperties);
        // The order decides who wins: the template goes in first, the caller's properties over it.
        serverProperties.applyChanges(m_ServerTemplate, VariableMask_All);
        serverProperties.applyChanges(properties, VariableMask_All);
        if (!serverProperties.isSet(VIRTUALSERVER_NAME))
            (void)serverProperties.setAsString(VIRTUALSERVER_NAME,
                                               m_ServerTemplate.getAsString(VIRTUALSERVER_NAME));
        // Set after the caller's properties, so creation time, platform, version and port cannot
        // be chosen through them. With port 0 the property holds 0 at this point.
        serverProperties.setAsUInt64(VIRTUALSERVER_CREATED, static_cast<uint64_t>(getUnixTime()));
        (void)serverProperties.setAsString(VIRTUALSERVER_PLATFORM, getPlatformString());
        (void)serverProperties.setAsString(VIRTUALSERVER_VERSION, getVersionString());
        serverProperties.setAsInt(VIRTUALSERVER_PORT, port);
    }

    // Built outside the map lock: two creations run side by side.
    ErrorCode error = ERROR_ok;
    auto server = std::make_shared<VirtualServer>(serverID, serverProperties, error, m_pUDPServer, this, port,
                                                  ip, false, keyPair, maxClients);
    if (error != ERROR_ok)
    {
        logMessage("addServer() failed to start VirtualServer, error: " + errorCodeToString(error),
                   LogLevel_ERROR, LOG_CHANNEL);
        return error; // the server nobody else has seen ends here, on this thread
    }

    std::lock_guard lock(m_ServerListLock);
    // Null when the host takes no decoded voice. Set before the emplace, as look-ups and the tick
    // can reach the server from then on.
    server->setDecodeManager(m_pDecodeManager.get());
    m_VirtualServerList.emplace(serverID, std::move(server));
    logMessage("addServer() VirtualServer(" + std::to_string(serverID) + ") started", LogLevel_INFO,
               LOG_CHANNEL);
    return ERROR_ok;
}

ErrorCode VirtualServerManager::stopServer(uint64_t serverID)
{
    // The teardown waits for the UDP workers and the timer thread to let go of the server; on
    // one of them (a host callback) it would wait for itself.
    if (ThreadHelper::isLibraryThread())
        return ERROR_currently_not_possible;

    std::shared_ptr<VirtualServer> server;
    {
        std::lock_guard lock(m_ServerListLock);
        const auto it = m_VirtualServerList.find(serverID);
        if (it == m_VirtualServerList.end())
            return ERROR_server_is_not_running;
        setVirtualServerState(serverID, VirtualServerState_ShuttingDown);
        // Moved out under the same lock as the look-up, so of two threads stopping one id only the
        // first gets the server; the other finds no entry and returns ERROR_server_is_not_running.
        server = std::move(it->second);
        m_VirtualServerList.erase(it);
    }
    // Run without the map lock, so look-ups and creations of other servers are not held up by a
    // long teardown.
    server->shutdown();
    // Dropped here or by the last holder; the destructor only frees.
    return ERROR_ok;
}

std::shared_ptr<VirtualServer> VirtualServerManager::getServer(uint64_t serverID)
{
    // The caller gets its own reference, which keeps the object allocated but not running:
    // stopServer() may shut it down at any moment after this returns.
    std::lock_guard lock(m_ServerListLock);
    const auto it = m_VirtualServerList.find(serverID);
    return it == m_VirtualServerList.end() ? nullptr : it->second;
}

void VirtualServerManager::getServerList(std::set<uint64_t>& set)
{
    XQJ_ASSERT(set.empty(), LOG_CHANNEL);
    std::lock_guard lock(m_ServerListLock);
    for (const auto& entry : m_VirtualServerList)
        if (getVirtualServerState(entry.first) != VirtualServerState_ShuttingDown)
            set.insert(entry.first);
}

void VirtualServerManager::stopAllServers()
{
    // The ids are copied because stopServer() erases from the map, which would break a loop over
    // it, and because its teardown must not run under this lock.
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(m_ServerListLock);
        for (const auto& entry : m_VirtualServerList)
            ids.push_back(entry.first);
    }
    for (uint64_t id : ids)
        (void)stopServer(id);
    std::lock_guard lock(m_ServerListLock);
    // Holds only if no server was added since the ids were copied and the caller is not a library
    // thread, where stopServer() refuses.
    XQJ_ASSERT(m_VirtualServerList.size() == 0, LOG_CHANNEL);
}

void VirtualServerManager::onTimerEvent(uint64_t nowMs)
{
    std::set<uint64_t> ids;
    getServerList(ids);
    for (uint64_t id : ids)
    {
        if (getVirtualServerState(id) != VirtualServerState_Running)
            continue;
        // Looked up again, as the server may have been stopped since the list was made. The
        // reference held here keeps it allocated through the calls below.
        if (const auto server = getServer(id))
        {
            server->checkTalkerTimeouts(nowMs);
            // Also driven by the timer, so that an answer waiting for command budget or for its
            // reader goes on even when no acknowledgement arrives to continue it.
            server->continuePacedAnswers();
            server->flushTargetCache(nowMs);
            server->flushOpeningReports();
            server->flushHeldBackReport();
        }
    }
}

} // namespace xqj
