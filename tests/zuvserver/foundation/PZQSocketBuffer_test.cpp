/*
 * Checks a packet buffer that writes and reads framed messages over loopback UDP and TCP. A frame
 * is a 12-byte header, whose bytes 2 and 3 hold the total length, then the payload and a 4-byte
 * CRC, with numbers stored low byte first. Sending fills in the length and appends the CRC;
 * receiving uses the length to find the end of a packet in a stream, then checks the CRC. Expected
 * packets are built here with zlib, independently of the code under test. Blocking reads, peeks
 * and step-by-step gathering are each covered, with cut, oversized and unfinished packets.
 */
#include "zuvserver/foundation/PZQSocketBuffer.h"

#include "tests/support/LoopbackSockets.h"
#include "zuvserver/platform/Clock.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include <zlib.h>

using namespace zuv;
using zuv::test::MakeLoopbackTcpPair;
using zuv::test::MakeLoopbackUdpPair;
using Bytes = std::vector<uint8_t>;

namespace {

// The framing's CRC (start 0, no final inversion) from zlib's standard CRC-32.
uint32_t OracleCRC(const uint8_t* data, size_t len)
{
    // zlib inverts the value on entry and on exit. Passing all ones therefore makes the inner
    // start 0, and the outer ~ undoes the final inversion. One result is that no data at all has a
    // CRC of 0.
    return ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, data, static_cast<uInt>(len)));
}

Bytes Receive(TUdpSocket& s)
{
    Bytes buf(2048);
    const int n = s.ReceiveBuf(buf.data(), static_cast<int>(buf.size()));
    // An error or an empty read becomes an empty vector, so a failed receive shows up as a
    // mismatch in the caller's comparison.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// A framed packet with a valid trailer: header, payload, CRC.
Bytes FramedPacket(int16_t id, const Bytes& payload)
{
    Bytes p(12, 0);
    p[0] = static_cast<uint8_t>(id);
    p[1] = static_cast<uint8_t>(static_cast<uint16_t>(id) >> 8);
    // The length counts header, payload and trailer: three payload bytes give 12 + 3 + 4 = 19. It
    // must be in place before the CRC is taken, because the CRC covers the header too. Header
    // bytes 4 to 11 stay zero.
    const auto total = static_cast<uint16_t>(12 + payload.size() + 4);
    p[2] = static_cast<uint8_t>(total);
    p[3] = static_cast<uint8_t>(total >> 8);
    p.reserve(total);
    p.insert(p.end(), payload.begin(), payload.end());
    const uint32_t crc = OracleCRC(p.data(), p.size());
    for (int i = 0; i < 4; ++i)
        p.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return p;
}

using TGather = TPZQSocketBuffer::TGather;

// Gathers until the packet is whole or the connection ended, waiting for readiness
// between the steps as a server's loop does.
TGather GatherToTheEnd(TPZQSocketBuffer& r, TCustomIpClient& socket, int size = 1024)
{
    // Both the number of steps and each wait are bounded, so a packet that never completes ends as
    // Partial instead of hanging the test.
    for (int step = 0; step < 100; ++step)
    {
        bool readable = false;
        if (!socket.Select(&readable, nullptr, nullptr, 5000))
            break;
        const TGather g = r.GatherFromSocket(&socket, size, true);
        if (g != TGather::Partial)
            return g;
    }
    return TGather::Partial;
}

} // namespace

TEST(PZQSocketBuffer, GoldenDatagrams)
{
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    // The second argument is the offset of the length field, with -1 for data that has none; the
    // third is the capacity in bytes.
    TPZQSocketBuffer b(&pair->sender, 2, 1024);
    // The empty string is written as a single zero byte, so the first packet is 12 + 1 + 4 = 17
    // (0x11) bytes and the second is 16 (0x10).
    struct Case
    {
        const char* name;
        bool withEmptyId;
        Bytes wire;
    } cases[] = {
        {"ping with an empty server id", true, {0xff, 0x00, 0x11, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xad, 0x97, 0x96, 0x52}},
        {"header only", false, {0xff, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x8d, 0xf0, 0xb7, 0x11}},
    };
    for (const auto& c : cases)
    {
        // The size is given as 0 because Send writes the real length into the header.
        b.WriteHeader({255, 0, 0});
        if (c.withEmptyId)
            b.WriteAnsiString("");
        EXPECT_EQ(b.Send(true, true), static_cast<int>(c.wire.size())) << c.name;
        EXPECT_EQ(Receive(pair->receiver), c.wire) << c.name;
        EXPECT_EQ(b.Size(), 0) << c.name;
    }
}

TEST(PZQSocketBuffer, FramedSendCanBeRepeated)
{
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    TPZQSocketBuffer b(&pair->sender, 2, 1024);
    // The header takes 12 bytes and the next two writes add 1 and 2, so 15 bytes are buffered and
    // 19 go out with the trailer.
    b.WriteHeader({104, 0, 0x1122334455667788ull});
    b.WriteUInt8('$');
    b.WriteUInt16(0xBEEF);

    ASSERT_EQ(b.Send(false, true), 19);
    const Bytes first = Receive(pair->receiver);
    ASSERT_EQ(first.size(), 19u);
    EXPECT_EQ(first[2], 19);
    EXPECT_EQ(first[3], 0);
    const uint32_t crc = OracleCRC(first.data(), 15);
    EXPECT_EQ(Bytes(first.end() - 4, first.end()),
              (Bytes{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}));
    // The trailer is taken off again after sending, and its first byte in the buffer is back to
    // zero. Were it kept, the next Send would treat it as payload and the packet would grow by
    // four bytes.
    EXPECT_EQ(b.Size(), 15);
    EXPECT_EQ(b.Position(), 15);
    EXPECT_EQ(b.Buffer()[15], 0);

    ASSERT_EQ(b.Send(true, true), 19);
    EXPECT_EQ(Receive(pair->receiver), first);
}

TEST(PZQSocketBuffer, UnframedSendIsSentAsWritten)
{
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    TPZQSocketBuffer b(&pair->sender, -1, 1424);
    const Bytes raw = {1, 2, 3, 4, 5, 6};
    b.Write(raw.data(), raw.size());
    EXPECT_EQ(b.Send(false, false), 6);
    EXPECT_EQ(Receive(pair->receiver), raw);
    // The last argument is the offset to start from: skipping 2 of 6 bytes sends 4 and leaves the
    // buffer as it was.
    EXPECT_EQ(b.Send(false, false, 2), 4);
    EXPECT_EQ(Receive(pair->receiver), Bytes(raw.begin() + 2, raw.end()));
    EXPECT_EQ(b.Size(), 6);

    // The same over an unconnected socket, addressed per datagram.
    TUdpSocket loose;
    loose.Open();
    EXPECT_EQ(b.SendTo(&loose, pair->receiver.LocalAddr(), true, false), 6);
    EXPECT_EQ(Receive(pair->receiver), raw);
}

TEST(PZQSocketBuffer, NothingIsSentWithoutBytesOrSocket)
{
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    TPZQSocketBuffer empty(&pair->sender, 2, 64);
    EXPECT_EQ(empty.Send(true, true), 0);
    TPZQSocketBuffer noSocket(nullptr, 2, 64);
    noSocket.WriteUInt32(1);
    EXPECT_EQ(noSocket.Send(false, true), 0);
    // Without a socket nothing goes out, and the four written bytes stay in the buffer.
    EXPECT_EQ(noSocket.Size(), 4);
}

TEST(PZQSocketBuffer, PacketWithoutRoomForItsTrailerIsRefusedUnsent)
{
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    TPZQSocketBuffer b(&pair->sender, 2, 16);
    b.WriteHeader({1, 0, 0});
    b.WriteUInt8(7); // 13 bytes: 4 more do not fit
    // 13 + 4 = 17 bytes exceed the capacity of 16. The request to clear is still honoured when the
    // call throws.
    EXPECT_THROW(b.Send(true, true), EPZQBufferError);
    EXPECT_EQ(b.Size(), 0) << "cleared as asked";
    bool readable = false;
    EXPECT_FALSE(pair->receiver.Select(&readable, nullptr, nullptr, 50));
}

TEST(PZQSocketBuffer, ReceiveChecksTheTrailer)
{
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    // This buffer has no socket of its own, so the socket is passed to each read.
    TPZQSocketBuffer r(nullptr, 2, 1024);
    sockaddr_in from{};
    const Bytes good = FramedPacket(104, {'$', 0xEF, 0xBE});
    ASSERT_EQ(good.size(), 19u);

    pair->sender.SendBuf(good.data(), 19);
    // A size of -1 allows up to the buffer's capacity.
    EXPECT_EQ(r.ReadFromSocket(&pair->receiver, from, -1, true), 19);
    EXPECT_TRUE(r.CRCPassed());
    // The trailer counts towards Size after a read, whereas after a send it does not.
    EXPECT_EQ(r.Size(), 19);
    EXPECT_EQ(r.Position(), 0);
    EXPECT_EQ(r.ReadHeader().MessageId, 104);
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(from.sin_port, pair->sender.LocalAddr().sin_port);

    // A CRC catches any single flipped bit, including one in the length field or in the trailer
    // itself. The count stays 19 because a datagram arrives as a unit whatever its length field
    // says.
    for (size_t i = 0; i < good.size(); ++i)
    {
        Bytes bad = good;
        bad[i] ^= 0x01;
        pair->sender.SendBuf(bad.data(), 19);
        EXPECT_EQ(r.ReadFromSocket(&pair->receiver, from, 1024, true), 19);
        EXPECT_FALSE(r.CRCPassed()) << "flipped byte " << i;
    }

    // Three bytes cannot hold a trailer, so they fail. Four bytes are a trailer with no data
    // before it: the CRC of nothing is 0 here, so four zeros pass and a final 1 fails.
    const struct
    {
        Bytes wire;
        bool passes;
    } shortOnes[] = {{{1, 2, 3}, false}, {{0, 0, 0, 0}, true}, {{0, 0, 0, 1}, false}};
    for (const auto& c : shortOnes)
    {
        pair->sender.SendBuf(c.wire.data(), static_cast<int>(c.wire.size()));
        EXPECT_EQ(r.ReadFromSocket(&pair->receiver, from, 1024, true), static_cast<int>(c.wire.size()));
        EXPECT_EQ(r.CRCPassed(), c.passes) << c.wire.size();
    }
}

TEST(PZQSocketBuffer, DatagramLongerThanTheBufferIsRefused)
{
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    TPZQSocketBuffer r(&pair->receiver, -1, 1424);
    const Bytes big(1425, 0x55);
    sockaddr_in from{};
    pair->sender.SendBuf(big.data(), 1425);
    // One byte over the limit is refused outright instead of being cut short, and the buffer is
    // left empty.
    EXPECT_EQ(r.ReadFromSocket(from, 1424, false), -1);
    EXPECT_EQ(r.Size(), 0);
    pair->sender.SendBuf(big.data(), 1424);
    EXPECT_EQ(r.ReadFromSocket(from, 1424, false), 1424);
    pair->sender.SendBuf(big.data(), 100);
    EXPECT_EQ(r.ReadFromSocket(&pair->receiver, 99, false), -1) << "the requested size bounds it too";
}

TEST(PZQSocketBuffer, StreamReadStopsAtMaxSizeWithoutALengthField)
{
    auto pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair);
    const Bytes raw(40, 0x11);
    pair->client.SendBuf(raw.data(), 40);
    TPZQSocketBuffer r(nullptr, -1, 16);
    bool readable = false;
    ASSERT_TRUE(pair->accepted->Select(&readable, nullptr, nullptr, 2000));
    // 1000 bytes are asked for and 40 are waiting, but the capacity of 16 wins.
    EXPECT_EQ(r.ReadFromSocket(pair->accepted.get(), 1000, false), 16);
}

TEST(PZQSocketBuffer, TcpPacketSplitAcrossWritesArrivesWhole)
{
    const Bytes packet = FramedPacket(103, Bytes(40, 'x'));
    // The packet is 12 + 40 + 4 = 56 bytes. The cuts fall inside the id, inside the length field,
    // later in the header, exactly at its end, and inside the payload.
    for (size_t cut : {1u, 3u, 7u, 12u, 30u})
    {
        auto pair = MakeLoopbackTcpPair();
        ASSERT_TRUE(pair);
        std::thread writer([&] {
            pair->client.SendBuf(packet.data(), static_cast<int>(cut));
            // The pause makes the two parts arrive apart, so for cuts below 12 the peek has to
            // wait for the rest of the header.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            pair->client.SendBuf(packet.data() + cut, static_cast<int>(packet.size() - cut));
        });
        TPZQSocketBuffer r(nullptr, 2, 1024);
        // The reader's way: peek the header, then receive what its length field says.
        ASSERT_EQ(r.PeekFromSocket(pair->accepted.get(), 12), 12) << cut;
        const TPZQPacketHeader h = r.ReadHeader();
        // Peeking leaves the bytes in the socket, so this read starts again at the header and
        // returns all 56.
        EXPECT_EQ(r.ReadFromSocket(pair->accepted.get(), h.Size, true), static_cast<int>(packet.size())) << cut;
        EXPECT_TRUE(r.CRCPassed()) << cut;
        EXPECT_EQ(Bytes(r.Buffer(), r.Buffer() + r.Size()), packet) << cut;
        writer.join();
    }
}

TEST(PZQSocketBuffer, TcpReadTakesOnePacketAtATime)
{
    auto pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair);
    Bytes two = FramedPacket(-1, {});
    const Bytes second = FramedPacket(103, {'a', 0});
    two.insert(two.end(), second.begin(), second.end());
    pair->client.SendBuf(two.data(), static_cast<int>(two.size()));

    // A client's reply handler asks for a whole buffer's worth.
    TPZQSocketBuffer r(nullptr, 2, 1024);
    // The limit is 1024 and both packets may already be waiting, but the length field of the first
    // ends the read at 16. The 18 bytes of the second stay in the socket for the next call.
    EXPECT_EQ(r.ReadFromSocket(pair->accepted.get(), -1, true), 16);
    EXPECT_TRUE(r.CRCPassed());
    EXPECT_EQ(r.ReadFromSocket(pair->accepted.get(), -1, true), static_cast<int>(second.size()));
    EXPECT_TRUE(r.CRCPassed());
    EXPECT_EQ(r.ReadHeader().MessageId, 103);
}

TEST(PZQSocketBuffer, TcpReadGivesUpOnAPacketThatNeverCompletes)
{
    auto pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair);
    struct Case
    {
        const char* name;
        Bytes wire;
        bool peerCloses;
        // Both packets announce 200 bytes. The result is the number that really came: 14 once the
        // time-out ends the wait, and 6 when the peer's close does.
        int expected;
    } cases[] = {
        {"announces more than it sends", {1, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9}, false, 14},
        {"peer closes mid-packet", {1, 0, 200, 0, 0, 0}, true, 6},
    };
    for (const auto& c : cases)
    {
        auto p = MakeLoopbackTcpPair();
        ASSERT_TRUE(p);
        p->client.SendBuf(c.wire.data(), static_cast<int>(c.wire.size()));
        if (c.peerCloses)
            p->client.Close();
        TPZQSocketBuffer r(nullptr, 2, 1024);
        r.SetReadTimeout(200);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(r.ReadFromSocket(p->accepted.get(), 200, true), c.expected) << c.name;
        EXPECT_FALSE(r.CRCPassed()) << c.name;
        // The bound is well above the 200 ms time-out but still catches a read that ignores it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    }

    // A header cut short by a closing peer: the peek reports what came.
    const Bytes stub = {1, 0, 16};
    pair->client.SendBuf(stub.data(), 3);
    pair->client.Close();
    TPZQSocketBuffer r(nullptr, 2, 1024);
    EXPECT_EQ(r.PeekFromSocket(pair->accepted.get(), 12), 3);
    EXPECT_EQ(r.Size(), 3);
}

TEST(PZQSocketBuffer, GatherTakesWhatHasComeWithoutWaitingAndStopsAtThePacketsEnd)
{
    // A hand-driven clock makes the deadline an exact number and lets 1500 ms pass without
    // waiting.
    TManualClock::Install(5000);
    const Bytes packet = FramedPacket(103, Bytes(40, 'x'));
    const Bytes next = FramedPacket(-1, {});
    for (size_t cut : {1u, 5u, 12u, 30u})
    {
        SCOPED_TRACE(cut);
        auto pair = MakeLoopbackTcpPair();
        ASSERT_TRUE(pair);
        TPZQSocketBuffer r(nullptr, 2, 1024);
        EXPECT_EQ(r.GatherFromSocket(pair->accepted.get(), 1024, true), TGather::Partial) << "nothing yet";
        // No byte has arrived, so no packet is under way and no deadline is running.
        EXPECT_FALSE(r.Gathering());

        pair->client.SendBuf(packet.data(), static_cast<int>(cut));
        bool readable = false;
        ASSERT_TRUE(pair->accepted->Select(&readable, nullptr, nullptr, 5000));
        EXPECT_EQ(r.GatherFromSocket(pair->accepted.get(), 1024, true), TGather::Partial);
        EXPECT_EQ(r.Size(), cut);
        ASSERT_TRUE(r.Gathering());
        EXPECT_EQ(r.GatherDeadline(), 5000u + 2000u) << "the first byte's time and the read time-out";
        TManualClock::Advance(1500);
        EXPECT_EQ(r.GatherFromSocket(pair->accepted.get(), 1024, true), TGather::Partial);
        // The clock now reads 6500, but the deadline still counts from the first byte at 5000. A
        // peer that trickles bytes therefore cannot extend its time.
        EXPECT_EQ(r.GatherDeadline(), 7000u) << "later bytes do not move it";

        // The rest and the next packet in one write: one packet is taken, no more.
        Bytes rest(packet.begin() + static_cast<long>(cut), packet.end());
        rest.insert(rest.end(), next.begin(), next.end());
        pair->client.SendBuf(rest.data(), static_cast<int>(rest.size()));
        ASSERT_EQ(GatherToTheEnd(r, *pair->accepted), TGather::Whole);
        EXPECT_EQ(Bytes(r.Buffer(), r.Buffer() + r.Size()), packet);
        EXPECT_EQ(r.Position(), 0);
        EXPECT_TRUE(r.CRCPassed());
        // Clearing ends the finished packet, so the next gather starts at the 16 bytes still
        // waiting in the socket.
        r.Clear();
        ASSERT_EQ(GatherToTheEnd(r, *pair->accepted), TGather::Whole);
        EXPECT_EQ(Bytes(r.Buffer(), r.Buffer() + r.Size()), next);
        EXPECT_TRUE(r.CRCPassed());
        // Back to 5000, so that the next cut gets the same 7000 deadline.
        TManualClock::Set(5000);
    }
    // Later tests in this process need the ordinary clock back.
    TManualClock::Uninstall();
}

TEST(PZQSocketBuffer, GatherEndsAtTheLimitOrWithThePeer)
{
    // Its length is 12 + 1100 + 4 = 1116, more than the 1024 the buffer can hold.
    Bytes tooLong = FramedPacket(103, Bytes(1100, 'y'));
    Bytes belowHeader = FramedPacket(103, Bytes(8, 'z'));
    // The real length is 24, so the high byte is already 0 and the field now reads 5, less than
    // the header it sits in.
    belowHeader[2] = 5;
    // The whole packet would be 12 + 20 + 4 = 36 bytes; the case below sends the first 20 and then
    // closes.
    const Bytes midPacket = FramedPacket(-1, Bytes(20, 'q'));
    struct
    {
        const char* name;
        Bytes wire;
        bool peerCloses;
        TGather end;
        int size;
    } const cases[] = {
        {"a length beyond the buffer stops at its end", tooLong, false, TGather::Whole, 1024},
        {"a length below a header ends with the header", belowHeader, false, TGather::Whole, 12},
        {"the peer closes mid-header", {1, 0, 200, 0, 0}, true, TGather::Closed, 5},
        {"the peer closes mid-packet", Bytes(midPacket.begin(), midPacket.begin() + 20), true,
         TGather::Closed, 20},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto pair = MakeLoopbackTcpPair();
        ASSERT_TRUE(pair);
        pair->client.SendBuf(c.wire.data(), static_cast<int>(c.wire.size()));
        if (c.peerCloses)
            pair->client.Close();
        TPZQSocketBuffer r(nullptr, 2, 1024);
        EXPECT_EQ(GatherToTheEnd(r, *pair->accepted), c.end);
        EXPECT_EQ(r.Size(), c.size);
        // Whole only means that gathering has ended. The two packets with impossible lengths are
        // reported as Whole too, so the CRC result has to be checked before the content is used.
        EXPECT_FALSE(r.CRCPassed());
    }
}
