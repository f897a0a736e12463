#include "tests/zuvserver/server/HostFixture.h"

#include "zuvserver/platform/IniFile.h"
#include "zuvserver/platform/Process.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zuv::test {
namespace {

std::string ProgramPath()
{
    const char* build = std::getenv("ZUV_BUILD_DIR");
    return std::string(build ? build : ".") + "/bin/zuvserver";
}

// The real program in a subprocess, in a temporary folder.
TEST(ZUVServerProgram, VersionAndTheRefusalOfAHandStartedService)
{
    TTempDir dir;
    const TProcessResult version =
        RunProcess({ProgramPath(), "--version", "--conf", dir.Path(), "--log", dir.File("log")}, 20000);
    ASSERT_TRUE(version.started) << version.error;
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, "ZUV Server Service - Version 1.0.0.0 (64-bit)\n");

    // Started by hand outside the service manager (the test is its parent).
    const char* invocation = std::getenv("INVOCATION_ID");
    const std::string saved = invocation ? invocation : "";
    unsetenv("INVOCATION_ID");
    const TProcessResult service = RunProcess({ProgramPath(), "--conf", dir.Path()}, 20000);
    if (invocation)
        setenv("INVOCATION_ID", saved.c_str(), 1);
    EXPECT_EQ(service.exitCode, 1);
    EXPECT_EQ(service.output.rfind("Services must be started from the Windows Service Manager.\nOptions: ", 0), 0u)
        << service.output;
}

TEST(ZUVServerProgram, ConsoleOnAFreshFolderWritesTheDefaultsAndEnds)
{
    TTempDir dir;
    // Ports of our own: the defaults may be taken on this machine.
    {
        TIniFile ini(dir.File("zuvserver.conf"));
        ini.WriteInteger("ZUVServer", "PingPort", FreePort(true));
        ini.WriteInteger("ZUVServer", "AdminPort", FreePort(false));
    }
    const TProcessResult run =
        RunProcess({ProgramPath(), "--console", "--conf", dir.Path(), "--log", dir.File("log")}, 30000);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exitCode, 1) << "no game server: the console host ends";
    EXPECT_EQ(run.output.rfind("ZUV Server (Console Mode)\n", 0), 0u);
    EXPECT_NE(run.output.find("Servers loaded: 0"), std::string::npos);
    EXPECT_EQ(run.output.find("Running (press enter to quit)..."), std::string::npos);
    EXPECT_NE(run.output.find("ZUV Server Service has been shutdown.\nShutdown.\n"), std::string::npos) << run.output;
    const TIniFile ini(dir.File("zuvserver.conf"));
    EXPECT_EQ(ini.ReadString("ZUVServer", "LocalPassword", "").size(), 32u);
    EXPECT_TRUE(ini.ValueExists("Login", "Username"));
    EXPECT_TRUE(FileExists(dir.File("log/zuvserver.log")));
}

} // namespace
} // namespace zuv::test
