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
};

} // namespace xqj
