// The compressed command block against the reference vectors in shared/vectors/quicklz: every
// input compresses to the reference block byte for byte, every reference block (including the
// 32-bit builds' alternatives) decompresses to its input, and every malformed block is refused.

#include "xqjserver/common/QuickLZ.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

fs::path vectorDir()
{
    const char* shared = std::getenv("ZUV_SHARED_DIR");
    return fs::path(shared ? shared : "") / "vectors" / "quicklz";
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Row
{
    std::string stem;
    bool valid;
};

// The rows of index.tsv: stem and kind.
std::vector<Row> indexRows()
{
    std::ifstream in(vectorDir() / "index.tsv");
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string stem, kind;
        std::getline(fields, stem, '\t');
        std::getline(fields, kind, '\t');
        rows.push_back({stem, kind == "valid"});
    }
    return rows;
}

// Decompresses with a destination of exactly the size the header claims, as the callers do.
bool decompressAs(const Bytes& block, Bytes& out)
{
    const auto header = xqj::qlzReadHeader(block.data(), block.size());
    if (!header || header->uncompressedSize > (1u << 24))
        return false;
    out.assign(header->uncompressedSize, 0);
    return xqj::qlzDecompress(block.data(), block.size(), out.data(), out.size()) == out.size() &&
           !out.empty();
}

class QuickLZVectors : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rows = indexRows();
        ASSERT_EQ(rows.size(), 78u) << "vectors not found under " << vectorDir()
                                    << "; set ZUV_SHARED_DIR to the shared folder";
    }
    std::vector<Row> rows;
};

TEST_F(QuickLZVectors, EveryInputCompressesToTheReferenceBlock)
{
    for (const Row& row : rows)
    {
        if (!row.valid)
            continue;
        const Bytes input = readFile(vectorDir() / (row.stem + ".in"));
        const Bytes expected = readFile(vectorDir() / (row.stem + ".qlz"));
        EXPECT_EQ(xqj::qlzCompress(input.data(), input.size()), expected) << row.stem;
    }
}

TEST_F(QuickLZVectors, EveryReferenceBlockDecompressesToItsInput)
{
    int alternatives = 0;
    for (const Row& row : rows)
    {
        if (!row.valid)
            continue;
        const Bytes input = readFile(vectorDir() / (row.stem + ".in"));
        std::vector<fs::path> blocks{vectorDir() / (row.stem + ".qlz")};
        if (fs::exists(vectorDir() / "alt-32bit" / (row.stem + ".qlz")))
        {
            blocks.push_back(vectorDir() / "alt-32bit" / (row.stem + ".qlz"));
            ++alternatives;
        }
        for (const fs::path& path : blocks)
        {
            Bytes out;
            EXPECT_TRUE(decompressAs(readFile(path), out)) << path;
            EXPECT_EQ(out, input) << path;
        }
    }
    EXPECT_EQ(alternatives, 16);
}

TEST_F(QuickLZVectors, EveryMalformedBlockIsRefused)
{
    int malformed = 0;
    for (const Row& row : rows)
    {
        if (row.valid)
            continue;
        ++malformed;
        // Exactly the file's bytes, so a read past the block shows under AddressSanitizer.
        const Bytes file = readFile(vectorDir() / (row.stem + ".qlz"));
        auto block = std::make_unique<uint8_t[]>(file.size());
        std::copy(file.begin(), file.end(), block.get());
        const auto header = xqj::qlzReadHeader(block.get(), file.size());
        if (!header)
            continue; // refused at the header already
        // Whatever the header claims, within reason: refusal must not depend on a good guess.
        for (const size_t size : {size_t{header->uncompressedSize}, size_t{1000}})
        {
            if (size == 0 || size > (1u << 20))
                continue;
            auto out = std::make_unique<uint8_t[]>(size);
            EXPECT_EQ(xqj::qlzDecompress(block.get(), file.size(), out.get(), size), 0u) << row.stem;
        }
    }
    EXPECT_EQ(malformed, 18);
}

TEST(QuickLZ, HeaderSizeFollowsTheInputSize)
{
    for (const auto& [size, headerSize] : {std::pair{215u, 3u}, {216u, 9u}})
    {
        const Bytes text(size, 'a');
        const Bytes block = xqj::qlzCompress(text.data(), text.size());
        const auto header = xqj::qlzReadHeader(block.data(), block.size());
        ASSERT_TRUE(header);
        EXPECT_EQ(header->headerSize, headerSize);
        EXPECT_EQ(header->totalSize, block.size());
        EXPECT_EQ(header->uncompressedSize, size);
    }
}

// One thread's tables are reused from block to block: a refused block must leave nothing that
// changes how the next one decodes, and a good block must not make a later bad one decode.
TEST(QuickLZ, RandomRoundTripsInterleavedWithBadBlocksOnOneThread)
{
    std::mt19937 random(1234);
    const Bytes words[] = {{'c', 'i', 'd', '='}, {' ', 'c', 'h', 'a', 'n'}, {'|'}, {'\\', 's'}};
    for (int round = 0; round < 300; ++round)
    {
        Bytes input;
        const size_t length = 1 + random() % 3000;
        while (input.size() < length)
        {
            if (random() % 3 == 0)
                input.push_back(static_cast<uint8_t>(random()));
            else
            {
                const Bytes& w = words[random() % std::size(words)];
                input.insert(input.end(), w.begin(), w.end());
            }
        }
        input.resize(length);
        const Bytes block = xqj::qlzCompress(input.data(), input.size());
        Bytes out;
        ASSERT_TRUE(decompressAs(block, out)) << round;
        ASSERT_EQ(out, input) << round;

        // The same block with one byte of its body changed: refused, or decoded without
        // leaving the buffers (AddressSanitizer watches); never a crash.
        Bytes bad = block;
        const size_t headerSize = xqj::qlzReadHeader(bad.data(), bad.size())->headerSize;
        if (bad.size() > headerSize)
        {
            bad[headerSize + random() % (bad.size() - headerSize)] ^=
                static_cast<uint8_t>(1 + random() % 255);
            Bytes ignored;
            (void)decompressAs(bad, ignored);
        }
        // And a block cut short is always refused.
        Bytes cut(block.begin(), block.end() - 1);
        Bytes none;
        EXPECT_FALSE(decompressAs(cut, none)) << round;
    }
}

} // namespace
