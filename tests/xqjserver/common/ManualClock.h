#pragma once

// Replaces the library's clocks for the life of a test and restores the real ones after it.
// In the wrap run the library reads the millisecond clock shifted, so that its default start
// lies a second before the wrap; ms() and the setters keep the test's own numbers.

#include "WrapRun.h"
#include "xqjserver/common/CustomTime.h"

#include <atomic>
#include <cstdint>

namespace xqjtest
{

class ManualClock
{
public:
    explicit ManualClock(uint64_t ms = 1'000'000, int64_t unix = 1'700'000'000)
    {
        s_Ms = ms;
        s_Unix = unix;
        xqj::setTimeMsSource([] { return s_Ms.load() + s_Shift; });
        xqj::setUnixTimeSource([] { return s_Unix.load(); });
    }
    ~ManualClock()
    {
        xqj::setTimeMsSource(nullptr);
        xqj::setUnixTimeSource(nullptr);
    }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // The millisecond source before the library's 32-bit cut.
    [[nodiscard]] static uint64_t ms() { return s_Ms.load(); }
    static void setMs(uint64_t ms) { s_Ms = ms; }
    static void advanceMs(uint64_t ms) { s_Ms += ms; }
    static void advanceSeconds(int64_t s) { s_Unix += s; }
    // Sets the clock the library reads to ms before its 32-bit wrap, in the wrap run as well.
    static void setBeforeWrap(uint64_t ms) { s_Ms = (0x1'0000'0000 - ms - s_Shift) & 0xFFFF'FFFF; }

private:
    static inline const uint64_t s_Shift = isWrapRun() ? kWrapRunManualStartMs - 1'000'000 : 0;
    static inline std::atomic<uint64_t> s_Ms{0};
    static inline std::atomic<int64_t> s_Unix{0};
};

} // namespace xqjtest
