/*
 * Computes a 16-bit CRC with the reflected polynomial 0xA001, one byte at a time, from a table
 * built at compile time.
 */
#include "zuvserver/server/rt_crc.h"

#include <array>

namespace zuv
{

namespace
{

constexpr std::array<uint16_t, 256> MakeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
    {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> CrcTable = MakeTable();

} // namespace

// Starts from 0, so empty input gives 0; the single byte 0x01 gives CrcTable[1], which is 0xC0C1.
uint16_t CalculateCRC16(const uint8_t* data, size_t size)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ CrcTable[(crc ^ data[i]) & 0xFF]);
    return crc;
}

} // namespace zuv
