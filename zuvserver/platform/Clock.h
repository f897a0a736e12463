#pragma once

#include <atomic>
#include <cstdint>

namespace zuv {

// Milliseconds of a monotonic clock, truncated to 32 bits like the design's tick
// counter: callers compare with unsigned subtraction so the wrap is harmless.
// Tests replace the source with SetClockOverride.
[[nodiscard]] uint32_t GetTickMs();
// Milliseconds of the same monotonic clock, full width.
[[nodiscard]] uint64_t GetTickMs64();

// Installs a replacement clock (nullptr restores the real one).
using ClockFunction = uint64_t (*)();
void SetClockOverride(ClockFunction fn);

// A settable clock for tests: install it, then move time by hand.
class TManualClock
{
public:
    static void Install(uint64_t startMs = 1000);
    static void Uninstall();
    static void Advance(uint64_t ms);
    static void Set(uint64_t ms);
    [[nodiscard]] static uint64_t Now();

private:
    static std::atomic<uint64_t> FNow;
};

} // namespace zuv
