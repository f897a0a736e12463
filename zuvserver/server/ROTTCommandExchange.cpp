// The lock-step command exchange of the Rise of the Triad packet server.
#include "zuvserver/foundation/ByteOrder.h"
#include "zuvserver/server/ROTTIPXGameServer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zuv
{

namespace
{

// Subtracts unsigned so that a wrap of the clock is well defined: 0x80000000 less 0x7FFFFFFF gives
// 1. The sign tells which time is later, as long as the two lie less than half the range apart.
int32_t TimeDiff(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t TimeAdd(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Fill byte of fresh command slots. Read as a packet type it has a size of 8 in PacketSize, and
// four of them read as a time give 0x19191919.
constexpr uint8_t Unfilled = 25;
// Server packets and resend bundles share this layout: type at 0, time at 4, number of entries at
// 8, entries from 9 on.
constexpr size_t ServerPacketHeader = 9;
constexpr size_t TypeOneSize = 16;

} // namespace

// Gives the fixed length of a packet type, or 0 for a type without one. Callers that store or walk
// commands treat 0 as a reason to stop or drop.
size_t TROTTIPXGameServer::PacketSize(uint8_t type)
{
    switch (type)
    {
    case 1:
        return 16;
    case 2:
        return 12;
    case 3:
        return 12;
    case 4:
        return 44;
    case 5:
    case 6:
        return 8;
    case 8:
        return 12;
    case 10:
    case 11:
        return 8;
    case 12:
        return 11;
    case 15:
    case 16:
        return 20;
    case 17:
        return 296;
    case 18:
        return 2;
    case 19:
    case 20:
        return 8;
    case 21:
        return 28;
    case 22:
        return 273;
    case 23:
    case 24:
    case 25:
        return 8;
    default:
        return 0;
    }
}

size_t TROTTIPXGameServer::GetPacketSize(uint8_t type)
{
    const size_t size = PacketSize(type);
    if (size == 0)
        Log("Unhandled packet type in GetPacketSize type=" + std::to_string(type));
    return size;
}

// Only type 12 varies in length, so its entries are walked one by one, each type byte giving the
// way to the next. Two type 1 commands give 9 + 16 + 16 = 41.
size_t TROTTIPXGameServer::GetServerPacketSize(const uint8_t* packet)
{
    if (packet[0] != 12)
        return PacketSize(packet[0]);
    size_t size = ServerPacketHeader;
    for (int i = 0; i < packet[8]; ++i)
        size += PacketSize(packet[size]);
    return size;
}

// Maps a time to its ring slot, one slot per tic since the packet server started: with a start of
// 1070, time 1075 lies in slot 5. The mask needs RingSize to be a power of two. Times a whole ring
// apart share a slot, which is why readers also compare the stored time.
int TROTTIPXGameServer::CommandAddress(int32_t time) const
{
    return static_cast<int>(static_cast<uint32_t>(TimeDiff(time, FControlUpdateStartedTime)) &
                            (RingSize - 1));
}

// States: 0 the command is stored, 1 it has not come, 2 it was asked for again. Players count from
// 1, the table from 0.
uint8_t TROTTIPXGameServer::CommandState(int player, int32_t time) const
{
    return FCommandState[static_cast<size_t>(player - 1)][static_cast<size_t>(CommandAddress(time))];
}

void TROTTIPXGameServer::SetCommandState(int player, int32_t time, uint8_t state)
{
    FCommandState[static_cast<size_t>(player - 1)][static_cast<size_t>(CommandAddress(time))] = state;
}

// One flat array holds a full ring for player 1, then one for player 2 and so on.
uint8_t* TROTTIPXGameServer::ClientCommand(int player, int slot)
{
    return FClientCmds.data() +
           (static_cast<size_t>(player - 1) * RingSize + static_cast<size_t>(slot)) * ClientCmdSize;
}

uint8_t* TROTTIPXGameServer::ServerCommand(int slot)
{
    return FServerCmds.data() + static_cast<size_t>(slot) * ServerCmdSize();
}

// Must run before StartPacketServer, which resets the state and server tables but does not size
// them.
void TROTTIPXGameServer::AllocateCommandTables()
{
    std::array<uint8_t, RingSize> notReceived;
    notReceived.fill(1);
    FCommandState.assign(static_cast<size_t>(FMaxNodes), notReceived);
    FClientCmds.assign(static_cast<size_t>(FMaxNodes) * RingSize * ClientCmdSize, Unfilled);
    FServerCmds.assign(RingSize * ServerCmdSize(), Unfilled);
}

void TROTTIPXGameServer::FreeCommandTables()
{
    FCommandState = {};
    FClientCmds = {};
    FServerCmds = {};
}

void TROTTIPXGameServer::StartPacketServer()
{
    // The first command time is the sync time plus 70, rounded down to a multiple of the divisor.
    // With a sync time of 1003 and a divisor of 5, 1073 becomes 1070.
    const int32_t first = TimeAdd(static_cast<int32_t>(FControlSyncTime), 70);
    FControlUpdateTime = TimeDiff(
        first, static_cast<int32_t>(static_cast<uint32_t>(first) % static_cast<uint32_t>(FControlDivisor)));
    FServerUpdateTime = FControlUpdateTime;
    FControlUpdateStartedTime = FControlUpdateTime;
    for (int p = 1; p <= FMaxNodes; ++p)
    {
        FCommandState[static_cast<size_t>(p - 1)].fill(1);
        // One step before the start, so that the first command expected from each player is the
        // one for the start time itself.
        FLastCommandTime[p] = TimeDiff(FControlUpdateTime, FControlDivisor);
    }
    // Overwrites the times of the previous run's packets, so that a resend request does not find
    // them.
    std::fill(FServerCmds.begin(), FServerCmds.end(), Unfilled);
    Log("Packet Server started");
}

// Sends a server packet for each command time that is due, waiting at each until all active
// players' commands are in. RunGameServer calls it over and over until a restart or shutdown.
void TROTTIPXGameServer::ProcessServer()
{
    FInServerProcessor = true;
    // Clears the flag on every way out, exceptions included.
    struct TLeave
    {
        std::atomic<bool>& flag;
        ~TLeave() { flag = false; }
    } leave{FInServerProcessor};

    // Nothing is due yet; the short sleep keeps the caller's loop from spinning.
    if (TimeDiff(static_cast<int32_t>(FTicCount.load()), FServerUpdateTime) < 0)
    {
        SleepOrTerminated(1);
        return;
    }
    // Taken once, so that the loop has a fixed end. With 1082 here, an update time of 1070 and a
    // divisor of 5, it sends 1070, 1075 and 1080 and stops at 1085.
    const int32_t upTo = static_cast<int32_t>(FTicCount.load());
    while (TimeDiff(upTo, FServerUpdateTime) >= 0 && !Terminated() && FLink->RelayActive())
    {
        uint32_t deadline = FTicCount + 11;
        bool ready = false;
        while (!ready && !Terminated() && FLink->RelayActive())
        {
            ready = ServerWaitPass(deadline);
            // Tested before the result is used: a restart leaves the current step unsent even if
            // it was ready.
            if (FRestartGame)
                return;
            SleepOrTerminated(1);
        }
        // The wait ended through termination or a stopped relay, so the step is incomplete and
        // must not go out.
        if (!ready)
            return;
        SendServerPacket();
    }
}

bool TROTTIPXGameServer::ServerWaitPass(uint32_t& deadline)
{
    // Judged before the queue is emptied, so commands taken from the queue in this pass count from
    // the next pass on.
    const bool ready = AllCommandsReady();
    ProcessQueuedPackets();
    if (FRestartGame)
        return ready;
    // Compared by signed difference to survive a wrap of the tic count. With a deadline of 111 the
    // first request goes out at tic 112.
    if (static_cast<int32_t>(FTicCount - deadline) > 0)
    {
        // Includes commands already in state 2, so a lost request or a lost answer is asked for
        // again after every further deadline.
        for (int p = 1; p <= FMaxNodes; ++p)
            if (FPlayerStatus[p] == 0 && CommandState(p, FServerUpdateTime) != 0)
                RequestResend(FServerUpdateTime, p, FControlDivisor);
        deadline = FTicCount + 11;
    }
    return ready;
}

// Players whose status is not 0 are passed over and so cannot hold up the others.
bool TROTTIPXGameServer::AllCommandsReady()
{
    for (int p = 1; p <= FMaxNodes; ++p)
    {
        if (FPlayerStatus[p] != 0)
            continue;
        if (CommandState(p, FServerUpdateTime) != 0)
            return false;
        // The state alone is not enough: the slot may hold a command from another lap of the ring.
        if (GetLE32s(ClientCommand(p, CommandAddress(FServerUpdateTime)) + 4) != FServerUpdateTime)
            return false;
    }
    return true;
}

void TROTTIPXGameServer::ProcessQueuedPackets()
{
    const int slots = FPackets.Count();
    for (int i = 0; i < slots; ++i)
    {
        // An available slot is an empty one.
        if (FPackets.getPacketAvailable(i))
            continue;
        const TPacket* packet = FPackets.Items(i);
        // The contents of a packet with a wrong CRC are not used, not even its time; the sender's
        // next expected command is requested instead.
        if (packet->bad)
            RequestResend(TimeAdd(FLastCommandTime[packet->remotenode], FControlDivisor), packet->remotenode,
                          FControlDivisor);
        else
            ProcessCommandPacket(packet->pkt.data(), packet->size, packet->remotenode);
        // Released only after processing, because the packet is read in place and a freed slot may
        // be filled again.
        FPackets.setPacketAvailable(i, true);
    }
}

void TROTTIPXGameServer::ProcessCommandPacket(const uint8_t* packet, size_t size, int player)
{
    switch (packet[0])
    {
    case 1:
    case 4:
    case 5:
    case 6:
    case 8:
    case 10:
    case 11:
    case 19:
    case 21:
    case 23:
    case 25:
        ProcessClientCommand(packet, player);
        break;
    // Stored as a type 1 command: of its 273 bytes only the first 16 are kept, which include the
    // time at offset 4.
    case 22:
    {
        uint8_t command[TypeOneSize];
        std::memcpy(command, packet, sizeof command);
        command[0] = 1;
        ProcessClientCommand(command, player);
        break;
    }
    case 2:
        ProcessResendRequest(packet, player);
        break;
    case 3:
        ProcessFixup(packet, size, player);
        break;
    // Dropped on purpose; type 7 sync answers have already reached the mailbox in
    // ProcessGamePacket.
    case 7:
    case 12:
    case 13:
    case 16:
    case 20:
        break;
    // Setup packets during a running game mean a new round: the flag makes ProcessServer return
    // and RunGameServer wait for the next start.
    case 15:
    case 17:
    case 18:
    case 24:
        FRestartGame = true;
        break;
    default:
        Log("ProcessPacket: Unknown packet type=" + std::to_string(packet[0]));
    }
}

// Stores a player's command and requests those skipped before it. If 1075 is expected with a
// divisor of 5 and 1090 arrives, the gap of 15 asks for 1075, 1080 and 1085.
void TROTTIPXGameServer::ProcessClientCommand(const uint8_t* packet, int player)
{
    if (FPlayerStatus[player] != 0)
        return;
    const int32_t expected = TimeAdd(FLastCommandTime[player], FControlDivisor);
    const int32_t time = GetLE32s(packet + 4);
    const int32_t gap = TimeDiff(time, expected);
    // Only a gap within the command ring can be asked for again.
    if (gap >= RingSize || gap <= -RingSize)
    {
        LogDrop(dkCommandTime, "Dropped a command of player " + std::to_string(player) + " with time " +
                                   std::to_string(time) + ", expected " + std::to_string(expected));
        return;
    }
    FLastCommandTime[player] = expected;
    if (gap != 0)
    {
        // State 2 means that a request for the expected command is already out, so it is not
        // repeated here.
        if (CommandState(player, expected) != 2)
            RequestResend(expected, player, gap);
        FLastCommandTime[player] = time;
    }
    StoreClientCommand(packet, player);
}

// Files the command under its own time, replacing what the slot held from an earlier lap, and sets
// the state that AllCommandsReady waits for.
void TROTTIPXGameServer::StoreClientCommand(const uint8_t* packet, int player)
{
    const size_t size = PacketSize(packet[0]);
    // Every player's command must fit its share of a server packet.
    if (size == 0 || size > MaxStoredCommand)
    {
        LogDrop(dkCommandSize, "Dropped a command of type " + std::to_string(packet[0]) + " from player " +
                                   std::to_string(player) + ": it does not fit a server packet");
        return;
    }
    const int32_t time = GetLE32s(packet + 4);
    SetCommandState(player, time, 0);
    std::memcpy(ClientCommand(player, CommandAddress(time)), packet, size);
}

// The count is a span of tics, not a number of commands: 15 with a divisor of 5 asks for three.
void TROTTIPXGameServer::RequestResend(int32_t time, int player, int32_t count)
{
    // A count of none (a command older than the expected one) asks for nothing.
    if (FPlayerStatus[player] != 0 || count <= 0)
        return;
    // Marks each requested time, because ProcessFixup stores only commands in state 2.
    for (int32_t i = 0; i < count; i += FControlDivisor)
        SetCommandState(player, TimeAdd(time, i), 2);
    uint8_t request[12]{};
    request[0] = 2;
    PutLE32(request + 4, static_cast<uint32_t>(time));
    request[8] = static_cast<uint8_t>(count / FControlDivisor);
    SendPacket(player, request, sizeof request, true);
}

// Unpacks a bundle of resent commands. The bundle names the time of the first one only, and each
// further entry counts as one divisor step later.
void TROTTIPXGameServer::ProcessFixup(const uint8_t* bundle, size_t size, int player)
{
    if (size < ServerPacketHeader)
        return;
    int32_t t = GetLE32s(bundle + 4);
    size_t offset = ServerPacketHeader;
    for (int i = 0; i < bundle[8]; ++i)
    {
        if (offset >= size)
            break;
        const uint8_t* command = bundle + offset;
        const size_t length = PacketSize(command[0]);
        // Only commands that lie wholly within the bundle's data are read.
        if (length == 0 || offset + length > size)
            break;
        // Moves the expected time on even when the command is already stored and is not taken
        // again.
        if (t == TimeAdd(FLastCommandTime[player], FControlDivisor))
            FLastCommandTime[player] = t;
        // Only commands still asked for are taken, so a second copy of the answer changes nothing.
        if (CommandState(player, t) == 2)
        {
            if (command[0] == 22)
            {
                uint8_t asTypeOne[TypeOneSize];
                std::memcpy(asTypeOne, command, sizeof asTypeOne);
                asTypeOne[0] = 1;
                StoreClientCommand(asTypeOne, player);
            }
            else
                StoreClientCommand(command, player);
        }
        t = TimeAdd(t, FControlDivisor);
        offset += length;
    }
}

// A player asks for server packets it missed. The request is ignored if the ring slot no longer
// holds the packet of that time.
void TROTTIPXGameServer::ProcessResendRequest(const uint8_t* request, int player)
{
    const int32_t time = GetLE32s(request + 4);
    if (GetLE32s(ServerCommand(CommandAddress(time)) + 4) == time)
        ResendServerPackets(time, player, request[8]);
}

void TROTTIPXGameServer::ResendServerPackets(int32_t time, int player, int count)
{
    // This time has not been sent yet; the player will get it with the regular packet.
    if (TimeDiff(time, FServerUpdateTime) >= 0)
        return;
    int slot = CommandAddress(time);
    const int32_t slotTime = GetLE32s(ServerCommand(slot) + 4);
    if (slotTime != time)
    {
        Log("ERROR: Could not find packet to resend\\ntime=" + std::to_string(time) + " packettime=" +
            std::to_string(slotTime) + " serverupdatetime=" + std::to_string(FServerUpdateTime) + "\\n");
        return;
    }
    std::vector<uint8_t> bundle(ROTTMaxPacketData);
    int32_t t = time;
    int sent = 0;
    while (sent < count)
    {
        bundle[0] = 3;
        PutLE32(bundle.data() + 4, static_cast<uint32_t>(t));
        size_t pos = ServerPacketHeader;
        int packets = 0;
        // Fills one bundle with as many packets as fit; the outer loop opens another for the rest.
        while (sent < count)
        {
            const uint8_t* packet = ServerCommand(slot);
            const size_t length = GetServerPacketSize(packet);
            if (pos + length > bundle.size())
                break;
            std::memcpy(bundle.data() + pos, packet, length);
            pos += length;
            ++packets;
            ++sent;
            // Slots are one tic apart but packets one divisor apart, so a divisor of 5 moves five
            // slots on, wrapping at the ring's end.
            slot = (slot + FControlDivisor) & (RingSize - 1);
            t = TimeAdd(t, FControlDivisor);
        }
        // Without this, a packet too big for an empty bundle would keep the outer loop running
        // forever.
        if (packets == 0)
            break;
        bundle[8] = static_cast<uint8_t>(packets);
        SendPacket(player, bundle.data(), pos, true);
    }
}

// Joins the commands of all nodes for the current time into one type 12 packet, sends it and moves
// on one step. The packet stays in the ring for later resend requests.
void TROTTIPXGameServer::SendServerPacket()
{
    const int slot = CommandAddress(FServerUpdateTime);
    uint8_t* packet = ServerCommand(slot);
    packet[0] = 12;
    PutLE32(packet + 4, static_cast<uint32_t>(FServerUpdateTime));
    packet[8] = static_cast<uint8_t>(FMaxNodes);
    size_t pos = ServerPacketHeader;
    std::array<int, MaxPlayers + 1> mark{};
    // Inactive players are included too, so entry p always belongs to player p.
    for (int p = 1; p <= FMaxNodes; ++p)
    {
        const uint8_t* command = ClientCommand(p, slot);
        const size_t length = PacketSize(command[0]);
        std::memcpy(packet + pos, command, length);
        pos += length;
        // Marks the slot as not received again, ready for the time one lap later.
        SetCommandState(p, FServerUpdateTime, 1);
        // Types 6 and 19 take a player out of the exchange, but only after the send below:
        // SendToAllPlayers skips inactive players, and the leaving one still gets this packet.
        if (command[0] == 6)
            mark[p] = 1;
        else if (command[0] == 19)
            mark[p] = 2;
    }
    SendToAllPlayers(packet, pos);
    FServerUpdateTime = TimeAdd(FServerUpdateTime, FControlDivisor);
    for (int p = 1; p <= FMaxNodes; ++p)
        if (mark[p] != 0)
        {
            ResetPlayerCommands(p);
            FPlayerStatus[p] = mark[p];
        }
}

// The fill byte 1 makes every slot a type 1 command, so later server packets still hold a 16-byte
// entry for the player who left.
void TROTTIPXGameServer::ResetPlayerCommands(int player)
{
    for (int slot = 0; slot < RingSize; ++slot)
        std::memset(ClientCommand(player, slot), 1, MaxStoredCommand);
}

} // namespace zuv
