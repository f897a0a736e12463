/*
 * Computes the packet checksum with a 256-entry table built at compile time, one lookup per byte;
 * CRC32 is UpdateCRC32 started from 0.
 */
#include "zuvserver/foundation/crc32.h"

#include <array>

namespace zuv {

namespace {

constexpr std::array<uint32_t, 256> MakeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRCTable = MakeTable();

} // namespace

// crc carries the whole state between calls, so a block fed in pieces gives the same value as fed
// at once.
void UpdateCRC32(const void* data, size_t length, uint32_t& crc)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = crc;
    for (size_t i = 0; i < length; ++i)
        c = (c >> 8) ^ CRCTable[(c ^ p[i]) & 0xFF];
    crc = c;
}

uint32_t CRC32(const void* data, size_t length)
{
    uint32_t crc = 0;
    UpdateCRC32(data, length, crc);
    return crc;
}

} // namespace zuv
