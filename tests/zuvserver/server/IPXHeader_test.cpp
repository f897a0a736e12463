/*
 * Pins the byte layout of the IPX header, the broadcast check on node addresses and the bytes of
 * the sync acknowledgement. The header is compared with bytes written out by hand as well as read
 * back, so the same mistake in writer and reader cannot cancel out.
 */
#include "zuvserver/server/IPXHeader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace zuv;

TEST(IPXHeader, FieldsAreBigEndianAtTheirOffsetsAndRoundTrip)
{
    TIPXHeader h;
    h.checkSum = 0xFFFF;
    h.length = 0x0123;
    h.transControl = 7;
    h.pType = 4;
    h.dest.network = 9999;
    h.dest.addr = {1, 2, 3, 4, 5, 6};
    h.dest.socket = 2;
    h.src.network = 0x81;
    h.src.addr = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
    h.src.socket = 0x869C;
    uint8_t bytes[IPXHeaderSize];
    WriteIPXHeader(h, bytes);

    // Network numbers take four bytes, high byte first: 9999 is 0x270F, so bytes 6 to 9 are 00 00
    // 27 0F.
    const uint8_t expected[IPXHeaderSize] = {0xFF, 0xFF, 0x01, 0x23, 7,   4,   0x00, 0x00, 0x27, 0x0F,
                                             1,    2,    3,    4,    5,   6,   0x00, 0x02, 0x00, 0x00,
                                             0x00, 0x81, 0xA,  0xB,  0xC, 0xD, 0xE,  0xF,  0x86, 0x9C};
    EXPECT_EQ(0, std::memcmp(bytes, expected, IPXHeaderSize));

    TIPXHeader back;
    ASSERT_TRUE(ReadIPXHeader(bytes, IPXHeaderSize, back));
    EXPECT_EQ(back.length, h.length);
    EXPECT_EQ(back.dest.network, 9999u);
    EXPECT_EQ(back.dest.addr, h.dest.addr);
    EXPECT_EQ(back.src.socket, 0x869C);
    // A buffer one byte short of a whole header must be refused.
    EXPECT_FALSE(ReadIPXHeader(bytes, IPXHeaderSize - 1, back));
}

TEST(IPXHeader, BroadcastIsTheFirstFourBytesAllOnes)
{
    EXPECT_TRUE(IsBroadcastNode({0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
    EXPECT_FALSE(IsBroadcastNode({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF}));
    // The address fills the first four bytes and the port the last two, high byte first.
    EXPECT_EQ(MakeIPv4Node(0x7F000001, 0x1234), (TIPXNode{127, 0, 0, 1, 0x12, 0x34}));
}

// The acknowledgement a game client written apart from this program expects, for the
// player node 127.0.0.1:8080 and a relay bound on 127.0.0.1:9702 (vectors/client-protocol/relay-ack.txt).
TEST(IPXHeader, SyncAcknowledgementMatchesTheGameClientsBytes)
{
    const char* shared = std::getenv("ZUV_SHARED_DIR");
    std::ifstream in(std::string(shared ? shared : ".") + "/vectors/client-protocol/relay-ack.txt");
    std::string hex;
    // The last line that is neither empty nor a comment wins; if the file cannot be opened, hex
    // stays empty and the size assertion ends the test.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            hex = line;
    ASSERT_EQ(hex.size(), 2 * IPXHeaderSize);

    const auto ack = MakeSyncAcknowledgement(MakeIPv4Node(0x7F000001, 8080), MakeIPv4Node(0x7F000001, 9702));
    std::string ours;
    for (const uint8_t b : ack)
    {
        // Lower case matters, since the comparison below is of text.
        static const char digits[] = "0123456789abcdef";
        ours += digits[b >> 4];
        ours += digits[b & 15];
    }
    EXPECT_EQ(ours, hex);
}
