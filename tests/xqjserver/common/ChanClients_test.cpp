/*
 * Drives the channel side of the model through creating, editing, moving, deleting and looking up
 * channels, and checks the error code, the resulting tree and the notes left with the owner. Each
 * test starts from a model that holds only the default channel with id 1, so the ids written out
 * in the expectations follow from the order of the creates. Setup is followed by
 * owner.clearNotes() where notes are checked, since earlier operations would otherwise show up in
 * them. Refused calls usually come first and the successful one last, so a refusal that changed
 * something would disturb what follows.
 */
#include "ModelTestSupport.h"

#include <functional>
#include <vector>

namespace xqj::test
{
namespace
{
using ChanClientsChannels = ModelFixture;

TEST_F(ChanClientsChannels, FreshModelHoldsTheDefaultChannel)
{
    EXPECT_EQ(model->getChannelCount(), 1u);
    Channel* def = model->getDefaultChannel();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->getChannelID(), 1u);
    EXPECT_EQ(def->getAsString(CHANNEL_NAME), "Default Channel");
    EXPECT_EQ(def->getAsString(CHANNEL_TOPIC), "Default Channel has no topic");
    EXPECT_EQ(def->getAsUInt(CHANNEL_CODEC), 2u);
    EXPECT_TRUE(def->isPermanent());
    EXPECT_TRUE(def->isDefault());
    // rfind with position 0 can match only at the start, so this is a prefix test. The blank
    // inside the name appears escaped as \s, which keeps blanks free to separate the fields.
    EXPECT_EQ(model->getChannelString(1).rfind("cid=1 cpid=0 channel_name=Default\\sChannel ", 0), 0u);
    EXPECT_EQ(model->getChannelString(99), "");
}

TEST_F(ChanClientsChannels, ChannelIdsRiseAndAreNotReused)
{
    const uint64_t a = create(0, "A");
    const uint64_t b = create(0, "B");
    // The default channel holds id 1, so the first create gets 2.
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 3u);
    ASSERT_EQ(model->deleteChannel(b), ERROR_ok);
    // Id 3 has just been freed by the deletion, yet the sequence goes on to 4.
    EXPECT_EQ(create(0, "C"), 4u);

    // A refused create still uses up its id.
    ErrorCode error = 0;
    EXPECT_EQ(model->createChannel(0, channelVars("A"), error), 0u);
    EXPECT_EQ(error, 0x0303u);
    // The name clash used up 5, so D gets 6. The unknown parent below uses up nothing, and E gets
    // 7.
    EXPECT_EQ(create(0, "D"), 6u);

    // An unknown parent is refused before anything else.
    EXPECT_EQ(model->createChannel(12345, channelVars("E"), error), 0u);
    EXPECT_EQ(error, 0x0300u);
    EXPECT_EQ(create(0, "E"), 7u);
}

TEST_F(ChanClientsChannels, AtMost32768Channels)
{
    uint64_t last = 0;
    Variables props = channelVars("", Kind::Temporary);
    // The default channel counts towards the limit, so the loop makes 32767 channels, for i from 1
    // to 32767. Together they are 32768, which is also the last id given out.
    for (uint64_t i = 1; i < ChanClients::MaxChannels; ++i)
    {
        (void)props.setAsString(CHANNEL_NAME, std::string("c").append(std::to_string(i)));
        ErrorCode error = 0;
        last = model->createChannel(0, props, error);
        ASSERT_EQ(error, ERROR_ok);
    }
    EXPECT_EQ(model->getChannelCount(), 32768u);
    EXPECT_EQ(last, 32768u);

    ErrorCode error = 0;
    EXPECT_EQ(model->createChannel(0, channelVars("x", Kind::Temporary), error), 0u);
    EXPECT_EQ(error, 0x0301u);
    EXPECT_EQ(model->createChannel(999999, channelVars("x"), error), 0u);
    EXPECT_EQ(error, 0x0300u) << "the parent is looked at before the limit";

    ASSERT_EQ(model->deleteChannel(last), ERROR_ok);
    // Deleting one channel makes room for exactly one more. Both refusals above came before an id
    // was drawn, so the new id is 32769.
    EXPECT_EQ(create(0, "again", Kind::Temporary), last + 1) << "failed creates left the sequence alone";
}

TEST_F(ChanClientsChannels, DefaultFlagMovesAndProtectsItsChannel)
{
    EXPECT_EQ(model->deleteChannel(1), 0x0305u);
    Variables drop = channelChanges();
    drop.setAsBool(CHANNEL_FLAG_DEFAULT, false);
    // Clearing the flag directly would leave the model without a default channel. The flag can
    // only pass to another channel, which takes it by setting its own.
    EXPECT_EQ(model->editChannel(1, drop), 0x0307u);

    Variables props = channelVars("New Default");
    props.setAsBool(CHANNEL_FLAG_DEFAULT, true);
    ErrorCode error = 0;
    const uint64_t id = model->createChannel(0, props, error);
    ASSERT_EQ(error, ERROR_ok);
    EXPECT_EQ(model->getDefaultChannel()->getChannelID(), id);
    // Giving the flag to the new channel takes it from the old one in the same call, and the old
    // channel's text form has to show that too.
    EXPECT_FALSE(channel(1).isDefault());
    EXPECT_NE(channel(1).getInfoString().find("channel_flag_default=0"), std::string::npos);
    // The same deletion was refused with 0x0305 at the start of the test; it succeeds now that
    // channel 1 is no longer the default.
    EXPECT_EQ(model->deleteChannel(1), ERROR_ok);

    // An edit can take the flag over too.
    const uint64_t other = create(0, "Other");
    Variables take = channelChanges();
    take.setAsBool(CHANNEL_FLAG_DEFAULT, true);
    ASSERT_EQ(model->editChannel(other, take), ERROR_ok);
    EXPECT_EQ(model->getDefaultChannelID(), other);
    EXPECT_FALSE(channel(id).isDefault());
    EXPECT_EQ(model->deleteChannel(id), ERROR_ok);

    // Default needs permanent; a temporary channel cannot take it.
    Variables temp = channelVars("Temp", Kind::Temporary);
    temp.setAsBool(CHANNEL_FLAG_DEFAULT, true);
    EXPECT_EQ(model->createChannel(0, temp, error), 0u);
    EXPECT_EQ(error, 0x0306u);
    // The refused create must not have taken the flag from its holder on the way.
    EXPECT_EQ(model->getDefaultChannelID(), other);
}

// The rows run in order against one model, so a refused edit that left a trace could spoil a later
// row. The two accepted edits stand at the end, and their effects are checked after the loop.
TEST_F(ChanClientsChannels, EditChecks)
{
    const uint64_t perm = create(0, "Perm");
    create(perm, "PermChild", Kind::Permanent);
    const uint64_t semi = create(0, "Semi", Kind::SemiPermanent);
    create(semi, "SemiChild", Kind::SemiPermanent);
    const uint64_t temp = create(0, "Temp", Kind::Temporary);
    const uint64_t tempUnderSemi = create(semi, "T", Kind::Temporary);
    const uint64_t sibling = create(0, "Sibling");
    // The creates above may have left notes, and the last check needs an empty set to show that
    // edits add none.
    owner.clearNotes();

    struct Case
    {
        const char* what;
        uint64_t channel;
        std::function<void(Variables&)> edit;
        ErrorCode expected;
    };
    auto setKind = [](Kind k)
    {
        // The kind is captured by value because the returned function runs later, in the loop,
        // when the call to setKind has long ended.
        return [k](Variables& v)
        {
            v.setAsBool(CHANNEL_FLAG_PERMANENT, k == Kind::Permanent);
            v.setAsBool(CHANNEL_FLAG_SEMI_PERMANENT, k == Kind::SemiPermanent);
        };
    };
    // Setting the name a channel already bears counts as a clash, just like taking a sibling's. A
    // change of kind is checked in both directions: against the children the channel has and
    // against the parent it sits under.
    const Case cases[] = {
        {"unknown channel", 4242, [](Variables&) {}, 0x0300},
        {"own name again", perm, [](Variables& v) { (void)v.setAsString(CHANNEL_NAME, "Perm"); }, 0x0303},
        {"sibling's name", perm, [](Variables& v) { (void)v.setAsString(CHANNEL_NAME, "Sibling"); }, 0x0303},
        {"invalid merged set", perm, [](Variables& v) { v.setAsUInt(CHANNEL_CODEC, 9); }, 0x0307},
        {"permanent to semi with a permanent child", perm, setKind(Kind::SemiPermanent), 0x0308},
        {"permanent to temporary with a permanent child", perm, setKind(Kind::Temporary), 0x0308},
        {"semi to temporary with a semi child", semi, setKind(Kind::Temporary), 0x0308},
        {"temporary under semi becomes permanent", tempUnderSemi, setKind(Kind::Permanent), 0x0308},
        {"order names no sibling", temp, [&](Variables& v) { v.setAsUInt64(CHANNEL_ORDER, perm + 1000); },
         0x030b},
        {"order names itself", temp, [&](Variables& v) { v.setAsUInt64(CHANNEL_ORDER, temp); }, 0x030b},
        {"temporary becomes semi", temp, setKind(Kind::SemiPermanent), 0},
        {"rename", sibling, [](Variables& v) { (void)v.setAsString(CHANNEL_NAME, "Renamed"); }, 0},
    };
    for (const Case& c : cases)
    {
        Variables changes = channelChanges();
        c.edit(changes);
        EXPECT_EQ(model->editChannel(c.channel, changes), c.expected) << c.what;
    }
    EXPECT_TRUE(channel(perm).isPermanent());
    EXPECT_TRUE(channel(temp).isSemiPermanent());
    EXPECT_EQ(model->findSubchannelByName("Renamed"), sibling);
    EXPECT_EQ(model->findSubchannelByName("Sibling"), 0u);
    EXPECT_EQ(channel(sibling).getAsString(CHANNEL_NAME), "Renamed");
    EXPECT_TRUE(owner.notedChannels.empty()) << "edits are noted by the virtual server";
}

TEST_F(ChanClientsChannels, EditMovesTheChannelInTheDisplayOrder)
{
    const uint64_t a = create(0, "A");
    const uint64_t b = create(0, "B", Kind::Permanent, a);
    const uint64_t c = create(0, "C", Kind::Permanent, b);
    Variables changes = channelChanges();
    // The top level reads a, b, c, 1 before this edit. Putting a behind c rewrites three
    // neighbours: b becomes first and gets order 0, a gets c, and the default channel now follows
    // a.
    changes.setAsUInt64(CHANNEL_ORDER, c);
    ASSERT_EQ(model->editChannel(a, changes), ERROR_ok);
    std::vector<uint64_t> order;
    model->getOrderedChannelIDList(order);
    EXPECT_EQ(order, (std::vector<uint64_t>{b, c, a, 1}));
    EXPECT_EQ(channel(b).getAsUInt64(CHANNEL_ORDER), 0u);
    EXPECT_EQ(channel(a).getAsUInt64(CHANNEL_ORDER), c);
    EXPECT_EQ(channel(1).getAsUInt64(CHANNEL_ORDER), a);
}

TEST_F(ChanClientsChannels, MoveChecksAndNotes)
{
    const uint64_t a = create(0, "A", Kind::Temporary);
    const uint64_t child = create(a, "Child", Kind::Temporary);
    const uint64_t semi = create(0, "Semi", Kind::SemiPermanent);
    const uint64_t perm = create(0, "Perm");
    // This second A is no clash where it stands, but it blocks the move of the first A under perm
    // further down.
    create(perm, "A", Kind::Temporary);
    owner.clearNotes();

    // Hanging a channel below its own descendant would cut the pair off from the root as a cycle.
    // The new parent is therefore reported as invalid, as is the channel itself in the next call.
    EXPECT_EQ(model->moveChannel(a, child, 0), 0x0300u) << "below itself";
    EXPECT_EQ(model->moveChannel(a, a, 0), 0x0300u);
    // Naming the parent the channel already has is refused. A new place among the same siblings is
    // set by editing CHANNEL_ORDER instead.
    EXPECT_EQ(model->moveChannel(a, 0, 0), 0x0302u) << "already there";
    EXPECT_EQ(model->moveChannel(4242, 0, 0), 0x0300u);
    EXPECT_EQ(model->moveChannel(child, 4242, 0), 0x0300u);
    EXPECT_EQ(model->moveChannel(a, perm, 0), 0x0303u);
    // A channel may not outrank its parent in permanence, so permanent under semi-permanent fails,
    // and so does semi-permanent under temporary in the next call.
    EXPECT_EQ(model->moveChannel(perm, semi, 0), 0x0308u);
    EXPECT_EQ(model->moveChannel(semi, a, 0), 0x0308u);
    EXPECT_EQ(model->moveChannel(child, semi, 4242), 0x030bu);
    EXPECT_TRUE(owner.notedChannels.empty());

    ASSERT_EQ(model->moveChannel(child, semi, 0), ERROR_ok);
    EXPECT_EQ(channel(child).getParentChannelID(), semi);
    EXPECT_EQ(channel(child).getSnapshot().parentChannelId, semi);
    EXPECT_EQ(channel(semi).getSnapshot().subChannelIds, std::set<uint64_t>{child});
    EXPECT_TRUE(channel(a).getSnapshot().subChannelIds.empty());
    // A move touches three channels: the old parent a, the moved child and the new parent semi.
    EXPECT_EQ(owner.notedChannels, (std::set<uint64_t>{a, child, semi}));
    EXPECT_NE(channel(child).getInfoString().find("cpid=" + std::to_string(semi)), std::string::npos);

    // Parent 0 is the top level, and the third argument names the sibling to stand behind. The
    // child lands between perm and semi, so semi's order changes to the child's id.
    ASSERT_EQ(model->moveChannel(child, 0, perm), ERROR_ok);
    EXPECT_EQ(channel(child).getPrevChannel(), &channel(perm));
    EXPECT_EQ(channel(child).getAsUInt64(CHANNEL_ORDER), perm);
    EXPECT_EQ(channel(semi).getAsUInt64(CHANNEL_ORDER), child);
    std::vector<uint64_t> path;
    model->getChannelPathList(child, path);
    EXPECT_EQ(path, std::vector<uint64_t>{child});
}

TEST_F(ChanClientsChannels, DeleteOnlyEmptyLeavesAndNoteTheParent)
{
    const uint64_t a = create(0, "A");
    const uint64_t b = create(a, "B");
    const uint16_t x = join("Xavier", b);
    owner.clearNotes();
    // The same code covers both obstacles: a still has a sub-channel, and b still has a client in
    // it.
    EXPECT_EQ(model->deleteChannel(a), 0x0304u);
    EXPECT_EQ(model->deleteChannel(b), 0x0304u);
    EXPECT_EQ(model->deleteChannel(4242), 0x0300u);
    ASSERT_EQ(model->moveClient(x, 1), ERROR_ok);
    ASSERT_EQ(model->deleteChannel(b), ERROR_ok);
    EXPECT_EQ(model->findChannel(b), nullptr);
    EXPECT_FALSE(channel(a).hasSubchannels());
    EXPECT_TRUE(channel(a).getSnapshot().subChannelIds.empty());
    // A deletion notes the deleted channel and its parent. Channel 1, where the client went, is
    // not among them.
    EXPECT_EQ(owner.notedChannels, (std::set<uint64_t>{a, b}));
    EXPECT_EQ(model->deleteChannel(a), ERROR_ok);
}

TEST_F(ChanClientsChannels, PathResolution)
{
    const uint64_t a = create(0, "A");
    const uint64_t b = create(a, "B");
    const uint64_t slashed = create(0, "x/y");
    const uint64_t spaced = create(a, "My Room");
    struct Case
    {
        std::string path;
        uint64_t expected;
    };
    // A path is split at slashes, so a slash inside a name has to be escaped: x/y looks for y
    // below x. One trailing slash is accepted, an empty part in the middle is not. A leading slash
    // followed by a number is read as a channel id, and 0 means that nothing was found.
    const Case cases[] = {
        {"A", a},
        {"A/B", b},
        {"A/B/", b},
        {"A/My Room", spaced},
        {"A/My\\sRoom", spaced},
        {"x\\/y", slashed},
        {"x/y", 0},
        {"A//B", 0},
        {"A/C", 0},
        {"a", 0},
        {"", 0},
        {"/", 0},
        {std::string("/").append(std::to_string(b)), b},
        {"/-1", 0},
        {"/abc", 0},
        {"/4242", 0},
        {"/1", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(model->getChannelIDFromPath(c.path), c.expected) << c.path;
}

TEST_F(ChanClientsChannels, IdLists)
{
    const uint64_t a = create(0, "A");
    const uint64_t b = create(a, "B");
    const uint64_t c = create(b, "C");
    const uint64_t top = create(0, "Top", Kind::Permanent, 0);

    std::vector<uint64_t> path;
    model->getChannelPathList(c, path);
    // The path list runs from the channel upwards and includes the channel itself: c, then b, then
    // a.
    EXPECT_EQ(path, (std::vector<uint64_t>{c, b, a}));
    path.clear();
    model->getChannelPathList(4242, path);
    EXPECT_TRUE(path.empty());

    std::vector<uint64_t> ids;
    model->getChannelIDList(ids);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, a, b, c, top}));
    ids.clear();
    model->getOrderedChannelIDList(ids);
    // This list visits a parent before its children and siblings in display order; top comes first
    // because it was created with order 0.
    EXPECT_EQ(ids, (std::vector<uint64_t>{top, a, b, c, 1}));
    ids.clear();
    model->getSubtreeIDs(ids);
    // Here children come before their parents, as in c, b, a, so a caller can delete in this order
    // without meeting a channel that still has sub-channels.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, c, b, a, top}));

    const uint16_t x = join("Xavier");
    const uint16_t y = join("Yvonne", c);
    std::vector<uint16_t> viewers;
    model->getChannelViewerIDList(a, viewers);
    EXPECT_EQ(viewers, (std::vector<uint16_t>{x, y}));
}

TEST(NormalizeChannelVariables, CleansNameTopicAndDescription)
{
    Variables v;
    registerChannelVariables(v);
    (void)v.setAsString(CHANNEL_NAME, "  Lob\tby\n ");
    (void)v.setAsString(CHANNEL_TOPIC, " to\x07pic\r\n");
    (void)v.setAsString(CHANNEL_DESCRIPTION, " line1\nline2\t\x01");
    // The name loses its control characters, inner tab included, and the blanks at both ends. The
    // topic loses control characters but keeps its leading blank, and the description also keeps
    // newlines and tabs.
    normalizeChannelVariables(v);
    EXPECT_EQ(v.getAsString(CHANNEL_NAME), "Lobby");
    EXPECT_EQ(v.getAsString(CHANNEL_TOPIC), " topic");
    EXPECT_EQ(v.getAsString(CHANNEL_DESCRIPTION), " line1\nline2\t");

    Variables untouched;
    registerChannelVariables(untouched);
    normalizeChannelVariables(untouched);
    // A name that was not set must stay unset, or cleaning a set of changes would turn it into a
    // rename.
    EXPECT_FALSE(untouched.isSet(CHANNEL_NAME));
}

} // namespace
} // namespace xqj::test
