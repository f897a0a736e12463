#pragma once

#include "zuvserver/platform/Thread.h"
#include "zuvserver/server/ZUVServerClient.h"

#include <cstdint>
#include <memory>

namespace zuv
{

class TPZQSocketBuffer;
class TWakeSocket;
class TPZQBuffer;
class TZUVServer;
struct TProtocolHeader;

// Serves every player connection of a game server: waits on the socket set, reads
// and checks the framed packets, answers them, and drops connections that misbehave
// or time out.
class TTcpClientThread : public TThread
{
public:
    explicit TTcpClientThread(TZUVServer& server);
    ~TTcpClientThread() override;

    // Wakes the thread: out of its idle wait, or out of its wait on the socket set so
    // that a connection just added is served at once.
    void Wake();
    // Drops one connection: out of its network, the socket set and the player list.
    void DisconnectClient(TZUVServerClient* client);

    // Time-outs in whole seconds.
    static constexpr uint64_t NoClientTypeTimeoutSec = 5;
    static constexpr uint64_t UnsynchronizedTimeoutSec = 120;
    static constexpr uint64_t PingTimeoutSec = 300;
    // The longest wait on the sockets, so that the time-outs and a stop are noticed.
    static constexpr int MaxWaitMs = 1000;
    // A day without players, in ms of idle waits, before the host is updated.
    static constexpr uint64_t UpdateHostIdleMs = 86400000;

protected:
    void Execute() override;

private:
    // Takes what has arrived on a readable connection and handles a packet once whole.
    void ServeClient(TZUVServerClient* client);
    void HandlePacket(TZUVServerClient* client, TPZQSocketBuffer& packet);
    // Drops a connection whose packet will never be whole, with the line for what came.
    void DropUnfinished(TZUVServerClient* client);
    void Dispatch(TZUVServerClient* client, const TProtocolHeader& header, TPZQBuffer& payload);
    void HandleClientType(TZUVServerClient* client, TPZQBuffer& payload);
    void HandleCredentials(TZUVServerClient* client, TPZQBuffer& payload);
    void HandlePing(TZUVServerClient* client);
    void DropExistingConnection(TZUVServerClient* client);
    // Drops the connections past a time limit; gives how long the next wait may last
    // before a packet begun runs out of time.
    int CheckTimeouts();
    void SendAnswer(TZUVServerClient* client, int16_t msgId);
    void SendToClient(TZUVServerClient* client);
    void Log(const std::string& msg, const TZUVServerClient* client, int level);
    [[nodiscard]] static int ErrorLogLevel(const TZUVServerClient* client);

    TZUVServer& FServer;
    std::unique_ptr<TPZQSocketBuffer> sendBuffer;
    TEvent FNoClientIdleEvent{true, false};
    // A loopback datagram socket in the socket set; a datagram to it ends a wait.
    std::unique_ptr<TWakeSocket> FWakeSocket;
    uint64_t FIdleMs = 0;
};

} // namespace zuv
