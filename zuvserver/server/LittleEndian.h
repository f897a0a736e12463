/*
 * Reads and writes 16- and 32-bit values byte by byte, so neither the host's byte order nor the
 * alignment of the pointer matters.
 */
#pragma once

#include <cstdint>

namespace zuv
{

// Little-endian fields in raw packet bytes (the game's own packets are little-endian).
[[nodiscard]] inline uint16_t GetLE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
[[nodiscard]] inline uint32_t GetLE32(const uint8_t* p)
{
    // Widened before the shift: a top byte of 0x80 or more would overflow a signed int.
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
[[nodiscard]] inline int32_t GetLE32s(const uint8_t* p)
{
    return static_cast<int32_t>(GetLE32(p));
}
// The value comes first and the destination second.
inline void PutLE16(uint16_t v, uint8_t* p)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint32_t v, uint8_t* p)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace zuv
