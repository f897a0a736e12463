#pragma once

#include "zuvserver/server/IPXGameServer.h"

#include <cstdint>
#include <memory>

namespace zuv
{

class TIPXRelayServer;
class TIPXNetwork;
class TIPXPacketServer;

// Game server ids that a player names in its login.
inline constexpr int32_t ROTTGameServerId = 1;

// A packet server's way to its relay server and network.
class TRelayGameServerLink : public IIPXGameServerLink
{
public:
    TRelayGameServerLink(TIPXRelayServer& server, TIPXNetwork& network)
        : FSrvObj(server), FNetworkObj(network)
    {
    }
    bool RelayActive() override;
    int MemberCount() override;
    void SendIPXPacket(const TIPXHeader& header, const uint8_t* data, size_t size) override;

private:
    TIPXRelayServer& FSrvObj;
    TIPXNetwork& FNetworkObj;
};

// The packet server, already running, for a new network whose first player named
// gameServerId; nullptr for a game without one, or (logged) for a node count the
// game's tables cannot hold.
[[nodiscard]] std::unique_ptr<TIPXPacketServer> CreateIPXGameServer(TIPXRelayServer& server,
                                                                    TIPXNetwork& network,
                                                                    int32_t gameServerId, int16_t maxNodes,
                                                                    TIPXGameServerTicFactory ticFactory = {});

} // namespace zuv
