/*
 * Plays one player's side of the packet server's protocol as a state machine. OnDatagram checks
 * the IPX header, moves FState on through numbering, clock sync, start and play, and returns the
 * replies. Until discovery ends it heeds just the 10-byte setup packets; after that a packet needs
 * a matching CRC. A start packet sends the first window of commands and a later server packet can
 * draw one more, so the server sets the pace. FPlan bends this path at chosen offsets, and FLock
 * lets State be read from another thread.
 */
#include "tests/support/ROTTPlayer.h"

#include "zuvserver/foundation/ByteOrder.h"
#include "zuvserver/server/ROTTIPXGameServer.h"
#include "zuvserver/server/rt_crc.h"

#include <cstring>

namespace zuv::test
{

namespace
{

constexpr TIPXNode ServerNode{1, 1, 1, 1, 1, 1};

// The layout is the 30-byte IPX header, the stamp at 30, the data at 34, the CRC if wanted, and 4
// bytes left zero. With 16 data bytes and a CRC the length is 16 + 38 + 2 = 56. The CRC covers the
// data alone, not the stamp.
std::vector<uint8_t> Packet(const TIPXNode& from, int32_t stamp, const std::vector<uint8_t>& data,
                            bool withCrc)
{
    TIPXHeader h;
    h.checkSum = 0xFFFF;
    h.length = static_cast<uint16_t>(data.size() + 38 + (withCrc ? 2 : 0));
    h.dest.addr = ServerNode;
    h.dest.socket = 0x882A;
    h.src.addr = from;
    h.src.socket = 0x882A;
    std::vector<uint8_t> out(h.length, 0);
    WriteIPXHeader(h, out.data());
    PutLE32(out.data() + 30, static_cast<uint32_t>(stamp));
    std::memcpy(out.data() + 34, data.data(), data.size());
    if (withCrc)
        PutLE16(out.data() + 34 + data.size(), CalculateCRC16(data.data(), data.size()));
    return out;
}

// Measures a server packet inside a bundle by walking its commands: 9 header bytes, then up to as
// many commands as byte 8 says, each sized from its first byte. The result is 0 for another packet
// type or a size past avail, which tells the caller to stop.
size_t ServerPacketSize(const uint8_t* p, size_t avail)
{
    if (avail < 9 || p[0] != 12)
        return 0;
    size_t size = 9;
    for (int i = 0; i < p[8] && size < avail; ++i)
        size += TROTTIPXGameServer::PacketSize(p[size]);
    return size <= avail ? size : 0;
}

class TFastTicThread : public TIPXGameServerTicThread
{
public:
    explicit TFastTicThread(int intervalMs) : FInterval(intervalMs) {}
    // The interval the server asks for is dropped in favour of FInterval. The call must name the
    // base class, as a plain StartTicks would call itself.
    void StartTicks(int) override { TIPXGameServerTicThread::StartTicks(FInterval); }

private:
    const int FInterval;
};

} // namespace

TIPXGameServerTicFactory FastTics(int intervalMs)
{
    return [intervalMs] { return std::make_unique<TFastTicThread>(intervalMs); };
}

TROTTPlayer::TROTTPlayer(const TIPXNode& node, TROTTPlayerPlan plan) : FNode(node), FPlan(plan) {}

std::vector<std::vector<uint8_t>> TROTTPlayer::Poll()
{
    std::lock_guard lock(FLock);
    std::vector<std::vector<uint8_t>> out;
    if (FState.restarting && FPlan.startsGame)
    {
        std::vector<uint8_t> start(20, 0);
        start[0] = 16;
        out.push_back(GamePacket(start));
    }
    return out;
}

TROTTPlayer::TState TROTTPlayer::State() const
{
    std::lock_guard lock(FLock);
    return FState;
}

// With firstTime 170 and packets held for 170, 171 and 173 the answer is 171.
int32_t TROTTPlayer::ContiguousUpTo() const
{
    std::lock_guard lock(FLock);
    int32_t t = FState.firstTime;
    while (FState.serverPackets.count(t))
        ++t;
    return t - 1;
}

std::vector<uint8_t> TROTTPlayer::SetupPacket(uint16_t player, uint16_t command) const
{
    std::vector<uint8_t> d(10, 0);
    PutLE16(d.data(), 1);
    PutLE16(d.data() + 2, player);
    PutLE16(d.data() + 4, command);
    return Packet(FNode, -1, d, false);
}

std::vector<uint8_t> TROTTPlayer::GamePacket(const std::vector<uint8_t>& data) const
{
    return Packet(FNode, FStamp, data, true);
}

// The bytes depend on the time and the player's number alone, so a resend can rebuild a command
// instead of storing it. Player 2 fills them with 0x42.
std::vector<uint8_t> TROTTPlayer::Command(int32_t time) const
{
    std::vector<uint8_t> c(16, static_cast<uint8_t>(0x40 + FState.number));
    c[0] = 1;
    PutLE32(c.data() + 4, static_cast<uint32_t>(time));
    return c;
}

// Runs with FLock held by OnDatagram; the mutex is not recursive, so locking it here would
// deadlock.
void TROTTPlayer::SendCommand(int32_t time, std::vector<std::vector<uint8_t>>& out)
{
    const int offset = time - FState.firstTime;
    if (FState.quit || FState.left || FState.restarting || offset >= FPlan.tics)
        return;
    // This happens once per player, not once per game, and leaves FStamp alone because nothing
    // goes out.
    if (offset == FPlan.loseCommandAt && !FLostSent)
    {
        FLostSent = true; // lost on the way; sent again when asked for
        return;
    }
    if (offset == FPlan.malformedAt)
    {
        // A time far outside the command ring, a bundle that claims more than it
        // holds, and a command too long for a server packet.
        out.push_back(GamePacket(Command(time + 1000000000)));
        std::vector<uint8_t> bundle(9, 0);
        bundle[0] = 3;
        PutLE32(bundle.data() + 4, static_cast<uint32_t>(time - 10));
        bundle[8] = 255;
        const auto old = Command(time - 10);
        bundle.insert(bundle.end(), old.begin(), old.end());
        std::vector<uint8_t> master(296, 0);
        master[0] = 17;
        bundle.insert(bundle.end(), master.begin(), master.end());
        out.push_back(GamePacket(bundle));
    }
    std::vector<uint8_t> c = Command(time);
    // Quitting wins over leaving or restarting at the same offset, and is not tied to the first
    // game as those two are.
    if (offset == FPlan.quitAt)
    {
        c.assign(8, 0);
        c[0] = 6;
        PutLE32(c.data() + 4, static_cast<uint32_t>(time));
        FState.quit = true;
    }
    else if (FState.games == 1 && offset == FPlan.leaveAt)
    {
        c[0] = 19;
        c.resize(8);
        FState.left = true;
    }
    else if (FState.games == 1 && offset == FPlan.restartAt)
    {
        c.assign(20, 0);
        c[0] = 15;
        FState.restarting = true;
    }
    ++FStamp;
    out.push_back(GamePacket(c));
}

void TROTTPlayer::TakeServerPacket(const uint8_t* packet, size_t size)
{
    if (size < 9)
        return;
    FState.serverPackets[GetLE32s(packet + 4)].assign(packet, packet + size);
}

std::vector<std::vector<uint8_t>> TROTTPlayer::OnDatagram(const uint8_t* bytes, size_t size)
{
    std::vector<std::vector<uint8_t>> out;
    TIPXHeader h;
    if (!ReadIPXHeader(bytes, size, h) || h.length != size || size < 38)
        return out;
    const uint8_t* data = bytes + 34;
    // The 38 bytes are the 34 before the data and the 4 after it; a CRC still counts in dataSize
    // until it is taken off below.
    size_t dataSize = size - 38;
    std::lock_guard lock(FLock);

    if (!FState.discovered)
    {
        if (dataSize != 10)
            return out;
        const uint16_t player = GetLE16(data + 2);
        const uint16_t command = GetLE16(data + 4);
        if (command == 1 && FState.number == 0)
            out.push_back(SetupPacket(0, 2));
        else if (command == 1)
            out.push_back(SetupPacket(static_cast<uint16_t>(FState.number), 4));
        else if (command == 3 && h.dest.addr == FNode)
        {
            // The number is taken just when the packet is addressed to this node, so one given to
            // another player is ignored.
            FState.number = player;
            out.push_back(SetupPacket(player, 4));
        }
        else if (command == 5)
        {
            FState.discovered = true;
            if (FPlan.startsGame)
            {
                std::vector<uint8_t> start(20, 0);
                start[0] = 16;
                out.push_back(GamePacket(start));
            }
        }
        return out;
    }

    if (dataSize < 3)
        return out;
    dataSize -= 2;
    if (GetLE16(data + dataSize) != CalculateCRC16(data, dataSize))
    {
        ++FState.crcErrors;
        return out;
    }
    switch (data[0])
    {
    case 7:
    {
        // Phase 4 marks the sync as done and 99 is passed over, both without an answer. Other
        // phases go back as they came, apart from the one planned bad answer.
        const uint32_t phase = GetLE32(data + 4);
        std::vector<uint8_t> answer(data, data + dataSize);
        FState.restarting = false;
        if (phase == 4)
            FState.synced = true;
        else if (phase == 0 && FPlan.badSyncPhase && !FBadPhaseSent)
        {
            FBadPhaseSent = true; // the server sends phase 0 again after 15 tics
            PutLE32(answer.data() + 4, 77);
            out.push_back(GamePacket(answer));
        }
        else if (phase != 99)
            out.push_back(GamePacket(answer));
        break;
    }
    case 13:
        // Every start packet comes twice; one of another time starts a new game.
        if (!FState.started || FState.firstTime != GetLE32s(data + 8) + 70)
        {
            FState.started = true;
            ++FState.games;
            FState.left = false;
            FState.restarting = false;
            // A start packet with time 100 gives 170; its second copy gives 170 again and so
            // changes nothing.
            FState.firstTime = GetLE32s(data + 8) + 70;
            // With a window of 4, offsets 0 to 3 go out now, and the server packet for offset 0
            // then brings offset 4.
            for (int i = 0; i < FPlan.window; ++i)
                SendCommand(FState.firstTime + i, out);
        }
        break;
    case 12:
    {
        const int32_t t = GetLE32s(data + 4);
        TakeServerPacket(data, dataSize);
        if (t - FState.firstTime == FPlan.askResendAt)
        {
            std::vector<uint8_t> request(12, 0);
            request[0] = 2;
            PutLE32(request.data() + 4, static_cast<uint32_t>(t - 5));
            request[8] = 5;
            out.push_back(GamePacket(request));
        }
        SendCommand(t + FPlan.window, out);
        break;
    }
    case 3:
    {
        ++FState.bundles;
        // Bundled packets are stored but draw no new command. A length of 0 ends the walk, since
        // the start of the next packet is then unknown.
        size_t pos = 9;
        for (int i = 0; i < data[8] && pos < dataSize; ++i)
        {
            const size_t length = ServerPacketSize(data + pos, dataSize - pos);
            if (length == 0)
                break;
            TakeServerPacket(data + pos, length);
            pos += length;
        }
        break;
    }
    case 2:
    {
        ++FState.resendRequests;
        const int32_t time = GetLE32s(data + 4);
        // A request for 3 commands is answered with 9 + 3 * 16 = 57 bytes of data. A command held
        // back by loseCommandAt goes out here when its time is asked for.
        std::vector<uint8_t> bundle(9, 0);
        bundle[0] = 3;
        PutLE32(bundle.data() + 4, static_cast<uint32_t>(time));
        bundle[8] = data[8];
        for (int i = 0; i < data[8]; ++i)
        {
            const auto c = Command(time + i);
            bundle.insert(bundle.end(), c.begin(), c.end());
        }
        out.push_back(GamePacket(bundle));
        break;
    }
    default:
        break;
    }
    return out;
}

} // namespace zuv::test
