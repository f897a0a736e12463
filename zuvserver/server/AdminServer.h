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

// One accepted manager connection; touched by the request loop only.
class TAdminClient
{
public:
    TAdminClient(std::unique_ptr<TCustomIpClient> tcpClient, int maxPacketSize);
    ~TAdminClient();

    [[nodiscard]] TCustomIpClient* TCPClient() const { return FTCPClient.get(); }
    [[nodiscard]] std::string PeerText() const;
    // The request being gathered as its bytes arrive.
    [[nodiscard]] TPZQSocketBuffer& Request() const { return *FRequest; }

    bool inSocketSet = false;
    bool Answered = false;     // a whole request has come on it
    uint64_t AcceptedAt = 0;   // GetTickMs64 of the accept
    uint64_t LastActivity = 0; // GetTickMs64 of the last request or of the accept

private:
    std::unique_ptr<TCustomIpClient> FTCPClient;
    std::unique_ptr<TPZQSocketBuffer> FRequest;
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
// the requests of every connection one after the other; a listener accepts and hands
// the connections over.
//
// That thread never waits on one connection: each gathers its request in its own
// buffer as the bytes come, a request not whole within the read time-out drops its
// connection, and a reply that cannot be handed to the socket at once (a peer that
// does not read its replies) drops it too. The connections are limited to
// MaxConnections; a new one beyond closes the connection idle the longest, so idle
// connections can never lock a manager out.
class TAdminServer : public TThread
{
public:
    static constexpr int MaxConnections = 64;
    // A connection that has sent requests is closed after this long without one.
    static constexpr int64_t IdleTimeoutMs = 30000;
    // A connection that has never sent a whole request is closed after this long.
    static constexpr int64_t FirstRequestTimeoutMs = 10000;

    // Binds and listens before it returns, then serves on its own thread.
    TAdminServer(const std::string& localAddress, uint16_t port, const std::string& localPassword,
                 const std::string& remotePassword, TZUVServers& servers);
    ~TAdminServer() override;

    // The bound port; 0 when the server could not listen.
    [[nodiscard]] uint16_t BoundPort() const;
    [[nodiscard]] size_t ConnectionCount() const;
    // How long a connection may stay silent before it is closed.
    void SetIdleTimeoutMs(int64_t value) { FIdleTimeoutMs = value; }
    void SetFirstRequestTimeoutMs(int64_t value) { FFirstRequestTimeoutMs = value; }

    // Carries out one request as read from a connection of a peer at peerAddress: the
    // header, the body and the CRC trailer. Gives the framed reply, or empty text when
    // the bytes are no well-framed request and the connection is to be dropped.
    [[nodiscard]] std::string HandleRequest(const uint8_t* packet, size_t size, const std::string& peerAddress);

protected:
    void Execute() override;

private:
    friend class TAdminServerListenerThread;

    bool Authenticate(const std::string& password, const std::string& peerAddress);
    // Takes what has arrived on a readable connection; a whole request is carried out.
    void ServeConnection(TAdminClient& client);
    // Drops a connection whose request will never be whole, with the framing line for
    // what came of it.
    void DropUnfinished(TAdminClient& client);
    // Drops the connections past a time limit; gives how long the next wait may last.
    int CheckTimeouts();
    // Writes the one reply of every request that gets past the framing check.
    void ProcessRequest(TPZQBuffer& request, TPZQBuffer& reply, int16_t id, const std::string& peerAddress);
    int AddOrUpdateServer(TPZQBuffer& request, TPZQBuffer& reply, int16_t id, std::shared_ptr<IHostedServer>& server,
                          bool& totalsChanged);
    void WriteReplyHeader(TPZQBuffer& reply, int16_t code, const std::string& serverId);
    void DisconnectClient(TAdminClient* client);
    // Listener thread: hands an accepted connection to the request loop.
    void AcceptClient(std::unique_ptr<TCustomIpClient> tcpClient);
    // Request loop: takes the connections handed over into the list and the socket set.
    void AdmitAccepted();
    void Wake();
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
    std::atomic<int64_t> FFirstRequestTimeoutMs{FirstRequestTimeoutMs};

    TSocketSet FSocketSet{MaxConnections};
    std::unique_ptr<TTcpServer> tcpListener;
    std::unique_ptr<TAdminServerListenerThread> tcpListenerThread;
    // A loopback datagram socket in the socket set; a datagram to it ends the request
    // loop's wait, so that a connection just accepted is served at once.
    std::unique_ptr<TWakeSocket> FWakeSocket;
    mutable std::mutex clientsLock;                         // guards clients and accepted
    std::vector<std::unique_ptr<TAdminClient>> clients;     // changed by the request loop only
    std::vector<std::unique_ptr<TCustomIpClient>> accepted; // handed over, not yet in clients
    TEvent FNoClientIdleEvent{true, false};
};

} // namespace zuv
