/*
 * Checks the file and directory queries, the creation of directories, the splitting of escaped
 * paths and the thread ids. The tests on real files share a fixture that builds a folder holding
 * one small file before a test and removes it afterwards. The path splitting works on strings
 * alone and needs no folder.
 */
#include "xqjserver/common/PathHelpers.h"
#include "xqjserver/common/ThreadHelper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace xqj;

namespace
{

class Paths : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A folder of the test's own: ctest runs each test as a process of its own, at the same
        // time as the others, and one test's clean-up must not take another's folder away.
        const char* buildDir = std::getenv("ZUV_BUILD_DIR");
        dir = (buildDir != nullptr ? fs::path(buildDir) / "testtmp" : fs::temp_directory_path()) /
              (std::string("xqjpaths_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended before TearDown() may have left, or createDirectory() would
        // find "sub" already there.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the test body starts.
        std::ofstream(dir / "file") << "x";
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

} // namespace

TEST_F(Paths, ExistenceChecks)
{
    EXPECT_EQ(getPathSeparator(), '/');
    EXPECT_TRUE(fileExists((dir / "file").string()));
    EXPECT_FALSE(directoryExists((dir / "file").string()));
    EXPECT_TRUE(directoryExists(dir.string()));
    EXPECT_FALSE(fileExists(dir.string()));
    EXPECT_FALSE(fileExists((dir / "none").string()));
    // The byte 0xFF never occurs in valid UTF-8; such a path must simply count as not existing.
    EXPECT_FALSE(fileExists((dir / "file").string() + "\xFF"));
}

TEST_F(Paths, CreateDirectory)
{
    const std::string sub = (dir / "sub").string();
    EXPECT_EQ(createDirectory(sub), ERROR_ok);
    EXPECT_TRUE(directoryExists(sub));
    EXPECT_EQ(createDirectory(sub), ERROR_file_already_exists);
    EXPECT_EQ(createDirectory((dir / "file").string()), ERROR_file_already_exists);
    EXPECT_TRUE(fileExists((dir / "file").string()));                            // untouched
    EXPECT_EQ(createDirectory((dir / "a" / "b").string()), ERROR_file_io_error); // one level only
    // 0xC3 opens a two-byte UTF-8 sequence that never ends here, and this is reported as a bad
    // path, not as a failed disk operation.
    EXPECT_EQ(createDirectory((dir / "bad\xC3").string()), ERROR_file_invalid_path);
}

TEST(PathElements, TakePathElement)
{
    struct Case
    {
        std::string path, element, rest;
    };
    const Case cases[] = {
        {"a\\/b/c", "a/b", "c"},   {"single", "single", ""},
        {"a/b/c", "a", "b/c"},     {"/a", "", "a"},
        {"a/", "a", ""},           {"", "", ""},
        {"x\\\\/y", "x\\", "y"}, // an escaped backslash does not escape the slash
        {"q\\\"x/y", "q\"x", "y"}, {"n\\sm\\x/y", "n mx", "y"}, // other escapes are resolved too
        {"end\\", "end\\", ""},
    };
    for (const auto& c : cases)
    {
        // takePathElement() cuts the element off its argument, so it works on a copy. For "a\/b/c"
        // it returns "a/b", as the escaped slash does not split, and leaves "c".
        std::string path = c.path;
        EXPECT_EQ(takePathElement(path), c.element) << c.path;
        EXPECT_EQ(path, c.rest) << c.path;
    }
}

TEST(ThreadHelperTest, ThreadIdsDifferPerThread)
{
    const uint32_t mine = ThreadHelper::getThreadID();
    EXPECT_EQ(mine, ThreadHelper::getThreadID());
    uint32_t other = mine;
    // join() comes before the comparison, so the other thread has finished writing the id. The
    // calling thread lives throughout, so the two ids belong to threads that existed at the same
    // time.
    std::thread([&] { other = ThreadHelper::getThreadID(); }).join();
    EXPECT_NE(other, mine);
}
