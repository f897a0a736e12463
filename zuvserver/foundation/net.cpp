/*
 * Converts integers between host values and network byte order, formats addresses as text and
 * copies a six-byte node between its two types. The read and write helpers work byte by byte, so
 * they need no alignment and behave alike on hosts of either byte order.
 */
#include "zuvserver/foundation/net.h"

#include <cstring>

namespace zuv {

std::string IPv4ToStr(uint32_t addr)
{
    uint8_t b[4];
    std::memcpy(b, &addr, 4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

void NodeToIPAddress(const PackedIP& node, TIPAddress& addr)
{
    // Both structs hold network order, so the fields are copied without a swap.
    addr.host = node.host;
    addr.port = node.port;
}

void IPAddressToNode(const TIPAddress& addr, PackedIP& node)
{
    node.host = addr.host;
    node.port = addr.port;
}

uint16_t SwapWord(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

uint32_t SwapLongWord(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

uint16_t ReadNetWord(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t ReadNetLongWord(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

uint16_t WriteNetWord(uint16_t value, void* dest)
{
    auto* b = static_cast<uint8_t*>(dest);
    b[0] = static_cast<uint8_t>(value >> 8);
    b[1] = static_cast<uint8_t>(value);
    // On a little-endian host the value read back is the swapped one: 0x1234 is stored as 12 34
    // and returned as 0x3412.
    uint16_t stored;
    std::memcpy(&stored, b, 2);
    return stored;
}

uint32_t WriteNetLongWord(uint32_t value, void* dest)
{
    auto* b = static_cast<uint8_t*>(dest);
    b[0] = static_cast<uint8_t>(value >> 24);
    b[1] = static_cast<uint8_t>(value >> 16);
    b[2] = static_cast<uint8_t>(value >> 8);
    b[3] = static_cast<uint8_t>(value);
    uint32_t stored;
    std::memcpy(&stored, b, 4);
    return stored;
}

} // namespace zuv
