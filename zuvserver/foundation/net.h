#pragma once

#include <cstdint>
#include <string>

namespace zuv {

// An IPX node that carries an IPv4 address and a UDP port, both in network byte
// order, exactly as the six bytes lie on the wire.
struct [[gnu::packed]] PackedIP
{
    uint32_t host = 0;
    uint16_t port = 0;

    friend bool operator==(const PackedIP&, const PackedIP&) = default;
};

// A player's node as the relay assigns it; same layout as PackedIP.
struct [[gnu::packed]] TIPAddress
{
    uint32_t host = 0;
    uint16_t port = 0;

    friend bool operator==(const TIPAddress&, const TIPAddress&) = default;
};

static_assert(sizeof(PackedIP) == 6 && sizeof(TIPAddress) == 6);

// "a.b.c.d" of the four bytes as they lie in memory (an address in network order).
[[nodiscard]] std::string IPv4ToStr(uint32_t addr);

void NodeToIPAddress(const PackedIP& node, TIPAddress& addr);
void IPAddressToNode(const TIPAddress& addr, PackedIP& node);

[[nodiscard]] uint16_t SwapWord(uint16_t value);
[[nodiscard]] uint32_t SwapLongWord(uint32_t value);

// Big-endian reads from memory.
[[nodiscard]] uint16_t ReadNetWord(const void* p);
[[nodiscard]] uint32_t ReadNetLongWord(const void* p);

// Store value big-endian at dest and return the stored form (as the host reads it back).
uint16_t WriteNetWord(uint16_t value, void* dest);
uint32_t WriteNetLongWord(uint32_t value, void* dest);

} // namespace zuv
