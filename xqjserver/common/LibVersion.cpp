/*
 * Builds the version, build time and banner texts from pieces that are stored scrambled and turned
 * back into plain text on each call. Scrambling and descrambling share one key table computed at
 * compile time, with the byte's position in its text choosing the key byte. Each piece is
 * therefore scrambled from position 0 on its own and must be descrambled alone before the results
 * are joined.
 */
#include "xqjserver/common/LibVersion.h"

#include "xqjserver/common/StringHelpers.h"

#include <array>

namespace xqj
{

namespace
{

// Bounds the key table and so the longest text: 257 bytes, or 514 letters once scrambled.
constexpr size_t kMaxBytes = 257;
// Exceeds 32 bits, so build numbers have to stay 64-bit.
constexpr uint64_t kReservedBuildNumber = 5680278000ULL;

// The sequence relies on 32-bit unsigned wrap-around. Changing a constant here changes every key
// byte, and texts scrambled before could no longer be read.
constexpr std::array<uint8_t, kMaxBytes> makeKeyTable()
{
    std::array<uint8_t, kMaxBytes> table{};
    uint32_t x = 0x5A17C3E1u;
    for (auto& byte : table)
    {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return table;
}

constexpr std::array<uint8_t, kMaxBytes> kKeyTable = makeKeyTable();

// Byte k of a text as its two letters.
constexpr std::array<char, 2> scrambleByte(size_t k, char c)
{
    // The high half becomes the first letter: a result of 0x4B gives 'e' (4) and 'l' (11). k must
    // be below kMaxBytes.
    const auto byte = static_cast<uint8_t>(static_cast<uint8_t>(c) ^ kKeyTable[k]);
    return {static_cast<char>('a' + (byte >> 4)), static_cast<char>('a' + (byte & 0x0F))};
}

// Scrambled at compile time, so the plain texts never reach the binary.
template <size_t N> constexpr std::array<char, 2 * (N - 1) + 1> scrambled(const char (&text)[N])
{
    static_assert(N - 1 <= kMaxBytes);
    std::array<char, 2 * (N - 1) + 1> out{};
    for (size_t k = 0; k + 1 < N; ++k)
    {
        const auto letters = scrambleByte(k, text[k]);
        out[2 * k] = letters[0];
        out[2 * k + 1] = letters[1];
    }
    return out;
}

constexpr auto kLeadingPiece = scrambled("1.0.0");
constexpr auto kVersionPiece = scrambled(" [Build: ");
constexpr auto kBuildNumberPiece = scrambled("1797100000");
constexpr auto kVersionClosePiece = scrambled("]");
constexpr auto kTrailingPiece = scrambled(" x64");
constexpr auto kBannerOpenPiece = scrambled(" (");
constexpr auto kBannerClosePiece = scrambled(")");

template <size_t N> std::string piece(const std::array<char, N>& text)
{
    // The array's last element is a terminating zero, not a letter; counting it would make the
    // length odd and give an empty text.
    return descrambleString(std::string(text.data(), N - 1));
}

} // namespace

std::string descrambleString(const std::string& scrambled)
{
    // These checks keep both the second letter of each pair and the key table index in range
    // below.
    if (scrambled.size() % 2 != 0 || scrambled.size() > 2 * kMaxBytes)
        return {};
    std::string text;
    for (size_t k = 0; k < scrambled.size() / 2; ++k)
    {
        const int high = scrambled[2 * k] - 'a';
        const int low = scrambled[2 * k + 1] - 'a';
        // Reverses scrambleByte: "el" gives 16 * 4 + 11 = 75, or 0x4B, before the XOR.
        const auto byte = static_cast<uint8_t>(((16 * high + low) & 0xFF) ^ kKeyTable[k]);
        if (byte == 0)
            break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

std::string scrambleString(const std::string& text)
{
    std::string out;
    // Bytes past the table's end have no key and are dropped.
    for (size_t k = 0; k < text.size() && k < kMaxBytes; ++k)
    {
        const auto letters = scrambleByte(k, text[k]);
        out.append(letters.data(), letters.size());
    }
    return out;
}

std::string getVersionStringPart()
{
    return piece(kLeadingPiece);
}

uint64_t getBuildTimestamp()
{
    bool failed = false;
    return parseUInt64(piece(kBuildNumberPiece), failed);
}

std::string getVersionString()
{
    return piece(kLeadingPiece) + piece(kVersionPiece) + piece(kBuildNumberPiece) +
           piece(kVersionClosePiece) + piece(kTrailingPiece);
}

std::string formatBuildTime(uint64_t buildTimestamp)
{
    if (buildTimestamp == kReservedBuildNumber)
        return {};
    return formatUtcTime(static_cast<int64_t>(buildTimestamp));
}

std::string getBuildTimeText()
{
    return formatBuildTime(getBuildTimestamp());
}

std::string getPlatformString()
{
    return "Linux";
}

std::string getVersionBanner()
{
    return piece(kLeadingPiece) + piece(kBannerOpenPiece) + getBuildTimeText() + piece(kBannerClosePiece) +
           piece(kTrailingPiece);
}

} // namespace xqj
