/*
 * Connects a packet server to the relay: the link passes its questions and packets on to the relay
 * server and the network, and CreateIPXGameServer picks, checks and starts the packet server for a
 * game id.
 */
#include "zuvserver/server/IPXGameServerLink.h"

#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/server/IPXNetwork.h"
#include "zuvserver/server/IPXRelay.h"
#include "zuvserver/server/ROTTIPXGameServer.h"

namespace zuv
{

bool TRelayGameServerLink::RelayActive()
{
    return FSrvObj.GetActive();
}

int TRelayGameServerLink::MemberCount()
{
    return FNetworkObj.GetConnectionCount();
}

void TRelayGameServerLink::SendIPXPacket(const TIPXHeader& header, const uint8_t* data, size_t size)
{
    FSrvObj.sendIPXPacket(header, data, size, FNetworkObj);
}

std::unique_ptr<TIPXPacketServer> CreateIPXGameServer(TIPXRelayServer& server, TIPXNetwork& network,
                                                      int32_t gameServerId, int16_t maxNodes,
                                                      TIPXGameServerTicFactory ticFactory)
{
    // Without a packet server the relay forwards datagrams between the members itself, so nullptr
    // is a normal result.
    if (gameServerId != ROTTGameServerId)
        return nullptr;
    TZUVServer& host = server;
    if (!TROTTIPXGameServer::ValidMaxNodes(maxNodes))
    {
        host.Log("ROTTIPX: No packet server for network " + network.ID() + ": " + std::to_string(maxNodes) +
                     " players do not fit its tables (1 to " +
                     std::to_string(TROTTIPXGameServer::MaxPlayers) + ")",
                 RelaySource, nullptr, llMinimal);
        return nullptr;
    }
    auto gameServer = std::make_unique<TROTTIPXGameServer>(
        std::make_unique<TRelayGameServerLink>(server, network), maxNodes, std::move(ticFactory));
    // Set before Start, so that the new thread finds the handler in place from its first line. It
    // captures the relay server by reference, which therefore has to outlive the packet server.
    gameServer->OnLog = [&host](const std::string& msg) { host.Log(msg, RelaySource, nullptr, llMinimal); };
    gameServer->Start();
    return gameServer;
}

} // namespace zuv
