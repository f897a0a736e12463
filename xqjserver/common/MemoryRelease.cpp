#include "xqjserver/common/MemoryRelease.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/SanitizerHeap.h"
#include "xqjserver/common/SendQueuePolicy.h"
#include "xqjserver/common/ThreadHelper.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#if !defined(XQJ_SANITIZER_HEAP) && defined(__GLIBC__)
#include <malloc.h>
#endif

namespace xqj
{

bool MemoryReleaseRule::shouldLook(uint64_t nowMs, const Signs& signs)
{
    if (!m_Looked)
        return true;
    m_LowestResident = std::min(m_LowestResident, signs.residentBytes);
    if (signs.queuedBytes < m_LastQueued)
        m_QueuedFreed += m_LastQueued - signs.queuedBytes;
    m_LastQueued = signs.queuedBytes;
    const uint64_t since = msSince(nowMs, m_LastLookMs);
    if (since < m_SpacingMs)
        return false;
    const uint64_t sign = std::max({signs.residentBytes - m_LowestResident, m_QueuedFreed, m_Unreleased});
    return (sign >= RELEASE_AFTER_BYTES && since >= RELEASE_INTERVAL_MS) ||
           (sign >= LEFTOVER_BYTES && since >= LEFTOVER_AFTER_MS) || since >= LOOK_ANYWAY_MS;
}

bool MemoryReleaseRule::sample(uint64_t nowMs, uint64_t freeBytes)
{
    if (!m_Started)
    {
        m_Started = true;
        m_LowestFree = freeBytes;
        m_LastReleaseMs = nowMs;
        return false;
    }
    m_LowestFree = std::min(m_LowestFree, freeBytes);
    const uint64_t freed = freeBytes - m_LowestFree;
    const uint64_t since = msSince(nowMs, m_LastReleaseMs);
    m_Unreleased = freed >= LEFTOVER_BYTES ? freed : 0;
    return (freed >= RELEASE_AFTER_BYTES && since >= RELEASE_INTERVAL_MS) ||
           (freed >= LEFTOVER_BYTES && since >= LEFTOVER_AFTER_MS);
}

void MemoryReleaseRule::released(uint64_t nowMs, uint64_t freeBytes)
{
    m_Started = true;
    m_LowestFree = freeBytes;
    m_LastReleaseMs = nowMs;
    m_Unreleased = 0;
}

void MemoryReleaseRule::looked(uint64_t nowMs, uint64_t costMs, const Signs& signs)
{
    m_Looked = true;
    m_LastLookMs = nowMs;
    m_SpacingMs = std::min(costMs * LOOK_SPACING, MAX_LOOK_SPACING_MS);
    m_LowestResident = signs.residentBytes;
    m_LastQueued = signs.queuedBytes;
    m_QueuedFreed = 0;
}

namespace
{

// The hooks every release thread reads. Never destroyed: a release thread that was not stopped
// (its owner is a static of its own) still runs while the statics are destroyed at exit.
struct HookStore
{
    std::mutex lock; // guards test
    std::shared_ptr<const MemoryRelease::Hooks> test;
    const std::shared_ptr<const MemoryRelease::Hooks> system =
        std::make_shared<const MemoryRelease::Hooks>(MemoryRelease::systemHooks());
};

HookStore& hookStore()
{
    static HookStore* const store = new HookStore();
    return *store;
}

std::shared_ptr<const MemoryRelease::Hooks> currentHooks()
{
    HookStore& store = hookStore();
    std::lock_guard lock(store.lock);
    return store.test ? store.test : store.system;
}

#if !defined(XQJ_SANITIZER_HEAP) && defined(__GLIBC__)

uint64_t heapFreeBytes()
{
    // Free chunks of every arena, the top of each included; mapped chunks go back when freed.
    return mallinfo2().fordblks;
}

void releaseHeap()
{
    malloc_trim(0);
}

// The process's resident memory, from the kernel's counters: no walk of the heap or its pages.
uint64_t residentBytes()
{
    const int file = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 0;
    char text[128];
    const ssize_t length = read(file, text, sizeof(text) - 1);
    close(file);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    char* end = nullptr;
    (void)std::strtoull(text, &end, 10); // the size, then the resident pages
    return std::strtoull(end, nullptr, 10) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

#else

// The sanitizer's heap, or one that is not glibc's: nothing is seen free, nothing released.
uint64_t heapFreeBytes()
{
    return 0;
}
void releaseHeap() {}
uint64_t residentBytes()
{
    return 0;
}

#endif

uint64_t threadCpuMs()
{
    timespec used{};
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<uint64_t>(used.tv_sec) * 1000 + static_cast<uint64_t>(used.tv_nsec) / 1'000'000;
}

} // namespace

MemoryRelease::Hooks MemoryRelease::systemHooks()
{
    Hooks hooks;
    hooks.freeBytes = heapFreeBytes;
    hooks.release = releaseHeap;
    hooks.nowMs = [] { return getTimeMs(); };
    hooks.residentBytes = residentBytes;
    hooks.queuedBytes = [] { return SendQueuePolicy::processQueued(); };
    return hooks;
}

bool MemoryRelease::releasesSystemHeap()
{
#if !defined(XQJ_SANITIZER_HEAP) && defined(__GLIBC__)
    return true;
#else
    return false;
#endif
}

void MemoryRelease::setHooksForTest(std::shared_ptr<const Hooks> hooks)
{
    HookStore& store = hookStore();
    std::lock_guard lock(store.lock);
    store.test = std::move(hooks);
}

MemoryRelease::MemoryRelease(std::shared_ptr<const Hooks> hooks)
    : m_OwnHooks(std::move(hooks)), m_Thread([this](const std::stop_token& stop) { run(stop); })
{
}

void MemoryRelease::run(const std::stop_token& stop)
{
    ThreadHelper::markLibraryThread();
    // The lowest priority of the normal kind: it waits for every busy thread of the machine.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    std::mutex lock; // guards nothing: only for the waits
    std::condition_variable_any wake;
    MemoryReleaseRule rule;
    std::shared_ptr<const Hooks> used;
    while (!stop.stop_requested())
    {
        const std::shared_ptr<const Hooks> hooks = m_OwnHooks ? m_OwnHooks : currentHooks();
        if (hooks != used)
        {
            used = hooks;
            rule = MemoryReleaseRule();
        }
        const auto signs = [&hooks]
        {
            return MemoryReleaseRule::Signs{hooks->residentBytes ? hooks->residentBytes() : 0,
                                            hooks->queuedBytes ? hooks->queuedBytes() : 0};
        };
        const uint64_t now = hooks->nowMs();
        if (!hooks->residentBytes || rule.shouldLook(now, signs()))
        {
            // The CPU time, not the time it took: a thread of the lowest priority on a busy
            // machine waits long for its turns.
            const uint64_t cpuBefore = threadCpuMs();
            const uint64_t freeBytes = hooks->freeBytes();
            const uint64_t cost = threadCpuMs() - cpuBefore;
            if (rule.sample(now, freeBytes))
            {
                hooks->release();
                // What it handed back still counts as free: the mark is the look's.
                rule.released(hooks->nowMs(), freeBytes);
            }
            const uint64_t end = hooks->nowMs();
            rule.looked(end, cost, signs());
        }
        std::unique_lock guard(lock);
        (void)wake.wait_for(guard, stop, hooks->pass, [] { return false; });
    }
}

} // namespace xqj
