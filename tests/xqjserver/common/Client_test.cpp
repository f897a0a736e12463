/*
 * Checks client data from raw variables up to the records the model keeps. The first tests call
 * the free functions that validate, normalize and parse variables, without a model. The fixture
 * tests let clients join through the model, then compare each client's properties with its
 * snapshot, and the mute and subscription lists with their counterparts on the other client or
 * channel. Changes that concern two clients go through the model, which keeps both sides in step.
 */
#include "LogCapture.h"
#include "ModelTestSupport.h"

#include <functional>
#include <vector>

namespace xqj::test
{
namespace
{

// Runs each edit on freshly registered variables, so that just the slots the edit marks are
// judged. Nickname length is limited to 3 to 64 characters (0x0605 outside it), malformed text
// gives 0x0604, and a variable a client may not set gives 0x0602 whatever its value, as the
// talking flag set to 0 shows.
TEST(ValidateClientVariables, Table)
{
    struct Case
    {
        const char* what;
        std::function<void(Variables&)> edit;
        ErrorCode expected;
    };
    // The server groups "6,8,,-1" pass, since an empty part and a negative number both count as
    // numeric; a word such as "admin" does not.
    const Case cases[] = {
        {"nothing set", [](Variables&) {}, ERROR_ok},
        {"3 characters", [](Variables& v) { (void)v.setAsString(CLIENT_NICKNAME, "Bob"); }, 0},
        {"2 characters", [](Variables& v) { (void)v.setAsString(CLIENT_NICKNAME, "Bo"); }, 0x0605},
        {"64 characters", [](Variables& v) { (void)v.setAsString(CLIENT_NICKNAME, std::string(64, 'n')); },
         0},
        {"65 characters", [](Variables& v) { (void)v.setAsString(CLIENT_NICKNAME, std::string(65, 'n')); },
         0x0605},
        {"3 multi-byte characters",
         [](Variables& v) { (void)v.setAsString(CLIENT_NICKNAME, "\xC3\xA9\xC3\xA9\xC3\xA9"); }, 0},
        {"not UTF-8", [](Variables& v) { (void)v.setAsString(CLIENT_NICKNAME, "Bob\xFF"); }, 0x0604},
        {"talking flag, even 0", [](Variables& v) { v.setAsUInt(CLIENT_FLAG_TALKING, 0); }, 0x0602},
        {"unique identifier", [](Variables& v) { (void)v.setAsString(CLIENT_UNIQUE_IDENTIFIER, "x"); },
         0x0602},
        {"input deactivated", [](Variables& v) { v.setAsUInt(CLIENT_INPUT_DEACTIVATED, 1); }, 0x0602},
        {"server groups", [](Variables& v) { (void)v.setAsString(CLIENT_SERVERGROUPS, "6,8,,-1"); }, 0},
        {"server groups not numeric",
         [](Variables& v) { (void)v.setAsString(CLIENT_SERVERGROUPS, "6,admin"); }, 0x0604},
    };
    for (const Case& c : cases)
    {
        Variables v;
        registerClientVariables(v);
        // Whatever the nickname slot holds, an unmarked slot is not looked at.
        c.edit(v);
        EXPECT_EQ(validateClientVariables(v), c.expected) << c.what;
    }
}

// The two texts are cleaned differently: the nickname loses the white space around it, while the
// away message keeps its leading blanks and loses just the control characters CR, LF and 0x7F.
TEST(NormalizeClientVariables, CleansOnlyMarkedTexts)
{
    Variables v;
    registerClientVariables(v);
    (void)v.setAsString(CLIENT_NICKNAME, "  Bob\t");
    (void)v.setAsString(CLIENT_AWAY_MESSAGE, "  gone\r\nfishing\x7f");
    normalizeClientVariables(v);
    EXPECT_EQ(v.getAsString(CLIENT_NICKNAME), "Bob");
    EXPECT_EQ(v.getAsString(CLIENT_AWAY_MESSAGE), "  gonefishing");
    // Normalizing must not mark a slot the caller left alone, or it would look like a requested
    // change.
    EXPECT_FALSE(v.isSet(CLIENT_DESCRIPTION));
}

// An empty part before a comma counts as 0, but an empty part at the end adds nothing: ",6" gives
// 0 and 6, "6," gives just 6. "-1" wraps to the largest 64-bit value, and a part that is no number
// is skipped and reported through the flag.
TEST(ParseServerGroups, Table)
{
    struct Case
    {
        std::string text;
        std::set<uint64_t> groups;
        bool notNumeric;
    };
    const Case cases[] = {
        {"6,8", {6, 8}, false},  {"6,", {6}, false},         {"", {}, false},
        {",6", {0, 6}, false},   {"6,,8", {0, 6, 8}, false}, {"-1", {UINT64_MAX}, false},
        {"6,x,8", {6, 8}, true}, {"abc", {}, true},
    };
    for (const Case& c : cases)
    {
        // Starts as the opposite of the expected value, so the check passes only if the parser
        // writes the flag in both cases.
        bool notNumeric = !c.notNumeric;
        EXPECT_EQ(parseServerGroups(c.text, &notNumeric), c.groups) << c.text;
        EXPECT_EQ(notNumeric, c.notNumeric) << c.text;
    }
}

using ClientRecord = ModelFixture;

// Joining does not reject the malformed group list that validateClientVariables would refuse with
// 0x0604; the snapshot takes the parts that are numbers.
TEST_F(ClientRecord, SnapshotFollowsTheProperties)
{
    Variables props = clientVars("Xavier");
    (void)props.setAsString(CLIENT_SERVERGROUPS, "6,oops,8");
    props.setAsUInt(CLIENT_AWAY, 1);
    props.setAsInt(CLIENT_TALK_POWER, -3);
    props.setAsUInt(CLIENT_CHANNEL_GROUP_ID, 9);
    ErrorCode error = 0;
    const uint16_t id = model->addClient(1, props, error);
    ASSERT_EQ(error, ERROR_ok);
    Client& c = *model->findClient(id);
    const ClientSnapshot& snap = c.getSnapshot();
    EXPECT_EQ(snap.clientId, id);
    EXPECT_EQ(snap.channelId, 1u);
    EXPECT_TRUE(snap.voiceClient);
    EXPECT_TRUE(snap.away);
    EXPECT_FALSE(snap.inputMuted);
    EXPECT_EQ(snap.serverGroupIds, (std::set<uint64_t>{6, 8})) << "a part that is no number is skipped";
    EXPECT_EQ(snap.talkPower, -3);
    EXPECT_EQ(snap.channelGroupId, 9u);
    // rfind with position 0 can match only at the very start, so this tests a prefix and leaves
    // the rest of the string free.
    EXPECT_EQ(
        c.getInfoString().rfind("clid=" + std::to_string(id) + " client_unique_identifier=uid-Xavier ", 0),
        0u);

    // The talking flag changes the variables but stays out of the info string.
    c.setFlagTalking(true);
    EXPECT_TRUE(c.getVariables().getAsBool(CLIENT_FLAG_TALKING));
    EXPECT_EQ(c.getInfoString().find("client_flag_talking"), std::string::npos);
}

TEST_F(ClientRecord, MutesAreSymmetricAndReachTheSnapshot)
{
    const uint16_t a = join("Alice");
    const uint16_t b = join("Bobby");
    Client& alice = *model->findClient(a);
    Client& bob = *model->findClient(b);

    std::vector<uint16_t> notFound;
    // An unknown target is handed back in notFound and does not fail the call; the valid target
    // beside it is still muted.
    ASSERT_EQ(model->muteClients(a, {b, 999}, notFound), ERROR_ok);
    EXPECT_EQ(notFound, std::vector<uint16_t>{999});
    EXPECT_EQ(alice.getSnapshot().mutedClientIds, std::set<uint16_t>{b});
    std::vector<uint16_t> mutedBy;
    bob.getMutedByIDList(mutedBy);
    EXPECT_EQ(mutedBy, std::vector<uint16_t>{a});
    EXPECT_FALSE(bob.isMutedByNobody());

    notFound.clear();
    ASSERT_EQ(model->muteClients(a, {b}, notFound), ERROR_ok);
    // Emptied first, so that the size of 1 speaks for the second mute alone: muting twice must not
    // list Alice twice.
    mutedBy.clear();
    bob.getMutedByIDList(mutedBy);
    EXPECT_EQ(mutedBy.size(), 1u);
    // Unmuting a client that was never muted succeeds and leaves the existing mute in place.
    ASSERT_EQ(model->unmuteClients(a, {77}), ERROR_ok);
    EXPECT_TRUE(alice.hasMuted(b));

    ASSERT_EQ(model->unmuteClients(a, {b}), ERROR_ok);
    EXPECT_TRUE(alice.getSnapshot().mutedClientIds.empty());
    EXPECT_TRUE(bob.isMutedByNobody());
    // An unknown muter, unlike an unknown target, fails the whole call.
    EXPECT_EQ(model->muteClients(999, {a}, notFound), 0x0200u);
    EXPECT_EQ(model->unmuteClients(999, {a}), 0x0200u);
}

// Alice mutes Bobby and Bobby mutes Carol, so Bobby's departure has to clean up in both
// directions: the mute set of the one who muted him and the muted-by list of the one he muted.
TEST_F(ClientRecord, LeavingClientIsDroppedFromItsMutersSnapshots)
{
    const uint16_t a = join("Alice");
    const uint16_t b = join("Bobby");
    const uint16_t c = join("Carol");
    std::vector<uint16_t> notFound;
    ASSERT_EQ(model->muteClients(a, {b}, notFound), ERROR_ok);
    ASSERT_EQ(model->muteClients(b, {c}, notFound), ERROR_ok);
    // Drops the notes made by the joins and mutes, so that the last check sees those of the
    // departure alone.
    owner.clearNotes();

    model->delClient(b);
    Client& alice = *model->findClient(a);
    EXPECT_FALSE(alice.hasMuted(b));
    EXPECT_TRUE(alice.getSnapshot().mutedClientIds.empty())
        << "a later client with id b must not start out muted";
    EXPECT_TRUE(model->findClient(c)->isMutedByNobody());
    // Alice is noted because her mute set changed, Bobby because he left; Carol is not, though her
    // muted-by list shrank.
    EXPECT_EQ(owner.notedClients, (std::set<uint16_t>{a, b}));
}

TEST_F(ClientRecord, SubscribingTwiceOnlyLogs)
{
    xqjtest::LogCapture log;
    const uint16_t x = join("Xavier");
    Client& client = *model->findClient(x);
    // Joining has already subscribed the client to channel 1, so this single call is the repeated
    // one.
    client.channelSubscribe(&channel(1));
    EXPECT_EQ(log.count("channelSubscribe() Already subscribed to the channel"), 1u);
    client.channelUnsubscribe(4242);
    EXPECT_EQ(log.count("channelUnsubscribe(4242) Could not find channel in subscription list"), 1u);
    EXPECT_TRUE(client.isSubscribedTo(1));
    // Changes the client's own list only; the channel still holds its entry for the client.
    client.channelUnsubscribe(1);
    EXPECT_FALSE(client.isSubscribedTo(1));
    ASSERT_EQ(channel(1).removeSubscriberEntry(x), ERROR_ok); // keep both sides in step for the tear-down
}

} // namespace
} // namespace xqj::test
