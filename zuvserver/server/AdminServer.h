#pragma once

#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/platform/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv {

class TZUVServers;
class TPZQBuffer;
class TPZQSocketBuffer;
class TAdminServer;
class IHostedServer;

// Request ids of the admin protocol.
enum TAdminRequest : int16_t
{
    arStartServer = 257,
    arStopServer = 258,
    arDeleteServer = 259,
    arUpdateServer = 260,
    arAddServer = 261,
    arServerStatus = 262,
    arReloadServers = 263,
    arLogSettings = 264,
};

// Reply codes of the admin protocol.
enum TAdminReply : int16_t
{
    rcStopped = 270,
    rcStarted = 271,
    rcDeleted = 272,
    rcUpdated = 273,
    rcAdded = 274,
    rcAddFailed = 275,
    rcStatus = 276,
    rcReloaded = 277,
    rcLogSettings = 278,
    rcServerNotFound = 300,
    rcAuthFailed = 400,
    rcMaxClients = 401,
    rcMinClients = 402,
    rcTCPPortInUse = 403,
    rcRelayPortInUse = 404,
    rcMaxAudioChatClients = 405,
    rcException = 500,
};

// One accepted manager connection.
class TAdminClient
{
public:
    explicit TAdminClient(std::unique_ptr<TCustomIpClient> tcpClient);
    ~TAdminClient();

    [[nodiscard]] TCustomIpClient* TCPClient() const { return FTCPClient.get(); }
    [[nodiscard]] std::string PeerText() const;

    bool inSocketSet = false;
    uint64_t LastActivity = 0; // GetTickMs64 of the last request or of the accept

private:
    std::unique_ptr<TCustomIpClient> FTCPClient;
};

class TAdminServerListenerThread : public TThread
{
public:
    explicit TAdminServerListenerThread(TAdminServer& srvObj) : srvObj(srvObj) {}
    ~TAdminServerListenerThread() override { Stop(); }

protected:
    void Execute() override;

private:
    TAdminServer& srvObj;
};

// The remote administration of the host over TCP: every manager request is one
// framed packet with a password, answered by one framed reply. One thread carries out
// the requests of every connection one after the other; a listener accepts.
class TAdminServer : public TThread
{
public:
    static constexpr int MaxConnections = 64;
    static constexpr int64_t IdleTimeoutMs = 30000;

    // Binds and listens before it returns, then serves on its own thread.
    TAdminServer(const std::string& localAddress, uint16_t port, const std::string& localPassword,
                 const std::string& remotePassword, TZUVServers& servers);
    ~TAdminServer() override;

    // The bound port; 0 when the server could not listen.
    [[nodiscard]] uint16_t BoundPort() const;
    [[nodiscard]] size_t ConnectionCount() const;
    // How long a connection may stay silent before it is closed.
    void SetIdleTimeoutMs(int64_t value) { FIdleTimeoutMs = value; }

    // Carries out one request as read from a connection of a peer at peerAddress: the
    // header, the body and the CRC trailer. Gives the framed reply, or empty text when
    // the bytes are no well-framed request and the connection is to be dropped.
    [[nodiscard]] std::string HandleRequest(const uint8_t* packet, size_t size, const std::string& peerAddress);

protected:
    void Execute() override;

private:
    friend class TAdminServerListenerThread;

    bool Authenticate(const std::string& password, const std::string& peerAddress);
    void ServeConnection(TAdminClient& client);
    // Writes the one reply of every request that gets past the framing check.
    void ProcessRequest(TPZQBuffer& request, TPZQBuffer& reply, int16_t id, const std::string& peerAddress);
    int AddOrUpdateServer(TPZQBuffer& request, TPZQBuffer& reply, int16_t id, std::shared_ptr<IHostedServer>& server,
                          bool& totalsChanged);
    void WriteReplyHeader(TPZQBuffer& reply, int16_t code, const std::string& serverId);
    void DisconnectClient(TAdminClient* client);
    void AcceptClient(std::unique_ptr<TCustomIpClient> tcpClient);
    void Log(const std::string& msg, int level = 1);
    void LogMaxConnections(int oldTotal, int newTotal, int oldAudio, int newAudio);
    [[nodiscard]] std::string GetAccessText() const;

    const std::string FLocalAddress;
    const uint16_t FPort;
    TZUVServers& FServers;
    const std::string FLocalPassword;
    const std::string FRemotePassword;
    std::atomic<bool> FIsLocal{false};
    std::atomic<int64_t> FIdleTimeoutMs{IdleTimeoutMs};

    TSocketSet FSocketSet{MaxConnections};
    std::unique_ptr<TPZQSocketBuffer> readBuffer;
    std::unique_ptr<TTcpServer> tcpListener;
    std::unique_ptr<TAdminServerListenerThread> tcpListenerThread;
    mutable std::mutex clientsLock; // guards clients
    std::vector<std::unique_ptr<TAdminClient>> clients;
    TEvent FNoClientIdleEvent{true, false};
};

} // namespace zuv
