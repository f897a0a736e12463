/*
 * Checks the escaping of parameter texts, the size predictions that go with it, and small helpers
 * for quoting, padding, trimming and number reading. Escaping and unescaping have to undo each
 * other for any byte. The two size functions take a text as written, with its escapes, and are
 * measured against what it takes once unescaped and escaped again: escapedSizeBound() may be
 * larger than that, while reescapedSize() must match it exactly.
 */
#include "xqjserver/common/ParamText.h"

#include <gtest/gtest.h>

using namespace std::string_literals;
using namespace xqj;

TEST(ParamText, EscapeRoundTripsEveryByte)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    const std::string escaped = escapeString(all);
    EXPECT_EQ(unescapeString(escaped), all);
    EXPECT_EQ(escaped.find_first_of(" |"), std::string::npos);
    // Exactly the eleven characters grow by one byte.
    EXPECT_EQ(escaped.size(), all.size() + 11);
    for (int c = 0; c < 256; ++c)
    {
        const std::string one(1, static_cast<char>(c));
        // The byte stands once before a letter and once at the very end, the two places where a
        // backslash that was not doubled would be read differently.
        EXPECT_EQ(unescapeString(escapeString(one + "x" + one)), one + "x" + one) << c;
    }
}

TEST(ParamText, EscapeForms)
{
    EXPECT_EQ(escapeString("a b|c/d\\e"), "a\\sb\\pc\\/d\\\\e");
    EXPECT_EQ(escapeString("\a\b\f\n\r\t\v"), "\\a\\b\\f\\n\\r\\t\\v");
    // Quotes, "=", DEL, bytes of 0x80 and above and the NUL byte pass through unchanged.
    EXPECT_EQ(escapeString("\"='\x7F\xC3\xA9"s + '\0'), "\"='\x7F\xC3\xA9"s + '\0');
}

TEST(ParamText, EscapedSizeBoundIsAtLeastWhatTheReadTextEscapesTo)
{
    const std::string cases[] = {"plain", std::string(8000, '/'), "a b|c/d\\e", "back\\ssoon", "\xC3\xA9\t"};
    for (const std::string& written : cases)
        EXPECT_GE(escapedSizeBound(written), escapeString(unescapeString(written)).size()) << written;
    // The worst case: each of the 8000 slashes becomes two bytes.
    EXPECT_EQ(escapedSizeBound(std::string(8000, '/')), 16000u);
    EXPECT_EQ(escapedSizeBound("plain"), 5u);
}

TEST(ParamText, ReescapedSizeIsWhatTheReadValuesEscapeTo)
{
    // A single value, written as a client may: exactly what escapeString makes of it once read.
    const std::string values[] = {
        "plain", std::string(300, '/'), "back\\ssoon", "\\s\\s\\s", "a\\/b/c", "\\q", "end\\", "\\\xC3\xA9\t",
        ""};
    // The backslash that ends "end\" survives reading and is doubled on writing, so 4 bytes become
    // 5; "\q" reads as q and shrinks to 1.
    for (const std::string& written : values)
        EXPECT_EQ(reescapedSize(written), escapeString(unescapeString(written)).size()) << written;
    // The blanks and bars that part parameters and entries count once.
    EXPECT_EQ(reescapedSize("sendtextmessage targetmode=2 msg=\\s\\s"), 33u + 4u);
    // The words take 10 + 6 + 5 + 6 = 27 bytes, and two blanks and one bar make it 30.
    EXPECT_EQ(reescapedSize("clientmove clid=1 cid=2|clid=3"), 30u);
}

TEST(ParamText, UnescapeCases)
{
    // A backslash before a character with no escape of its own is dropped, as in "\x".
    const std::pair<std::string, std::string> cases[] = {
        {"\\s\\p\\a\\b\\f\\n\\r\\t\\v", " |\a\b\f\n\r\t\v"},
        {"\\\\", "\\"},
        {"\\/", "/"},
        {"\\x", "x"},
        {"\\\\s", "\\s"},             // the pair comes first
        {"end\\", "end\\"},           // a trailing backslash stays
        {"\\\xC3\xA9", "\\\xC3\xA9"}, // no escape before a byte of 0x80 or above
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(unescapeString(in), out) << in;
}

TEST(ParamText, QuotePadAndTrim)
{
    EXPECT_EQ(quoteString("a b"), "'a b'");
    EXPECT_EQ(padLeft("1", " ", 3), "  1");
    EXPECT_EQ(padLeft("12345", " ", 3), "12345");
    // The pad is added whole until the length is reached: "1" grows to 3 characters, still under
    // 4, and then to 5.
    EXPECT_EQ(padLeft("1", "ab", 4), "abab1"); // a two-character pad may overshoot
    EXPECT_EQ(padRight("INFO", " ", 8), "INFO    ");
    EXPECT_EQ(padRight("VirtualServerX", " ", 8), "VirtualServerX");
    EXPECT_EQ(padRight("a", "xy", 4), "axyxy");
    // An empty pad could never reach the length, so the text comes back as it is.
    EXPECT_EQ(padLeft("a", "", 4), "a");
    EXPECT_EQ(trimLeft("  a b ", " "), "a b ");
    // The second argument is a set of characters, not a suffix: blanks and bars go in any order.
    EXPECT_EQ(trimRight("cmd a=1 | |", " |"), "cmd a=1");
    EXPECT_EQ(trimRight("\t a \t", " "), "\t a \t");
    EXPECT_EQ(trimLeft("   ", " "), "");
    EXPECT_EQ(trimRight("", " "), "");
}

TEST(ParamText, StringToUint16ReadsLikeAFormattedStreamRead)
{
    struct Case
    {
        const char* text;
        bool failed;
        uint16_t value;
    };
    // Reading skips white space, takes an optional sign and stops at the first character that is
    // no decimal digit, so "0x10" is 0. No digits, or a value above 65535, counts as failed and
    // gives 0.
    const Case cases[] = {
        {"65535", false, 65535}, {"  \t42", false, 42},
        {"+7", false, 7},        {"12abc", false, 12},
        {"0x10", false, 0},      {"0065535", false, 65535},
        {"-0", false, 0},        {"65536", true, 0},
        {"70000", true, 0},      {"99999999999999999999", true, 0},
        {"-1", true, 0}, // never wraps to 65535
        {"", true, 0},           {"   ", true, 0},
        {"abc", true, 0},        {"+", true, 0},
    };
    for (const auto& c : cases)
    {
        // Starts as the opposite of what is expected, so the function has to set the flag in both
        // outcomes.
        bool failed = !c.failed;
        EXPECT_EQ(stringToUINT16(c.text, failed), c.value) << c.text;
        EXPECT_EQ(failed, c.failed) << c.text;
    }
}
