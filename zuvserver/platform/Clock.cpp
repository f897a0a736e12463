/*
 * Provides a monotonic millisecond clock, read through one atomic function pointer that tests can
 * point at a time moved by hand.
 */
#include "zuvserver/platform/Clock.h"

#include <ctime>

namespace zuv {

namespace {
std::atomic<ClockFunction> gOverride{nullptr};

uint64_t RealMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
} // namespace

uint64_t GetTickMs64()
{
    // Loaded once, so a reset to null from another thread cannot fall between the test and the
    // call.
    const ClockFunction fn = gOverride.load();
    return fn ? fn() : RealMs();
}

uint32_t GetTickMs() { return static_cast<uint32_t>(GetTickMs64()); }

void SetClockOverride(ClockFunction fn) { gOverride.store(fn); }

std::atomic<uint64_t> TManualClock::FNow{1000};

void TManualClock::Install(uint64_t startMs)
{
    // Set before the switch, so the first reading already starts from startMs.
    FNow = startMs;
    SetClockOverride(&TManualClock::Now);
}

void TManualClock::Uninstall() { SetClockOverride(nullptr); }
void TManualClock::Advance(uint64_t ms) { FNow += ms; }
void TManualClock::Set(uint64_t ms) { FNow = ms; }
uint64_t TManualClock::Now() { return FNow.load(); }

} // namespace zuv
