#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace xqj
{

// When to hand the heap's free pages back to the system, from samples of the free bytes the heap
// holds (glibc keeps what is freed for reuse). What was freed since the last release is the rise
// of those bytes over their lowest point since then: memory taken again and freed again counts,
// memory the heap keeps unused only once. A release walks the whole heap, so: at most once a
// second once a few megabytes were freed, and five seconds after the last time for less.
class MemoryReleaseRule
{
public:
    static constexpr uint64_t RELEASE_AFTER_BYTES = 4 * 1024 * 1024;
    static constexpr uint64_t RELEASE_INTERVAL_MS = 1000;
    // Less than that: the last of a drained queue, or a few connections that ended.
    static constexpr uint64_t LEFTOVER_BYTES = 512 * 1024;
    static constexpr uint64_t LEFTOVER_AFTER_MS = 5000;

    // True when the memory freed by now should be released.
    [[nodiscard]] bool sample(uint64_t nowMs, uint64_t freeBytes);
    // The free bytes right after a release: the mark what is freed next is counted from.
    void released(uint64_t nowMs, uint64_t freeBytes);

private:
    bool m_Started = false;
    uint64_t m_LowestFree = 0;
    uint64_t m_LastReleaseMs = 0;
};

// The thread that releases freed memory, apart from the timer's work: a release of a large,
// fragmented heap takes hundreds of milliseconds, while the timer sends every client's resends
// and pings. It samples the heap once a pass, at the lowest priority, and ends with its owner.
class MemoryRelease
{
public:
    struct Hooks
    {
        std::function<uint64_t()> freeBytes; // the free bytes the heap holds
        std::function<void()> release;       // hands its free pages back
        std::function<uint64_t()> nowMs;
        std::chrono::milliseconds pass{1000};
    };

    // With hooks of its own, or (null) the system's or those set for tests.
    explicit MemoryRelease(std::shared_ptr<const Hooks> hooks = nullptr);
    ~MemoryRelease() = default; // the thread is stopped and joined
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;

    // The heap's own figures and release, and the library's clock.
    [[nodiscard]] static Hooks systemHooks();
    // Tests: other hooks for every release thread from its next pass; null goes back to the
    // system's. The rule starts again with new hooks.
    static void setHooksForTest(std::shared_ptr<const Hooks> hooks);

private:
    void run(const std::stop_token& stop);

    const std::shared_ptr<const Hooks> m_OwnHooks;
    std::jthread m_Thread;
};

} // namespace xqj
