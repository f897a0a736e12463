// The endpoint key of the transport's maps: equality and order as the socket address bytes say.

#include "xqjserver/common/EndpointKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace
{

using xqj::EndpointKey;

// A socket address as the receive fills it: family in host order, then port and address in
// network order, then 8 bytes (the rest of the storage past 16 bytes is never looked at).
EndpointKey key(uint16_t family, std::array<uint8_t, 2> port, std::array<uint8_t, 4> address,
                uint8_t filler = 0)
{
    std::array<uint8_t, 24> storage{};
    std::copy_n(reinterpret_cast<const uint8_t*>(&family), 2, storage.begin());
    std::copy(port.begin(), port.end(), storage.begin() + 2);
    std::copy(address.begin(), address.end(), storage.begin() + 4);
    std::fill(storage.begin() + 8, storage.end(), filler);
    return EndpointKey(storage.data(), storage.size());
}

TEST(EndpointKey, FieldsOfAnIPv4Address)
{
    const EndpointKey k = key(2, {0x26, 0xFF}, {192, 168, 0, 9});
    EXPECT_EQ(k.getFamily(), 2);
    EXPECT_EQ(k.getPort(), 0x26FF);
    EXPECT_EQ(k.toString(), "192.168.0.9:9983");
    EXPECT_EQ(k, EndpointKey::fromIPv4({192, 168, 0, 9}, 9983));
}

TEST(EndpointKey, EqualityIgnoresTheTrailingBytes)
{
    const EndpointKey a = key(2, {0, 80}, {10, 0, 0, 1});
    EXPECT_EQ(a, key(2, {0, 80}, {10, 0, 0, 1}, 0x5A));
    EXPECT_FALSE(a == key(2, {0, 81}, {10, 0, 0, 1}));
    EXPECT_FALSE(a == key(2, {0, 80}, {10, 0, 0, 2}));
    EXPECT_FALSE(a == key(10, {0, 80}, {10, 0, 0, 1}));
    EXPECT_FALSE(a < key(2, {0, 80}, {10, 0, 0, 1}, 0x5A));
    EXPECT_FALSE(key(2, {0, 80}, {10, 0, 0, 1}, 0x5A) < a);
}

// The map's order: port bytes read as a little-endian number, then address bytes, then family.
TEST(EndpointKey, OrderOfTheEndpointMap)
{
    // Port 256 (bytes 01 00) reads as 1 and sorts before port 1 (bytes 00 01, read as 256).
    const EndpointKey port256 = key(2, {0x01, 0x00}, {9, 9, 9, 9});
    const EndpointKey port1 = key(2, {0x00, 0x01}, {9, 9, 9, 9});
    const EndpointKey port2 = key(2, {0x00, 0x02}, {1, 1, 1, 1});
    EXPECT_TRUE(port256 < port1);
    EXPECT_FALSE(port1 < port256);
    EXPECT_TRUE(port1 < port2);
    EXPECT_TRUE(key(2, {0, 1}, {1, 2, 3, 4}) < key(2, {0, 1}, {1, 2, 3, 5}));
    EXPECT_TRUE(key(2, {0, 1}, {1, 2, 3, 255}) < key(2, {0, 1}, {1, 2, 4, 0}));
    EXPECT_TRUE(key(2, {0, 1}, {1, 2, 3, 4}) < key(10, {0, 1}, {1, 2, 3, 4}));
    EXPECT_FALSE(key(10, {0, 1}, {1, 2, 3, 4}) < key(2, {0, 1}, {1, 2, 3, 4}));
}

} // namespace
