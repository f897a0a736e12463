// The compressed command block: a block from a client is decompressed into a buffer of exactly
// its claimed size (refused or decoded, never read or written outside), and any data survives
// compression and decompression unchanged. The mode byte picks one of the two.

#include "fuzz/FuzzTarget.h"
#include "xqjserver/common/QuickLZ.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{

void Block(const std::string& bytes)
{
    // Exactly the input's bytes, so a read past the block shows.
    auto block = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    const auto header = xqj::qlzReadHeader(block.get(), bytes.size());
    if (!header || header->uncompressedSize == 0 || header->uncompressedSize > (1u << 20))
        return;
    auto out = std::make_unique<uint8_t[]>(header->uncompressedSize);
    const size_t size = xqj::qlzDecompress(block.get(), bytes.size(), out.get(), header->uncompressedSize);
    FuzzCheck(size == 0 || size == header->uncompressedSize,
              "a block decodes to its claimed size or not at all");
    if (size == 0)
        return;
    // What decoded once decodes again the same way: no state is left over between blocks.
    auto again = std::make_unique<uint8_t[]>(size);
    FuzzCheck(xqj::qlzDecompress(block.get(), bytes.size(), again.get(), size) == size &&
                  std::memcmp(out.get(), again.get(), size) == 0,
              "decoding is repeatable");
}

void RoundTrip(const std::string& bytes)
{
    if (bytes.empty())
        return;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::vector<uint8_t> block = xqj::qlzCompress(data, bytes.size());
    FuzzCheck(block.size() <= bytes.size() + xqj::QLZ_COMPRESS_OVERHEAD,
              "a block fits the destination it is given");
    const auto header = xqj::qlzReadHeader(block.data(), block.size());
    FuzzCheck(header && header->totalSize == block.size() && header->uncompressedSize == bytes.size(),
              "the header tells the sizes");
    std::vector<uint8_t> out(bytes.size());
    FuzzCheck(xqj::qlzDecompress(block.data(), block.size(), out.data(), out.size()) == bytes.size() &&
                  std::memcmp(out.data(), data, bytes.size()) == 0,
              "data survives compression");
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const std::string rest = in.Rest();
    if (mode % 2 == 0)
        Block(rest);
    else
        RoundTrip(rest);
}
