/*
 * Checks how log lines are formatted, filtered by level and delivered to a file, a callback or the
 * console. Log returns the accepted line, or an empty string when it refuses one, while the file
 * is written later from a queue. Tests therefore read the file only after the logger is stopped or
 * destroyed, or poll until the text appears. Formatting tests pass a fixed time and set the time
 * zone, so their results do not depend on the machine.
 */
#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/platform/Console.h"
#include "zuvserver/platform/Files.h"

#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

using zuv::TPZQLogger;

std::string ReadText(const std::string& path)
{
    // The marker keeps a missing file apart from an empty one in the comparisons.
    return zuv::ReadFileBytes(path).value_or("<missing>");
}

using zuv::test::WaitUntil;

// Runs a block with TZ set, restoring the old zone after.
class TTimeZone
{
public:
    explicit TTimeZone(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            FOld = old, FHad = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // FHad tells a TZ that was unset from one that was set but empty, so the former state returns
    // exactly. Nested objects unwind in reverse order.
    ~TTimeZone()
    {
        FHad ? ::setenv("TZ", FOld.c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string FOld;
    bool FHad = false;
};

TEST(PZQLogger, LineFormatUsesLocalTimeWithMilliseconds)
{
    TTimeZone tz("UTC");
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 31;
    tm.tm_hour = 13;
    tm.tm_min = 45;
    tm.tm_sec = 7;
    // timegm reads the fields as UTC whatever TZ says, so the instant is the same for both zones
    // below.
    const auto t = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(123);
    EXPECT_EQ(TPZQLogger::FormatLine("abc", true, t), "[2025-01-31 13:45:07.123]: abc");
    EXPECT_EQ(TPZQLogger::FormatLine("abc", false, t), "abc");
    // Line breaks become visible backslash text, so one message cannot look like two log lines.
    EXPECT_EQ(TPZQLogger::FormatLine("a\r\nforged line", false, t), "a\\r\\nforged line");
    {
        // POSIX zone strings count west as positive, so "CET-1" is one hour ahead of UTC and 13:45
        // becomes 14:45.
        TTimeZone berlin("CET-1");
        EXPECT_EQ(TPZQLogger::FormatLine("x", true, t), "[2025-01-31 14:45:07.123]: x");
    }
}

TEST(PZQLogger, LevelNames)
{
    const char* names[] = {"None", "Minimal", "Error", "Debug"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(TPZQLogger::LogLevelToString(i), names[i]);
    EXPECT_EQ(TPZQLogger::LogLevelToString(4), "");
    EXPECT_EQ(TPZQLogger::LogLevelToString(-1), "");
}

TEST(PZQLogger, WritesOnlyLevelsUpToItsOwnAndCreatesTheFolder)
{
    zuv::test::TTempDir dir;
    const std::string file = dir.File("a/b/zuvserver.log");
    {
        TPZQLogger log(TPZQLogger::ltFile, file, zuv::llMinimal, false);
        // With the logger at Minimal, None and Minimal pass, while Error and Debug come back empty
        // and never reach the file.
        EXPECT_EQ(log.Log("none", zuv::llNone), "none");
        EXPECT_EQ(log.Log("minimal", zuv::llMinimal), "minimal");
        EXPECT_EQ(log.Log("error", zuv::llError), "");
        EXPECT_EQ(log.Log("debug", zuv::llDebug), "");
        log.SetLogLevel(zuv::llDebug);
        EXPECT_EQ(log.LogLevelString(), "Debug");
        log.Log("caf\xC3\xA9 debug", zuv::llDebug);
        EXPECT_EQ(log.FilePath(), dir.File("a/b/"));
    }
    // Read after the block because destroying the logger writes out what is still queued. Lines
    // end in CR LF.
    EXPECT_EQ(ReadText(file), "none\r\nminimal\r\ncaf\xC3\xA9 debug\r\n");
}

TEST(PZQLogger, EverythingQueuedIsWrittenAtDestroyAndInOrder)
{
    zuv::test::TTempDir dir;
    const std::string file = dir.File("zuvserver.log");
    constexpr int kLines = 2000;
    {
        // The 2000 lines are queued in a tight loop with no wait, so the destructor must finish
        // the backlog and keep its order.
        TPZQLogger log(TPZQLogger::ltFile, file, zuv::llDebug, false);
        for (int i = 0; i < kLines; ++i)
            log.Log("line " + std::to_string(i), zuv::llDebug);
    }
    std::string expected;
    for (int i = 0; i < kLines; ++i)
        expected += "line " + std::to_string(i) + "\r\n";
    EXPECT_EQ(ReadText(file), expected);
}

TEST(PZQLogger, NothingIsLoggedOnceStopping)
{
    zuv::test::TTempDir dir;
    const std::string file = dir.File("zuvserver.log");
    std::mutex m;
    std::vector<std::string> seen;
    {
        TPZQLogger log(TPZQLogger::ltFile, file, zuv::llDebug, false);
        log.SetOnLog(
            [&](TPZQLogger*, const std::string& line)
            {
                // The callback may run on a thread other than this one, so the vector is guarded.
                // The final check needs no lock because the logger is gone by then.
                std::lock_guard lock(m);
                seen.push_back(line);
            });
        log.Log("before", zuv::llMinimal);
        log.Terminate(); // a stop request alone must already make Log refuse
        // None is the level that passes every filter, so an empty result here can only come from
        // the stop request.
        EXPECT_EQ(log.Log("after", zuv::llNone), "");
        log.Stop();
        EXPECT_EQ(log.Log("after stop", zuv::llNone), "");
    }
    EXPECT_EQ(seen, std::vector<std::string>{"before"});
    EXPECT_EQ(ReadText(file), "before\r\n");
}

TEST(PZQLogger, MovingTheFolderKeepsTheFileName)
{
    zuv::test::TTempDir dir;
    TPZQLogger log(TPZQLogger::ltFile, dir.File("zuvserver.log"), zuv::llMinimal, false);
    log.Log("first");
    // Wait until the first line is on disk; if it were still queued, it could end up in the new
    // folder.
    ASSERT_TRUE(WaitUntil([&] { return ReadText(dir.File("zuvserver.log")) == "first\r\n"; }));
    // The surrounding blanks must be trimmed, and only the folder changes while the file name
    // stays.
    log.SetFilePath("  " + dir.File("moved") + "  ");
    EXPECT_EQ(log.FileName(), dir.File("moved/zuvserver.log"));
    EXPECT_EQ(log.FilePath(), dir.File("moved/"));
    log.Log("second");
    log.Stop();
    EXPECT_EQ(ReadText(dir.File("moved/zuvserver.log")), "second\r\n");
}

TEST(PZQLogger, AFailingFolderNeitherStopsLoggingNorOnLog)
{
    zuv::test::TTempDir dir;
    const std::string blocker = dir.File("blocker");
    // A regular file at this path makes it impossible to create a folder there.
    ASSERT_TRUE(zuv::AppendToFile(blocker, "a file where a folder should be"));
    std::atomic<int> calls{0};
    TPZQLogger log(TPZQLogger::ltFile, blocker + "/zuvserver.log", zuv::llMinimal, false);
    log.SetOnLog([&](TPZQLogger*, const std::string&) { ++calls; });
    log.Log("lost");
    // The callback fires even though the write failed. Waiting for it also ensures "lost" was
    // handled before the folder becomes usable, so it cannot appear in the new file.
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    log.SetFilePath(dir.File("ok"));
    log.Log("kept");
    log.Stop();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ReadText(dir.File("ok/zuvserver.log")), "kept\r\n");
}

TEST(PZQLogger, ConsoleOutputOnlyWithTheConsoleFlag)
{
    zuv::test::TTempDir dir;
    TPZQLogger log(TPZQLogger::ltConsole, dir.File("zuvserver.log"), zuv::llMinimal, false);
    zuv::SetHasConsole(false);
    testing::internal::CaptureStdout();
    log.Log("hidden");
    // Turned on straight after "hidden" was logged. That line must still not appear, so the flag
    // has to be checked during the Log call and not later.
    zuv::SetHasConsole(true);
    log.Log("shown");
    zuv::SetHasConsole(false);
    // Read before Stop, so the console line must already be out when Log returns. It ends in a
    // plain LF, unlike lines in the file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n");
    log.Stop();
    // Console only: no file.
    EXPECT_FALSE(zuv::FileExists(dir.File("zuvserver.log")));
}

} // namespace
