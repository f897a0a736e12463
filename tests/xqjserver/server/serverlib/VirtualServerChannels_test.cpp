// Channel operations end to end: creation, edit, deletion and moves as every client reads
// them, descriptions, subscriptions and the sweeps of empty temporary channels.

#include "tests/xqjserver/server/serverlib/OperationsTestSupport.h"

namespace xqjtest
{
namespace
{

using namespace xqj;

// The host's channel and move events, process-wide as the callbacks are plain functions.
struct ChannelEvents
{
    // The list is made on first use and lives until the process ends, so it is shared by every
    // test in the run. Whoever touches it must hold lock(), as add() and take() do.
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
    // An event is kept as plain text in the order of the calls, so that a test can compare a whole
    // sequence at once. The mutex covers callbacks that arrive on another thread than the one that
    // takes the events.
    static void add(const std::string& event)
    {
        std::lock_guard guard(lock());
        list().push_back(event);
    }
    // The first argument, which every callback here receives, is left out of the text. An invoker
    // of 0 stands for the server itself: a channel 7 made by the host reads "created 0 7".
    static void created(uint64_t, uint16_t invoker, uint64_t channel)
    {
        add("created " + std::to_string(invoker) + " " + std::to_string(channel));
    }
    static void edited(uint64_t, uint16_t invoker, uint64_t channel)
    {
        add("edited " + std::to_string(invoker) + " " + std::to_string(channel));
    }
    static void deleted(uint64_t, uint16_t invoker, uint64_t channel)
    {
        add("deleted " + std::to_string(invoker) + " " + std::to_string(channel));
    }
    // Unlike the other three, this one names the client that moved, not the one that caused it,
    // followed by the channel it left and the one it entered.
    static void moved(uint64_t, uint16_t client, uint64_t from, uint64_t to)
    {
        add("moved " + std::to_string(client) + " " + std::to_string(from) + " " + std::to_string(to));
    }
    // Hands the events over and leaves an empty list in one step under the lock, so that no event
    // is lost or taken twice. A second call returns only what came after the first.
    static std::vector<std::string> take()
    {
        std::lock_guard guard(lock());
        return std::exchange(list(), {});
    }
};

// Helpers for tests that act in two ways: as the host, by calling the server directly with invoker
// 0, and as a voice client, by sending command text and reading the notices that come back.
class ChannelOperationsTest : public OperationsFixture
{
protected:
    static std::string id(const VoiceClient& client) { return std::to_string(client.clientID()); }
    static std::string str(uint64_t value) { return std::to_string(value); }

    // Creates as the server, so no client is moved into the new channel, whereas a voice client's
    // own creation takes it along. A refused creation is reported with its parameters but does not
    // end the test.
    uint64_t create(uint64_t parent, const std::string& params)
    {
        uint64_t id = 0;
        EXPECT_EQ(server->channelCreate(parent, params, 0, id), ERROR_ok) << params;
        return id;
    }

    // The lock is held until the answer is computed, because the pointer refers to an entry of the
    // server's own table. A client that the server does not know counts as not subscribed.
    bool subscribed(const VoiceClient& client, uint64_t channel)
    {
        std::lock_guard lock(server->getServerLock());
        const Client* c = server->findClient(client.clientID());
        return c != nullptr && c->isSubscribedTo(channel);
    }
};

// The callbacks have to be in place when the manager is built, so this fixture replaces the one
// its base made with another that has them.
class ChannelEventsTest : public ChannelOperationsTest
{
protected:
    ChannelEventsTest()
    {
        functions.onChannelCreated = &ChannelEvents::created;
        functions.onChannelEdited = &ChannelEvents::edited;
        functions.onChannelDeleted = &ChannelEvents::deleted;
        functions.onClientMoved = &ChannelEvents::moved;
        // The old manager is destroyed first. Assigning the new one directly would build it while
        // the old one still existed, with both on the same udp object.
        manager.reset();
        xqj::ErrorCode error = 1;
        manager = std::make_unique<xqj::VirtualServerManager>(&udp, functions, error);
        (void)ChannelEvents::take();
    }
};

// The host hears of every channel change and move, with the one that caused it; the server
// logs them when asked to.
TEST_F(ChannelEventsTest, HostCallbacksAndLogLines)
{
    VoiceClient& alice = join("alice");
    // Switched on before the first channel is made, since the log lines counted at the end include
    // its creation.
    ASSERT_EQ(server->serverEdit(0, "virtualserver_log_channel=1"), ERROR_ok);
    ASSERT_EQ(call(alice, "channelcreate channel_name=room"), 0);
    // A voice client is moved into the channel it creates, so the channel alice is in now is the
    // new room.
    const uint64_t room = channelOf(alice);
    ASSERT_EQ(call(alice, "channeledit cid=" + str(room) + " channel_topic=t"), 0);
    // Made by the host inside the room. It brings a creation with invoker 0 and no move, and it
    // gives the deletion below a subchannel to report.
    const uint64_t below = create(room, "channel_name=below");
    ASSERT_EQ(call(alice, "channeldelete cid=" + str(room) + " force=1"), 0);
    const std::string a = id(alice);
    // The whole sequence is compared, so an extra, missing or reordered event fails. The room ends
    // up deleted by invoker 0 although alice asked for it, while the channel below it carries her
    // id.
    EXPECT_EQ(ChannelEvents::take(), (std::vector<std::string>{
                                         "created " + a + " " + str(room),
                                         "moved " + a + " 1 " + str(room),
                                         "edited " + a + " " + str(room),
                                         "created 0 " + str(below),
                                         "moved " + a + " " + str(room) + " 1",
                                         // Left empty by the kick, the room goes with the sweep
                                         // of empty temporary channels, before the deletion
                                         // reports what it deleted itself.
                                         "deleted 0 " + str(room),
                                         "deleted " + a + " " + str(below),
                                     }));
    // The log writes id 0 after alice's name as it does after the server's, whereas the callbacks
    // carry her client id.
    EXPECT_EQ(logs.count("channel 'room'(id:" + str(room) + ") created by 'alice'(id:0)"), 1u);
    EXPECT_EQ(logs.count("channel 'below'(id:" + str(below) +
                         ") created as sub channel of 'room'(id:" + str(room) + ") by 'server'(id:0)"),
              1u);
    EXPECT_EQ(logs.count("channel 'room'(id:" + str(room) + ") edited by 'alice'(id:0)"), 1u);
    EXPECT_EQ(logs.count("channel 'below'(id:" + str(below) + ") deleted by 'alice'(id:0)"), 1u);
    // Matches the callbacks: the sweep took the room, so its line names the server, and the line
    // for the channel below names alice.
    EXPECT_EQ(logs.count("channel 'room'(id:" + str(room) + ") deleted by 'server'(id:0)"), 1u);
}

TEST_F(ChannelOperationsTest, CreationAnnouncements)
{
    VoiceClient& alice = join("alice");
    settle();
    // Marked only after settling, so that notices from alice's login do not land among those
    // compared. The mark is a position in what she received, and since() returns what follows it
    // with the given prefix.
    size_t from = mark(alice);

    // The description is not part of the creation notice. Clients are told only that it changed,
    // in a notice of its own right after.
    const uint64_t a = create(0, "channel_name=a channel_description=about\\sa");
    const uint64_t d = create(0, "channel_name=d channel_flag_permanent=1 channel_flag_default=1");
    settle();
    // Shown last: the order is the last sibling's id. The new default hands the flag over.
    EXPECT_EQ(
        since(alice, from, "notifychannel"),
        (std::vector<std::string>{
            "notifychannelcreated cid=" + str(a) +
                " cpid=0 channel_name=a channel_order=1 "
                "invokerid=0 invokername=Server",
            "notifychanneldescriptionchanged cid=" + str(a),
            "notifychannelcreated cid=" + str(d) + " cpid=0 channel_name=d channel_order=" + str(a) +
                " channel_flag_permanent=1 channel_flag_default=1 invokerid=0 invokername=Server",
            "notifychanneledited cid=1 channel_flag_default=0 reasonid=10 invokerid=0 invokername=Server",
        }));
    EXPECT_EQ(defaultChannel(), d);

    // A voice client's temporary channel with a password: it is moved in with the password it
    // sent, and the password itself is never announced.
    from = mark(alice);
    ASSERT_EQ(call(alice, "channelcreate channel_name=p channel_password=hashedsecret"), 0);
    // Her creation moved her in, so her current channel gives the id of the new one.
    const uint64_t p = channelOf(alice);
    EXPECT_NE(p, d);
    const auto created = awaitSince(alice, from, "notifychannelcreated");
    ASSERT_TRUE(created);
    // The whole line is compared, so a password key anywhere in it would fail. The order is the id
    // of d, the last channel at the top level by now.
    EXPECT_EQ(*created, "notifychannelcreated cid=" + str(p) +
                            " cpid=0 channel_name=p channel_order=" + str(d) + " " + invokerKeys(alice));
    // Three refusals with a code each: an icon id, a file path and a parent that does not exist.
    // The name x can serve all three, as none of them creates a channel.
    EXPECT_EQ(call(alice, "channelcreate channel_name=x channel_icon_id=3"), 1538);
    EXPECT_EQ(call(alice, "channelcreate channel_name=x channel_filepath=y"), 1796);
    EXPECT_EQ(call(alice, "channelcreate channel_name=x cpid=999"), 768);
}

TEST_F(ChannelOperationsTest, EditsAndTheirFollowUps)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    ASSERT_EQ(call(alice, "channelcreate channel_name=own"), 0);
    const std::string own = str(channelOf(alice));
    // An edit that names no property is refused rather than announced as an empty one.
    EXPECT_EQ(call(alice, "channeledit cid=" + own), 1538);
    EXPECT_EQ(call(alice, "channeledit cid=" + own + " channel_filepath=x"), 1796);

    // Split: the edit itself is not announced, its notices are.
    settle();
    // Bob is the observer: he is not in the channel and did not make the edits, so he reads what
    // any other client is told.
    size_t from = mark(bob);
    ASSERT_EQ(call(alice, "channeledit cid=" + own + " split=1 channel_description=d channel_password=one"),
              0);
    ASSERT_EQ(call(alice, "channeledit cid=" + own + " channel_password=one"), 0);
    ASSERT_EQ(call(alice, "channeledit cid=" + own + " channel_password=two channel_topic=t"), 0);
    settle();
    // Three edits give five notices: two from the split one, one from the repeated password, and
    // two from the last, where the topic comes before the password notice. None of them contains a
    // password.
    EXPECT_EQ(
        since(bob, from, "notifychannel"),
        (std::vector<std::string>{
            "notifychanneldescriptionchanged cid=" + own,
            "notifychannelpasswordchanged cid=" + own, // the first password replaces the empty one
            // The same password again: nothing changed, no password notice.
            "notifychanneledited cid=" + own + " reasonid=10 " + invokerKeys(alice),
            "notifychanneledited cid=" + own + " reasonid=10 " + invokerKeys(alice) + " channel_topic=t",
            "notifychannelpasswordchanged cid=" + own,
        }));
    from = mark(alice);
    // The text of a description is sent on request, to the client that asks, and marked with
    // reason 9. The change notice above carried only the channel's id.
    ASSERT_EQ(call(alice, "channelgetdescription cid=" + own), 0);
    EXPECT_EQ(awaitSince(alice, from, "notifychanneledited cid=" + own + " channel_description"),
              "notifychanneledited cid=" + own + " channel_description=d reasonid=9");

    // Permanence under a temporary parent: 776, whatever the value.
    const uint64_t parent = hostChannel(0, "parent", false);
    const uint64_t child = create(parent, "channel_name=child");
    EXPECT_EQ(server->channelEdit(child, "channel_flag_permanent=0", 0, false),
              ERROR_channel_parent_not_permanent);

    // An edit of an empty temporary channel deletes it after announcing the edit.
    settle();
    from = mark(bob);
    ASSERT_EQ(server->channelEdit(child, "channel_topic=gone", 0, false), ERROR_ok);
    settle();
    // The list is complete: the child's deletion follows its edit, both in the server's name, and
    // the parent is not deleted along with it.
    EXPECT_EQ(since(bob, from, "notifychannel"),
              (std::vector<std::string>{
                  "notifychanneledited cid=" + str(child) +
                      " reasonid=10 invokerid=0 invokername=Server channel_topic=gone",
                  "notifychanneldeleted invokerid=0 invokername=Server cid=" + str(child),
              }));

    // Edited into the default, a channel takes the flag from the former default, which is told
    // as a description-kind change (reason 9), not as an edit.
    const uint64_t formerDefault = defaultChannel();
    const uint64_t hall = create(0, "channel_name=hall channel_flag_permanent=1");
    settle();
    from = mark(bob);
    ASSERT_EQ(server->channelEdit(hall, "channel_flag_default=1", 0, false), ERROR_ok);
    settle();
    // The new default is announced first, then the loss of the flag. When a channel is created as
    // the default, as in CreationAnnouncements, the same loss is told with reason 10 instead.
    EXPECT_EQ(since(bob, from, "notifychannel"),
              (std::vector<std::string>{
                  "notifychanneledited cid=" + str(hall) +
                      " reasonid=10 invokerid=0 invokername=Server channel_flag_default=1",
                  "notifychanneledited cid=" + str(formerDefault) +
                      " channel_flag_default=0 reasonid=9 invokerid=0 invokername=Server",
              }));
    EXPECT_EQ(defaultChannel(), hall);
}

// A channel's password, given at its creation or by an edit, keeps out whoever moves in without
// it; cleared by an empty one, it keeps out nobody.
TEST_F(ChannelOperationsTest, APasswordKeepsOutWhoeverLacksIt)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    const std::string home = str(defaultChannel());
    // Bob moves himself. The text ends at "cid=", so each use appends the channel and, where
    // wanted, a password.
    const std::string moveBob = "clientmove clid=" + id(bob) + " cid=";
    // Reads the flag under the server's lock. It is false for a missing channel too, so the moves
    // that follow are what show that the channel is still there.
    const auto passwordFlag = [&](uint64_t channel)
    {
        std::lock_guard lock(server->getServerLock());
        const Channel* c = server->findChannel(channel);
        return c != nullptr && c->getAsBool(CHANNEL_FLAG_PASSWORD);
    };
    for (const bool byEdit : {false, true})
    {
        SCOPED_TRACE(byEdit ? "set by an edit" : "set at the creation");
        // Alice's own temporary channel, which she may edit while nobody else is in it. A voice
        // client's creation sets the flag itself; an edit's follows the password.
        ASSERT_EQ(call(alice, byEdit ? "channelcreate channel_name=edited"
                                     : "channelcreate channel_name=created channel_password=one "
                                       "channel_flag_password=1"),
                  0);
        const uint64_t channel = channelOf(alice);
        const std::string cid = str(channel);
        // In this round the channel starts open and the edit alone has to set the flag, without
        // channel_flag_password being sent.
        if (byEdit)
        {
            EXPECT_FALSE(passwordFlag(channel));
            ASSERT_EQ(call(alice, "channeledit cid=" + cid + " channel_password=one"), 0);
        }
        EXPECT_TRUE(passwordFlag(channel));
        // No password and a wrong one are refused with the same error, and neither moves bob out
        // of the default channel. The right one lets him in.
        EXPECT_EQ(call(bob, moveBob + cid), ERROR_channel_invalid_password);
        EXPECT_EQ(call(bob, moveBob + cid + " cpw=two"), ERROR_channel_invalid_password);
        EXPECT_EQ(channelOf(bob), defaultChannel());
        EXPECT_EQ(call(bob, moveBob + cid + " cpw=one"), 0);
        EXPECT_EQ(channelOf(bob), channel);

        // Bob has to leave before the next edit, since alice may edit the channel only while she
        // is alone in it.
        ASSERT_EQ(call(bob, moveBob + home), 0);
        ASSERT_EQ(call(alice, "channeledit cid=" + cid + " channel_password="), 0);
        EXPECT_FALSE(passwordFlag(channel));
        EXPECT_EQ(call(bob, moveBob + cid), 0);
        EXPECT_EQ(channelOf(bob), channel);
        // Puts bob back where the next round expects him: its refused moves are checked by his
        // still being in the default channel.
        ASSERT_EQ(call(bob, moveBob + home), 0);
    }
}

TEST_F(ChannelOperationsTest, NeededTalkPowerFollowUps)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    const uint64_t net = hostChannel(defaultChannel(), "net");
    // Both clients go into the channel whose need will change, as the follow-ups concern the
    // clients inside it.
    ASSERT_EQ(server->clientMove(0, net, "", {alice.clientID(), bob.clientID()}, 0, ""), ERROR_ok);
    ASSERT_EQ(server->channelEdit(net, "channel_needed_talk_power=10", 0, false), ERROR_ok);
    ASSERT_EQ(server->clientUpdate(alice.clientID(), "client_talk_power=5", true), ERROR_ok);
    // Alice's power of 5 is below the need of 10, so she is a talker only through this flag. The
    // last argument is true here, which lets the change through; with false, as for bob below, it
    // is treated as the client's own wish and refused.
    ASSERT_EQ(server->clientUpdate(alice.clientID(), "client_is_talker=1", true), ERROR_ok);
    ASSERT_EQ(server->clientUpdate(bob.clientID(), "client_talk_power=5", true), ERROR_ok);
    EXPECT_EQ(server->clientUpdate(bob.clientID(), "client_is_talker=1", false), ERROR_parameter_invalid)
        << "a client cannot make itself a talker";

    // Raised: every talker stops being one.
    settle();
    size_t from = mark(bob);
    ASSERT_EQ(server->channelEdit(net, "channel_needed_talk_power=20", 0, false), ERROR_ok);
    settle();
    // Bob was no talker, so nothing is sent about him. His power of 5 was too low before the
    // change as well as after it.
    EXPECT_EQ(since(bob, from, "notifyclientupdated"),
              std::vector<std::string>{"notifyclientupdated clid=" + id(alice) + " client_is_talker=0"});

    // Now below the need, bob asks; lowered to his power, his request is answered.
    ASSERT_EQ(call(bob, "clientupdate client_talk_request=1 client_talk_request_msg=please"), 0);
    // Settled before the mark, so that the notice of the request itself is not taken for the
    // answer to it.
    settle();
    from = mark(alice);
    ASSERT_EQ(server->channelEdit(net, "channel_needed_talk_power=5", 0, false), ERROR_ok);
    settle();
    // A power equal to the need is enough: with 5 against 5 the request is withdrawn and its
    // message emptied. Alice had made no request, so she gets no notice.
    EXPECT_EQ(since(alice, from, "notifyclientupdated"),
              std::vector<std::string>{"notifyclientupdated clid=" + id(bob) +
                                       " client_talk_request=0 client_talk_request_msg"});
}

TEST_F(ChannelOperationsTest, Deletions)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    // The default channel itself is refused with a different error than a channel that has the
    // default somewhere below it.
    EXPECT_EQ(server->channelDelete(defaultChannel(), 0, false), ERROR_channel_invalid_flags);
    const uint64_t above = create(0, "channel_name=above channel_flag_permanent=1");
    const uint64_t newDefault =
        create(above, "channel_name=def channel_flag_permanent=1 channel_flag_default=1");
    // Force does not help when the default lies below, and the refusal comes before anything is
    // deleted: both channels are still there.
    EXPECT_EQ(server->channelDelete(above, 0, true), ERROR_channel_can_not_delete_default);
    EXPECT_TRUE(channelExists(above));
    EXPECT_TRUE(channelExists(newDefault));

    // Without force the walk stops at the populated channel; what it deleted stays deleted.
    const uint64_t net = hostChannel(newDefault, "net");
    const uint64_t empty = create(net, "channel_name=empty");
    const uint64_t busy = create(net, "channel_name=busy");
    ASSERT_EQ(server->clientMove(0, busy, "", {bob.clientID()}, 0, ""), ERROR_ok);
    settle();
    size_t from = mark(alice);
    // The walk goes through the subchannels first. It deletes the empty one, meets bob in the busy
    // one and stops, so net, whose turn comes after its subchannels, remains.
    EXPECT_EQ(server->channelDelete(net, 0, false), ERROR_channel_not_empty);
    settle();
    EXPECT_EQ(
        since(alice, from, "notifychannel"),
        std::vector<std::string>{"notifychanneldeleted invokerid=0 invokername=Server cid=" + str(empty)});
    EXPECT_TRUE(channelExists(net));

    // With force the clients go to the default channel first.
    ASSERT_EQ(call(alice, "channelsubscribeall"), 0);
    settle();
    // Marked after the subscription's own notices have arrived, because exactly one notice about a
    // client is expected from here on.
    from = mark(alice);
    EXPECT_EQ(server->channelDelete(net, 0, true), ERROR_ok);
    settle();
    EXPECT_FALSE(channelExists(net));
    EXPECT_FALSE(channelExists(busy));
    EXPECT_EQ(channelOf(bob), newDefault);
    const auto kicked = since(alice, from, "notifyclient");
    ASSERT_EQ(kicked.size(), 1u);
    EXPECT_EQ(kicked[0],
              "notifyclientmoved ctid=" + str(newDefault) +
                  " reasonid=4 invokerid=0 invokername=Server reasonmsg=channel\\sdeleted clid=" + id(bob));

    // One notice for a channel and the one below it.
    const uint64_t top = hostChannel(0, "top");
    const uint64_t sub = hostChannel(top, "sub");
    from = mark(alice);
    EXPECT_EQ(server->channelDelete(top, 0, false), ERROR_ok);
    settle();
    // A single notice lists both ids, the subchannel before its parent, in the order in which they
    // have to go.
    EXPECT_EQ(since(alice, from, "notifychanneldeleted"),
              std::vector<std::string>{"notifychanneldeleted invokerid=0 invokername=Server cid=" + str(sub) +
                                       "|cid=" + str(top)});
}

TEST_F(ChannelOperationsTest, MovingOutOfEmptyTemporaryParents)
{
    VoiceClient& alice = join("alice");
    const uint64_t keep = hostChannel(0, "keep");
    const uint64_t outer = create(keep, "channel_name=outer");
    const uint64_t inner = create(outer, "channel_name=inner");
    // The chain is keep, outer, inner, leaf, and nobody is in any of them. Outer and inner last
    // only as long as they have a channel below them.
    const uint64_t leaf = create(inner, "channel_name=leaf");
    settle();
    size_t from = mark(alice);
    ASSERT_EQ(server->channelMove(leaf, 0, 0, 0), ERROR_ok);
    settle();
    // Taking the leaf away leaves inner empty, and deleting inner leaves outer empty, so the sweep
    // climbs one level at a time with a notice for each. It ends at keep.
    EXPECT_EQ(since(alice, from, "notifychannel"),
              (std::vector<std::string>{
                  "notifychannelmoved cid=" + str(leaf) +
                      " cpid=0 order=0 reasonid=1 invokerid=0 invokername=Server",
                  "notifychanneldeleted invokerid=0 invokername=Server cid=" + str(inner),
                  "notifychanneldeleted invokerid=0 invokername=Server cid=" + str(outer),
              }));
    EXPECT_TRUE(channelExists(keep)) << "not temporary";
    // The leaf is temporary and empty as well, yet its own move does not delete it.
    EXPECT_TRUE(channelExists(leaf));
    // The same parent and order as it has now, so there is nothing to move and the call says so.
    EXPECT_EQ(server->channelMove(leaf, 0, 0, 0), ERROR_channel_already_in);
}

TEST_F(ChannelOperationsTest, Subscriptions)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    const uint64_t net = hostChannel(defaultChannel(), "net");
    const uint64_t other = hostChannel(defaultChannel(), "other");
    // Bob is put into net so that subscribing to it has a client to show.
    ASSERT_EQ(server->clientMove(0, net, "", {bob.clientID()}, 0, ""), ERROR_ok);
    settle();

    size_t from = mark(alice);
    // One known id is enough for success, and the unknown one beside it is passed over. Only a
    // list without any known id fails, as the next call but one shows.
    EXPECT_EQ(call(alice, "channelsubscribe cid=" + str(net) + "|cid=999"), 0);
    const auto seen = since(alice, from, "notify");
    ASSERT_EQ(seen.size(), 2u);
    // Comparing with position 0 makes this a test of the beginning only, as the rest of the line
    // holds bob's properties. The clients of a channel are shown before the subscription is
    // confirmed, and cfid=0 says that he comes from no channel in view.
    EXPECT_EQ(seen[0].rfind(
                  "notifycliententerview cfid=0 ctid=" + str(net) + " reasonid=2 clid=" + id(bob) + " ", 0),
              0u);
    EXPECT_EQ(seen[1], "notifychannelsubscribed cid=" + str(net));
    EXPECT_EQ(call(alice, "channelsubscribe cid=999"), 768);
    EXPECT_EQ(call(alice, "channelsubscribe cid=" + str(net)), 0) << "already subscribed";

    // An unknown id unsubscribes nothing, so that the client's view stays the server's.
    from = mark(alice);
    // Stricter than subscribing: a single unknown id rejects the whole list, and net stays
    // subscribed.
    EXPECT_EQ(call(alice, "channelunsubscribe cid=" + str(net) + "|cid=999"), 768);
    EXPECT_TRUE(subscribed(alice, net));
    EXPECT_EQ(call(alice, "channelsubscribe cid=" + str(other)), 0);
    EXPECT_EQ(call(alice, "channelunsubscribeall"), 0);
    // The refused command left no notice. Unsubscribing from all names both channels in one notice
    // and leaves out the default channel, where alice is.
    EXPECT_EQ(since(alice, from, "notifychannel"),
              (std::vector<std::string>{"notifychannelsubscribed cid=" + str(other),
                                        "notifychannelunsubscribed cid=" + str(net) + "|cid=" + str(other)}));
    EXPECT_TRUE(subscribed(alice, defaultChannel())) << "never from its own channel";
}

TEST_F(ChannelOperationsTest, CodecEncryptionModeOfTheServer)
{
    VoiceClient& alice = join("alice");
    settle();
    const size_t from = mark(alice);
    ASSERT_EQ(server->setServerVariableAsInt(VIRTUALSERVER_CODEC_ENCRYPTION_MODE, 2), ERROR_ok);
    // The variable is set first and flushed after, and the two together are expected to give a
    // single edit notice for the existing channel.
    ASSERT_EQ(server->flushServerVariable(), ERROR_ok);
    settle();
    EXPECT_EQ(since(alice, from, "notifychanneledited"),
              std::vector<std::string>{"notifychanneledited cid=1 reasonid=10 invokerid=0 invokername=Server "
                                       "channel_codec_is_unencrypted=0"});
    // Alice asks for an unencrypted channel on purpose. The creation succeeds, but the server's
    // mode overrides the wish and the flag ends up false.
    ASSERT_EQ(call(alice, "channelcreate channel_name=c channel_codec_is_unencrypted=1"), 0);
    // Held to the end of the test, since the channel is read through a pointer into the server's
    // own table.
    std::lock_guard lock(server->getServerLock());
    EXPECT_FALSE(server->findChannel(channelOf(alice))->getAsBool(CHANNEL_CODEC_IS_UNENCRYPTED));
}

} // namespace
} // namespace xqjtest
