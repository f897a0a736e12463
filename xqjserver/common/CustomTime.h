#pragma once

#include <cstdint>

namespace xqj
{

// Whole seconds of the calendar clock (UTC, since 1970).
[[nodiscard]] int64_t getUnixTime();

// Milliseconds of a monotonic clock truncated to 32 bits: it wraps after about
// 49.7 days, so every span is computed in a way that survives the wrap.
[[nodiscard]] uint64_t getTimeMs();

// The milliseconds from stamp to now on the 32-bit clock of getTimeMs: right across its wrap
// for spans under 24.8 days. A stamp ahead of now (a clock set back) reads as a span of weeks,
// that is as long passed, so that no timer stalls.
[[nodiscard]] constexpr uint64_t msSince(uint64_t now, uint64_t stamp)
{
    return (now - stamp) & 0xFFFFFFFFu;
}

// The milliseconds from an earlier to a later stamp of the clock, 0 when the later one lies
// before it (less than 24.8 days before: two clocks' readings a moment apart): an arrival the
// system stamped on its own clock may read a millisecond before the send it answers.
[[nodiscard]] constexpr uint64_t msBetween(uint64_t earlier, uint64_t later)
{
    const uint64_t span = msSince(later, earlier);
    return span >= (uint64_t{1} << 31) ? 0 : span;
}

// Whether span has passed from stamp to now (msSince).
[[nodiscard]] constexpr bool spanPassed(uint64_t now, uint64_t stamp, uint64_t span)
{
    return msSince(now, stamp) >= span;
}

// Tests replace the clocks; nullptr restores the real one.
using TimeMsSource = uint64_t (*)();
using UnixTimeSource = int64_t (*)();
void setTimeMsSource(TimeMsSource source);
void setUnixTimeSource(UnixTimeSource source);
// Tests only: moves the real millisecond clock by offset (kept when a replaced clock is
// restored), so that a test run can start it just before the wrap.
void setTimeMsOffset(uint64_t offset);

// A millisecond stamp on getTimeMs for "has this span passed" tests.
class ElapsedTimer
{
public:
    explicit ElapsedTimer(bool start = true);

    uint64_t restart();
    [[nodiscard]] uint64_t elapsed() const;
    // True when span has passed (spanPassed: right across the wrap).
    [[nodiscard]] bool hasElapsed(uint64_t span) const;
    bool checkAndRestart(uint64_t span);

    [[nodiscard]] uint64_t stamp() const { return m_stamp; }
    void setStamp(uint64_t stamp) { m_stamp = stamp; }

private:
    uint64_t m_stamp;
};

} // namespace xqj
