/*
 * Checks how a command line is cut into tokens, how values are looked up and converted, and how a
 * list parted by bars falls into groups. The find calls take a position hint that carries the
 * search from one lookup to the next, while the get calls go by key or index alone. A value read
 * leaves its outcome in getLastError(), which has to be asked before another read replaces it.
 * ParamParserList hands out a parser for one group after another until it returns null, and a
 * group knows just the keys written in it.
 */
#include "LogCapture.h"

#include "xqjserver/common/ParamParser.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace std::string_literals;
using namespace xqj;
using xqjtest::LogCapture;

namespace
{

// Collects the tokens as getParamAt() gives them, which is with their escapes resolved; a
// separating bar shows up as a token of its own.
std::vector<std::string> tokens(const ParamParser& p)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < p.getParamCount(); ++i)
        out.push_back(p.getParamAt(i));
    return out;
}

ParamParser parse(const std::string& text)
{
    // Starts as false, so the check below passes only if the constructor reports success itself.
    bool ok = false;
    ParamParser p(text, ok);
    EXPECT_TRUE(ok) << text;
    return p;
}

// Walks the list to its end and takes the raw text of the groups, then asks once more: a list that
// has run out must go on returning null.
std::vector<std::string> groupTexts(const ParamParser& p)
{
    ParamParserList list(p);
    std::vector<std::string> out;
    while (ParamParser* g = list.next())
        out.emplace_back(g->getParamString());
    EXPECT_EQ(list.next(), nullptr);
    return out;
}

using Strings = std::vector<std::string>;

} // namespace

TEST(ParamParser, Tokenizing)
{
    struct Case
    {
        std::string text;
        Strings tokens;
        Strings groups;
    };
    // A bar separates only when it directly follows a token. In "a=1||b=2" the first bar does and
    // the second is dropped, while in "|a=1" there is no token before it. Runs of blanks shrink to
    // one in the group text, and an escaped bar stays part of its value.
    const Case cases[] = {
        {"", {}, {}},
        {"   ", {}, {}},
        {"clientinit", {"clientinit"}, {"clientinit"}},
        {"  cmd  a=1   b  ", {"cmd", "a=1", "b"}, {"cmd a=1 b"}},
        {"a=1|b=2", {"a=1", "|", "b=2"}, {"a=1", "b=2"}},
        {"a=1||b=2", {"a=1", "|", "b=2"}, {"a=1", "b=2"}},
        {"a=1 |b=2", {"a=1", "b=2"}, {"a=1 b=2"}}, // "|" after a blank is no separator
        {"a=1 | b=2", {"a=1", "b=2"}, {"a=1 b=2"}},
        {"|a=1", {"a=1"}, {"a=1"}},
        {"a=1|", {"a=1", "|"}, {"a=1"}},
        {"clientmute clid=3|clid=4|clid=9",
         {"clientmute", "clid=3", "|", "clid=4", "|", "clid=9"},
         {"clientmute clid=3", "clid=4", "clid=9"}},
        {"\ta=1\t", {"\ta=1\t"}, {"\ta=1\t"}}, // tabs are no separators and are not trimmed
        {"n=a\\sb\\pc", {"n=a b|c"}, {"n=a\\sb\\pc"}},
    };
    for (const auto& c : cases)
    {
        const ParamParser p = parse(c.text);
        EXPECT_EQ(tokens(p), c.tokens) << c.text;
        EXPECT_EQ(groupTexts(p), c.groups) << c.text;
    }
    EXPECT_EQ(parse("  cmd a=1  ").getParamString(), "cmd a=1");
}

TEST(ParamParser, TextWithANulByteHasNoTokens)
{
    bool ok = true;
    // The s suffix makes a std::string of the full length; as a plain literal the text would end
    // at the NUL byte and parse without complaint.
    ParamParser p("cmd a=1\0b"s, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(p.getParamCount(), 0u);
}

TEST(ParamParser, KeysAndValues)
{
    ParamParser p = parse("name= bare x=a=b q\"x=1 a\\sb=1 v=a\\sb\\/c\\\\ =e");
    struct Expect
    {
        std::string key, value;
    };
    // The first "=" splits a token, so x=a=b gives the value a=b and =e gives an empty key. Values
    // are unescaped but keys are not, and a quote before the "=" leaves the key empty.
    const Expect expected[] = {
        {"name", ""}, {"bare", ""}, {"x", "a=b"}, {"", "1"}, {"a\\sb", "1"}, {"v", "a b/c\\"}, {"", "e"},
    };
    // Stops the test on a wrong count, since the loop uses the token index to read expected[] too.
    ASSERT_EQ(p.getParamCount(), std::size(expected));
    for (std::size_t i = 0; i < p.getParamCount(); ++i)
    {
        EXPECT_EQ(p.getKeyAt(i), expected[i].key) << i;
        EXPECT_EQ(p.getValueAt(i), expected[i].value) << i;
    }
    // Keys compare raw: the escaped key is found only as written.
    EXPECT_TRUE(p.hasKey("a\\sb"));
    EXPECT_FALSE(p.hasKey("a b"));
    // A quote before the "=" makes the token unreachable by key.
    EXPECT_FALSE(p.hasKey("q\"x"));
    EXPECT_FALSE(p.hasKey("q"));
}

TEST(ParamParser, FindKeyWrapsAroundTheHint)
{
    ParamParser p = parse("cmd a=1 b=2 c=3");
    // The search starts at the hint and goes round once. A match at or after the hint moves it to
    // one past the match: a at index 1 leaves 2, and c at index 3 leaves 4, which equals the token
    // count and is still a valid hint.
    std::size_t hint = 0;
    EXPECT_EQ(p.findKey("a", hint), 1);
    EXPECT_EQ(hint, 2u);
    EXPECT_EQ(p.findKey("c", hint), 3);
    EXPECT_EQ(hint, 4u);
    // Before the hint: still found, hint unchanged.
    EXPECT_EQ(p.findKey("b", hint), 2);
    EXPECT_EQ(hint, 4u);
    EXPECT_EQ(p.findKey("zz", hint), -1);
    EXPECT_EQ(hint, 4u);

    hint = 0;
    // Unlike findKey() this stops on the match, so a find call with the same hint starts right at
    // b.
    EXPECT_TRUE(p.hasKeyFrom("b", hint));
    EXPECT_EQ(hint, 2u); // left on the match
    EXPECT_FALSE(p.hasKeyFrom("zz", hint));
    EXPECT_EQ(hint, 2u);
}

TEST(ParamParser, MissingKeysLogAndConversionsFailWithoutLogging)
{
    // Has to exist before the first read, as the count of log entries at the end covers the whole
    // test.
    LogCapture sink;
    ParamParser p = parse("cmd n=7 big=70000 neg=-1 word=abc");
    std::size_t hint = 0;

    EXPECT_EQ(p.findValue("missing", hint), "");
    EXPECT_EQ(p.getLastError(), ERROR_parameter_not_found);
    EXPECT_EQ(p.findUInt16("n", hint), 7);
    EXPECT_EQ(p.getLastError(), ERROR_ok);
    EXPECT_EQ(p.findUInt16("big", hint), 0);
    EXPECT_EQ(p.getLastError(), ERROR_parameter_convert);
    // A negative number wraps in the 64-bit read, -1 becoming the largest value with no error,
    // whereas the 32-bit read below refuses it and gives 0.
    EXPECT_EQ(p.findUInt64("neg", hint), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(p.getLastError(), ERROR_ok);
    EXPECT_EQ(p.findUInt("neg", hint), 0u);
    EXPECT_EQ(p.getLastError(), ERROR_parameter_convert);
    EXPECT_EQ(p.getUInt64("word"), 0u);
    EXPECT_EQ(p.getLastError(), ERROR_parameter_convert);
    EXPECT_EQ(p.getInt("missing"), 0);
    EXPECT_EQ(p.getLastError(), ERROR_parameter_not_found);
    // A read that succeeds clears the parameter_not_found left by the one before.
    EXPECT_EQ(p.getValueAt(1), "7");
    EXPECT_EQ(p.getLastError(), ERROR_ok);
    EXPECT_FALSE(p.hasKey("missing"));
    EXPECT_EQ(p.getLastError(), ERROR_ok);

    // One ERROR per missing key read; hasKey and the conversions stay silent.
    const auto entries = sink.snapshot();
    // The two entries come from findValue("missing") and getInt("missing").
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries)
    {
        EXPECT_EQ(e.message, "Protocol mismatch, old client or old server?");
        EXPECT_EQ(e.level, LogLevel_ERROR);
        EXPECT_EQ(e.channel, "ParamParser");
    }
}

TEST(ParamParser, TypedReads)
{
    ParamParser p = parse("i=-42 i2=+7 i3=2147483648 u=4294967295 u2=4294967296 "
                          "t=1 f=0 two=2 pad=\\s1 neg=-1 no=x "
                          "fl=1.5 fl2=-2.5e3xyz fl3=.25 fl4=\\s3 fl5=abc fl6=1e fl7=1e99");
    // The value is read while the arguments are evaluated, before the body runs, so getLastError()
    // belongs to that very read.
    const auto check = [&p](auto value, auto expected, ErrorCode error, const char* key)
    {
        EXPECT_EQ(value, expected) << key;
        EXPECT_EQ(p.getLastError(), error) << key;
    };
    check(p.getInt("i"), -42, ERROR_ok, "i");
    check(p.getInt("i2"), 7, ERROR_ok, "i2");
    // One more than the largest 32-bit int, 2147483647; an overflow gives 0 and not the nearest
    // limit.
    check(p.getInt("i3"), 0, ERROR_parameter_convert, "i3");
    std::size_t hint = 0;
    check(p.findUInt("u", hint), 4294967295u, ERROR_ok, "u");
    check(p.findUInt("u2", hint), 0u, ERROR_parameter_convert, "u2");

    check(p.getBool("t"), true, ERROR_ok, "t");
    check(p.getBool("f"), false, ERROR_ok, "f");
    check(p.getBool("two"), false, ERROR_parameter_convert, "two");
    check(p.getBool("pad"), true, ERROR_ok, "pad"); // leading white space is skipped
    check(p.getBool("neg"), false, ERROR_parameter_convert, "neg");
    check(p.getBool("no"), false, ERROR_parameter_convert, "no");

    check(p.getFloat("fl"), 1.5f, ERROR_ok, "fl");
    // Float reads take the longest number at the start and ignore the rest: -2.5e3xyz is -2500,
    // and 1e further down is 1. A number too large for a float, such as 1e99, is an error with the
    // value 0.
    check(p.getFloat("fl2"), -2500.0f, ERROR_ok, "fl2");
    check(p.getFloat("fl3"), 0.25f, ERROR_ok, "fl3");
    check(p.getFloat("fl4"), 3.0f, ERROR_ok, "fl4");
    check(p.getFloat("fl5"), 0.0f, ERROR_parameter_convert, "fl5");
    check(p.getFloat("fl6"), 1.0f, ERROR_ok, "fl6");
    check(p.getFloat("fl7"), 0.0f, ERROR_parameter_convert, "fl7");
}

TEST(ParamParser, ListGroupsKeepTheirTokensEscaped)
{
    ParamParser p = parse("clientmove cid=2 clid=3|clid=4\\s5");
    ParamParserList list(p);
    ParamParser* first = list.next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getUInt64("cid"), 2u);
    EXPECT_EQ(first->getUInt16("clid"), 3);
    ParamParser* second = list.next();
    ASSERT_NE(second, nullptr);
    // The group's text must keep its escapes, because a real blank in it would cut clid=4 5 into
    // two tokens. The value is unescaped once, when it is read.
    EXPECT_EQ(second->getParamString(), "clid=4\\s5");
    EXPECT_EQ(second->getValue("clid"), "4 5");
    EXPECT_EQ(second->getLastError(), ERROR_ok);
    EXPECT_FALSE(second->hasKey("cid"));
    EXPECT_EQ(list.next(), nullptr);
}

TEST(ParamParser, ListEntriesCarryKeysOfTheirOwn)
{
    // A list of leaves: an entry's keys, then the first entry's for those it lacks.
    ParamParser p =
        parse("notifyclientleftview cfid=1 ctid=0 reasonid=8 reasonmsg=bye clid=5|"
              "reasonmsg=see\\syou\\p\\sagain clid=7|reasonid=3 reasonmsg=connection\\slost clid=9|clid=11");
    ParamParserList list(p);
    ParamParser* first = list.next();
    ASSERT_NE(first, nullptr);
    struct Leave
    {
        uint16_t client;
        uint16_t reason;
        std::string message;
    };
    const Leave expected[] = {
        {5, 8, "bye"}, {7, 8, "see you| again"}, {9, 3, "connection lost"}, {11, 8, "bye"}};
    ParamParser* entry = first;
    for (const Leave& leave : expected)
    {
        ASSERT_NE(entry, nullptr);
        // Falls back to the first entry for a key this entry lacks. For clid=7 the message is its
        // own, but reason 8 comes from the first entry; clid=11 takes both from there. Asking
        // hasKey() first also avoids the error entry that reading a missing key logs. The first
        // parser must stay usable while the list moves on.
        const auto keyed = [&](const std::string& key) { return entry->hasKey(key) ? entry : first; };
        EXPECT_EQ(entry->getUInt16("clid"), leave.client);
        EXPECT_EQ(keyed("reasonid")->getUInt16("reasonid"), leave.reason) << leave.client;
        EXPECT_EQ(keyed("reasonmsg")->getValue("reasonmsg"), leave.message) << leave.client;
        EXPECT_EQ(keyed("cfid")->getUInt64("cfid"), 1u);
        entry = list.next();
    }
    EXPECT_EQ(entry, nullptr);
}

TEST(ParamParser, OutOfRangeIndexIsAConsistencyFailure)
{
    // This style runs the death test in a newly started process instead of a bare fork, which is
    // the safer way when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ParamParser p = parse("a=1");
    // Index 1 is the first one past a single token. The dots in the pattern match the quote marks
    // that the assert message puts around the condition.
    EXPECT_DEATH((void)p.getParamAt(1), "Assertion .index < m_paramVector.size\\(\\).");
    // A hint of 1, the token count, would still be allowed; 2 is the first that is not.
    std::size_t hint = 2;
    EXPECT_DEATH((void)p.findKey("a", hint), "positionHint <= m_paramVector.size\\(\\)");
}
