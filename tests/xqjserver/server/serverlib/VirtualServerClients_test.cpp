// Client operations end to end: moves and their three view texts, kicks, leaves (by command,
// by lost connection), updates, mutes. The notification texts are written out as the clients
// must read them.

#include "tests/xqjserver/common/ManualClock.h"
#include "tests/xqjserver/server/serverlib/OperationsTestSupport.h"

namespace xqjtest
{
namespace
{

using namespace xqj;

class ClientOperationsTest : public OperationsFixture
{
protected:
    static std::string id(const VoiceClient& client) { return std::to_string(client.clientID()); }
};

TEST_F(ClientOperationsTest, MovingOneselfAndBeingMoved)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    VoiceClient& carol = join("carol");
    const uint64_t lobby = defaultChannel();
    const uint64_t net = hostChannel(lobby, "net");
    const uint64_t other = hostChannel(lobby, "other");
    const std::string netID = std::to_string(net);
    settle();

    // Alone into an empty channel: the ones left behind see it leave; nobody has to be listed
    // to the mover, and no invoker keys for a client moving itself.
    size_t aliceMark = mark(alice), bobMark = mark(bob);
    ASSERT_EQ(call(alice, "clientmove cid=" + netID + " clid=" + id(alice)), 0);
    settle();
    EXPECT_EQ(since(bob, bobMark, "notifyclient"),
              std::vector<std::string>{"notifyclientleftview cfid=1 ctid=" + netID +
                                       " reasonid=0 clid=" + id(alice)});
    EXPECT_EQ(since(alice, aliceMark, "notifyclient"),
              std::vector<std::string>{"notifyclientmoved ctid=" + netID + " reasonid=0 clid=" + id(alice)});

    // Into a channel with a client: the mover hears of its move, then learns who is there.
    size_t bobMark2 = mark(bob);
    ASSERT_EQ(call(bob, "clientmove cid=" + netID + " clid=" + id(bob)), 0);
    settle();
    const auto bobSaw = since(bob, bobMark2, "notifyclient");
    ASSERT_EQ(bobSaw.size(), 2u);
    EXPECT_EQ(bobSaw[0], "notifyclientmoved ctid=" + netID + " reasonid=0 clid=" + id(bob));
    EXPECT_EQ(bobSaw[1].rfind(
                  "notifycliententerview cfid=0 ctid=" + netID + " reasonid=2 clid=" + id(alice) + " ", 0),
              0u)
        << bobSaw[1];
    EXPECT_NE(bobSaw[1].find(" client_nickname=alice "), std::string::npos);

    // The host moves two clients from two channels: one group of texts per old channel, in
    // ascending channel id, each entry in ascending client id. carol sees every channel.
    ASSERT_EQ(call(carol, "channelsubscribeall"), 0);
    ASSERT_EQ(server->clientMove(0, other, "", {bob.clientID()}, 0, ""), ERROR_ok);
    settle();
    const size_t carolMark = mark(carol);
    ASSERT_EQ(server->clientMove(0, lobby, "", {bob.clientID(), alice.clientID()}, 0, ""), ERROR_ok);
    settle();
    EXPECT_EQ(since(carol, carolMark, "notifyclient"),
              (std::vector<std::string>{
                  "notifyclientmoved ctid=1 reasonid=1 invokerid=0 invokername=Server clid=" + id(alice),
                  "notifyclientmoved ctid=1 reasonid=1 invokerid=0 invokername=Server clid=" + id(bob)}));

    // Into the channel one is in: 770, nobody moves.
    EXPECT_EQ(server->clientMove(0, lobby, "", {carol.clientID(), alice.clientID()}, 0, ""),
              ERROR_channel_already_in);
    EXPECT_EQ(call(alice, "clientmove cid=1 clid=" + id(alice)), 770);
    EXPECT_EQ(call(alice, "clientmove cid=999 clid=" + id(alice)), 768);
}

TEST_F(ClientOperationsTest, KicksCarryTheirReasons)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    const uint64_t net = hostChannel(defaultChannel(), "net");
    ASSERT_EQ(server->clientMove(0, net, "", {bob.clientID()}, 0, ""), ERROR_ok);
    settle();

    // From the channel: the first 80 characters, control characters gone, to the default channel.
    const std::string message = "tab\there" + std::string(100, 'x');
    size_t aliceMark = mark(alice);
    ASSERT_EQ(server->clientKickFromChannel(0, {bob.clientID()}, message), ERROR_ok);
    settle();
    const auto entered = since(alice, aliceMark, "notifycliententerview");
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].rfind("notifycliententerview cfid=" + std::to_string(net) +
                                   " ctid=1 reasonid=4 invokerid=0 invokername=Server reasonmsg=tabhere" +
                                   std::string(73, 'x') + " clid=" + id(bob) + " ",
                               0),
              0u)
        << entered[0];
    EXPECT_NE(entered[0].find(" client_nickname=bob "), std::string::npos);

    // The command's reasons: 4 and 5 only.
    EXPECT_EQ(call(alice, "clientkick reasonid=6 clid=" + id(alice)), 1538);
    EXPECT_EQ(call(alice, "clientkick clid=" + id(alice)), 1538);
    EXPECT_EQ(call(alice, "clientkick reasonid=x clid=" + id(alice)), 1540);

    // From the server: the host's whole message, and the client is gone.
    aliceMark = mark(alice);
    ASSERT_EQ(server->clientKickFromServer(0, {bob.clientID()}, message), ERROR_ok);
    settle();
    EXPECT_EQ(since(alice, aliceMark, "notifyclientleftview"),
              std::vector<std::string>{
                  "notifyclientleftview cfid=1 ctid=0 reasonid=5 invokerid=0 invokername=Server "
                  "reasonmsg=tabhere" +
                  std::string(100, 'x') + " clid=" + id(bob)});
    EXPECT_EQ(channelOf(bob), 0u);
    EXPECT_EQ(server->clientKickFromServer(0, {bob.clientID()}, ""), ERROR_client_invalid_id);
}

TEST_F(ClientOperationsTest, LeavingByCommand)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    VoiceClient& carol = join("carol");
    VoiceClient& dave = join("dave");
    VoiceClient& eve = join("eve");
    ASSERT_EQ(call(alice, "clientmute clid=" + id(bob)), 0);
    ASSERT_EQ(call(carol, "clientmute clid=" + id(bob) + "|clid=999"), 0);
    EXPECT_TRUE(awaitSince(carol, 0, "notifymutedclientdisconnected clid=999"));
    settle();

    struct Case
    {
        VoiceClient* leaving;
        std::string command;
        std::string notice; // after "notifyclientleftview cfid=1 ctid=0 ", before "clid"
    };
    const std::string long100(100, 'y');
    const std::vector<Case> cases = {
        {&bob, "clientdisconnect", ""},
        {&dave, "clientdisconnect reasonid=8 reasonmsg=" + long100,
         "reasonid=8 reasonmsg=" + std::string(80, 'y') + " "},
        // A client cannot tell the others it was kicked: any other reason is its own leave.
        {&eve, "clientdisconnect reasonid=5 reasonmsg=kicked", "reasonid=8 reasonmsg=kicked "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.command);
        const size_t aliceMark = mark(alice), carolMark = mark(carol);
        const std::string leaving = id(*c.leaving);
        c.leaving->sendCommand(c.command);
        const std::string notice = "notifyclientleftview cfid=1 ctid=0 " + c.notice + "clid=" + leaving;
        EXPECT_EQ(awaitSince(alice, aliceMark, "notifyclientleftview"), notice);
        EXPECT_EQ(awaitSince(carol, carolMark, "notifyclientleftview"), notice);
    }
    // The clients that had muted bob heard of it before the leave.
    const auto aliceTexts = alice.texts();
    const auto muted =
        std::find(aliceTexts.begin(), aliceTexts.end(), "notifymutedclientdisconnected clid=" + id(bob));
    const auto left =
        std::find(aliceTexts.begin(), aliceTexts.end(), "notifyclientleftview cfid=1 ctid=0 clid=" + id(bob));
    EXPECT_NE(muted, aliceTexts.end());
    EXPECT_LT(muted, left);
    EXPECT_EQ(carol.countTexts("notifymutedclientdisconnected clid=" + id(bob)), 1u);
    // Its own last word may reach it after the others heard of its leave.
    const std::string lastWord = "notifyclientleftview cfid=1 ctid=0 clid=" + id(bob);
    EXPECT_TRUE(awaitSince(bob, 0, lastWord)) << "the leaving client's own last word";
    EXPECT_EQ(since(bob, 0, lastWord).size(), 1u);
}

TEST_F(ClientOperationsTest, UpdatesAndTheirLimits)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    settle();
    size_t bobMark = mark(bob);
    ASSERT_EQ(call(alice, "clientupdate client_away=1 client_away_message=back\\ssoon"), 0);
    EXPECT_EQ(awaitSince(bob, bobMark, "notifyclientupdated"),
              "notifyclientupdated clid=" + id(alice) + " client_away=1 client_away_message=back\\ssoon");

    struct Case
    {
        std::string update;
        int code;
    };
    const std::vector<Case> cases = {
        // Talk power 0 meets the needed 0: nothing to ask for.
        {"client_talk_request=1", 1538}, {"client_talk_request_msg=please", 1538},
        {"client_is_talker=1", 1538},    {"client_talk_power=99", 1538},
        {"client_servergroups=6", 1538}, {"client_unique_identifier=abc", 1538},
        {"client_nickname=bob", 513},    {"client_talk_request=0 client_talk_request_msg", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(alice, "clientupdate " + c.update), c.code) << c.update;

    ASSERT_EQ(call(bob, "clientgetvariables clid=" + id(alice)), 0);
    const auto variables = awaitSince(bob, 0, "notifyclientupdated clid=" + id(alice) + " client_version");
    ASSERT_TRUE(variables) << "the on-request properties";
    EXPECT_NE(variables->find(" client_totalconnections="), std::string::npos) << *variables;
    EXPECT_EQ(variables->find("client_nickname"), std::string::npos) << *variables;
}

// A client that stops answering is given up by the transport, and its channel hears why.
TEST_F(ClientOperationsTest, LostConnection)
{
    ManualClock clock(getTimeMs(), getUnixTime());
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    settle();
    const size_t aliceMark = mark(alice);
    bob.setStopAcknowledging(true);
    bob.setStopPonging(true);
    const std::string notice =
        "notifyclientleftview cfid=1 ctid=0 reasonid=3 reasonmsg=connection\\slost clid=" + id(bob);
    // A second of the server's clock at a time, until its pings are given up.
    for (int second = 0; second < 120 && since(alice, aliceMark, "notifyclientleftview").empty(); ++second)
    {
        ManualClock::advanceMs(1000);
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(awaitSince(alice, aliceMark, "notifyclientleftview"), notice);
    EXPECT_EQ(channelOf(bob), 0u);
}

} // namespace
} // namespace xqjtest
