/*
 * Checks how client ids are hidden and shown again in a set that can be built two ways. A set
 * built from a list of ids refuses to hide others, while one built from a capacity takes new ids
 * and can start from an earlier set. The size arithmetic for growing is checked on its own,
 * without a set.
 */
#include "xqjserver/common/UnseenClients.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{

TEST(UnseenClients, AChannelsViewHidesItsIdsUntilEachIsShown)
{
    xqj::UnseenClients view({3, 70, 900});
    EXPECT_TRUE(view.hides(70));
    EXPECT_FALSE(view.hides(71));
    EXPECT_FALSE(view.hide(71)) << "a channel's view never hides another";
    view.show(70);
    view.show(71);
    EXPECT_FALSE(view.hides(70));
    EXPECT_TRUE(view.hides(3));
    EXPECT_TRUE(view.hides(900));
}

TEST(UnseenClients, ACatchUpsSetHidesEachIdItIsGivenBelowItsCapacityAndKeepsThemWhenMadeBigger)
{
    // Capacity rounds up to whole words of 64 ids; an id past it is refused, not wrapped onto
    // another. A bigger set made from it hides what it hid, and may hide further ids.
    xqj::UnseenClients small(65, nullptr);
    ASSERT_EQ(small.capacity(), 128U);
    EXPECT_FALSE(small.hides(0));
    for (const uint16_t id : {0, 63, 64, 127})
    {
        EXPECT_TRUE(small.hide(id)) << id;
        EXPECT_TRUE(small.hides(id)) << id;
    }
    EXPECT_FALSE(small.hides(1));
    EXPECT_FALSE(small.hides(126));
    EXPECT_FALSE(small.hide(128));
    EXPECT_FALSE(small.hides(128));
    // Ids 0 and 63 are the lowest and highest bits of the first word; 64 and 127 fall in the
    // second.
    EXPECT_EQ(small.word(0), uint64_t{1} | uint64_t{1} << 63);
    small.show(63);
    EXPECT_FALSE(small.hides(63));
    EXPECT_TRUE(small.hides(0));

    xqj::UnseenClients bigger(65536, &small);
    EXPECT_EQ(bigger.capacity(), 65536U);
    for (const uint16_t id : {0, 64, 127})
        EXPECT_TRUE(bigger.hides(id)) << id;
    // 63 was shown before the copy, so the bigger set must not bring it back.
    EXPECT_FALSE(bigger.hides(63));
    EXPECT_TRUE(bigger.hide(65535));
    EXPECT_TRUE(bigger.hides(65535));
    EXPECT_FALSE(small.hides(65535));
}

TEST(UnseenClients, ACatchUpsSetGrowsToTwiceItsCapacityOrToTheIdButNeverPastTheIds)
{
    // The result is the larger of twice the capacity and id + 1, capped at 65536: 128 with id 1000
    // gives max(256, 1001) = 1001.
    EXPECT_EQ(xqj::UnseenClients::grownCapacity(0, 5), 6U);
    EXPECT_EQ(xqj::UnseenClients::grownCapacity(128, 130), 256U);
    EXPECT_EQ(xqj::UnseenClients::grownCapacity(128, 1000), 1001U);
    EXPECT_EQ(xqj::UnseenClients::grownCapacity(40000, 40100), 65536U) << "8 KiB at most";
    EXPECT_EQ(xqj::UnseenClients::grownCapacity(0, 65535), 65536U);
}

} // namespace
