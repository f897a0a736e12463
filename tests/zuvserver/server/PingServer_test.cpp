#include "tests/zuvserver/server/HostFixture.h"

#include "zuvserver/foundation/crc32.h"
#include "zuvserver/server/PingServer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zuv::test {
namespace {

using TBytes = std::vector<uint8_t>;

// The ping of an empty server id and its pong, byte for byte.
const TBytes GoldenPing = {0xFF, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0xAD, 0x97, 0x96, 0x52};
const TBytes GoldenPong = {0x00, 0x01, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x64, 0x57, 0xDD, 0xF4};
// A ping for the server "srv-1" and its pong.
const TBytes ServerPing = {0xFF, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x73, 0x72, 0x76, 0x2D, 0x31, 0x00, 0x5A, 0x60, 0xF2, 0x92};
const TBytes ServerPong = {0x00, 0x01, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x73, 0x72, 0x76, 0x2D, 0x31, 0x00, 0xB8, 0x7D, 0x28, 0x84};

class PingServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // srv-1 logs its pings, srv-2 hides them.
        F.WriteConfig(THostFixture::ServerSection(1, ReservedPort(), 8, "ID=srv-1\r\nHidePings=0\r\n") +
                          THostFixture::ServerSection(2, ReservedPort(), 8, "ID=srv-2\r\nHidePings=1\r\n"),
                      2);
        F.MakeHost().Load(false);
        FClient.SetRemoteHost("127.0.0.1");
        FClient.SetRemotePort(std::to_string(F.PingPort));
        FClient.SetActive(true);
    }

    std::optional<TBytes> Exchange(const TBytes& datagram, int timeoutMs = 10000)
    {
        FClient.SendBuf(datagram.data(), static_cast<int>(datagram.size()));
        bool ready = false;
        if (!FClient.Select(&ready, nullptr, nullptr, timeoutMs) || !ready)
            return std::nullopt;
        TBytes buf(2048);
        const int n = FClient.ReceiveBuf(buf.data(), static_cast<int>(buf.size()));
        if (n < 0)
            return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    THostFixture F;
    TUdpSocket FClient;
};

TEST_F(PingServerTest, AnswersValidPingsWithTheirServerId)
{
    EXPECT_EQ(Exchange(GoldenPing), GoldenPong);
    EXPECT_EQ(Exchange(ServerPing), ServerPong);

    // Header and trailer only: answered as an empty server id.
    TBytes bare(GoldenPing.begin(), GoldenPing.begin() + 12);
    bare[2] = 16;
    const uint32_t crc = CRC32(bare.data(), bare.size());
    for (int k = 0; k < 4; ++k)
        bare.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    const auto reply = Exchange(bare);
    EXPECT_EQ(reply, GoldenPong);
}

// A ping framed by hand: id, a length field of the whole size, zeros, the CRC-32 trailer.
TBytes Framed(uint16_t id, size_t size)
{
    TBytes d(size - 4, 0);
    d[0] = static_cast<uint8_t>(id);
    d[1] = static_cast<uint8_t>(id >> 8);
    d[2] = static_cast<uint8_t>(size);
    d[3] = static_cast<uint8_t>(size >> 8);
    const uint32_t crc = CRC32(d.data(), d.size());
    for (int k = 0; k < 4; ++k)
        d.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    return d;
}

TEST_F(PingServerTest, MalformedDatagramsAreNotAnswered)
{
    struct
    {
        const char* what;
        TBytes datagram;
    } cases[] = {
        {"bad CRC", GoldenPing},
        {"length field differs from the size", GoldenPing},
        {"message id 254", GoldenPing},
        {"11 bytes", TBytes(GoldenPing.begin(), GoldenPing.begin() + 11)},
        // Valid CRC and length field, but shorter than a header: its payload size would underflow.
        {"8 bytes FF 00 08 00 and its CRC", Framed(255, 8)},
        {"1100 bytes, id 255, length 1100, valid CRC", Framed(255, 1100)},
        {"above 1024 bytes", TBytes(1100, 0)},
    };
    cases[0].datagram.back() ^= 0x01;
    cases[1].datagram[2] = 0x12;
    cases[2].datagram[0] = 0xFE;
    ASSERT_EQ(cases[4].datagram, (TBytes{0xFF, 0x00, 0x08, 0x00, 0xF9, 0x8C, 0xDC, 0x16}));
    const sockaddr_in from{};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(
            TPingServerThread::Answer(*F.Host, c.datagram.data(), c.datagram.size(), from).Pong.empty());
        // Over the socket, after a valid ping with a long server id (whose bytes an
        // underflowing read would echo): one datagram from one sender arrives in order,
        // so the next answer must be the good ping's.
        ASSERT_EQ(Exchange(ServerPing), ServerPong);
        FClient.SendBuf(c.datagram.data(), static_cast<int>(c.datagram.size()));
        EXPECT_EQ(Exchange(GoldenPing), GoldenPong);
    }
}

TEST_F(PingServerTest, LogsOnlyPingsOfServersThatShowThem)
{
    ASSERT_TRUE(Exchange(ServerPing).has_value());
    ASSERT_TRUE(F.WaitForLog("PING: Received PING from [127.0.0.1:"));
    EXPECT_TRUE(F.WaitForLog("PING: PONG sent to [127.0.0.1:"));
    const std::string before = F.LogText();
    // Pings of the hidden server and of no server are answered without a line.
    TPZQSocketBuffer buf(&FClient, 2, 64);
    TPZQPacketHeader header;
    header.MessageId = 255;
    buf.WriteHeader(header);
    buf.WriteAnsiString("srv-2");
    buf.Send(true, true);
    bool ready = false;
    ASSERT_TRUE(FClient.Select(&ready, nullptr, nullptr, 1000) && ready);
    uint8_t scratch[64];
    FClient.ReceiveBuf(scratch, sizeof scratch);
    ASSERT_TRUE(Exchange(GoldenPing).has_value());
    F.Host->Log("marker");
    ASSERT_TRUE(F.WaitForLog("marker"));
    const std::string after = F.LogText();
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n') - std::count(before.begin(), before.end(), '\n'), 1);
}

} // namespace
} // namespace zuv::test
