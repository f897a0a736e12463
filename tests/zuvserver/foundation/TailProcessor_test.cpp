/*
 * Checks what a log follower hands on when its file grows, is emptied, is replaced or gets another
 * name. Follower wraps a TTailProcessor and collects the pieces its OnData callback receives,
 * under a lock because the reader works on its own thread. A test changes the file, waits for a
 * text or for a number of looks, and compares what was collected. The waits for looks matter where
 * the reader must have seen one state of the file before the next change.
 */
#include "zuvserver/foundation/TailProcessor.h"

#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"
#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/platform/Console.h"
#include "zuvserver/platform/Files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using zuv::TTailProcessor;

namespace
{

using namespace std::chrono_literals;

// Appends by default; with trunc and no bytes it empties the file. The stream closes on return, so
// the bytes are there for the reader's next look.
void WriteFile(const std::string& name, const std::string& bytes, std::ios::openmode mode = std::ios::app)
{
    std::ofstream f(name, std::ios::binary | mode);
    f << bytes;
}

// A file that cannot be read gives an empty text, so callers can poll for a log that has yet to
// appear.
std::string FileText(const std::string& name)
{
    return zuv::ReadFileBytes(name).value_or("");
}

// Follows a file and collects the pieces it is handed.
class Follower
{
public:
    explicit Follower(const std::string& name, bool create = false) : FTail(name, create)
    {
        // Set before Start, so the first piece already has a receiver. The lambda keeps this, so a
        // Follower must stay where it was built.
        FTail.SetOnData(
            [this](TTailProcessor& sender, const std::string& data)
            {
                EXPECT_EQ(&sender, &FTail);
                std::lock_guard lock(FLock);
                FPieces.push_back(data);
            });
    }

    // Starts and lets the first look take the file's size.
    // Starts the reader and waits for its first look, which takes the file's end.
    void Start()
    {
        FTail.Start();
        EXPECT_TRUE(zuv::test::WaitUntil([this] { return FTail.Looks() >= 1; }));
    }
    // Waits until the reader has looked at the file as it is now: the look under way may
    // have begun before the last change, the one after it has not.
    void WaitForTwoLooks()
    {
        // Fixed once, before the wait: with Looks() at 4 the target is 6. Worked out again at each
        // poll, it would keep moving ahead of the counter.
        const uint64_t target = FTail.Looks() + 2;
        EXPECT_TRUE(zuv::test::WaitUntil([&] { return FTail.Looks() >= target; }));
    }

    std::vector<std::string> Pieces()
    {
        // Hands out a copy, so the lock is free again before the caller compares anything.
        std::lock_guard lock(FLock);
        return FPieces;
    }
    std::string All()
    {
        std::string all;
        for (const auto& p : Pieces())
            all += p;
        return all;
    }
    // Waits (bounded) until the collected text contains part.
    bool WaitFor(const std::string& part)
    {
        // Searches the joined text, so a match may run across two pieces. After five seconds it
        // gives up and the caller's ASSERT reports it.
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;)
        {
            if (All().find(part) != std::string::npos)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    TTailProcessor& Tail() { return FTail; }

private:
    std::mutex FLock; // guards FPieces
    std::vector<std::string> FPieces;
    // Declared last and so destroyed first, while the lock and the list its callback uses still
    // exist.
    TTailProcessor FTail;
};

} // namespace

TEST(TailProcessor, WithTheLoggerReportsOnlyLinesWrittenAfterTheStart)
{
    zuv::test::TTempDir dir;
    const std::string log = dir.File("zuvserver.log");
    zuv::TPZQLogger logger(zuv::TPZQLogger::ltFile, log, zuv::llDebug, true);
    logger.Log("ZUV Server Service is listening...");
    // Waits up to a second (100 times 10 ms) for the first line to reach the file. Written after
    // the follower was made, it would count as new text.
    for (int i = 0; i < 100 && FileText(log).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(FileText(log).empty());

    Follower f(log);
    f.Start();
    logger.Log("ZUV Server Service has been shutdown.");
    ASSERT_TRUE(f.WaitFor("has been shutdown.\r\n"));
    EXPECT_EQ(f.All().find("is listening"), std::string::npos);
    EXPECT_EQ(f.All().front(), '[') << "a piece starts with a whole line";
}

TEST(TailProcessor, FollowingStartsWhenTheFollowerIsMadeNotAtItsFirstLook)
{
    zuv::test::TTempDir dir;
    const std::string log = dir.File("a.log");
    WriteFile(log, "before\n");
    Follower f(log);
    WriteFile(log, "between\n"); // before the thread has looked even once
    // The read position was taken at construction, after the 7 bytes of "before\n", so "between\n"
    // is new.
    f.Tail().Start();
    ASSERT_TRUE(f.WaitFor("between\n"));
    EXPECT_EQ(f.All(), "between\n");
}

TEST(TailProcessor, AfterTheFileIsEmptiedTheNewTextIsReported)
{
    zuv::test::TTempDir dir;
    const std::string log = dir.File("zuvserver.log");
    // With false as the last argument the line comes without the bracketed prefix, so the whole
    // text can be compared.
    zuv::TPZQLogger logger(zuv::TPZQLogger::ltFile, log, zuv::llDebug, false);
    WriteFile(log, std::string(500, 'x') + "\r\n");
    Follower f(log);
    f.Start();

    WriteFile(log, "", std::ios::trunc);
    // The reader must see the empty file first. If it met the new line in a file merely shorter
    // than its 502 bytes, it would go on from the end and skip the line.
    f.WaitForTwoLooks();
    logger.Log("after truncation");
    ASSERT_TRUE(f.WaitFor("after truncation\r\n"));
    EXPECT_EQ(f.All(), "after truncation\r\n");
}

TEST(TailProcessor, AReplacedShorterFileGoesOnFromItsEnd)
{
    zuv::test::TTempDir dir;
    const std::string log = dir.File("a.log");
    WriteFile(log, std::string(100, 'x') + "\n");
    Follower f(log);
    f.Start();

    const std::string fresh = dir.File("fresh.log");
    WriteFile(fresh, "held by the new file\n");
    ASSERT_EQ(std::rename(fresh.c_str(), log.c_str()), 0);
    // The new file holds 21 bytes against a read position of 101, so the reader moves to offset 21
    // and does not report what was already there.
    f.WaitForTwoLooks();
    WriteFile(log, "appended\n");
    ASSERT_TRUE(f.WaitFor("appended\n"));
    EXPECT_EQ(f.All(), "appended\n");
}

TEST(TailProcessor, TwoAppendsBetweenLooksArriveAsOnePieceAndUnfinishedTextWaits)
{
    zuv::test::TTempDir dir;
    const std::string log = dir.File("a.log");
    Follower f(log, true);
    ASSERT_TRUE(zuv::FileExists(log));
    f.Start();

    // The line and its last character are split across looks.
    WriteFile(log, "caf\xC3");
    f.WaitForTwoLooks();
    // Nothing is handed on yet: the text has no line end, and \xC3 is only the first byte of a
    // two-byte character.
    EXPECT_TRUE(f.Pieces().empty());
    WriteFile(log, "\xA9 one\r\nbad \xFF byte\r\nsec");
    WriteFile(log, "ond\r\n");
    ASSERT_TRUE(f.WaitFor("second"));
    // The character split across looks arrives whole, while the lone \xFF, which is not valid
    // UTF-8, becomes the three-byte replacement character.
    EXPECT_EQ(f.Pieces(),
              (std::vector<std::string>{"caf\xC3\xA9 one\r\nbad \xEF\xBF\xBD byte\r\nsecond\r\n"}));
}

TEST(TailProcessor, ALineThatNeverEndsIsPassedOnUpToItsLastWholeCharacter)
{
    zuv::test::TTempDir dir;
    const std::string log = dir.File("a.log");
    Follower f(log, true);
    f.Start();
    // "é" straddles the hold-back limit: its first byte is the limit's last.
    const std::string big = std::string(TTailProcessor::MaxHeldBack - 1, 'x') + "\xC3\xA9" + "tail";
    // The text holds no line break, so "tail" can arrive only if the reader stops waiting for one.
    WriteFile(log, big);
    ASSERT_TRUE(f.WaitFor("tail"));
    EXPECT_EQ(f.All(), big);
}

TEST(TailProcessor, ANewFilenameGoesOnFromTheOldReadPosition)
{
    zuv::test::TTempDir dir;
    const std::string first = dir.File("first.log");
    WriteFile(first, std::string(10, 'x') + "\n"); // read position 11
    Follower f(first);
    f.Start();

    // Longer than the read position: reading goes on from offset 11 of the new file.
    const std::string longer = dir.File("longer.log");
    WriteFile(longer, "0123456789\nfrom eleven\n");
    f.Tail().SetFilename(longer);
    ASSERT_TRUE(f.WaitFor("from eleven\n"));
    EXPECT_EQ(f.All(), "from eleven\n");

    // Missing and so shorter: created, and followed from its end.
    const std::string created = dir.File("created.log");
    f.Tail().SetFilename(created);
    EXPECT_EQ(f.Tail().Filename(), created);
    ASSERT_TRUE(zuv::FileExists(created));
    // Lets the reader settle on the empty file, so that "new\n" lies behind its end.
    f.WaitForTwoLooks();
    WriteFile(created, "new\n");
    ASSERT_TRUE(f.WaitFor("new\n"));
    EXPECT_EQ(f.All(), "from eleven\nnew\n");
}

TEST(TailProcessor, MissingFileIsAnErrorUnlessItMayBeCreated)
{
    zuv::test::TTempDir dir;
    const std::string missing = dir.File("missing.log");
    try
    {
        TTailProcessor tail(missing, false);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), " ERROR: File '" + missing + "' does not exist.");
    }
    EXPECT_FALSE(zuv::FileExists(missing));
    // The create flag covers the file itself, not a missing folder above it.
    EXPECT_THROW(TTailProcessor(dir.File("no-folder/zuvserver.log"), true), std::runtime_error);
}

TEST(TailProcessor, WithAConsoleTheTextGoesToTheConsoleNotToOnData)
{
    zuv::test::TTempDir dir;
    const std::string log = dir.File("a.log");
    Follower f(log, true);
    zuv::SetHasConsole(true);
    f.Start();
    WriteFile(log, "to the console\n");
    f.WaitForTwoLooks();
    // Stopped before the flag goes back, so no look runs without the console. The flag outlives
    // this test and has to be reset.
    f.Tail().Stop();
    zuv::SetHasConsole(false);
    EXPECT_TRUE(f.Pieces().empty());
}
