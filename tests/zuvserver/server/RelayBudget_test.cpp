#include "zuvserver/server/RelayBudget.h"

#include <gtest/gtest.h>

using namespace zuv;

namespace
{

constexpr uint64_t Start = 5000000; // microseconds
constexpr size_t Largest = 1424;

// How many of count datagrams of size bytes, sent at once at time now, the budget lets through.
int Passed(TRelayBudget& b, int count, size_t size, uint64_t now)
{
    int passed = 0;
    for (int i = 0; i < count; ++i)
        passed += b.Take(size, now) ? 1 : 0;
    return passed;
}

} // namespace

// A game's traffic, bursts included, within the rate never loses a datagram, however
// long it goes on.
TEST(RelayBudget, TrafficWithinTheRateIsNeverDropped)
{
    struct
    {
        const char* what;
        int burst;        // datagrams sent at once
        uint64_t everyUs; // between bursts
    } const cases[] = {
        {"steady at the rate", 1, 10000},
        {"bursts of the whole allowance", 50, 500000},
        {"bursts of 10 every 100 ms", 10, 100000},
    };
    for (const auto& c : cases)
    {
        TRelayBudget b;
        b.Configure(100, 100000, 500, Largest, Start); // burst allowance: 50 datagrams, 50,000 bytes
        int lost = 0;
        for (uint64_t t = Start; t < Start + 60000000; t += c.everyUs)
            lost += c.burst - Passed(b, c.burst, 900, t);
        EXPECT_EQ(lost, 0) << c.what;
    }
}

// Over the rate, the burst allowance passes at once and then exactly the rate does;
// a long silence refills no more than the allowance.
TEST(RelayBudget, TheExcessIsDroppedAndTheBudgetRefills)
{
    TRelayBudget b;
    b.Configure(100, 0, 500, Largest, Start);
    EXPECT_EQ(Passed(b, 80, 64, Start), 50);
    EXPECT_EQ(Passed(b, 80, 64, Start + 100000), 10);
    // Ten seconds at twice the rate: the rate's worth goes through.
    int passed = 0;
    for (uint64_t t = Start + 105000; t <= Start + 10100000; t += 5000)
        passed += Passed(b, 1, 64, t);
    EXPECT_EQ(passed, 1000);
    EXPECT_EQ(Passed(b, 200, 64, Start + 3600000000ull), 50);
    // A clock that steps back gives nothing.
    EXPECT_EQ(Passed(b, 10, 64, Start), 0);
}

// The byte budget refuses what it cannot afford without taking it, so a smaller
// datagram still fits; the datagram budget is spent by both.
TEST(RelayBudget, BytesAndDatagramsAreBothLimited)
{
    TRelayBudget b;
    b.Configure(1000, 100000, 100, Largest, Start); // 100 datagrams, 10,000 bytes at once
    EXPECT_EQ(Passed(b, 30, 512, Start), 19);       // 9,728 bytes
    EXPECT_TRUE(b.Take(200, Start));
    EXPECT_FALSE(b.Take(200, Start));
    EXPECT_EQ(Passed(b, 200, 0, Start), 80); // the datagrams left of 100

    // An allowance smaller than the largest datagram still lets one through.
    TRelayBudget tiny;
    tiny.Configure(0, 1000, 1, Largest, Start);
    EXPECT_TRUE(tiny.Take(Largest, Start));
    EXPECT_FALSE(tiny.Take(1, Start));

    // No limit at all.
    TRelayBudget none;
    none.Configure(0, 0, 500, Largest, Start);
    EXPECT_EQ(Passed(none, 100000, Largest, Start), 100000);
}
