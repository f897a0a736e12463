#include "zuvserver/foundation/crc32.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

using zuv::CRC32;
using zuv::UpdateCRC32;

namespace {

// zlib's crc32 inverts on entry and on exit; started from all ones its complement is the
// framing's CRC (start 0, no final inversion), which makes it an independent oracle.
uint32_t Oracle(const std::vector<uint8_t>& data)
{
    return ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, data.data(), static_cast<uInt>(data.size())));
}

} // namespace

TEST(CRC32, KnownAnswers)
{
    struct Case
    {
        std::string text;
        uint32_t crc;
    } cases[] = {{"", 0}, {"abc", 0xCA6598D0u}, {"123456789", 0x2DFD2D88u}};
    for (const auto& c : cases)
        EXPECT_EQ(CRC32(c.text.data(), c.text.size()), c.crc) << c.text;
}

TEST(CRC32, MatchesZlibOracleAndUpdatesInPieces)
{
    std::mt19937 rng(7);
    for (size_t len : {1u, 2u, 15u, 1020u, 1420u})
    {
        std::vector<uint8_t> data(len);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        EXPECT_EQ(CRC32(data.data(), data.size()), Oracle(data)) << len;

        uint32_t crc = 0;
        const size_t cut = len / 3;
        UpdateCRC32(data.data(), cut, crc);
        UpdateCRC32(data.data() + cut, 0, crc);
        UpdateCRC32(data.data() + cut, len - cut, crc);
        EXPECT_EQ(crc, Oracle(data)) << len;
    }
}
