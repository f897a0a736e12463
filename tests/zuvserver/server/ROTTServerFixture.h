/*
 * Records what a packet server sends through a fake link and feeds it hand-made datagrams. The
 * helpers of ROTTServerTest build on one another: Make creates the server, Discover numbers the
 * players on top of that, and StartGame goes on to the point where commands are exchanged.
 * Datagram and TSent share one layout: a 30-byte IPX header, a 4-byte stamp, the data, an optional
 * 2-byte CRC and a 4-byte trailer.
 */
#pragma once

// Drives a Rise of the Triad packet server step by step: a fake relay link that
// records what the server sends, and players' datagrams built by hand.
#include "zuvserver/server/ROTTIPXGameServer.h"

#include "zuvserver/foundation/ByteOrder.h"
#include "zuvserver/server/rt_crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zuv::test
{

// One packet the server handed to the relay.
struct TSent
{
    TIPXHeader header;
    std::vector<uint8_t> bytes;
    [[nodiscard]] int32_t Stamp() const { return GetLE32s(bytes.data() + 30); }
    // The data between the time stamp and the trailer, without the CRC.
    [[nodiscard]] std::vector<uint8_t> Data() const
    {
        // Cuts 34 bytes from the front and the trailer from the end, so a packet must hold at
        // least 38 bytes, or 40 with a CRC. A 48-byte set-up packet gives bytes 34 to 43.
        return {bytes.begin() + 34, bytes.end() - 4 - (HasCrc() ? 2 : 0)};
    }
    [[nodiscard]] bool HasCrc() const { return crc; }
    bool crc = false;
    [[nodiscard]] uint8_t Type() const { return bytes[34]; }
};

class TFakeLink : public IIPXGameServerLink
{
public:
    bool RelayActive() override { return active; }
    int MemberCount() override { return members; }
    void SendIPXPacket(const TIPXHeader& header, const uint8_t* data, size_t size) override
    {
        // The bytes are copied under the lock, so a record outlives the caller's buffer and Take
        // can run on another thread.
        std::lock_guard lock(FLock);
        TSent s;
        s.header = header;
        s.bytes.assign(data, data + size);
        // Set-up packets are the only ones without a CRC, and they are 10 bytes long.
        s.crc = size != 48;
        sent.push_back(std::move(s));
    }
    // Empties the record as it returns it, so the next call shows just what was sent in between.
    std::vector<TSent> Take()
    {
        std::lock_guard lock(FLock);
        return std::exchange(sent, {});
    }

    std::atomic<bool> active{true};
    std::atomic<int> members{2};
    std::vector<TSent> sent;

private:
    std::mutex FLock;
};

// Opens the server's protected steps to the tests, which drive them one by one.
class TTestServer : public TROTTIPXGameServer
{
public:
    TTestServer(std::unique_ptr<TFakeLink> link, int16_t maxNodes)
        : TROTTIPXGameServer(std::move(link), maxNodes)
    {
        // The callback holds this object's address, so the server must stay where it was built.
        OnLog = [this](const std::string& line) { log.push_back(line); };
    }
    using TROTTIPXGameServer::AllCommandsReady;
    using TROTTIPXGameServer::AllocateCommandTables;
    using TROTTIPXGameServer::CommandState;
    using TROTTIPXGameServer::DiscoveryPass;
    using TROTTIPXGameServer::FinishDiscovery;
    using TROTTIPXGameServer::HandleSyncAnswer;
    using TROTTIPXGameServer::ProcessQueuedPackets;
    using TROTTIPXGameServer::ResendServerPackets;
    using TROTTIPXGameServer::SendServerPacket;
    using TROTTIPXGameServer::ServerWaitPass;
    using TROTTIPXGameServer::StartPacketServer;
    using TROTTIPXGameServer::TSyncRecord;
    void SetTics(uint32_t tics) { FTicCount = tics; }
    [[nodiscard]] int32_t ServerUpdateTime() const { return FServerUpdateTime; }
    [[nodiscard]] int32_t LastCommandTime(int player) const { return FLastCommandTime[player]; }
    [[nodiscard]] int Status(int player) const { return FPlayerStatus[player]; }
    [[nodiscard]] bool PreambleDone() const { return FSCFPDone; }
    [[nodiscard]] bool RestartAsked() const { return FRestartGame; }
    [[nodiscard]] const uint8_t* Command(int player, int32_t time)
    {
        return ClientCommand(player, CommandAddress(time));
    }
    [[nodiscard]] int LogCount(const std::string& line) const
    {
        return static_cast<int>(std::count(log.begin(), log.end(), line));
    }
    std::vector<std::string> log;
};

inline TIPXNode PlayerNode(int n)
{
    return {127, 0, 0, 1, 0x10, static_cast<uint8_t>(n)};
}

// A datagram from a player's node as its game sends it.
inline std::vector<uint8_t> Datagram(const TIPXNode& from, int32_t stamp, const std::vector<uint8_t>& data,
                                     bool withCrc)
{
    TIPXHeader h;
    h.checkSum = 0xFFFF;
    // 38 is header, stamp and trailer. With 20 data bytes and a CRC the length is 60: data at 34
    // to 53, CRC at 54 and 55, trailer at 56 to 59.
    h.length = static_cast<uint16_t>(data.size() + 38 + (withCrc ? 2 : 0));
    h.dest.addr = {1, 1, 1, 1, 1, 1};
    h.dest.socket = 0x882A;
    h.src.addr = from;
    h.src.socket = 0x882A;
    // Zero-filled, and nothing below writes the last four bytes, so the trailer is zero.
    std::vector<uint8_t> out(h.length);
    WriteIPXHeader(h, out.data());
    PutLE32(out.data() + 30, static_cast<uint32_t>(stamp));
    std::copy(data.begin(), data.end(), out.begin() + 34);
    if (withCrc)
        PutLE16(out.data() + 34 + data.size(), CalculateCRC16(data.data(), data.size()));
    return out;
}

inline std::vector<uint8_t> SetupData(uint16_t sender, uint16_t player, uint16_t command)
{
    std::vector<uint8_t> d(10, 0);
    PutLE16(d.data(), sender);
    PutLE16(d.data() + 2, player);
    PutLE16(d.data() + 4, command);
    return d;
}

inline std::vector<uint8_t> Words(const TSent& s)
{
    const auto d = s.Data();
    std::vector<uint8_t> w;
    // Keeps the low byte of each little-endian word, so a value above 255 loses its upper half,
    // and an odd last byte is skipped. Bytes 1, 0, 4, 0 become {1, 4}.
    for (size_t i = 0; i + 1 < d.size(); i += 2)
        w.push_back(static_cast<uint8_t>(GetLE16(d.data() + i)));
    return w;
}

// A command packet: type, time and filler bytes.
inline std::vector<uint8_t> Cmd(uint8_t type, int32_t time, size_t size = 0, uint8_t fill = 0xA5)
{
    std::vector<uint8_t> d(size ? size : TROTTIPXGameServer::PacketSize(type), fill);
    d[0] = type;
    // The time takes bytes 4 to 7, so a packet shorter than 8 bytes has no room for it. Bytes 1 to
    // 3 keep the filler.
    if (d.size() >= 8)
        PutLE32(d.data() + 4, static_cast<uint32_t>(time));
    return d;
}

class ROTTServerTest : public ::testing::Test
{
protected:
    void Make(int16_t maxNodes)
    {
        auto link = std::make_unique<TFakeLink>();
        // Taken before the move, because afterwards the server owns the link. The pointer is valid
        // as long as that server lives.
        fake = link.get();
        fake->members = maxNodes;
        server = std::make_unique<TTestServer>(std::move(link), maxNodes);
        server->Init();
    }
    void Deliver(int player, const std::vector<uint8_t>& datagram) { Deliver(PlayerNode(player), datagram); }
    // The node argument is not read: the sender is whatever source address the datagram's own
    // header holds.
    void Deliver(const TIPXNode&, const std::vector<uint8_t>& datagram)
    {
        TIPXHeader h;
        ASSERT_TRUE(ReadIPXHeader(datagram.data(), datagram.size(), h));
        server->ProcessPacket(h, datagram.data(), datagram.size());
    }
    void SendSetup(int player, uint16_t number, uint16_t command)
    {
        Deliver(player, Datagram(PlayerNode(player), -1, SetupData(1, number, command), false));
    }
    void Game(int player, const std::vector<uint8_t>& data, bool withCrc = true)
    {
        Deliver(player, Datagram(PlayerNode(player), 0, data, withCrc));
    }
    // Numbers every player in order and ends discovery.
    void Discover(int16_t maxNodes)
    {
        Make(maxNodes);
        // Each player sends command 2 with number 0, then command 4 with the number it is to have.
        // Going upward keeps PlayerNode(n) and player number n together for the other helpers.
        for (int p = 1; p <= maxNodes; ++p)
        {
            SendSetup(p, 0, 2);
            SendSetup(p, static_cast<uint16_t>(p), 4);
        }
        ASSERT_TRUE(server->DiscoveryPass());
        server->FinishDiscovery();
        // Throws the discovery traffic away, so a test's first Take starts with its own packets.
        fake->Take();
    }
    // Discovery, the start packet and the exchange's first time (70).
    void StartGame(int16_t maxNodes)
    {
        Discover(maxNodes);
        // The type 16 packet from player 1 ends the preamble. The command tables are allocated
        // before the packet server starts.
        Game(1, Cmd(16, 0));
        ASSERT_TRUE(server->PreambleDone());
        server->AllocateCommandTables();
        server->StartPacketServer();
        fake->Take();
    }
    // Every playing player's command for the current time, queued and taken.
    void AllSend(int16_t maxNodes)
    {
        // The commands are all delivered before the queue is processed, so they carry the same
        // update time. Players whose status is not 0 send nothing.
        for (int p = 1; p <= maxNodes; ++p)
            if (server->Status(p) == 0)
                Game(p, Cmd(1, server->ServerUpdateTime()));
        server->ProcessQueuedPackets();
    }
    std::vector<TSent> SentTo(const std::vector<TSent>& sent, int player)
    {
        std::vector<TSent> out;
        for (const TSent& s : sent)
            if (s.header.dest.addr == PlayerNode(player))
                out.push_back(s);
        return out;
    }

    TFakeLink* fake = nullptr;
    std::unique_ptr<TTestServer> server;
};

} // namespace zuv::test
