#include "xqjserver/common/ClientIdTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace xqj
{
namespace
{

using Table = ClientIdTable<std::unique_ptr<int>>;

void fill(Table& t, const std::vector<uint16_t>& ids)
{
    for (uint16_t id : ids)
        t.set(id, std::make_unique<int>(id));
}

void expectAll(const Table& t, const std::vector<uint16_t>& ids)
{
    for (uint16_t id : ids)
    {
        ASSERT_NE(t.find(id), nullptr) << "id " << id;
        EXPECT_EQ(*t.find(id), id);
    }
}

TEST(ClientIdTable, CapacityFollowsClientCountWithHysteresis)
{
    struct Step
    {
        int64_t request;
        int32_t capacity;
    };
    // Starts at 32 clients = 256 slots; each row is applied after the previous one.
    const Step steps[] = {
        {40, 256},                                   // 320 lies within half and double: kept
        {100, 800},                                  // beyond double: rebuilt
        {51, 800},                                   // 408 > 400: kept
        {50, 400},                                   // 400 is not above half: rebuilt
        {10000, 65536},                              // clamped to one slot per 16-bit id
        {1 << 30, 65536}, {int64_t(1) << 40, 65536}, // would overflow 32 bits
        {0, 0},           {-5, 0},
        {1, 8},
    };
    Table t;
    t.resize(32);
    EXPECT_EQ(t.capacity(), 256);
    for (const Step& s : steps)
    {
        t.resize(s.request);
        EXPECT_EQ(t.capacity(), s.capacity) << "request " << s.request;
    }
}

TEST(ClientIdTable, EntriesSurviveGrowAndShrink)
{
    Table t;
    t.resize(4); // 32 slots
    const std::vector<uint16_t> ids{1, 5, 31, 32, 200, 4000, 65535};
    fill(t, ids);
    EXPECT_EQ(t.overflowSize(), 4u);
    EXPECT_EQ(t.maxIndex(), 31);

    t.resize(100); // 800 slots: 32 and 200 move into the array
    EXPECT_EQ(t.overflowSize(), 2u);
    EXPECT_EQ(t.maxIndex(), 200);
    expectAll(t, ids);

    t.resize(2); // 16 slots: everything from 31 up goes to the overflow map
    EXPECT_EQ(t.capacity(), 16);
    EXPECT_EQ(t.maxIndex(), 5);
    EXPECT_EQ(t.overflowSize(), 5u);
    expectAll(t, ids);

    t.resize(0); // no array at all
    expectAll(t, ids);
    EXPECT_EQ(t.find(2), nullptr);
    EXPECT_EQ(t.size(), ids.size()) << "moved, not counted again";

    std::vector<uint16_t> seen;
    t.forEach(
        [&](uint16_t id, int* p)
        {
            EXPECT_EQ(*p, id);
            seen.push_back(id);
        });
    EXPECT_EQ(seen, ids);
}

TEST(ClientIdTable, SetFindEraseOnBothSidesOfTheCapacity)
{
    Table t;
    t.resize(1); // 8 slots
    EXPECT_EQ(t.find(0), nullptr);
    EXPECT_EQ(t.find(9), nullptr);
    EXPECT_EQ(t.findEntry(3), nullptr);

    fill(t, {3, 9});
    fill(t, {3}); // replaced, not added
    EXPECT_EQ(t.size(), 2u);
    ASSERT_NE(t.findEntry(3), nullptr);
    EXPECT_EQ(**t.findEntry(9), 9);

    auto out = t.erase(3);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 3);
    EXPECT_EQ(t.find(3), nullptr);
    EXPECT_EQ(t.maxIndex(), 3); // not lowered by an erase
    EXPECT_EQ(*t.erase(9), 9);
    EXPECT_EQ(t.overflowSize(), 0u);
    EXPECT_FALSE(t.erase(9));
    EXPECT_EQ(t.size(), 0u);

    fill(t, {2, 12});
    t.set(2, nullptr); // emptied by a set
    EXPECT_EQ(t.size(), 1u);
    t.clear();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.find(2), nullptr);
    EXPECT_EQ(t.find(12), nullptr);
    EXPECT_EQ(t.capacity(), 8);
}

TEST(ClientIdTable, WorksWithRawAndSharedPointers)
{
    int a = 1;
    ClientIdTable<int*> raw;
    raw.set(70, &a);
    EXPECT_EQ(raw.find(70), &a);

    ClientIdTable<std::shared_ptr<int>> shared;
    shared.resize(32);
    auto p = std::make_shared<int>(7);
    shared.set(7, p);
    EXPECT_EQ(p.use_count(), 2);
    std::shared_ptr<int> copy = *shared.findEntry(7);
    EXPECT_EQ(copy.get(), p.get());
}

} // namespace
} // namespace xqj
