#pragma once

#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/TimerThread.h"
#include "xqjserver/common/Variables.h"
#include "xqjserver/server/serverlib/KeyExchangeLane.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// The host's callback record, from xqjserver_api.h (whose C names would clash with the
// library's own here).
struct ServerLibFunctions;

namespace xqj
{

class DecodeManager;
class ServerParser;
class VoiceStreamer;
class UDPServer;
class VirtualServer;
struct RandomGenerator;

// The library's virtual servers: it makes them with ids of its own, finds them for the exports
// and the dispatcher, stops and lists them, and drives their periodic work every 100 ms. It owns
// what the servers share: the dispatcher, the random generator and the copy of the host's
// callback record.
//
// Lock order: the map lock, then the state registry's. The map lock is never held while a
// server's lock is taken: look-ups hand out a reference and the caller locks the server after.
class VirtualServerManager : public PeriodicTimedTimer
{
public:
    static constexpr int32_t TIMER_PERIOD_MS = 100;
    static constexpr const char* LOG_CHANNEL = "VirtualSvrMgr";
    // Key agreements that may wait for a place in the lane, over all servers: several servers'
    // bursts (40 each at the default rate) fit; what comes beyond is dropped as over the rate.
    static constexpr size_t MAX_QUEUED_KEY_EXCHANGES = 512;

    // Reads the host's record only during the call. error: 0.
    VirtualServerManager(UDPServer* udpServer, const ::ServerLibFunctions& functions, ErrorCode& error);
    // Stops every server, then the timer.
    ~VirtualServerManager() override;
    VirtualServerManager(const VirtualServerManager&) = delete;
    VirtualServerManager& operator=(const VirtualServerManager&) = delete;

    // Creates and starts a server on the port (0: a free one). serverID is written before the
    // server is built, so it holds the refused id after a failure; ids are never reused.
    ErrorCode addServer(uint64_t& serverID, const Variables& properties, const std::string& ip, int32_t port,
                        const std::string& keyPair, uint32_t maxClients);
    // Takes the server out of the map and tears it down on the calling thread; returns once no
    // client is served any more, whoever still holds a reference. 1033 for an unknown id, 1796 on
    // a library thread (a host callback), where the teardown would wait for its own caller.
    ErrorCode stopServer(uint64_t serverID);
    // Empty when the id is not in the map (never made, or stopped).
    [[nodiscard]] std::shared_ptr<VirtualServer> getServer(uint64_t serverID);
    // Adds the id of every server in the map that is not shutting down; set must be empty.
    void getServerList(std::set<uint64_t>& set);
    void stopAllServers();

    [[nodiscard]] RandomGenerator& getRandomGenerator() { return *m_RandomGenerator; }
    // Where the servers' key agreements run: shared, like the worker pool it keeps free.
    [[nodiscard]] KeyExchangeLane& getKeyExchangeLane() { return m_KeyExchangeLane; }
    [[nodiscard]] ServerParser& getServerParser() { return *m_pServerParser; }
    [[nodiscard]] const ::ServerLibFunctions& getFunctions() const { return *m_Functions; }
    [[nodiscard]] const Variables& getServerTemplate() const { return m_ServerTemplate; }
    // Null unless the host wants decoded voice (onVoiceDataEvent).
    [[nodiscard]] DecodeManager* getDecodeManager() const { return m_pDecodeManager.get(); }

protected:
    // The 100 ms tick: talker time-outs and whisper target caches of every running server.
    void onTimerEvent(uint64_t nowMs) override;

private:
    Variables m_InstanceVariables; // "PORT_START"
    std::unique_ptr<ServerParser> m_pServerParser;
    Variables m_ServerTemplate;
    UDPServer* const m_pUDPServer;
    std::unique_ptr<RandomGenerator> m_RandomGenerator;
    KeyExchangeLane m_KeyExchangeLane;
    std::recursive_mutex m_ServerListLock; // guards m_IdCounter and m_VirtualServerList
    uint64_t m_IdCounter = 0;
    const std::unique_ptr<::ServerLibFunctions> m_Functions;
    // The voice output, both null unless the host set onVoiceDataEvent. The destructor deletes the
    // streamer (and joins its thread, which uses the decode manager) before the decode manager.
    std::unique_ptr<VoiceStreamer> m_pVoiceStreamer;
    std::unique_ptr<DecodeManager> m_pDecodeManager;
    std::map<uint64_t, std::shared_ptr<VirtualServer>> m_VirtualServerList;
};

} // namespace xqj
