/*
 * Reads and writes 16-bit and 32-bit integers one byte at a time, so the result depends neither on
 * the host's byte order nor on the pointer's alignment; the caller must provide the 2 or 4 bytes,
 * as no length is passed.
 */
#pragma once

#include <cstdint>

namespace zuv
{

// Fixed-order integer fields in raw packet bytes. The framing and the game's own
// packets are little-endian; IPX headers are big-endian (network order).

[[nodiscard]] inline uint16_t GetLE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
[[nodiscard]] inline uint32_t GetLE32(const uint8_t* p)
{
    // Widened before the shift, since a byte promotes to int and 0x80 << 24 does not fit a signed
    // 32-bit one.
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
[[nodiscard]] inline int32_t GetLE32s(const uint8_t* p)
{
    return static_cast<int32_t>(GetLE32(p));
}
inline void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

[[nodiscard]] inline uint16_t GetBE16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
[[nodiscard]] inline uint32_t GetBE32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v)
{
    // The highest byte goes first, with shifts of 24, 16, 8 and 0: 0x01020304 is stored as 01 02
    // 03 04.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

} // namespace zuv
