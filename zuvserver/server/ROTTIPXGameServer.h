#pragma once

#include "zuvserver/server/IPXGameServer.h"
#include "zuvserver/server/IPXPacketQueue.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv
{

// The Rise of the Triad packet server: one more node of its network that numbers the
// players, passes the game preamble on, sets every player's clock against its own
// tick and then runs the game's lock-step command exchange.
class TROTTIPXGameServer : public TIPXGameServer
{
public:
    static constexpr int MaxPlayers = 11; // size of the player tables
    static constexpr int NodeCount = 15;  // 0 the server, 1-13 players, 14 broadcast
    static constexpr int BroadcastNode = 14;
    static constexpr int TicInterval = 1000 / 35;
    static constexpr uint16_t GameSocket = 0x882A;
    static constexpr size_t SyncPacketSize = 48;
    static constexpr size_t ClientCmdSize = 273;
    // Largest command a player's slot keeps, so that a server packet of every player
    // always fits its buffer.
    static constexpr size_t MaxStoredCommand = 44;
    static constexpr int RingSize = 256;

    [[nodiscard]] static bool ValidMaxNodes(int maxNodes) { return maxNodes >= 1 && maxNodes <= MaxPlayers; }

    // maxNodes must be ValidMaxNodes; the creator checks it and calls Start.
    TROTTIPXGameServer(std::unique_ptr<IIPXGameServerLink> link, int16_t maxNodes,
                       TIPXGameServerTicFactory ticFactory = {});
    ~TROTTIPXGameServer() override;

    void Init() override;
    void ProcessPacket(const TIPXHeader& ipxHeader, const uint8_t* buffer, size_t size) override;

    // Data size of a packet type; 0 for a type without one.
    [[nodiscard]] static size_t PacketSize(uint8_t type);

protected:
    void Execute() override;

    // Set-up (discovery, preamble, time synchronisation).
    void RunGameServer();
    // One discovery broadcast; true when every player has finished.
    bool DiscoveryPass();
    void FinishDiscovery();
    void ProcessSetupPacket(const TIPXHeader& ipxHeader, const uint8_t* buffer, size_t size);
    void ProcessGamePacket(const TIPXHeader& ipxHeader, const uint8_t* buffer, size_t size);
    // The sender's number (-1 unknown) and the copied size; 0 when the packet is ignored.
    size_t GetPacket(const TIPXHeader& ipxHeader, const uint8_t* buffer, size_t size, int& sender);
    void SendPacket(int node, const uint8_t* data, size_t size, bool withCRC);
    void SendSetupPacket(int node, uint16_t player, uint16_t command, uint16_t extra);
    void SendToAllPlayers(const uint8_t* data, size_t size);
    bool CheckAbort(const std::string& msg);
    // Waits until the tick count reaches the given time; false when aborted.
    bool WaitUntilTic(uint32_t tic);
    bool SetTime();
    bool SyncTime(int player);
    bool InitialSync(int player);
    // Takes the sync packet waiting in the mailbox, if any.
    bool ReceiveSyncPacket(std::array<uint8_t, SyncPacketSize>& packet);
    void OnTic() { FTicCount.fetch_add(1); }

    struct TSyncRecord
    {
        uint32_t sendTick = 0;
        int32_t average = 0;
        std::array<uint8_t, SyncPacketSize> packet{};
        std::array<int32_t, 5> roundTrip{};
        bool done = false;
    };
    // Takes a player's answer into the record and advances its phase; false when the
    // answer's phase has no round-trip entry.
    bool HandleSyncAnswer(TSyncRecord& record, const std::array<uint8_t, SyncPacketSize>& answer);
    void SyncStep(TSyncRecord& record);

    // Command exchange.
    void AllocateCommandTables();
    void FreeCommandTables();
    void StartPacketServer();
    void ProcessServer();
    // One pass of the wait for the current tick's commands; true when they are all in.
    bool ServerWaitPass(uint32_t& deadline);
    bool AllCommandsReady();
    void ProcessQueuedPackets();
    void ProcessCommandPacket(const uint8_t* packet, size_t size, int player);
    void ProcessClientCommand(const uint8_t* packet, int player);
    void StoreClientCommand(const uint8_t* packet, int player);
    void RequestResend(int32_t time, int player, int32_t count);
    void ProcessFixup(const uint8_t* bundle, size_t size, int player);
    void ProcessResendRequest(const uint8_t* request, int player);
    void ResendServerPackets(int32_t time, int player, int count);
    void SendServerPacket();
    void ResetPlayerCommands(int player);

    [[nodiscard]] int CommandAddress(int32_t time) const;
    [[nodiscard]] uint8_t CommandState(int player, int32_t time) const;
    void SetCommandState(int player, int32_t time, uint8_t state);
    [[nodiscard]] uint8_t* ClientCommand(int player, int slot);
    [[nodiscard]] uint8_t* ServerCommand(int slot);
    [[nodiscard]] size_t ServerCmdSize() const { return 44 * static_cast<size_t>(FMaxNodes) + 284; }
    // PacketSize, logging a type without a size.
    size_t GetPacketSize(uint8_t type);
    [[nodiscard]] static size_t GetServerPacketSize(const uint8_t* packet);

    // A player's malformed input: dropped, and logged the first time of each kind.
    enum TDropKind
    {
        dkNodeRefused,
        dkSyncPhase,
        dkCommandTime,
        dkCommandSize,
        dkDropKinds
    };
    void LogDrop(TDropKind kind, const std::string& msg);

    // Discovery state, written by the relay thread and read by the server thread.
    std::atomic<bool> FNodeSetupDone{false};
    mutable std::recursive_mutex FSetupLock; // guards FNodeAddr, FPlayerNumber and FClientState
    std::array<TIPXNode, NodeCount> FNodeAddr{};
    int FPlayerNumber = 1;
    std::array<int, NodeCount> FClientState{};

    std::mutex FSendLock; // guards FSendBuffer and FIPXLocalTime; taken before the network's lock
    int32_t FIPXLocalTime = -1;
    std::array<uint8_t, 1424> FSendBuffer{};

    std::atomic<bool> FSCFPDone{false};
    TEvent FSetupWaitEvent{true, false};
    std::array<std::atomic<int>, MaxPlayers + 1> FPlayerStatus{}; // by player number; 0 unused
    std::atomic<uint32_t> FTicCount{0};
    uint32_t FControlSyncTime = 0;
    Trottdata ROTTpacket{}; // relay thread's receive buffer

    std::mutex FMailboxLock; // guards FSyncMailbox and FSyncMailboxFull
    std::array<uint8_t, SyncPacketSize> FSyncMailbox{};
    bool FSyncMailboxFull = false;

    // Command exchange state, the packet server thread's own.
    int32_t FControlDivisor = 1;
    int32_t FControlUpdateStartedTime = -1;
    int32_t FControlUpdateTime = -1;
    int32_t FServerUpdateTime = -1;
    std::atomic<bool> FInServerProcessor{false};
    std::atomic<bool> FRestartGame{false};
    std::array<int32_t, MaxPlayers + 1> FLastCommandTime{};   // by player number
    std::vector<std::array<uint8_t, RingSize>> FCommandState; // by player number - 1
    std::vector<uint8_t> FClientCmds;                         // player, slot, 273 bytes
    std::vector<uint8_t> FServerCmds;                         // slot, ServerCmdSize bytes
    TIPXPacketQueue FPackets;

    std::atomic<unsigned> FDropsLogged{0};
};

} // namespace zuv
