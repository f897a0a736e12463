#include "xqjserver/common/QuickLZ.h"

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/Log.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace xqj
{

namespace
{

constexpr size_t kHashValues = 4096;
constexpr size_t kShortHeader = 3;
constexpr size_t kLongHeader = 9;
constexpr size_t kLongFromSize = 216; // inputs from this size on get the 9-byte header
constexpr size_t kControlWordSize = 4;
constexpr int kItemsPerWord = 31;
constexpr uint32_t kControlMarker = 0x80000000u;
constexpr size_t kMinBody = 9;      // a compressed body is never reported shorter
constexpr size_t kLiteralTail = 10; // the last bytes are always literals
constexpr size_t kMatchEndGap = 4;  // a match never reaches into the last bytes
constexpr size_t kMaxMatch = 255;
constexpr uint8_t kFlagBase = 0x44; // bit 6, level 1, no streaming
constexpr uint8_t kFlagCompressed = 0x01;
constexpr uint8_t kFlagLongHeader = 0x02;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

[[nodiscard]] inline uint32_t hashOf(uint32_t threeBytes)
{
    return ((threeBytes >> 12) ^ threeBytes) & 0xFFF;
}

[[nodiscard]] inline uint32_t hashAt(const uint8_t* p)
{
    return hashOf(p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16));
}

// The word last seen at each hash and where; position 0 means none, so the first byte of the
// input is never a match source.
struct CompressorEntry
{
    uint32_t word;
    uint32_t position;
};

// Made on a thread's first use and kept for its life: no lock, no table per block.
CompressorEntry* compressorTable()
{
    thread_local std::unique_ptr<CompressorEntry[]> table;
    if (!table)
        table = std::make_unique<CompressorEntry[]>(kHashValues);
    return table.get();
}

uint32_t* decompressorTable()
{
    thread_local std::unique_ptr<uint32_t[]> table;
    if (!table)
        table = std::make_unique<uint32_t[]>(kHashValues);
    return table.get();
}

void writeHeader(uint8_t* dst, bool compressed, size_t headerSize, size_t total, size_t n)
{
    dst[0] = static_cast<uint8_t>(kFlagBase | (compressed ? kFlagCompressed : 0) |
                                  (headerSize == kLongHeader ? kFlagLongHeader : 0));
    if (headerSize == kLongHeader)
    {
        putLE32(dst + 1, static_cast<uint32_t>(total));
        putLE32(dst + 5, static_cast<uint32_t>(n));
    }
    else
    {
        XQJ_ASSERT(total < 256, "QuickLZ");
        dst[1] = static_cast<uint8_t>(total);
        dst[2] = static_cast<uint8_t>(n);
    }
}

// Compresses into dst + headerSize; returns the body length, or 0 when the data turned out
// incompressible and is to be stored.
size_t compressBody(const uint8_t* src, size_t n, uint8_t* dst, size_t headerSize)
{
    CompressorEntry* table = compressorTable();
    std::fill_n(table, kHashValues, CompressorEntry{0, 0});

    size_t out = headerSize + kControlWordSize; // the first control word's place is reserved
    size_t wordPos = headerSize;
    uint32_t bits = 0;
    int items = 0;
    size_t literalsSinceMatch = 0;
    size_t s = 0;
    const size_t last = n - 1;

    const auto nextWordIfFull = [&]
    {
        if (items < kItemsPerWord)
            return;
        putLE32(dst + wordPos, bits | kControlMarker);
        wordPos = out;
        out += kControlWordSize;
        bits = 0;
        items = 0;
    };

    while (last >= kLiteralTail && s <= last - kLiteralTail)
    {
        // Give up only at word boundaries and only past the middle, when the output so far is
        // not at least 1/32 smaller than what it stands for.
        if (items == kItemsPerWord && s > (n >> 1) && out - headerSize > s - (s >> 5))
            return 0;
        nextWordIfFull();

        const uint32_t word = getLE32(src + s);
        const uint32_t hash = hashOf(word & 0xFFFFFF);
        const CompressorEntry seen = table[hash];
        table[hash] = {word, static_cast<uint32_t>(s)};
        const size_t cp = seen.position;

        bool match = false;
        if ((word & 0xFFFFFF) == (seen.word & 0xFFFFFF) && cp != 0)
        {
            if (s - cp > 2)
                match = true;
            // A run of one byte: the decompressor copies it from three bytes back, which holds
            // the same bytes only when the six from there on are equal.
            else if (s == cp + 1 && literalsSinceMatch >= 3 && s > 3 &&
                     std::all_of(src + s - 3, src + s + 3, [&](uint8_t b) { return b == src[s]; }))
                match = true;
        }

        if (!match)
        {
            dst[out++] = src[s++];
            ++literalsSinceMatch;
            ++items;
            continue;
        }
        if ((word >> 24) != (seen.word >> 24))
        {
            putLE16(dst + out, static_cast<uint16_t>((hash << 4) | 1));
            out += 2;
            s += 3;
        }
        else
        {
            size_t length = 4;
            if (src[s + 4] == src[cp + 4])
            {
                length = 5;
                if (src[s + 5] == src[cp + 5])
                {
                    length = 6;
                    const size_t limit = std::min(kMaxMatch, n - s - kMatchEndGap);
                    while (length < limit && src[s + length] == src[cp + length])
                        ++length;
                }
            }
            if (length < 18)
            {
                putLE16(dst + out, static_cast<uint16_t>((hash << 4) | (length - 2)));
                out += 2;
            }
            else
            {
                putLE16(dst + out, static_cast<uint16_t>(hash << 4));
                dst[out + 2] = static_cast<uint8_t>(length);
                out += 3;
            }
            s += length;
        }
        bits |= 1u << items;
        ++items;
        literalsSinceMatch = 0;
    }

    while (s <= last)
    {
        nextWordIfFull();
        dst[out++] = src[s++];
        ++items;
    }
    putLE32(dst + wordPos, bits | kControlMarker);

    size_t body = out - headerSize;
    if (body < kMinBody)
    {
        std::fill(dst + out, dst + headerSize + kMinBody, 0);
        body = kMinBody;
    }
    return body;
}

} // namespace

std::optional<QuickLZHeader> qlzReadHeader(const uint8_t* block, size_t length)
{
    if (length < 1 || (block[0] & ~(kFlagCompressed | kFlagLongHeader)) != kFlagBase)
        return std::nullopt;
    QuickLZHeader header;
    header.compressed = (block[0] & kFlagCompressed) != 0;
    header.headerSize = (block[0] & kFlagLongHeader) ? kLongHeader : kShortHeader;
    if (length < header.headerSize)
        return std::nullopt;
    if (header.headerSize == kLongHeader)
    {
        header.totalSize = getLE32(block + 1);
        header.uncompressedSize = getLE32(block + 5);
    }
    else
    {
        header.totalSize = block[1];
        header.uncompressedSize = block[2];
    }
    return header;
}

size_t qlzCompress(const uint8_t* source, size_t n, uint8_t* dst)
{
    XQJ_ASSERT(n >= 1 && n <= 0xFFFFFFFFu - QLZ_COMPRESS_OVERHEAD, "QuickLZ");
    const size_t headerSize = n < kLongFromSize ? kShortHeader : kLongHeader;
    size_t body = compressBody(source, n, dst, headerSize);
    const bool compressed = body != 0;
    if (!compressed)
    {
        std::memcpy(dst + headerSize, source, n);
        body = n;
    }
    writeHeader(dst, compressed, headerSize, headerSize + body, n);
    return headerSize + body;
}

std::vector<uint8_t> qlzCompress(const uint8_t* source, size_t n)
{
    std::vector<uint8_t> block(n + QLZ_COMPRESS_OVERHEAD);
    block.resize(qlzCompress(source, n, block.data()));
    return block;
}

size_t qlzDecompress(const uint8_t* block, size_t length, uint8_t* dst, size_t dstSize)
{
    const auto header = qlzReadHeader(block, length);
    if (!header || header->totalSize != length || header->uncompressedSize != dstSize || dstSize == 0)
        return 0;
    const size_t u = dstSize;
    size_t src = header->headerSize;
    if (!header->compressed)
    {
        if (length - src != u)
            return 0;
        std::memcpy(dst, block + src, u);
        return u;
    }

    // Emptied for every block: a match that names a hash no earlier output had is an error,
    // never a copy from another block's positions.
    uint32_t* table = decompressorTable();
    std::fill_n(table, kHashValues, kNoPosition);
    size_t nextToRecord = 0; // every output position before it is recorded or inside a match
    size_t out = 0;
    uint32_t word = 1; // used up: load one first

    for (;;)
    {
        if (word == 1)
        {
            if (length - src < kControlWordSize)
                return 0;
            word = getLE32(block + src);
            src += kControlWordSize;
            if (!(word & kControlMarker))
                return 0;
        }
        if (length - src < 4)
            return 0;

        if (word & 1)
        {
            word >>= 1;
            const uint16_t token = getLE16(block + src);
            const uint32_t hash = (token >> 4) & 0xFFF;
            size_t matchLength;
            if (token & 0xF)
            {
                matchLength = (token & 0xF) + 2;
                src += 2;
            }
            else
            {
                matchLength = block[src + 2];
                src += 3;
            }
            const uint32_t from = table[hash];
            if (from == kNoPosition || size_t{from} + 3 > out || matchLength < 3 ||
                out + matchLength + kMatchEndGap > u)
                return 0;
            for (size_t i = 0; i < matchLength; ++i) // byte by byte: source and target may overlap
                dst[out + i] = dst[from + i];
            for (; nextToRecord <= out; ++nextToRecord)
                table[hashAt(dst + nextToRecord)] = static_cast<uint32_t>(nextToRecord);
            out += matchLength;
            nextToRecord = out;
        }
        else if (out + kLiteralTail + 1 < u)
        {
            word >>= 1;
            dst[out++] = block[src++];
            for (; nextToRecord + 3 <= out; ++nextToRecord)
                table[hashAt(dst + nextToRecord)] = static_cast<uint32_t>(nextToRecord);
        }
        else
        {
            // The last bytes are literals whatever their bits say; control words in between
            // are skipped.
            while (out < u)
            {
                if (word == 1)
                {
                    if (length - src < kControlWordSize)
                        return 0;
                    src += kControlWordSize;
                    word = kControlMarker;
                }
                if (src >= length)
                    return 0;
                dst[out++] = block[src++];
                word >>= 1;
            }
            break;
        }
    }
    // Every byte of the block must have been read, except the padding of the shortest body.
    if (src != length && length - header->headerSize != kMinBody)
        return 0;
    return u;
}

} // namespace xqj
