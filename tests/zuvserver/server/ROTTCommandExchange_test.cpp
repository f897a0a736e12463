/*
 * Drives the packet server's tick-by-tick command exchange one step at a time. Game hands in a
 * player's packet, ProcessQueuedPackets sorts it into the command table, and SendServerPacket
 * joins the players' commands for the current time into one packet and moves the time on. The
 * steps must run in that order, since a command still in the queue does not count as ready.
 * CommandState tells how far a command has come: 0 is stored, 1 is not there, 2 is not there but
 * already asked for. Take hands over what the server sent, so the checks after it see later
 * packets alone.
 */
#include "tests/zuvserver/server/ROTTServerFixture.h"

namespace zuv::test
{
namespace
{

// A player's bundle of commands sent again.
std::vector<uint8_t> Bundle(int32_t time, uint8_t count, const std::vector<std::vector<uint8_t>>& commands)
{
    // The header is 9 bytes: the type at 0, the first command's time at 4 to 7 and the count at 8.
    // The commands follow with no sizes between them, so the reader has to find each border from
    // the command itself. The count comes from the caller and may disagree with the commands
    // given, which the malformed cases use.
    std::vector<uint8_t> b(9, 0);
    b[0] = 3;
    PutLE32(b.data() + 4, static_cast<uint32_t>(time));
    b[8] = count;
    for (const auto& c : commands)
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

std::vector<uint8_t> ResendRequest(int32_t time, uint8_t count)
{
    // Time and count stand at the same offsets as in a bundle: 72 and 5 ask for the times 72 to
    // 76.
    std::vector<uint8_t> r = Cmd(2, time);
    r[8] = count;
    return r;
}

class ROTTExchangeTest : public ROTTServerTest
{
protected:
    // Plays whole ticks: every playing player sends, the server packet goes out.
    void PlayTicks(int16_t maxNodes, int tics, uint8_t type = 1)
    {
        for (int i = 0; i < tics; ++i)
        {
            // Commands must carry the server's current time, which SendServerPacket moves on, so
            // it is read anew in each round. Players with a status other than 0 are out of the
            // game and send nothing.
            for (int p = 1; p <= maxNodes; ++p)
                if (server->Status(p) == 0)
                    Game(p, Cmd(type, server->ServerUpdateTime()));
            server->ProcessQueuedPackets();
            // A failed ASSERT leaves this helper but not the test that called it, so the checks
            // after the call still run.
            ASSERT_TRUE(server->AllCommandsReady());
            server->SendServerPacket();
        }
        // Throws away the packets of the played ticks, so that the next Take holds just the
        // answers to what the test does afterwards.
        fake->Take();
    }
    int DropLogs(const std::string& part)
    {
        return static_cast<int>(std::count_if(server->log.begin(), server->log.end(),
                                              [&](const std::string& l)
                                              { return l.find(part) != std::string::npos; }));
    }
};

TEST_F(ROTTExchangeTest, ServerPacketCarriesEveryPlayersCommand)
{
    StartGame(2);
    ASSERT_EQ(server->ServerUpdateTime(), 70); // sync time 0 + 70
    EXPECT_FALSE(server->AllCommandsReady());
    Game(1, Cmd(1, 70, 16, 0x11));
    server->ProcessQueuedPackets();
    EXPECT_FALSE(server->AllCommandsReady());
    Game(2, Cmd(1, 70, 16, 0x22));
    server->ProcessQueuedPackets();
    ASSERT_TRUE(server->AllCommandsReady());

    server->SendServerPacket();
    const auto sent = fake->Take();
    ASSERT_EQ(sent.size(), 2u);
    for (int p = 1; p <= 2; ++p)
    {
        // The shares stand in player order behind the 9-byte header: player 1 at 9 to 24, player 2
        // at 25 to 40, 41 bytes in all. Both players get the same content, their own command
        // included.
        const auto data = SentTo(sent, p).at(0).Data();
        ASSERT_EQ(data.size(), 9u + 16 + 16);
        EXPECT_EQ(data[0], 12);
        EXPECT_EQ(GetLE32s(data.data() + 4), 70);
        EXPECT_EQ(data[8], 2);
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + 9, data.begin() + 25), Cmd(1, 70, 16, 0x11));
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + 25, data.end()), Cmd(1, 70, 16, 0x22));
    }
    EXPECT_EQ(server->ServerUpdateTime(), 71);
    // Sending also clears the command's entry: its state goes from 0 back to 1.
    EXPECT_EQ(server->CommandState(1, 70), 1);
    EXPECT_FALSE(server->AllCommandsReady());
}

TEST_F(ROTTExchangeTest, GapInCommandsIsAskedForAndFilledByABundle)
{
    StartGame(2);
    // The last known time is 69, so a command for 73 leaves 70, 71 and 72 open: one request with
    // first time 70 and count 3. The early command itself is kept, and the last time moves to 73
    // although there are holes below it.
    Game(1, Cmd(1, 73));
    server->ProcessQueuedPackets();
    auto sent = fake->Take();
    ASSERT_EQ(sent.size(), 1u);
    const auto request = sent[0].Data();
    EXPECT_EQ(request.size(), 12u);
    EXPECT_EQ(request[0], 2);
    EXPECT_EQ(GetLE32s(request.data() + 4), 70);
    EXPECT_EQ(request[8], 3);
    for (int32_t t : {70, 71, 72})
        EXPECT_EQ(server->CommandState(1, t), 2) << t;
    EXPECT_EQ(server->CommandState(1, 73), 0);
    EXPECT_EQ(server->LastCommandTime(1), 73);

    Game(1, Cmd(1, 74)); // in order again
    Game(1, Cmd(1, 72)); // older than expected: nothing to ask for
    server->ProcessQueuedPackets();
    EXPECT_TRUE(fake->Take().empty());

    Game(1, Bundle(70, 3, {Cmd(1, 70), Cmd(1, 71), Cmd(1, 72)}));
    server->ProcessQueuedPackets();
    for (int32_t t : {70, 71, 72})
        EXPECT_EQ(server->CommandState(1, t), 0) << t;
    // The stored command carries its own time, so the bundle was cut at the right borders.
    EXPECT_EQ(GetLE32s(server->Command(1, 71) + 4), 71);
}

TEST_F(ROTTExchangeTest, MissingCommandIsAskedForEveryElevenTicks)
{
    StartGame(2);
    server->SetTics(70);
    // The first deadline is 70 + 11. ServerWaitPass takes it by reference and moves it on whenever
    // it asks.
    uint32_t deadline = 81;
    Game(1, Cmd(1, 70));
    const struct
    {
        uint32_t tics;
        bool asks;
    } steps[] = {{75, false}, {81, false}, {82, true}, {90, false}, {93, false}, {94, true}};
    for (const auto& s : steps)
    {
        server->SetTics(s.tics);
        EXPECT_FALSE(server->ServerWaitPass(deadline));
        const auto sent = fake->Take();
        ASSERT_EQ(sent.size(), s.asks ? 1u : 0u) << s.tics;
        if (s.asks)
        {
            // Player 1's command for 70 has arrived, so the request goes to player 2 alone.
            EXPECT_EQ(sent[0].header.dest.addr, PlayerNode(2));
            EXPECT_EQ(GetLE32s(sent[0].Data().data() + 4), 70);
            EXPECT_EQ(sent[0].Data()[8], 1);
            EXPECT_EQ(deadline, s.tics + 11);
        }
    }
    Game(2, Cmd(1, 70));
    // ProcessQueuedPackets is not called here, so the wait pass has to take the command from the
    // queue itself. The result of this first pass is left open; the second one must report that
    // all is ready.
    server->ServerWaitPass(deadline);
    EXPECT_TRUE(server->ServerWaitPass(deadline));
}

TEST_F(ROTTExchangeTest, QuittingPlayerIsNeitherWaitedForNorSentTo)
{
    StartGame(2);
    Game(1, Cmd(1, 70));
    Game(2, Cmd(6, 70));
    server->ProcessQueuedPackets();
    server->SendServerPacket();
    auto sent = fake->Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Data()[9 + 16], 6); // the quit still goes out
    EXPECT_EQ(server->Status(2), 1);

    Game(1, Cmd(1, 71));
    Game(2, Cmd(1, 71)); // ignored now
    server->ProcessQueuedPackets();
    ASSERT_TRUE(server->AllCommandsReady());
    server->SendServerPacket();
    sent = fake->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.dest.addr, PlayerNode(1));
    const auto data = sent[0].Data();
    ASSERT_EQ(data.size(), 9u + 16 + 16);
    // A player who is out still has a share, filled with 16 bytes of 1. Without it the packet
    // would be shorter and the shares of later players would move.
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 25, data.end()), std::vector<uint8_t>(16, 1));
}

// Type 19 sets status 2 where a quit with type 6 sets 1. The packet that carries the leave still
// goes to all three players.
TEST_F(ROTTExchangeTest, LeavingPlayerGetsStatusTwo)
{
    StartGame(3);
    Game(1, Cmd(1, 70));
    Game(2, Cmd(1, 70));
    Game(3, Cmd(19, 70));
    server->ProcessQueuedPackets();
    server->SendServerPacket();
    EXPECT_EQ(fake->Take().size(), 3u);
    EXPECT_EQ(server->Status(3), 2);
    EXPECT_EQ(server->Status(1), 0);
}

// Just the first 16 of the 273 bytes go out, with the type byte changed from 22 to 1, so the
// packet keeps its 41 bytes instead of growing to 9 + 273 + 16 = 298.
TEST_F(ROTTExchangeTest, LongTypeTwentyTwoGoesOutAsTypeOne)
{
    StartGame(2);
    std::vector<uint8_t> big = Cmd(22, 70);
    ASSERT_EQ(big.size(), 273u);
    Game(1, big);
    Game(2, Cmd(1, 70));
    server->ProcessQueuedPackets();
    ASSERT_TRUE(server->AllCommandsReady());
    server->SendServerPacket();
    const auto data = fake->Take().at(0).Data();
    ASSERT_EQ(data.size(), 9u + 16 + 16);
    std::vector<uint8_t> expected(big.begin(), big.begin() + 16);
    expected[0] = 1;
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 9, data.begin() + 25), expected);
}

TEST_F(ROTTExchangeTest, ResendRequestIsAnsweredInBundles)
{
    StartGame(2);
    // Ten ticks from 70 on send the times 70 to 79, so 72 to 76 can be sent again and 80 is the
    // next to come.
    PlayTicks(2, 10);
    Game(1, ResendRequest(72, 5));
    server->ProcessQueuedPackets();
    auto sent = fake->Take();
    ASSERT_EQ(sent.size(), 1u);
    auto bundle = sent[0].Data();
    EXPECT_EQ(bundle[0], 3);
    EXPECT_EQ(GetLE32s(bundle.data() + 4), 72);
    EXPECT_EQ(bundle[8], 5);
    // A resend bundle holds whole server packets, here 9 + 2 * 16 = 41 bytes each. The third one
    // starts at 9 + 2 * 41 = 91 and has its time, 74, at 95.
    ASSERT_EQ(bundle.size(), 9u + 5 * 41);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(GetLE32s(bundle.data() + 9 + i * 41 + 4), 72 + i);

    Game(1, ResendRequest(80, 1));       // not sent yet
    // 326 and 70 share their low byte, so a lookup by that byte alone would find the packet of 70.
    // The stored time has to match too.
    Game(1, ResendRequest(70 + 256, 1)); // no such packet stored
    server->ProcessQueuedPackets();
    EXPECT_TRUE(fake->Take().empty());
}

TEST_F(ROTTExchangeTest, ResendBundlesAreSplitAtTheDataLimit)
{
    StartGame(11);
    PlayTicks(11, 8, 4); // 44-byte commands: server packets of 9 + 11 * 44 bytes
    Game(3, ResendRequest(70, 5));
    server->ProcessQueuedPackets();
    const auto sent = fake->Take();
    ASSERT_EQ(sent.size(), 3u);
    // A server packet here has 493 bytes. Two make a bundle of 9 + 986 = 995 bytes, while three
    // would need 1488 and pass the limit of 1384. Five packets thus go out as 2, 2 and 1, starting
    // at 70, 72 and 74.
    const int counts[] = {2, 2, 1};
    int32_t time = 70;
    for (size_t i = 0; i < sent.size(); ++i)
    {
        const auto b = sent[i].Data();
        EXPECT_LE(b.size(), 1384u);
        EXPECT_EQ(b[8], counts[i]);
        EXPECT_EQ(GetLE32s(b.data() + 4), time);
        EXPECT_EQ(b.size(), 9u + counts[i] * 493u);
        time += counts[i];
    }
}

TEST_F(ROTTExchangeTest, DamagedPacketAsksForTheNextCommand)
{
    StartGame(2);
    auto d = Datagram(PlayerNode(1), 0, Cmd(1, 70), true);
    // The data starts at 34, so this flips a byte behind the type and the time. Both still read
    // well, and just the CRC shows the damage. The server then asks for the command it expects
    // next, 70, instead of storing this one.
    d[34 + 10] ^= 0xFF;
    Deliver(1, d);
    server->ProcessQueuedPackets();
    const auto sent = fake->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(GetLE32s(sent[0].Data().data() + 4), 70);
    EXPECT_EQ(sent[0].Data()[8], 1);
    EXPECT_EQ(server->CommandState(1, 70), 2);
}

TEST_F(ROTTExchangeTest, RestartPacketsEndTheGameWithoutForwarding)
{
    for (uint8_t type : {15, 17, 18, 24})
    {
        StartGame(2);
        Game(1, Cmd(type, 70));
        server->ProcessQueuedPackets();
        EXPECT_TRUE(server->RestartAsked()) << int(type);
        EXPECT_TRUE(fake->Take().empty());
    }
    StartGame(2);
    Game(1, Cmd(9, 70, 8));
    server->ProcessQueuedPackets();
    EXPECT_FALSE(server->RestartAsked());
    EXPECT_EQ(server->LogCount("ROTTNET: ProcessPacket: Unknown packet type=9"), 1);
}

TEST_F(ROTTExchangeTest, FullQueueDropsFurtherPackets)
{
    StartGame(2); // 18 slots
    // Nothing empties the queue during the loop, so 70 to 87 fill the 18 slots and 88 and 89 are
    // lost. Their state stays 1, not 2, because no later command has shown the gap.
    for (int32_t t = 70; t < 90; ++t)
        Game(1, Cmd(1, t));
    server->ProcessQueuedPackets();
    EXPECT_EQ(server->CommandState(1, 87), 0);
    EXPECT_EQ(server->CommandState(1, 88), 1);
    EXPECT_EQ(server->LastCommandTime(1), 87);
}

// Numbers from a player that would index, size or count beyond the tables are refused;
// the game goes on for the other player.
TEST_F(ROTTExchangeTest, MalformedInputIsDroppedAndLoggedOnce)
{
    StartGame(2);
    // These lie too far ahead or behind; with INT32_MIN, even the difference to the last time
    // would overflow an int32_t. None may move the last time from 69, and the four drops share one
    // log line.
    for (int32_t far : {70 + 256, 70 + 1000000000, 70 - 256, INT32_MIN})
        Game(1, Cmd(1, far));
    server->ProcessQueuedPackets();
    EXPECT_TRUE(fake->Take().empty()); // no resend request for the far times
    EXPECT_EQ(server->LastCommandTime(1), 69);
    EXPECT_EQ(DropLogs("Dropped a command of player 1 with time"), 1);

    Game(1, Cmd(1, 72)); // asks for 70 and 71
    server->ProcessQueuedPackets();
    ASSERT_EQ(fake->Take().size(), 1u);
    // The one command that is there gets stored, and reading stops where the data ends.
    Game(1, Bundle(70, 255, {Cmd(1, 70)}));              // count beyond the data
    Game(1, Bundle(71, 3, {Cmd(0, 71, 8), Cmd(1, 72)})); // a command of no size ends the bundle
    std::vector<uint8_t> truncated = Cmd(1, 71);
    truncated.resize(10);
    Game(1, Bundle(71, 1, {truncated}));
    server->ProcessQueuedPackets();
    EXPECT_EQ(server->CommandState(1, 70), 0);
    EXPECT_EQ(server->CommandState(1, 71), 2);

    Game(1, Bundle(71, 1, {Cmd(17, 71)})); // too long for a player's share
    server->ProcessQueuedPackets();
    EXPECT_EQ(server->CommandState(1, 71), 2);
    EXPECT_EQ(DropLogs("it does not fit a server packet"), 1);

    // After all the refusals 71 is still open and a good bundle is taken as usual.
    Game(1, Bundle(71, 1, {Cmd(1, 71)}));
    Game(2, Cmd(1, 70));
    server->ProcessQueuedPackets();
    EXPECT_TRUE(server->AllCommandsReady());
}

} // namespace
} // namespace zuv::test
