// Who may do what: a voice client acts on itself and on temporary channels nobody else is in;
// the host acts on everything. End to end with voice test clients; the host's calls in-process.

#include "tests/xqjserver/server/serverlib/OperationsTestSupport.h"

#include <functional>
#include <map>

namespace xqjtest
{
namespace
{

using namespace xqj;

// The answer to a client that asks for what only the host, or a channel's sole occupant, may do.
// Failures for another reason have other codes, such as the 778 further down.
constexpr int kRefused = 2568;

// A refusal is checked from several sides: the code the sender gets, the silence towards the
// clients, and the channels and positions left as they were.
class AccessTest : public OperationsFixture
{
protected:
    // The texts starting with "notify" since the mark.
    static std::vector<std::string> notifications(const VoiceClient& client, size_t from)
    {
        // The prefix leaves out the "error" answer to the client's own command, which would
        // otherwise count as a text received.
        return since(client, from, "notify");
    }

    // Puts ids in place of the placeholders: with {net} as 5 and {bob} as 2, "clientmove cid={net}
    // clid={bob}" becomes "clientmove cid=5 clid=2". Each search starts again at the front and
    // still ends, because the digits put in contain no braces. A placeholder that has no value
    // stays in the text.
    std::string fill(std::string text, const std::map<std::string, uint64_t>& values)
    {
        for (const auto& [key, value] : values)
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), std::to_string(value));
        return text;
    }
};

TEST_F(AccessTest, ClientsActOnThemselvesTheHostOnAnything)
{
    struct Case
    {
        std::string command;
        // The host's same operation; {net}, {tmp}, {def}, {alice}, {bob} as in the command.
        std::function<ErrorCode(VirtualServer&, const std::map<std::string, uint64_t>&)> host;
    };
    // The map holds channel and client ids alike in 64 bits; client ids are narrowed here. A
    // misspelt key throws from at() instead of passing as id 0.
    const auto id16 = [](const std::map<std::string, uint64_t>& v, const char* key)
    { return static_cast<uint16_t>(v.at(key)); };
    // Takes the ids of channels the host creates. The lambdas hold it by reference, so it must
    // live as long as the cases.
    uint64_t ignored = 0;
    const std::vector<Case> cases = {
        {"clientmove cid={net} clid={bob}", [&](VirtualServer& s, const auto& v)
         { return s.clientMove(0, v.at("{net}"), "", {id16(v, "{bob}")}, 0, ""); }},
        {"clientmove cid={net} clid={alice}|clid={bob}",
         [&](VirtualServer& s, const auto& v) {
             // Alice may move herself, but one other id in the list refuses the command as a
             // whole: she is not moved either, which would show as a notification.
             return s.clientMove(0, v.at("{net}"), "", {id16(v, "{alice}"), id16(v, "{bob}")}, 0, "");
         }},
        {"clientkick reasonid=4 reasonmsg=out clid={bob}",
         [&](VirtualServer& s, const auto& v)
         {
             // Bob still stands in the default channel after the refused command, so the host
             // first moves him to a channel he can be kicked out of.
             EXPECT_EQ(s.clientMove(0, v.at("{net}"), "", {id16(v, "{bob}")}, 0, ""), ERROR_ok);
             return s.clientKickFromChannel(0, {id16(v, "{bob}")}, "out");
         }},
        {"clientkick reasonid=5 reasonmsg=out clid={bob}", [&](VirtualServer& s, const auto& v)
         { return s.clientKickFromServer(0, {id16(v, "{bob}")}, "out"); }},
        {"channelcreate channel_name=x channel_flag_permanent=1", [&](VirtualServer& s, const auto&)
         { return s.channelCreate(0, "channel_name=x channel_flag_permanent=1", 0, ignored); }},
        {"channelcreate channel_name=x channel_flag_semi_permanent=1", [&](VirtualServer& s, const auto&)
         { return s.channelCreate(0, "channel_name=x channel_flag_semi_permanent=1", 0, ignored); }},
        {"channelcreate channel_name=x channel_flag_permanent=1 channel_flag_default=1",
         [&](VirtualServer& s, const auto&) {
             return s.channelCreate(0, "channel_name=x channel_flag_permanent=1 channel_flag_default=1", 0,
                                    ignored);
         }},
        {"channelcreate cpid={tmp} channel_name=x", [&](VirtualServer& s, const auto& v)
         { return s.channelCreate(v.at("{tmp}"), "channel_name=x", 0, ignored); }},
        {"channeledit cid={net} channel_name=y", [&](VirtualServer& s, const auto& v)
         { return s.channelEdit(v.at("{net}"), "channel_name=y", 0, false); }},
        {"channeledit cid={def} channel_topic=y", [&](VirtualServer& s, const auto& v)
         { return s.channelEdit(v.at("{def}"), "channel_topic=y", 0, false); }},
        {"channeledit cid={tmp} channel_flag_semi_permanent=1", [&](VirtualServer& s, const auto& v)
         { return s.channelEdit(v.at("{tmp}"), "channel_flag_semi_permanent=1", 0, false); }},
        {"channelmove cid={net} cpid=0",
         [&](VirtualServer& s, const auto& v) { return s.channelMove(v.at("{net}"), 0, 0, 0); }},
        {"channeldelete cid={net} force=1",
         [&](VirtualServer& s, const auto& v) { return s.channelDelete(v.at("{net}"), 0, true); }},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.command);
        // The host's half of a case succeeds and so changes the server, by a kick or a deleted
        // channel for instance; the next case must not begin from that.
        SetUp(); // a fresh server for each case
        VoiceClient& alice = join("alice");
        VoiceClient& bob = join("bob");
        const std::map<std::string, uint64_t> values = {
            {"{net}", hostChannel(defaultChannel(), "net")},
            {"{tmp}", hostChannel(0, "tmp", false)},
            {"{def}", defaultChannel()},
            {"{alice}", alice.clientID()},
            {"{bob}", bob.clientID()},
        };
        // Lets the notifications of the joins and the new channels arrive before the marks are
        // set; a late one would look like an effect of the refused command.
        settle();
        const uint64_t channels = channelCount();
        const size_t aliceMark = mark(alice);
        const size_t bobMark = mark(bob);

        EXPECT_EQ(call(alice, fill(c.command, values)), kRefused);
        // Nothing is expected, so the wait matters: an empty list read at once could just mean
        // that a notification was still on its way.
        settle();
        EXPECT_EQ(notifications(alice, aliceMark), std::vector<std::string>{});
        EXPECT_EQ(notifications(bob, bobMark), std::vector<std::string>{});
        EXPECT_EQ(channelCount(), channels);
        EXPECT_EQ(channelOf(bob), defaultChannel());

        // The same operation with the same ids works for the host, which shows that the refusal
        // was about who asked and not about the arguments.
        EXPECT_EQ(c.host(*server, values), ERROR_ok);
    }
}

TEST_F(AccessTest, OwnTemporaryChannelWhileAlone)
{
    VoiceClient& alice = join("alice");
    VoiceClient& bob = join("bob");
    const uint64_t net = hostChannel(defaultChannel(), "net");
    const uint64_t tmp = hostChannel(0, "tmp", false);

    size_t from = mark(alice);
    // With no permanence flag the channel is temporary, and its creator is moved into it, which is
    // how its id is found on the next line.
    ASSERT_EQ(call(alice, "channelcreate channel_name=mine"), 0);
    const uint64_t mine = channelOf(alice);
    // Without a channel of her own, the commands below would go to the default channel and prove
    // nothing.
    ASSERT_NE(mine, defaultChannel());
    EXPECT_TRUE(awaitSince(alice, from, "notifychannelcreated cid=" + std::to_string(mine)));

    EXPECT_EQ(call(alice, "channeledit cid=" + std::to_string(mine) + " channel_topic=ours"), 0);
    // Being alone in the channel is not enough, as the new parent counts too: "tmp" is refused
    // here, while "net" is accepted next.
    EXPECT_EQ(call(alice, "channelmove cid=" + std::to_string(mine) + " cpid=" + std::to_string(tmp)),
              kRefused)
        << "not under a temporary parent";
    EXPECT_EQ(call(alice, "channelmove cid=" + std::to_string(mine) + " cpid=" + std::to_string(net)), 0);

    // A second client comes in: the channel is no longer the first one's alone.
    EXPECT_EQ(call(bob, "clientmove cid=" + std::to_string(mine) + " clid=" + std::to_string(bob.clientID())),
              0);
    settle();
    // Set after Bob's own move has settled, so that only the three refused commands could add a
    // notification.
    from = mark(bob);
    const std::string cid = std::to_string(mine);
    EXPECT_EQ(call(alice, "channeledit cid=" + cid + " channel_topic=mine"), kRefused);
    EXPECT_EQ(call(alice, "channelmove cid=" + cid + " cpid=0"), kRefused);
    // The force flag does not get round the rule while Bob is inside.
    EXPECT_EQ(call(alice, "channeldelete cid=" + cid + " force=1"), kRefused);
    settle();
    EXPECT_EQ(notifications(bob, from), std::vector<std::string>{});
    EXPECT_EQ(channelOf(bob), mine);

    // Alone again, the client deletes it, and is put in the default channel first.
    EXPECT_EQ(call(bob, "clientmove cid=" + std::to_string(defaultChannel()) +
                            " clid=" + std::to_string(bob.clientID())),
              0);
    EXPECT_EQ(call(alice, "channeldelete cid=" + cid + " force=1"), 0);
    EXPECT_FALSE(channelExists(mine));
    EXPECT_EQ(channelOf(alice), defaultChannel());
}

// A client cannot pile up channels: nesting is refused, and a channel it cannot enter goes again.
TEST_F(AccessTest, OneClientKeepsAtMostOneChannel)
{
    VoiceClient& alice = join("alice");
    const uint64_t before = channelCount();
    // Alice starts in the default channel, so round 0 skips the nesting check; from round 1 on she
    // stands in the channel made the round before. The round number keeps the names apart, so no
    // create fails for a name already in use.
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE(round);
        const std::string name = std::string("r").append(std::to_string(round));
        const uint64_t own = channelOf(alice);
        if (own != defaultChannel())
        {
            EXPECT_EQ(call(alice, "channelcreate channel_name=n" + name + " cpid=" + std::to_string(own)),
                      kRefused);
        }
        // A family limit of 0 leaves no room even for the creator. The channel must be gone again
        // after the 778, or the count below would reach before + 2.
        EXPECT_EQ(call(alice, "channelcreate channel_name=f" + name +
                                  " channel_maxfamilyclients=0 channel_flag_maxfamilyclients_unlimited=0"),
                  778);
        // Entering the new channel leaves the old one empty, and as a temporary channel it goes;
        // six rounds therefore add one channel, not six.
        EXPECT_EQ(call(alice, "channelcreate channel_name=t" + name), 0);
        EXPECT_LE(channelCount(), before + 1);
    }
    // Exact where the loop allowed less: the last round's channel must still be there, with Alice
    // in it.
    EXPECT_EQ(channelCount(), before + 1);
}

} // namespace
} // namespace xqjtest
