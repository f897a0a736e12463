#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace xqj
{

// The compressed command block of the voice protocol: the QuickLZ 1.5.0 format at level 1
// without a streaming buffer. Each thread keeps its own compressor and decompressor table, so
// neither side takes a lock or allocates a table per block.

// A destination for qlzCompress needs the source length plus this.
constexpr size_t QLZ_COMPRESS_OVERHEAD = 400;

struct QuickLZHeader
{
    size_t headerSize = 0;  // 3 or 9
    uint32_t totalSize = 0; // the whole block, header included
    uint32_t uncompressedSize = 0;
    bool compressed = false; // clear: the body is the data, stored unchanged
};

// The header of a block: flag byte 0x44 to 0x47 (level 1, no streaming) and the whole header
// within length. Empty otherwise.
[[nodiscard]] std::optional<QuickLZHeader> qlzReadHeader(const uint8_t* block, size_t length);

// Compresses n bytes (n at least 1) into dst, which holds at least n + QLZ_COMPRESS_OVERHEAD
// bytes; returns the block's total size. Incompressible data comes out stored.
size_t qlzCompress(const uint8_t* source, size_t n, uint8_t* dst);
[[nodiscard]] std::vector<uint8_t> qlzCompress(const uint8_t* source, size_t n);

// Decompresses a block of exactly length bytes (its header's total size) into dst, which
// holds exactly the header's uncompressed size. Returns that size, or 0 when the block is not
// well-formed; it never reads outside the block nor writes outside dst.
[[nodiscard]] size_t qlzDecompress(const uint8_t* block, size_t length, uint8_t* dst, size_t dstSize);

} // namespace xqj
