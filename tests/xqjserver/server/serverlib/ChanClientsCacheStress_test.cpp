// Several worker threads read their own caches while another thread changes the model
// under the server lock, as the virtual server does. Meant to run under ThreadSanitizer
// too (ZUV_TSAN=ON).
#include "CacheTestSupport.h"

#include "xqjserver/common/ThreadHelper.h"

#include <atomic>
#include <random>
#include <thread>

namespace xqj::test
{
namespace
{

// Each reader thread owns one cache and reads it in a loop, while the test's own thread makes the
// changes. The checks compare values that belong together, such as a snapshot's id and the id
// asked for; they do not expect the newest state.
TEST(ChanClientsCacheStress, ReadersSeeConsistentSnapshotsWhileTheModelChanges)
{
    constexpr int Readers = 4;
    constexpr int WriterSteps = 1500;
    constexpr uint16_t MaxClientId = 64;

    FakeCacheOwner server;
    std::vector<uint64_t> channels{1};
    channels.push_back(server.createChannel(0, "A"));
    channels.push_back(server.createChannel(channels.back(), "B"));
    channels.push_back(server.createChannel(channels.back(), "C"));
    for (int i = 0; i < 10; ++i)
        server.join("seed" + std::to_string(i), channels[i % channels.size()]);

    std::atomic<int> registered{0};
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < Readers; ++r)
    {
        readers.emplace_back(
            [&, r]
            {
                ChanClientsCache* cache = nullptr;
                {
                    // The cache is registered under the id of the thread that will use it, because
                    // processing changes asserts that the caller is the owner. The pointer
                    // outlives the lock, so adding further caches must not move this one.
                    std::lock_guard lock(server.getServerLock());
                    cache = &server.addCache(ThreadHelper::getThreadID());
                }
                ++registered;
                std::mt19937 rng(100 + r);
                while (!stop.load())
                {
                    // Comes before the lookups, since the pass below holds pointers into the cache
                    // and processing drops noted snapshots.
                    cache->processChangesIfDirty();
                    for (uint16_t id = 1; id <= MaxClientId; ++id)
                    {
                        const ClientSnapshot* client = cache->getClient(id);
                        if (client == nullptr)
                            continue;
                        ASSERT_EQ(client->clientId, id);
                        ASSERT_NE(client->channelId, 0u);
                        // May be null: the client's snapshot can be older than the deletion of its
                        // channel.
                        if (const ChannelSnapshot* channel = cache->getChannel(client->channelId))
                        {
                            ASSERT_EQ(channel->channelId, client->channelId);
                        }
                        ++lookups;
                    }
                    // Modes run from 0 to 7 and channels from 0 to 11, so an unknown mode and
                    // channels that do not exist are asked for too.
                    const WhisperTargetKey key{MatchingGroup, uint8_t(rng() % 8), 0, rng() % 12};
                    RecipientSet out;
                    (void)cache->getTargetClients(key, out);
                    ASSERT_EQ(out.count(0), 0u);
                }
            });
    }
    // Waits without the server lock, which the readers need to register. The changes start once
    // all caches are in the list, so none misses a note.
    while (registered.load() < Readers)
        std::this_thread::yield();

    std::mt19937 rng(7);
    int names = 0;
    for (int step = 0; step < WriterSteps; ++step)
    {
        // Held for the whole step, so a reader's miss cannot fill its cache between a change and
        // its notes.
        std::lock_guard lock(server.getServerLock());
        ChanClients& model = *server.model;
        ChanClientsCacheList& notes = server.getChanClientsCacheList();
        std::vector<uint16_t> clients;
        model.getClientIDList(clients);
        std::vector<uint64_t> ids;
        model.getChannelIDList(ids);
        const uint64_t someChannel = ids[rng() % ids.size()];
        switch (rng() % 7)
        {
        case 0:
        case 1:
            if (clients.size() < MaxClientId / 2)
                server.join(std::string("n").append(std::to_string(names++)), someChannel);
            break;
        case 2:
            if (!clients.empty())
                model.delClient(clients[rng() % clients.size()]);
            break;
        case 3:
            if (!clients.empty())
            {
                const uint16_t id = clients[rng() % clients.size()];
                // Read before the move, as afterwards the client names its new channel. A move
                // outdates the client's snapshot and the member sets of both channels, hence the
                // three notes.
                const uint64_t from = model.findClient(id)->getChannelID();
                if (model.moveClient(id, someChannel) == ERROR_ok)
                {
                    notes.noteClient(id);
                    notes.noteChannel(from);
                    notes.noteChannel(someChannel);
                }
            }
            break;
        case 4:
            if (ids.size() < 10)
                server.createChannel(someChannel, "ch" + std::to_string(names++));
            else
                (void)model.deleteChannel(someChannel);
            break;
        case 5:
            server.dropAllTargetSets();
            break;
        case 6:
            // Limits from 1 to 40 resize tables that are in use; the owner applies the new size at
            // its next processing.
            notes.resizeClientTables(int32_t(1 + rng() % 40));
            break;
        }
    }
    // Must come before the joins, or the readers would not leave their loops. They hold references
    // to locals of this test, so they have to end before it returns.
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_GT(lookups.load(), 0);
}

} // namespace
} // namespace xqj::test
