/*
 * Checks the conversions between numbers, addresses, times and text by comparing results with
 * literal expected values. The parse tests walk tables whose rows pair a text with the expected
 * failure flag and value, and a failed parse must yield 0 as well as set the flag. The remaining
 * tests call the helpers directly, one of them with the log captured to tell silent results from
 * reported ones.
 */
#include "LogCapture.h"

#include "xqjserver/common/StringHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <limits>
#include <netinet/in.h>

using namespace xqj;
using xqjtest::LogCapture;

namespace
{

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

struct ParseCase
{
    const char* text;
    bool failed;
    uint64_t value;
};

} // namespace

TEST(StringHelpers, NumbersToText)
{
    EXPECT_EQ(intToString(0), "0");
    EXPECT_EQ(intToString(-42), "-42");
    EXPECT_EQ(intToString(std::numeric_limits<int32_t>::min()), "-2147483648");
    EXPECT_EQ(uintToString(4294967295u), "4294967295");
    EXPECT_EQ(uint64ToString(kAllOnes), "18446744073709551615");
    EXPECT_EQ(floatToString(1.5f), "1.5000");
    EXPECT_EQ(floatToString(0.0f), "0.0000");
    EXPECT_EQ(floatToString(0.1f), "0.1000");
    EXPECT_EQ(floatToString(-2.0f), "-2.0000");
    // The fraction is exactly 25/32, which a float holds without error, so the fifth decimal is a
    // true tie.
    EXPECT_EQ(floatToString(123456.78125f), "123456.7812"); // ties to even
}

TEST(StringHelpers, ParseUnsigned)
{
    // Parsing stops at the first character that is no digit, so "0x1F" gives 0 from its leading
    // zero. The exact text "-1" stands for the maximum; "-1x" and other signed texts fail.
    const ParseCase u64[] = {
        {"0", false, 0},
        {"000", false, 0},
        {"00012", false, 12},
        {"12abc", false, 12},
        {"0x1F", false, 0},
        {"18446744073709551615", false, kAllOnes},
        {"-1", false, kAllOnes},
        {"", true, 0},
        {"abc", true, 0},
        {" 12", true, 0},
        {"+5", true, 0},
        {"-2", true, 0},
        {"-1x", true, 0},
        {"18446744073709551616", true, 0},    // one beyond the range
        {"99999999999999999999999", true, 0}, // far beyond
    };
    for (const auto& c : u64)
    {
        // Starts as the opposite of the expected flag, so a parser that leaves it unwritten fails
        // the row.
        bool failed = !c.failed;
        EXPECT_EQ(parseUInt64(c.text, failed), c.value) << c.text;
        EXPECT_EQ(failed, c.failed) << c.text;
    }

    // Unlike in 64 bits, "-1" is refused here. Leading zeros do not count towards the range.
    const ParseCase u32[] = {
        {"4294967295", false, 4294967295u},
        {"7", false, 7},
        {"4294967296", true, 0},
        {"-1", true, 0},
        {"-0", true, 0},
        {"", true, 0},
        {"0000000000004294967295", false, 4294967295u},
    };
    for (const auto& c : u32)
    {
        bool failed = !c.failed;
        EXPECT_EQ(parseUInt32(c.text, failed), c.value) << c.text;
        EXPECT_EQ(failed, c.failed) << c.text;
    }
}

TEST(StringHelpers, ParseSigned)
{
    struct Case
    {
        const char* text;
        bool failed;
        int32_t value;
    };
    const Case cases[] = {
        {"-1", false, -1},
        {"+7", false, 7},
        {"42", false, 42},
        {"-0", false, 0},
        {"2147483647", false, 2147483647},
        {"-2147483648", false, std::numeric_limits<int32_t>::min()},
        {"2147483648", true, 0},
        {"-2147483649", true, 0},
        {"-", true, 0},
        {"+", true, 0},
        {"--1", true, 0},
        {"", true, 0},
        {" 1", true, 0},
        {"-12abc", false, -12},
    };
    for (const auto& c : cases)
    {
        bool failed = !c.failed;
        EXPECT_EQ(parseInt32(c.text, failed), c.value) << c.text;
        EXPECT_EQ(failed, c.failed) << c.text;
    }
}

TEST(StringHelpers, StringToUint64NeverEndsTheProcessOnClientText)
{
    LogCapture sink;
    EXPECT_EQ(stringToUINT64(""), 0u);
    EXPECT_EQ(stringToUINT64("-1"), kAllOnes);
    EXPECT_EQ(stringToUINT64("8"), 8u);
    // Checked before the "guest" call: the empty text gives 0 without a log line, though
    // parseUInt64 reports it as failed.
    EXPECT_EQ(sink.snapshot().size(), 0u);
    EXPECT_EQ(stringToUINT64("guest"), 0u);
    EXPECT_EQ(sink.count("stringToUINT64() failed with: guest"), 1u);
}

TEST(StringHelpers, BuildNumberOfAVersionText)
{
    EXPECT_EQ(getBuildNumber("3.0.13 [Build: 512]"), 512u);
    EXPECT_EQ(getBuildNumber("x [Build: 77M]"), 77u);
    EXPECT_EQ(getBuildNumber("3.0.13"), 0u);
    EXPECT_EQ(getBuildNumber("[Build:512]"), 0u); // no blank before the number
    EXPECT_EQ(getBuildNumber("1 [Build: abc]"), 0u);
    EXPECT_EQ(getBuildNumber("]"), 0u);
}

TEST(StringHelpers, ReplaceAll)
{
    // Inserted text is not searched again: here each replacement contains the newline it replaces,
    // so rescanning would never end.
    EXPECT_EQ(replaceAll("a\nb\nc", "\n", "\n  "), "a\n  b\n  c");
    EXPECT_EQ(replaceAll("aaaa", "aa", "b"), "bb"); // no overlap
    // The first two letters become "aaa" and the leftover "a" follows, giving four.
    EXPECT_EQ(replaceAll("aaa", "aa", "aaa"), "aaaa");
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(replaceAll("ab", "abc", "x"), "ab");
    EXPECT_EQ(replaceAll("abc", "abc", ""), "");
}

TEST(StringHelpers, TimestampTextHasAFixedForm)
{
    for (int i = 0; i < 20; ++i)
    {
        const std::string t = getTimestampText();
        // Stops the test on a wrong length before the indexes below are read. Six characters
        // follow the point at index 19.
        ASSERT_EQ(t.size(), 26u) << t;
        EXPECT_EQ(t[4], '-');
        EXPECT_EQ(t[10], ' ');
        EXPECT_EQ(t[13], ':');
        EXPECT_EQ(t[19], '.');
    }
}

TEST(StringHelpers, AddressTexts)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is stored in network byte order, so portToString must swap it back: 9987 is 0x2703,
    // which a little-endian machine would otherwise read as 807.
    a.sin_port = htons(9987);
    inet_pton(AF_INET, "192.168.0.10", &a.sin_addr);
    EXPECT_EQ(ipToString(a), "192.168.0.10");
    EXPECT_EQ(portToString(a), "9987");
    EXPECT_EQ(endpointToString(a), "192.168.0.10:9987");
}
