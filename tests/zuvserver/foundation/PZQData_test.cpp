/*
 * Exercises a JSON tree whose nodes are views into their parents: a write through a child or array
 * element shows up in the root's JSON text. GetObjectValue and GetItem hand out node pointers that
 * must stay the same while members are added or arrays grow. The typed getters convert leniently
 * and give defaults for missing keys. The other tests cover parsing of damaged text, escaping on
 * output, files in two encodings, and copies that are cut loose from the tree.
 */
#include "zuvserver/foundation/PZQData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

using zuv::TPZQData;

namespace
{

// Binary mode keeps the bytes as they are, including the NUL bytes of the 16-bit output.
std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir
{
    std::filesystem::path path;
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zuv_data_XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the folder and its contents on every way out of the test, including an early return
    // or an exception.
    ~TempDir() { std::filesystem::remove_all(path); }
};

} // namespace

TEST(PZQData, TypedGettersConvertEachStoredKind)
{
    TPZQData d(R"({"int":5,"str12":"12","strx":"x","strfalse":"false","nul":null,"t":true,"f":false,
                  "flt":2.5,"flt3":3.5,"neg":-7,"hex":"$1F","hex2":"0x10","big":4294967297,
                  "obj":{"a":"é"},"arr":[1,2],"empty":""})");
    struct Case
    {
        const char* key;
        const char* asString;
        int asInt;
        bool asBool;
    };
    // A string is true when it is not empty, so even "false" gives true, while text that is no
    // number gives 0. 4294967297 is 2^32 + 1, whose low 32 bits are 1.
    const Case cases[] = {
        {"int", "5", 5, true},
        {"str12", "12", 12, true},
        {"strx", "x", 0, true},
        {"strfalse", "false", 0, true},
        {"nul", "null", 0, false},
        {"t", "true", 1, true},
        {"f", "false", 0, false},
        {"flt", "2.5", 2, true},  // halves to even
        {"flt3", "3.5", 4, true}, // halves to even
        {"neg", "-7", -7, true},
        {"hex", "$1F", 31, true},
        {"hex2", "0x10", 16, true},
        {"big", "4294967297", 1, true}, // low 32 bits
        {"obj", "{\"a\":\"é\"}", 0, true},
        {"arr", "[1,2]", 0, true},
        {"empty", "", 0, false},
        {"missing", "", 0, false},
        {"  int  ", "5", 5, true}, // the key is trimmed
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d.GetStringValue(c.key), c.asString);
        EXPECT_EQ(d.GetIntValue(c.key), c.asInt);
        EXPECT_EQ(d.GetBoolValue(c.key), c.asBool);
    }
    // Reading never inserts.
    EXPECT_EQ(d.AsJSON().find("missing"), std::string::npos);
    EXPECT_FALSE(d.Exists("missing"));
    // A member holding null still exists, and the key is trimmed here as well.
    EXPECT_TRUE(d.Exists(" nul "));
    EXPECT_TRUE(d.IsObject());
    EXPECT_TRUE(d.GetObjectValue("obj")->IsObject());
    EXPECT_FALSE(d.GetObjectValue("str12")->IsObject());
}

TEST(PZQData, ChildNodesWriteIntoTheParent)
{
    TPZQData root;
    // Asking for a missing key as an object creates it, unlike the value getters, which leave the
    // tree alone.
    TPZQData* data = root.GetObjectValue("data");
    data->SetStringValue("id", "7");
    EXPECT_EQ(root.AsJSON(), R"({"data":{"id":"7"}})");
    EXPECT_EQ(root.GetObjectValue("data"), data);

    // Members keep the order they were written in.
    data->SetIntValue("b", 1);
    data->SetBoolValue("a", true);
    data->SetStringValue("id", "8"); // replaced in place
    EXPECT_EQ(root.AsJSON(), R"({"data":{"id":"8","b":1,"a":true}})");

    // A member replaced through a setter shows in the child node at the next read.
    TPZQData* status = root.GetObjectValue("status");
    EXPECT_TRUE(status->Empty());
    // Merely asking for "status" has put an empty object into the root's JSON.
    EXPECT_EQ(root.AsJSON(), R"({"data":{"id":"8","b":1,"a":true},"status":{}})");
}

TEST(PZQData, ArraysKeepTheirNodesWhileGrowing)
{
    TPZQData root;
    TPZQData* first = root.Add(false);
    first->SetIntValue("Index", 1);
    TPZQData* second = root.Add(false);
    second->SetIntValue("Index", 2);
    for (int i = 3; i <= 40; ++i) // enough to move the array's storage many times
        root.Add(false)->SetIntValue("Index", i);
    EXPECT_EQ(root.Count(), 40);
    EXPECT_TRUE(root.IsArray());
    EXPECT_EQ(root.GetItem(1), second);
    // Writes through a pointer taken before the array grew to 40 elements; the value must reach
    // element 0 and not an abandoned copy.
    first->SetStringValue("late", "yes");
    EXPECT_EQ(root.GetItem(0)->GetStringValue("late"), "yes");
    EXPECT_EQ(root.GetItem(1)->GetIntValue("Index"), 2);
    EXPECT_EQ(root.GetItem(39)->GetIntValue("Index"), 40);
    EXPECT_EQ(root.GetItem(40), nullptr);
    EXPECT_EQ(root.GetItem(-1), nullptr);

    TPZQData parsed(R"([{"a":1},{"a":2}])");
    // Taken before the Add below, to show that nodes made for parsed elements also keep their
    // address.
    TPZQData* e0 = parsed.GetItem(0);
    TPZQData* e2 = parsed.Add(false);
    EXPECT_EQ(parsed.Count(), 3);
    EXPECT_EQ(parsed.GetItem(0), e0);
    EXPECT_EQ(parsed.GetItem(2), e2);
    EXPECT_EQ(parsed.GetItem(1)->GetIntValue("a"), 2);
    EXPECT_EQ(parsed.GetItem(1), parsed.GetItem(1));
    EXPECT_EQ(parsed.AsJSON(), R"([{"a":1},{"a":2},{}])");

    // An empty element stays outside the array.
    TPZQData* loose = parsed.Add(true);
    loose->SetIntValue("x", 1);
    EXPECT_EQ(parsed.Count(), 3);
}

TEST(PZQData, AddOnAChildReplacesOnlyThatChild)
{
    TPZQData root(R"({"list":{"old":1},"keep":2})");
    // Add turns a node that is not an array into one, so the old member of "list" is dropped while
    // "keep" stays.
    root.GetObjectValue("list")->Add(false)->SetIntValue("n", 1);
    EXPECT_EQ(root.AsJSON(), R"({"list":[{"n":1}],"keep":2})");

    // An element that becomes an array replaces itself, not the parent's last element.
    TPZQData arr(R"([{"a":1},{"b":2}])");
    arr.GetItem(0)->Add(false)->SetIntValue("c", 3);
    EXPECT_EQ(arr.AsJSON(), R"([[{"c":3}],{"b":2}])");
}

TEST(PZQData, DeleteRemovesOnlyThatMember)
{
    TPZQData root(R"({"a":{"x":1},"b":2,"c":3})");
    // Makes sure a child node for "a" exists before the deletion. Delete has to forget that node
    // too, or the last request would bring back its old contents.
    root.GetObjectValue("a");
    root.Delete("a");
    root.Delete("nothing");
    EXPECT_EQ(root.AsJSON(), R"({"b":2,"c":3})");
    EXPECT_EQ(root.ObjectCount(), 2);
    // A later request for the key starts from a fresh empty object.
    EXPECT_TRUE(root.GetObjectValue("a")->Empty());
}

TEST(PZQData, LenientParse)
{
    struct Case
    {
        const char* text;
        const char* asJson;
        bool isArray;
    };
    // A complete first value is kept and whatever follows it is ignored. A value that breaks off
    // is dropped as a whole and leaves an empty object.
    const Case cases[] = {
        {"not json", "{}", false},
        {"", "{}", false},
        {R"({"a":1} trailing text)", R"({"a":1})", false},
        {R"([1,2] [3])", "[1,2]", true},
        {R"({"a":[1,)", "{}", false},
        {"  {\"s\":\"\\u00e9\"}", R"({"s":"\u00e9"})", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        TPZQData d;
        // Loads other content first, so a failed parse that kept the old value would be noticed.
        d.SetAsJSON(R"([{"prior":1}])");
        d.SetAsJSON(c.text);
        EXPECT_EQ(d.IsArray(), c.isArray);
        EXPECT_EQ(d.AsJSON(), c.asJson);
    }
    // Nesting from outside input is bounded.
    std::string deep(100000, '[');
    // The brackets balance, so the text is well-formed JSON and its depth is the only reason to
    // refuse it. The result is the same empty object as for broken text.
    TPZQData d(deep + std::string(100000, ']'));
    EXPECT_EQ(d.Count(), 0);
    EXPECT_EQ(d.AsJSON(), "{}");
}

TEST(PZQData, WritesEscapedCompactJson)
{
    TPZQData d;
    // é, a slash, a quotation mark, controls, a character outside the BMP, DEL.
    d.SetStringValue("s", "\xC3\xA9/\"\\\b\t\n\f\r\x01\x1F\xF0\x9F\x98\x80\x7F");
    d.SetIntValue("i", -42);
    d.GetObjectValue("o")->SetAsJSON("[1.5,0.1,1e300,null,true]");
    EXPECT_EQ(d.AsJSON(), R"({"s":"\u00e9/\"\\\b\t\n\f\r\u0001\u001f\ud83d\ude00)"
                          "\x7F"
                          R"(","i":-42,"o":[1.5,0.1,1e+300,null,true]})");
    // A stray byte that is not UTF-8 is kept as the character it stands for.
    d.SetStringValue("s", "a\xFF");
    EXPECT_NE(d.AsJSON().find(R"("a\u00ff")"), std::string::npos);
    // 15 significant digits.
    TPZQData f(R"({"x":0.30000000000000004})");
    // The parsed number needs 17 digits to be told apart from 0.3; rounded to 15 it prints as 0.3.
    EXPECT_EQ(f.AsJSON(), R"({"x":0.3})");
}

TEST(PZQData, FileSaveAndLoad)
{
    TempDir dir;
    TPZQData d;
    d.SetStringValue("s", "\xC3\xA9/\"");
    d.SaveJSONToFile((dir.path / "esc.json").string(), false, true);
    EXPECT_EQ(ReadFile(dir.path / "esc.json"), R"({"s":"\u00e9/\""})");

    d.SaveJSONToFile((dir.path / "raw.json").string(), false, false);
    const std::string raw = ReadFile(dir.path / "raw.json");
    // Without escaping, the file holds two bytes per character, low byte first and with no
    // byte-order mark; é becomes E9 00. The explicit length, 12 characters times 2, is needed
    // because the string would otherwise end at the first NUL.
    const std::string expected = std::string("{\0\"\0s\0\"\0:\0\"\0\xE9\0/\0\\\0\"\0\"\0}\0", 24);
    EXPECT_EQ(raw, expected);

    // Loading skips a byte-order mark; a missing file leaves the node empty.
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is loaded.
        std::ofstream(dir.path / "bom.json", std::ios::binary) << "\xEF\xBB\xBF{\"k\":\"v\"}";
    }
    TPZQData loaded;
    loaded.LoadJSONFromFile((dir.path / "bom.json").string());
    EXPECT_EQ(loaded.GetStringValue("k"), "v");
    // The node still holds "k" from the previous load, so being empty afterwards shows that the
    // failed load cleared it.
    loaded.LoadJSONFromFile((dir.path / "missing.json").string());
    EXPECT_TRUE(loaded.Empty());

    // Saving does not create missing folders and reports the failure by throwing, whereas loading
    // a missing file does not throw.
    EXPECT_THROW(d.SaveJSONToFile((dir.path / "no/such/dir.json").string()), std::runtime_error);
}

TEST(PZQData, CloneAssignAndFields)
{
    TPZQData root(R"({"data":{"id":"1","n":2},"other":3})");
    TPZQData* data = root.GetObjectValue("data");
    auto clone = data->Clone();
    clone->SetStringValue("id", "changed");
    EXPECT_EQ(data->GetStringValue("id"), "1");
    EXPECT_EQ(clone->Parent(), nullptr);

    // Assign into a child shows in the parent; assigning from one's own child is safe.
    TPZQData source(R"({"x":[1,2]})");
    root.GetObjectValue("other")->Assign(source);
    EXPECT_EQ(root.GetStringValue("other"), R"({"x":[1,2]})");
    // The source lies inside the tree being replaced, so its contents must be taken before the old
    // tree is dropped. The pointer data is not used after this point.
    root.Assign(*root.GetObjectValue("data"));
    EXPECT_EQ(root.AsJSON(), R"({"id":"1","n":2})");

    // Gives a separate array node with the member names in the order they are stored.
    auto fields = root.Fields();
    EXPECT_TRUE(fields->IsArray());
    EXPECT_EQ(fields->AsJSON(), R"(["id","n"])");

    root.Clear();
    EXPECT_TRUE(root.Empty());
    EXPECT_EQ(root.AsJSON(), "{}");
    TPZQData none;
    EXPECT_TRUE(none.Empty());
    EXPECT_EQ(none.ObjectCount(), 0);
    EXPECT_EQ(none.Fields()->Count(), 0);
}
