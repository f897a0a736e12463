/*
 * Runs the server side of a ROTT game over IPX, as node 0 beside the players. Packets enter
 * through ProcessPacket, which sorts them by phase: node discovery until FNodeSetupDone, the game
 * preamble until FSCFPDone, then the packet queue and the sync mailbox. The object's own thread
 * goes through the same phases in RunGameServer: it discovers the nodes, waits for the preamble to
 * end, synchronises clocks in SetTime and runs the command exchange until a restart. FSetupLock
 * guards the node table and client states, FSendLock the send buffer and time stamp, FMailboxLock
 * the latest sync packet.
 */
#include "zuvserver/server/ROTTIPXGameServer.h"

#include "zuvserver/foundation/ByteOrder.h"
#include "zuvserver/server/rt_crc.h"

#include <cstring>
#include <stdexcept>

namespace zuv
{

namespace
{

// Tick and command times wrap; they are compared by their wrapped difference.
int32_t TimeDiff(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}

constexpr TIPXNode ServerNode{1, 1, 1, 1, 1, 1};
constexpr TIPXNode BroadcastNodeAddr{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t TimeStampOffset = IPXHeaderSize;
constexpr size_t DataOffset = IPXHeaderSize + 4;
// Header, time stamp and the four trailing bytes around the data.
constexpr size_t PacketFrame = DataOffset + 4;
// At least one data byte.
constexpr uint16_t MinGameLength = PacketFrame + 1;
constexpr uint16_t MaxGameLength = PacketFrame + ROTTMaxPacketData;

} // namespace

TROTTIPXGameServer::TROTTIPXGameServer(std::unique_ptr<IIPXGameServerLink> link, int16_t maxNodes,
                                       TIPXGameServerTicFactory ticFactory)
    : TIPXGameServer(std::move(link), maxNodes, "ROTTIPX", std::move(ticFactory)),
      FPackets(ValidMaxNodes(maxNodes) ? maxNodes * 9 : 0)
{
    if (!ValidMaxNodes(maxNodes))
        throw std::invalid_argument("node count out of range");
}

// Stops the thread while the members it uses still exist. The event cuts short a wait of up to a
// second, and the timer is stopped here as well because its handler calls into this object.
TROTTIPXGameServer::~TROTTIPXGameServer()
{
    Terminate();
    FSetupWaitEvent.SetEvent();
    WaitFor();
    StopTimer();
}

void TROTTIPXGameServer::Init()
{
    // The relay calls this at every join; a member that joins after discovery is not
    // part of the running game and must not wipe the players' numbers.
    if (FNodeSetupDone)
        return;
    Log("SERVER MODE:");
    Log("============");
    Log("Attempting to find all clients for " + std::to_string(FMaxNodes) + " player NETROTT");
    std::lock_guard lock(FSetupLock);
    FNodeAddr.fill(TIPXNode{});
    FNodeAddr[0] = ServerNode;
    FNodeAddr[BroadcastNode] = BroadcastNodeAddr;
    // The next number to give out. Number 0 is the server itself, whose state of 2 makes
    // DiscoveryPass count it as finished.
    FPlayerNumber = 1;
    FClientState.fill(0);
    FClientState[0] = 2;
}

// Logs each kind of drop once, so a flood of bad packets cannot fill the log. fetch_or returns the
// old bits, so of two threads only the one that set the bit logs.
void TROTTIPXGameServer::LogDrop(TDropKind kind, const std::string& msg)
{
    const unsigned bit = 1u << kind;
    if ((FDropsLogged.fetch_or(bit) & bit) == 0)
        Log(msg);
}

// Exceptions end here, so that a single packet cannot throw into the caller.
void TROTTIPXGameServer::ProcessPacket(const TIPXHeader& ipxHeader, const uint8_t* buffer, size_t size)
{
    try
    {
        if (!FNodeSetupDone)
            ProcessSetupPacket(ipxHeader, buffer, size);
        else
            ProcessGamePacket(ipxHeader, buffer, size);
    }
    catch (...)
    {
        Log("ProcessPacket(): Unhandled exception!");
    }
}

// Copies the packet's data into ROTTpacket and returns its length, with the two CRC bytes included
// where the sender added them: a 16-byte command gives 18. A return of 0 means an unusable length;
// a sender of -1 means an address without a player number.
size_t TROTTIPXGameServer::GetPacket(const TIPXHeader& ipxHeader, const uint8_t* buffer, size_t size,
                                     int& sender)
{
    sender = -1;
    {
        std::lock_guard lock(FSetupLock);
        for (int n = 1; n <= FMaxNodes; ++n)
            if (FNodeAddr[n] == ipxHeader.src.addr)
            {
                sender = n;
                break;
            }
    }
    // The data and its CRC must fit ROTTpacket.
    if (ipxHeader.length < MinGameLength || ipxHeader.length > MaxGameLength || ipxHeader.length > size)
        return 0;
    const size_t copied = ipxHeader.length - PacketFrame;
    std::memcpy(ROTTpacket.data(), buffer + DataOffset, copied);
    // Nothing of an earlier packet may be forwarded in place of missing bytes.
    std::memset(ROTTpacket.data() + copied, 0, ROTTpacket.size() - copied);
    return copied;
}

// Builds the frame as IPX header, time stamp, data, optional CRC and four zero bytes. An invalid
// node or oversized data is dropped silently.
void TROTTIPXGameServer::SendPacket(int node, const uint8_t* data, size_t size, bool withCRC)
{
    try
    {
        if (node < 0 || node >= NodeCount || size > ROTTMaxPacketData)
            return;
        TIPXHeader header;
        {
            std::lock_guard lock(FSetupLock);
            header.dest.addr = FNodeAddr[node];
        }
        std::lock_guard lock(FSendLock);
        if (FNodeSetupDone)
            FIPXLocalTime = static_cast<int32_t>(static_cast<uint32_t>(FIPXLocalTime) + 1);
        // In IPX this value means that no checksum is used.
        header.checkSum = 0xFFFF;
        header.length = static_cast<uint16_t>(size + PacketFrame + (withCRC ? 2 : 0));
        header.dest.socket = GameSocket;
        header.src.addr = ServerNode;
        header.src.socket = GameSocket;
        WriteIPXHeader(header, FSendBuffer.data());
        PutLE32(FSendBuffer.data() + TimeStampOffset, static_cast<uint32_t>(FIPXLocalTime));
        std::memcpy(FSendBuffer.data() + DataOffset, data, size);
        size_t pos = DataOffset + size;
        if (withCRC)
        {
            // Covers the data only, not the time stamp, just as ProcessGamePacket checks it.
            PutLE16(FSendBuffer.data() + pos, CalculateCRC16(data, size));
            pos += 2;
        }
        std::memset(FSendBuffer.data() + pos, 0, 4);
        pos += 4;
        FLink->SendIPXPacket(header, FSendBuffer.data(), pos);
    }
    catch (...)
    {
        Log("SendPacket(): Unhandled exception!");
    }
}

void TROTTIPXGameServer::SendSetupPacket(int node, uint16_t player, uint16_t command, uint16_t extra)
{
    uint8_t data[10];
    // The first word tells the directions apart: the server sends 0, and ProcessSetupPacket
    // accepts only 1.
    PutLE16(data, 0);
    PutLE16(data + 2, player);
    PutLE16(data + 4, command);
    PutLE16(data + 6, extra);
    PutLE16(data + 8, static_cast<uint16_t>(FMaxNodes));
    SendPacket(node, data, sizeof data, false);
}

// Players with a status other than 0 are left out.
void TROTTIPXGameServer::SendToAllPlayers(const uint8_t* data, size_t size)
{
    for (int p = 1; p <= FMaxNodes; ++p)
        if (FPlayerStatus[p] == 0)
            SendPacket(p, data, size, true);
}

// Registers nodes by their address. Command 2 gives a new node its number and answers with command
// 3; command 4 confirms it. A client's state goes from 0 to 1 when the answer is sent and to 2
// when it is confirmed.
void TROTTIPXGameServer::ProcessSetupPacket(const TIPXHeader& ipxHeader, const uint8_t* buffer, size_t size)
{
    int sender = -1;
    const size_t copied = GetPacket(ipxHeader, buffer, size, sender);
    if (copied < 10 || GetLE16(ROTTpacket.data()) != 1)
        return;
    const uint16_t player = GetLE16(ROTTpacket.data() + 2);
    const uint16_t command = GetLE16(ROTTpacket.data() + 4);
    // SendPacket takes this lock again further down, so it has to be a recursive one.
    std::lock_guard lock(FSetupLock);
    if (command == 2)
    {
        int number = sender;
        const bool isNew = number < 0;
        if (isNew)
        {
            // Only numbers up to the node count are ever found again.
            if (FPlayerNumber > FMaxNodes)
            {
                LogDrop(dkNodeRefused,
                        "Refused a new node: all " + std::to_string(FMaxNodes) + " player numbers are given");
                return;
            }
            number = FPlayerNumber;
            Log("Found Player " + std::to_string(number));
            FNodeAddr[number] = ipxHeader.src.addr;
            // The number travels in the low byte: player 3 is sent as 0x6403.
            SendSetupPacket(BroadcastNode, 0, 6, static_cast<uint16_t>(0x6400 | number));
        }
        // A known node that repeats command 2 may have missed the answer, so it is sent again
        // until the node has confirmed.
        if (FClientState[number] == 0 || FClientState[number] == 1)
        {
            SendSetupPacket(number, static_cast<uint16_t>(number), 3, static_cast<uint16_t>(0x6400 | number));
            FClientState[number] = 1;
        }
        if (isNew)
            ++FPlayerNumber;
    }
    else if (command == 4 && sender > 0)
    {
        // A wrong number is only logged; the address decides which client is finished.
        if (player != sender)
            Log("Received Incorrect player number");
        Log("Finished Player " + std::to_string(sender));
        FClientState[sender] = 2;
    }
}

// Repeats the broadcast on every call and tells whether discovery is complete. For three nodes
// that needs FPlayerNumber at 4 and the states 0 to 3 all at 2.
bool TROTTIPXGameServer::DiscoveryPass()
{
    SendSetupPacket(BroadcastNode, 0, 1, 0);
    std::lock_guard lock(FSetupLock);
    if (FPlayerNumber > FMaxNodes + 1)
        Log("Found too many players=" + std::to_string(FPlayerNumber));
    if (FPlayerNumber <= FMaxNodes)
        return false;
    for (int n = 0; n < FPlayerNumber; ++n)
        if (FClientState[n] != 2)
            return false;
    return true;
}

void TROTTIPXGameServer::FinishDiscovery()
{
    int players;
    {
        std::lock_guard lock(FSetupLock);
        players = FPlayerNumber - 1;
    }
    // From here every packet counts the time stamp up; this one goes out with 0.
    FNodeSetupDone = true;
    SendSetupPacket(BroadcastNode, static_cast<uint16_t>(players), 5, 0);
    {
        // SendPacket counts before it stamps, so the next packet carries 1.
        std::lock_guard lock(FSendLock);
        FIPXLocalTime = 0;
    }
    SetName("ROTTNET");
    Log("Communicating on vector 0x69");
    Log("consoleplayer=0");
    Log("Playing " + std::to_string(FMaxNodes) + " player ROTT");
    Log("NETWORK GAME");
}

// Until FSCFPDone the preamble's packets are relayed: types 15 and 18 go to player 1, types 16 and
// 17 to all active players. Afterwards packets are queued for the server's thread.
void TROTTIPXGameServer::ProcessGamePacket(const TIPXHeader& ipxHeader, const uint8_t* buffer, size_t size)
{
    int sender = -1;
    const size_t copied = GetPacket(ipxHeader, buffer, size, sender);
    // One data byte and the CRC are the least a game packet can have.
    if (sender < 0 || copied < 3)
        return;
    const size_t dataSize = copied - 2;
    const uint8_t* data = ROTTpacket.data();
    // After the preamble a failed check does not drop the packet: it is queued as bad, so that
    // ProcessQueuedPackets can ask its sender again.
    const bool bad = GetLE16(data + dataSize) != CalculateCRC16(data, dataSize);
    const int32_t time = GetLE32s(buffer + TimeStampOffset);
    const uint8_t type = data[0];
    const std::string from = " from player#" + std::to_string(sender - 1);

    if (!FSCFPDone)
    {
        switch (type)
        {
        case 15:
            Log("Received GameDescription" + from);
            SendPacket(1, data, GetPacketSize(type), true);
            break;
        case 16:
            Log("Received StartGamePacket" + from);
            SendToAllPlayers(data, GetPacketSize(type));
            // The start packet ends the preamble; the event below then releases RunGameServer.
            FSCFPDone = true;
            break;
        case 17:
            Log("Received GameMasterPacket" + from);
            SendToAllPlayers(data, GetPacketSize(type));
            break;
        case 18:
            Log("Received GameAcknowledgement" + from);
            SendPacket(1, data, GetPacketSize(type), true);
            break;
        case 24:
            break;
        default:
            Log("Server received unknown packet in Game preamble");
        }
        if (FSCFPDone)
            FSetupWaitEvent.SetEvent();
        return;
    }

    // The mailbox holds only the latest sync packet; a newer one replaces an unread one.
    if (type == 7)
    {
        std::lock_guard lock(FMailboxLock);
        std::memcpy(FSyncMailbox.data(), data, SyncPacketSize);
        FSyncMailboxFull = true;
    }
    if (type != 0)
        FPackets.Push(bad, time, sender, data,
                      dataSize); // a full queue drops it; the 11-tick rule asks again
}

// Hands out each sync packet once: it is copied and the mailbox emptied under the same lock.
bool TROTTIPXGameServer::ReceiveSyncPacket(std::array<uint8_t, SyncPacketSize>& packet)
{
    std::lock_guard lock(FMailboxLock);
    if (!FSyncMailboxFull)
        return false;
    packet = FSyncMailbox;
    FSyncMailbox.fill(0);
    FSyncMailboxFull = false;
    return true;
}

void TROTTIPXGameServer::Execute()
{
    try
    {
        RunGameServer();
    }
    catch (...)
    {
        // An exception must not leave the thread function.
        Log("RunGameServer(): Unhandled exception!");
    }
}

bool TROTTIPXGameServer::CheckAbort(const std::string& msg)
{
    if (Terminated() || !FLink->RelayActive() || FLink->MemberCount() == 0)
    {
        Log(msg);
        return true;
    }
    return false;
}

// Returns false if the wait was cut short by termination, a stopped relay or the last member
// leaving; callers must then give up as well.
bool TROTTIPXGameServer::WaitUntilTic(uint32_t tic)
{
    while (TimeDiff(FTicCount, tic) < 0)
    {
        if (Terminated() || !FLink->RelayActive() || FLink->MemberCount() == 0)
            return false;
        SleepOrTerminated(1);
    }
    return true;
}

// Discovery runs once; after it, each pass of the main loop is one game, from the wait for the
// preamble to the restart.
void TROTTIPXGameServer::RunGameServer()
{
    bool complete = false;
    while (!complete && !Terminated() && FLink->RelayActive())
    {
        complete = DiscoveryPass();
        // Also the pause between two discovery broadcasts.
        if (!complete)
            FSetupWaitEvent.WaitFor(1000);
    }
    if (complete && !Terminated())
    {
        FinishDiscovery();
        AllocateCommandTables();
        SetTicHandler([this] { OnTic(); });
        FTicCount = 0;
        StartTimer(TicInterval);
        Log("I_StartupTimer: Timer Started");

        while (!Terminated() && FLink->RelayActive())
        {
            // Players with status 2 take part again in the next game; those with status 1 stay
            // out.
            for (int p = 1; p <= FMaxNodes; ++p)
                if (FPlayerStatus[p] == 2)
                    FPlayerStatus[p] = 0;
            FRestartGame = false;
            bool released = false;
            while (!CheckAbort("SetupGameServer aborted"))
                if (FSetupWaitEvent.WaitFor(1000))
                {
                    released = true;
                    break;
                }
            if (!released)
                break;
            // Otherwise the next game would not wait for its own start packet.
            FSetupWaitEvent.ResetEvent();
            if (!SetTime())
                break;
            StartPacketServer();
            while (!FRestartGame && !Terminated() && FLink->RelayActive())
                ProcessServer();
            // Sends incoming packets back to the preamble handling for the next game.
            FSCFPDone = false;
            Log("Packet Server stopped");
        }
        StopTimer();
        Log("I_ShutdownTimer: Timer Stopped");
        FreeCommandTables();
    }
    Log("Standalone server shutdown");
}

// Synchronises the active players one after another, then announces the common start tic. False
// means the run was aborted.
bool TROTTIPXGameServer::SetTime()
{
    for (int p = 1; p <= FMaxNodes; ++p)
    {
        if (FPlayerStatus[p] != 0)
            continue;
        if (!SyncTime(p))
            return false;
        Log("SetTime: player#" + std::to_string(p));
    }
    uint8_t start[SyncPacketSize]{};
    start[0] = 13;
    FControlSyncTime = FTicCount;
    PutLE32(start + 8, FControlSyncTime);
    for (int p = 1; p <= FMaxNodes; ++p)
        SendPacket(p, start, sizeof start, true);
    if (!WaitUntilTic(FControlSyncTime + 8))
        return false;
    // The same packet again, eight tics later, covers a loss of the first. With a sync time of
    // 1003 it goes out at 1011 and the method returns at 1038, ahead of the first command time
    // near 1073.
    for (int p = 1; p <= FMaxNodes; ++p)
        SendPacket(p, start, sizeof start, true);
    Log("SetTime: Start packets sent");
    return WaitUntilTic(FControlSyncTime + 35);
}

// Sends a type 7 packet with 99 to the higher-numbered players, then probes this one with phase 6
// until it answers, repeating the probe every 15 tics. After the answer it lets 30 tics pass.
bool TROTTIPXGameServer::InitialSync(int player)
{
    uint8_t wait[SyncPacketSize]{};
    wait[0] = 7;
    PutLE32(wait + 4, 99);
    PutLE32(wait + 8, static_cast<uint32_t>(player - 1));
    for (int q = player + 1; q <= FMaxNodes; ++q)
        SendPacket(q, wait, sizeof wait, true);

    uint8_t probe[SyncPacketSize]{};
    probe[0] = 7;
    PutLE32(probe + 4, 6);
    SendPacket(player, probe, sizeof probe, true);
    uint32_t sendTick = FTicCount;
    std::array<uint8_t, SyncPacketSize> answer;
    while (!CheckAbort("Initial sync aborted as master"))
    {
        // Packets with another phase are taken from the mailbox and discarded.
        if (ReceiveSyncPacket(answer) && GetLE32(answer.data() + 4) == 6)
        {
            const uint32_t now = FTicCount;
            return WaitUntilTic(now + 15) && WaitUntilTic(now + 30);
        }
        if (TimeDiff(FTicCount, sendTick) >= 15)
        {
            SendPacket(player, probe, sizeof probe, true);
            sendTick = FTicCount;
        }
        SleepOrTerminated(1);
    }
    return false;
}

// Exchanges sync packets with one player until SyncStep sets done. Each answer leads to the next
// packet at once; without one, the last packet is repeated after 15 tics.
bool TROTTIPXGameServer::SyncTime(int player)
{
    if (!InitialSync(player))
        return false;
    TSyncRecord record;
    record.packet[0] = 7;
    SendPacket(player, record.packet.data(), SyncPacketSize, true);
    record.sendTick = FTicCount;
    std::array<uint8_t, SyncPacketSize> answer;
    while (!record.done)
    {
        if (CheckAbort("SyncTime aborted as master"))
            return false;
        const bool answered = ReceiveSyncPacket(answer) && HandleSyncAnswer(record, answer);
        if (answered || TimeDiff(FTicCount, record.sendTick) >= 15)
        {
            // Also sends the final packet, for which no answer is awaited.
            SendPacket(player, record.packet.data(), SyncPacketSize, true);
            record.sendTick = FTicCount;
        }
        if (!record.done)
            SleepOrTerminated(1);
    }
    // Waits out the 15 tics that SyncStep put into the final packet before the next player's turn.
    return WaitUntilTic(record.sendTick + 15);
}

bool TROTTIPXGameServer::HandleSyncAnswer(TSyncRecord& record,
                                          const std::array<uint8_t, SyncPacketSize>& answer)
{
    const uint32_t phase = GetLE32(answer.data() + 4);
    // The phase is read unsigned, so a negative one fails this check too and cannot index the
    // table.
    if (phase >= record.roundTrip.size())
    {
        LogDrop(dkSyncPhase,
                "Dropped a sync packet with phase " + std::to_string(GetLE32s(answer.data() + 4)));
        return false;
    }
    // The answer becomes the next packet, so fields that SyncStep does not change go back to the
    // player as they came.
    record.packet = answer;
    record.roundTrip[phase] = TimeDiff(FTicCount, record.sendTick);
    int64_t sum = 0;
    // Averages all round trips so far: 6, 8 and 10 tics give 24 / 3 = 8, and SyncStep takes half
    // of that, 4, for one way.
    for (uint32_t p = 0; p <= phase; ++p)
        sum += record.roundTrip[p];
    record.average = static_cast<int32_t>(sum / (phase + 1));
    SyncStep(record);
    return true;
}

// Advances the phase at offset 4 by one and fills in the times that go with it; phase 3 is the
// last to be answered.
void TROTTIPXGameServer::SyncStep(TSyncRecord& record)
{
    uint8_t* packet = record.packet.data();
    const uint32_t now = FTicCount;
    const uint32_t halfTrip = static_cast<uint32_t>(record.average) / 2;
    switch (GetLE32s(packet + 4))
    {
    case 0:
        // The server's tic as it should stand when the packet arrives.
        PutLE32(packet + 8, halfTrip + now);
        PutLE32(packet + 4, 1);
        break;
    case 1:
        PutLE32(packet + 4, 2);
        break;
    case 2:
        // The received time, moved on by the one-way trip, less the server's own tic: 1000 + 4 -
        // 1010 gives -6, stored in wrapped form.
        PutLE32(packet + 12, GetLE32(packet + 8) + halfTrip - now);
        PutLE32(packet + 4, 3);
        break;
    case 3:
        // Must come before the write at offset 8 below, which replaces the time read here.
        PutLE32(packet + 12, GetLE32(packet + 8) + halfTrip - now);
        PutLE32(packet + 4, 4);
        PutLE32(packet + 8, now + 15);
        record.done = true;
        break;
    default:
        break;
    }
}

} // namespace zuv
