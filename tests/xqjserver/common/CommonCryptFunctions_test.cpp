/*
 * Checks hashing, Base64 and XOR helpers against known digests and small hand-checked byte arrays.
 * Output flags are preset to the wrong value before each decode, so a function that forgets to
 * write them fails the test.
 */
#include "CryptoVectors.h"

#include "xqjserver/common/CommonCryptFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using namespace xqjtest;

// The password hash is the Base64 text of the raw 20-byte digest: a9 99 3e becomes "qZk+". Twenty
// bytes make 28 characters with one '=' at the end. An empty password stays empty and is not
// hashed.
TEST(Hashing, Sha1AndPasswordHashMatchKnownDigests)
{
    unsigned char digest[20];
    EXPECT_EQ(xqj::hashSha1(digest, "abc"), 0);
    EXPECT_EQ(hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(xqj::hashPassword("abc"), "qZs+LnfWnPs2YfGwvWKTgQeC5O4=");
    EXPECT_EQ(xqj::hashPassword(""), "");
    const std::string other = xqj::hashPassword("a longer password with blanks");
    EXPECT_EQ(other.size(), 28u);
    EXPECT_EQ(other.back(), '=');
}

TEST(Hashing, SecurityLevelAgainstHashlibCounts)
{
    // Each counter meets exactly its level: one bit more fails.
    for (const auto& v : kLevels)
    {
        // Checking both the level and the level above it pins the exact count; a check that
        // accepted too much would pass the first line alone.
        EXPECT_TRUE(xqj::checkSecurityLevel(kLevelKey, v.counter, v.level)) << v.counter;
        EXPECT_FALSE(xqj::checkSecurityLevel(kLevelKey, v.counter, v.level + 1)) << v.counter;
    }
}

TEST(Hashing, SecurityLevelBounds)
{
    // Level 0 (and a negative level) is met by anything; above 128 counts as 128.
    EXPECT_TRUE(xqj::checkSecurityLevel("any key", 0, 0));
    EXPECT_TRUE(xqj::checkSecurityLevel("any key", 0, -5));
    EXPECT_TRUE(xqj::checkSecurityLevel("any key", 0, INT32_MIN));
    EXPECT_FALSE(xqj::checkSecurityLevel("any key", 0, 200));
    EXPECT_FALSE(xqj::checkSecurityLevel("any key", 0, INT32_MAX));
}

// Seven bytes are two groups of three and one byte over, hence 12 characters ending in "==".
TEST(Base64, RoundTripAndLimits)
{
    const unsigned char bytes[] = {0, 1, 2, 250, 251, 252, 253};
    const std::string text = xqj::base64Encode(bytes, sizeof bytes);
    EXPECT_EQ(text, "AAEC+vv8/Q==");

    unsigned char buffer[128];
    bool failed = true;
    EXPECT_EQ(xqj::base64Decode(text, buffer, sizeof buffer, failed), sizeof bytes);
    EXPECT_FALSE(failed);
    EXPECT_EQ(std::memcmp(buffer, bytes, sizeof bytes), 0);

    struct Case
    {
        std::string text;
        size_t bufferSize;
    } const failing[] = {
        {std::string(263, 'A'), 128}, // longer than 2 x 128 + 6: refused before decoding
        {text, 6},                    // does not fit the buffer
        {"A", 128},                   // not a whole group
    };
    // Each refusal must return 0 and also raise the flag, since a length of 0 alone would not tell
    // a failure from empty input.
    for (const Case& c : failing)
    {
        failed = false;
        EXPECT_EQ(xqj::base64Decode(c.text, buffer, c.bufferSize, failed), 0u) << c.text.size();
        EXPECT_TRUE(failed) << c.text.size();
    }
}

TEST(Base64, XorBuffer)
{
    unsigned char target[] = {0xFF, 0x0F, 0x00};
    const unsigned char source[] = {0x0F, 0x0F, 0xAA};
    // The count of 2 is less than both arrays hold; a third step would turn the last target byte
    // into 0xAA.
    xqj::xorBuffer(target, source, 2);
    EXPECT_EQ(target[0], 0xF0);
    EXPECT_EQ(target[1], 0x00);
    EXPECT_EQ(target[2], 0x00); // beyond the count
}

} // namespace
