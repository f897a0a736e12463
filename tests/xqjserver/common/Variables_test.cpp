/*
 * Checks how Variables stores, converts, lists, compares and copies typed slots. Most tests start
 * from makeSet, which registers one slot of each type, write through one setter and read back
 * through another, so the tables of cases are in effect the conversion rules. Two properties run
 * through the rest: a slot counts as set only once it is written or copied, and its flags decide
 * whether a mask reaches it. The closing tests separate faults that are reported as codes from
 * those that end the process.
 */
#include "xqjserver/common/Variables.h"

#include "xqjserver/common/SanitizerHeap.h"
#include "xqjserver/common/VariableDefinitions.h"

#include <gtest/gtest.h>

#if !defined(XQJ_SANITIZER_HEAP) && defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{

using xqj::Variables;

// One slot of each type, all public.
enum : uint64_t
{
    // The slots count from 0, so kSlots is 6: the size to give to setSize, and also the first
    // index outside the set, which the layout and death tests use.
    kInt,
    kUInt,
    kUInt64,
    kString,
    kBool,
    kDouble,
    kSlots
};

// Gives a set whose slots hold zero or empty defaults and are not set. The flags 2 put them all
// under mask 2 and under no mask without that bit.
Variables makeSet()
{
    Variables v;
    v.setSize(kSlots);
    v.registerInt("i", kInt, 2, 0);
    v.registerUInt("u", kUInt, 2, 0);
    v.registerUInt64("u64", kUInt64, 2, 0);
    v.registerString("s", kString, 2, "");
    v.registerBool("b", kBool, 2, false);
    v.registerDouble("d", kDouble, 2, 0.0);
    return v;
}

TEST(Variables, ReadingConvertsEveryStoredType)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* what;
        uint64_t slot;
        std::function<void(Variables&)> store;
        int32_t asInt;
        uint32_t asUInt;
        uint64_t asUInt64;
        bool asBool;
        double asDouble;
        std::string asString;
    } const cases[] = {
        {"int -5", kInt, [](Variables& v) { v.setAsInt(kInt, -5); }, -5, 4294967291u, 18446744073709551611ull,
         true, -5.0, "-5"},
        {"uint max", kUInt, [](Variables& v) { v.setAsUInt(kUInt, 4294967295u); }, -1, 4294967295u,
         4294967295ull, true, 4294967295.0, "4294967295"},
        {"uint64 2^32+2", kUInt64, [](Variables& v) { v.setAsUInt64(kUInt64, 0x100000002ull); }, 2, 2u,
         0x100000002ull, true, 4294967298.0, "4294967298"},
        {"string 12abc", kString, [](Variables& v) { v.setAsString(kString, "12abc"); }, 12, 12u, 12u, true,
         12.0, "12abc"},
        {"string 0", kString, [](Variables& v) { v.setAsString(kString, "0"); }, 0, 0u, 0u, false, 0.0, "0"},
        {"string -1", kString, [](Variables& v) { v.setAsString(kString, "-1"); }, -1, 0u,
         std::numeric_limits<uint64_t>::max(), true, -1.0, "-1"},
        {"bool", kBool, [](Variables& v) { v.setAsBool(kBool, true); }, 1, 1u, 1u, true, 1.0, "1"},
        {"double 0.5", kDouble, [](Variables& v) { v.setAsDouble(kDouble, 0.5); }, 0, 0u, 0u, false, 0.5,
         "0.5000"},
        {"double -18", kDouble, [](Variables& v) { v.setAsDouble(kDouble, -18.0); }, -18, 4294967278u, 0u,
         false, -18.0, "-18.0000"},
        {"double 1234567.891", kDouble, [](Variables& v) { v.setAsDouble(kDouble, 1234567.891); }, 1234567,
         1234567u, 1234567u, true, 1234567.891, "1234567.8750"},
        // Out of range saturates, NaN gives 0.
        {"double 1e20", kDouble, [](Variables& v) { v.setAsDouble(kDouble, 1e20); }, 2147483647, 4294967295u,
         std::numeric_limits<uint64_t>::max(), true, 1e20, "100000002004087734272.0000"},
        {"double -1e20", kDouble, [](Variables& v) { v.setAsDouble(kDouble, -1e20); }, -2147483647 - 1, 0u,
         0u, false, -1e20, "-100000002004087734272.0000"},
        {"double nan", kDouble, [nan](Variables& v) { v.setAsDouble(kDouble, nan); }, 0, 0u, 0u, false, nan,
         "nan"},
    };
    for (const Case& c : cases)
    {
        Variables v = makeSet();
        c.store(v);
        // Starts at a value other than 0, so that the check below shows that a successful read
        // writes the code and does not leave it alone.
        xqj::ErrorCode err = 99;
        EXPECT_EQ(v.getAsInt(c.slot, &err), c.asInt) << c.what;
        EXPECT_EQ(err, 0u) << c.what;
        EXPECT_EQ(v.getAsUInt(c.slot, &err), c.asUInt) << c.what;
        EXPECT_EQ(v.getAsUInt64(c.slot, &err), c.asUInt64) << c.what;
        EXPECT_EQ(v.getAsBool(c.slot), c.asBool) << c.what;
        // NaN is not equal to itself, so EXPECT_EQ would fail even on the right result.
        if (std::isnan(c.asDouble))
        {
            EXPECT_TRUE(std::isnan(v.getAsDouble(c.slot))) << c.what;
        }
        else
        {
            EXPECT_EQ(v.getAsDouble(c.slot), c.asDouble) << c.what;
        }
        EXPECT_EQ(v.getAsString(c.slot), c.asString) << c.what;
    }
}

// Doubles lose their fraction towards zero, -2.9 giving -2. What is out of range depends on the
// target: int and uint64_t stop at their limits, while uint32_t wraps, 5e9 giving 5000000000 -
// 4294967296 = 705032704. A boolean tests the whole value, so 2^32 is true although its low 32
// bits are 0, and writing NaN gives true while reading a stored NaN as a boolean gives false.
TEST(Variables, WritingConvertsIntoTheStoredType)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        uint64_t slot;
        std::function<void(Variables&, uint64_t)> write;
        std::string stored; // read back as text
    } const cases[] = {
        {kInt, [](Variables& v, uint64_t i) { v.setAsUInt(i, 4294967295u); }, "-1"},
        {kInt, [](Variables& v, uint64_t i) { v.setAsUInt64(i, 0x100000005ull); }, "5"},
        {kInt, [](Variables& v, uint64_t i) { v.setAsBool(i, true); }, "1"},
        {kInt, [](Variables& v, uint64_t i) { v.setAsDouble(i, -2.9); }, "-2"},
        {kInt, [](Variables& v, uint64_t i) { v.setAsDouble(i, 1e10); }, "2147483647"},
        {kInt, [nan](Variables& v, uint64_t i) { v.setAsDouble(i, nan); }, "0"},
        {kUInt, [](Variables& v, uint64_t i) { v.setAsInt(i, -1); }, "4294967295"},
        {kUInt, [](Variables& v, uint64_t i) { v.setAsDouble(i, -1.0); }, "4294967295"},
        {kUInt, [](Variables& v, uint64_t i) { v.setAsDouble(i, 5e9); }, "705032704"},
        {kUInt64, [](Variables& v, uint64_t i) { v.setAsInt(i, -1); }, "18446744073709551615"},
        {kUInt64, [](Variables& v, uint64_t i) { v.setAsUInt(i, 4294967295u); }, "4294967295"},
        {kUInt64, [](Variables& v, uint64_t i) { v.setAsDouble(i, -5.0); }, "0"},
        {kUInt64, [](Variables& v, uint64_t i) { v.setAsDouble(i, 1e30); }, "18446744073709551615"},
        {kString, [](Variables& v, uint64_t i) { v.setAsInt(i, -5); }, "-5"},
        {kString, [](Variables& v, uint64_t i) { v.setAsUInt64(i, 18446744073709551615ull); },
         "18446744073709551615"},
        {kString, [](Variables& v, uint64_t i) { v.setAsBool(i, false); }, "0"},
        {kString, [](Variables& v, uint64_t i) { v.setAsDouble(i, 2.5); }, "2.5000"},
        {kBool, [](Variables& v, uint64_t i) { v.setAsInt(i, 2); }, "1"},
        {kBool, [](Variables& v, uint64_t i) { v.setAsUInt64(i, 0x100000000ull); }, "1"},
        {kBool, [nan](Variables& v, uint64_t i) { v.setAsDouble(i, nan); }, "1"},
        {kBool, [](Variables& v, uint64_t i) { v.setAsDouble(i, 0.0); }, "0"},
        {kBool, [](Variables& v, uint64_t i) { (void)v.setAsString(i, "true"); }, "0"},
        {kBool, [](Variables& v, uint64_t i) { (void)v.setAsString(i, "1"); }, "1"},
        {kDouble, [](Variables& v, uint64_t i) { v.setAsInt(i, -3); }, "-3.0000"},
        {kDouble, [](Variables& v, uint64_t i) { v.setAsBool(i, true); }, "1.0000"},
        {kDouble, [](Variables& v, uint64_t i) { (void)v.setAsString(i, " 1.5x"); }, "1.5000"},
    };
    // Counts through the cases because they have no label; the number printed is the position in
    // the table, starting at 0.
    for (size_t n = 0; n < std::size(cases); ++n)
    {
        const Case& c = cases[n];
        Variables v = makeSet();
        EXPECT_FALSE(v.isSet(c.slot));
        c.write(v, c.slot);
        // Writing marks the slot even when the value equals the default, as with NaN stored as 0
        // in the int slot.
        EXPECT_TRUE(v.isSet(c.slot)) << n;
        EXPECT_EQ(v.getAsString(c.slot), c.stored) << "case " << n;
    }
}

// Text without a usable number gives 0x0604, and the slot then reads as zero but counts as set.
// The two unsigned types differ on -1: the 32-bit slot refuses it, the 64-bit slot takes it as its
// largest value.
TEST(Variables, TextThatDoesNotConvert)
{
    struct Case
    {
        uint64_t slot;
        std::string text;
        xqj::ErrorCode result;
        std::string stored;
    } const cases[] = {
        {kUInt, "abc", 0x0604, "0"},
        {kUInt, "-1", 0x0604, "0"},
        {kUInt64, "-1", 0, "18446744073709551615"},
        {kInt, "-2147483648", 0, "-2147483648"},
        {kDouble, "", 0x0604, "0.0000"},
        {kDouble, "abc", 0x0604, "0.0000"},
        {kString, "anything at all", 0, "anything at all"},
    };
    for (const Case& c : cases)
    {
        Variables v = makeSet();
        EXPECT_EQ(v.setAsString(c.slot, c.text), c.result) << c.text;
        EXPECT_TRUE(v.isSet(c.slot)) << c.text;
        EXPECT_EQ(v.getAsString(c.slot), c.stored) << c.text;
    }

    // Reading a text slot as a number: the error goes to err when given.
    Variables v = makeSet();
    (void)v.setAsString(kString, "x12");
    // Passing a place for the code is what keeps a failed read from being fatal; the last test
    // does the same read without one and expects the process to end.
    xqj::ErrorCode err = 0;
    (void)v.getAsInt(kString, &err);
    EXPECT_EQ(err, 0x0604u);
    (void)v.getAsDouble(kString, &err);
    EXPECT_EQ(err, 0x0604u);
    EXPECT_TRUE(v.getAsBool(kString, &err)); // anything but "0"
    // The code left by the read before is overwritten with 0, so one variable can serve for
    // several reads.
    EXPECT_EQ(err, 0u);
    (void)v.setAsString(kString, "");
    EXPECT_TRUE(v.getAsBool(kString));
}

TEST(Variables, ListingSelectsSetSlotsByMaskAndEscapes)
{
    Variables v;
    v.setSize(4);
    // A slot that has a number but was not registered has an empty name and is skipped when
    // listing.
    EXPECT_EQ(v.getName(1), "");
    EXPECT_EQ(v.toParamString(0xFFFF), "");
    v.registerInt("a", 0, 2, 5);
    v.registerString("text", 1, 2, "");
    v.registerString("hidden", 2, 0, "x");
    v.registerBool("private", 3, 0x200, true);
    EXPECT_EQ(v.toParamString(2), ""); // defaults are not set
    // The same value as the default, but now written, and that is what makes it appear in the
    // listing.
    v.setAsInt(0, 5);
    EXPECT_EQ(v.toParamString(2), "a=5");
    (void)v.setAsString(1, "x y/z");
    (void)v.setAsString(2, "never listed");
    // A space separates the pairs, so one inside a value is written as \s, and a slash as \/. The
    // slot with flags 0 was set as well and stays out.
    EXPECT_EQ(v.toParamString(2), "a=5 text=x\\sy\\/z");
    (void)v.setAsString(1, "");
    v.setAsBool(3, true);
    // An empty text is listed as its key alone, without an equals sign. Even 0xFFFF does not bring
    // in the hidden slot, which has no bit to share.
    EXPECT_EQ(v.toParamString(0xFFFF), "a=5 text private=1");
    EXPECT_EQ(v.toParamString(0x200), "private=1");
}

// A copy answers for its whole content, so slots that were only registered in the source are
// listed from the copy with their defaults.
TEST(Variables, CopyMarksEverySlotSetAndAssignmentToo)
{
    Variables v = makeSet();
    const Variables copy(v);
    EXPECT_EQ(copy.toParamString(2), "i=0 u=0 u64=0 s b=0 d=0.0000");
    Variables assigned;
    assigned = v;
    EXPECT_TRUE(assigned.isSet(kDouble));
    EXPECT_EQ(assigned.getName(kDouble), "d");
    EXPECT_FALSE(v.isSet(kDouble)); // the source keeps its marks
}

// Copies share the names of their slots, and a set registered like another shares them too: a
// change of layout in one of them (a slot renamed, the set resized) leaves the others as they were.
TEST(Variables, SharedNamesStayEachSetsOwn)
{
    Variables original = makeSet();
    Variables copy(original);
    copy.setSize(kSlots + 1);
    copy.registerInt("extra", kSlots, 2, 7);
    Variables shrunk(original);
    // Keeps slots 0 to 3 and drops the boolean and the double, whose names must then be unknown
    // here but still known to original.
    shrunk.setSize(kBool);
    EXPECT_EQ(original.findIndex("extra"), -1);
    EXPECT_EQ(original.getName(kSlots), "");
    EXPECT_EQ(original.findIndex("d"), kDouble);
    EXPECT_EQ(shrunk.findIndex("d"), -1);
    EXPECT_EQ(copy.findIndex("extra"), kSlots);
    EXPECT_EQ(copy.findIndex("d"), kDouble);

    // Registered again after sharing a layout's names: the same names; one named otherwise is its own.
    Variables same;
    // Takes over names only: the slots still have to be sized and registered. Naming slot 1
    // differently must give this set names of its own, so that u disappears here and stays in
    // original.
    same.shareNamesOf(original);
    same.setSize(kSlots);
    same.registerInt("i", kInt, 2, 0);
    same.registerUInt("other", kUInt, 2, 0);
    EXPECT_EQ(same.getName(kInt), "i");
    EXPECT_EQ(same.findIndex("other"), kUInt);
    EXPECT_EQ(same.findIndex("u"), -1);
    EXPECT_EQ(original.getName(kUInt), "u");
    EXPECT_EQ(original.findIndex("other"), -1);
    EXPECT_FALSE(same.isSet(kInt)); // registered, not copied
}

#if !defined(XQJ_SANITIZER_HEAP) && defined(__GLIBC__)
// What a set of every client or connection costs: its slots, not another table of their names.
// A client's set is a copy of a hundred named slots; a connection's is registered for it.
TEST(Variables, SetsOfEveryClientShareTheirNames)
{
    constexpr uint64_t kNamed = 100;
    Variables layout;
    layout.setSize(kNamed);
    // The names have 34 or 35 characters. A table of them per set would take at least 3400 bytes,
    // far above the 256 allowed below, so the limit can tell sharing from copying.
    for (uint64_t i = 0; i < kNamed; ++i)
        layout.registerUInt64("client_property_with_a_long_name_" + std::to_string(i), i, 2, i);
    Variables connectionLayout;
    xqj::registerConnectionVariables(connectionLayout);
    const struct
    {
        const char* made;
        std::function<Variables()> make;
        uint64_t slots;
    } cases[] = {
        {"a copy", [&] { return Variables(layout); }, kNamed},
        {"a connection's", []
         {
             Variables v;
             xqj::registerConnectionVariables(v);
             return v;
         },
         connectionLayout.getSize()},
    };
    for (const auto& c : cases)
    {
        constexpr int kSets = 200;
        std::vector<Variables> sets;
        // Reserved before the first measurement, so that the vector's own buffer is not counted as
        // part of the sets.
        sets.reserve(kSets);
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kSets; ++i)
            sets.push_back(c.make());
        // The sets are still alive in the vector, so the growth in allocated bytes is what they
        // hold, averaged over 200 of them.
        const size_t each = (mallinfo2().uordblks - before) / kSets;
        // Its slots and their string values ("0.0.0.0" fits in a string of its own).
        EXPECT_LE(each, c.slots * sizeof(xqj::VariableEntry) + 256) << c.made;
    }
    // Saving memory must not cost the lookup: the copy still finds names in both directions.
    const Variables copy(layout);
    EXPECT_EQ(copy.getName(kNamed - 1), "client_property_with_a_long_name_99");
    EXPECT_EQ(copy.findIndex("client_property_with_a_long_name_42"), 42);
}
#endif

TEST(Variables, Differences)
{
    Variables original = makeSet();
    Variables updated = makeSet();
    // Two sets built apart but with equal content, both copied and therefore fully set, show no
    // difference.
    EXPECT_EQ(Variables::diffToParamString(Variables(original), Variables(updated), 0xFFFF), "");

    // Not set in original, set to the same value in updated: listed.
    updated.setAsInt(kInt, 0);
    EXPECT_EQ(Variables::diffToParamString(original, updated, 2), "i=0");

    const Variables base(original); // all set
    Variables changed(base);
    (void)changed.setAsString(kString, "new name");
    // A double is compared in its text form: 0.00001 with four decimals is 0.0000, the same as the
    // default, so only the string is reported.
    changed.setAsDouble(kDouble, 0.00001); // same text: not a difference
    EXPECT_EQ(Variables::diffToParamString(base, changed, 2), "s=new\\sname");
    EXPECT_EQ(Variables::diffToParamString(base, changed, 0x100), "");
}

TEST(Variables, SetFromParamText)
{
    Variables v;
    v.setSize(3);
    v.registerString("name", 0, 2, "");
    v.registerUInt64("big", 1, 2, 0);
    v.registerInt("3", 2, 0, 0); // placeholders can be set by name too
    // The unknown key is passed over and the pair after it still takes effect. The text abc does
    // not fit the uint64_t slot and decides the result, yet name and 3 are stored.
    EXPECT_EQ(v.setFromParamString("name=x\\sy other=1 3=7 big=abc"), 0x0604u);
    EXPECT_EQ(v.getAsString(0), "x y");
    EXPECT_EQ(v.getAsInt(2), 7);
    EXPECT_TRUE(v.isSet(1));

    // A key without a value stores an empty text, the reverse of how an empty text is listed.
    EXPECT_EQ(v.setFromParamString("big=-1 name"), 0u);
    EXPECT_EQ(v.getAsUInt64(1), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(v.getAsString(0), "");
    // The length 8 is given because a string built from the literal alone would end at the zero
    // character. Such text is refused as a whole, before the pair in it is stored.
    EXPECT_EQ(v.setFromParamString(std::string("name=a\0b", 8)), 0x0602u);
    EXPECT_EQ(v.getAsString(0), ""); // nothing applied
}

TEST(Variables, ApplyChangesCopiesSelectedSetSlots)
{
    Variables target;
    target.setSize(3);
    target.registerInt("pub", 0, 2, 0);
    target.registerInt("priv", 1, 0x200, 0);
    target.registerInt("none", 2, 0, 0);
    // Copied while target is still untouched; the copy has its slots set and target does not,
    // which the isSet checks below rely on.
    Variables source(target); // all set, values 0
    source.setAsInt(0, 11);
    source.setAsInt(1, 22);
    source.setAsInt(2, 33);

    // Mask 2 reaches slot 0 alone. The value is taken over and the slot becomes set; slot 1 with
    // 0x200 keeps both its value and its mark until the wider mask.
    target.applyChanges(source, 2);
    EXPECT_EQ(target.getAsInt(0), 11);
    EXPECT_TRUE(target.isSet(0));
    EXPECT_EQ(target.getAsInt(1), 0);
    EXPECT_FALSE(target.isSet(1));
    target.applyChanges(source, 0xFFFF);
    EXPECT_EQ(target.getAsInt(1), 22);
    EXPECT_EQ(target.getAsInt(2), 0); // flags 0: never copied
}

// checkIndex tells beforehand whether a slot may be used, and gives one code for a slot inside the
// set that was not registered and for an index past the end, up to the largest uint64_t. Names are
// looked up with regard to case.
TEST(Variables, OutsideIndexesAreCheckedWithoutEndingTheProcess)
{
    Variables v;
    v.setSize(3);
    v.registerInt("a", 1, 2, 0);
    EXPECT_EQ(v.checkIndex(1), 0u);
    EXPECT_EQ(v.checkIndex(0), 0x0602u); // empty slot
    EXPECT_EQ(v.checkIndex(3), 0x0602u);
    EXPECT_EQ(v.checkIndex(~0ull), 0x0602u);
    EXPECT_EQ(v.findIndex("a"), 1);
    EXPECT_EQ(v.findIndex("A"), -1);
    v.setSize(1); // names of dropped slots go too
    EXPECT_EQ(v.findIndex("a"), -1);
}

using VariablesDeathTest = ::testing::Test;

// Three faults end the process with exit code 1: reading outside the set, registering a slot that
// is already taken, and reading text that is not a number without passing a place for the code.
// The empty pattern accepts whatever is printed.
TEST_F(VariablesDeathTest, CallerFaultsAreFatal)
{
    // Runs each statement in a newly started copy of the test program instead of a plain fork,
    // which matters when other threads are running. The setup above the statement is then run
    // again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Variables v = makeSet();
    EXPECT_EXIT((void)v.getAsInt(kSlots), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(v.registerInt("again", kInt, 0, 0), ::testing::ExitedWithCode(1), "");
    (void)v.setAsString(kString, "x");
    EXPECT_EXIT((void)v.getAsInt(kString), ::testing::ExitedWithCode(1), "");
}

} // namespace
