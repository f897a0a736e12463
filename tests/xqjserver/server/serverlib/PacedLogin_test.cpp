#include "tests/xqjserver/server/serverlib/SendQueueTestSupport.h"

#include "xqjserver/common/Channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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
// names a channel it was not told of, tells of one twice, or comes after the list's end. Such a
// client places a channel among its siblings by the one it follows (its channel_order, or a move's
// order): right after it, first for 0.
struct ClientView
{
    struct Known
    {
        uint64_t parent = 0;
        std::string name;
    };
    std::map<uint64_t, Known> channels;
    std::map<uint64_t, std::vector<uint64_t>> children; // parent to its channels as placed
    std::vector<std::string> faults;
    bool finished = false;

    void fault(const std::string& why, const std::string& text)
    {
        faults.push_back(why + ": " + text.substr(0, 160));
    }
    bool knows(uint64_t id) const { return channels.count(id) != 0; }

    void place(uint64_t id, uint64_t parent, uint64_t after, const std::string& text)
    {
        std::vector<uint64_t>& siblings = children[parent];
        auto at = siblings.begin();
        if (after != 0)
        {
            at = std::find(siblings.begin(), siblings.end(), after);
            if (at == siblings.end())
                fault("channel " + std::to_string(id) + " listed before channel " + std::to_string(after) +
                          ", which it follows",
                      text);
            else
                ++at;
        }
        siblings.insert(at, id);
        channels[id].parent = parent;
    }
    void unplace(uint64_t id) { std::erase(children[channels[id].parent], id); }

    void list(const TextEntry& entry, const std::string& text)
    {
        const uint64_t id = idOf(entry, "cid");
        const uint64_t parent = idOf(entry, "cpid");
        if (knows(id))
        {
            fault("listed twice", text);
            unplace(id);
        }
        if (parent != 0 && !knows(parent))
            fault("parent not known", text);
        const auto name = entry.find("channel_name");
        channels[id] = {parent, name == entry.end() ? "" : name->second};
        place(id, parent, idOf(entry, "channel_order"), text);
    }

    // The channels in the tree's order, as the client shows them.
    std::vector<uint64_t> inOrder(uint64_t parent = 0) const
    {
        std::vector<uint64_t> ids;
        const auto below = children.find(parent);
        if (below == children.end())
            return ids;
        for (uint64_t id : below->second)
        {
            ids.push_back(id);
            const std::vector<uint64_t> deeper = inOrder(id);
            ids.insert(ids.end(), deeper.begin(), deeper.end());
        }
        return ids;
    }

    // What the client was told, all of it.
    static ClientView of(const VoiceClient& client)
    {
        ClientView view;
        for (const std::string& text : client.texts())
            view.apply(text);
        return view;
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
            if (entries.front().count("channel_order") != 0)
            {
                unplace(id);
                place(id, channels[id].parent, idOf(entries.front(), "channel_order"), text);
            }
        }
        else if (command == "notifychannelmoved")
        {
            const uint64_t id = idOf(entries.front(), "cid");
            const uint64_t parent = idOf(entries.front(), "cpid");
            if (!knows(id) || (parent != 0 && !knows(parent)))
                return fault("move of or below a channel not known", text);
            unplace(id);
            place(id, parent, idOf(entries.front(), "order"), text);
        }
        else if (command == "notifychanneldeleted")
        {
            for (const TextEntry& entry : entries)
            {
                const uint64_t id = idOf(entry, "cid");
                if (!knows(id))
                {
                    fault("deletion of a channel not known", text);
                    continue;
                }
                unplace(id);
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

    // The server's channels in the tree's order.
    std::vector<uint64_t> orderedChannels()
    {
        std::lock_guard lock(server->getServerLock());
        std::vector<uint64_t> ids;
        server->getChanClients()->getOrderedChannelIDList(ids);
        return ids;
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

    const ClientView view = ClientView::of(client);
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
    EXPECT_EQ(view.inOrder(), orderedChannels());
    EXPECT_GT(changes, 20) << "the channels changed while the list was made";
    EXPECT_LE(beyond, kPacedBeyondWindow);
    EXPECT_TRUE(gaveUp(client).empty());
}

// A channel listed ahead of the list's walk, the login's own or one a notice names while the rest
// is still to come, comes after the channels above it and names as the channel it follows one the
// client was listed: a client that places each channel right after the one it follows places every
// one, and ends with the server's order.
TEST_F(PacedLogin, AChannelListedAheadOfTheWalkFollowsAChannelListedBefore)
{
    const uint64_t known = makeChannel(0, "Known");
    // Some 110 KB of list before the hall, which a login that stops taking holds back.
    ASSERT_NO_FATAL_FAILURE(makeChannels(300));
    const uint64_t hall = makeChannel(0, "Hall");
    std::vector<uint64_t> sides;
    for (int i = 0; i < 3; ++i)
        sides.push_back(makeChannel(hall, "Side " + std::to_string(i)));
    const uint64_t room = makeChannel(hall, "Room");

    enum class Way
    {
        LoginInto,
        ClientMovedInto,
        ChannelMovedBelow,
    };
    struct Case
    {
        const char* name;
        Way way;
        const char* defaultChannel; // the login's
    };
    for (const Case& c :
         {Case{"a login into the room", Way::LoginInto, "Hall\\/Room"},
          Case{"the host moves the login into the room", Way::ClientMovedInto, ""},
          Case{"the host moves the login's channel below the hall", Way::ChannelMovedBelow, "Known"}})
    {
        SCOPED_TRACE(c.name);
        VoiceClient::Options options = uncompressed();
        if (*c.defaultChannel != '\0')
            options.extraKeys = std::string("client_default_channel=") + c.defaultChannel;
        VoiceClient& client = newcomer("Login " + std::to_string(static_cast<int>(c.way)), options);
        client.stopAcknowledgingFrom("initserver");
        ASSERT_TRUE(client.connect(30s));
        if (c.way == Way::ClientMovedInto)
        {
            ASSERT_EQ(server->clientMove(0, room, "", {client.clientID()}, 0, ""), xqj::ERROR_ok);
        }
        else if (c.way == Way::ChannelMovedBelow)
        {
            ASSERT_EQ(server->channelMove(known, hall, sides.back(), 0), xqj::ERROR_ok);
        }
        EXPECT_EQ(client.countTexts("channellistfinished"), 0U) << "the list was still to come";
        client.stopAcknowledgingFrom("");
        client.setStopAcknowledging(false);
        ASSERT_TRUE(client.waitForText("channellistfinished", 60s));
        current.push_back(&client);
        ASSERT_NO_FATAL_FAILURE(settle());

        const ClientView view = ClientView::of(client);
        EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);
        EXPECT_EQ(view.inOrder(), orderedChannels());
    }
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

TEST_F(PacedLogin, ALoginThatStopsTakingIsHeldToTheBoundWithTheChannelsNoticesNamedToIt)
{
    // A client walks out of the logins' channel into each of 600 channels and back: each walk names
    // a channel the list of a login that stopped taking has yet to reach, listed to it at once with
    // the notice. A login that takes meanwhile gets all its list. Once the stopped one is stalled,
    // the host sends it texts: it is given up as soon as it holds more than the bound, the channels
    // listed to it counted.
    constexpr int kChannels = 600;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    // Kept when the walker leaves them.
    for (uint64_t id : channelIDs())
        if (id != defaultChannel())
        {
            ASSERT_EQ(server->setChannelVariableAsInt(id, xqj::CHANNEL_FLAG_SEMI_PERMANENT, 1),
                      xqj::ERROR_ok);
            ASSERT_EQ(server->flushChannelVariable(id), xqj::ERROR_ok);
        }
    setCommandBlock(0);
    VoiceClient& walker = join("Walker");
    VoiceClient& stopped = newcomer("Stopped");
    stopped.stopAcknowledgingFrom("initserver");
    ASSERT_TRUE(stopped.connect(30s));
    const auto connection = connectionOf(stopped);
    ASSERT_TRUE(connection);
    VoiceClient& taker = newcomer("Taker");
    {
        // The clock goes at a quarter of its pace while the taker's list comes (a piece that an
        // acknowledgement finds the server busy for is left to the server's timer), then stands
        // still: however long a loaded machine takes over the walk, the stopped login's commands
        // have not waited long enough for their give-up when its stall is judged. (Moving with the
        // walk, the clock reached that give-up once a walk took some 70 s: the login was given up
        // for its unacknowledged commands, and never stalled.)
        holdClock();
        const SlowPace pace([&] { return taker.countTexts("channellistfinished") != 0; });
        ASSERT_TRUE(taker.connect(30s));
        const uint64_t home = channelOf(walker);
        const std::string self = " clid=" + std::to_string(walker.clientID());
        for (uint64_t id : channelIDs())
            if (id != home)
            {
                ASSERT_EQ(call(walker, "clientmove cid=" + std::to_string(id) + self), 0);
                ASSERT_EQ(call(walker, "clientmove cid=" + std::to_string(home) + self), 0);
            }
        ASSERT_TRUE(taker.waitForText("channellistfinished", 60s));
        EXPECT_EQ(listedChannels(taker).size(), channelCount());
        EXPECT_TRUE(gaveUp(taker).empty()) << testing::PrintToString(logLines("Gave up client "));
    }
    // Stalled once its oldest command waited its stall time: the floor, or six of its round trips
    // where a loaded machine made them longer, never more than the ceiling.
    const auto stalled = [&] { return connection->isStalled(xqj::getTimeMs()); };
    HeldClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS + 1);
    for (uint64_t moved = 0; !stalled() && moved < xqj::SendQueuePolicy::STALL_CEILING_MS; moved += 250)
        HeldClock::advanceMs(250);
    ASSERT_TRUE(stalled()) << testing::PrintToString(logLines("Gave up client "));
    const std::string text(1000, 'x');
    uint64_t most = 0;
    for (int i = 0; i < 5000 && !connection->isGivenUp(); ++i)
    {
        most = std::max(most, connection->getQueuedBytes());
        (void)server->sendTextMessage(text, 1, stopped.clientID(), 0);
    }
    EXPECT_TRUE(connection->isGivenUp());
    EXPECT_LE(most, xqj::Connection::MAX_QUEUED_BYTES + 2 * text.size());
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
    // Some 2.2 MB of list (about 4,800 datagrams), so that the window has grown to about 1 MiB
    // in its slow start when the machine turns slow, halfway through the list.
    constexpr int kChannels = 6000;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    VoiceClient::Options options = uncompressed();
    options.receiveBufferBytes = 128 * 1024;
    VoiceClient& client = newcomer("Slow machine", options);
    client.setLinkGapAfter(2400, 1ms);
    ASSERT_TRUE(client.connect(30s));
    const bool ended = eventually(
        [&] { return client.countTexts("channellistfinished") != 0 || !gaveUp(client).empty(); }, 120s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(gaveUp(client).empty()) << testing::PrintToString(logLines("Gave up client "));
    EXPECT_EQ(listedChannels(client).size(), channelCount());
    EXPECT_GT(client.linkDrops(), 0U) << "the socket never overran";
}

} // namespace
