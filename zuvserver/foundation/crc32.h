#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv {

// The packet trailer's CRC-32: reflected polynomial 0xEDB88320, table driven.
// The framing starts from 0 and applies no final inversion, so this is not the
// common "CRC-32" value of a text; peers compute it the same way.
void UpdateCRC32(const void* data, size_t length, uint32_t& crc);

// CRC of a block, starting from 0.
[[nodiscard]] uint32_t CRC32(const void* data, size_t length);

} // namespace zuv
