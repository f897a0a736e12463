/*
 * Exercises the thread base class through a small looping subclass, then both kinds of event and
 * the manual clock.
 */
#include "zuvserver/platform/Clock.h"
#include "zuvserver/platform/Thread.h"

#include <gtest/gtest.h>

namespace {

class TCountingThread : public zuv::TThread
{
public:
    // Stopping has to happen here: once the base destructor runs, loops and this Execute are
    // already gone.
    ~TCountingThread() override { Stop(); }
    std::atomic<int> loops{0};

protected:
    void Execute() override
    {
        while (!SleepOrTerminated(1))
            ++loops;
    }
};

} // namespace

TEST(Thread, StopEndsALoopingThreadAndIsIdempotent)
{
    TCountingThread t;
    t.Start();
    while (t.loops < 3)
        std::this_thread::yield();
    t.Stop();
    EXPECT_TRUE(t.Finished());
    t.Stop();
}

TEST(Thread, DestroyingAnUnstartedThreadIsHarmless)
{
    TCountingThread t;
    EXPECT_FALSE(t.Started());
}

TEST(Event, ManualStaysSetAutoResets)
{
    // The first argument selects manual reset, the second the initial state.
    zuv::TEvent manual(true, false), autoReset(false, false);
    EXPECT_FALSE(manual.WaitFor(1));
    manual.SetEvent();
    EXPECT_TRUE(manual.WaitFor(0));
    EXPECT_TRUE(manual.WaitFor(0));
    autoReset.SetEvent();
    EXPECT_TRUE(autoReset.WaitFor(0));
    EXPECT_FALSE(autoReset.WaitFor(0));
}

TEST(Clock, ManualClockWrapsAt32Bits)
{
    // 0xFFFFFFF0 + 0x20 passes 32 bits and leaves 0x10; the unsigned difference 0x10 - 0xFFFFFFF0
    // is still 0x20.
    zuv::TManualClock::Install(0xFFFFFFF0ull);
    const uint32_t before = zuv::GetTickMs();
    zuv::TManualClock::Advance(0x20);
    EXPECT_EQ(static_cast<uint32_t>(zuv::GetTickMs() - before), 0x20u);
    zuv::TManualClock::Uninstall();
}
