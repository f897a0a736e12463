#include "xqjserver/common/ThreadHelper.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace xqj
{

namespace
{
thread_local bool t_LibraryThread = false;
} // namespace

void ThreadHelper::sleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint32_t ThreadHelper::getThreadID()
{
    // Asked for every voice packet (the recipient caches are per thread): the system call once
    // per thread only.
    thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

bool ThreadHelper::setTimeCriticalPriority()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void ThreadHelper::markLibraryThread()
{
    t_LibraryThread = true;
}

bool ThreadHelper::isLibraryThread()
{
    return t_LibraryThread;
}

} // namespace xqj
