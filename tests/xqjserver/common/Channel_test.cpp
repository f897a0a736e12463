/*
 * Checks the validation of a channel's variables on a bare set, and then the channel tree itself:
 * permanence, display order, names, clients, subscriptions, family counts, passwords, texts and
 * snapshots. The tree tests build their scene with create and join on a fresh model and read the
 * outcome back from the Channel objects. Much of the state is held twice, as links and as
 * CHANNEL_ORDER, or on the channel and on the client, so the checks look at both sides after a
 * change. The last test runs the subtree walks and the destruction of the model on a thread with a
 * small stack.
 */
#include "ModelTestSupport.h"

#include <pthread.h>

#include <functional>
#include <vector>

namespace xqj::test
{
namespace
{

TEST(ValidateChannelVariables, Table)
{
    const std::string e = "\xC3\xA9"; // two bytes, one character
    // n counts repetitions, not bytes: forty times the two-byte character is 80 bytes but 40
    // characters.
    auto repeat = [](const std::string& s, int n)
    {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    struct Case
    {
        const char* what;
        std::function<void(Variables&)> edit;
        ErrorCode expected;
    };
    // The name is limited to 40 characters but the topic to 255 bytes, so multi-byte text tells
    // the two apart: 127 * 2 + 1 = 255 passes and 128 * 2 = 256 fails. The row with an empty name
    // and a long topic fixes the precedence: the length error wins.
    const Case cases[] = {
        {"defaults with a name", [](Variables&) {}, ERROR_ok},
        {"40 multi-byte characters", [&](Variables& v) { (void)v.setAsString(CHANNEL_NAME, repeat(e, 40)); },
         0},
        {"41 characters", [&](Variables& v) { (void)v.setAsString(CHANNEL_NAME, repeat("a", 41)); }, 0x0605},
        {"name not UTF-8", [](Variables& v) { (void)v.setAsString(CHANNEL_NAME, "a\xC0"); }, 0x0604},
        {"empty name", [](Variables& v) { (void)v.setAsString(CHANNEL_NAME, ""); }, 0x0606},
        {"empty name, long topic",
         [&](Variables& v)
         {
             (void)v.setAsString(CHANNEL_NAME, "");
             (void)v.setAsString(CHANNEL_TOPIC, repeat("t", 256));
         },
         0x0605},
        {"topic 255 bytes", [&](Variables& v) { (void)v.setAsString(CHANNEL_TOPIC, repeat(e, 127) + "x"); },
         0},
        {"topic 256 bytes", [&](Variables& v) { (void)v.setAsString(CHANNEL_TOPIC, repeat(e, 128)); },
         0x0605},
        {"description 8192",
         [&](Variables& v) { (void)v.setAsString(CHANNEL_DESCRIPTION, repeat("d", 8192)); }, 0},
        {"description 8193",
         [&](Variables& v) { (void)v.setAsString(CHANNEL_DESCRIPTION, repeat("d", 8193)); }, 0x0605},
        {"codec 3", [](Variables& v) { v.setAsUInt(CHANNEL_CODEC, 3); }, 0},
        {"codec 4", [](Variables& v) { v.setAsUInt(CHANNEL_CODEC, 4); }, 0x0307},
        {"quality 10", [](Variables& v) { v.setAsUInt(CHANNEL_CODEC_QUALITY, 10); }, 0},
        {"quality 11", [](Variables& v) { v.setAsUInt(CHANNEL_CODEC_QUALITY, 11); }, 0x0307},
        {"temporary, maxclients set to 0", [](Variables& v) { v.setAsInt(CHANNEL_MAXCLIENTS, 0); }, 0x0307},
        {"temporary, maxclients set to 5", [](Variables& v) { v.setAsInt(CHANNEL_MAXCLIENTS, 5); }, 0},
        {"permanent, maxclients set to 0",
         [](Variables& v)
         {
             // With neither permanence flag set a channel is temporary, and there a limit of 0
             // clients is refused. The same 0 is allowed once the channel is permanent.
             v.setAsBool(CHANNEL_FLAG_PERMANENT, true);
             v.setAsInt(CHANNEL_MAXCLIENTS, 0);
         },
         0},
        {"default on semi-permanent",
         [](Variables& v)
         {
             v.setAsBool(CHANNEL_FLAG_SEMI_PERMANENT, true);
             v.setAsBool(CHANNEL_FLAG_DEFAULT, true);
         },
         0x0306},
        {"default with password",
         [](Variables& v)
         {
             // The permanent flag makes the default flag legal, so the password is the one thing
             // left that can cause the 0x0307.
             v.setAsBool(CHANNEL_FLAG_PERMANENT, true);
             v.setAsBool(CHANNEL_FLAG_DEFAULT, true);
             v.setAsBool(CHANNEL_FLAG_PASSWORD, true);
         },
         0x0307},
        {"permanent and semi-permanent",
         [](Variables& v)
         {
             v.setAsBool(CHANNEL_FLAG_PERMANENT, true);
             v.setAsBool(CHANNEL_FLAG_SEMI_PERMANENT, true);
         },
         0x0307},
    };
    for (const Case& c : cases)
    {
        Variables v;
        registerChannelVariables(v);
        (void)v.setAsString(CHANNEL_NAME, "Room");
        // The edit runs after the valid name is set, so a row breaks just what it means to break
        // and can still overwrite the name.
        c.edit(v);
        EXPECT_EQ(validateChannelVariables(v), c.expected) << c.what;
    }
}

using ChannelTree = ModelFixture;

TEST_F(ChannelTree, PermanenceOfChildrenFollowsTheParent)
{
    struct Case
    {
        Kind parent;
        Kind child;
        ErrorCode expected;
    };
    // All nine pairs are listed. A child may be as lasting as its parent or less so, never more:
    // permanent ranks above semi-permanent, which ranks above temporary.
    const Case cases[] = {
        {Kind::Permanent, Kind::Permanent, 0},         {Kind::Permanent, Kind::SemiPermanent, 0},
        {Kind::Permanent, Kind::Temporary, 0},         {Kind::SemiPermanent, Kind::Permanent, 0x0308},
        {Kind::SemiPermanent, Kind::SemiPermanent, 0}, {Kind::SemiPermanent, Kind::Temporary, 0},
        {Kind::Temporary, Kind::Permanent, 0x0308},    {Kind::Temporary, Kind::SemiPermanent, 0x0308},
        {Kind::Temporary, Kind::Temporary, 0},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        // The counter gives the parents the names P0 to P8, because they are siblings at the top
        // level and equal names would be refused.
        const uint64_t parent = create(0, std::string("P").append(std::to_string(n++)), c.parent);
        // The start value matches no expected code, so a successful create has to write ERROR_ok
        // itself for the row to pass.
        ErrorCode error = 0xffff;
        const uint64_t child = model->createChannel(parent, channelVars("child", c.child), error);
        EXPECT_EQ(error, c.expected) << int(c.parent) << "/" << int(c.child);
        EXPECT_EQ(child != 0, c.expected == ERROR_ok);
        EXPECT_EQ(channel(parent).hasSubchannels(), c.expected == ERROR_ok);
    }
}

TEST_F(ChannelTree, DisplayOrderFollowsInsertAndRemove)
{
    const uint64_t a = create(1, "A", Kind::Permanent, 0);
    const uint64_t b = create(1, "B", Kind::Permanent, a);
    const uint64_t c = create(1, "C", Kind::Permanent, b);
    // The text is kept to show that it changes although b itself is never edited: inserting d in
    // front of it rewrites its order.
    const std::string bInfo = channel(b).getInfoString();

    // Placing D behind a pushes it in between: a, b, c becomes a, d, b, c, and b's order changes
    // from a to d.
    const uint64_t d = create(1, "D", Kind::Permanent, a);
    std::vector<uint64_t> order;
    channel(1).getOrderedSubtreeIDs(order);
    EXPECT_EQ(order, (std::vector<uint64_t>{a, d, b, c}));
    EXPECT_EQ(channel(b).getAsUInt64(CHANNEL_ORDER), d);
    EXPECT_NE(channel(b).getInfoString(), bInfo);
    EXPECT_EQ(channel(b).getPrevChannel(), &channel(d));

    // Removing the head promotes d, whose order must fall from a to 0; otherwise it would name a
    // channel that no longer exists.
    ASSERT_EQ(model->deleteChannel(a), ERROR_ok);
    order.clear();
    channel(1).getOrderedSubtreeIDs(order);
    EXPECT_EQ(order, (std::vector<uint64_t>{d, b, c}));
    EXPECT_EQ(channel(d).getAsUInt64(CHANNEL_ORDER), 0u);
    EXPECT_EQ(channel(1).getFirstSubchannel(), &channel(d));
    EXPECT_EQ(channel(1).getLastSubchannelID(), c);

    // Order 0 always places first; an order that names no sibling is refused.
    const uint64_t e = create(1, "E", Kind::Permanent, 0);
    EXPECT_EQ(channel(1).getFirstSubchannel(), &channel(e));
    EXPECT_EQ(channel(d).getAsUInt64(CHANNEL_ORDER), e);
    ErrorCode error = 0;
    EXPECT_EQ(model->createChannel(1, channelVars("F", Kind::Permanent, 999), error), 0u);
    EXPECT_EQ(error, 0x030bu);
    // Channel 1 exists, but it is the parent here and not one of the children, so existence alone
    // does not make an id a valid order.
    EXPECT_EQ(model->createChannel(1, channelVars("F", Kind::Permanent, 1), error), 0u); // not a sibling
    EXPECT_EQ(error, 0x030bu);
}

TEST_F(ChannelTree, NamesAreUniqueAmongSiblingsOnly)
{
    const uint64_t a = create(0, "A");
    create(a, "Same");
    ErrorCode error = 0;
    EXPECT_EQ(model->createChannel(a, channelVars("Same"), error), 0u);
    EXPECT_EQ(error, 0x0303u);
    // The same name is free under another parent, because a clash is looked for among the children
    // of one container.
    create(1, "Same");
    EXPECT_NE(model->createChannel(0, channelVars("same"), error), 0u) << "names compare case-sensitively";
    EXPECT_NE(channel(a).findSubchannelByName("Same"), 0u);
    EXPECT_EQ(channel(a).findSubchannelByName("Other"), 0u);
}

TEST_F(ChannelTree, ClientsAndSubscriptions)
{
    const uint64_t lobby = create(0, "Lobby");
    const uint16_t x = join("Xavier");
    Client* client = model->findClient(x);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(channel(1).hasSubscriber(x));

    // Joining a channel it already subscribes to keeps one subscription.
    ASSERT_EQ(channel(lobby).addSubscriber(client), ERROR_ok);
    // Subscribing twice by hand is an error, whereas the move below puts up with the existing
    // subscription and must not add a second entry.
    EXPECT_EQ(channel(lobby).addSubscriber(client), 0x0205u);
    ASSERT_EQ(model->moveClient(x, lobby), ERROR_ok);
    std::vector<uint16_t> subs;
    channel(lobby).getSubscriberIDList(subs);
    EXPECT_EQ(subs, std::vector<uint16_t>{x});
    EXPECT_TRUE(channel(1).hasSubscriber(x)) << "leaving keeps the subscription";
    EXPECT_FALSE(channel(1).hasClient(x));
    EXPECT_EQ(client->getChannelID(), lobby);
    EXPECT_EQ(client->getSnapshot().channelId, lobby);
    EXPECT_EQ(channel(lobby).getSnapshot().clientIds, std::set<uint16_t>{x});
    EXPECT_TRUE(channel(1).getSnapshot().clientIds.empty());

    // Both calls bypass the model and must be refused: the client is already in the lobby, and it
    // is no longer in channel 1.
    EXPECT_EQ(channel(lobby).addClient(client), 0x0200u);
    EXPECT_EQ(channel(1).removeClient(x), 0x0200u);
    EXPECT_EQ(channel(1).removeSubscriber(x), ERROR_ok);
    // The subscription is recorded on the channel and on the client, and removing it through the
    // channel has to clear the client's side too.
    EXPECT_FALSE(client->isSubscribedTo(1));
    EXPECT_EQ(channel(1).removeSubscriber(x), 0x0200u);

    // A deleted channel leaves its subscribers.
    ASSERT_EQ(model->moveClient(x, 1), ERROR_ok);
    // Leaving the lobby kept the subscription, so the deletion has one to undo. Otherwise the
    // client would go on holding the id of a channel that is gone.
    ASSERT_TRUE(client->isSubscribedTo(lobby));
    ASSERT_EQ(model->deleteChannel(lobby), ERROR_ok);
    EXPECT_FALSE(client->isSubscribedTo(lobby));
}

TEST_F(ChannelTree, FamilyCountsLookAtTheInheritedFlagOfDirectChildrenOnly)
{
    const uint64_t a = create(0, "A");
    const uint64_t b = create(a, "B");
    const uint64_t c = create(b, "C");
    join("a-one", a);
    const uint16_t inB = join("b-one", b);
    join("b-two", b);
    join("c-one", c);
    join("c-two", c);
    const uint16_t inC = join("c-three", c);
    // One client in a, two in b and three in c make 6; this count takes in the whole subtree
    // regardless of the inherited flag.
    EXPECT_EQ(channel(a).getFamilyClientCount(), 6u);

    channel(b).setAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_INHERITED, true);
    // b has the flag, so its entire family counts, c's clients included although c itself has no
    // flag: 1 + (2 + 3) = 6.
    EXPECT_EQ(channel(a).getInheritedFamilyClientCount(), 1u + 5u);
    EXPECT_TRUE(channel(a).isClientInFamily(inC));
    EXPECT_TRUE(channel(a).hasClientInSubtree(inB));

    channel(b).setAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_INHERITED, false);
    channel(c).setAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_INHERITED, true);
    // Now c has the flag but b has not. The look stops at b, so c's clients do not count and only
    // the one in a remains.
    EXPECT_EQ(channel(a).getInheritedFamilyClientCount(), 1u);
    EXPECT_FALSE(channel(a).isClientInFamily(inC));
    // The plain subtree search ignores the flag and still finds the client that isClientInFamily
    // has just denied.
    EXPECT_TRUE(channel(a).hasClientInSubtree(inC));
}

TEST_F(ChannelTree, PasswordIsCheckedOnlyWithTheFlag)
{
    Channel& c = channel(create(0, "Locked"));
    (void)c.setAsString(CHANNEL_PASSWORD, "secret");
    // A stored password has no effect while the flag is off, so any input passes. With the flag
    // on, the input must match exactly, and an empty one fails.
    EXPECT_TRUE(c.checkPassword("anything"));
    c.setAsBool(CHANNEL_FLAG_PASSWORD, true);
    EXPECT_TRUE(c.checkPassword("secret"));
    EXPECT_FALSE(c.checkPassword("secret2"));
    EXPECT_FALSE(c.checkPassword(""));
}

TEST_F(ChannelTree, TextsOfAChannel)
{
    const uint64_t a = create(0, "My Room");
    const uint64_t b = create(a, "B");
    const uint64_t c = create(b, "C");
    // The path names the ancestors without the channel itself, each escaped and followed by a
    // slash, so a top-level channel yields an empty string.
    EXPECT_EQ(channel(c).getParentPathString(), "My\\sRoom/B/");
    EXPECT_EQ(channel(a).getParentPathString(), "");

    const std::string info = channel(b).getInfoString();
    EXPECT_EQ(info.rfind("cid=" + std::to_string(b) + " cpid=" + std::to_string(a) + " channel_name=B ", 0),
              0u)
        << info;
    // The info text leaves out the password and the description.
    EXPECT_EQ(info.find("channel_password"), std::string::npos);
    EXPECT_EQ(info.find("channel_description"), std::string::npos);

    EXPECT_EQ(channel(b).getClientListString(), "");
    const uint16_t x = join("Xavier", b);
    const uint16_t y = join("Yvonne", b);
    const std::string list = channel(b).getClientListString();
    // Neither nickname contains a bar, so the first one found is the separator between the two
    // client texts.
    const size_t bar = list.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(list.substr(0, bar), model->findClient(x)->getInfoString());
    EXPECT_EQ(list.substr(bar + 1), model->findClient(y)->getInfoString());
}

TEST_F(ChannelTree, SnapshotListsTheWholeSubtree)
{
    const uint64_t a = create(0, "A");
    const uint64_t b = create(a, "B");
    const uint64_t c = create(b, "C");
    // This is a reference to the snapshot held by the channel, so the refresh at the end shows
    // through it without being fetched again.
    const ChannelSnapshot& snap = channel(a).getSnapshot();
    EXPECT_EQ(snap.channelId, a);
    EXPECT_EQ(snap.parentChannelId, 0u);
    EXPECT_EQ(channel(c).getSnapshot().parentChannelId, b);
    // A's snapshot was last refreshed when B was created under it.
    EXPECT_EQ(snap.subChannelIds, std::set<uint64_t>{b});
    // Creating C under B did not refresh A, two levels up. After an explicit refresh the set holds
    // the whole subtree, not just direct children.
    channel(a).updateSnapshot();
    EXPECT_EQ(snap.subChannelIds, (std::set<uint64_t>{b, c}));
}

// Runs fn on a thread with a small stack, where a walk that recursed per level would overflow.
void onSmallStack(const std::function<void()>& fn)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KiB shared by 6000 levels leaves about 43 bytes for each, less than a recursive call
    // would usually need.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // pthread_create takes a plain function pointer, which a lambda without captures converts to,
    // so fn travels through the void pointer instead.
    auto body = [](void* arg) -> void*
    {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
    // The callable belongs to the caller and captures its locals by reference, so the thread must
    // have ended before this function returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(ChannelTree, DeepChainsAreWalkedWithoutRecursion)
{
    constexpr int Depth = 6000;
    std::vector<uint64_t> chain;
    // One set of properties serves for the whole chain: each channel is the only child of its
    // parent, so the repeated name never clashes.
    Variables props = channelVars("n");
    uint64_t parent = 0;
    for (int i = 0; i < Depth; ++i)
    {
        ErrorCode error = 0;
        chain.push_back(parent = model->createChannel(parent, props, error));
        ASSERT_EQ(error, ERROR_ok);
    }
    // The single client sits at the very bottom, so counting or finding it from the top means
    // going down the whole chain.
    const uint16_t deepest = join("Deepest", parent);

    Channel& top = channel(chain.front());
    onSmallStack(
        [&]
        {
            EXPECT_EQ(top.getFamilyClientCount(), 1u);
            EXPECT_TRUE(top.hasClientInSubtree(deepest));
            std::vector<uint64_t> ordered;
            top.getOrderedSubtreeIDs(ordered);
            // The subtree lists exclude the channel they start from, hence 5999 entries. The first
            // list begins at chain[1], while the second begins at the deepest channel and ends at
            // chain[1].
            EXPECT_EQ(ordered.size(), size_t(Depth - 1));
            EXPECT_EQ(ordered.front(), chain[1]);
            std::vector<uint64_t> postOrder;
            top.getSubtreeIDs(postOrder);
            EXPECT_EQ(postOrder.front(), chain.back());
            EXPECT_EQ(postOrder.back(), chain[1]);
            // The model is destroyed here so that its teardown runs on the small stack as well. It
            // has to come last, because top refers to a channel inside it.
            model.reset(); // deletes children before parents
        });
}

} // namespace
} // namespace xqj::test
