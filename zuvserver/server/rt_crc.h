#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv
{

// CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final XOR): the check
// that Rise of the Triad puts after the data of its game packets.
[[nodiscard]] uint16_t CalculateCRC16(const uint8_t* data, size_t size);

} // namespace zuv
