#pragma once

#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/server/IPXHeader.h"
#include "zuvserver/server/IPXNetwork.h"
#include "zuvserver/server/ZUVServer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace zuv
{

class TIPXRelayServer;

// Receives every datagram of the relay port: synchronisations and IPX traffic.
class TIPXRelayServerThread : public TThread
{
public:
    explicit TIPXRelayServerThread(TIPXRelayServer& server) : FSrvObj(server) {}
    ~TIPXRelayServerThread() override { Stop(); }

protected:
    void Execute() override;

private:
    TIPXRelayServer& FSrvObj;
};

// The game server of relay type 1: players' IPX traffic over UDP, relayed between
// the members of each IPX network.
class TIPXRelayServer : public TZUVServer
{
public:
    TIPXRelayServer(IZUVServerHost& host, const TZUVServerSettings& settings, IXQJVirtualServer* acServer);
    ~TIPXRelayServer() override;

    [[nodiscard]] bool GetActive() override;
    void RemoveGameClient(TZUVServerClient* client) override;
    bool Start(std::unique_ptr<TZUVKJXServerClient> client = nullptr) override;
    void Stop() override;

    // Sends a packet that a packet server built to the members its header names.
    void sendIPXPacket(const TIPXHeader& ipxHeader, const uint8_t* data, size_t size, TIPXNetwork& network);

    // The relay thread's work on one received datagram from the given sender.
    void HandleDatagram(const uint8_t* data, size_t size, const sockaddr_in& sender);
    // Opens the relay socket (relay thread); false when it cannot be bound.
    bool OpenRelaySocket();
    [[nodiscard]] TUdpSocket& RelaySocket() { return *FUDPServer; }

protected:
    // The seam for games whose networks run a packet server: none by default.
    virtual std::unique_ptr<TIPXPacketServer> CreatePacketServer(TIPXNetwork& network, int32_t gameServerId,
                                                                 int16_t maxNodes);

private:
    friend class TIPXRelayServerThread;

    void Synchronize(const uint8_t* data, const sockaddr_in& sender);
    void JoinNetwork(TZUVServerClient* client);
    void Route(const uint8_t* data, size_t size, const sockaddr_in& sender);
    void SendAcknowledgement(const TIPXNode& node, const sockaddr_in& to);
    void Log(const std::string& msg, const TZUVServerClient* client, int level)
    {
        TZUVServer::Log(msg, RelaySource, client, level);
    }

    std::unique_ptr<TUdpSocket> FUDPServer;
    std::unique_ptr<TIPXRelayServerThread> FRelayServerThread;
    TIPXNode FUDPServerIP{}; // the relay socket's address and port, network order
    // Synchronised players by their UDP endpoint (membership lock).
    std::unordered_map<uint64_t, TZUVServerClient*> FMembersByEndpoint;
    std::vector<sockaddr_in> FRecipients; // relay thread's scratch list
};

} // namespace zuv
