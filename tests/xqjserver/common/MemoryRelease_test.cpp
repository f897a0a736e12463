#include "xqjserver/common/MemoryRelease.h"
#include "xqjserver/common/ParamParser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// When the heap is looked at and its freed memory goes back to the system, that the release runs
// on a thread of its own at the lowest priority, that the sanitizer build keeps its quarantine
// whatever is freed, that the heap's settings stay the host's, and that the megabytes of a huge
// command go back whatever the heap's settings.

namespace
{

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint64_t kToWrap = 0x1'0000'0000 - kT0; // the clock reads 0 again

struct Sample
{
    uint64_t atMs; // after kT0
    uint64_t freeBytes;
    bool release;
};

struct RuleCase
{
    const char* name;
    std::vector<Sample> samples;
};

TEST(MemoryReleaseRule, ReleasesWhatWasReallyFreedSoonAndTheLeftoverLater)
{
    const RuleCase cases[] = {
        {"megabytes freed: a second after the last time, not before",
         {{0, 10 * kMiB, false},
          {500, 14 * kMiB, false},
          {999, 14 * kMiB, false},
          {1000, 14 * kMiB, true},
          {20'000, 14 * kMiB, false}}},
        {"less than the megabytes: five seconds after the last time",
         {{0, kMiB, false}, {1000, 2 * kMiB, false}, {4999, 2 * kMiB, false}, {5000, 2 * kMiB, true}}},
        {"a few connections that ended: never released alone",
         {{0, kMiB, false}, {1000, kMiB + 100 * 1024, false}, {60'000, kMiB + 100 * 1024, false}}},
        {"the heap grows: nothing was freed",
         {{0, 50 * kMiB, false}, {2000, 40 * kMiB, false}, {10'000, 30 * kMiB, false}}},
        {"memory taken again and freed again counts; what the heap kept unused does not",
         {{0, 20 * kMiB, false},
          {1000, 20 * kMiB, false},
          {2000, 12 * kMiB, false},
          {3000, 16 * kMiB, true},
          {4000, 16 * kMiB, false},
          {5000, 10 * kMiB, false},
          {6000, 15 * kMiB, true}}},
        {"after a release, counted from the free bytes it left",
         {{0, 0, false}, {1000, 8 * kMiB, true}, {2000, 11 * kMiB, false}, {3000, 12 * kMiB, true}}},
        {"a clock set back: as if the last release were long ago",
         {{0, 0, false}, {1000, 8 * kMiB, true}, {1000 - kT0, 16 * kMiB, true}}},
        {"across the 32-bit clock's wrap: a second after the last time, not before",
         {{0, 0, false},
          {kToWrap - 300, 8 * kMiB, true},
          {kToWrap + 699, 16 * kMiB, false},
          {kToWrap + 700, 16 * kMiB, true}}},
    };
    for (const RuleCase& c : cases)
    {
        xqj::MemoryReleaseRule rule;
        for (const Sample& s : c.samples)
        {
            const uint64_t now = (kT0 + s.atMs) & 0xFFFF'FFFF;
            EXPECT_EQ(rule.sample(now, s.freeBytes), s.release) << c.name << ", at " << s.atMs << " ms";
            if (s.release)
                rule.released(now, s.freeBytes); // a release the heap could not shrink by
        }
    }
}

struct Pass
{
    uint64_t atMs; // after kT0
    uint64_t resident;
    uint64_t queued;
    bool look;
    uint64_t lookMs = 0; // the look's CPU time
};

struct LookCase
{
    const char* name;
    std::vector<Pass> passes;
    uint64_t startMs = kT0; // of the library's clock, which wraps at 32 bits
};

constexpr uint64_t kBeforeWrap = 0xFFFFFFFFu - 499;

TEST(MemoryReleaseRule, LooksAtTheHeapOnlyWhenTheSignsShowMemoryThatMayHaveBeenFreed)
{
    constexpr uint64_t r = 100 * kMiB; // the resident memory the cases start from
    const LookCase cases[] = {
        {"nothing freed or taken: the first pass, then once a minute",
         {{0, r, 0, true},
          {1000, r, 0, false},
          {30'000, r, 0, false},
          {59'999, r, 0, false},
          {60'000, r, 0, true}}},
        {"megabytes taken since the last look: a second after it",
         {{0, r, 0, true},
          {500, r + 4 * kMiB, 0, false},
          {1000, r + 4 * kMiB, 0, true},
          {2000, r + 4 * kMiB, 0, false}}},
        {"taken from the lowest since the last look: a release between counts",
         {{0, r, 0, true}, {1000, r - 3 * kMiB, 0, false}, {2000, r + kMiB, 0, true}}},
        {"the send queues drained by megabytes, with no change in resident memory",
         {{0, r, 3 * kMiB, true}, {1000, r, 5 * kMiB, false}, {2000, r, kMiB, true}, {3000, r, 0, false}}},
        {"what the queues gave up adds up over the passes",
         {{0, r, 3 * kMiB, true}, {1000, r, kMiB, false}, {2000, r, 3 * kMiB, false}, {3000, r, kMiB, true}}},
        {"less than the megabytes: five seconds after the last look",
         {{0, r, 0, true},
          {1000, r + kMiB, 0, false},
          {4999, r + kMiB, 0, false},
          {5000, r + kMiB, 0, true}}},
        {"a few connections' worth: only the minute's look",
         {{0, r, 0, true}, {1000, r + 256 * 1024, 0, false}, {59'000, r + 256 * 1024, 0, false}}},
        {"a slow look spaces the next ones out by a hundred times its CPU time",
         {{0, r, 0, true, 300},
          {1000, r + 64 * kMiB, 0, false},
          {29'999, r + 64 * kMiB, 0, false},
          {30'000, r + 64 * kMiB, 0, true}}},
        {"a look of seconds: ten minutes apart at most",
         {{0, r, 0, true, 60'000}, {599'999, r + 64 * kMiB, 0, false}, {600'000, r + 64 * kMiB, 0, true}}},
        {"across the wrap of the 32-bit clock, a second is a second",
         {{0, r, 0, true}, {999, r + 4 * kMiB, 0, false}, {1000, r + 4 * kMiB, 0, true}},
         kBeforeWrap},
    };
    for (const LookCase& c : cases)
    {
        xqj::MemoryReleaseRule rule;
        for (const Pass& p : c.passes)
        {
            const uint64_t now = (c.startMs + p.atMs) & 0xFFFFFFFFu;
            const xqj::MemoryReleaseRule::Signs signs{p.resident, p.queued};
            EXPECT_EQ(rule.shouldLook(now, signs), p.look) << c.name << ", at " << p.atMs << " ms";
            if (p.look)
                rule.looked(now, p.lookMs, signs);
        }
    }
}

TEST(MemoryReleaseRule, FreedMemoryNotYetDueIsLookedAtAgainWhenItIs)
{
    xqj::MemoryReleaseRule rule;
    const xqj::MemoryReleaseRule::Signs flat{100 * kMiB, 0};
    // A look as the thread makes it, with the signs of its pass.
    const auto look = [&](uint64_t atMs, uint64_t freeBytes, const xqj::MemoryReleaseRule::Signs& signs)
    {
        const bool release = rule.sample(kT0 + atMs, freeBytes);
        if (release)
            rule.released(kT0 + atMs, freeBytes);
        rule.looked(kT0 + atMs, 0, signs);
        return release;
    };
    const auto risen = [](uint64_t mib) { return xqj::MemoryReleaseRule::Signs{(100 + mib) * kMiB, 0}; };
    ASSERT_TRUE(rule.shouldLook(kT0, flat));
    EXPECT_FALSE(look(0, 0, flat));
    ASSERT_TRUE(rule.shouldLook(kT0 + 1000, risen(8)));
    EXPECT_TRUE(look(1000, 8 * kMiB, risen(8)));
    // Megabytes more taken; a look finds one of them freed, two seconds after the release.
    ASSERT_TRUE(rule.shouldLook(kT0 + 3000, risen(12)));
    EXPECT_FALSE(look(3000, 9 * kMiB, risen(12)));
    EXPECT_FALSE(rule.shouldLook(kT0 + 7999, risen(12)));
    ASSERT_TRUE(rule.shouldLook(kT0 + 8000, risen(12)))
        << "the freed megabyte is due now, with nothing new shown";
    EXPECT_TRUE(look(8000, 9 * kMiB, risen(12)));
    EXPECT_FALSE(rule.shouldLook(kT0 + 20'000, risen(12))) << "released: nothing to look for";
}

TEST(MemoryRelease, ReleasesOnAThreadOfItsOwnAtTheLowestPriority)
{
    struct Seen
    {
        std::mutex lock; // guards the fields below
        std::condition_variable released;
        int releases = 0;
        std::thread::id thread;
        int priority = 0;
    };
    auto seen = std::make_shared<Seen>();
    // The first pass takes the mark; from the next on, megabytes were freed a second later, and
    // the clock stands still.
    auto samples = std::make_shared<std::atomic<int>>(0);
    auto hooks = std::make_shared<xqj::MemoryRelease::Hooks>();
    hooks->freeBytes = [samples] { return samples->fetch_add(1) == 0 ? 0 : 64 * kMiB; };
    hooks->nowMs = [samples] { return samples->load() == 0 ? kT0 : kT0 + 1000; };
    hooks->release = [seen]
    {
        std::lock_guard guard(seen->lock);
        ++seen->releases;
        seen->thread = std::this_thread::get_id();
        seen->priority = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        seen->released.notify_all();
    };
    hooks->pass = std::chrono::milliseconds(1);

    {
        const xqj::MemoryRelease release(hooks);
        std::unique_lock guard(seen->lock);
        ASSERT_TRUE(
            seen->released.wait_for(guard, std::chrono::seconds(30), [&] { return seen->releases > 0; }));
        EXPECT_NE(seen->thread, std::this_thread::get_id());
        EXPECT_EQ(seen->priority, 19);
    } // joined here, whatever it was doing
    std::lock_guard guard(seen->lock);
    EXPECT_EQ(seen->releases, 1) << "the clock stood still: once";
}

TEST(MemoryRelease, TheThreadLooksAtTheHeapOnlyWhenTheSignsSaySo)
{
    // Three minutes of the rule's clock, which moves a second each time it is read, but stands
    // still from a look to the signs read at its end; the resident memory rises by megabytes
    // once, at 45 s.
    struct Seen
    {
        std::mutex lock; // guards the fields below
        std::condition_variable moved;
        uint64_t nowMs = kT0;
        bool looking = false;
        std::vector<uint64_t> looksAt; // after kT0
    };
    auto seen = std::make_shared<Seen>();
    auto hooks = std::make_shared<xqj::MemoryRelease::Hooks>();
    hooks->nowMs = [seen]
    {
        std::lock_guard guard(seen->lock);
        if (!seen->looking)
            seen->nowMs += 1000;
        seen->moved.notify_all();
        return seen->nowMs;
    };
    hooks->residentBytes = [seen]
    {
        std::lock_guard guard(seen->lock);
        return seen->nowMs >= kT0 + 45'000 ? 200 * kMiB : 100 * kMiB;
    };
    hooks->queuedBytes = [seen]
    {
        std::lock_guard guard(seen->lock);
        seen->looking = false;
        return uint64_t{0};
    };
    hooks->freeBytes = [seen]
    {
        std::lock_guard guard(seen->lock);
        seen->looking = true;
        seen->looksAt.push_back(seen->nowMs - kT0);
        return uint64_t{0};
    };
    hooks->release = [] {};
    hooks->pass = std::chrono::milliseconds(1);
    {
        const xqj::MemoryRelease release(hooks);
        std::unique_lock guard(seen->lock);
        ASSERT_TRUE(seen->moved.wait_for(guard, std::chrono::seconds(30),
                                         [&] { return seen->nowMs >= kT0 + 180'000; }));
    }
    std::lock_guard guard(seen->lock);
    const std::vector<uint64_t>& at = seen->looksAt;
    std::string shown;
    for (const uint64_t ms : at)
        shown.append(" ").append(std::to_string(ms));
    SCOPED_TRACE("looks at" + shown);
    ASSERT_GE(at.size(), 3u) << "the first pass, the rise and a minute after it";
    EXPECT_EQ(at[0], 1000u);
    EXPECT_GE(at[1], 45'000u);
    EXPECT_LE(at[1], 47'000u);
    for (size_t i = 2; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 60'000u) << "nothing shows: a minute apart";
    EXPECT_LE(at.size(), 4u);
}

// Writes every page of a block, in a way the compiler keeps even if the block is only freed next.
void touch(char* block, size_t size)
{
    for (size_t at = 0; at < size; at += 4096)
        static_cast<volatile char*>(block)[at] = 1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// With the library's release thread at work on the system's heap (a second of its clock a pass):
// frees a 64-byte block, then megabytes more, lets twenty seconds of the clock pass, takes many
// blocks of the same size and reads the first one.
void useLongAfterFree()
{
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto hooks = std::make_shared<xqj::MemoryRelease::Hooks>(xqj::MemoryRelease::systemHooks());
    hooks->nowMs = [passes] { return kT0 + 1000 * static_cast<uint64_t>(passes->fetch_add(1)); };
    hooks->pass = std::chrono::milliseconds(1);
    const auto waitPasses = [&passes](int more)
    {
        const int until = *passes + more;
        for (int wait = 0; *passes < until && wait < 3000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    const xqj::MemoryRelease release(hooks);
    waitPasses(2);

    char* block = static_cast<char*>(std::malloc(64));
    std::memset(block, 1, 64);
    char* volatile freedBlock = block; // hides the late use from the compiler's warning
    std::free(block);
    for (int i = 0; i < 2048; ++i)
    {
        char* freed = static_cast<char*>(std::malloc(4096));
        touch(freed, 4096);
        std::free(freed);
    }
    waitPasses(20);

    std::vector<void*> again;
    for (int i = 0; i < 100'000; ++i)
        again.push_back(std::malloc(64));
    const char late = freedBlock[0];
    for (void* taken : again)
        std::free(taken);
    std::fprintf(stderr, "read %d\n", late);
}

TEST(MemoryReleaseDeathTest, AUseLongAfterItsFreeIsStillReportedWhateverWasReleasedBetween)
{
    if (!kAddressSanitizer)
        GTEST_SKIP() << "a late use is reported by the sanitizer build alone";
    EXPECT_FALSE(xqj::MemoryRelease::releasesSystemHeap());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(useLongAfterFree(), "heap-use-after-free");
}

// The process's resident memory, in bytes.
uint64_t residentBytes()
{
    const int file = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    char text[128] = {};
    const ssize_t length = file < 0 ? -1 : read(file, text, sizeof(text) - 1);
    if (file >= 0)
        close(file);
    if (length <= 0)
        return 0;
    char* end = nullptr;
    (void)std::strtoull(text, &end, 10);
    return std::strtoull(end, nullptr, 10) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

#if defined(__GLIBC__)

// The library's release thread, started as a server starts it, once it has looked at the heap.
class RunningRelease
{
public:
    RunningRelease() : m_Release(firstLookTold()) { m_Looked.get_future().wait(); }

private:
    std::shared_ptr<const xqj::MemoryRelease::Hooks> firstLookTold()
    {
        auto hooks = std::make_shared<xqj::MemoryRelease::Hooks>(xqj::MemoryRelease::systemHooks());
        hooks->freeBytes = [this, heap = hooks->freeBytes, looks = std::make_shared<std::atomic<int>>(0)]
        {
            const uint64_t freeBytes = heap();
            if (looks->fetch_add(1) == 0)
                m_Looked.set_value();
            return freeBytes;
        };
        return hooks;
    }

    std::promise<void> m_Looked;
    const xqj::MemoryRelease m_Release;
};

// Whether a block of that many bytes, taken now, was mapped of its own (glibc counts those); it
// is written and freed.
bool takenMapped(size_t bytes)
{
    const size_t before = mallinfo2().hblks;
    char* block = static_cast<char*>(std::malloc(bytes));
    touch(block, bytes);
    const bool mapped = mallinfo2().hblks > before;
    std::free(block);
    return mapped;
}

TEST(MemoryReleaseDeathTest, TheHeapsSettingsStayTheHosts)
{
    if (!xqj::MemoryRelease::releasesSystemHeap())
        GTEST_SKIP() << "the sanitizer's heap has no such settings: its SystemHeap.* tests run this on "
                        "the system's heap";
    // Each in a process of its own, whose heap has seen nothing else: 0 when the setting held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // glibc's own rule, with nothing set: a mapped block freed makes blocks of its size come from
    // the heap from then on, as a host that takes and frees the same buffer again counts on.
    EXPECT_EXIT(
        {
            const RunningRelease release;
            if (!takenMapped(4 * kMiB))
                std::_Exit(2);
            std::_Exit(takenMapped(4 * kMiB) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "")
        << "1: a block of 4 MiB mapped again after one was freed; 2: the first was not mapped";
    // The host's own setting.
    EXPECT_EXIT(
        {
            (void)mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
            const RunningRelease release;
            std::_Exit(takenMapped(16 * kMiB) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "")
        << "a block of 16 MiB was mapped under the host's threshold of 32 MiB";
}

#endif

TEST(MemoryRelease, AHugeCommandsMegabytesGoBackWhateverLargerBlockWentBackBefore)
{
    if (!xqj::MemoryRelease::releasesSystemHeap())
        GTEST_SKIP() << "the sanitizer build releases nothing: its SystemHeap.* tests run this on the "
                        "system's heap";
    // The library's release thread on the system's heap, as a server runs it.
    const xqj::MemoryRelease release;
    std::string command = "channeledit cid=1";
    while (command.size() < 1'000'000)
        command += " a=1";
    uint64_t before = 0;
    uint64_t held = 0;
    uint64_t after = 0;
    // A worker parses the command, after a block of megabytes was taken and freed: glibc then
    // takes blocks up to that size from the worker's arena and keeps a free top of twice that.
    std::thread(
        [&]
        {
            constexpr size_t kLarge = 24 * kMiB;
            char* large = static_cast<char*>(std::malloc(kLarge));
            touch(large, kLarge);
            std::free(large);
            before = residentBytes();
            {
                bool ok = false;
                const xqj::ParamParser params(command, ok);
                EXPECT_EQ(params.getParamCount(), 2 + (command.size() - 17) / 4);
                held = residentBytes();
            }
            after = residentBytes();
        })
        .join();
    EXPECT_GT(held, before + 2 * kMiB) << "the text and the places of its 250,000 tokens";
    EXPECT_LT(after + 2 * kMiB, held) << "the parse's megabytes stayed with the process";
}

} // namespace
