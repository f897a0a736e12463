#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace xqj
{

// When to look at the heap, and when to hand its free pages back to the system.
//
// A look (the heap's free bytes) walks every free chunk of every arena under that arena's lock:
// hundreds of milliseconds on a heap of a million free chunks, for which every allocation from
// those arenas waits. So the heap is looked at only when cheap signs say that memory may have
// been freed: the resident memory rose over its lowest since the last look (memory taken since
// may be free by now), or the process's send queues shrank by as much; and, for memory held at a
// look and freed later, which neither shows, once a minute. Looks are at least a hundred times
// the CPU time of the last one apart: a slow heap costs a hundredth of a core at most.
//
// What was freed since the last release is the rise of the free bytes over their lowest look
// since then: memory taken again and freed again counts, memory the heap keeps unused only once.
// Released at most once a second once a few megabytes were freed, and five seconds after the
// last time for less.
class MemoryReleaseRule
{
public:
    static constexpr uint64_t RELEASE_AFTER_BYTES = 4 * 1024 * 1024;
    static constexpr uint64_t RELEASE_INTERVAL_MS = 1000;
    // Less than that: the last of a drained queue, or a few connections that ended.
    static constexpr uint64_t LEFTOVER_BYTES = 512 * 1024;
    static constexpr uint64_t LEFTOVER_AFTER_MS = 5000;
    static constexpr uint64_t LOOK_ANYWAY_MS = 60'000;
    static constexpr uint64_t LOOK_SPACING = 100; // times the CPU time of the last look
    static constexpr uint64_t MAX_LOOK_SPACING_MS = 600'000;

    struct Signs
    {
        uint64_t residentBytes = 0;
        uint64_t queuedBytes = 0; // in the send queues of the process
    };

    // Every pass, with the signs of the moment: true when the heap should be looked at now.
    [[nodiscard]] bool shouldLook(uint64_t nowMs, const Signs& signs);
    // A look's free bytes: true when the memory freed by now should be released.
    [[nodiscard]] bool sample(uint64_t nowMs, uint64_t freeBytes);
    // After a release, the free bytes it started from: the mark what is freed next is counted from.
    void released(uint64_t nowMs, uint64_t freeBytes);
    // A look that cost costMs of CPU time ended (with its release, if one came) at nowMs, with
    // the signs of then.
    void looked(uint64_t nowMs, uint64_t costMs, const Signs& signs);

private:
    bool m_Started = false;
    uint64_t m_LowestFree = 0;
    uint64_t m_LastReleaseMs = 0;
    uint64_t m_Unreleased = 0; // freed at the last look and not released yet

    bool m_Looked = false;
    uint64_t m_LastLookMs = 0;
    uint64_t m_SpacingMs = 0;
    uint64_t m_LowestResident = 0; // since the last look
    uint64_t m_LastQueued = 0;
    uint64_t m_QueuedFreed = 0; // since the last look
};

// The thread that releases freed memory, apart from the timer's work: a release of a large,
// fragmented heap takes hundreds of milliseconds, while the timer sends every client's resends
// and pings. It reads the signs once a pass, at the lowest priority, and ends with its owner.
//
// In sanitizer builds nothing is released: their allocator holds freed blocks in a quarantine to
// report a late use of them, and its release would empty the quarantine.
class MemoryRelease
{
public:
    struct Hooks
    {
        std::function<uint64_t()> freeBytes; // the free bytes the heap holds: a look
        std::function<void()> release;       // hands its free pages back
        std::function<uint64_t()> nowMs;
        std::chrono::milliseconds pass{1000};
        // The cheap signs; without them the heap is looked at every pass.
        std::function<uint64_t()> residentBytes;
        std::function<uint64_t()> queuedBytes;
    };

    // With hooks of its own, or (null) the system's or those set for tests.
    explicit MemoryRelease(std::shared_ptr<const Hooks> hooks = nullptr);
    ~MemoryRelease() = default; // the thread is stopped and joined
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;

    // The heap's own figures and release, and the library's clock.
    [[nodiscard]] static Hooks systemHooks();
    // False in sanitizer builds, whose system hooks see nothing free and release nothing.
    [[nodiscard]] static bool releasesSystemHeap();
    // Tests: other hooks for every release thread from its next pass; null goes back to the
    // system's. The rule starts again with new hooks.
    static void setHooksForTest(std::shared_ptr<const Hooks> hooks);

private:
    void run(const std::stop_token& stop);

    const std::shared_ptr<const Hooks> m_OwnHooks;
    std::jthread m_Thread;
};

} // namespace xqj
