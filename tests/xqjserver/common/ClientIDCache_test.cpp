/*
 * Drives the per-identity client cache through the model, never by direct writes: clients join
 * with a chosen identity, are renamed or leave, and the tests read the result through a const
 * reference to the cache. An entry with a client ID and removal time 0 stands for a connected
 * client; one with client ID 0 and a removal time stands for a gone one. Time moves only when a
 * test advances the manual clock, so removal times and sweeps are exact to the second.
 */
#include "ModelTestSupport.h"

namespace xqj::test
{
namespace
{

using ClientIDCacheTest = ModelFixture;

// Overwrites the identity that clientVars derives from the nickname, so that several nicknames can
// share one identity.
Variables withIdentity(const std::string& nickname, const std::string& uid)
{
    Variables v = clientVars(nickname);
    (void)v.setAsString(CLIENT_UNIQUE_IDENTIFIER, uid);
    return v;
}

TEST_F(ClientIDCacheTest, ReconnectReplacesTheGoneEntryOfTheSameIdentity)
{
    const ClientIDCache& cache = model->getClientIDCache();
    ErrorCode error = 0;
    const uint16_t x = model->addClient(1, withIdentity("Xavier", "U"), error);
    ASSERT_EQ(cache.getEntries("U").size(), 1u);
    EXPECT_EQ(cache.getEntries("U")[0].clientID, x);
    EXPECT_EQ(cache.getEntries("U")[0].removalTime, 0);

    model->delClient(x);
    ASSERT_EQ(cache.getEntries("U").size(), 1u);
    EXPECT_EQ(cache.getEntries("U")[0].clientID, 0u);
    // The clock has not been advanced yet, so the removal time is the second at which the manual
    // clock stands from the start.
    EXPECT_EQ(cache.getEntries("U")[0].removalTime, 1'700'000'000);

    const uint16_t y = model->addClient(1, withIdentity("Yvonne", "U"), error);
    auto entries = cache.getEntries("U");
    ASSERT_EQ(entries.size(), 1u) << "the gone entry of X is dropped at once";
    EXPECT_EQ(entries[0].clientID, y);
    EXPECT_EQ(entries[0].nickname, "Yvonne");

    // The rename has to reach the cache entry too, not just the client's own record.
    Variables rename = clientChanges();
    (void)rename.setAsString(CLIENT_NICKNAME, "Yves");
    ASSERT_EQ(model->editClient(y, rename), ERROR_ok);
    EXPECT_EQ(cache.getEntries("U")[0].nickname, "Yves");

    // Two connected clients of one identity keep both entries.
    const uint16_t z = model->addClient(1, withIdentity("Zoe", "U"), error);
    EXPECT_EQ(cache.getEntries("U").size(), 2u);
    model->delClient(z);
    // Zoe leaves no gone entry behind, because Yvonne still holds the identity: a gone entry and a
    // connected one of the same identity do not stay side by side.
    entries = cache.getEntries("U");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].clientID, y);
}

TEST_F(ClientIDCacheTest, SweepRunsOncePerMinuteAndDropsEntriesGoneHalfAnHour)
{
    const ClientIDCache& cache = model->getClientIDCache();
    ErrorCode error = 0;
    const uint16_t keeper = model->addClient(1, withIdentity("Keeper", "K"), error);
    const uint16_t early = model->addClient(1, withIdentity("Early", "E"), error);
    model->delClient(early);
    // Spaces the two departures 100 s apart, so that one sweep can find Early past the 1800 s
    // limit and Later still within it.
    ManualClocks::advanceSeconds(100);
    const uint16_t late = model->addClient(1, withIdentity("Later", "L"), error);
    model->delClient(late);
    ASSERT_EQ(cache.size(), 3u);

    // The first sweep can run 60 s after construction at the earliest, then once a minute.
    ManualClocks::advanceSeconds(1800 - 100 - 1); // 1799 s after construction
    // Resetting an idle time is what gives the model its chance to sweep here. This sweep drops
    // nothing, but it starts the minute that the next two steps measure.
    ASSERT_EQ(model->resetClientIdleTime(keeper), ERROR_ok);
    EXPECT_EQ(cache.size(), 3u) << "E has been gone 1799 s";

    ManualClocks::advanceSeconds(59);
    ASSERT_EQ(model->resetClientIdleTime(keeper), ERROR_ok);
    EXPECT_EQ(cache.size(), 3u) << "59 s after the previous sweep: nothing runs";

    // Now 1859 s after the start: Early has been gone 1859 s and goes, Later has been gone 1759 s
    // and stays.
    ManualClocks::advanceSeconds(1);
    ASSERT_EQ(model->resetClientIdleTime(keeper), ERROR_ok);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.getEntries("E").empty());
    EXPECT_EQ(cache.getEntries("L").size(), 1u);
    EXPECT_EQ(cache.getEntries("K").size(), 1u);
    EXPECT_EQ(model->resetClientIdleTime(999), 0x0200u);
}

TEST_F(ClientIDCacheTest, KeepsTheNewestGoneEntriesUpToItsBound)
{
    const ClientIDCache& cache = model->getClientIDCache();
    ErrorCode error = 0;
    (void)model->addClient(1, withIdentity("Keeper", "K"), error);
    // The ASSERT inside leaves the lambda only, so a failed join skips its delClient while the
    // test itself runs on.
    const auto comeAndGo = [&](const std::string& uid)
    {
        const uint16_t id = model->addClient(1, withIdentity("Guest", uid), error);
        ASSERT_NE(id, 0u) << uid;
        model->delClient(id);
    };
    constexpr size_t bound = ClientIDCache::MaxGoneEntries;
    // Two guests more than the bound push out G0 and G1. The clock stands still, so all removal
    // times are equal and only the order of leaving can tell which entry is oldest.
    for (size_t i = 0; i < bound + 2; ++i)
        comeAndGo('G' + std::to_string(i));
    EXPECT_EQ(cache.size(), bound + 1) << "the bound's gone entries and the connected one";
    EXPECT_TRUE(cache.getEntries("G0").empty());
    EXPECT_TRUE(cache.getEntries("G1").empty());
    EXPECT_EQ(cache.getEntries("G2").size(), 1u);
    EXPECT_EQ(cache.getEntries("K").size(), 1u) << "a connected client's entry is never evicted";

    // An identity that comes back replaces its gone entry; the order of the rest holds.
    comeAndGo("G2");
    comeAndGo("N");
    EXPECT_EQ(cache.size(), bound + 1);
    EXPECT_EQ(cache.getEntries("G2").size(), 1u) << "gone again just now";
    EXPECT_TRUE(cache.getEntries("G3").empty()) << "the oldest gone entry left";
    EXPECT_EQ(cache.getEntries("G4").size(), 1u);
}

} // namespace
} // namespace xqj::test
