// What the watch of freed memory costs when nothing is freed, on a fragmented heap: two workers
// each leave half a million free chunks in their own arena (96-byte holes between 32-byte blocks
// that stay, about 150 MB in all), then take and free batches of 32 blocks of 100 to 1,000 bytes,
// the kind of work a worker does, timing every allocation. First with no release thread, the
// baseline of what this machine's scheduling costs an allocation; then with the library's release
// thread on the system's heap, from 3 s after its start (its first look is the mark of what it
// counts from).
//
//   bench_voice_heap_watch [seconds each, default 15]
//
// Printed for each phase: the allocations timed, the longest, how many took over 5 ms, the
// release thread's CPU time, how often it looked at the heap (its free bytes) and its longest look.

#include "xqjserver/common/MemoryRelease.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kHolesEach = 500'000;

uint64_t threadCpuNs()
{
    timespec at{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    return static_cast<uint64_t>(at.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(at.tv_nsec);
}

struct Timings
{
    uint64_t allocations = 0;
    Clock::duration longest{};
    uint64_t overFiveMs = 0;
};

// A worker: fragments its arena, then allocates in batches while `measuring`, until `done`.
class Worker
{
public:
    Worker(std::atomic<int>& ready, const std::atomic<bool>& measuring, const std::atomic<bool>& done)
        : m_Thread([this, &ready, &measuring, &done] { run(ready, measuring, done); })
    {
    }
    ~Worker() { m_Thread.join(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // What was timed since the last take.
    Timings take()
    {
        std::lock_guard guard(m_Lock);
        return std::exchange(m_Timings, Timings{});
    }

private:
    void run(std::atomic<int>& ready, const std::atomic<bool>& measuring, const std::atomic<bool>& done)
    {
        std::vector<void*> spacers;
        {
            std::vector<void*> holes;
            for (size_t i = 0; i < kHolesEach; ++i)
            {
                holes.push_back(std::malloc(96));
                spacers.push_back(std::malloc(32));
            }
            for (void* hole : holes)
                std::free(hole);
        }
        ++ready;
        uint32_t x = 7;
        std::vector<void*> batch(32);
        while (!done)
        {
            Timings seen;
            for (void*& block : batch)
            {
                x = x * 1103515245 + 12345;
                const size_t size = 100 + (x >> 16) % 900;
                const auto start = Clock::now();
                block = std::malloc(size);
                const auto took = Clock::now() - start;
                static_cast<char*>(block)[0] = 1;
                ++seen.allocations;
                seen.longest = std::max(seen.longest, took);
                seen.overFiveMs += took > 5ms ? 1 : 0;
            }
            for (void* block : batch)
                std::free(block);
            if (measuring)
            {
                std::lock_guard guard(m_Lock);
                m_Timings.allocations += seen.allocations;
                m_Timings.longest = std::max(m_Timings.longest, seen.longest);
                m_Timings.overFiveMs += seen.overFiveMs;
            }
            std::this_thread::sleep_for(200us);
        }
        for (void* spacer : spacers)
            std::free(spacer);
    }

    std::mutex m_Lock; // guards m_Timings
    Timings m_Timings;
    std::thread m_Thread;
};

// The release thread's own CPU time and its looks, seen from inside its hooks.
struct Watch
{
    std::atomic<uint64_t> cpuNs{0};
    std::atomic<uint64_t> looks{0};
    std::atomic<uint64_t> longestLookNs{0};
};

std::shared_ptr<xqj::MemoryRelease::Hooks> watchedSystemHooks(const std::shared_ptr<Watch>& watch)
{
    auto hooks = std::make_shared<xqj::MemoryRelease::Hooks>(xqj::MemoryRelease::systemHooks());
    hooks->nowMs = [watch, base = hooks->nowMs]
    {
        watch->cpuNs = threadCpuNs();
        return base();
    };
    hooks->freeBytes = [watch, base = hooks->freeBytes]
    {
        const auto start = Clock::now();
        const uint64_t bytes = base();
        const auto took = static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count());
        ++watch->looks;
        watch->longestLookNs = std::max(watch->longestLookNs.load(), took);
        watch->cpuNs = threadCpuNs();
        return bytes;
    };
    return hooks;
}

void printRow(const char* phase, const Timings& t, double cpuMs, uint64_t looks, double longestLookMs)
{
    std::printf("%-14s | %11llu | %10.1f | %9llu | %18.1f | %5llu | %15.1f\n", phase,
                static_cast<unsigned long long>(t.allocations),
                std::chrono::duration<double, std::milli>(t.longest).count(),
                static_cast<unsigned long long>(t.overFiveMs), cpuMs, static_cast<unsigned long long>(looks),
                longestLookMs);
}

} // namespace

int main(int argc, char** argv)
{
    const auto seconds = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 15);
    std::atomic<int> ready{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> done{false};
    Worker first(ready, measuring, done);
    Worker second(ready, measuring, done);
    while (ready < 2)
        std::this_thread::sleep_for(10ms);

    std::printf("phase          | allocations | longest ms | over 5 ms | release thread CPU ms | looks | "
                "longest look ms\n");
    auto measure = [&](auto during)
    {
        (void)first.take();
        (void)second.take();
        measuring = true;
        during();
        measuring = false;
        Timings a = first.take();
        const Timings b = second.take();
        a.allocations += b.allocations;
        a.longest = std::max(a.longest, b.longest);
        a.overFiveMs += b.overFiveMs;
        return a;
    };

    const Timings none = measure([&] { std::this_thread::sleep_for(seconds); });
    printRow("no release", none, 0, 0, 0);

    auto watch = std::make_shared<Watch>();
    {
        const xqj::MemoryRelease release(watchedSystemHooks(watch));
        std::this_thread::sleep_for(3s);
        uint64_t cpuFrom = 0;
        uint64_t looksFrom = 0;
        const Timings with = measure(
            [&]
            {
                cpuFrom = watch->cpuNs;
                looksFrom = watch->looks;
                watch->longestLookNs = 0;
                std::this_thread::sleep_for(seconds);
            });
        printRow("release thread", with, static_cast<double>(watch->cpuNs - cpuFrom) / 1e6,
                 watch->looks - looksFrom, static_cast<double>(watch->longestLookNs) / 1e6);
    }
    done = true;
    return 0;
}
