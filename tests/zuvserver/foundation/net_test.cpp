/*
 * Checks the conversions between host integers and network byte order by looking at single bytes
 * in memory, so the expected results do not depend on the machine's own order.
 */
#include "zuvserver/foundation/net.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace zuv;

TEST(Net, AddressTextFollowsMemoryOrder)
{
    const uint8_t bytes[4] = {192, 168, 1, 20};
    uint32_t addr;
    std::memcpy(&addr, bytes, 4);
    EXPECT_EQ(IPv4ToStr(addr), "192.168.1.20");
}

TEST(Net, BigEndianHelpers)
{
    uint8_t mem[4] = {};
    // The result is the word as it lies in memory, so it equals asHost, not necessarily 0x1234.
    const uint16_t stored = WriteNetWord(0x1234, mem);
    EXPECT_EQ(mem[0], 0x12);
    EXPECT_EQ(mem[1], 0x34);
    uint16_t asHost;
    std::memcpy(&asHost, mem, 2);
    EXPECT_EQ(stored, asHost);
    EXPECT_EQ(ReadNetWord(mem), 0x1234);

    WriteNetLongWord(0xC0A80114u, mem);
    EXPECT_EQ(mem[0], 0xC0);
    EXPECT_EQ(mem[3], 0x14);
    EXPECT_EQ(ReadNetLongWord(mem), 0xC0A80114u);

    EXPECT_EQ(SwapWord(0x1234), 0x3412);
    EXPECT_EQ(SwapLongWord(0x11223344u), 0x44332211u);
}

TEST(Net, NodesAreSixWireBytes)
{
    const uint8_t wire[6] = {10, 0, 0, 7, 0x13, 0x88}; // 10.0.0.7, port 5000
    PackedIP node;
    std::memcpy(&node, wire, sizeof node);
    TIPAddress addr;
    NodeToIPAddress(node, addr);
    EXPECT_EQ(IPv4ToStr(addr.host), "10.0.0.7");
    // 0x13 * 256 + 0x88 = 4864 + 136 = 5000.
    EXPECT_EQ(ReadNetWord(&wire[4]), 5000);
    PackedIP back;
    IPAddressToNode(addr, back);
    EXPECT_EQ(back, node);
    EXPECT_EQ(std::memcmp(&back, wire, 6), 0);
}
