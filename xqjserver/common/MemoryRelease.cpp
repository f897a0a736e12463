#include "xqjserver/common/MemoryRelease.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/ThreadHelper.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XQJ_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define XQJ_SANITIZER_HEAP 1
#endif

#if defined(XQJ_SANITIZER_HEAP)
// The sanitizer's allocator interface (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
extern "C" void __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace xqj
{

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
    return (freed >= RELEASE_AFTER_BYTES && since >= RELEASE_INTERVAL_MS) ||
           (freed >= LEFTOVER_BYTES && since >= LEFTOVER_AFTER_MS);
}

void MemoryReleaseRule::released(uint64_t nowMs, uint64_t freeBytes)
{
    m_Started = true;
    m_LowestFree = freeBytes;
    m_LastReleaseMs = nowMs;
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

uint64_t heapFreeBytes()
{
#if defined(XQJ_SANITIZER_HEAP)
    // What the sanitizer's allocator mapped and holds free or in its quarantine.
    const size_t heap = __sanitizer_get_heap_size();
    const size_t allocated = __sanitizer_get_current_allocated_bytes();
    return heap > allocated ? heap - allocated : 0;
#elif defined(__GLIBC__)
    // Free chunks of every arena, the top of each included; mapped chunks go back when freed.
    return mallinfo2().fordblks;
#else
    return 0;
#endif
}

void releaseHeap()
{
#if defined(XQJ_SANITIZER_HEAP)
    __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace

MemoryRelease::Hooks MemoryRelease::systemHooks()
{
    return Hooks{heapFreeBytes, releaseHeap, [] { return getTimeMs(); }};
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
        const uint64_t now = hooks->nowMs();
        if (rule.sample(now, hooks->freeBytes()))
        {
            hooks->release();
            const uint64_t after = hooks->nowMs();
            rule.released(after, hooks->freeBytes());
        }
        std::unique_lock guard(lock);
        (void)wake.wait_for(guard, stop, hooks->pass, [] { return false; });
    }
}

} // namespace xqj
