/*
 * Tests the general helpers for ids, text files, folders and the program's own path and version.
 * File tests work on real files in temporary folders, so they touch nothing else on the machine.
 */
#include "zuvserver/foundation/PZQUtils.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Version.h"

#include "tests/support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace
{

// Binary mode keeps line ends as given. The temporary stream closes at the end of the statement,
// so the text is on disk before the caller reads it.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(PZQUtils, GuidForms)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i)
    {
        const std::string plain = zuv::NewGUIDString(false);
        ASSERT_EQ(plain.size(), 32u);
        EXPECT_EQ(plain.find_first_not_of("0123456789ABCDEF"), std::string::npos) << plain;
        EXPECT_EQ(plain[12], '4'); // version 4
        // Digit 16 carries the variant: its top two bits are 10, which leaves 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(plain[16]), std::string::npos);
        seen.insert(plain);
    }
    EXPECT_EQ(seen.size(), 50u);
    const std::string f = zuv::NewGUIDString(true);
    // 32 digits, four dashes and two braces make 38. The first dash is at index 9, after the brace
    // and eight digits; groups of four put the others at 14, 19 and 24.
    ASSERT_EQ(f.size(), 38u);
    EXPECT_EQ(f.front(), '{');
    EXPECT_EQ(f.back(), '}');
    for (size_t dash : {9u, 14u, 19u, 24u})
        EXPECT_EQ(f[dash], '-') << f;
}

TEST(PZQUtils, ReadTextFileJoinsLinesWithCrLf)
{
    zuv::test::TTempDir dir;
    // LF, CR and CRLF each end a line, and each line comes back with CRLF, even a last one that
    // had no end. Blank lines stay, a UTF-8 byte order mark goes, and an empty file gives an empty
    // text.
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "a\r\nb\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"\xEF\xBB\xBF{\"x\":1}", "{\"x\":1}\r\n"},
        {"a\rb\n\nc", "a\r\nb\r\n\r\nc\r\n"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
    {
        WriteText(dir.File("t.txt"), in);
        EXPECT_EQ(zuv::ReadTextFileUTF8(dir.File("t.txt")), out);
    }
    EXPECT_EQ(zuv::ReadTextFile(dir.File("missing.txt")), "");
    EXPECT_EQ(zuv::ReadTextFile(dir.Path()), ""); // a folder is no text file
}

TEST(PZQUtils, DeleteDirectoryEmptiesAndOptionallyRemoves)
{
    zuv::test::TTempDir dir;
    zuv::test::TTempDir outside;
    const std::string root = dir.File("updates");
    ASSERT_TRUE(zuv::ForceDirectories(root + "/a/b"));
    WriteText(root + "/f.txt", "x");
    WriteText(root + "/a/b/g.txt", "y");
    WriteText(outside.File("keep.txt"), "z");
    // A link must be removed, not followed.
    ASSERT_EQ(::symlink(outside.Path().c_str(), (root + "/link").c_str()), 0);

    // With false the folder itself stays and only its contents go.
    zuv::DeleteDirectory(root, false);
    EXPECT_TRUE(zuv::DirectoryExists(root));
    EXPECT_FALSE(zuv::DirectoryExists(root + "/a"));
    EXPECT_FALSE(zuv::FileExists(root + "/f.txt"));
    // This file lies behind the link, so it survives only if the link was not followed.
    EXPECT_TRUE(zuv::FileExists(outside.File("keep.txt")));

    zuv::DeleteDirectory(root + "/", true);
    EXPECT_FALSE(zuv::DirectoryExists(root));
    zuv::DeleteDirectory(root, true); // gone already: nothing happens
}

TEST(PZQUtils, OwnProgramFileAndVersion)
{
    // GetAppPath ends with a slash, so joining the two parts needs no separator.
    EXPECT_EQ(zuv::GetAppPath() + zuv::GetExeName(), zuv::GetModuleFilePath());
    EXPECT_EQ(zuv::GetAppPath().back(), '/');
    EXPECT_EQ(zuv::GetFileVersionStr(zuv::GetModuleFilePath()), zuv::ProgramVersion());
    EXPECT_EQ(zuv::GetFileVersionStr("/no/such/file"), "0.0.0.0");
    EXPECT_EQ(zuv::IIF(true, "a", "b"), "a");
    EXPECT_EQ(zuv::IIF(false, "a", "b"), "b");
    // Dividing as double keeps the fraction; integer division would give 24.
    EXPECT_DOUBLE_EQ(zuv::IntToDouble(24600) / 1000, 24.6);
}

} // namespace
