/*
 * Exercises the path of a log entry from logMessage through the verbosity filter and line
 * formatting to the registered sinks. Sinks join the list when constructed and leave it when
 * destroyed, so scopes in the tests decide who receives an entry. LogCapture records what arrives,
 * while the file, console and user sinks are checked by their real output. Critical entries end
 * the process, so they run either under CriticalThrows or in a death test's child process.
 */
#include "LogCapture.h"

#include "xqjserver/common/Log.h"
#include "xqjserver/common/LogConsole.h"
#include "xqjserver/common/LogMultiFile.h"
#include "xqjserver/common/LogSetup.h"
#include "xqjserver/common/LogUser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace xqj;
using xqjtest::CriticalThrows;
using xqjtest::LogCapture;

namespace
{

// Gives each test an empty folder and full verbosity. Verbosity is shared by the whole process, so
// it is set again afterwards as well, and a test may lower it freely.
class Logging : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // In this style the child starts the test program anew and runs the test from its
        // beginning, so code ahead of the death statement, including this set-up, runs there too.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setLogVerbosity(LogLevel_DEVEL);
        // Not the process id: a death test's child must find the same folder. Under the build
        // folder so that two checkouts running the suite at once do not meet.
        const char* buildDir = std::getenv("ZUV_BUILD_DIR");
        dir = (buildDir != nullptr ? fs::path(buildDir) / "testtmp" : fs::temp_directory_path()) /
              (std::string("xqjlog_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run left behind; the file sink keeps old content, so
        // leftovers would break exact comparisons.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        setLogVerbosity(LogLevel_DEVEL);
        fs::remove_all(dir);
    }

    static std::string readFile(const fs::path& path)
    {
        // A file that cannot be opened reads as an empty text, so a missing file shows up as a
        // failed comparison in the caller.
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
};

// "YYYY-MM-DD HH:MM:SS.ffffff"
bool isTimestamp(const std::string& s)
{
    if (s.size() != 26)
        return false;
    // A '0' in the pattern stands for any digit; the other characters must match exactly. Only the
    // shape is checked, so a month of 99 would pass.
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        const char expected = i == 4 || i == 7     ? '-'
                              : i == 10            ? ' '
                              : i == 13 || i == 16 ? ':'
                              : i == 19            ? '.'
                                                   : '0';
        if (expected == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != expected)
            return false;
    }
    return true;
}

// Each line's time stamp replaced by "E", so that file contents compare exactly.
std::string withoutStamps(const std::string& text)
{
    // Lines without a stamp, such as headers and continuation lines, pass through unchanged. Each
    // line gets a newline back, so a text lacking its last one gains it.
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        out += (line.size() >= 26 && isTimestamp(line.substr(0, 26)) ? "E" + line.substr(26) : line) + "\n";
    return out;
}

std::string header()
{
    return "\n\n" + std::string(130, '=') + "\n\n";
}

} // namespace

TEST_F(Logging, LineHasTimestampPaddedColumnsAndMessage)
{
    LogCapture sink;
    logMessage("server started", LogLevel_INFO, "VirtualServer", 1);
    logMessage("x", LogLevel_WARNING, "StringHelp", 0);
    logMessage("y", LogLevel_DEVEL, "AVeryLongChannelName", 12345);

    const auto e = sink.snapshot();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_TRUE(isTimestamp(e[0].timestamp)) << e[0].timestamp;
    // Columns are padded to 8, 14 and 3 characters, and log id 0 leaves its column blank. A longer
    // channel or id is written in full and pushes the rest to the right.
    EXPECT_EQ(e[0].line, e[0].timestamp + "|INFO    |VirtualServer |  1| server started");
    EXPECT_EQ(e[1].line, e[1].timestamp + "|WARNING |StringHelp    |   | x");
    EXPECT_EQ(e[2].line, e[2].timestamp + "|DEVELOP |AVeryLongChannelName|12345| y");
    EXPECT_EQ(e[0].message, "server started");
    EXPECT_EQ(e[0].level, LogLevel_INFO);
    EXPECT_EQ(e[0].channel, "VirtualServer");
    EXPECT_EQ(e[0].logId, 1u);
}

TEST_F(Logging, MessageIsConvertedForTheLineOnly)
{
    LogCapture sink;
    logMessage("a\nb", LogLevel_ERROR, "Chan", 0);
    logMessage("caf\xC3\xA9", LogLevel_ERROR, "Chan", 0);
    logMessage("fake\r2026-01-01 00:00:00.000000|ERROR\x1b[0m\tx", LogLevel_ERROR, "Chan", 0);

    const auto e = sink.snapshot();
    ASSERT_EQ(e.size(), 3u);
    // The prefix is 56 characters long: 26 for the stamp and 30 for the columns and separators.
    // The second line of the message is indented by the same amount.
    const std::string prefix = e[0].timestamp + "|ERROR   |Chan          |   | ";
    // Continuation lines start under the message column, so they never look like entries.
    EXPECT_EQ(e[0].line, prefix + "a\n" + std::string(prefix.size(), ' ') + "b");
    // The two UTF-8 bytes C3 A9 encode code point 233, which the line shows as a numeric entity
    // while the message keeps the raw bytes.
    EXPECT_EQ(e[1].line, e[1].timestamp + "|ERROR   |Chan          |   | caf&#233;");
    EXPECT_EQ(e[1].message, "caf\xC3\xA9");
    EXPECT_EQ(e[2].line,
              e[2].timestamp +
                  "|ERROR   |Chan          |   | fake\\r2026-01-01 00:00:00.000000|ERROR\\x1B[0m\tx");
}

TEST_F(Logging, VerbosityFiltersByLevel)
{
    LogCapture sink;
    // An entry passes when its level number is not above the verbosity: at 3, DEBUG (3) passes and
    // INFO (4) is dropped; at 1, WARNING (2) is dropped. At -1 even ERROR (1) is held back.
    setLogVerbosity(3);
    logMessage("debug", LogLevel_DEBUG, "T", 0);
    logMessage("info", LogLevel_INFO, "T", 0);
    setLogVerbosity(1);
    logMessage("warning", LogLevel_WARNING, "T", 0);
    logMessage("error", LogLevel_ERROR, "T", 0);
    setLogVerbosity(-1);
    logMessage("error2", LogLevel_ERROR, "T", 0);

    const auto e = sink.snapshot();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].message, "debug");
    EXPECT_EQ(e[1].message, "error");
}

TEST_F(Logging, LevelNames)
{
    const char* names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    for (int level = 0; level < 6; ++level)
        EXPECT_STREQ(getLogLevelName(level), names[level]);
    EXPECT_STREQ(getLogLevelName(6), "");
    EXPECT_STREQ(getLogLevelName(-1), "");
}

TEST_F(Logging, SinksReceiveEntriesInOrderAndLeaveTheListWhenDestroyed)
{
    std::vector<std::string> order;
    struct Named : LogCapture
    {
        Named(std::vector<std::string>& o, std::string n) : order(o), name(std::move(n)) {}
        void log(const std::string&, TLogLevel, const std::string&, uint64_t, const std::string&,
                 const std::string&) override
        {
            order.push_back(name);
        }
        std::vector<std::string>& order;
        std::string name;
    };
    {
        Named a(order, "a");
        // Held by pointer so that it can leave from the middle of the list while its neighbours
        // stay. The first entry then gives a, b, c, the second a, c, and the third nothing, as the
        // scope has ended.
        auto b = std::make_unique<Named>(order, "b");
        Named c(order, "c");
        logMessage("1", LogLevel_INFO, "T", 0);
        b.reset();
        logMessage("2", LogLevel_INFO, "T", 0);
    }
    logMessage("3", LogLevel_INFO, "T", 0);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "a", "c"}));
}

TEST_F(Logging, CloseLogReachesEverySink)
{
    LogCapture a, b;
    // No entry with this id was logged before; the call is passed on regardless, and each sink
    // decides what closing means.
    closeLog(42);
    EXPECT_EQ(a.closed, std::vector<uint64_t>{42});
    EXPECT_EQ(b.closed, std::vector<uint64_t>{42});
}

TEST_F(Logging, CriticalEntryReachesAndFlushesEverySinkThenEndsTheProcess)
{
    LogCapture a, b;
    {
        CriticalThrows hook;
        EXPECT_THROW(logMessage("fatal", LogLevel_CRITICAL, "T", 3), CriticalThrows::Ended);
        setLogVerbosity(-1);
        // Verbosity -1 hides the entry from the sinks but does not stop the ending. The search for
        // "fatal" would also match "fatal2", so a count of 1 below proves that the second entry
        // was not delivered, and the sinks were not flushed for it either.
        EXPECT_THROW(logMessage("fatal2", LogLevel_CRITICAL, "T", 3), CriticalThrows::Ended);
    }
    EXPECT_EQ(a.count("fatal"), 1u);
    EXPECT_EQ(b.count("fatal"), 1u);
    EXPECT_EQ(a.flushes, 1);
    EXPECT_EQ(b.flushes, 1);

    // The real ending: exit code 1, and the file sink has the entry on disk.
    setLogVerbosity(LogLevel_DEVEL);
    const fs::path base = dir / "crit";
    EXPECT_EXIT(
        {
            LogMultiFile file;
            file.setBaseFilename(base.string());
            logMessage("the end", LogLevel_CRITICAL, "T", 7);
        },
        ::testing::ExitedWithCode(1), "the end");
    // A critical entry goes to the file of log id 0 whatever its own id, which stays visible in
    // the column; no file for id 7 appears.
    const std::string written = readFile(dir / "crit_0.log");
    EXPECT_NE(written.find("|CRITICAL|T             |  7| the end\n"), std::string::npos) << written;
    EXPECT_FALSE(fs::exists(dir / "crit_7.log"));
}

TEST_F(Logging, FailedAssertionIsACriticalEntryNamingTheCheck)
{
    LogCapture sink;
    // Counts from here to the failing XQJ_ASSERT, so adding or removing a line in between needs a
    // new offset.
    const int line = __LINE__ + 4;
    {
        CriticalThrows hook;
        const int value = 2;
        EXPECT_THROW(XQJ_ASSERT(value == 1, "Checker"), CriticalThrows::Ended);
        EXPECT_NO_THROW(XQJ_ASSERT(value == 2, "Checker"));
    }
    const auto e = sink.snapshot();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, LogLevel_CRITICAL);
    EXPECT_EQ(e[0].channel, "Checker");
    EXPECT_EQ(e[0].message,
              "Assertion \"value == 1\" failed at common/Log_test.cpp:" + std::to_string(line) + "; ");
}

TEST_F(Logging, MultiFileWritesOneFilePerLogIdWithHeaderWhenAppending)
{
    const std::string base = (dir / "B").string();
    {
        // The inner scope destroys the sink before the files are read back.
        LogMultiFile file;
        file.setOptionString("filename=" + base + " append=yes"); // neither 0 nor 1: append stays on
        logMessage("seven", LogLevel_INFO, "T", 7);
        logMessage("zero", LogLevel_INFO, "T", 0);
        logMessage("seven again", LogLevel_INFO, "T", 7);
        closeLog(7);
        closeLog(99); // never opened: ignored
        logMessage("seven reopened", LogLevel_INFO, "T", 7);
    }
    const std::string seven = readFile(base + "_7.log");
    const std::string e = "E|INFO    |T             |  7| ";
    // Closing id 7 makes the next entry open the file again, which adds a second header after the
    // first two entries instead of starting afresh.
    EXPECT_EQ(withoutStamps(seven),
              header() + e + "seven\n" + e + "seven again\n" + header() + e + "seven reopened\n");
    EXPECT_NE(readFile(base + "_0.log").find("|   | zero\n"), std::string::npos);
}

TEST_F(Logging, MultiFileWithoutAppendWritesNoHeaderAndKeepsOldContent)
{
    const fs::path base = dir / "sub\\ dir";
    fs::create_directories(dir / "sub dir");
    // The stream is a temporary, so its text is written and the file closed before the sink opens
    // it.
    std::ofstream(dir / "sub dir" / "_1.log") << "old\n";
    {
        LogMultiFile file;
        // The value is escaped in the option text, as the start-up builds it.
        file.setOptionString("filename=" + (dir / "sub\\sdir").string() + "/ append=0");
        logMessage("new", LogLevel_INFO, "T", 1);
    }
    const std::string text = readFile(dir / "sub dir" / "_1.log");
    // Turning append off drops the header but does not empty the file. The next search starts at
    // offset 4, just behind the old line.
    EXPECT_EQ(text.substr(0, 4), "old\n");
    EXPECT_NE(text.find("|  1| new\n", 4), std::string::npos);
    EXPECT_EQ(text.find("==="), std::string::npos);
    (void)base;
}

TEST_F(Logging, MultiFileThatCannotOpenReportsOnStdoutAndTriesAgain)
{
    const std::string base = (dir / "missing" / "B").string();
    LogMultiFile file;
    file.setBaseFilename(base);
    ::testing::internal::CaptureStdout();
    logMessage("lost", LogLevel_INFO, "T", 5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: openFile( file:" + base + "_5.log) failed\n");
    // A failed open is not final: the next entry for id 5 tries again and finds the folder made in
    // the meantime.
    fs::create_directories(dir / "missing");
    logMessage("kept", LogLevel_INFO, "T", 5);
    EXPECT_NE(readFile(base + "_5.log").find("| kept\n"), std::string::npos);
}

TEST_F(Logging, MultiFileRejectsBadOptionsAndASecondBaseName)
{
    LogCapture sink;
    LogMultiFile file;
    file.setBaseFilename((dir / "B").string());
    // "filename=" has 9 characters, so length 12 takes in the a, the zero and the b; without it
    // the text would end at the zero and look valid.
    file.setOptionString(std::string("filename=a\0b", 12));
    EXPECT_EQ(sink.count("setOptionString() invalid Parameters"), 1u);
    // The base name can be set only once per sink; a second call fails an assertion and ends the
    // process, hence the child.
    EXPECT_DEATH(file.setBaseFilename((dir / "C").string()),
                 "Assertion .nameBefore == \"\". failed at common/LogMultiFile.cpp:");
}

TEST_F(Logging, MultiFileKeepsLinesWholeUnderConcurrentEntries)
{
    const std::string base = (dir / "B").string();
    {
        LogMultiFile file;
        file.setOptionString("filename=" + base + " append=0");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back(
                [t]
                {
                    for (int i = 0; i < 200; ++i)
                        logMessage("thread" + std::to_string(t) + "-" + std::to_string(i), LogLevel_INFO, "T",
                                   9);
                });
        // Joining inside the scope keeps the sink alive until the last thread has logged.
        for (auto& th : threads)
            th.join();
    }
    std::istringstream lines(readFile(base + "_9.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_EQ(withoutStamps(line).rfind("E|INFO    |T             |  9| thread", 0), 0u) << line;
    // Four threads of 200 entries make 800 lines. A torn or merged line would fail the prefix
    // check or change this count.
    EXPECT_EQ(count, 800);
}

namespace
{

// Holds copies of the texts, so a record does not depend on how long the callback's pointers stay
// valid.
struct UserCall
{
    std::string message, channel, time, line;
    int32_t level;
    uint64_t id;
};
// The callback is a plain function with no context argument, so its records land in a global. Each
// test that uses it clears the list first. There is no lock, and those tests log from one thread
// only.
std::vector<UserCall> g_userCalls;

void userCallback(const char* message, int32_t level, const char* channel, uint64_t id, const char* time,
                  const char* line)
{
    g_userCalls.push_back({message, channel, time, line, level, id});
}

} // namespace

TEST_F(Logging, UserSinkForwardsEveryEntryToTheHost)
{
    g_userCalls.clear();
    {
        LogUser user(userCallback);
        logMessage("caf\xC3\xA9", LogLevel_WARNING, "Chan", 77);
    }
    logMessage("after", LogLevel_WARNING, "Chan", 77);
    // The entry logged after the scope must not arrive, as the sink has left the list by then.
    ASSERT_EQ(g_userCalls.size(), 1u);
    EXPECT_EQ(g_userCalls[0].message, "caf\xC3\xA9");
    EXPECT_EQ(g_userCalls[0].level, 2);
    EXPECT_EQ(g_userCalls[0].channel, "Chan");
    EXPECT_EQ(g_userCalls[0].id, 77u);
    EXPECT_EQ(g_userCalls[0].line, g_userCalls[0].time + "|WARNING |Chan          | 77| caf&#233;");
    EXPECT_DEATH(LogUser(nullptr), "m_loggingCallback != 0");
}

TEST_F(Logging, ConsoleWritesCriticalToStderrAndTheRestToStdout)
{
    LogConsole console;
    ::testing::internal::CaptureStdout();
    logMessage("to stdout", LogLevel_DEBUG, "T", 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("|DEBUG   |T             |   | to stdout\n"), std::string::npos) << out;
    // No exit hook is set here, so the process really ends with code 1, and the pattern is matched
    // against the child's stderr.
    EXPECT_EXIT(logMessage("to stderr", LogLevel_CRITICAL, "T", 0), ::testing::ExitedWithCode(1),
                "\\|CRITICAL\\|T +\\| +\\| to stderr");
}

TEST_F(Logging, StartUpMakesTheSinksTheLogTypesAskFor)
{
    g_userCalls.clear();
    // Registered ahead of the start-up call so that it also catches what createLogSinks itself
    // reports.
    LogCapture before;
    setLogVerbosity(1);
    const std::string folder = (dir / "logs").string();
    {
        // The folder does not exist yet, so this call has to create it. It also raises the
        // verbosity from 1 to 5. The returned object owns the sinks, and leaving the scope takes
        // them off the list.
        LogSinks sinks = createLogSinks(LogType_FILE | LogType_USERLOGGING, folder.c_str(), userCallback);
        EXPECT_EQ(getLogVerbosity(), 5);
        EXPECT_FALSE(sinks.console);
        ASSERT_TRUE(sinks.file && sinks.user);
        logMessage("hello", LogLevel_INFO, "T", 0);
    }
    logMessage("gone", LogLevel_INFO, "T", 0);
    EXPECT_EQ(g_userCalls.size(), 1u);

    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(folder))
        files.push_back(f.path().filename());
    ASSERT_EQ(files.size(), 1u);
    // xqjserver_YYYY-MM-DD__HH_MM_SS.ffffff_0.log
    std::string stamp = files[0].string();
    // The name is 43 characters long: 10 for the prefix, 27 for the stamp and 6 for the ending,
    // which therefore starts at 37.
    ASSERT_EQ(stamp.size(), 10u + 27u + 6u) << stamp;
    EXPECT_EQ(stamp.substr(0, 10), "xqjserver_");
    EXPECT_EQ(stamp.substr(37), "_0.log");
    stamp = stamp.substr(10, 27);
    EXPECT_EQ(stamp.substr(10, 2), "__");
    // File names use underscores where a log line has a space and colons. Removing one of the two
    // at position 10 shortens the stamp from 27 to 26 characters, and the three replacements then
    // give the form isTimestamp expects.
    stamp.erase(10, 1);
    stamp[10] = ' ';
    stamp[13] = ':';
    stamp[16] = ':';
    EXPECT_TRUE(isTimestamp(stamp)) << files[0];
    const std::string text = readFile(fs::path(folder) / files[0]);
    EXPECT_EQ(text.find("==="), std::string::npos); // no header
    EXPECT_NE(text.find("| hello\n"), std::string::npos);

    LogSinks noUser = createLogSinks(LogType_USERLOGGING, nullptr, nullptr);
    EXPECT_FALSE(noUser.user);
    EXPECT_EQ(
        before.count("User-Logging enabled but onUserLoggingMessageEvent callback is NULL. No User-Logging "
                     "will take place"),
        1u);
}

TEST_F(Logging, StartUpReportsAFolderItCannotCreate)
{
    LogCapture sink;
    // Two levels are missing, and the start-up does not create the parent. It reports this once
    // and still returns a file sink, so logging set-up carries on.
    const std::string folder = (dir / "no" / "such").string();
    LogSinks sinks = createLogSinks(LogType_FILE, folder.c_str(), nullptr);
    EXPECT_TRUE(sinks.file);
    EXPECT_EQ(sink.count("Failed to create \"" + folder + "\" directory"), 1u);
}
