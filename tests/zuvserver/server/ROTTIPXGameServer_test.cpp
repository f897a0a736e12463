/*
 * Takes the packet server through the stages before play: finding the nodes, forwarding the
 * preamble and setting the players' clocks, along with the packet layout and its length limits.
 * The tests feed datagrams in through SendSetup, Game and Deliver, call the server's passes by
 * hand and read the replies with Take, which empties the list of sent packets. In discovery a node
 * asks with type 2, gets its number with type 3 and reports back with type 4; type 5 ends the
 * stage. Nodes count from 1 here, while the preamble's log lines count players from 0, so node 2
 * appears there as player#1.
 */
#include "tests/zuvserver/server/ROTTServerFixture.h"

namespace zuv::test
{
namespace
{

TEST_F(ROTTServerTest, TwoNodeDiscoveryNumbersPlayersAndCompletes)
{
    Make(2);
    EXPECT_FALSE(server->DiscoveryPass());
    auto sent = fake->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Words(sent[0]), (std::vector<uint8_t>{0, 0, 1, 0, 2}));
    EXPECT_EQ(sent[0].header.dest.addr, (TIPXNode{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Discovery packets carry the stamp -1. The packet that ends discovery has 0, and the game's
    // packets count on from there.
    EXPECT_EQ(sent[0].Stamp(), -1);

    SendSetup(1, 0, 2);
    sent = fake->Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(GetLE16(sent[0].Data().data() + 6), 0x6401); // broadcast: type 6, extra 0x6401
    EXPECT_EQ(GetLE16(sent[0].Data().data() + 4), 6);
    EXPECT_EQ(sent[1].header.dest.addr, PlayerNode(1));
    EXPECT_EQ(GetLE16(sent[1].Data().data() + 2), 1);
    EXPECT_EQ(GetLE16(sent[1].Data().data() + 4), 3);
    EXPECT_EQ(server->LogCount("ROTTIPX: Found Player 1"), 1);

    // A node may ask again when the answer got lost. It is known by its address, so it keeps
    // number 1 and no second broadcast goes out.
    SendSetup(1, 0, 2); // a repeat: answer 3 again, no new number
    sent = fake->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(GetLE16(sent[0].Data().data() + 4), 3);

    SendSetup(2, 0, 2);
    EXPECT_EQ(server->LogCount("ROTTIPX: Found Player 2"), 1);
    SendSetup(1, 1, 4);
    // One of two nodes has finished, which is not enough to end discovery.
    EXPECT_FALSE(server->DiscoveryPass());
    SendSetup(2, 7, 4); // wrong number: logged, finished all the same
    EXPECT_EQ(server->LogCount("ROTTIPX: Received Incorrect player number"), 1);
    EXPECT_EQ(server->LogCount("ROTTIPX: Finished Player 2"), 1);
    fake->Take();

    EXPECT_TRUE(server->DiscoveryPass());
    server->FinishDiscovery();
    // Holds what the last pass and FinishDiscovery sent together; the closing packet of type 5
    // comes second.
    sent = fake->Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Words(sent[1]), (std::vector<uint8_t>{0, 2, 5, 0, 2}));
    EXPECT_EQ(sent[1].Stamp(), 0);
    EXPECT_EQ(server->LogCount("ROTTNET: Playing 2 player ROTT"), 1);
}

TEST_F(ROTTServerTest, DiscoveryRefusesNodesBeyondTheNodeCountAndIgnoresStrangers)
{
    Make(1);
    SendSetup(1, 0, 2);
    // The one place is taken by node 1, so nodes 2 and 3 get neither a broadcast nor an answer,
    // and the two refusals share one log line.
    SendSetup(2, 0, 2);
    SendSetup(3, 0, 2);
    auto sent = fake->Take();
    EXPECT_EQ(sent.size(), 2u); // only player 1's broadcast and answer
    EXPECT_EQ(std::count_if(server->log.begin(), server->log.end(),
                            [](const std::string& l)
                            { return l.find("Refused a new node") != std::string::npos; }),
              1);
    SendSetup(3, 3, 4);                                                     // an unknown node cannot finish
    Deliver(1, Datagram(PlayerNode(1), -1, SetupData(0, 1, 4), false)); // not from a player
    Deliver(1, Datagram(PlayerNode(1), -1, {1, 0, 1, 0}, false));       // too short for the words
    EXPECT_FALSE(server->DiscoveryPass());
    // The same report from the known node, well formed, is what completes discovery. That shows
    // the three packets before it counted for nothing.
    SendSetup(1, 1, 4);
    EXPECT_TRUE(server->DiscoveryPass());
}

TEST(ROTTServerLimits, NodeCountOutsideTheTablesIsRefused)
{
    // 11 is the highest count taken and 12 the first one refused. The constructor throws, so no
    // server with a bad count comes into being.
    for (int16_t n : {0, -1, 12, 13, 1000})
        EXPECT_THROW(TROTTIPXGameServer(std::make_unique<TFakeLink>(), n), std::invalid_argument) << n;
    EXPECT_NO_THROW(TROTTIPXGameServer(std::make_unique<TFakeLink>(), 11));
}

TEST_F(ROTTServerTest, PacketLayoutWithCrcAndTimeStamp)
{
    Discover(2);
    std::vector<uint8_t> description = Cmd(15, 0, 20);
    Game(2, description);
    auto sent = fake->Take();
    ASSERT_EQ(sent.size(), 1u);
    const TSent& s = sent[0];
    EXPECT_EQ(server->LogCount("ROTTNET: Received GameDescription from player#1"), 1);
    // The 40 bytes around the data are the 30-byte IPX header, the 4-byte stamp, the 2-byte CRC
    // and 4 zero bytes at the end. The header's length field covers them all: 20 + 40 = 60.
    ASSERT_EQ(s.bytes.size(), 20u + 40u);
    EXPECT_EQ(s.header.checkSum, 0xFFFF);
    EXPECT_EQ(s.header.length, 60);
    EXPECT_EQ(s.header.transControl, 0);
    EXPECT_EQ(s.header.pType, 0);
    EXPECT_EQ(s.header.dest.network, 0u);
    EXPECT_EQ(s.header.dest.addr, PlayerNode(1));
    EXPECT_EQ(s.header.dest.socket, 0x882A);
    EXPECT_EQ(s.header.src.network, 0u);
    EXPECT_EQ(s.header.src.addr, (TIPXNode{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(s.header.src.socket, 0x882A);
    EXPECT_EQ(s.Stamp(), 1); // the first packet after the discovery end (stamp 0)
    EXPECT_EQ(s.Data(), description);
    // The CRC follows the data at 34 + 20 = 54 and is taken over the data alone, without header or
    // stamp.
    EXPECT_EQ(GetLE16(s.bytes.data() + 54), CalculateCRC16(description.data(), 20));
    EXPECT_EQ(std::vector<uint8_t>(s.bytes.end() - 4, s.bytes.end()), std::vector<uint8_t>(4, 0));
}

TEST_F(ROTTServerTest, PacketLengthLimits)
{
    const struct
    {
        size_t dataSize; // with the CRC
        // From 3 to 1384 bytes are taken, both ends included. The smallest is one data byte and
        // its CRC; the largest is 1382 data bytes and the CRC.
        bool taken;
    } cases[] = {{1, false}, {2, false}, {3, true}, {1384, true}, {1385, false}, {1386, false}};
    for (const auto& c : cases)
    {
        Discover(2);
        // The min keeps the unsigned subtraction from wrapping round: size 1 gives 1 - 1 = 0 data
        // bytes, size 1384 gives 1382.
        std::vector<uint8_t> data(c.dataSize - std::min<size_t>(c.dataSize, 2), 0);
        if (!data.empty())
            data[0] = 15;
        auto d = Datagram(PlayerNode(2), 0, data, c.dataSize >= 2);
        if (c.dataSize < 2)
        {
            // A single byte has no room for a CRC, so this case is sent as the bare type byte.
            d = Datagram(PlayerNode(2), 0, {15}, false);
        }
        Deliver(2, d);
        // A description of type 15 from node 2 is passed on to node 1, so one sent packet means
        // that the length was accepted.
        EXPECT_EQ(fake->Take().size(), c.taken ? 1u : 0u) << "length " << d.size();
    }
}

TEST_F(ROTTServerTest, PreambleForwardsAndTheStartPacketEndsIt)
{
    Discover(3);
    server->Init(); // a late join keeps the numbers
    // Type 17 leads to three packets in a game of three, whereas type 18 below goes to node 1
    // alone.
    Game(3, Cmd(17, 0));
    auto sent = fake->Take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].Data().size(), 296u);
    Game(2, Cmd(18, 0));
    sent = fake->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.dest.addr, PlayerNode(1));
    EXPECT_EQ(sent[0].Data().size(), 2u);
    Game(2, Cmd(24, 0));
    Game(2, Cmd(1, 0));
    // Neither type 24 nor type 1 is passed on, and the two leave a single line about an unknown
    // packet.
    EXPECT_TRUE(fake->Take().empty());
    EXPECT_EQ(server->LogCount("ROTTNET: Server received unknown packet in Game preamble"), 1);
    Deliver(PlayerNode(9), Datagram(PlayerNode(9), 0, Cmd(16, 0), true)); // a stranger cannot start
    EXPECT_FALSE(server->PreambleDone());

    Game(1, Cmd(16, 0));
    EXPECT_EQ(fake->Take().size(), 3u);
    EXPECT_TRUE(server->PreambleDone());
    EXPECT_EQ(server->LogCount("ROTTNET: Received StartGamePacket from player#0"), 1);
}

TEST_F(ROTTServerTest, SyncStepsSetTimeAndOffset)
{
    Make(2);
    TTestServer::TSyncRecord record;
    std::array<uint8_t, 48> answer{};
    answer[0] = 7;
    server->SetTics(100);
    // The round trip is the current tick less sendTick, which the test sets by hand before each
    // answer: 100 - 96 = 4.
    record.sendTick = 96;
    ASSERT_TRUE(server->HandleSyncAnswer(record, answer)); // phase 0, round trip 4
    EXPECT_EQ(record.average, 4);
    EXPECT_EQ(GetLE32(record.packet.data() + 4), 1u);
    EXPECT_EQ(GetLE32(record.packet.data() + 8), 102u); // average / 2 + now

    answer = record.packet;
    server->SetTics(106);
    record.sendTick = 100;
    ASSERT_TRUE(server->HandleSyncAnswer(record, answer)); // phase 1, round trip 6
    // The average runs over the round trips so far, in whole numbers: (4 + 6) / 2 = 5.
    EXPECT_EQ(record.average, 5);
    EXPECT_EQ(GetLE32(record.packet.data() + 4), 2u);

    answer = record.packet;
    PutLE32(answer.data() + 8, 500); // the player's clock
    server->SetTics(110);
    record.sendTick = 104;
    ASSERT_TRUE(server->HandleSyncAnswer(record, answer)); // phase 2: (4 + 6 + 6) / 3
    EXPECT_EQ(record.average, 5);
    EXPECT_EQ(GetLE32(record.packet.data() + 4), 3u);
    // The offset is the player's clock plus half the average, less the server's tick. Half of 5 is
    // cut to 2, so it is 500 + 2 - 110 = 392.
    EXPECT_EQ(GetLE32s(record.packet.data() + 12), 500 + 2 - 110);
    EXPECT_FALSE(record.done);

    answer = record.packet;
    server->SetTics(120);
    record.sendTick = 110;
    ASSERT_TRUE(server->HandleSyncAnswer(record, answer)); // phase 3: (4 + 6 + 6 + 10) / 4
    EXPECT_EQ(record.average, 6);
    EXPECT_EQ(GetLE32(record.packet.data() + 4), 4u);
    // The test sets no new clock for this phase, so the 500 from the phase before still counts:
    // 500 + 6 / 2 - 120 = 383.
    EXPECT_EQ(GetLE32s(record.packet.data() + 12), 500 + 3 - 120);
    EXPECT_EQ(GetLE32(record.packet.data() + 8), 135u);
    EXPECT_TRUE(record.done);
}

TEST_F(ROTTServerTest, SyncPhaseOutsideTheRoundTripTableIsDropped)
{
    Make(2);
    TTestServer::TSyncRecord record;
    // Read as signed numbers the last two are negative, so a check against the upper end alone
    // would let them through as an index.
    for (uint32_t phase : {5u, 99u, 0xFFFFFFFFu, 0x80000000u})
    {
        std::array<uint8_t, 48> answer{};
        answer[0] = 7;
        PutLE32(answer.data() + 4, phase);
        EXPECT_FALSE(server->HandleSyncAnswer(record, answer)) << phase;
    }
    // A dropped answer must leave the record as it was, and four drops make one log line.
    EXPECT_EQ(record.packet, (std::array<uint8_t, 48>{}));
    EXPECT_EQ(std::count_if(server->log.begin(), server->log.end(),
                            [](const std::string& l)
                            { return l.find("Dropped a sync packet") != std::string::npos; }),
              1);
}

} // namespace
} // namespace zuv::test
