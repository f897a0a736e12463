#include "tests/xqjserver/server/serverlib/SendQueueTestSupport.h"

#include "xqjserver/common/Channel.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The login's channel list against the real server, as the test voice client sees it: it comes
// in pieces as the client takes it, so that a login that stops taking holds its window and a
// piece; a slow login gets all of it, a true view of the server while channels are made, edited,
// moved and deleted meanwhile; and logins that stop taking do not cost a slow one its connection.

namespace
{

using namespace xqjtest;
using namespace std::chrono_literals;

// The channels as a client that believes what it is told knows them, with every text that
// names a channel it was not told of, tells of one twice, or comes after the list's end.
struct ClientView
{
    struct Known
    {
        uint64_t parent = 0;
        std::string name;
    };
    std::map<uint64_t, Known> channels;
    std::vector<std::string> faults;
    bool finished = false;

    void fault(const std::string& why, const std::string& text) { faults.push_back(why + ": " + text.substr(0, 160)); }
    bool knows(uint64_t id) const { return channels.count(id) != 0; }

    void list(const TextEntry& entry, const std::string& text)
    {
        const uint64_t id = idOf(entry, "cid");
        const uint64_t parent = idOf(entry, "cpid");
        if (knows(id))
            fault("listed twice", text);
        if (parent != 0 && !knows(parent))
            fault("parent not known", text);
        const auto name = entry.find("channel_name");
        channels[id] = {parent, name == entry.end() ? "" : name->second};
    }

    void apply(const std::string& text)
    {
        const std::string command = text.substr(0, text.find(' '));
        const auto entries = entriesOf(text);
        if (command == "channellist")
        {
            if (finished)
                fault("listed after channellistfinished", text);
            for (const TextEntry& entry : entries)
                list(entry, text);
        }
        else if (command == "channellistfinished")
        {
            if (finished)
                fault("finished twice", text);
            finished = true;
        }
        else if (command == "notifychannelcreated")
        {
            list(entries.front(), text);
        }
        else if (command == "notifychanneledited" || command == "notifychanneldescriptionchanged" ||
                 command == "notifychannelpasswordchanged")
        {
            const uint64_t id = idOf(entries.front(), "cid");
            if (!knows(id))
                return fault("edit of a channel not known", text);
            const auto name = entries.front().find("channel_name");
            if (name != entries.front().end())
                channels[id].name = name->second;
        }
        else if (command == "notifychannelmoved")
        {
            const uint64_t id = idOf(entries.front(), "cid");
            const uint64_t parent = idOf(entries.front(), "cpid");
            if (!knows(id) || (parent != 0 && !knows(parent)))
                return fault("move of or below a channel not known", text);
            channels[id].parent = parent;
        }
        else if (command == "notifychanneldeleted")
        {
            for (const TextEntry& entry : entries)
            {
                const uint64_t id = idOf(entry, "cid");
                if (!knows(id))
                    fault("deletion of a channel not known", text);
                channels.erase(id);
            }
        }
        else if (command == "notifycliententerview" || command == "notifyclientmoved" ||
                 command == "notifyclientleftview")
        {
            for (const char* key : {"cfid", "ctid"})
                if (const uint64_t id = idOf(entries.front(), key); id != 0 && !knows(id))
                    fault(std::string(key) + " not known", text);
        }
    }
};

class PacedLogin : public SendQueueFixture
{
protected:
    // The server's channels: parent and name (escaped, as sent).
    std::map<uint64_t, ClientView::Known> serverChannels()
    {
        std::map<uint64_t, ClientView::Known> all;
        std::lock_guard lock(server->getServerLock());
        std::vector<uint64_t> ids;
        server->getChannelList(ids);
        for (uint64_t id : ids)
        {
            const xqj::Channel* channel = server->findChannel(id);
            all[id] = {channel->getParentChannelID(),
                       xqj::escapeString(channel->getAsString(xqj::CHANNEL_NAME))};
        }
        return all;
    }

    std::vector<uint64_t> channelIDs()
    {
        std::vector<uint64_t> ids;
        server->getChannelList(ids);
        return ids;
    }

    uint64_t makeChannel(uint64_t parent, const std::string& name)
    {
        EXPECT_EQ(server->setChannelVariableAsString(0, xqj::CHANNEL_NAME, name), xqj::ERROR_ok);
        EXPECT_EQ(server->setChannelVariableAsString(0, xqj::CHANNEL_TOPIC, std::string(200, 'x')), xqj::ERROR_ok);
        uint64_t id = 0;
        (void)server->flushChannelCreation(parent, id);
        return id;
    }
};

TEST_F(PacedLogin, ALoginThatStopsTakingAfterInitServerHoldsItsWindowAndAPieceNotItsList)
{
    constexpr int kChannels = 2000;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    VoiceClient& client = newcomer();
    client.stopAcknowledgingFrom("initserver");
    ASSERT_TRUE(client.connect(30s));
    // Whatever the login's command queued is queued once the server lock is free again; the
    // timer's passes that come meanwhile (a ping a second) find nothing more due.
    const uint64_t pingsBefore = client.pingsReceived();
    uint64_t most = 0;
    uint64_t window = 0;
    const bool twoPasses = eventually(
        [&]
        {
            most = std::max(most, holds(client));
            window = std::max(window, windowOf(client));
            return client.pingsReceived() >= pingsBefore + 2;
        },
        30s);
    ASSERT_TRUE(twoPasses);
    EXPECT_GT(most, 0U);
    EXPECT_LE(most, window + kPacedBeyondWindow) << "a channel list of about "
                                            << kChannels * 370 / 1024 << " KiB";
    EXPECT_EQ(client.countTexts("channellistfinished"), 0U);
}

TEST_F(PacedLogin, ASlowLoginGetsTheWholeListTrueToTheServerWhileChannelsChange)
{
    constexpr int kChannels = 600;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    // A few channels below others, so that the list has a tree to keep in order.
    const std::vector<uint64_t> top = channelIDs();
    for (size_t i = 0; i < 40; ++i)
        (void)makeChannel(top[(i * 37) % top.size()], "Sub " + std::to_string(i));

    // About 230 KB at 64 KB a second: the list takes some 4 s, while the host changes channels
    // after each text the client takes.
    VoiceClient& client = newcomer();
    client.setLink(64 * 1024, 0ms);
    ASSERT_TRUE(client.connect(30s));
    uint64_t beyond = 0;
    uint64_t window = 0;
    uint32_t seed = 12345;
    const auto pick = [&](const std::vector<uint64_t>& ids)
    {
        seed = seed * 1103515245 + 12345;
        return ids[(seed >> 8) % ids.size()];
    };
    int changes = 0;
    for (; changes < 2000 && client.countTexts("channellistfinished") == 0; ++changes)
    {
        const size_t seen = client.texts().size();
        const std::vector<uint64_t> ids = channelIDs();
        const uint64_t target = pick(ids);
        const uint64_t other = pick(ids);
        switch (changes % 5)
        {
        case 0:
            (void)makeChannel(changes % 2 == 0 ? 0 : target, "New " + std::to_string(changes));
            break;
        case 1:
            (void)server->setChannelVariableAsString(target, xqj::CHANNEL_NAME, "Renamed " + std::to_string(changes));
            (void)server->flushChannelVariable(target);
            break;
        case 2:
            (void)server->channelMove(target, other, 0, 0);
            break;
        case 3:
            (void)server->channelMove(target, 0, other, 0);
            break;
        case 4:
            (void)server->channelDelete(target, 0, true);
            break;
        }
        // Beyond the most its window was: a window shrinks after a loss, while what was in flight
        // stays there.
        window = std::max(window, windowOf(client));
        beyond = std::max(beyond, holds(client) - std::min(holds(client), window));
        // The next change once the client took more of the list.
        (void)eventually([&] { return client.texts().size() > seen || client.countTexts("channellistfinished") != 0; }, 10s);
    }
    ASSERT_TRUE(client.waitForText("channellistfinished", 60s));
    current.push_back(&client);
    ASSERT_NO_FATAL_FAILURE(settle());

    ClientView view;
    for (const std::string& text : client.texts())
        view.apply(text);
    EXPECT_TRUE(view.finished);
    EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);
    const auto truth = serverChannels();
    EXPECT_EQ(view.channels.size(), truth.size());
    for (const auto& [id, known] : truth)
    {
        const auto it = view.channels.find(id);
        ASSERT_NE(it, view.channels.end()) << "channel " << id << " not listed";
        EXPECT_EQ(it->second.parent, known.parent) << "channel " << id;
        EXPECT_EQ(it->second.name, known.name) << "channel " << id;
    }
    EXPECT_GT(changes, 20) << "the channels changed while the list was made";
    EXPECT_LE(beyond, kPacedBeyondWindow);
    EXPECT_TRUE(gaveUp(client).empty());
}

TEST_F(PacedLogin, LoginsThatStopTakingDoNotCostASlowLoginItsConnection)
{
    // The queues' bound crossed twice over by a dozen whole lists, were they queued at once.
    constexpr uint64_t kLimit = 512 * 1024;
    constexpr int kChannels = 300;
    constexpr int kStalled = 12;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    xqj::SendQueuePolicy::setProcessLimitForTest(kLimit);

    // A login far away: it acknowledges what it takes 300 ms late.
    VoiceClient& slow = newcomer("Slow");
    slow.setLink(0, 300ms);
    ASSERT_TRUE(slow.connect(30s));
    ASSERT_TRUE(slow.waitForText("channellist ", 10s));

    // Then logins that stop taking once the server answers, beside it.
    std::vector<VoiceClient*> stalled;
    for (int i = 0; i < kStalled; ++i)
    {
        VoiceClient& login = newcomer("Stalled" + std::to_string(i));
        login.stopAcknowledgingFrom("initserver");
        stalled.push_back(&login);
    }
    std::vector<std::thread> threads;
    for (VoiceClient* login : stalled)
        threads.emplace_back([login] { (void)login->connect(30s); });
    for (std::thread& thread : threads)
        thread.join();

    const bool ended = eventually(
        [&] { return slow.countTexts("channellistfinished") != 0 || !gaveUp(slow).empty(); }, 60s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(gaveUp(slow).empty()) << testing::PrintToString(logLines("Gave up client "));
    EXPECT_EQ(listedChannels(slow).size(), channelCount());
}

// A login that takes what it is sent at once but acknowledges it 1-2 s late, its pongs prompt,
// as a busy machine does: the resend time-out learns its lateness from the commands it
// acknowledges, so its list comes with few resends, not each piece many times over with the
// window shrunk after each.
TEST_F(PacedLogin, ALoginAcknowledgingLateGetsItsListWithFewResends)
{
    constexpr int kChannels = 30;
    // Learning its lateness costs a few resends in the first seconds; resending every piece until
    // its acknowledgement comes costs several for each datagram of the list (some 11 KB).
    constexpr uint64_t kMostResends = 40;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    VoiceClient& client = newcomer("Late acks");
    client.setAckHold(0ms, 1000ms);
    client.setAckHoldSpread(1000ms);
    ASSERT_TRUE(client.connect(30s));
    const bool ended = eventually(
        [&]
        {
            return client.countTexts("channellistfinished") != 0 ||
                   client.commandsReceivedAgain() > kMostResends || !gaveUp(client).empty();
        },
        120s);
    ASSERT_TRUE(ended);
    EXPECT_LE(client.commandsReceivedAgain(), kMostResends);
    EXPECT_EQ(client.countTexts("channellistfinished"), 1U);
    EXPECT_EQ(listedChannels(client).size(), channelCount());
    EXPECT_TRUE(gaveUp(client).empty()) << testing::PrintToString(logLines("Gave up client "));
}

// A login whose machine turns slow while a window grown on loopback is in flight: from then on it
// spends 1 ms decrypting each datagram and its socket of 128 KiB drops most of what comes. What
// was lost goes again at the window's pace, not in bursts that overrun the socket again, and the
// window comes down to what the client takes: the whole list comes, and the client is not given
// up for the commands its socket dropped.
TEST_F(PacedLogin, ALoginTurnedSlowWithASmallSocketGetsTheWholeListAtItsOwnPace)
{
    // Some 2.2 MB of list, so that the window grows to about 1 MiB before the machine turns slow.
    constexpr int kChannels = 6000;
    constexpr uint64_t kWindowGrown = 900 * 1024;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    VoiceClient::Options options = uncompressed();
    options.receiveBufferBytes = 128 * 1024;
    VoiceClient& client = newcomer("Slow machine", options);
    ASSERT_TRUE(client.connect(30s));
    ASSERT_TRUE(eventually(
        [&] { return windowOf(client) >= kWindowGrown || client.countTexts("channellistfinished") != 0; },
        30s));
    ASSERT_EQ(client.countTexts("channellistfinished"), 0U) << "the list came before the window grew";
    client.setLinkGap(1ms);
    const bool ended = eventually(
        [&] { return client.countTexts("channellistfinished") != 0 || !gaveUp(client).empty(); }, 120s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(gaveUp(client).empty()) << testing::PrintToString(logLines("Gave up client "));
    EXPECT_EQ(listedChannels(client).size(), channelCount());
    EXPECT_GT(client.linkDrops(), 0U) << "the socket never overran";
}

} // namespace
