#pragma once

#include "zuvserver/server/IPXGameServer.h"
#include "zuvserver/server/IPXHeader.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace zuv::test
{

// What a scripted Rise of the Triad player does in its game; times are offsets from
// the game's first command time, -1 for never.
struct TROTTPlayerPlan
{
    int tics = 200;            // commands it sends
    bool startsGame = false;   // sends the start packet once numbered
    int loseCommandAt = -1;    // leaves out this command until asked for it
    int askResendAt = -1;      // on this server packet, asks for the 5 before it again
    bool badSyncPhase = false; // answers the first sync packet with a phase out of range
    int malformedAt = -1;      // sends malformed packets along with this command
    int quitAt = -1;           // sends a quit command instead of this one and stops
    int leaveAt = -1;          // first game: leaves with this command until the next game
    int restartAt = -1;        // first game: sends a game description instead, which restarts
    int window = 4;            // commands it runs ahead of the server packets
};

// The game side of a player's Rise of the Triad program on the IPX network: answers
// the packet server's discovery, clock sync, start, resend requests and server packets.
// It only turns datagrams into datagrams; the caller carries them.
class TROTTPlayer
{
public:
    TROTTPlayer(const TIPXNode& node, TROTTPlayerPlan plan);

    // One datagram from the packet server; returns the datagrams to send back.
    std::vector<std::vector<uint8_t>> OnDatagram(const uint8_t* data, size_t size);

    // Called while no datagram comes: a player that restarted the game sends the start
    // packet again until the next game's clock sync begins.
    std::vector<std::vector<uint8_t>> Poll();

    // A game packet from this player's node with a CRC, as its program builds it.
    [[nodiscard]] std::vector<uint8_t> GamePacket(const std::vector<uint8_t>& data) const;
    // The command this player sends for a time.
    [[nodiscard]] std::vector<uint8_t> Command(int32_t time) const;

    // Guarded copies of what the player has seen.
    struct TState
    {
        int number = 0;
        bool discovered = false;
        bool synced = false;
        int32_t firstTime = 0;
        bool started = false;
        int crcErrors = 0;
        int resendRequests = 0; // resend requests from the server
        int bundles = 0;        // server bundles received
        bool quit = false;
        bool left = false;                                     // left the current game
        bool restarting = false;                               // asked for a restart, no new game yet
        int games = 0;                                         // start packets of different games
        std::map<int32_t, std::vector<uint8_t>> serverPackets; // by time
    };
    [[nodiscard]] TState State() const;
    // The last server packet time seen in order from the first, or firstTime - 1.
    [[nodiscard]] int32_t ContiguousUpTo() const;

private:
    std::vector<uint8_t> SetupPacket(uint16_t player, uint16_t command) const;
    void SendCommand(int32_t time, std::vector<std::vector<uint8_t>>& out);
    void TakeServerPacket(const uint8_t* packet, size_t size);

    const TIPXNode FNode;
    const TROTTPlayerPlan FPlan;
    mutable std::mutex FLock; // guards FState
    TState FState;
    int32_t FStamp = 0;
    bool FLostSent = false;
    bool FBadPhaseSent = false;
};

// A tick source for the packet server that ticks every intervalMs instead of the
// game's 28 ms, so that a whole game runs in a test's time.
[[nodiscard]] TIPXGameServerTicFactory FastTics(int intervalMs);

} // namespace zuv::test
