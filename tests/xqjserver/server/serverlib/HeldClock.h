#pragma once

#include "xqjserver/common/CustomTime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace xqjtest
{

// The library's millisecond clock, held still and moved by hand, then let run at the real pace
// from where it stood: had it jumped to the real time instead, every client would seem to the
// server to have been silent for as long as it was held.
class HeldClock
{
public:
    HeldClock() : HeldClock(xqj::getTimeMs()) {}
    // Held from the given time: a clock a few seconds before its 32-bit wrap sees every span
    // across it.
    explicit HeldClock(uint64_t startMs)
    {
        s_Held = startMs;
        s_Running = false;
        xqj::setTimeMsSource(&now);
    }
    ~HeldClock() { xqj::setTimeMsSource(nullptr); }
    HeldClock(const HeldClock&) = delete;
    HeldClock& operator=(const HeldClock&) = delete;

    static void advanceMs(uint64_t ms) { s_Held += ms; }
    static void run()
    {
        s_Offset = realMs() - s_Held;
        s_Running = true;
    }

private:
    static uint64_t realMs()
    {
        using namespace std::chrono;
        return static_cast<uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    static uint64_t now() { return s_Running ? realMs() - s_Offset : s_Held.load(); }

    static inline std::atomic<uint64_t> s_Held{0};
    static inline std::atomic<uint64_t> s_Offset{0};
    static inline std::atomic<bool> s_Running{false};
};

// While it lives, the held clock moves stepMs every 20 ms (5: a quarter of the real pace), until
// `until` holds, when given: the server's timer runs, and a client silent for a loaded machine's
// moment is not stalled.
class SlowPace
{
public:
    explicit SlowPace(std::function<bool()> until = {}, uint64_t stepMs = 5)
        : m_Ticker(
              [this, until = std::move(until), stepMs]
              {
                  while (m_Running)
                  {
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      if (!until || !until())
                          HeldClock::advanceMs(stepMs);
                  }
              })
    {
    }
    ~SlowPace()
    {
        m_Running = false;
        m_Ticker.join();
    }
    SlowPace(const SlowPace&) = delete;
    SlowPace& operator=(const SlowPace&) = delete;

private:
    std::atomic<bool> m_Running{true};
    std::thread m_Ticker;
};

} // namespace xqjtest
