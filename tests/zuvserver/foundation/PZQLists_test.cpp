/*
 * Checks who frees the objects in a synchronized pointer list, and that its lock covers several
 * steps. Instances are counted as they are built and destroyed, so a leak or an early delete shows
 * as a wrong number. The list is built as owning (true) or non-owning (false), and the last test
 * sets a second thread against a held lock.
 */
#include "zuvserver/foundation/PZQLists.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace
{

// Counts live instances so ownership mistakes show as a wrong count (or an ASan report).
struct TTracked
{
    // Atomic because the threaded test builds and destroys instances on two threads at once.
    static inline std::atomic<int> alive{0};
    explicit TTracked(int v = 0) : value(v) { ++alive; }
    ~TTracked() { --alive; }
    int value;
};

TEST(PZQLists, OwningListFreesWhatItRemovesOrClears)
{
    TTracked::alive = 0;
    {
        zuv::TPZQSyncObjectList<TTracked> list(true);
        auto* a = new TTracked(1);
        EXPECT_EQ(list.Add(std::unique_ptr<TTracked>(a)), 0);
        EXPECT_EQ(list.Add(std::make_unique<TTracked>(2)), 1);
        EXPECT_EQ(list.Add(std::make_unique<TTracked>(3)), 2);
        EXPECT_EQ(TTracked::alive, 3);
        EXPECT_EQ(list.Remove(a), 0);
        EXPECT_EQ(TTracked::alive, 2);
        EXPECT_EQ(list.Remove(a), -1);
        EXPECT_EQ(list.Items(0)->value, 2);
        EXPECT_EQ(list.Items(5), nullptr);
        // The list now holds 2 and 3, so index 1 is the object with value 3. Extract passes
        // ownership to the caller, which is why Clear below does not free it.
        std::unique_ptr<TTracked> taken = list.Extract(list.Items(1));
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->value, 3);
        EXPECT_EQ(list.Count(), 1);
        list.Add(std::make_unique<TTracked>(4));
        list.Clear();
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(TTracked::alive, 1); // only the extracted one
        // Left in the list on purpose, so that the list's destructor has something to free.
        list.Add(std::make_unique<TTracked>(5));
    }
    EXPECT_EQ(TTracked::alive, 0);
}

TEST(PZQLists, NonOwningListLeavesObjectsAlone)
{
    TTracked a(1), b(2);
    {
        zuv::TPZQSyncObjectList<TTracked> list(false);
        list.Add(&a);
        list.Add(&b);
        list.Add(&a);
        EXPECT_EQ(list.Remove(&a), 0); // the first occurrence
        // Removing the first a from a, b, a leaves b, a.
        EXPECT_EQ(list.IndexOf(&a), 1);
        list.Clear();
    }
    EXPECT_EQ(TTracked::alive, 2);
}

TEST(PZQLists, LockHeldAcrossStepsIsReentrantAndExcludesOthers)
{
    zuv::TPZQSyncObjectList<TTracked> list(true);
    constexpr int kPerThread = 500;
    std::atomic<bool> go{false};
    std::thread adder(
        [&]
        {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i)
                list.Add(std::make_unique<TTracked>(i));
        });
    go = true;
    for (int round = 0; round < 50; ++round)
    {
        auto lock = list.LockList();
        const int before = list.Count();
        // Nothing can be added between these steps while the lock is held.
        std::this_thread::yield();
        list.Add(std::make_unique<TTracked>(-1)); // re-entrant
        EXPECT_EQ(list.Count(), before + 1);
        EXPECT_EQ(list.Items(before)->value, -1);
        // Each round takes out the item it added, so only the adder's 500 remain at the end.
        EXPECT_EQ(list.Remove(list.Items(before)), before);
    }
    adder.join();
    EXPECT_EQ(list.Count(), kPerThread);
}

} // namespace
