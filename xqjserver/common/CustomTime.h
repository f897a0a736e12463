#pragma once

#include <cstdint>

namespace xqj
{

// Whole seconds of the calendar clock (UTC, since 1970).
[[nodiscard]] int64_t getUnixTime();

// Milliseconds of a monotonic clock truncated to 32 bits: it wraps after about
// 49.7 days, so every span is computed in a way that survives the wrap.
[[nodiscard]] uint64_t getTimeMs();

// Tests replace the clocks; nullptr restores the real one.
using TimeMsSource = uint64_t (*)();
using UnixTimeSource = int64_t (*)();
void setTimeMsSource(TimeMsSource source);
void setUnixTimeSource(UnixTimeSource source);

// A millisecond stamp on getTimeMs for "has this span passed" tests.
class ElapsedTimer
{
public:
    explicit ElapsedTimer(bool start = true);

    uint64_t restart();
    [[nodiscard]] uint64_t elapsed() const;
    // True when span has passed, and also when the clock is below the stamp
    // (it wrapped, or the stamp lies in the future), so a wrap never stalls a timer.
    [[nodiscard]] bool hasElapsed(uint64_t span) const;
    bool checkAndRestart(uint64_t span);

    [[nodiscard]] uint64_t stamp() const { return m_stamp; }
    void setStamp(uint64_t stamp) { m_stamp = stamp; }

private:
    uint64_t m_stamp;
};

} // namespace xqj
