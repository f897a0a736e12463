/*
 * Runs simulated players against a real relay server and checks its replies, which connections it
 * closes and the lines it logs. A player goes through Connect, SendClientType, Login and
 * Synchronize in that order, and the tests break off, falsify or delay one of these steps. Frame
 * makes packets for raw sending, and ServerTookAll tells when the server has read them, which the
 * split-packet tests need between two writes. ClientProtocol runs on the real clock;
 * ClientTimeouts installs a manual one, so limits of minutes pass at once.
 */
#include "tests/support/RelayServerFixture.h"
#include "tests/support/SlowPeers.h"
#include "tests/support/WaitUntil.h"
#include "zuvserver/foundation/crc32.h"
#include "zuvserver/platform/Clock.h"
#include "zuvserver/server/ProtocolIds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/ioctl.h>
#include <thread>

using namespace zuv;
using namespace zuv::test;

namespace
{

// A framed packet with the CRC made from 0 over header and payload.
std::vector<uint8_t> Frame(int16_t msgId, int64_t clientId, const std::vector<uint8_t>& payload,
                           int sizeOverride = -1)
{
    // A one-byte payload gives 12 + 1 + 4 = 17 bytes. sizeOverride falsifies the size field alone:
    // the bytes sent stay as many, and the CRC is made over the false value, so it still matches
    // the whole frame.
    std::vector<uint8_t> p(ProtocolHeaderSize);
    const auto total =
        static_cast<uint16_t>(sizeOverride >= 0 ? sizeOverride : ProtocolHeaderSize + payload.size() + 4);
    PutLE16(p.data(), static_cast<uint16_t>(msgId));
    PutLE16(p.data() + 2, total);
    PutLE32(p.data() + 4, static_cast<uint32_t>(clientId));
    PutLE32(p.data() + 8, static_cast<uint32_t>(static_cast<uint64_t>(clientId) >> 32));
    p.reserve(p.size() + payload.size() + 4);
    p.insert(p.end(), payload.begin(), payload.end());
    uint32_t crc = 0;
    UpdateCRC32(p.data(), p.size(), crc);
    p.resize(p.size() + 4);
    PutLE32(p.data() + p.size() - 4, crc);
    return p;
}

// Whether the server has taken from its end of the player's connection every byte the
// player sent: the bytes are in the server's hands, not the kernel's.
bool ServerTookAll(TIPXRelayServer& server, TPlayerSimulator& player)
{
    // The server's record is found by its remote port, which is the player's local one. FIONREAD
    // then gives the bytes still waiting in the kernel for that socket. A player without a record
    // yet gives false, so a caller in WaitUntil just asks again.
    for (const auto& record : server.Clients().Snapshot())
        if (record->RemotePort() == std::to_string(player.TcpLocalPort()))
        {
            int queued = -1;
            return ::ioctl(record->tcpClient->Handle(), FIONREAD, &queued) == 0 && queued == 0;
        }
    return false;
}

class ClientProtocol : public ::testing::Test
{
protected:
    // Each test gets a fixture object and a server of its own. If the start fails, the test body
    // is skipped.
    void SetUp() override { ASSERT_TRUE(f.Start()); }

    std::unique_ptr<TPlayerSimulator> Player(const std::string& network = "room1", int userId = 1,
                                             const std::string& name = "Alice")
    {
        return std::make_unique<TPlayerSimulator>(f.PlayerOptions(network, userId, name));
    }

    TRelayServerFixture f;
};

} // namespace

TEST_F(ClientProtocol, LoginAnswersRelayPortPublicAddressAndWelcome)
{
    auto p = Player();
    ASSERT_TRUE(p->Connect());
    EXPECT_EQ(p->SendClientType(), MsgSendCredentials);
    EXPECT_NE(p->ClientId(), 0);
    EXPECT_EQ(p->Login(), MsgLoginAccepted);
    EXPECT_EQ(p->RelayPort(), f.server->BoundRelayPort());
    // Four address bytes, then the port with its low byte first: port 40000, 0x9C40, ends in 0x40,
    // 0x9C.
    const std::vector<uint8_t> expected{127,
                                        0,
                                        0,
                                        1,
                                        static_cast<uint8_t>(p->TcpLocalPort() & 0xFF),
                                        static_cast<uint8_t>(p->TcpLocalPort() >> 8)};
    EXPECT_EQ(p->PublicAddress(), expected);
    EXPECT_EQ(p->Welcome(), "Welcome!");
    EXPECT_TRUE(p->Ping());
    EXPECT_EQ(f.server->ConnectionCount(), 1);
    // These are parts of lines: the last one stops before the port, which differs from run to run.
    for (const char* line : {"Server 1: Listener: Client sending client type...",
                             "Server 1: Listener: Requesting login credentials...",
                             "Server 1: Listener: User=[Alice], Country=[DE], OS=[Linux], Game=[DOOM]",
                             "Server 1: Listener: User=[Alice], Received client credentials.  Validating...",
                             "Server 1: Listener: User=[Alice], Client authenticated.",
                             "Server 1: Listener: User=[Alice], Sending PING response back to 127.0.0.1:"})
        EXPECT_TRUE(f.host.HasLine(line)) << line;
}

TEST_F(ClientProtocol, WrongPasswordIsRefusedAndNeverSynchronised)
{
    auto opts = f.PlayerOptions();
    opts.password = "guess";
    TPlayerSimulator intruder(opts);
    ASSERT_TRUE(intruder.Connect());
    ASSERT_EQ(intruder.SendClientType(), MsgSendCredentials);
    EXPECT_EQ(intruder.Login(), MsgLoginRefused);
    EXPECT_TRUE(f.host.HasLine("User=[Alice], Client authentication failed."));
    // The connection stays; a refused login still counts until it is dropped.
    EXPECT_TRUE(intruder.Ping());
    EXPECT_EQ(f.server->ConnectionCount(), 1);

    // It names its own connection in a sync datagram: no acknowledgement, no network.
    intruder.SetRelayPort(f.server->BoundRelayPort());
    // A proper member of the same network is needed to show that its broadcast does not reach the
    // refused player. Without one, the silence would prove nothing.
    auto member = f.JoinedPlayer("room1", 2, "Bob");
    ASSERT_TRUE(member);
    EXPECT_FALSE(intruder.Synchronize(500));
    EXPECT_TRUE(f.host.HasLine("IPXRelay: Unable to synchronize connection for 127.0.0.1:"));
    ASSERT_TRUE(member->Broadcast({1, 2, 3}));
    EXPECT_FALSE(intruder.ReceiveDatagram(300));
}

TEST_F(ClientProtocol, AnotherClientTypeIsDropped)
{
    auto p = Player();
    ASSERT_TRUE(p->Connect());
    // The frame is well formed, so it is the type byte 0x23 that gets the connection dropped. The
    // other hand-made client types here use 0x24.
    ASSERT_TRUE(p->SendFramed(MsgClientType, 0, {0x23}));
    EXPECT_TRUE(p->WaitClosed(3000));
    EXPECT_TRUE(f.host.WaitForLine("Server 1: Listener: Invalid client."));
}

TEST_F(ClientProtocol, MalformedPacketsDropOnlyTheirConnection)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* line; // nullptr: dropped without a line of its own
    };
    // With the size field at 2000, the server waits for bytes that never come. A size of 12 covers
    // the header and leaves no room for a CRC, though 16 bytes are sent, and it is reported as a
    // CRC failure. The last case has a valid CRC and fails because its payload is empty.
    const std::vector<Case> cases = {
        {"short header", {1, 2, 3, 4, 5}, "[ERROR] Packet size < header size, bytes read=[5]"},
        {"bad crc",
         []
         {
             auto p = Frame(MsgClientType, 0, {0x24});
             // One flipped bit in the stored CRC is enough; header and payload stay valid.
             p.back() ^= 1;
             return p;
         }(),
         "[ERROR] Packet CRC fail, bytes read=[17]"},
        {"size field too large", Frame(MsgClientType, 0, {0x24}, 2000), "[ERROR] Packet size mismatch"},
        {"credentials with client id 0", Frame(MsgCredentials, 0, {0}), nullptr},
        {"header without payload room", Frame(MsgClientType, 0, {}, 12), "[ERROR] Packet CRC fail"},
        {"client type without its byte", Frame(MsgClientType, 0, {}),
         "[ERROR] Unhandled exception in Server.TcpClientThread.Execute()"},
    };
    // Stays connected through all the cases, so the ping at the end shows that the drops did not
    // touch it.
    auto bystander = f.JoinedPlayer("room1", 7, "Carol");
    ASSERT_TRUE(bystander);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p = Player("room1", 0, "");
        ASSERT_TRUE(p->Connect());
        ASSERT_TRUE(p->SendRawTcp(c.bytes));
        // A packet cut short is given up after the read time-out of 2 s.
        EXPECT_TRUE(p->WaitClosed(6000));
        if (c.line)
        {
            EXPECT_TRUE(f.host.WaitForLine(c.line, 1000));
        }
    }
    // The case with client id 0 could have caused this line; it has to go without one.
    EXPECT_FALSE(f.host.HasLine("Packet client id mismatch"));
    EXPECT_TRUE(bystander->Ping());
}

TEST_F(ClientProtocol, ShortOrForeignCredentialsDropTheConnection)
{
    struct Case
    {
        const char* name;
        // A function rather than fixed bytes, because one payload needs the credentials text of
        // the player, which is asked for after the client type has been answered.
        std::function<std::vector<uint8_t>(TPlayerSimulator&)> payload;
    };
    const std::vector<Case> cases = {
        {"node count missing",
         [](TPlayerSimulator& p)
         {
             // The network id and the credentials are both complete and zero-terminated. The 13
             // bytes after them stop just short of the node count, so that field is the one
             // missing.
             std::vector<uint8_t> v{'r', 'o', 'o', 'm', '1', 0};
             const std::string creds = p.CredentialsText();
             v.insert(v.end(), creds.begin(), creds.end());
             v.push_back(0);
             v.insert(v.end(), 9 + 4, 0); // options and game id, no node count
             return v;
         }},
        {"unterminated network id",
         [](TPlayerSimulator&) {
             return std::vector<uint8_t>{'r', 'o', 'o', 'm'};
         }},
        {"credentials not hexadecimal",
         [](TPlayerSimulator&)
         {
             std::vector<uint8_t> v{'r', 0, 'e', 'n', 'o', 't', 'h', 'e', 'x', 0};
             // 15 bytes cover options, game id and a two-byte node count, so the text that is not
             // hexadecimal is the only thing wrong.
             v.resize(v.size() + 15);
             return v;
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p = Player();
        ASSERT_TRUE(p->Connect());
        ASSERT_EQ(p->SendClientType(), MsgSendCredentials);
        ASSERT_TRUE(p->SendFramed(MsgCredentials, p->ClientId(), c.payload(*p)));
        EXPECT_TRUE(p->WaitClosed(3000));
    }
    // One line for each of the three cases, counted together after the loop.
    EXPECT_EQ(f.host.CountLines("[ERROR] Unhandled exception in Server.TcpClientThread.Execute()"), 3);
    EXPECT_FALSE(f.host.HasLine("Client authenticated."));
}

TEST_F(ClientProtocol, UnknownMessageAndForeignClientIdAreDropped)
{
    auto p = Player();
    ASSERT_TRUE(p->Connect());
    ASSERT_EQ(p->SendClientType(), MsgSendCredentials);
    ASSERT_TRUE(p->SendFramed(555, p->ClientId(), {}));
    EXPECT_TRUE(p->WaitClosed(3000));
    // The line names the header's client id, not the message id.
    EXPECT_TRUE(
        f.host.WaitForLine("[ERROR] Invalid message sent, id=[" + std::to_string(p->ClientId()) + "]"));

    auto q = Player();
    ASSERT_TRUE(q->Connect());
    ASSERT_EQ(q->SendClientType(), MsgSendCredentials);
    // The message is a valid ping; only the id in its header does not belong to this connection.
    ASSERT_TRUE(q->SendFramed(MsgPing, q->ClientId() + 1000, {}));
    EXPECT_TRUE(q->WaitClosed(3000));
    EXPECT_TRUE(f.host.WaitForLine("[ERROR] Packet client id mismatch, id=[" +
                                   std::to_string(q->ClientId() + 1000) + "]"));
}

// A known user's protocol error is worth a line at the lowest level; anybody else's only
// at the error level, so strangers' noise stays out of a quiet log.
TEST_F(ClientProtocol, ProtocolErrorsOfKnownUsersAreLoggedAtLevelOne)
{
    struct
    {
        const char* what;
        int userId;
        bool login;
        int level;
    } const cases[] = {
        {"logged in with user id 5", 5, true, 1},
        {"client type only, user id 0", 0, false, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto p = Player("room1", c.userId, "Erin");
        ASSERT_TRUE(p->Connect());
        ASSERT_EQ(p->SendClientType(), MsgSendCredentials);
        if (c.login)
        {
            ASSERT_EQ(p->Login(), MsgLoginAccepted);
        }
        ASSERT_TRUE(p->SendFramed(555, p->ClientId(), {}));
        // The line carries the connection's own client id, so each case looks up the level of its
        // own line.
        const std::string line = "[ERROR] Invalid message sent, id=[" + std::to_string(p->ClientId()) + "]";
        ASSERT_TRUE(f.host.WaitForLine(line));
        EXPECT_EQ(f.host.LevelOf(line), c.level);
    }
}

TEST_F(ClientProtocol, MaxConnectionsHoldsAtClientTypeAndAtLogin)
{
    // The server from SetUp is stopped and released before Start is called again, so the new limit
    // applies to a fresh server. The other tests that change settings keep the same order.
    f.server->Stop();
    f.settings.MaxConnections = 2;
    f.server.reset();
    ASSERT_TRUE(f.Start());

    // Three connections pass the client-type check together...
    std::vector<std::unique_ptr<TPlayerSimulator>> players;
    // All three send their client type before anyone logs in. At that point nobody counts towards
    // the limit of 2, so the check at login has to stop the third.
    for (int i = 1; i <= 3; ++i)
    {
        players.push_back(Player("room1", i, "P" + std::to_string(i)));
        ASSERT_TRUE(players.back()->Connect());
        ASSERT_EQ(players.back()->SendClientType(), MsgSendCredentials);
    }
    // ...but only two of them get in.
    EXPECT_EQ(players[0]->Login(), MsgLoginAccepted);
    EXPECT_EQ(players[1]->Login(), MsgLoginAccepted);
    EXPECT_EQ(players[2]->Login(), MsgLoginRefused);
    EXPECT_TRUE(f.host.HasLine("User=[P3], Server full"));
    // The player refused because the server is full is not counted, although its connection was
    // not closed by the test.
    EXPECT_EQ(f.server->ConnectionCount(), 2);

    auto late = Player("room1", 4, "P4");
    ASSERT_TRUE(late->Connect());
    EXPECT_EQ(late->SendClientType(), MsgServerFull);
}

TEST_F(ClientProtocol, SecondLoginOfAUserReplacesItsSynchronisedConnectionInThatNetworkOnly)
{
    auto first = f.JoinedPlayer("room1", 5, "Dave");
    auto elsewhere = f.JoinedPlayer("room2", 5, "Dave");
    ASSERT_TRUE(first && elsewhere);

    // A failed login of the same user replaces nothing.
    auto opts = f.PlayerOptions("room1", 5, "Dave");
    // Tried while the first connection is still up, so the ping below shows that a user id without
    // the right password cannot push a player out.
    opts.password = "wrong";
    TPlayerSimulator impostor(opts);
    ASSERT_TRUE(impostor.Connect());
    ASSERT_EQ(impostor.SendClientType(), MsgSendCredentials);
    ASSERT_EQ(impostor.Login(), MsgLoginRefused);
    EXPECT_TRUE(first->Ping());

    // This login has the same user and network as the first, so the first connection is closed.
    // The one in room2 shares only the user and must survive.
    auto again = f.JoinedPlayer("room1", 5, "Dave");
    ASSERT_TRUE(again);
    EXPECT_TRUE(first->WaitClosed(3000));
    EXPECT_TRUE(f.host.HasLine("User=[Dave], Dropping existing client connection..."));
    EXPECT_TRUE(elsewhere->Ping());
    EXPECT_TRUE(again->Ping());
}

TEST_F(ClientProtocol, HiddenPingsAreAnsweredWithoutALine)
{
    f.server->Stop();
    f.settings.HidePings = true;
    f.server.reset();
    ASSERT_TRUE(f.Start());
    auto p = Player();
    ASSERT_TRUE(p->ConnectAndLogin());
    // The answer must still come: the setting hides the log line, not the reply.
    EXPECT_TRUE(p->Ping());
    EXPECT_FALSE(f.host.HasLine("Sending PING response"));
}

TEST_F(ClientProtocol, WelcomeMessageAlwaysFitsTheReply)
{
    f.server->Stop();
    std::string longText;
    for (int i = 0; i < 300; ++i)
        longText += "\xF0\x9F\x8E\xAE"; // four UTF-8 bytes each
    f.settings.WelcomeMessage = longText;
    f.server.reset();
    ASSERT_TRUE(f.Start());
    auto p = Player();
    ASSERT_TRUE(p->ConnectAndLogin());
    ASSERT_FALSE(p->Welcome().empty());
    // The reply must be an unchanged beginning of the 1,200-byte text. A cut inside a character
    // would leave a remainder of 1 to 3 in the check below.
    EXPECT_EQ(longText.compare(0, p->Welcome().size(), p->Welcome()), 0);
    EXPECT_EQ(p->Welcome().size() % 4, 0u); // cut between characters
}

class ClientTimeouts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before the server starts, so the server never takes a time from the real clock
        // that would not compare with the manual one.
        TManualClock::Install(1000000);
        ASSERT_TRUE(f.Start());
    }
    void TearDown() override
    {
        // The server stops first, so none of its threads reads the clock while it is being
        // replaced.
        f.server->Stop();
        TManualClock::Uninstall();
    }
    TRelayServerFixture f;
};

TEST_F(ClientTimeouts, EachStateIsDroppedAtItsLimit)
{
    struct Case
    {
        const char* name;
        int stage; // 0 connected, 1 client type sent, 2 synchronised
        uint64_t limitMs;
        const char* line;
    };
    const Case cases[] = {
        {"no client type", 0, 5000, "Dropping invalid client..."},
        {"never synchronised", 1, 120000, "Dropping unsychronized client..."},
        {"no pings", 2, 300000, "Dropping timed-out client..."},
    };
    int userId = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TPlayerSimulator p(
            f.PlayerOptions("room" + std::to_string(userId), userId, "T" + std::to_string(userId)));
        // Each case has its own user and network, so no case can replace a connection of an
        // earlier one.
        ++userId;
        ASSERT_TRUE(p.Connect());
        // The connect time is the accept's: wait for it before moving the clock.
        ASSERT_TRUE(
            f.host.WaitForLine("Listener: Connect from 127.0.0.1:" + std::to_string(p.TcpLocalPort())));
        if (c.stage >= 1)
        {
            ASSERT_EQ(p.SendClientType(), MsgSendCredentials);
        }
        if (c.stage >= 2)
        {
            ASSERT_EQ(p.Login(), MsgLoginAccepted);
            ASSERT_TRUE(p.Synchronize());
        }
        // No manual time has passed since the connect, so the limit counts from there. For 5000
        // the clock first moves 4000 ms, and the connection must stay open through 1.5 s of real
        // time, in which the server can look at the clock. The next 1000 ms reach the limit
        // exactly, and the drop must follow.
        TManualClock::Advance(c.limitMs - 1000);
        EXPECT_FALSE(p.WaitClosed(1500));
        TManualClock::Advance(1000);
        EXPECT_TRUE(p.WaitClosed(3000));
        EXPECT_TRUE(f.host.HasLine(c.line));
    }
    // Only the third case logs in, so its network is the first one, number 0, and it empties when
    // that player is dropped.
    EXPECT_TRUE(f.host.WaitForLine("Network #0 has no more connections and has been removed."));
}

TEST_F(ClientTimeouts, PingsKeepASynchronisedPlayer)
{
    auto p = f.JoinedPlayer("room1", 1, "Alice");
    ASSERT_TRUE(p);
    // Three steps of 200,000 ms make 600,000, twice the limit of 300,000, while no single gap
    // reaches it. If a ping did not restart the count, the second step would already be too long.
    for (int i = 0; i < 3; ++i)
    {
        TManualClock::Advance(200000);
        ASSERT_TRUE(p->Ping());
    }
    EXPECT_FALSE(p->WaitClosed(1200));
}

TEST_F(ClientProtocol, APacketSplitInsideItsHeaderIsReadWhole)
{
    auto p = Player();
    ASSERT_TRUE(p->Connect());
    ASSERT_EQ(p->SendClientType(), MsgSendCredentials);
    ASSERT_EQ(p->Login(), MsgLoginAccepted);
    // A ping whose header arrives in two segments: the server has taken the first before
    // the second is sent.
    const auto ping = Frame(MsgPing, p->ClientId(), {});
    // 5 of the 12 header bytes. Waiting until the server has read them keeps the kernel from
    // joining both parts, which would let a single read return the whole packet.
    ASSERT_TRUE(p->SendRawTcp(std::vector<uint8_t>(ping.begin(), ping.begin() + 5)));
    ASSERT_TRUE(WaitUntil([&] { return ServerTookAll(*f.server, *p); }));
    ASSERT_TRUE(p->SendRawTcp(std::vector<uint8_t>(ping.begin() + 5, ping.end())));
    auto answer = p->ReadMessage(3000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->msgId, MsgPing);
    // A second ping shows that the stream is still aligned on packet boundaries after the split
    // one.
    EXPECT_TRUE(p->Ping());
}

TEST_F(ClientTimeouts, APacketIsGatheredUntilItsTimeLimitAndNoLonger)
{
    auto bystander = f.JoinedPlayer("room1", 1, "Alice");
    ASSERT_TRUE(bystander);
    auto p = f.JoinedPlayer("room2", 2, "Bob");
    ASSERT_TRUE(p);

    // A ping split over two writes 1.5 s apart is read whole.
    const auto ping = Frame(MsgPing, p->ClientId(), {});
    ASSERT_TRUE(p->SendRawTcp(std::vector<uint8_t>(ping.begin(), ping.begin() + 5)));
    ASSERT_TRUE(WaitUntil([&] { return ServerTookAll(*f.server, *p); }));
    // The first part has been read by now, so the packet's time is already running when the clock
    // moves. 1500 ms stays below the limit of 2000.
    TManualClock::Advance(1500);
    ASSERT_TRUE(p->SendRawTcp(std::vector<uint8_t>(ping.begin() + 5, ping.end())));
    auto answer = p->ReadMessage(3000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->msgId, MsgPing);

    // One that never completes drops its connection after 2 s, and only that one.
    const auto rest = Frame(MsgPing, p->ClientId(), {});
    // 14 of 16 bytes: the whole header and half of the CRC. The header is complete, so the line to
    // expect is the size mismatch, not the short header.
    ASSERT_TRUE(p->SendRawTcp(std::vector<uint8_t>(rest.begin(), rest.begin() + 14)));
    ASSERT_TRUE(WaitUntil([&] { return ServerTookAll(*f.server, *p); }));
    // The limit is met from both sides: at 1999 ms the connection is still open, and the one
    // millisecond below brings it to 2000 and ends it.
    TManualClock::Advance(1999);
    EXPECT_FALSE(p->WaitClosed(1200));
    TManualClock::Advance(1);
    EXPECT_TRUE(p->WaitClosed(3000));
    EXPECT_TRUE(f.host.WaitForLine("[ERROR] Packet size mismatch, bytes read=[14]"));
    EXPECT_TRUE(bystander->Ping());
}

// Each of these peers would hold a thread that waited for the rest of its packet; a
// player must log in and synchronise at once all the same.
TEST_F(ClientProtocol, SlowAndPartialConnectionsNeverHoldUpALogin)
{
    const auto clientType = Frame(MsgClientType, 0, {0x24});
    TSlowPeers partial(f.server->BoundTCPPort());
    // The 50 peers send 5 of 17 bytes and then nothing, while 20 more trickle the same packet. All
    // of them are in place before the player connects.
    ASSERT_TRUE(partial.Open(50));
    partial.SendToAll({clientType.begin(), clientType.begin() + 5});
    TSlowPeers trickling(f.server->BoundTCPPort());
    ASSERT_TRUE(trickling.Open(20));
    trickling.Trickle(clientType, 1000);

    using Clock = std::chrono::steady_clock;
    auto p = Player();
    auto start = Clock::now();
    ASSERT_TRUE(p->Connect());
    EXPECT_EQ(p->SendClientType(), MsgSendCredentials);
    // Each step is timed by itself. One second is below the 2 s read limit, so a step that had to
    // wait out even a single stalled peer would fail.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    start = Clock::now();
    EXPECT_EQ(p->Login(), MsgLoginAccepted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    start = Clock::now();
    EXPECT_TRUE(p->Synchronize());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    // The stalled ones go on their own, each with its line.
    EXPECT_TRUE(WaitUntil([&] { return partial.ClosedByServer() == partial.Count(); }, 10000));
    EXPECT_TRUE(f.host.WaitForLine("[ERROR] Packet size < header size, bytes read=[5]"));
    EXPECT_TRUE(p->Ping());
}
