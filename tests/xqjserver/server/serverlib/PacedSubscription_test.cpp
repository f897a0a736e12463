#include "tests/xqjserver/server/serverlib/SendQueueTestSupport.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The views of the clients of the channels a client subscribes to, against the real server, as the
// test voice client sees them: they come in pieces as the client takes them, so that a client that
// subscribes to every channel of a large house and stops taking holds its window and a piece, and
// one that subscribes and unsubscribes in turn no more; a slow client gets every view once, true to
// the server while the house's clients come, go and move, and while it unsubscribes and subscribes
// again meanwhile.

namespace
{

using namespace xqjtest;
using namespace std::chrono_literals;

// Who is where, as a client that believes what it is told knows it, with every text that names a
// client it was not shown, or shows it one it sees already.
struct SubscriberView
{
    std::map<uint16_t, uint64_t> clients; // id to channel
    std::set<uint64_t> subscribed;
    std::vector<std::string> faults;

    void fault(const std::string& why, const std::string& text)
    {
        faults.push_back(why + ": " + text.substr(0, 160));
    }

    void apply(const std::string& text)
    {
        const std::string command = text.substr(0, text.find(' '));
        const auto entries = entriesOf(text);
        const uint64_t to = idOf(entries.front(), "ctid");
        for (const TextEntry& entry : entries)
        {
            const auto id = static_cast<uint16_t>(idOf(entry, "clid"));
            const bool seen = clients.count(id) != 0;
            if (command == "notifycliententerview")
            {
                if (seen)
                    fault("client " + std::to_string(id) + " shown twice", text);
                clients[id] = to;
            }
            else if (command == "notifyclientmoved" || command == "notifyclientleftview")
            {
                if (!seen)
                    fault("not shown", text);
                if (command == "notifyclientmoved")
                    clients[id] = to;
                else
                    clients.erase(id);
            }
            else if (command == "notifyclientupdated")
            {
                if (!seen)
                    fault("not shown", text);
            }
            else if (command == "notifychannelsubscribed")
            {
                subscribed.insert(idOf(entry, "cid"));
            }
            else if (command == "notifychannelunsubscribed")
            {
                const uint64_t channel = idOf(entry, "cid");
                subscribed.erase(channel);
                std::erase_if(clients, [&](const auto& client) { return client.second == channel; });
            }
        }
    }
};

class PacedSubscription : public SendQueueFixture
{
protected:
    // A house of `perChannel` clients in each of `channels` channels besides the default one. Its
    // clients are the server's own, without connections, each with an away message that makes its
    // view about `viewBytes` long.
    void makeHouse(int channels, int perChannel, size_t viewBytes)
    {
        m_ViewBytes = viewBytes;
        {
            std::lock_guard lock(server->getServerLock());
            server->getProperties().setAsUInt(xqj::VIRTUALSERVER_MAXCLIENTS, 1024);
        }
        for (int c = 0; c < channels; ++c)
        {
            const uint64_t channel = hostChannel(0, "Room " + std::to_string(c));
            ASSERT_NE(channel, 0U);
            for (int i = 0; i < perChannel; ++i)
                ASSERT_NE(join(channel), 0U);
        }
    }

    // A client of the house comes into the channel, as a login would tell the others: its id.
    uint16_t join(uint64_t channel)
    {
        std::lock_guard lock(server->getServerLock());
        xqj::Variables properties;
        xqj::registerClientVariables(properties);
        const int n = ++m_Joined;
        (void)properties.setAsString(xqj::CLIENT_NICKNAME, "Guest " + std::to_string(n));
        (void)properties.setAsString(xqj::CLIENT_AWAY, "1");
        (void)properties.setAsString(xqj::CLIENT_AWAY_MESSAGE,
                                     std::string(m_ViewBytes, static_cast<char>('a' + n % 26)));
        xqj::ErrorCode error = xqj::ERROR_ok;
        const uint16_t id = server->getChanClients()->addClient(channel, properties, error);
        if (error != xqj::ERROR_ok)
            return 0;
        (void)server->notifyClientLogin(server->findClient(id));
        m_House.push_back(id);
        return id;
    }

    // Who is where on the server, and whom the client is subscribed to.
    std::map<uint16_t, uint64_t> whereabouts()
    {
        std::lock_guard lock(server->getServerLock());
        std::map<uint16_t, uint64_t> all;
        std::vector<uint16_t> ids;
        server->getClientList(ids);
        for (uint16_t id : ids)
            all[id] = server->findClient(id)->getChannelID();
        return all;
    }
    std::set<uint64_t> subscriptionsOf(const VoiceClient& client)
    {
        std::lock_guard lock(server->getServerLock());
        std::set<uint64_t> subscribed;
        std::vector<uint64_t> ids;
        server->getChannelList(ids);
        for (uint64_t id : ids)
            if (server->findChannel(id)->hasSubscriber(client.clientID()))
                subscribed.insert(id);
        return subscribed;
    }
    std::set<uint64_t> allChannels()
    {
        std::vector<uint64_t> ids;
        server->getChannelList(ids);
        return {ids.begin(), ids.end()};
    }

    // A client logged in with the whole login answer taken. The list of a server of 3,000 channels
    // is a megabyte to a client that takes no compressed commands: its time-out allows for a
    // loaded machine (the subscription churn's test takes 29 s alone under AddressSanitizer, and
    // 133-180 s among twelve tests at once on eight cores, where 30 s for its list ran out).
    VoiceClient& subscriber(const std::string& nickname = "Subscriber",
                            VoiceClient::Options options = uncompressed())
    {
        VoiceClient& client = newcomer(nickname, std::move(options));
        EXPECT_TRUE(client.connect(30s));
        EXPECT_TRUE(client.waitForText("channellistfinished", 90s));
        EXPECT_TRUE(eventually([&] { return holds(client) == 0; }, 10s));
        current.push_back(&client);
        return client;
    }

    // The client's view, from every text it took, against the server's: who is in the channels
    // it is subscribed to.
    void expectViewTrue(const VoiceClient& client)
    {
        SubscriberView view;
        for (const std::string& text : client.texts())
            view.apply(text);
        EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);
        const std::set<uint64_t> subscribed = subscriptionsOf(client);
        std::map<uint16_t, uint64_t> truth;
        for (const auto& [id, channel] : whereabouts())
            if (subscribed.count(channel) != 0)
                truth[id] = channel;
        // Where they differ, so that a failure names the clients and not only the first few of
        // a thousand.
        std::vector<std::string> differences;
        for (const auto& [id, channel] : truth)
            if (const auto seen = view.clients.find(id);
                seen == view.clients.end() || seen->second != channel)
                differences.push_back("client " + std::to_string(id) + " in " + std::to_string(channel) +
                                      ", seen " +
                                      (seen == view.clients.end() ? std::string("nowhere")
                                                                  : "in " + std::to_string(seen->second)));
        for (const auto& [id, channel] : view.clients)
            if (truth.count(id) == 0)
                differences.push_back("client " + std::to_string(id) + " seen in " + std::to_string(channel) +
                                      ", not in any channel it is subscribed to");
        // The printer shows the first 32 of a list: their number tells how far it goes.
        EXPECT_TRUE(differences.empty())
            << differences.size() << " differ: " << testing::PrintToString(differences);
    }

    // The channels the client was told it is subscribed to, its own with them.
    std::set<uint64_t> toldSubscribed(const VoiceClient& client)
    {
        SubscriberView view;
        for (const std::string& text : client.texts())
            view.apply(text);
        view.subscribed.insert(channelOf(client));
        return view.subscribed;
    }

    // What the connection holds for the client at most, watched until two more pings came to it
    // (the timer's passes, a second apart, find nothing more due meanwhile).
    void watchTwoPings(const VoiceClient& client, uint64_t& most)
    {
        const uint32_t pingsBefore = client.pingsReceived();
        ASSERT_TRUE(eventually(
            [&]
            {
                most = std::max(most, holds(client));
                return client.pingsReceived() >= pingsBefore + 2;
            },
            30s));
    }
    // The client sends an away message "done" after its other commands: what the connection holds
    // for it at most until that ran (every command before it did) and two pings after.
    void watchUntilDone(VoiceClient& client, uint64_t& most)
    {
        client.sendCommand("clientupdate client_away_message=done");
        const auto ran = [&]
        {
            std::lock_guard lock(server->getServerLock());
            const xqj::Client* self = server->findClient(client.clientID());
            return self != nullptr && self->getVariables().getAsString(xqj::CLIENT_AWAY_MESSAGE) == "done";
        };
        ASSERT_TRUE(eventually(
            [&]
            {
                most = std::max(most, holds(client));
                return ran() || !gaveUp(client).empty();
            },
            30s));
        ASSERT_TRUE(ran()) << testing::PrintToString(gaveUp(client));
        watchTwoPings(client, most);
    }

    // The reader stops reading with more than its margin of the host's texts waiting
    // (Connection::CATCH_UP_BYTES): behind. On a clock held before, it is not stalled.
    std::vector<uint16_t> m_House;

private:
    size_t m_ViewBytes = 0;
    int m_Joined = 0;
};

// How a client that stops taking asks for the views: subscribing to every channel once, or
// subscribing and unsubscribing in turn.
struct Asking
{
    const char* name;
    int turns; // channelsubscribeall, then channelunsubscribeall and channelsubscribeall again, ...
    friend void PrintTo(const Asking& asking, std::ostream* out) { *out << asking.name; }
};

class PacedSubscriptionStopped : public PacedSubscription, public testing::WithParamInterface<Asking>
{
};

TEST_P(PacedSubscriptionStopped, HoldsItsWindowAndAPieceNotEveryView)
{
    // Some 880 KB of views: 400 clients of 2 KB in 80 channels.
    ASSERT_NO_FATAL_FAILURE(makeHouse(80, 5, 2000));
    VoiceClient& client = subscriber();
    const uint64_t window = windowOf(client);
    client.stopAcknowledgingFrom("notifycliententerview");
    for (int turn = 0; turn < GetParam().turns; ++turn)
        client.sendCommand(turn % 2 == 0 ? "channelsubscribeall" : "channelunsubscribeall");
    uint64_t most = 0;
    ASSERT_NO_FATAL_FAILURE(watchUntilDone(client, most));
    EXPECT_GT(most, 0U);
    EXPECT_LE(most, std::max(window, windowOf(client)) + kPacedBeyondWindow) << "of views of about 880 KB";
    EXPECT_TRUE(gaveUp(client).empty()) << testing::PrintToString(gaveUp(client));
}

INSTANTIATE_TEST_SUITE_P(Asking, PacedSubscriptionStopped,
                         testing::Values(Asking{"Once", 1}, Asking{"InTurn", 41}),
                         [](const auto& info) { return std::string(info.param.name); });

// How a slow client takes what it is sent.
struct Slowness
{
    const char* name;
    uint64_t bytesPerSecond;          // its link (0: no limit)
    std::chrono::milliseconds delay;  // what it is sent is taken, and acknowledged, this late
    std::chrono::milliseconds jitter; // and up to this much later again
    int perChannel;                   // the house: clients in each of 40 channels
    size_t viewBytes;                 // the length of each one's view
    friend void PrintTo(const Slowness& slowness, std::ostream* out) { *out << slowness.name; }
};

class PacedSubscriptionSlow : public PacedSubscription, public testing::WithParamInterface<Slowness>
{
};

TEST_P(PacedSubscriptionSlow, GetsEveryViewOnceTrueToTheServerWhileClientsComeGoAndMove)
{
    const Slowness& slowness = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeHouse(40, slowness.perChannel, slowness.viewBytes));
    VoiceClient& client = subscriber();
    client.setLink(slowness.bytesPerSecond, slowness.delay);
    client.setLinkJitter(slowness.jitter);
    const std::vector<uint64_t> channels = [&]
    {
        std::vector<uint64_t> ids;
        server->getChannelList(ids);
        return ids;
    }();
    // What the client asked to be subscribed to, its own channel aside.
    std::set<uint64_t> asked = allChannels();
    client.sendCommand("channelsubscribeall");

    uint32_t seed = 4242;
    const auto pick = [&](size_t count)
    {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % count;
    };
    int changes = 0;
    // Until the client was told of every channel it asked for.
    const auto told = [&] { return toldSubscribed(client); };
    size_t seen = client.texts().size();
    auto tookLast = std::chrono::steady_clock::now();
    for (; changes < 400 && told() != asked; ++changes)
    {
        const uint64_t channel = channels[pick(channels.size())];
        const uint16_t guest = m_House[pick(m_House.size())];
        switch (changes % 6)
        {
        case 0:
        case 1:
            (void)server->clientMove(0, channel, "", {guest}, 0, "");
            break;
        case 2:
            if (server->clientDisconnect(8, "", guest) == xqj::ERROR_ok)
                std::erase(m_House, guest);
            break;
        case 3:
            (void)join(channel);
            break;
        case 4:
            // Off a channel its views may not have reached yet, and back later.
            if (channel != channelOf(client))
            {
                client.sendCommand("channelunsubscribe cid=" + std::to_string(channel));
                asked.erase(channel);
            }
            break;
        case 5:
        {
            // Back on a channel it left, most likely while the views are still to come.
            const auto left = std::find_if(channels.begin(), channels.end(),
                                           [&](uint64_t id) { return asked.count(id) == 0; });
            const uint64_t back = left != channels.end() ? *left : channel;
            client.sendCommand("channelsubscribe cid=" + std::to_string(back));
            asked.insert(back);
            break;
        }
        }
        // The next change once the client took more, or 200 ms on: a client far away takes what it
        // is sent in bursts a second or two apart, which a loaded machine's test thread sees as
        // fewer still, and the house changes between them too. Nothing taken for 10 s, the answer
        // is over.
        if (eventually([&] { return client.texts().size() > seen; }, 200ms))
        {
            seen = client.texts().size();
            tookLast = std::chrono::steady_clock::now();
        }
        else if (std::chrono::steady_clock::now() - tookLast > 10s)
        {
            break;
        }
    }
    EXPECT_GE(changes, 10) << "the house changed while the views were sent";
    ASSERT_TRUE(eventually([&] { return subscriptionsOf(client) == asked; }, 60s))
        << testing::PrintToString(subscriptionsOf(client)) << " asked " << testing::PrintToString(asked);
    // The rest taken, at its pace, before the barrier.
    ASSERT_TRUE(eventually([&] { return answered(client); }, 60s));
    ASSERT_NO_FATAL_FAILURE(settle());

    SubscriberView view;
    for (const std::string& text : client.texts())
        view.apply(text);
    EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);
    std::map<uint16_t, uint64_t> truth;
    for (const auto& [id, channel] : whereabouts())
        if (asked.count(channel) != 0)
            truth[id] = channel;
    EXPECT_EQ(view.clients, truth);
    EXPECT_EQ(told(), asked);
    EXPECT_TRUE(gaveUp(client).empty());
}

INSTANTIATE_TEST_SUITE_P(Slowness, PacedSubscriptionSlow,
                         // Some 300 KB of views at 1 Mbit/s; some 50 KB 1-2 s late.
                         testing::Values(Slowness{"SlowLink", 128 * 1024, 0ms, 0ms, 5, 1500},
                                         Slowness{"FarAway", 0, 1000ms, 1000ms, 2, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacedSubscription, AChurnOfSubscriptionsToEveryChannelMakesNoMoreThanItsBudgetPays)
{
    // 3,000 channels: a subscription of every one is six pieces. With a block of 40, the pieces of
    // the churner's subscriptions take the 20 points under half of it at most.
    constexpr int32_t kBlock = 40;
    constexpr size_t kPaid = (kBlock / 2 + 1) * (xqj::VirtualServer::LIST_PIECE_BYTES /
                                                 xqj::VirtualServer::SUBSCRIBED_ENTRY_BYTES);
    ASSERT_NO_FATAL_FAILURE(makeChannels(3000));
    setCommandBlock(kBlock);
    VoiceClient& churner = subscriber("Churner", roomy(uncompressed()));
    VoiceClient& asker = subscriber("Asker");
    // The server's clock moves only as the test moves it: a point (200 ms at 5 a second) before
    // each of the churner's commands, so that its budget stands where it stood and what its
    // subscriptions take of it is never given back.
    holdClock();
    constexpr int kTurns = 201; // subscribeall, unsubscribeall, ..., subscribeall
    for (int turn = 0; turn < kTurns; ++turn)
    {
        HeldClock::advanceMs(200);
        ASSERT_EQ(call(churner, turn % 2 == 0 ? "channelsubscribeall" : "channelunsubscribeall"), 0)
            << "turn " << turn;
        if (turn % 20 == 0)
        {
            ASSERT_EQ(call(asker, "servergetvariables"), 0) << "beside turn " << turn;
        }
    }
    ASSERT_TRUE(eventually([&] { return holds(churner) == 0; }, 30s));
    ASSERT_NO_FATAL_FAILURE(settle());
    size_t subscribed = 0;
    size_t unsubscribed = 0;
    for (const std::string& text : churner.texts())
    {
        if (text.rfind("notifychannelsubscribed ", 0) == 0)
            subscribed += entriesOf(text).size();
        if (text.rfind("notifychannelunsubscribed ", 0) == 0)
            unsubscribed += entriesOf(text).size();
    }
    EXPECT_LE(subscribed, kPaid) << "channels subscribed by 101 subscriptions of 3,000";
    EXPECT_LE(unsubscribed, subscribed);
    EXPECT_TRUE(gaveUp(churner).empty()) << testing::PrintToString(gaveUp(churner));

    // Its budget draining again, the last subscription comes whole: it is subscribed to what it
    // asked for last.
    releaseClock();
    ASSERT_TRUE(eventually([&] { return subscriptionsOf(churner) == allChannels(); }, 60s))
        << subscriptionsOf(churner).size() << " of " << allChannels().size();
    ASSERT_TRUE(eventually([&] { return answered(churner); }, 30s));
    ASSERT_NO_FATAL_FAILURE(settle());
    expectViewTrue(churner);
    EXPECT_EQ(toldSubscribed(churner), allChannels());
}

// A subscription of every channel that costs more points than the client has left, or than its
// whole budget holds.
struct Budget
{
    const char* name;
    int32_t block;
    int spent; // commands sent at once before it
    friend void PrintTo(const Budget& budget, std::ostream* out) { *out << budget.name; }
};

class PacedSubscriptionBudget : public PacedSubscription, public testing::WithParamInterface<Budget>
{
};

TEST_P(PacedSubscriptionBudget, ASubscriptionOfEveryChannelComesWholeAsTheBudgetDrains)
{
    // Six pieces, and so six points.
    ASSERT_NO_FATAL_FAILURE(makeChannels(3000));
    setCommandBlock(GetParam().block);
    VoiceClient& client = subscriber();
    for (int i = 0; i < GetParam().spent; ++i)
        client.sendCommand("clientupdate client_away_message=busy");
    client.sendCommand("channelsubscribeall");
    ASSERT_TRUE(eventually([&] { return subscriptionsOf(client) == allChannels(); }, 60s))
        << subscriptionsOf(client).size() << " of " << allChannels().size();
    ASSERT_TRUE(eventually([&] { return answered(client); }, 30s));
    ASSERT_NO_FATAL_FAILURE(settle());
    expectViewTrue(client);
    EXPECT_EQ(toldSubscribed(client), allChannels());
    EXPECT_EQ(client.countTexts("error id=524 "), 0U);
}

INSTANTIATE_TEST_SUITE_P(Budget, PacedSubscriptionBudget,
                         testing::Values(Budget{"OverHalfSpent", 150, 100}, Budget{"UnderItsCost", 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// How a client that stops taking comes into crowded channels it does not see, again and again.
struct Moving
{
    const char* name;
    bool byTheHost;     // else it moves itself
    bool unsubscribing; // and leaves the channel it came from off its view
    friend void PrintTo(const Moving& moving, std::ostream* out) { *out << moving.name; }
};

class PacedMoveStopped : public PacedSubscription, public testing::WithParamInterface<Moving>
{
};

TEST_P(PacedMoveStopped, HoldsItsWindowAndAPieceNotEachChannelsViews)
{
    // Two channels of 140 clients, each one's views some 110 KB (as one command still under the
    // client's receive window).
    ASSERT_NO_FATAL_FAILURE(makeHouse(2, 140, 100));
    const std::vector<uint64_t> rooms = {whereabouts().at(m_House.front()), whereabouts().at(m_House.back())};
    VoiceClient& client = subscriber();
    const std::string self = " clid=" + std::to_string(client.clientID());
    const uint64_t window = windowOf(client);
    client.stopAcknowledgingFrom("notifyclientmoved");
    uint64_t from = channelOf(client);
    for (int turn = 0; turn < 20; ++turn)
    {
        const uint64_t to = rooms[turn % 2];
        if (GetParam().byTheHost)
            ASSERT_EQ(server->clientMove(0, to, "", {client.clientID()}, 0, ""), xqj::ERROR_ok);
        else
            client.sendCommand("clientmove cid=" + std::to_string(to) + self);
        if (GetParam().unsubscribing)
            client.sendCommand("channelunsubscribe cid=" + std::to_string(from));
        from = to;
    }
    uint64_t most = 0;
    ASSERT_NO_FATAL_FAILURE(watchUntilDone(client, most));
    EXPECT_EQ(channelOf(client), rooms[1]);
    EXPECT_GT(most, 0U);
    EXPECT_LE(most, std::max(window, windowOf(client)) + kPacedBeyondWindow)
        << "of 20 moves into channels whose views are some 110 KB";
    EXPECT_TRUE(gaveUp(client).empty()) << testing::PrintToString(gaveUp(client));
}

INSTANTIATE_TEST_SUITE_P(Moving, PacedMoveStopped,
                         testing::Values(Moving{"Itself", false, false},
                                         Moving{"ItselfLeavingTheChannelsOffItsView", false, true},
                                         Moving{"ByTheHost", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacedSubscription, AMoveIntoAChannelOfAThousandShowsEachOfThemOnce)
{
    // Some 700 KB of views: as one command, far more than the client's receive window takes.
    ASSERT_NO_FATAL_FAILURE(makeHouse(1, 1000, 0));
    const uint64_t room = whereabouts().at(m_House.front());
    VoiceClient& client = subscriber();
    client.sendCommand("clientmove cid=" + std::to_string(room) +
                       " clid=" + std::to_string(client.clientID()));
    ASSERT_TRUE(eventually([&] { return channelOf(client) == room; }, 10s));
    ASSERT_TRUE(eventually([&] { return answered(client); }, 60s));
    ASSERT_NO_FATAL_FAILURE(settle());
    expectViewTrue(client);
    EXPECT_GT(client.countTexts("notifycliententerview cfid=0 ctid=" + std::to_string(room) + " reasonid=2 "),
              1U)
        << "in pieces";
}

// The host moves several clients at once into a channel none of them sees: each is shown the
// others once, by the move's notices (as moving, or as entering when it did not see where they
// came from), and those that were there by its view.
TEST_F(PacedSubscription, ClientsMovedTogetherAreShownEachOtherOnce)
{
    ASSERT_NO_FATAL_FAILURE(makeHouse(0, 0, 100));
    struct Case
    {
        const char* name;
        bool fromTwoChannels; // the last one comes from a channel the others do not see
    };
    for (const Case& c : {Case{"from one channel", false}, Case{"from two channels", true}})
    {
        SCOPED_TRACE(c.name);
        const uint64_t room = hostChannel(0, std::string("Room ") + c.name);
        ASSERT_NE(join(room), 0U);
        ASSERT_NE(join(room), 0U);
        std::vector<VoiceClient*> movers;
        std::vector<uint16_t> ids;
        for (int i = 0; i < 3; ++i)
        {
            movers.push_back(&subscriber(std::string("Mover ") + c.name + " " + std::to_string(i)));
            ids.push_back(movers.back()->clientID());
        }
        if (c.fromTwoChannels)
        {
            const uint64_t side = hostChannel(0, std::string("Side ") + c.name);
            ASSERT_EQ(server->clientMove(0, side, "", {ids.back()}, 0, ""), xqj::ERROR_ok);
        }
        ASSERT_NO_FATAL_FAILURE(settle());

        ASSERT_EQ(server->clientMove(0, room, "", ids, 0, ""), xqj::ERROR_ok);
        for (VoiceClient* mover : movers)
            ASSERT_TRUE(eventually([&] { return answered(*mover); }, 10s));
        ASSERT_NO_FATAL_FAILURE(settle());
        for (VoiceClient* mover : movers)
        {
            SCOPED_TRACE(mover->clientID());
            expectViewTrue(*mover);
        }
    }
}

TEST_F(PacedSubscription, ALoginIntoAChannelOfAThousandSeesEachOnceAndOneThatStopsTakingHoldsAPiece)
{
    // Some 700 KB of views in the channel a login comes to: as one command, far more than the
    // client's receive window takes.
    uint64_t lobby = 0;
    {
        std::lock_guard lock(server->getServerLock());
        server->getProperties().setAsUInt(xqj::VIRTUALSERVER_MAXCLIENTS, 1024);
        lobby = server->getChanClients()->getDefaultChannelID();
    }
    for (int i = 0; i < 1000; ++i)
        ASSERT_NE(join(lobby), 0U);

    VoiceClient& stopped = newcomer("Stopped");
    stopped.stopAcknowledgingFrom("notifycliententerview");
    ASSERT_TRUE(stopped.connect(30s));
    const uint64_t window = windowOf(stopped);
    uint64_t most = 0;
    ASSERT_NO_FATAL_FAILURE(watchTwoPings(stopped, most));
    EXPECT_GT(most, 0U);
    EXPECT_LE(most, std::max(window, windowOf(stopped)) + kPacedBeyondWindow) << "of views of about 700 KB";

    VoiceClient& client = subscriber();
    ASSERT_NO_FATAL_FAILURE(settle());
    expectViewTrue(client);
    EXPECT_GT(
        client.countTexts("notifycliententerview cfid=0 ctid=" + std::to_string(lobby) + " reasonid=2 "), 1U)
        << "in pieces";
}

TEST_F(PacedSubscription, AReaderBehindKeepsOneEntryForAClientThatWalkedThroughItsChannels)
{
    // A reader sees 200 channels and stops reading with more than its margin of the host's texts
    // waiting (the clock stands still: it is not stalled). A client of a channel it does not see
    // comes into each of them and straight back, then into the last, where it stays. Nothing of it
    // is queued for the reader, and its catch-up holds one entry for the client at any time, not
    // one for each channel it passed through. When the reader takes again it is shown the client
    // once, where it is.
    ASSERT_NO_FATAL_FAILURE(makeHouse(200, 0, 100));
    VoiceClient& reader = subscriber("Reader");
    reader.sendCommand("channelsubscribeall");
    ASSERT_TRUE(
        eventually([&] { return subscriptionsOf(reader) == allChannels() && answered(reader); }, 60s));
    const std::set<uint64_t> seen = allChannels();
    const uint64_t unseen = hostChannel(0, "Unseen");
    ASSERT_EQ(subscriptionsOf(reader).count(unseen), 0U);
    const uint16_t walker = join(unseen);
    ASSERT_NE(walker, 0U);
    holdClock();
    ASSERT_NO_FATAL_FAILURE(fallBehind(reader));
    const uint64_t filled = queuedFor(reader);

    size_t most = 0;
    const auto moveTo = [&](uint64_t channel)
    {
        ASSERT_EQ(server->clientMove(0, channel, "", {walker}, 0, ""), xqj::ERROR_ok);
        most = std::max(most, server->catchUpEntriesForTest(reader.clientID()));
    };
    for (uint64_t channel : seen)
    {
        ASSERT_NO_FATAL_FAILURE(moveTo(channel));
        ASSERT_NO_FATAL_FAILURE(moveTo(unseen));
    }
    ASSERT_NO_FATAL_FAILURE(moveTo(*seen.rbegin()));
    EXPECT_EQ(most, 1U);
    EXPECT_EQ(server->catchUpEntriesForTest(reader.clientID()), 1U);
    EXPECT_LT(queuedFor(reader), filled + 1024) << "nothing of the walk is queued for the reader";

    const size_t from = mark(reader);
    reader.setStopReading(false);
    releaseClock();
    ASSERT_TRUE(
        awaitSince(reader, from, "notifycliententerview ", "clid=" + std::to_string(walker) + " ", 30s));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(server->catchUpEntriesForTest(reader.clientID()), 0U);
    expectViewTrue(reader);
}

TEST_F(PacedSubscription, AReaderBehindIsToldWhatChangedInPiecesAsItTakesOnceForEachClient)
{
    // A reader stops reading with more than its margin of the host's texts waiting (the clock
    // stands still: it is not stalled); the 60 clients of its channel change their away messages
    // of some 4 KB twice meanwhile. None of it is queued for it. Then it takes at 100 KB/s: it is
    // told each client's last away message once, never a client it was not shown, in pieces made
    // as it takes them: what they hold is its window and a piece, not some 240 KB.
    ASSERT_NO_FATAL_FAILURE(makeHouse(0, 0, 100));
    for (int i = 0; i < 60; ++i)
        ASSERT_NE(join(defaultChannel()), 0U);
    VoiceClient& reader = subscriber("Reader");
    holdClock();
    ASSERT_NO_FATAL_FAILURE(fallBehind(reader));
    const uint64_t filled = queuedFor(reader);
    const auto away = [](uint16_t id, int turn)
    { return std::string(4000, static_cast<char>('a' + (id + turn) % 26)); };
    for (int turn = 0; turn < 2; ++turn)
        for (uint16_t id : m_House)
            ASSERT_EQ(server->clientUpdate(id, "client_away_message=" + away(id, turn), false),
                      xqj::ERROR_ok);
    EXPECT_LT(queuedFor(reader), filled + 1024) << "what changed is not queued for the reader";

    const size_t from = mark(reader);
    uint64_t window = windowOf(reader);
    reader.setLink(100'000, 0ms);
    reader.setStopReading(false);
    releaseClock();
    const auto connection = connectionOf(reader);
    uint64_t most = 0;
    ASSERT_TRUE(eventually(
        [&]
        {
            most = std::max(most, connection->getPacedBytes());
            window = std::max<uint64_t>(window, connection->getSendWindow());
            return since(reader, from, "notifyclientupdated ").size() >= m_House.size();
        },
        30s))
        << since(reader, from, "notifyclientupdated ").size();
    settle();
    std::map<uint16_t, int> told;
    for (const std::string& text : since(reader, from, "notifyclientupdated "))
    {
        const auto id = static_cast<uint16_t>(idOf(entriesOf(text).front(), "clid"));
        ++told[id];
        EXPECT_NE((text + " ").find("client_away_message=" + away(id, 1) + " "), std::string::npos)
            << text.substr(0, 80);
    }
    EXPECT_EQ(told.size(), m_House.size());
    for (const auto& [id, times] : told)
        EXPECT_EQ(times, 1) << "client " << id;
    expectViewTrue(reader);
    EXPECT_GT(most, 0U);
    EXPECT_LE(most, window + kPacedBeyondWindow) << "of some 240 KB";
    EXPECT_TRUE(gaveUp(reader).empty()) << testing::PrintToString(gaveUp(reader));
}

// How a reader behind ends its catch-up: it takes again and is told it, or it leaves first.
struct CatchUpEnd
{
    const char* name;
    bool leaves;
    friend void PrintTo(const CatchUpEnd& end, std::ostream* out) { *out << end.name; }
};

class PacedCatchUpHeld : public PacedSubscription, public testing::WithParamInterface<CatchUpEnd>
{
};

TEST_P(PacedCatchUpHeld, AReaderBehindHoldsWhatItsCatchUpKeepsUntilItIsToldItOrLeaves)
{
    // A reader falls behind; 300 clients come into its channel meanwhile. Its catch-up keeps a
    // bit for each, which its connection holds for the bounds: a bit an id up to the highest, less
    // than twice that as the set grows. Once it took them, or left and took what it was sent, it
    // holds nothing and the process's count is where it was.
    constexpr size_t kComing = 300;
    ASSERT_NO_FATAL_FAILURE(makeHouse(0, 0, 100));
    VoiceClient& reader = subscriber("Reader");
    const uint16_t id = reader.clientID();
    // Kept past its leave: what it holds is counted until it goes.
    const auto connection = connectionOf(reader);
    ASSERT_TRUE(connection);
    const uint64_t start = xqj::SendQueuePolicy::processQueued();
    holdClock();
    ASSERT_NO_FATAL_FAILURE(fallBehind(reader));
    const uint64_t behind = heldBy(*connection);
    uint16_t highest = 0;
    for (size_t i = 0; i < kComing; ++i)
    {
        const uint16_t coming = join(defaultChannel());
        ASSERT_NE(coming, 0U);
        highest = std::max(highest, coming);
    }
    ASSERT_EQ(server->catchUpEntriesForTest(id), kComing);
    const uint64_t kept = heldBy(*connection) - behind;
    EXPECT_GE(kept, (highest + 1U) / 8);
    EXPECT_LT(kept, 2 * (highest + 64U) / 8);

    const size_t from = mark(reader);
    if (GetParam().leaves)
    {
        reader.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
        ASSERT_TRUE(eventually(
            [&]
            {
                std::lock_guard lock(server->getServerLock());
                return server->findClient(id) == nullptr;
            }));
    }
    reader.setStopReading(false);
    releaseClock();
    if (!GetParam().leaves)
    {
        EXPECT_TRUE(eventually([&] { return server->catchUpEntriesForTest(id) == 0; }, 30s));
        EXPECT_TRUE(awaitSince(reader, from, "notifycliententerview ",
                               "clid=" + std::to_string(m_House.front()) + " "));
    }
    EXPECT_TRUE(eventually(
        [&] { return heldBy(*connection) == 0 && xqj::SendQueuePolicy::processQueued() == start; }, 30s))
        << heldBy(*connection) << " " << xqj::SendQueuePolicy::processQueued() << " " << start;
}

INSTANTIATE_TEST_SUITE_P(Ending, PacedCatchUpHeld,
                         testing::Values(CatchUpEnd{"TakesAgain", false}, CatchUpEnd{"Leaves", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// How a client names the channels it subscribes to: all of them (walked by id), or each in a list.
struct Naming
{
    const char* name;
    bool all;
    friend void PrintTo(const Naming& naming, std::ostream* out) { *out << naming.name; }
};

class PacedUnsubscribed : public PacedSubscription, public testing::WithParamInterface<Naming>
{
};

TEST_P(PacedUnsubscribed, AChannelLeftBeforeItsTurnIsNeverSubscribed)
{
    // Some 200 KB of views in 20 channels, far more than a window, and last (the subscription's
    // last turn) a channel of two. A client subscribes to every channel, or to a list of them, and
    // at once unsubscribes from the last, while it takes nothing. Once it takes the rest, it is
    // subscribed to every channel but that one: it is never told it is, nor shown who is there.
    ASSERT_NO_FATAL_FAILURE(makeHouse(20, 5, 2000));
    const uint64_t last = hostChannel(0, "Last");
    ASSERT_EQ(*allChannels().rbegin(), last) << "the last turn of a subscription to every channel";
    ASSERT_NE(join(last), 0U);
    ASSERT_NE(join(last), 0U);
    VoiceClient& client = subscriber();
    std::set<uint64_t> others = allChannels();
    others.erase(last);
    const auto subscribedToOthers = [&]
    {
        const std::set<uint64_t> subscribed = subscriptionsOf(client);
        return std::includes(subscribed.begin(), subscribed.end(), others.begin(), others.end());
    };

    client.stopAcknowledgingFrom("notifycliententerview");
    std::string list;
    for (uint64_t id : allChannels())
        list += (list.empty() ? "cid=" : "|cid=") + std::to_string(id);
    client.sendCommand(GetParam().all ? "channelsubscribeall" : "channelsubscribe " + list);
    client.sendCommand("channelunsubscribe cid=" + std::to_string(last));
    client.sendCommand("clientupdate client_away_message=done");
    ASSERT_TRUE(eventually(
        [&]
        {
            std::lock_guard lock(server->getServerLock());
            const xqj::Client* self = server->findClient(client.clientID());
            return self != nullptr && self->getVariables().getAsString(xqj::CLIENT_AWAY_MESSAGE) == "done";
        }));
    ASSERT_FALSE(subscribedToOthers()) << "the last turns were still to come";

    client.stopAcknowledgingFrom("");
    client.setStopAcknowledging(false);
    ASSERT_TRUE(eventually([&] { return subscribedToOthers() && answered(client); }, 60s));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(subscriptionsOf(client), others);
    SubscriberView view;
    for (const std::string& text : client.texts())
        view.apply(text);
    EXPECT_EQ(view.subscribed.count(last), 0U) << "told it was subscribed";
    EXPECT_EQ(client.countTexts("notifycliententerview cfid=0 ctid=" + std::to_string(last) + " "), 0U);
    expectViewTrue(client);
}

INSTANTIATE_TEST_SUITE_P(Naming, PacedUnsubscribed,
                         testing::Values(Naming{"EveryChannel", true}, Naming{"AList", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class PacedMoveSlow : public PacedSubscription, public testing::WithParamInterface<Slowness>
{
};

TEST_P(PacedMoveSlow, SeesEveryClientOnceTrueToTheServerWhileClientsComeGoAndMove)
{
    const Slowness& slowness = GetParam();
    // Three crowded channels the client moves between, and the default one.
    ASSERT_NO_FATAL_FAILURE(makeHouse(3, slowness.perChannel, slowness.viewBytes));
    std::vector<uint64_t> rooms;
    for (const auto& [id, channel] : whereabouts())
        if (std::find(rooms.begin(), rooms.end(), channel) == rooms.end())
            rooms.push_back(channel);
    VoiceClient& client = subscriber();
    const std::string self = " clid=" + std::to_string(client.clientID());
    client.setLink(slowness.bytesPerSecond, slowness.delay);
    client.setLinkJitter(slowness.jitter);

    uint32_t seed = 777;
    const auto pick = [&](size_t count)
    {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % count;
    };
    // The guest of the client's channel that its views show last (the highest id): most likely
    // still to come.
    const auto lastNearby = [&]
    {
        const uint64_t here = channelOf(client);
        uint16_t last = 0;
        for (const auto& [id, channel] : whereabouts())
            if (channel == here && std::find(m_House.begin(), m_House.end(), id) != m_House.end())
                last = id;
        return last != 0 ? last : m_House[pick(m_House.size())];
    };
    // A channel the client sees besides its own.
    const auto seenElsewhere = [&]
    {
        std::set<uint64_t> seen = subscriptionsOf(client);
        seen.erase(channelOf(client));
        return seen.empty() ? rooms[pick(rooms.size())] : *std::next(seen.begin(), pick(seen.size()));
    };
    for (int changes = 0; changes < 48; ++changes)
    {
        const size_t seen = client.texts().size();
        const uint64_t room = rooms[pick(rooms.size())];
        switch (changes % 8)
        {
        case 0:
            // On into another channel, most often while the last one's views still come.
            if (room != channelOf(client))
                client.sendCommand("clientmove cid=" + std::to_string(room) + self);
            break;
        case 1:
            // Still to be shown here, it moves on where the client sees it: it enters there.
            (void)server->clientMove(0, seenElsewhere(), "", {lastNearby()}, 0, "");
            break;
        case 2:
            (void)server->clientMove(0, channelOf(client), "", {m_House[pick(m_House.size())]}, 0, "");
            (void)server->clientMove(0, room, "", {lastNearby()}, 0, "");
            break;
        case 3:
        {
            const uint16_t guest = lastNearby();
            if (server->clientDisconnect(8, "", guest) == xqj::ERROR_ok)
                std::erase(m_House, guest);
            break;
        }
        case 4:
            (void)server->clientUpdate(lastNearby(), "client_away_message=back", false);
            (void)join(channelOf(client));
            break;
        case 5:
            (void)server->clientMove(0, seenElsewhere(), "", {lastNearby()}, 0, "");
            (void)join(channelOf(client));
            break;
        case 6:
            // Its own channel stays on its view; a channel it left goes off it.
            client.sendCommand("channelunsubscribe cid=" + std::to_string(channelOf(client)));
            client.sendCommand("channelunsubscribe cid=" + std::to_string(room));
            break;
        case 7:
            if (pick(3) == 0)
                (void)server->clientMove(0, room, "", {client.clientID()}, 0, "");
            break;
        }
        // The next change once the client took more, or soon: most come while views are still to come.
        (void)eventually([&] { return client.texts().size() > seen; }, 500ms);
    }
    // The rest taken, at its pace, before the barrier.
    ASSERT_TRUE(eventually([&] { return answered(client); }, 60s));
    ASSERT_NO_FATAL_FAILURE(settle());
    expectViewTrue(client);
    EXPECT_TRUE(gaveUp(client).empty());
}

INSTANTIATE_TEST_SUITE_P(Slowness, PacedMoveSlow,
                         // Channels of some 150 KB of views at 1 Mbit/s; of some 60 KB 1-2 s late.
                         testing::Values(Slowness{"SlowLink", 128 * 1024, 0ms, 0ms, 100, 1500},
                                         Slowness{"FarAway", 0, 1000ms, 1000ms, 60, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// How a viewer comes to a crowded channel's views, paced: at its login into the channel, by a move
// into it, or by a subscription to it from elsewhere (whispers alone reach it there).
struct Coming
{
    const char* name;
    enum Way
    {
        Login,
        Move,
        Subscription,
    } way;
    friend void PrintTo(const Coming& coming, std::ostream* out) { *out << coming.name; }
};

class PacedVoice : public PacedSubscription
{
protected:
    // Whether the text shows the client (an enter view with its entry).
    static bool shows(const std::string& text, const VoiceClient& client)
    {
        if (text.rfind("notifycliententerview ", 0) != 0)
            return false;
        const auto entries = entriesOf(text);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const TextEntry& entry) { return idOf(entry, "clid") == client.clientID(); });
    }
    // The place among the viewer's texts of the first that showed the client; their number when none.
    static size_t shownAt(const std::vector<std::string>& texts, const VoiceClient& client)
    {
        return static_cast<size_t>(
            std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return shows(t, client); }) -
            texts.begin());
    }
    static bool shown(const VoiceClient& viewer, const VoiceClient& client)
    {
        const auto texts = viewer.texts();
        return shownAt(texts, client) < texts.size();
    }
    // The voice and whisper packets of the talker the listener got.
    static size_t heard(const VoiceClient& listener, const VoiceClient& talker)
    {
        const auto voices = listener.voices();
        return static_cast<size_t>(std::count_if(voices.begin(), voices.end(),
                                                 [&](const VoiceClient::Voice& voice) {
                                                     return VoiceClient::talkerOf(voice) == talker.clientID();
                                                 }));
    }
    // Those of them it got before its view of the talker.
    static size_t heardBeforeShown(const VoiceClient& listener, const VoiceClient& talker)
    {
        const size_t at = shownAt(listener.texts(), talker);
        const auto voices = listener.voices();
        return static_cast<size_t>(std::count_if(
            voices.begin(), voices.end(),
            [&](const VoiceClient::Voice& voice)
            { return VoiceClient::talkerOf(voice) == talker.clientID() && voice.textsBefore <= at; }));
    }
    // The talker talks and whispers to the listeners four times; once the witness, one of them, heard
    // all of it, the others' copies went out too.
    void talkUntilHeard(VoiceClient& talker, const std::vector<uint16_t>& listeners,
                        const VoiceClient& witness)
    {
        const size_t before = heard(witness, talker);
        for (int i = 0; i < 4; ++i)
        {
            talker.sendVoice(kFrame);
            talker.sendWhisper(kFrame, listeners);
        }
        ASSERT_TRUE(eventually([&] { return heard(witness, talker) == before + 8; }, 10s));
    }

    const Bytes kFrame = Bytes(20, 0x5A);
};

class PacedViewVoice : public PacedVoice, public testing::WithParamInterface<Coming>
{
};

TEST_P(PacedViewVoice, AViewerHearsNothingOfAClientBeforeItWasShownItAndHearsItFromThenOn)
{
    const Coming::Way way = GetParam().way;
    // Some 700 KB of views, far more than a window. The early one, which comes before them, is shown
    // first; the talker and the one moved on, which come after them, last.
    const uint64_t room = hostChannel(0, "Room");
    VoiceClient& early = subscriber("Early");
    ASSERT_NO_FATAL_FAILURE(makeHouse(0, 0, 0));
    for (int i = 0; i < 1000; ++i)
        ASSERT_NE(join(room), 0U);
    const auto intoRoom = [&](VoiceClient& client)
    { ASSERT_EQ(server->clientMove(0, room, "", {client.clientID()}, 0, ""), xqj::ERROR_ok); };
    ASSERT_NO_FATAL_FAILURE(intoRoom(early));
    // The witness hears the talker: once it heard a packet, the viewer's copy had gone out as well.
    // Both listeners' sockets hold what a loaded machine keeps them from reading meanwhile: voice is
    // not sent again.
    VoiceClient& witness = subscriber("Witness", roomy(uncompressed()));
    ASSERT_NO_FATAL_FAILURE(intoRoom(witness));
    VoiceClient& talker = subscriber("Talker");
    ASSERT_NO_FATAL_FAILURE(intoRoom(talker));
    // Moved on by the host while the viewer's view has still to come to it.
    VoiceClient& leaving = subscriber("Leaving");
    ASSERT_NO_FATAL_FAILURE(intoRoom(leaving));

    const std::string piece = "notifycliententerview cfid=0 ctid=" + std::to_string(room) + " reasonid=2 ";
    VoiceClient::Options viewing = roomy(uncompressed());
    if (way == Coming::Login)
        viewing.extraKeys = "client_default_channel=Room";
    VoiceClient& viewer = newcomer("Viewer", viewing);
    if (way == Coming::Login)
    {
        viewer.stopAcknowledgingFrom(piece);
        ASSERT_TRUE(viewer.connect(30s));
    }
    else
    {
        ASSERT_TRUE(viewer.connect(30s));
        ASSERT_TRUE(viewer.waitForText("channellistfinished", 30s));
        viewer.stopAcknowledgingFrom(piece);
        viewer.sendCommand(way == Coming::Move ? "clientmove cid=" + std::to_string(room) +
                                                     " clid=" + std::to_string(viewer.clientID())
                                               : "channelsubscribe cid=" + std::to_string(room));
    }
    ASSERT_TRUE(viewer.waitForText(piece, 30s));

    // The viewer stopped taking with the early one shown and the talker still to be shown; both talk
    // and whisper to the viewer and the witness.
    for (VoiceClient* speaking : {&early, &talker})
        ASSERT_NO_FATAL_FAILURE(talkUntilHeard(*speaking, {viewer.clientID(), witness.clientID()}, witness));
    // Whispers alone reach a viewer of a channel it is not in.
    const size_t reaching = way == Coming::Subscription ? 1 : 2;
    EXPECT_TRUE(eventually([&] { return heard(viewer, early) == 4 * reaching; }, 10s))
        << heard(viewer, early) << " heard of the early one";
    // The host moves the other one on, still to be shown: where the viewer sees it, which shows it
    // entering there, or (at a login, which sees its own channel alone) where it does not. Either way
    // its whispers reach the viewer from then on, whatever of the view is still to come.
    const uint64_t onward = way == Coming::Login ? hostChannel(0, "Aside") : defaultChannel();
    ASSERT_EQ(server->clientMove(0, onward, "", {leaving.clientID()}, 0, ""), xqj::ERROR_ok);
    leaving.sendWhisper(kFrame, {viewer.clientID(), witness.clientID()});
    ASSERT_TRUE(eventually([&] { return heard(witness, leaving) == 1; }, 10s));

    viewer.stopAcknowledgingFrom("");
    viewer.setStopAcknowledging(false);
    ASSERT_TRUE(eventually([&] { return shown(viewer, talker); }, 60s));
    talker.sendVoice(kFrame);
    talker.sendWhisper(kFrame, {viewer.clientID()});
    EXPECT_TRUE(eventually([&] { return heard(viewer, talker) == reaching; }, 10s))
        << heard(viewer, talker) << " heard of the talker";
    EXPECT_EQ(heard(viewer, leaving), 1U);

    // Every packet of the two the viewer got came after its view of them.
    EXPECT_EQ(heardBeforeShown(viewer, early), 0U);
    EXPECT_EQ(heardBeforeShown(viewer, talker), 0U);
}

INSTANTIATE_TEST_SUITE_P(Coming, PacedViewVoice,
                         testing::Values(Coming{"AtLogin", Coming::Login}, Coming{"ByAMove", Coming::Move},
                                         Coming{"ByASubscription", Coming::Subscription}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacedVoice, AClientMovingWhileItsLoginsListIsStillToComeHearsNobodyOfTheChannelBeforeItsView)
{
    // Some 100 KB of channel list, which a login that stops taking holds back: its views wait behind it.
    ASSERT_NO_FATAL_FAILURE(makeChannels(300));
    const uint64_t room = hostChannel(0, "Room");
    VoiceClient& witness = subscriber("Witness", roomy(uncompressed()));
    VoiceClient& talker = subscriber("Talker");
    for (VoiceClient* client : {&witness, &talker})
        ASSERT_EQ(server->clientMove(0, room, "", {client->clientID()}, 0, ""), xqj::ERROR_ok);
    VoiceClient& mover = newcomer("Mover", roomy(uncompressed()));
    mover.stopAcknowledgingFrom("initserver");
    ASSERT_TRUE(mover.connect(30s));
    mover.sendCommand("clientmove cid=" + std::to_string(room) + " clid=" + std::to_string(mover.clientID()));
    ASSERT_TRUE(eventually([&] { return channelOf(mover) == room; }, 10s));

    ASSERT_NO_FATAL_FAILURE(talkUntilHeard(talker, {mover.clientID(), witness.clientID()}, witness));
    mover.stopAcknowledgingFrom("");
    mover.setStopAcknowledging(false);
    ASSERT_TRUE(eventually([&] { return shown(mover, talker); }, 60s));
    talker.sendVoice(kFrame);
    EXPECT_TRUE(eventually([&] { return heard(mover, talker) == 1; }, 10s)) << heard(mover, talker);
    EXPECT_EQ(heardBeforeShown(mover, talker), 0U);
}

TEST_F(PacedVoice, AReaderBehindOnAStreamOfOthersTextsIsShownANewcomerOnceItTookWhatWaitedAndHearsIt)
{
    // A reader takes at 100 KB/s while the host keeps some 80 KB of texts waiting for it at all
    // times: it is behind, neither late nor stalled. A client logs in to its channel and talks.
    // Whatever the stream, the reader is shown it once it took what waited and was in flight when
    // the client came: a level of the stream and a window, counted in texts of the stream the
    // reader took. It hears nothing of the client before, and all of it once the client was shown.
    VoiceClient& witness = subscriber("Witness", roomy(uncompressed()));
    VoiceClient& reader = subscriber("Reader");
    reader.setLink(100'000, 0ms);
    const auto connection = connectionOf(reader);
    ASSERT_TRUE(connection);
    const uint64_t level = xqj::Connection::CATCH_UP_BYTES + 16 * 1024;
    std::atomic<bool> streaming{true};
    std::thread stream(
        [&]
        {
            const std::string text(1000, 'x');
            while (streaming)
                if (connection->getOthersQueuedBytes() < level)
                    (void)server->sendTextMessage(text, 1, reader.clientID(), 0);
                else
                    std::this_thread::sleep_for(1ms);
        });
    struct StopStream
    {
        std::atomic<bool>& streaming;
        std::thread& stream;
        ~StopStream()
        {
            streaming = false;
            stream.join();
        }
    } stopStream{streaming, stream};
    ASSERT_TRUE(eventually([&] { return connection->getOthersQueuedBytes() >= level; }, 10s));

    // While the client logs in the reader reads nothing, so that what waits for it stays at the
    // level however long the stream's thread waits for a core: it is behind as the client comes.
    uint64_t window = connection->getSendWindow();
    reader.setStopReading(true);
    ASSERT_TRUE(eventually([&] { return connection->getOthersQueuedBytes() >= level; }, 10s));
    VoiceClient& comer = newcomer("Comer");
    ASSERT_TRUE(comer.connect(30s));
    // The timer's pass, which tells the reader's catch-up: its view of the client goes behind what
    // waits.
    server->continuePacedAnswers();
    ASSERT_EQ(server->catchUpEntriesForTest(reader.clientID()), 0U) << "the view was not told";
    ASSERT_TRUE(connection->isBehind()) << "the reader was not behind as the client came";
    const size_t takenBefore = reader.texts().size();
    reader.setStopReading(false);
    // The texts of the stream among those the reader took from here on, up to the until-th.
    const auto taken = [&](size_t until = SIZE_MAX)
    {
        const auto texts = reader.texts();
        return static_cast<size_t>(std::count_if(texts.begin() + static_cast<std::ptrdiff_t>(takenBefore),
                                                 texts.begin() + static_cast<std::ptrdiff_t>(
                                                                     std::min(until, texts.size())),
                                                 [](const std::string& text)
                                                 { return text.rfind("notifytextmessage ", 0) == 0; }));
    };
    ASSERT_NO_FATAL_FAILURE(talkUntilHeard(comer, {reader.clientID(), witness.clientID()}, witness));
    ASSERT_TRUE(eventually(
        [&]
        {
            window = std::max<uint64_t>(window, connection->getSendWindow());
            return shown(reader, comer) || taken() > 1000;
        },
        60s));
    ASSERT_TRUE(shown(reader, comer)) << "not shown while it took " << taken() << " texts of the stream";
    // In flight and queued when it came: a level and a window (what the link holds: some 100 KB) at
    // most, a text a kilobyte or more. Counted up to the view: what the reader took after it at
    // once (it waited with the view behind a lost copy) was queued after it.
    EXPECT_LE(taken(shownAt(reader.texts(), comer)) * 1000, level + 1024 + window)
        << "texts of the stream taken before it was shown";
    EXPECT_EQ(heardBeforeShown(reader, comer), 0U);

    // With the stream over and taken, the client talks 30 times: the reader hears each, as the
    // witness does.
    streaming = false;
    ASSERT_TRUE(eventually([&] { return answered(reader); }, 30s));
    const size_t before = heard(reader, comer);
    for (int i = 0; i < 30; ++i)
        comer.sendVoice(kFrame);
    ASSERT_TRUE(eventually([&] { return heard(witness, comer) >= 38; }, 10s)) << heard(witness, comer);
    EXPECT_TRUE(eventually([&] { return heard(reader, comer) == before + 30; }, 10s))
        << heard(reader, comer) - before << " of 30 heard";
    EXPECT_TRUE(gaveUp(reader).empty()) << testing::PrintToString(gaveUp(reader));
}

} // namespace
