#include "xqjserver/common/MemoryRelease.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// When freed memory goes back to the system, from the heap's free bytes, and that the release
// runs on a thread of its own at the lowest priority.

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

} // namespace
