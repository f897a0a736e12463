/*
 * Drives the service manager against a shell script that stands in for systemctl, so the tests
 * need no running systemd. SetUp writes the script into a temporary directory and points the
 * manager at it through ZUV_SYSTEMCTL and ZUV_SYSTEMD_UNIT_DIR. The script appends its arguments
 * to one file and keeps the unit's state in another, which a test can also set by hand. After each
 * call the tests compare the result with LastError, the unit file on disk or the recorded
 * commands.
 */
#include "zuvserver/foundation/PZQWinSrvMgr.h"

#include "tests/support/TempDir.h"
#include "zuvserver/platform/Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace zuv {
namespace {

// A fake systemctl: records every call and keeps the unit's state in a file
// ("not-found", "inactive", "active" or "failed").
class WinSrvMgrTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ForceDirectories(FDir.File("units"));
        const std::string script = FDir.File("systemctl");
        // The stream is a temporary, so the script is written out and closed at the end of this
        // statement, before chmod and before anything runs it.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo \"$*\" >> '"
                              << FDir.File("calls") << "'\n"
                                 "state=$(cat '"
                              << FDir.File("state") << "')\n"
                                 "case \"$1\" in\n"
                                 "show) if [ \"$state\" = not-found ]; then echo LoadState=not-found; echo ActiveState=inactive;\n"
                                 "      else echo LoadState=loaded; echo ActiveState=$state; fi ;;\n"
                                 "start) [ -n \"$FAIL_START\" ] && { echo 'Job failed.' >&2; exit 1; }; echo active > '"
                              << FDir.File("state") << "' ;;\n"
                                 "stop) echo inactive > '"
                              << FDir.File("state") << "' ;;\n"
                                 "esac\n"
                                 "exit 0\n";
        ::chmod(script.c_str(), 0755);
        // The script reads the state file on every call, so it has to exist before the first one.
        SetState("not-found");
        setenv("ZUV_SYSTEMCTL", script.c_str(), 1);
        setenv("ZUV_SYSTEMD_UNIT_DIR", FDir.File("units").c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process. FAIL_START is cleared here as well, so
        // that a test that sets it cannot make later starts fail, even if it ends early.
        unsetenv("ZUV_SYSTEMCTL");
        unsetenv("ZUV_SYSTEMD_UNIT_DIR");
        unsetenv("FAIL_START");
    }
    void SetState(const std::string& state) { std::ofstream(FDir.File("state")) << state << "\n"; }
    // The script creates this file on its first call; until then the text is empty.
    std::string Calls() { return ReadFileBytes(FDir.File("calls")).value_or(""); }

    test::TTempDir FDir;
    // Constructed before SetUp runs, so the two variables count only because the manager looks
    // them up after its construction.
    TPZQWinSrvMgr FMgr{"ZUVServerService"};
};

TEST_F(WinSrvMgrTest, InstallWritesTheUnitAndEnablesIt)
{
    // A missing unit is a plain answer to ServiceExists and leaves no error, while QueryService
    // reports ssNone with a message.
    EXPECT_FALSE(FMgr.ServiceExists());
    EXPECT_EQ(FMgr.LastError(), "");
    EXPECT_EQ(FMgr.QueryService(), ssNone);
    EXPECT_NE(FMgr.LastError(), "");

    ASSERT_TRUE(FMgr.InstallService("ZUV Server", "/opt/zuv/zuvserver --conf /var/lib/zuv", stAutoStart, "", "", false,
                                    false))
        << FMgr.LastError();
    EXPECT_EQ(ReadFileBytes(FDir.File("units/ZUVServerService.service")).value_or(""),
              "[Unit]\nDescription=ZUV Server\nAfter=network-online.target\nWants=network-online.target\n\n"
              "[Service]\nType=simple\nExecStart=/opt/zuv/zuvserver --conf /var/lib/zuv\nKillSignal=SIGTERM\n"
              "TimeoutStopSec=120\n\n[Install]\nWantedBy=multi-user.target\n");
    // The searched text spans both lines, so it also fixes the order: systemd must reload its
    // units before it can enable the new one.
    EXPECT_NE(Calls().find("daemon-reload\nenable ZUVServerService.service\n"), std::string::npos) << Calls();

    // A second install: refused, quietly with IgnoreExisting.
    EXPECT_FALSE(FMgr.InstallService("ZUV Server", "/x", stAutoStart, "", "", false, true));
    // The fake still says "not-found", since enable does not change its state, so the refusal
    // cannot come from there.
    EXPECT_EQ(FMgr.LastError(), "");
    EXPECT_FALSE(FMgr.InstallService("ZUV Server", "/x", stAutoStart, "", "", false, false));
    EXPECT_EQ(FMgr.LastError(), "The specified service already exists.");
    // Text that would add lines to the unit is refused.
    EXPECT_FALSE(FMgr.InstallService("Other", "ZUV\nExecStartPre=/bin/evil", "/x", stAutoStart, "", "", false, false));
    EXPECT_FALSE(FileExists(FDir.File("units/Other.service")));
}

TEST_F(WinSrvMgrTest, StartStopQueryAndDelete)
{
    ASSERT_TRUE(FMgr.InstallService("ZUV Server", "/x", stDemandStart, "", "", false, false));
    // Installing does not move the fake's state, so the test makes the unit known by hand.
    SetState("inactive");
    EXPECT_TRUE(FMgr.ServiceExists());
    EXPECT_EQ(FMgr.QueryService(), ssStopped);
    EXPECT_EQ(FMgr.LastError(), "");

    EXPECT_FALSE(FMgr.StopService(false, false));
    EXPECT_EQ(FMgr.LastError(), "The service has not been started.");
    // With true as the second argument the call still returns false, but the expected refusal
    // leaves no message.
    EXPECT_FALSE(FMgr.StopService(false, true));
    EXPECT_EQ(FMgr.LastError(), "");

    EXPECT_TRUE(FMgr.StartService(true, false)) << FMgr.LastError();
    EXPECT_EQ(FMgr.QueryService(), ssRunning);
    EXPECT_FALSE(FMgr.StartService(false, false));
    EXPECT_EQ(FMgr.LastError(), "An instance of the service is already running.");
    EXPECT_FALSE(FMgr.StartService(false, true));
    EXPECT_EQ(FMgr.LastError(), "");

    EXPECT_TRUE(FMgr.StopService(false, false));
    EXPECT_EQ(FMgr.QueryService(), ssStopped);
    // The script inherits this variable, prints to stderr and exits with 1; LastError then holds
    // that text without its line end.
    setenv("FAIL_START", "1", 1);
    EXPECT_FALSE(FMgr.StartService(false, false));
    EXPECT_EQ(FMgr.LastError(), "Job failed.");

    EXPECT_TRUE(FMgr.DeleteService());
    EXPECT_FALSE(FileExists(FDir.File("units/ZUVServerService.service")));
    const std::string calls = Calls();
    // Checks only that each command was sent, not in which order.
    for (const char* call : {"start ZUVServerService.service\n", "stop --no-block ZUVServerService.service\n",
                             "disable ZUVServerService.service\n"})
        EXPECT_NE(calls.find(call), std::string::npos) << call;
    EXPECT_FALSE(FMgr.DeleteService());
}

TEST(WinSrvMgr, StateNames)
{
    EXPECT_EQ(TPZQWinSrvMgr::ServiceStateToStr(ssStartPending), "Start Pending");
    EXPECT_EQ(TPZQWinSrvMgr::ServiceStateToStr(ssPaused), "Paused");
    EXPECT_EQ(TPZQWinSrvMgr::ServiceStateToStr(8), "");
    EXPECT_EQ(TPZQWinSrvMgr::ServiceStateToStr(-1), "");
}

} // namespace
} // namespace zuv
