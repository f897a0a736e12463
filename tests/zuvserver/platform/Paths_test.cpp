/*
 * Checks the path helpers by comparing returned strings, without creating files. The pure text
 * functions get literal inputs, with tables where the cases differ only in their data. The folder
 * lookups depend on environment variables, so that test changes the process environment and relies
 * on guards to put it back.
 */
#include "zuvserver/platform/Paths.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace
{

TEST(Paths, TrimTextDropsSpacesAndControlCharactersAtTheEndsOnly)
{
    EXPECT_EQ(zuv::TrimText(" \t\r\n a b \x01\x1f "), "a b");
    EXPECT_EQ(zuv::TrimText(std::string("\0x\0", 3)), "x");
    // The literal is split because a hex escape takes as many digits as follow: "\x01b" would be
    // the single byte 0x1B.
    EXPECT_EQ(zuv::TrimText("a\x01" "b"), "a\x01" "b");
    EXPECT_EQ(zuv::TrimText("\xc3\xa9"), "\xc3\xa9"); // UTF-8 bytes are above 0x20
    EXPECT_EQ(zuv::TrimText(" \x7f "), "\x7f");
    EXPECT_EQ(zuv::TrimText("\x02\x03"), "");
}

struct TNormalizeCase
{
    const char* in;
    bool trailing;
    const char* out;
};

TEST(Paths, NormalizePathTable)
{
    const TNormalizeCase cases[] = {
        {"  C:/a/b  ", true, "C:/a/b/"},
        {"  C:\\a\\b  ", true, "C:/a/b/"},
        {"", true, ""},
        {"   ", true, ""},
        {"C:\\a\\", true, "C:/a/"},
        {"/var/lib//", true, "/var/lib/"},
        {"/", true, "/"},
        {"/var/log", false, "/var/log"},
        {"\\Brimwell\\ZUV\\Server", true, "/Brimwell/ZUV/Server/"},
        {"/var/lib/zuv-server", true, "/var/lib/zuv-server/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zuv::NormalizePath(c.in, c.trailing), c.out) << "in: '" << c.in << "'";
}

TEST(Paths, JoinAndSplit)
{
    EXPECT_EQ(zuv::JoinPath("/var/lib/", "zuvserver.conf"), "/var/lib/zuvserver.conf");
    EXPECT_EQ(zuv::JoinPath("/var/lib", "/x"), "/var/lib/x");
    EXPECT_EQ(zuv::JoinPath("/", "x"), "/x");
    EXPECT_EQ(zuv::JoinPath("", "x"), "x");
    EXPECT_EQ(zuv::JoinPath("/data", "updates\\"), "/data/updates/");
    EXPECT_EQ(zuv::ExtractFileName("/a/b/zuvserver.log"), "zuvserver.log");
    EXPECT_EQ(zuv::ExtractFileName("zuvserver.log"), "zuvserver.log");
    EXPECT_EQ(zuv::ExtractFilePath("/a/b/zuvserver.log"), "/a/b/");
    EXPECT_EQ(zuv::ExtractFilePath("zuvserver.log"), "");
}

// Restores an environment variable at scope exit.
class TEnvGuard
{
public:
    // Only the pointer is kept, so the name must outlive the guard; the literals used here do.
    explicit TEnvGuard(const char* name) : FName(name)
    {
        // A null result means unset, which differs from set but empty; FHad remembers which one
        // the destructor has to restore.
        if (const char* v = std::getenv(name))
            FOld = v, FHad = true;
    }
    ~TEnvGuard()
    {
        if (FHad)
            ::setenv(FName, FOld.c_str(), 1);
        else
            ::unsetenv(FName);
    }

private:
    const char* FName;
    std::string FOld;
    bool FHad = false;
};

TEST(Paths, EnvironmentFoldersAndFallbacks)
{
    // The guards come before the first setenv, or they would save the test's own values. They also
    // restore when a check leaves the test early.
    TEnvGuard g1("PROGRAMDATA"), g2("USERPROFILE"), g3("HOME");
    ::setenv("PROGRAMDATA", "/srv/data", 1);
    ::setenv("USERPROFILE", "/home/u", 1);
    EXPECT_EQ(zuv::GetProgramDataDir(), "/srv/data/");
    EXPECT_EQ(zuv::GetUserProfileDir(), "/home/u/");
    ::unsetenv("PROGRAMDATA");
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "/home/h", 1);
    EXPECT_EQ(zuv::GetProgramDataDir(), "/var/lib/");
    EXPECT_EQ(zuv::GetUserProfileDir(), "/home/h/");
}

TEST(Paths, ModuleFilePathIsThisTestProgram)
{
    const std::string self = zuv::GetModuleFilePath();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self.front(), '/');
    EXPECT_NE(zuv::ExtractFileName(self).find("test_zuvserver_platform"), std::string::npos);
}

} // namespace
