#pragma once

#include <cstdint>

namespace xqj
{

class ThreadHelper
{
public:
    static void sleep(uint32_t milliseconds);
    // The kernel's id of the calling thread; the owner-thread checks compare these.
    [[nodiscard]] static uint32_t getThreadID();
    // Tries real-time scheduling for the calling thread; false (and normal priority) when refused.
    static bool setTimeCriticalPriority();
    // The library's own threads (UDP workers, the timer thread) mark themselves, so that an
    // operation that would wait for such a thread can refuse to run on one.
    static void markLibraryThread();
    [[nodiscard]] static bool isLibraryThread();
};

} // namespace xqj
