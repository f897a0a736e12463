/*
 * Runs the UTF-8 helpers on literal byte strings and compares what they return, what they leave in
 * the string and what they log. One table drives validity, length and entity conversion together,
 * so the three must agree on which bytes are valid. The substring and wide conversion tests count
 * warnings through a LogCapture that lives across several calls, so their counts add up. Trimming
 * and control character removal edit their argument in place and are judged by both the error code
 * and the text left behind.
 */
#include "LogCapture.h"

#include "xqjserver/common/Utf8Helpers.h"

#include <gtest/gtest.h>

using namespace std::string_literals;
using namespace xqj;
using xqjtest::LogCapture;

namespace
{

struct Utf8Case
{
    // Rows are built with the s suffix where bytes matter, because a plain literal would end at
    // its first zero byte: the row with 00 7F must hold two characters.
    std::string bytes;
    bool valid;
    std::size_t length;   // characters when valid, else bytes
    std::string entities; // the html entity form; the input itself when not valid
};

// Checked against a reference decoder that lets the three-byte surrogate forms pass, and its
// numeric-character-reference encoder.
const Utf8Case kCases[] = {
    {""s, true, 0, ""},
    {"plain ascii"s, true, 11, "plain ascii"},
    {"\x00\x7F"s, true, 2, "\x00\x7F"s},
    {"\xC2\x80"s, true, 1, "&#128;"},
    {"\xDF\xBF"s, true, 1, "&#2047;"},
    {"\xE0\xA0\x80"s, true, 1, "&#2048;"},
    {"\xEF\xBF\xBF"s, true, 1, "&#65535;"},
    {"\xF0\x90\x80\x80"s, true, 1, "&#65536;"},
    {"\xF4\x8F\xBF\xBF"s, true, 1, "&#1114111;"},
    {"a\xC3\xA9\xE2\x82\xAC"s, true, 3, "a&#233;&#8364;"},
    {"\xED\xA0\x80"s, true, 1, "&#55296;"},
    {"\xED\xBF\xBF"s, true, 1, "&#57343;"},
    {"\xED\x9F\xBF"s, true, 1, "&#55295;"},
    {"\xC0\x80"s, false, 2, "\xC0\x80"s},
    {"\xC1\xBF"s, false, 2, "\xC1\xBF"s},
    {"\xE0\x80\x80"s, false, 3, "\xE0\x80\x80"s},
    {"\xE0\x9F\xBF"s, false, 3, "\xE0\x9F\xBF"s},
    {"\xF0\x80\x80\x80"s, false, 4, "\xF0\x80\x80\x80"s},
    {"\xF0\x8F\xBF\xBF"s, false, 4, "\xF0\x8F\xBF\xBF"s},
    {"\xF4\x90\x80\x80"s, false, 4, "\xF4\x90\x80\x80"s},
    {"\xF5\x80\x80\x80"s, false, 4, "\xF5\x80\x80\x80"s},
    {"\xFF"s, false, 1, "\xFF"s},
    {"\x80"s, false, 1, "\x80"s},
    {"\xBF"s, false, 1, "\xBF"s},
    {"\xC3"s, false, 1, "\xC3"s},
    {"a\xC3"s, false, 2, "a\xC3"s},
    {"\xE2\x82"s, false, 2, "\xE2\x82"s},
    {"\xF0\x9F\x98"s, false, 3, "\xF0\x9F\x98"s},
    {"\xC3("s, false, 2, "\xC3("s},
    {"\xE2(\xA1"s, false, 3, "\xE2(\xA1"s},
    {"\xE2\x82("s, false, 3, "\xE2\x82("s},
    {"\xF0(\x8C\xBC"s, false, 4, "\xF0(\x8C\xBC"s},
    {"\xF0\x9F\x98\x80"s, true, 1, "&#128512;"},
    {"x\xF0\x9F\x98\x80y"s, true, 3, "x&#128512;y"},
    {"Gr\xC3\xBC\xC3\x9F"
     "e, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x9C\x93"s,
     true, 12, "Gr&#252;&#223;e, &#26085;&#26412;&#35486; &#10003;"},
    {"\xC3\xA9\xC3"s, false, 3, "\xC3\xA9\xC3"s},
    {"\xF4\x90\xE0\x80\xE0\x80\xF4\x90"s, false, 8, "\xF4\x90\xE0\x80\xE0\x80\xF4\x90"s},
    {"\xF0\x9F\x98\x80\xE2\x82\xAC\xF4\x90\xE0\x80 "s, false, 12,
     "\xF0\x9F\x98\x80\xE2\x82\xAC\xF4\x90\xE0\x80 "s},
    {"\xC3\xA9\xE0\x80"s, false, 4, "\xC3\xA9\xE0\x80"s},
    {"\xE2\x82\xAC\xC3\xA9\xF4\x90"s, false, 7, "\xE2\x82\xAC\xC3\xA9\xF4\x90"s},
    {" "s, true, 1, " "},
    {"\xE0\x80 \xE2\x82\xAC "s, false, 7, "\xE0\x80 \xE2\x82\xAC "s},
    {"\xF4\x90"s, false, 2, "\xF4\x90"s},
    {"a"s, true, 1, "a"},
    {"\xF0\x9F\x98\x80"s, true, 1, "&#128512;"},
    {" a"s, true, 2, " a"},
    {"\x80\xE0\x80 \xF0\x9F\x98\x80"s, false, 8, "\x80\xE0\x80 \xF0\x9F\x98\x80"s},
    {"\xF0\x9F\x98\x80\xED\xA0\x80\xE0\x80"
     "a\xC3\xA9"s,
     false, 12,
     "\xF0\x9F\x98\x80\xED\xA0\x80\xE0\x80"
     "a\xC3\xA9"s},
    {"\xED\xA0\x80\xC3\xF4\x90\xC3\xA9"s, false, 8, "\xED\xA0\x80\xC3\xF4\x90\xC3\xA9"s},
    {"\x80\xF0\x9F\x98\x80\xF4\x90"s, false, 7, "\x80\xF0\x9F\x98\x80\xF4\x90"s},
};

// Only the common start of the message; the wide conversion test below looks for a longer text
// that begins the same way.
const std::string kInvalidWarning = "Invalid UTF-8 string passed to function";

} // namespace

TEST(Utf8, ValidityLengthAndEntitiesFollowTheReferenceDecoder)
{
    for (const auto& c : kCases)
    {
        // Names the row in a failure by its bytes, since many rows are not printable text.
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        // A new capture for each row, so the warning count below covers this row's three calls
        // alone.
        LogCapture sink;
        // Three calls follow but only two warnings are expected for invalid text, as asking
        // whether text is valid is not itself an error.
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
        // One bad byte makes the whole string count in bytes: C3 A9 C3 gives 3, not one character
        // plus a remainder.
        EXPECT_EQ(utf8Length(c.bytes), c.length);
        // Characters above 7F become decimal references: E2 82 AC is U+20AC, so 8364. ASCII,
        // including 00 and 7F, passes through unchanged.
        EXPECT_EQ(utf8ToHtmlEntities(c.bytes), c.entities);
        // Each reading operation warns once for invalid text and never for valid text.
        EXPECT_EQ(sink.count(kInvalidWarning), c.valid ? 0u : 2u);
    }
}

TEST(Utf8, SubstrCutsAtCharacterBoundaries)
{
    // Three characters in 1 + 2 + 3 = 6 bytes, so a cut counted in bytes would give a different
    // result from one counted in characters.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC"; // a, U+00E9, U+20AC
    LogCapture sink;
    EXPECT_EQ(utf8Substr(text, 0), "");
    EXPECT_EQ(utf8Substr(text, 2), "a\xC3\xA9");
    EXPECT_EQ(utf8Substr(text, 3), text);
    // Asking for more characters than there are returns the whole text and is no reason to warn.
    EXPECT_EQ(utf8Substr(text, 6), text);
    EXPECT_EQ(sink.count(kInvalidWarning), 0u);

    // Invalid within the first n characters: the first n bytes, with a warning.
    EXPECT_EQ(utf8Substr("\xC0\x80xyz", 2), "\xC0\x80");
    EXPECT_EQ(sink.count("using std::string::substr"), 1u);
    // Invalid only after them: not read at all.
    EXPECT_EQ(utf8Substr("ab\xFF\xFF\xFF", 2), "ab");
    // Still the one warning from the call before; the cut at two characters added none.
    EXPECT_EQ(sink.count(kInvalidWarning), 1u);
}

TEST(Utf8, ToWideKeepsTheBmpAndStopsAtInvalidText)
{
    LogCapture sink;
    EXPECT_EQ(utf8ToWide("a\xC3\xA9\xE2\x82\xAC\xED\xA0\x80"), u"a\u00E9\u20AC\xD800"s);
    // Characters above U+FFFF are dropped one by one and reading goes on, so the y between the two
    // survives and each drop logs its own warning.
    EXPECT_EQ(utf8ToWide("x\xF0\x9F\x98\x80y\xF0\x9F\x98\x80"), u"xy");
    EXPECT_EQ(sink.count("Character outside of BMP detected, skipping..."), 2u);
    // C3 needs a continuation byte and ( is not one, so the result ends at ab and the valid cd
    // after it is lost.
    EXPECT_EQ(utf8ToWide("ab\xC3(cd"), u"ab");
    EXPECT_EQ(sink.count("Invalid UTF-8 string passed to function, returning as-is"), 1u);
    // Covers the entries of all three calls; the counts above ensure that the loop has something
    // to check.
    for (const auto& e : sink.snapshot())
    {
        EXPECT_EQ(e.level, LogLevel_WARNING);
        EXPECT_EQ(e.channel, "StringHelp");
        EXPECT_EQ(e.logId, 0u);
    }
}

TEST(Utf8, TrimRemovesUnicodeBlanksAtBothEnds)
{
    struct Case
    {
        std::string in, out;
        // An error does not mean that the text is untouched: out is compared in the failing rows
        // too.
        ErrorCode error;
    };
    // The two ends are handled in turn. In the last row both leading spaces go and x stops the
    // first pass, yet the FF behind it still yields the error and keeps the trailing spaces. A
    // line break at an end also shields the spaces next to it, and text made only of blanks
    // becomes empty without an error.
    const Case cases[] = {
        {" \xC2\xA0 name \xE3\x80\x80", "name", ERROR_ok},
        {"a b", "a b", ERROR_ok},
        {"\t\xE2\x80\x8B\xEF\xBB\xBFx\xE2\x80\xAF\xE1\x9A\x80", "x", ERROR_ok}, // ZWSP, BOM / U+202F, U+1680
        {"\xE2\x80\x8E"
         "x",
         "\xE2\x80\x8E"
         "x",
         ERROR_ok}, // U+200E is not blank
        {" \xC2\xA0 \xE3\x80\x80", "", ERROR_ok},
        {"", "", ERROR_ok},
        {"\n x \n", "\n x \n", ERROR_ok}, // line breaks are not blanks
        // Invalid text: leading blanks removed so far stay removed, the tail is not trimmed.
        {"  \xFF x  ", "\xFF x  ", ERROR_parameter_invalid},
        {"  x\xFF  ", "x\xFF  ", ERROR_parameter_invalid},
    };
    for (const auto& c : cases)
    {
        // The helper edits its argument, so it gets a copy and the table row stays intact for the
        // failure message.
        std::string text = c.in;
        EXPECT_EQ(trimWhitespaceUtf8(text), c.error) << ::testing::PrintToString(c.in);
        EXPECT_EQ(text, c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(Utf8, RemoveControlCharacters)
{
    struct Case
    {
        std::string in;
        // Each flag adds its characters to those removed: lineBreaks takes \r and \n, tabs takes
        // \t. Other control characters, such as \a, go whatever the flags say.
        bool lineBreaks, tabs;
        std::string out;
        ErrorCode error;
    };
    const std::string text = "a\tb\r\nc\a";
    // Some literals are split because a hex escape swallows every hex digit after it: \x85
    // followed directly by 1 would be read as one number. In the last row the \a before FF is
    // removed and the one after it stays.
    const Case cases[] = {
        {text, false, false, "a\tb\r\nc", ERROR_ok},
        {text, true, false, "a\tbc", ERROR_ok},
        {text, false, true, "ab\r\nc", ERROR_ok},
        {text, true, true, "abc", ERROR_ok},
        {"\x01x\x7F\x1F"s + '\0', false, false, "x", ERROR_ok},
        // U+0085, U+200F, U+202E, U+FFF9, U+1F600 go; U+00A0, U+200D, U+FFF8 stay.
        {"\xC2\x85"
         "1\xE2\x80\x8F"
         "2\xE2\x80\xAE"
         "3\xEF\xBF\xB9"
         "4\xF0\x9F\x98\x80"
         "5",
         false, false, "12345", ERROR_ok},
        {"\xC2\xA0\xE2\x80\x8D\xEF\xBF\xB8", false, false, "\xC2\xA0\xE2\x80\x8D\xEF\xBF\xB8", ERROR_ok},
        // Stops at invalid text; what was removed before stays removed.
        {"a\ab\xFF\ac", false, false, "ab\xFF\ac", ERROR_parameter_invalid},
    };
    for (const auto& c : cases)
    {
        std::string s = c.in;
        EXPECT_EQ(removeControlCharacters(s, c.lineBreaks, c.tabs), c.error)
            << ::testing::PrintToString(c.in);
        // Checked after errors as well, since the removals made before the invalid byte are part
        // of the expected result.
        EXPECT_EQ(s, c.out) << ::testing::PrintToString(c.in);
    }
}
