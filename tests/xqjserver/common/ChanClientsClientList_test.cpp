#include "LogCapture.h"
#include "ModelTestSupport.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

namespace xqj::test
{
namespace
{

using ChanClientsClients = ModelFixture;

TEST_F(ChanClientsClients, IdsAreWithheldForFiveMinutesAfterTheClientLeft)
{
    EXPECT_EQ(join("one"), 1u);
    EXPECT_EQ(join("two"), 2u);
    EXPECT_EQ(join("three"), 3u);

    model->delClient(2);
    EXPECT_EQ(model->findClient(2), nullptr);
    EXPECT_EQ(model->getClientCount(), 2u);
    EXPECT_EQ(model->getDeadClientCount(), 1u);
    std::vector<uint16_t> ids;
    model->getClientIDList(ids);
    EXPECT_EQ(ids, (std::vector<uint16_t>{1, 3}));
    owner.clearNotes();

    // The bound is 2 * 3 + 1 = 7: the sequence goes on past the dead id.
    EXPECT_EQ(join("four"), 4u);
    ManualClocks::advanceMs(ChanClients::DeadClientKeepMs); // not yet more than the keep time
    EXPECT_EQ(join("five"), 5u);
    EXPECT_EQ(model->getDeadClientCount(), 1u);

    ManualClocks::advanceMs(1);
    model->delClient(5);
    EXPECT_EQ(join("six"), 6u) << "5 was stamped just now";
    EXPECT_EQ(model->getDeadClientCount(), 1u) << "2 was purged";

    EXPECT_EQ(model->getClientIDBound(), 9u);
}

TEST_F(ChanClientsClients, SequenceRestartsAtOneAfterTheBound)
{
    for (int i = 1; i <= 11; ++i)
        ASSERT_EQ(join(std::string("c").append(std::to_string(i))), uint16_t(i));
    for (uint16_t id : {2, 3, 4, 6, 8, 10})
        model->delClient(id);
    ManualClocks::advanceMs(ChanClients::DeadClientKeepMs + 1);
    // The purge leaves 1, 5, 7, 9 and 11: with 5 entries the bound is 11, so after 11 the
    // candidate is 1 again, and the first free id from there is 2.
    EXPECT_EQ(join("next"), 2u);
    EXPECT_EQ(model->getClientIDBound(), 11u);
    EXPECT_EQ(join("then"), 3u);
    EXPECT_EQ(join("and"), 4u);
    EXPECT_EQ(join("skip"), 6u) << "5 is taken";
}

TEST_F(ChanClientsClients, ClockThatGoesBackPurgesFutureStamps)
{
    xqjtest::LogCapture log;
    join("one");
    const uint16_t two = join("two");
    model->delClient(two);
    ManualClocks::setMs(500); // the clock was set back
    EXPECT_EQ(join("three"), 3u);
    EXPECT_EQ(model->getDeadClientCount(), 0u);
    EXPECT_EQ(log.count("Your system time is broken"), 2u) << "one for the clock, one for the entry";
    EXPECT_EQ(join("four"), 4u);
}

TEST_F(ChanClientsClients, IdsAreWithheldAcrossTheClockWrap)
{
    xqjtest::LogCapture log;
    // The last purge a second before the 32-bit clock's wrap, the departure half a second later.
    ManualClocks::setBeforeWrap(1000);
    ChanClients::setLastClientListPurge(getTimeMs());
    EXPECT_EQ(join("one"), 1u);
    EXPECT_EQ(join("two"), 2u);
    ManualClocks::advanceMs(500);
    model->delClient(2);

    // Five minutes after the departure, past the wrap: the purge runs, and keeps the id.
    ManualClocks::advanceMs(ChanClients::DeadClientKeepMs);
    EXPECT_EQ(join("three"), 3u);
    EXPECT_EQ(model->getDeadClientCount(), 1u);
    EXPECT_EQ(log.count("Your system time is broken"), 0u);
}

TEST_F(ChanClientsClients, FullListGivesUpTheOldestDepartedIds)
{
    xqjtest::LogCapture log;
    // Spread over channels, as every join rebuilds its channel's snapshot; not over more than a
    // few hundred, as every creation costs more the more channels there are.
    std::vector<uint64_t> rooms;
    for (int i = 0; i < 256; ++i)
        rooms.push_back(create(0, std::string("r").append(std::to_string(i))));
    Variables props = clientVars("");
    for (size_t i = 0; i < ChanClients::ClientListFull; ++i)
    {
        (void)props.setAsString(CLIENT_NICKNAME, std::string("n").append(std::to_string(i)));
        (void)props.setAsString(CLIENT_UNIQUE_IDENTIFIER, std::string("u").append(std::to_string(i)));
        props.setAsUInt(CLIENT_TYPE, i % 2 == 0 ? 1 : 0);
        ErrorCode error = 0;
        ASSERT_NE(model->addClient(rooms[i % rooms.size()], props, error), 0u);
    }
    ErrorCode error = 0;
    EXPECT_EQ(model->addClient(1, clientVars("extra"), error), 0u);
    EXPECT_EQ(error, 0x0203u) << "live clients are never given up";

    // Voice and query clients leave a millisecond apart, within their five minutes.
    const size_t left = ChanClients::FullListRoom + 88;
    for (size_t i = 0; i < left; ++i)
    {
        ManualClocks::advanceMs(1);
        model->delClient(static_cast<uint16_t>(ChanClients::ClientListFull - i));
    }
    const uint16_t id = model->addClient(1, clientVars("extra"), error);
    EXPECT_EQ(error, ERROR_ok);
    EXPECT_NE(id, 0u);
    ASSERT_EQ(model->getDeadClientCount(), 88u);
    EXPECT_LE(model->getClientIDBound(), ChanClients::MaxClientID);
    EXPECT_EQ(log.count("gave up the ids of 512 departed clients"), 1u);

    // Full again within 10 s of that line, of live clients but for 88: those go, counted but not
    // logged; the first login after the 10 s logs them.
    ManualClocks::advanceMs(ChanClients::GiveUpLogIntervalMs - 1);
    for (size_t i = 0; i + 1 < ChanClients::FullListRoom; ++i)
        join(std::string("f").append(std::to_string(i)), rooms[i % rooms.size()]);
    ASSERT_EQ(model->getClientListSize(), ChanClients::ClientListFull);
    EXPECT_NE(join("extra2"), 0u);
    EXPECT_EQ(model->getDeadClientCount(), 0u);
    EXPECT_EQ(log.count("gave up the ids of"), 1u);
    ManualClocks::advanceMs(1);
    EXPECT_NE(join("extra3"), 0u);
    EXPECT_EQ(log.count("the client list is full: gave up the ids of 88 departed clients before their five "
                        "minutes, the oldest first (600 since the server started)"),
              1u);
}

// Logins that leave at once, at a steady rate for minutes on the model's clock: none is refused,
// and an id comes back only after the five minutes, or when the list is full of ids held that
// long, after the oldest of them.
TEST_F(ChanClientsClients, LoginChurnIsNeverShutOut)
{
    struct Case
    {
        const char* what;
        uint64_t perSecond;
        uint64_t seconds;
        bool givesUp;
    };
    // At 60 a second five minutes' ids (18,000) fit, though the purge comes only every five
    // minutes and the ids of ten fill the list in nine; at 200 a second they do not.
    const Case cases[] = {{"60 a second", 60, 600, false}, {"200 a second", 200, 360, true}};
    const Variables props = clientVars("churn");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        xqjtest::LogCapture log;
        const uint64_t start = ManualClocks::ms();
        ChanClients::setLastClientListPurge(start);
        ErrorCode error = 0xffff;
        model = std::make_unique<ChanClients>(&owner, error);
        ASSERT_EQ(error, ERROR_ok);

        std::vector<uint64_t> leftAt(65536, 0);
        uint64_t refused = 0;
        uint64_t youngestReuse = UINT64_MAX;
        for (uint64_t i = 0; i < c.perSecond * c.seconds; ++i)
        {
            const uint64_t now = start + i * 1000 / c.perSecond;
            ManualClocks::setMs(now);
            const uint16_t id = model->addClient(1, props, error);
            if (id == 0)
            {
                ++refused;
                continue;
            }
            if (leftAt[id] != 0)
                youngestReuse = std::min(youngestReuse, now - leftAt[id]);
            model->delClient(id);
            leftAt[id] = now;
        }
        EXPECT_EQ(refused, 0u);
        if (c.givesUp)
        {
            // A full list holds the ids of the last 164 s; the room made frees the oldest. The
            // sequence of ids comes round to them after 320 s.
            ASSERT_NE(youngestReuse, UINT64_MAX);
            EXPECT_GE(youngestReuse,
                      (ChanClients::ClientListFull - 2 * ChanClients::FullListRoom) * 1000 / c.perSecond);
            const size_t lines = log.count("gave up the ids of");
            EXPECT_GE(lines, 1u);
            EXPECT_LE(lines, c.seconds / 10 + 1);
        }
        else
        {
            EXPECT_GT(youngestReuse, ChanClients::DeadClientKeepMs);
            EXPECT_EQ(log.count("gave up the ids of"), 0u);
        }
    }
}

TEST_F(ChanClientsClients, AddAndEditChecks)
{
    const uint16_t a = join("Alice");
    ErrorCode error = 0;
    EXPECT_EQ(model->addClient(1, clientVars("Alice"), error), 0u);
    EXPECT_EQ(error, 0x0201u);
    EXPECT_EQ(model->addClient(4242, clientVars("Other"), error), 0u);
    EXPECT_EQ(error, 0x0300u);
    EXPECT_EQ(join("Other"), 3u) << "the refused add used up id 2";

    struct Case
    {
        const char* what;
        uint16_t client;
        std::function<void(Variables&)> edit;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"invalid nickname", a, [](Variables& v) { (void)v.setAsString(CLIENT_NICKNAME, "Al"); }, 0x0605},
        {"unknown client", 999, [](Variables&) {}, 0x0200},
        {"client_type with an allowed change", a,
         [](Variables& v)
         {
             v.setAsUInt(CLIENT_TYPE, 1);
             v.setAsUInt(CLIENT_AWAY, 1);
         },
         0x0602},
        {"key offset", a, [](Variables& v) { v.setAsUInt64(CLIENT_KEY_OFFSET, 5); }, 0x0602},
        {"default channel", a, [](Variables& v) { (void)v.setAsString(CLIENT_DEFAULT_CHANNEL, "/1"); },
         0x0602},
        {"own nickname again", a, [](Variables& v) { (void)v.setAsString(CLIENT_NICKNAME, "Alice"); },
         0x0201},
        {"another's nickname", a, [](Variables& v) { (void)v.setAsString(CLIENT_NICKNAME, "Other"); },
         0x0201},
        {"rename and away", a,
         [](Variables& v)
         {
             (void)v.setAsString(CLIENT_NICKNAME, "Alicia");
             v.setAsUInt(CLIENT_AWAY, 1);
         },
         0},
    };
    for (const Case& c : cases)
    {
        Variables changes = clientChanges();
        c.edit(changes);
        EXPECT_EQ(model->editClient(c.client, changes), c.expected) << c.what;
    }
    Client& alice = *model->findClient(a);
    EXPECT_EQ(alice.getVariables().getAsString(CLIENT_NICKNAME), "Alicia");
    EXPECT_EQ(alice.getVariables().getAsUInt(CLIENT_TYPE), 0u);
    EXPECT_TRUE(alice.getSnapshot().away);
    EXPECT_NE(alice.getInfoString().find("client_nickname=Alicia"), std::string::npos);

    // Names are free again at once: the old nickname, and the nickname of a client that left.
    EXPECT_EQ(join("Alice"), 4u);
    model->delClient(3);
    EXPECT_EQ(join("Other"), 5u);
}

TEST_F(ChanClientsClients, DelClientReportsWhatItCannotDo)
{
    xqjtest::LogCapture log;
    model->delClient(77);
    EXPECT_EQ(log.count("delClient() client does not exist"), 1u);
    const uint16_t x = join("Xavier");
    model->delClient(x);
    EXPECT_EQ(owner.notedClients, std::set<uint16_t>{x});
    EXPECT_EQ(model->moveClient(x, 1), 0x0200u);
    EXPECT_EQ(model->resetClientIdleTime(x), 0x0200u);
}

TEST_F(ChanClientsClients, JoinChecks)
{
    using namespace std::string_literals;
    const uint64_t open = create(0, "Open");
    const uint64_t locked = create(0, "Locked");
    (void)channel(locked).setAsString(CHANNEL_PASSWORD, "pw");
    channel(locked).setAsBool(CHANNEL_FLAG_PASSWORD, true);
    const uint64_t small = create(0, "Small");
    channel(small).setAsBool(CHANNEL_FLAG_MAXCLIENTS_UNLIMITED, false);
    channel(small).setAsInt(CHANNEL_MAXCLIENTS, 1);
    const uint64_t family = create(0, "Family");
    channel(family).setAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_UNLIMITED, false);
    channel(family).setAsInt(CHANNEL_MAXFAMILYCLIENTS, 2);
    const uint64_t inherits = create(family, "Inherits");
    channel(inherits).setAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_INHERITED, true);
    const uint64_t own = create(family, "Own"); // counts for itself only
    const uint64_t topInherits = create(0, "TopInherits");
    channel(topInherits).setAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_INHERITED, true);
    // The default channel is exempt from maxclients but not from a family limit.
    channel(1).setAsBool(CHANNEL_FLAG_MAXCLIENTS_UNLIMITED, false);
    channel(1).setAsInt(CHANNEL_MAXCLIENTS, 0);

    const uint16_t x = join("Xavier");
    const uint16_t y = join("Yvonne", small);
    join("Zoe", inherits);
    join("Fay", family);
    join("Walter", own);
    join("Quinn");

    struct Case
    {
        const char* what;
        uint64_t channel;
        std::string password;
        bool checkPassword;
        bool ignoreLimits;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"open channel", open, "", true, false, 0},
        {"unknown channel", 4242, "", false, false, 0x0300},
        {"already there", 1, "", false, false, 0x0302},
        {"wrong password", locked, "nope", true, false, 0x030d},
        {"right password", locked, "pw", true, false, 0},
        {"password not checked", locked, "nope", false, false, 0},
        {"wrong password beats ignore limits", locked, "nope", true, true, 0x030d},
        {"full channel", small, "", false, false, 0x0309},
        {"full channel, limits ignored", small, "", false, true, 0},
        {"family head full (own + inheriting child)", family, "", false, false, 0x030a},
        {"inheriting child counts against the head", inherits, "", false, false, 0x030a},
        {"non-inheriting child has no family limit of its own", own, "", false, false, 0},
        {"inheriting top-level channel", topInherits, "", false, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(model->checkClientMove(x, c.channel, c.password, c.checkPassword, c.ignoreLimits),
                  c.expected)
            << c.what;
    EXPECT_EQ(model->checkClientMove(999, open, "", false, false), 0x0200u);

    // The default channel: full by maxclients yet open, unless a family limit applies.
    EXPECT_EQ(model->checkClientMove(y, 1, "", false, false), ERROR_ok);
    channel(1).setAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_UNLIMITED, false);
    channel(1).setAsInt(CHANNEL_MAXFAMILYCLIENTS, 2);
    EXPECT_EQ(model->checkClientMove(y, 1, "", false, false), 0x030au);

    // A client already inside the family may move within it.
    ASSERT_EQ(model->moveClient(x, inherits), ERROR_ok);
    EXPECT_EQ(model->checkClientMove(x, family, "", false, false), ERROR_ok);
    EXPECT_EQ(model->moveClient(x, inherits), 0x0302u);
    EXPECT_EQ(model->moveClient(x, 4242), 0x0300u);
}

TEST(DeadClientIDs, KeepEachIdsTimeAndKindUntilErased)
{
    DeadClientIDs dead;
    dead.add(7, 0, true); // a clock at zero is a time like any other
    dead.add(3, 1001, false);
    dead.add(ChanClients::ClientListFull, 0xFFFF'FFFF'FFFFull, true);
    dead.add(3, 1002, false); // stamped again: still one entry
    EXPECT_EQ(dead.size(), 3u);
    EXPECT_TRUE(dead.contains(7));
    EXPECT_FALSE(dead.contains(4));
    EXPECT_FALSE(dead.contains(65535));

    std::vector<std::tuple<uint64_t, bool>> seen;
    dead.eraseIf(
        [&seen](uint64_t timeMs, bool query)
        {
            seen.emplace_back(timeMs, query);
            return query;
        });
    EXPECT_EQ(seen, (std::vector<std::tuple<uint64_t, bool>>{
                        {1002, false}, {0, true}, {0xFFFF'FFFF'FFFFull, true}}));
    EXPECT_EQ(dead.size(), 1u);
    EXPECT_TRUE(dead.contains(3));
    EXPECT_FALSE(dead.contains(7));
    EXPECT_FALSE(dead.contains(ChanClients::ClientListFull));
}

TEST(DeadClientIDs, EraseTheOldestFirst)
{
    DeadClientIDs dead;
    // Ids and times in different orders; 4 and 9 left at the same time.
    const std::tuple<uint16_t, uint64_t, bool> left[] = {{9, 300, false}, {2, 500, true},   {4, 300, true},
                                                         {7, 100, false}, {12, 400, false}, {1, 600, false}};
    for (const auto& [id, time, query] : left)
        dead.add(id, time, query);
    EXPECT_EQ(dead.eraseOldest(2, 1000), 2u);
    EXPECT_FALSE(dead.contains(7));
    EXPECT_FALSE(dead.contains(4)) << "of equal times, the lower id";
    EXPECT_TRUE(dead.contains(9));
    EXPECT_EQ(dead.eraseOldest(2, 1000), 2u);
    EXPECT_FALSE(dead.contains(9));
    EXPECT_FALSE(dead.contains(12));
    EXPECT_TRUE(dead.contains(2));
    EXPECT_TRUE(dead.contains(1));
    EXPECT_EQ(dead.eraseOldest(5, 1000), 2u);
    EXPECT_EQ(dead.size(), 0u);
    EXPECT_EQ(dead.eraseOldest(1, 1000), 0u);

    // Across the 32-bit clock's wrap: the ids that left before it are the oldest.
    for (const auto& [id, time] :
         {std::pair<uint16_t, uint64_t>{3, 0xFFFF'FFFF - 200}, {5, 100}, {6, 0xFFFF'FFFF}})
        dead.add(id, time, false);
    EXPECT_EQ(dead.eraseOldest(2, 300), 2u);
    EXPECT_FALSE(dead.contains(3));
    EXPECT_FALSE(dead.contains(6));
    EXPECT_TRUE(dead.contains(5));
}

// Every new highest id must not copy the whole table: that ran under the server's lock.
TEST(DeadClientIDs, GrowByDoublingUpToTheHighestIdAServerGives)
{
    DeadClientIDs dead;
    size_t steps = 0;
    size_t capacity = dead.capacity();
    for (uint32_t id = 1; id <= ChanClients::MaxClientID && steps <= 17; ++id)
    {
        dead.add(static_cast<uint16_t>(id), id, false);
        if (dead.capacity() != capacity)
        {
            ++steps;
            capacity = dead.capacity();
        }
    }
    EXPECT_LE(steps, 17u);
    EXPECT_EQ(dead.size(), ChanClients::MaxClientID);
    EXPECT_LE(dead.capacity() * sizeof(uint64_t), 512u * 1024u);
}

} // namespace
} // namespace xqj::test
