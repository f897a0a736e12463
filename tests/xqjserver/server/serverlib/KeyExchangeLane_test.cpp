#include "xqjserver/server/serverlib/KeyExchangeLane.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

// The lane on threads of the test's own: jobs that block until the test lets them go show how
// many run at once and who runs what was queued.

namespace
{

using namespace xqj;

TEST(KeyExchangeLane, PlacesAreHalfThePoolOrOfTheCoresWhenFewerAndAtLeastOne)
{
    struct Case
    {
        uint64_t workers;
        uint64_t cores;
        size_t places;
    };
    const std::vector<Case> cases = {{1, 8, 1},    {2, 8, 1}, {3, 8, 1}, {4, 8, 2},  {5, 8, 2},
                                     {30, 64, 15}, {5, 2, 1}, {5, 1, 1}, {30, 8, 4}, {5, 0, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(KeyExchangeLane::placesForPool(c.workers, c.cores), c.places)
            << c.workers << " workers, " << c.cores << " cores";
}

TEST(KeyExchangeLane, AtMostItsPlacesRunAtOnceAndTheyRunWhatWaitedInOrder)
{
    KeyExchangeLane lane(2, 2);
    // Each job in the lane holds its place until the test lets it go, one at a time: two workers
    // let go together would run the queued jobs side by side, in either order.
    std::vector<std::promise<void>> release(2);
    std::vector<std::promise<void>> started(2);
    std::vector<std::thread::id> ranOn(4);
    std::vector<int> order;
    std::mutex orderLock; // guards order

    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i)
        workers.emplace_back(
            [&, i, released = release[i].get_future()]
            {
                EXPECT_TRUE(lane.submit(
                    [&, i]
                    {
                        ranOn[i] = std::this_thread::get_id();
                        started[i].set_value();
                        released.wait();
                    }));
            });
    for (auto& s : started)
        s.get_future().wait();

    // Both places are taken: these wait, the calling thread goes on, and a third finds no room.
    for (int i = 2; i < 4; ++i)
        EXPECT_TRUE(lane.submit(
            [&, i]
            {
                ranOn[i] = std::this_thread::get_id();
                std::lock_guard lock(orderLock);
                order.push_back(i);
            }));
    EXPECT_EQ(lane.queued(), 2u);
    bool refusedRan = false;
    EXPECT_FALSE(lane.submit([&] { refusedRan = true; }));

    // The first worker let go runs the queue, first come first, before it leaves the lane.
    release[0].set_value();
    workers[0].join();
    EXPECT_EQ(lane.queued(), 0u);
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    for (int i = 2; i < 4; ++i)
        EXPECT_TRUE(ranOn[i] == ranOn[0]) << "queued job " << i << " ran outside the lane";
    release[1].set_value();
    workers[1].join();
    EXPECT_EQ(order.size(), 2u);
    EXPECT_FALSE(refusedRan);
    EXPECT_EQ(lane.peakRunning(), 2u);
}

TEST(KeyExchangeLane, AJobThatThrowsGivesItsPlaceBack)
{
    KeyExchangeLane lane(1, 4);
    EXPECT_TRUE(lane.submit([] { throw std::runtime_error("broken key"); }));
    // The one place is free again: the next job runs at once, on the calling thread.
    std::thread::id ranOn;
    EXPECT_TRUE(lane.submit([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(lane.queued(), 0u);
}

} // namespace
