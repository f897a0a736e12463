/*
 * Checks a cache that keeps client snapshots, channel snapshots and whisper recipient sets for one
 * owning thread. A miss reads the model under the server lock, while a hit takes no lock. After a
 * change, the changed ids are noted in the server's cache list under that lock; the owner drops
 * the noted snapshots when it processes its changes, and the next lookup reads the model again.
 * Recipient sets have a second, server-wide level, from which other caches copy a set once it is
 * built. The tests therefore fill the cache first, change the model, and compare the answers
 * before and after processing.
 */
#include "CacheTestSupport.h"

#include "../../common/LogCapture.h"
#include "xqjserver/common/ThreadHelper.h"

#include <chrono>
#include <future>
#include <thread>

namespace xqj::test
{
namespace
{

using namespace std::chrono_literals;

// The cache belongs to the thread that runs the test, so test bodies may process changes directly.
// The server is declared first because the cache reference is taken from it during construction.
struct CacheFixture : ::testing::Test
{
    FakeCacheOwner server;
    ChanClientsCache& cache = server.addCache(ThreadHelper::getThreadID());

    // Runs fn while another thread holds the server lock; false when fn blocked on it.
    bool runsWithoutServerLock(const std::function<void()>& fn, std::chrono::milliseconds patience = 5s)
    {
        // The first promise tells that the holder has the lock, so fn cannot slip in before it;
        // the second keeps the lock held until the outcome is known.
        std::promise<void> locked;
        std::promise<void> release;
        std::thread holder(
            [&]
            {
                std::lock_guard lock(server.getServerLock());
                locked.set_value();
                release.get_future().wait();
            });
        locked.get_future().wait();
        // Needs a thread of its own: a deferred call would not start during the timed wait and
        // would look blocked.
        auto done = std::async(std::launch::async, fn);
        const bool finished = done.wait_for(patience) == std::future_status::ready;
        // The outcome is sampled before this release. A blocked fn can go on only now, so waiting
        // for it any earlier would hang.
        release.set_value();
        holder.join();
        // fn may refer to the caller's locals, so it has to be finished before this returns.
        done.wait();
        return finished;
    }
};

TEST_F(CacheFixture, HitsAndIdZeroTakeNoLock)
{
    const uint16_t x = server.join("Xavier", 1);
    // This lookup and the one for channel 1 are misses that fill the cache while the lock is free;
    // the calls on the helper thread are then hits.
    const ClientSnapshot* snap = cache.getClient(x);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->clientId, x);
    EXPECT_EQ(snap->channelId, 1u);
    ASSERT_NE(cache.getChannel(1), nullptr);

    // Another thread may not read this cache; the check runs here on a helper thread only
    // to find out whether the call blocks. The tables are not touched concurrently.
    EXPECT_TRUE(runsWithoutServerLock(
        [&]
        {
            EXPECT_EQ(cache.getClient(0), nullptr);
            EXPECT_EQ(cache.getChannel(0), nullptr);
            EXPECT_EQ(cache.getClient(x), snap);
            EXPECT_NE(cache.getChannel(1), nullptr);
        }));
    // No client has the id x + 1, so the lookup must go to the model. Blocking is the expected
    // result here, and the short patience keeps the test from waiting the full 5 s.
    EXPECT_FALSE(runsWithoutServerLock([&] { (void)cache.getClient(uint16_t(x + 1)); }, 200ms))
        << "a miss takes the server lock";
}

TEST_F(CacheFixture, NotedEntriesAreDroppedAtTheNextProcessing)
{
    const uint16_t x = server.join("Xavier", 1);
    const uint64_t room = server.createChannel(0, "Room");
    // Both snapshots have to be cached before the move, or there would be nothing stale to see
    // below.
    ASSERT_EQ(cache.getClient(x)->channelId, 1u);
    ASSERT_EQ(cache.getChannel(1)->clientIds, std::set<uint16_t>{x});

    {
        std::lock_guard lock(server.getServerLock());
        ASSERT_EQ(server.model->moveClient(x, room), ERROR_ok);
    }
    cache.processChangesIfDirty();
    EXPECT_EQ(cache.getClient(x)->channelId, 1u) << "stale until the move is noted";

    {
        std::lock_guard lock(server.getServerLock());
        // Client x and its old channel are noted because both snapshots name the old state. The
        // new room has not been looked up yet, so it needs no note.
        server.getChanClientsCacheList().noteClient(x);
        server.getChanClientsCacheList().noteChannel(1);
    }
    EXPECT_EQ(cache.getClient(x)->channelId, 1u) << "still stale before the owner processes its notes";
    cache.processChangesIfDirty();
    EXPECT_EQ(cache.getClient(x)->channelId, room);
    EXPECT_TRUE(cache.getChannel(1)->clientIds.empty());

    // delClient notes the client itself; afterwards the id is dead and nothing is cached.
    {
        std::lock_guard lock(server.getServerLock());
        server.model->delClient(x);
    }
    cache.processChangesIfDirty();
    EXPECT_EQ(cache.getClient(x), nullptr);
    EXPECT_EQ(cache.getClient(x), nullptr);

    // A deleted channel is noted by the model too.
    ASSERT_NE(cache.getChannel(room), nullptr);
    {
        std::lock_guard lock(server.getServerLock());
        ASSERT_EQ(server.model->deleteChannel(room), ERROR_ok);
    }
    cache.processChangesIfDirty();
    EXPECT_EQ(cache.getChannel(room), nullptr);
}

TEST_F(CacheFixture, PastItsBoundOfNotesTheOwnerDropsTheWholeTable)
{
    const uint16_t x = server.join("Xavier", 1);
    const uint64_t room = server.createChannel(0, "Room");
    ASSERT_EQ(cache.getClient(x)->channelId, 1u);
    ASSERT_EQ(cache.getChannel(1)->clientIds, std::set<uint16_t>{x});
    cache.processChangesIfDirty();

    // X moves, but what is noted is a crowd of other ids, more than the cache keeps: its notes
    // go, and with them every snapshot at the next processing, X's and its old channel's too.
    {
        std::lock_guard lock(server.getServerLock());
        ASSERT_EQ(server.model->moveClient(x, room), ERROR_ok);
        // Runs MAX_NOTED + 1 times, one more than the bound for clients and for channels alike.
        // The ids start at 1000 to stay clear of x and channel 1; the bound must stay small enough
        // that 1000 + i fits in 16 bits, or the ids would wrap round to low ones.
        for (size_t i = 0; i <= ChanClientsCache::MAX_NOTED; ++i)
        {
            server.getChanClientsCacheList().noteClient(static_cast<uint16_t>(1000 + i));
            server.getChanClientsCacheList().noteChannel(1000 + i);
        }
        EXPECT_EQ(cache.getNotedCount(), 0u) << "nothing more is kept once the whole table is to go";
    }
    cache.processChangesIfDirty();
    EXPECT_EQ(cache.getClient(x)->channelId, room);
    // Channel 1 was not noted either, so its fresh, empty member set shows that channel snapshots
    // went along with the clients.
    EXPECT_TRUE(cache.getChannel(1)->clientIds.empty());

    // Afterwards the cache notes single ids again.
    {
        std::lock_guard lock(server.getServerLock());
        server.getChanClientsCacheList().noteClient(x);
    }
    EXPECT_EQ(cache.getNotedCount(), 1u);
}

TEST_F(CacheFixture, ClientTableFollowsTheClientLimit)
{
    EXPECT_EQ(cache.getClientTableCapacity(), 256);
    struct Step
    {
        int32_t maxClients;
        int32_t capacity;
    };
    // The order matters, as each step starts from the table the last one left. 100 clients give
    // 100 * 8 = 800 slots, and 10000 would give 80000 but stop at 65536, one for each 16-bit id.
    // 40 leaves the initial 256 alone, and 32 after 0 shows that a table can come back from
    // nothing.
    const Step steps[] = {{40, 256}, {100, 800}, {10000, 65536}, {0, 0}, {32, 256}};
    for (const Step& s : steps)
    {
        const int32_t before = cache.getClientTableCapacity();
        {
            std::lock_guard lock(server.getServerLock());
            server.getChanClientsCacheList().resizeClientTables(s.maxClients);
        }
        EXPECT_EQ(cache.getClientTableCapacity(), before) << "applied by the owner thread only";
        cache.processChangesIfDirty();
        EXPECT_EQ(cache.getClientTableCapacity(), s.capacity) << s.maxClients;
    }

    // Ids beyond a shrunk table are still found through the overflow map.
    std::vector<uint16_t> ids;
    for (int i = 0; i < 40; ++i)
        ids.push_back(server.join(std::string("c").append(std::to_string(i)), 1));
    // Caches all 40 clients first, so that the shrinking meets a filled table.
    for (uint16_t id : ids)
        ASSERT_NE(cache.getClient(id), nullptr);
    {
        std::lock_guard lock(server.getServerLock());
        server.getChanClientsCacheList().resizeClientTables(1);
    }
    cache.processChangesIfDirty();
    // One client gives 8 slots, so at least 32 of the 40 ids must be found outside the table.
    EXPECT_EQ(cache.getClientTableCapacity(), 8);
    for (uint16_t id : ids)
    {
        const ClientSnapshot* snap = cache.getClient(id);
        ASSERT_NE(snap, nullptr);
        EXPECT_EQ(snap->clientId, id);
    }
}

TEST_F(CacheFixture, WhisperModes)
{
    // A > B > C, A > D, and E at the top; one client in each, two in B.
    const uint64_t a = server.createChannel(0, "A");
    const uint64_t b = server.createChannel(a, "B");
    const uint64_t c = server.createChannel(b, "C");
    const uint64_t d = server.createChannel(a, "D");
    const uint64_t e = server.createChannel(0, "E");
    const uint16_t inA = server.join("inA", a);
    const uint16_t inB1 = server.join("inB1", b);
    const uint16_t inB2 = server.join("inB2", b);
    const uint16_t inC = server.join("inC", c);
    const uint16_t inD = server.join("inD", d);
    const uint16_t inE = server.join("inE", e);
    const uint16_t inDefault = server.join("inDefault", 1);

    struct Case
    {
        const char* what;
        uint8_t mode;
        uint64_t channel;
        // What the first call returns: true when it had to build the set. False means either that
        // the key named nothing or, on a repeated call, that a stored set was copied.
        bool built;
        RecipientSet expected;
    };
    // The keys all differ, so no case finds a set stored by an earlier one. Mode 5 from C climbs
    // over B to A and then takes A with all below it, D included. An existing channel with nothing
    // below it still yields a set, though an empty one; a missing parent yields none.
    const Case cases[] = {
        {"0: every client", 0, 0, true, {inA, inB1, inB2, inC, inD, inE, inDefault}},
        {"1: the channel", 1, b, true, {inB1, inB2}},
        {"2: the parent", 2, c, true, {inB1, inB2}},
        {"2: top level has no parent", 2, a, false, {}},
        {"3: every ancestor", 3, c, true, {inA, inB1, inB2}},
        {"4: channel and below", 4, b, true, {inB1, inB2, inC}},
        {"5: top ancestor and below", 5, c, true, {inA, inB1, inB2, inC, inD}},
        {"5: a top-level channel", 5, e, true, {inE}},
        {"6: below only", 6, a, true, {inB1, inB2, inC, inD}},
        {"6: nothing below", 6, c, true, {}},
        {"7: unknown mode", 7, a, false, {}},
        {"1: unknown channel", 1, 4242, false, {}},
    };
    for (const Case& k : cases)
    {
        const WhisperTargetKey key{MatchingGroup, k.mode, 99, k.channel};
        // 60000 stands for an id the caller collected earlier; no client here has it.
        RecipientSet out{60000};
        EXPECT_EQ(cache.getTargetClients(key, out), k.built) << k.what;
        RecipientSet expected = k.expected;
        expected.insert(60000); // the call adds to what the caller had
        EXPECT_EQ(out, expected) << k.what;
        if (!k.built)
            continue;
        // Cached now, the empty set included.
        RecipientSet again;
        EXPECT_FALSE(cache.getTargetClients(key, again)) << k.what;
        EXPECT_EQ(again, k.expected) << k.what;
    }
    // Nothing is cached for keys that named nothing.
    EXPECT_EQ(cache.getTargetSetCount(), 9u);
    EXPECT_EQ(server.targetSets.size(), 9u);

    // The server's group filter applies.
    RecipientSet out;
    // No client passes the filter for group 1. The set is still built, so the call returns true
    // and adds nothing.
    EXPECT_TRUE(cache.getTargetClients(WhisperTargetKey{1, 1, 0, b}, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(cache.getTargetClients(WhisperTargetKey{1, 0, 0, 0}, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(CacheFixture, RecipientSetsAreSharedAndDropped)
{
    const uint16_t x = server.join("Xavier", 1);
    // Registered for the same thread, so this test may process the changes of both caches.
    ChanClientsCache& other = server.addCache(ThreadHelper::getThreadID());
    const WhisperTargetKey key{MatchingGroup, 1, 0, 1};
    RecipientSet out;
    EXPECT_TRUE(cache.getTargetClients(key, out));
    out.clear();
    EXPECT_FALSE(other.getTargetClients(key, out)) << "copied from the server-wide set";
    EXPECT_EQ(out, RecipientSet{x});

    const uint16_t y = server.join("Yvonne", 1);
    out.clear();
    EXPECT_FALSE(cache.getTargetClients(key, out));
    EXPECT_EQ(out, RecipientSet{x}) << "kept until the sets are dropped";

    server.dropAllTargetSets();
    // Dropping the sets reaches a cache's own copies at its next processing, so both caches have
    // to process.
    cache.processChangesIfDirty();
    other.processChangesIfDirty();
    EXPECT_EQ(cache.getTargetSetCount(), 0u);
    out.clear();
    // The roles are swapped: this time the other cache builds the set and the first one copies it.
    EXPECT_TRUE(other.getTargetClients(key, out));
    EXPECT_EQ(out, (RecipientSet{x, y}));
    out.clear();
    EXPECT_FALSE(cache.getTargetClients(key, out));
    EXPECT_EQ(out, (RecipientSet{x, y}));
}

TEST_F(CacheFixture, OnlyTheOwnerThreadProcessesChanges)
{
    // Turns the failed assertion into an exception the test can catch, so it must be in place
    // before the call.
    xqjtest::CriticalThrows throws;
    xqjtest::LogCapture log;
    ChanClientsCache& foreign = server.addCache(ThreadHelper::getThreadID() + 1);
    EXPECT_THROW(foreign.processChanges(), xqjtest::CriticalThrows::Ended);
    // The expected text quotes the asserted expression, so renaming the member or the method
    // changes it.
    EXPECT_EQ(log.count("Assertion \"m_ThreadID == ThreadHelper::getThreadID()\" failed"), 1u);
}

} // namespace
} // namespace xqj::test
