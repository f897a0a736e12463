#pragma once

// The wrap run: the tests of the library's time rules run a second time with its 32-bit
// millisecond clock just before the wrap (ctest label "wrap", ZUV_TEST_CLOCK_WRAP set).

#include <cstdint>
#include <cstdlib>

namespace xqjtest
{

// Where the real clock starts in the wrap run: it crosses the wrap 10 s in.
constexpr uint64_t kWrapRunStartMs = 0x1'0000'0000 - 10'000;
// Where a ManualClock's default start (1,000,000) reads in the wrap run: a second before the
// wrap, so that the spans its tests step through cross it.
constexpr uint64_t kWrapRunManualStartMs = 0x1'0000'0000 - 1'000;

[[nodiscard]] inline bool isWrapRun()
{
    static const bool on = std::getenv("ZUV_TEST_CLOCK_WRAP") != nullptr;
    return on;
}

} // namespace xqjtest
