#pragma once

#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/server/IPXHeader.h"
#include "zuvserver/server/ZUVNetwork.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zuv
{

class TIPXRelayServer;

// A game's packet server, which takes part in a network as one more node: the relay
// hands it every datagram of the network instead of relaying between members.
class TIPXPacketServer
{
public:
    virtual ~TIPXPacketServer() = default;
    // Sets up the node table once the first member has joined.
    virtual void Init() = 0;
    // One datagram from a member; called by the relay thread without the network's lock.
    virtual void ProcessPacket(const TIPXHeader& header, const uint8_t* data, size_t size) = 0;
};

// An IPX network of the relay: its members (not owned) and, for some games, a packet
// server (owned).
class TIPXNetwork : public TZUVNetwork
{
public:
    TIPXNetwork(TIPXRelayServer& server, std::string id);
    ~TIPXNetwork() override;

    int GetConnectionCount() override;
    void RemoveClient(TZUVServerClient* client) override;
    void AddClient(TZUVServerClient* client) override;

    [[nodiscard]] TIPXPacketServer* GameServer() const { return FGameServer.get(); }
    void SetGameServer(std::unique_ptr<TIPXPacketServer> gameServer) { FGameServer = std::move(gameServer); }

    // The UDP endpoints to send a datagram to: for a broadcast destination every
    // member whose node differs from the source, else the last-joined member whose
    // node is the destination. Chosen under the network's lock.
    void CollectRecipients(const uint8_t* destNode, const uint8_t* srcNode, std::vector<sockaddr_in>& out);
    // The same without the network's lock, for the relay's routing: every change of
    // the member list is made under the relay's route lock too, which routing holds.
    void CollectRecipientsUnlocked(const uint8_t* destNode, const uint8_t* srcNode,
                                   std::vector<sockaddr_in>& out);
    // True when a member other than except already uses node.
    [[nodiscard]] bool NodeInUse(const TIPXNode& node, const TZUVServerClient* except);

private:
    TIPXRelayServer& FSrvObj;
    // Guarded by FCS; changed also under the relay's route lock (see CollectRecipientsUnlocked).
    std::vector<TZUVServerClient*> FConnections;
    std::unique_ptr<TIPXPacketServer> FGameServer;
};

} // namespace zuv
