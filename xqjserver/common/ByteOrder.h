/*
 * Reads and writes integers one byte at a time with shifts, so the result depends neither on the
 * host's byte order nor on the pointer's alignment. Nothing here checks a length: the caller must
 * provide as many bytes as the field is wide.
 */
#pragma once

#include <cstdint>

namespace xqj
{

// Fixed-order integer fields in raw bytes. The voice protocol's headers are big-endian;
// the compressed command blocks store their sizes and control words little-endian.

[[nodiscard]] inline uint16_t getBE16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
[[nodiscard]] inline uint32_t getBE32(const uint8_t* p)
{
    // Without the casts the bytes would be shifted as signed int, and a first byte of 0x80 or more
    // would reach the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
[[nodiscard]] inline uint64_t getBE64(const uint8_t* p)
{
    return (static_cast<uint64_t>(getBE32(p)) << 32) | getBE32(p + 4);
}
inline void putBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void putBE32(uint8_t* p, uint32_t v)
{
    // Shifts by 24, 16, 8 and 0, so 0x11223344 is stored as 11 22 33 44.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void putBE64(uint8_t* p, uint64_t v)
{
    putBE32(p, static_cast<uint32_t>(v >> 32));
    putBE32(p + 4, static_cast<uint32_t>(v));
}

[[nodiscard]] inline uint16_t getLE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
[[nodiscard]] inline uint32_t getLE32(const uint8_t* p)
{
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void putLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLE32(uint8_t* p, uint32_t v)
{
    // Shifts by 0, 8, 16 and 24, so 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace xqj
