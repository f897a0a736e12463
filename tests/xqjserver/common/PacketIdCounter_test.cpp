/*
 * Checks how 16-bit packet ids are numbered across their wrap and how missing ids turn into a loss
 * estimate. The same counter type serves both directions: next() and reserve() step it for
 * outgoing ids, while generationOf() places a received id relative to the highest so far and
 * advanceTo() moves the counter up to it. The step count that advanceTo() returns feeds
 * LossWindow::advance(), and only then does markReceived() note the id by its distance behind the
 * new highest.
 */
#include "xqjserver/common/PacketIdCounter.h"

#include "xqjserver/common/LossWindow.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using xqj::LossWindow;
using xqj::PacketIdCounter;

TEST(PacketIdCounter, OutgoingIdsStartAtZeroAndWrapIntoTheNextGeneration)
{
    PacketIdCounter c;
    PacketIdCounter first = c.next();
    EXPECT_EQ(first.id, 0);
    EXPECT_EQ(first.generation, 0U);

    // next() steps first and returns the result, so from 65534 the first call gives 65535 and the
    // second gives 0, lifting generation 7 to 8.
    c.id = 65534;
    c.generation = 7;
    EXPECT_EQ(c.next().id, 65535);
    const PacketIdCounter wrapped = c.next();
    EXPECT_EQ(wrapped.id, 0);
    EXPECT_EQ(wrapped.generation, 8U);
}

TEST(PacketIdCounter, ReserveHandsOutTheFirstAndKeepsTheLast)
{
    struct Case
    {
        uint16_t before;
        uint32_t count;
        uint16_t firstId;
        uint32_t firstGeneration;
        uint16_t lastId;
        uint32_t lastGeneration;
    };
    const Case cases[] = {
        {65534, 3, 65535, 4, 1, 5}, // the split run crosses the wrap
        {65535, 3, 0, 5, 2, 5},     // the first id itself wraps
        {100, 1, 101, 4, 101, 4},
        {10, 2, 11, 4, 12, 4},
    };
    for (const Case& c : cases)
    {
        // With 65534 and a count of 3 the run is 65535, 0, 1: the caller gets 65535 in generation
        // 4 and the counter rests on 1 in generation 5.
        PacketIdCounter counter{c.before, 4};
        const PacketIdCounter first = counter.reserve(c.count);
        EXPECT_EQ(first.id, c.firstId) << c.before;
        EXPECT_EQ(first.generation, c.firstGeneration) << c.before;
        EXPECT_EQ(counter.id, c.lastId) << c.before;
        EXPECT_EQ(counter.generation, c.lastGeneration) << c.before;
    }
}

TEST(PacketIdCounter, IncomingGenerations)
{
    PacketIdCounter highest; // nothing received yet
    EXPECT_EQ(highest.generationOf(0), 0);
    EXPECT_EQ(highest.generationOf(65535), -1);
    EXPECT_EQ(highest.advanceTo(0), 1U);
    EXPECT_EQ(highest.generationOf(65535), -1); // would belong before generation 0

    // The ids climb in steps of 20000, 20000 and 25535, because a direct move from 0 to 65535
    // would be taken for one id back, as the check above shows.
    highest.advanceTo(20000);
    highest.advanceTo(40000);
    highest.advanceTo(65535);
    EXPECT_EQ(highest.id, 65535);
    EXPECT_EQ(highest.generation, 0U);
    EXPECT_EQ(highest.generationOf(0), 1);
    EXPECT_EQ(highest.advanceTo(0), 1U);
    EXPECT_EQ(highest.generation, 1U);
    EXPECT_EQ(highest.generationOf(65534), 0); // late, from before the wrap
    EXPECT_EQ(highest.generationOf(5), 1);
    EXPECT_EQ(highest.advanceTo(65534), 0U); // older ids never move it back
    EXPECT_EQ(highest.id, 0);
}

// Voice ids 0 to 20 without id 5: nothing counts until id 5 leaves the window at id 20.
TEST(LossWindow, AnIdCountsAsLostOnlyWhenItLeavesTheWindowMissing)
{
    for (bool lateArrival : {false, true})
    {
        LossWindow window;
        PacketIdCounter highest;
        float speech = 0.0F;
        float total = 0.0F;
        auto receive = [&](uint16_t id)
        {
            window.advance(highest.advanceTo(id), speech, total);
            // The distance is taken after advanceTo() has moved the highest id: 0 for a new id, 14
            // for id 5 arriving when 19 is the highest. The cast keeps it within 16 bits across a
            // wrap.
            window.markReceived(static_cast<uint16_t>(highest.id - id));
        };
        for (uint16_t id = 0; id <= 19; ++id)
        {
            if (id != 5)
                receive(id);
        }
        // The places before id 0 have left the window by now and must not count as lost.
        EXPECT_EQ(speech, 0.0F);
        if (lateArrival)
            receive(5);
        receive(20);
        EXPECT_FLOAT_EQ(speech, lateArrival ? 0.0F : 0.005F) << lateArrival;
        EXPECT_FLOAT_EQ(total, speech);
    }
}

TEST(LossWindow, AFarJumpEqualsTheStepByStepResult)
{
    // The jumps of 14, 15 and 16 lie around the point where an id leaves the window, which the
    // test above puts at 15 steps.
    for (uint32_t jump : {14U, 15U, 16U, 200U, 24575U})
    {
        LossWindow fast;
        float fastKind = 0.25F;
        float fastTotal = 0.5F;
        fast.markReceived(3);
        fast.advance(jump, fastKind, fastTotal);

        LossWindow slow;
        float slowKind = 0.25F;
        float slowTotal = 0.5F;
        slow.markReceived(3);
        for (uint32_t i = 0; i < jump; ++i)
            slow.advance(1, slowKind, slowTotal);

        // The tolerance leaves room for rounding, which adds up over as many as 24575 single
        // steps.
        EXPECT_NEAR(fastKind, slowKind, 1e-4) << jump;
        EXPECT_NEAR(fastTotal, slowTotal, 1e-4) << jump;
        // The windows agree too: the next step loses the same.
        fast.advance(1, fastKind, fastTotal);
        slow.advance(1, slowKind, slowTotal);
        EXPECT_NEAR(fastKind, slowKind, 1e-4) << jump;
    }
}

} // namespace
