/*
 * Checks that the tick thread calls its callback repeatedly at a short interval, and that
 * destroying it does not wait out a long one.
 */
#include "zuvserver/server/IPXGameServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zuv
{
namespace
{

TEST(IPXGameServerTicThread, TicksAtItsIntervalAndEndsAtOnce)
{
    // Declared before the thread, so it outlives the callback that holds a reference to it.
    std::atomic<int> tics{0};
    auto thread = std::make_unique<TIPXGameServerTicThread>();
    thread->OnTicEvent = [&] { ++tics; };
    thread->StartTicks(2);
    // A cap for a failing run only; the loop leaves at the fifth tick.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tics < 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(tics.load(), 5);

    // A long interval must not hold up its end.
    auto slow = std::make_unique<TIPXGameServerTicThread>();
    slow->StartTicks(60000);
    const auto before = std::chrono::steady_clock::now();
    slow.reset();
    thread.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

} // namespace
} // namespace zuv
