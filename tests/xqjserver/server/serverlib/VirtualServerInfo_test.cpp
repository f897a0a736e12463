// Text messages, connection information, the server's readable properties and the server edit,
// end to end with voice test clients.

#include "tests/xqjserver/common/ManualClock.h"
#include "tests/xqjserver/server/serverlib/OperationsTestSupport.h"

namespace xqjtest
{
namespace
{

using namespace xqj;

// The host's text events, process-wide as the callbacks are plain functions.
struct TextEvents
{
    // The list lives in a function-local static, so it exists from the first call on and outlasts
    // each fixture. The callbacks and take() touch it only while they hold lock().
    static std::vector<std::string>& list()
    {
        static std::vector<std::string> events;
        return events;
    }
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    // The first argument is dropped. An entry reads "server", the invoker and the text, so "hi"
    // from client 1 becomes "server 1 hi"; the channel variant puts the channel id between invoker
    // and text.
    static void onServerText(uint64_t, uint16_t invoker, const char* text)
    {
        std::lock_guard guard(lock());
        list().push_back("server " + std::to_string(invoker) + " " + text);
    }
    static void onChannelText(uint64_t, uint16_t invoker, uint64_t channel, const char* text)
    {
        std::lock_guard guard(lock());
        list().push_back("channel " + std::to_string(invoker) + " " + std::to_string(channel) + " " + text);
    }
    // Hands out what has gathered and leaves an empty list, in one step under the lock: an event
    // that comes in meanwhile lands either in this result or in the next one, but is not lost.
    static std::vector<std::string> take()
    {
        std::lock_guard guard(lock());
        return std::exchange(list(), {});
    }
};

class InfoOperationsTest : public OperationsFixture
{
protected:
    InfoOperationsTest()
    {
        // The callbacks can only be set once the base is constructed, so the manager is built
        // again with them. The old one is destroyed first, so that two managers never share the
        // UDP layer. The final take() drops what an earlier test left in the process-wide list.
        functions.onServerTextMessageEvent = &TextEvents::onServerText;
        functions.onChannelTextMessageEvent = &TextEvents::onChannelText;
        manager.reset();
        xqj::ErrorCode error = 1;
        manager = std::make_unique<xqj::VirtualServerManager>(&udp, functions, error);
        (void)TextEvents::take();
    }

    static std::string id(const VoiceClient& client) { return std::to_string(client.clientID()); }
};

TEST_F(InfoOperationsTest, TextMessages)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    VoiceClient& carol = join("carol");
    // Carol is moved out of the default channel, so that a channel message from alice reaches bob
    // but not her. The marks are taken after settle(), which keeps the texts of the joins and the
    // move in front of them.
    const uint64_t net = hostChannel(defaultChannel(), "net");
    ASSERT_EQ(server->clientMove(0, net, "", {carol.clientID()}, 0, ""), ERROR_ok);
    settle();
    const size_t aliceMark = mark(alice), bobMark = mark(bob), carolMark = mark(carol);

    const std::string keys = invokerKeys(alice);
    struct Case
    {
        std::string command;
        int code;
    };
    // Mode 1 goes to one client, 2 to the sender's channel, 3 to the whole server; 4 is refused.
    // The length limit is tested on both sides: 1024 characters pass, 1025 give 1541, and so does
    // a msg without a value. The third case names a client id that nobody has.
    const std::vector<Case> cases = {
        {"sendtextmessage targetmode=1 target=" + id(bob) + " msg=to\\sbob", 0},
        {"sendtextmessage targetmode=1 target=" + id(alice) + " msg=to\\sme", 0},
        {"sendtextmessage targetmode=1 target=999 msg=nobody", 512},
        {"sendtextmessage targetmode=2 msg=bell\a\\tand\\nlines", 0},
        {"sendtextmessage targetmode=3 msg=" + std::string(1024, 'a'), 0},
        {"sendtextmessage targetmode=3 msg=" + std::string(1025, 'a'), 1541},
        {"sendtextmessage targetmode=3 msg", 1541},
        {"sendtextmessage targetmode=4 msg=x", 1538},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(alice, c.command), c.code) << c.command.substr(0, 60);
    settle();

    // Only a private message names its target. In the bell text the raw \a is gone while the
    // escaped tab and newline stay.
    const std::string toBob = "notifytextmessage targetmode=1 msg=to\\sbob target=" + id(bob) + " " + keys;
    const std::string toMe = "notifytextmessage targetmode=1 msg=to\\sme target=" + id(alice) + " " + keys;
    const std::string bell = "notifytextmessage targetmode=2 msg=bell\\tand\\nlines " + keys;
    const std::string all = "notifytextmessage targetmode=3 msg=" + std::string(1024, 'a') + " " + keys;
    // The sender gets a copy of what it sends: alice sees the text to bob as well as her own, and
    // the one to herself just once. Bob lacks only that one, and carol in the other channel gets
    // nothing but the server message.
    EXPECT_EQ(since(alice, aliceMark, "notifytextmessage"),
              (std::vector<std::string>{toBob, toMe, bell, all}));
    EXPECT_EQ(since(bob, bobMark, "notifytextmessage"), (std::vector<std::string>{toBob, bell, all}));
    EXPECT_EQ(since(carol, carolMark, "notifytextmessage"), (std::vector<std::string>{all}));

    // The host hears of channel and server messages, with what the clients got.
    std::vector<std::string> events;
    // Four of the commands were accepted, yet two events are expected: the fixture registers
    // callbacks for channel and server texts only, so the two private messages leave no entry.
    // Entries containing "settle" are left out, or the exact count would not hold.
    for (const std::string& event : TextEvents::take())
        if (event.find("settle") == std::string::npos)
            events.push_back(event);
    ASSERT_EQ(events.size(), 2u);
    // The host gets the text unescaped, with a real tab and newline, and like the clients without
    // the bell character.
    EXPECT_EQ(events[0], "channel " + id(alice) + " 1 bell\tand\nlines");
    EXPECT_EQ(events[1], "server " + id(alice) + " " + std::string(1024, 'a'));

    // The host's channel message names its channel.
    EXPECT_EQ(server->sendTextMessage("hi", 2, net, 0), ERROR_ok);
    EXPECT_EQ(server->sendTextMessage("hi", 2, 999, 0), ERROR_channel_invalid_id);
    // The old mark still serves: up to here carol had got only the mode 3 text, so the first mode
    // 2 text after it must be the host's, with invoker 0 and the name Server.
    EXPECT_EQ(awaitSince(carol, carolMark, "notifytextmessage targetmode=2"),
              "notifytextmessage targetmode=2 msg=hi invokerid=0 invokername=Server");
}

// No answer about another client carries an address or a port, neither at once nor forwarded;
// about oneself it does.
TEST_F(InfoOperationsTest, ConnectionInfoKeepsAddressesPrivate)
{
    ManualClock clock(getTimeMs(), getUnixTime()); // a report stays fresh while the test runs
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    // Searches for the key names without "=", so a key sent with no value counts as an address
    // too.
    const auto hasAddress = [](const std::string& text)
    {
        return text.find("connection_client_ip") != std::string::npos ||
               text.find("connection_client_port") != std::string::npos ||
               text.find("connection_server_ip") != std::string::npos ||
               text.find("connection_server_port") != std::string::npos;
    };
    // Every answer ends with the idle time, right after the figures.
    const auto idleTimeLast = [](const std::string& text)
    {
        const std::string key = " connection_idle_time=";
        // Takes the last idle time key and the blank in front of the key before it. In "x
        // connection_ping=1 connection_idle_time=250" that earlier key starts with the 11
        // characters "connection_", and 250 is all digits up to the end, so the text passes.
        // Position 0 is excluded because at - 1 would wrap round and search from the end.
        const size_t at = text.rfind(key);
        const size_t before =
            at == std::string::npos || at == 0 ? std::string::npos : text.rfind(' ', at - 1);
        return before != std::string::npos && text.compare(before + 1, 11, "connection_") == 0 &&
               at + key.size() < text.size() &&
               text.find_first_not_of("0123456789", at + key.size()) == std::string::npos;
    };

    // Never reported: bob is asked (twice, one request kept), then his report is forwarded once.
    size_t aliceMark = mark(alice), bobMark = mark(bob);
    ASSERT_EQ(call(alice, "getconnectioninfo clid=" + id(bob)), 0);
    ASSERT_EQ(call(alice, "getconnectioninfo clid=" + id(bob)), 0);
    settle();
    EXPECT_EQ(since(bob, bobMark, "notifyconnectioninforequest").size(), 2u);
    EXPECT_TRUE(since(alice, aliceMark, "notifyconnectioninfo").empty());
    // Bob puts an address and a port into his own report on purpose: the checks below then show
    // that they are not passed on to alice.
    ASSERT_EQ(call(bob,
                   "setconnectioninfo connection_ping=12.5 connection_client2server_packetloss_total=0.25 "
                   "connection_client_ip=10.1.2.3 connection_client_port=5000"),
              3)
        << "ok, answered as asked";
    settle();
    const auto forwarded = since(alice, aliceMark, "notifyconnectioninfo clid=" + id(bob));
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_FALSE(hasAddress(forwarded[0])) << forwarded[0];
    EXPECT_NE(forwarded[0].find("connection_client2server_packetloss_total="), std::string::npos)
        << forwarded[0];
    EXPECT_TRUE(idleTimeLast(forwarded[0])) << forwarded[0];

    // Fresh now: answered at once, the same way.
    aliceMark = mark(alice);
    ASSERT_EQ(call(alice, "getconnectioninfo clid=" + id(bob)), 0);
    // Read without settle(): a fresh report has to be among alice's texts by the time her command
    // is answered.
    const auto fresh = since(alice, aliceMark, "notifyconnectioninfo clid=" + id(bob));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_FALSE(hasAddress(fresh[0])) << fresh[0];
    EXPECT_TRUE(idleTimeLast(fresh[0])) << fresh[0];

    // About oneself: addresses and the client's own loss figures only.
    aliceMark = mark(alice);
    ASSERT_EQ(call(alice, "getconnectioninfo clid=" + id(alice)), 0);
    const auto own = since(alice, aliceMark, "notifyconnectioninfo clid=" + id(alice));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(own[0].find(" connection_client_ip=127.0.0.1 "), std::string::npos) << own[0];
    EXPECT_EQ(own[0].find("connection_ping"), std::string::npos) << own[0];
    EXPECT_TRUE(idleTimeLast(own[0])) << own[0];

    // A requester that leaves takes its requests along.
    VoiceClient& carol = join("carol");
    ASSERT_EQ(call(carol, "getconnectioninfo clid=" + id(alice)), 0);
    carol.sendCommand("clientdisconnect");
    // The report below must come after the server has taken carol out, or it could still be
    // forwarded to her. With nobody left waiting, alice's report gets the same answer as bob's
    // did.
    ASSERT_TRUE(eventually([&] { return channelOf(carol) == 0; }));
    EXPECT_EQ(call(alice, "setconnectioninfo connection_ping=1"), 3);
    EXPECT_EQ(call(alice, "getconnectioninfo clid=999"), 512);
}

TEST_F(InfoOperationsTest, ServerPropertiesAndEdit)
{
    VoiceClient& alice = join("alice");
    ASSERT_EQ(call(alice, "servergetvariables"), 0);
    const auto variables = awaitSince(alice, 0, "notifyserverupdated");
    ASSERT_TRUE(variables);
    EXPECT_NE(variables->find(" virtualserver_clientsonline=1 "), std::string::npos) << *variables;
    // Both keys are searched without "=", so that even an empty key pair or password entry would
    // be noticed.
    EXPECT_EQ(variables->find("virtualserver_keypair"), std::string::npos);
    EXPECT_EQ(variables->find("virtualserver_password"), std::string::npos);

    ASSERT_EQ(call(alice, "serverrequestconnectioninfo"), 0);
    const auto totals = awaitSince(alice, 0, "notifyserverconnectioninfo");
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->rfind("notifyserverconnectioninfo connection_packets_sent_total=", 0), 0u) << *totals;
    EXPECT_NE(totals->find(" connection_packetloss_total=0.0000 connection_ping=0.0000"), std::string::npos)
        << *totals;

    struct Case
    {
        std::string edit;
        ErrorCode code;
        std::string announced; // empty: nothing sent
    };
    // An edit can go four ways: applied and announced with the property, applied and announced
    // without it, accepted with no effect and no text, or refused. The address takes the third
    // way, whereas uptime and key pair are refused as invalid and the banner interval of 30 for
    // its size.
    const std::vector<Case> cases = {
        // Its flags are not announced: applied, sent without a property.
        {"virtualserver_welcomemessage=hello", ERROR_ok,
         "notifyserveredited reasonid=10 invokerid=0 invokername=Server"},
        {"virtualserver_name=Games", ERROR_ok,
         "notifyserveredited reasonid=10 invokerid=0 invokername=Server virtualserver_name=Games"},
        {"virtualserver_name", ERROR_ok, ""}, // the name cannot be cleared: no change
        {"virtualserver_ip=10.0.0.1", ERROR_ok, ""},
        {"virtualserver_uptime=5", ERROR_parameter_invalid, ""},
        {"virtualserver_keypair=abc", ERROR_parameter_invalid, ""},
        {"virtualserver_hostbanner_gfx_interval=30", ERROR_parameter_invalid_size, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.edit);
        // The first settle() puts the previous edit's announcement in front of the mark. The
        // second gives this edit's text time to arrive, without which an expected silence would
        // prove nothing.
        settle();
        const size_t from = mark(alice);
        EXPECT_EQ(server->serverEdit(0, c.edit), c.code);
        settle();
        const auto seen = since(alice, from, "notifyserveredited");
        EXPECT_EQ(seen,
                  c.announced.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.announced});
    }
    // Still "Games", although a later edit named the property without a value.
    EXPECT_EQ(server->getPropertyAsString(VIRTUALSERVER_NAME), "Games");
    EXPECT_EQ(server->getPropertyAsString(VIRTUALSERVER_WELCOMEMESSAGE), "hello");

    // Points that never drain would refuse every client's commands after its first burst.
    for (const char* edit : {"virtualserver_antiflood_points_tick_reduce=-1",
                             "virtualserver_antiflood_points_needed_command_block=-5"})
        EXPECT_EQ(server->serverEdit(0, edit), ERROR_parameter_invalid_size) << edit;
    // The refused edits left the old values 5 and 150 in place. For the command block the limit
    // lies at zero: -5 is refused, 0 is stored.
    EXPECT_EQ(server->getPropertyAsString(VIRTUALSERVER_ANTIFLOOD_POINTS_TICK_REDUCE), "5");
    EXPECT_EQ(server->getPropertyAsString(VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK), "150");
    EXPECT_EQ(server->serverEdit(0, "virtualserver_antiflood_points_needed_command_block=0"), ERROR_ok);
    EXPECT_EQ(server->getPropertyAsString(VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK), "0");

    // A password through the staged properties: stored salted, the flag follows.
    ASSERT_EQ(server->setServerVariableAsString(VIRTUALSERVER_PASSWORD, "pw"), ERROR_ok);
    ASSERT_EQ(server->flushServerVariable(), ERROR_ok);
    EXPECT_EQ(server->getPropertyAsString(VIRTUALSERVER_PASSWORD),
              server->hashWithServerKey(hashPassword("pw")));
    EXPECT_EQ(server->getPropertyAsString(VIRTUALSERVER_FLAG_PASSWORD), "1");
    EXPECT_EQ(server->flushServerVariable(), ERROR_parameter_invalid_count);
}

} // namespace
} // namespace xqjtest
