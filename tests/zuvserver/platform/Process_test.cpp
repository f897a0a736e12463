/*
 * Starts real child processes and checks what they received and returned. RunProcess hands back
 * output and exit code directly; ShellOpen and RunElevated do not, so a generated script records
 * its folder and arguments in a file that the test waits for. Environment variables put that
 * script in place of the opener or pkexec, and have to be set before the call.
 */
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Process.h"

#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// Writes an executable script that records its arguments and working folder in out.
std::string RecorderScript(const std::string& out)
{
    // The script writes to a .tmp file and renames it as its last step, so a reader that sees the
    // final name finds the complete record.
    const std::string path = out + ".sh";
    EXPECT_TRUE(zuv::AppendToFile(path, "#!/bin/sh\npwd > '" + out +
                                            ".tmp'\nfor a in \"$@\"; do echo \"[$a]\" >> '" + out +
                                            ".tmp'; done\nmv '" + out + ".tmp' '" + out + "'\n"));
    ::chmod(path.c_str(), 0755);
    return path;
}

// Polls up to 5000 times with 1 ms sleeps, since the started program may still be running when the
// call returns. If the file does not appear, the text "<missing>" makes the comparison fail
// readably.
std::string WaitForFile(const std::string& path)
{
    for (int i = 0; i < 5000 && !zuv::FileExists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return zuv::ReadFileBytes(path).value_or("<missing>");
}

TEST(Process, SplitParametersHonoursQuotesOnly)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(zuv::SplitParameters(""), V{});
    EXPECT_EQ(zuv::SplitParameters("  -m   -g "), (V{"-m", "-g"}));
    EXPECT_EQ(zuv::SplitParameters("--conf \"/a b/c\" x"), (V{"--conf", "/a b/c", "x"}));
    EXPECT_EQ(zuv::SplitParameters("a;rm -rf $HOME `x`"), (V{"a;rm", "-rf", "$HOME", "`x`"}));
    // A quoted empty string is one empty parameter, whereas empty input gives no parameters.
    EXPECT_EQ(zuv::SplitParameters("\"\""), (V{""}));
}

TEST(Process, RunProcessCollectsOutputExitCodeAndTimesOut)
{
    const auto ok = zuv::RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5000);
    EXPECT_TRUE(ok.started);
    EXPECT_FALSE(ok.timedOut);
    EXPECT_EQ(ok.exitCode, 3);
    EXPECT_NE(ok.output.find("out\n"), std::string::npos);
    EXPECT_NE(ok.output.find("err\n"), std::string::npos);

    // The child would run for 10 seconds but gets 100 ms; with no exit code of its own to report,
    // the result holds -1.
    const auto slow = zuv::RunProcess({"sleep", "10"}, 100);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.exitCode, -1);

    const auto missing = zuv::RunProcess({"no-such-program-zuv"}, 1000);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
}

TEST(Process, ShellOpenRunsTheOpenerWithoutAShell)
{
    zuv::test::TTempDir dir;
    const std::string out = dir.File("args.txt");
    const std::string script = RecorderScript(out);
    ::setenv("ZUV_OPEN_PROGRAM", script.c_str(), 1);
    EXPECT_TRUE(zuv::ShellOpen("https://example.invalid/a?b=1&c=$(id)", "", dir.Path()));
    ::unsetenv("ZUV_OPEN_PROGRAM");
    // The $(id) and & arrive literally in one argument; a shell on the way would have expanded or
    // split them.
    EXPECT_EQ(WaitForFile(out), dir.Path() + "\n[https://example.invalid/a?b=1&c=$(id)]\n");

    // With parameters the file itself is the program.
    const std::string out2 = dir.File("args2.txt");
    const std::string script2 = RecorderScript(out2);
    EXPECT_TRUE(zuv::ShellOpen(script2, "--conf \"/a b\" ;x", ""));
    const std::string got = WaitForFile(out2);
    // Only the arguments are compared here, because no working folder was given and the first line
    // depends on where the test runs.
    EXPECT_NE(got.find("[--conf]\n[/a b]\n[;x]\n"), std::string::npos) << got;

    EXPECT_FALSE(zuv::ShellOpen("/no/such/program", "x", ""));
}

TEST(Process, RunElevatedGoesThroughPkexecOrSaysWhyNot)
{
    zuv::test::TTempDir dir;
    const std::string out = dir.File("args.txt");
    const std::string fakePkexec = RecorderScript(out);
    ::setenv("ZUV_PKEXEC_PROGRAM", fakePkexec.c_str(), 1);
    EXPECT_NO_THROW(zuv::RunElevated("sh", "-c x", dir.Path()));
    // The program name reaches pkexec already resolved by FindProgram, followed by the split
    // parameters as separate arguments.
    EXPECT_EQ(WaitForFile(out), dir.Path() + "\n[" + zuv::FindProgram("sh") + "]\n[-c]\n[x]\n");

    ::setenv("ZUV_PKEXEC_PROGRAM", "/no/such/pkexec", 1);
    EXPECT_THROW(zuv::RunElevated("sh", "", ""), std::runtime_error);
    ::unsetenv("ZUV_PKEXEC_PROGRAM");
}

TEST(Process, ParentAndElevation)
{
    // The test's parent (ctest or a shell) is readable as our own user.
    const std::string parent = zuv::GetParentProcessPath();
    EXPECT_FALSE(parent.empty());
    EXPECT_EQ(zuv::IsElevated(), ::geteuid() == 0);
    EXPECT_EQ(zuv::GetParentProcessId(), static_cast<int>(::getppid()));
}

} // namespace
