/*
 * Supplies the calendar and millisecond clocks, either real or replaced through atomic function
 * pointers, and the timer built on the latter. Each reading loads the pointer once, so a
 * concurrent reset to nullptr cannot fall between test and call.
 */
#include "xqjserver/common/CustomTime.h"

#include <atomic>
#include <chrono>

namespace xqj
{

namespace
{

std::atomic<TimeMsSource> g_timeMsSource{nullptr};
std::atomic<UnixTimeSource> g_unixTimeSource{nullptr};
std::atomic<uint64_t> g_timeMsOffset{0};

} // namespace

int64_t getUnixTime()
{
    if (UnixTimeSource source = g_unixTimeSource.load())
        return source();
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t getTimeMs()
{
    if (TimeMsSource source = g_timeMsSource.load())
        return source() & 0xFFFFFFFFu;
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return (static_cast<uint64_t>(ms) + g_timeMsOffset.load(std::memory_order_relaxed)) & 0xFFFFFFFFu;
}

void setTimeMsSource(TimeMsSource source)
{
    g_timeMsSource.store(source);
}

void setUnixTimeSource(UnixTimeSource source)
{
    g_unixTimeSource.store(source);
}

void setTimeMsOffset(uint64_t offset)
{
    g_timeMsOffset.store(offset, std::memory_order_relaxed);
}

// Without start the stamp is 0, so elapsed() returns the clock reading itself.
ElapsedTimer::ElapsedTimer(bool start) : m_stamp(start ? getTimeMs() : 0) {}

uint64_t ElapsedTimer::restart()
{
    m_stamp = getTimeMs();
    return m_stamp;
}

uint64_t ElapsedTimer::elapsed() const
{
    return msSince(getTimeMs(), m_stamp);
}

bool ElapsedTimer::hasElapsed(uint64_t span) const
{
    return spanPassed(getTimeMs(), m_stamp, span);
}

bool ElapsedTimer::checkAndRestart(uint64_t span)
{
    // One reading serves both the test and the new stamp. Lateness is not carried over: a span of
    // 100 checked after 130 ms restarts from 130.
    const uint64_t now = getTimeMs();
    if (spanPassed(now, m_stamp, span))
    {
        m_stamp = now;
        return true;
    }
    return false;
}

} // namespace xqj
