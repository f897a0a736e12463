#include "tests/support/RelayServerFixture.h"
#include "tests/support/WaitUntil.h"
#include "zuvserver/foundation/ByteOrder.h"
#include "zuvserver/foundation/DatagramBatch.h"
#include "zuvserver/server/ProtocolIds.h"

#include <gtest/gtest.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace zuv;
using namespace zuv::test;

namespace
{

std::vector<uint8_t> Bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

// Nothing but stray datagrams within the time.
bool Silent(TPlayerSimulator& p, int ms = 200)
{
    return !p.ReceiveDatagram(ms);
}

} // namespace

TEST(IPXRelay, TwoPlayersExchangeUnicastTraffic)
{
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    ASSERT_TRUE(alice && bob);
    // A DOSBox client's node is its UDP endpoint as the relay sees it.
    EXPECT_EQ(alice->Node(), MakeIPv4Node(0x7F000001, alice->UdpPort()));
    EXPECT_EQ(alice->RelayNode(), MakeIPv4Node(0x7F000001, f.server->BoundRelayPort()));

    ASSERT_TRUE(alice->SendIPX(bob->Node(), Bytes("hello bob")));
    auto got = bob->ReceiveIPX(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Bytes("hello bob"));
    ASSERT_TRUE(bob->SendIPX(alice->Node(), Bytes("hi alice")));
    got = alice->ReceiveIPX(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Bytes("hi alice"));
    EXPECT_EQ(f.server->NetworkCount(), 1);
    EXPECT_EQ(f.server->GetNetworkConnectionCount("room1"), 2);
    for (const char* line : {"Server 1: IPXRelay: User=[Alice], DOSBox Client",
                             "Server 1: IPXRelay: User=[Alice], Network not found.  Creating new network #0.",
                             "Server 1: IPXRelay: User=[Bob], Network found.  Using network #0."})
        EXPECT_TRUE(f.host.HasLine(line)) << line;
}

TEST(IPXRelay, BroadcastsStayInsideTheirNetwork)
{
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    auto a1 = f.JoinedPlayer("room1", 1, "A1");
    auto a2 = f.JoinedPlayer("room1", 2, "A2");
    auto a3 = f.JoinedPlayer("room1", 3, "A3");
    auto b1 = f.JoinedPlayer("room2", 4, "B1");
    auto b2 = f.JoinedPlayer("room2", 5, "B2");
    ASSERT_TRUE(a1 && a2 && a3 && b1 && b2);
    EXPECT_TRUE(f.host.HasLine("User=[B1], Network not found.  Creating new network #1."));

    ASSERT_TRUE(a1->Broadcast(Bytes("to room1")));
    for (auto* p : {a2.get(), a3.get()})
    {
        auto got = p->ReceiveIPX(2000);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, Bytes("to room1"));
    }
    EXPECT_TRUE(Silent(*a1));
    EXPECT_TRUE(Silent(*b1));
    EXPECT_TRUE(Silent(*b2));

    // A unicast to a node of the other network goes nowhere.
    ASSERT_TRUE(a1->SendIPX(b1->Node(), Bytes("leak")));
    EXPECT_TRUE(Silent(*b1));
    ASSERT_TRUE(b2->Broadcast(Bytes("to room2")));
    EXPECT_TRUE(b1->ReceiveIPX(2000));
    EXPECT_TRUE(Silent(*a2, 100));
}

TEST(IPXRelay, SpoofedDatagramsAreDropped)
{
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    auto carol = f.JoinedPlayer("room1", 3, "Carol");
    ASSERT_TRUE(alice && bob && carol);

    // Carol sends a broadcast in Alice's name from her own endpoint.
    TIPXNode all;
    all.fill(0xFF);
    auto forged = alice->IPXDatagram(all, Bytes("forged"));
    ASSERT_TRUE(carol->SendRawUdp(forged));
    EXPECT_TRUE(Silent(*bob));

    // A stranger's socket (another port) sends Alice's exact datagram.
    TPlayerSimulator stranger(f.PlayerOptions("room1", 9, "Eve"));
    stranger.SetRelayPort(f.server->BoundRelayPort());
    ASSERT_TRUE(stranger.SendRawUdp(alice->IPXDatagram(bob->Node(), Bytes("forged"))));
    EXPECT_TRUE(Silent(*bob));

    // Alice herself still gets through.
    ASSERT_TRUE(alice->SendIPX(bob->Node(), Bytes("real")));
    auto got = bob->ReceiveIPX(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Bytes("real"));
}

TEST(IPXRelay, SyncFromAnotherAddressThanTheConnectionIsRefused)
{
    TRelayServerFixture f;
    f.settings.LocalAddress = ""; // listen on every address, 127.0.0.2 included
    ASSERT_TRUE(f.Start());
    auto opts = f.PlayerOptions();
    TPlayerSimulator alice(opts);
    ASSERT_TRUE(alice.ConnectAndLogin());

    // Another host sends Alice's sync datagram (it names her TCP connection).
    TUdpSocket other;
    other.SetLocalHost("127.0.0.2");
    other.SetLocalPort("0");
    other.Open();
    ASSERT_NE(other.LocalAddr().sin_port, 0);
    const auto sync = alice.SyncDatagram();
    const sockaddr_in relay = other.GetSocketAddr("127.0.0.1", std::to_string(f.server->BoundRelayPort()));
    ASSERT_EQ(other.SendTo(sync.data(), static_cast<int>(sync.size()), relay), static_cast<int>(sync.size()));
    EXPECT_TRUE(f.host.WaitForLine("Unable to synchronize connection for 127.0.0.2:"));
    bool readable = false;
    EXPECT_FALSE(other.Select(&readable, nullptr, nullptr, 200) && readable);
    // Alice can still synchronise herself.
    EXPECT_TRUE(alice.Synchronize());
}

TEST(IPXRelay, ASecondSyncIsAcknowledgedButTrafficKeepsItsEndpoint)
{
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    ASSERT_TRUE(alice && bob);
    ASSERT_TRUE(alice->Synchronize());
    EXPECT_TRUE(f.host.HasLine("User=[Alice], Connection already synchronized."));
    EXPECT_EQ(f.server->GetNetworkConnectionCount("room1"), 2);
    ASSERT_TRUE(bob->SendIPX(alice->Node(), Bytes("still here")));
    EXPECT_TRUE(alice->ReceiveIPX(2000));
}

TEST(IPXRelay, NodeFollowsTheClientKind)
{
    struct Case
    {
        uint32_t kind;
        const char* line;
        bool nodeIsEndpoint;
    };
    const Case cases[] = {
        {0, "DOSBox Client", true},
        {1, "IPXWrapper Client", true},
        {129, "Native DOS Client", false},
        {149, "Native Win9x/ME Client", false},
    };
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    int id = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        auto opts = f.PlayerOptions(std::string("room").append(std::to_string(id)), id, std::string("N").append(std::to_string(id)));
        opts.clientKind = c.kind;
        opts.nativeNode = {0x00, 0x60, 0x08, 0x12, 0x34, static_cast<uint8_t>(id)};
        ++id;
        TPlayerSimulator p(opts);
        ASSERT_TRUE(p.Join());
        EXPECT_EQ(p.Node(), c.nodeIsEndpoint ? MakeIPv4Node(0x7F000001, p.UdpPort()) : opts.nativeNode);
        EXPECT_TRUE(f.host.HasLine(c.line));
    }
}

TEST(IPXRelay, ANativeClientCannotTakeAnotherMembersNodeOrABroadcastNode)
{
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    auto aliceOpts = f.PlayerOptions("room1", 1, "Alice");
    aliceOpts.clientKind = 129;
    aliceOpts.nativeNode = {0x00, 0x60, 0x08, 0x12, 0x34, 0x01};
    TPlayerSimulator alice(aliceOpts);
    ASSERT_TRUE(alice.Join());

    struct Case
    {
        const char* name;
        TIPXNode node;
    };
    const Case cases[] = {
        {"another member's node", aliceOpts.nativeNode},
        {"a broadcast node", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    int id = 2;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto opts = f.PlayerOptions("room1", id, "Mallory" + std::to_string(id));
        ++id;
        opts.clientKind = 149;
        opts.nativeNode = c.node;
        TPlayerSimulator mallory(opts);
        ASSERT_TRUE(mallory.ConnectAndLogin());
        EXPECT_FALSE(mallory.Synchronize(500));
        // Traffic for Alice still reaches Alice only.
        auto bob = f.JoinedPlayer("room1", 10 + id, "Bob" + std::to_string(id));
        ASSERT_TRUE(bob);
        ASSERT_TRUE(bob->SendIPX(alice.Node(), {4, 5, 6}));
        EXPECT_TRUE(alice.ReceiveIPX(2000));
        EXPECT_FALSE(mallory.ReceiveDatagram(200));
    }
    EXPECT_TRUE(f.host.HasLine("its IPX node is taken."));
}

TEST(IPXRelay, MalformedDatagramsAreDroppedSilently)
{
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    ASSERT_TRUE(alice && bob);
    // Connection-count reports may still come in; only the relay's lines count here.
    const int linesBefore = f.host.CountLines("IPXRelay");

    auto tooShort = alice->IPXDatagram(bob->Node(), {});
    tooShort.pop_back();
    auto lengthOff = alice->IPXDatagram(bob->Node(), Bytes("abc"));
    lengthOff[3] -= 1;
    auto tooLong = alice->IPXDatagram(bob->Node(), std::vector<uint8_t>(1425 - IPXHeaderSize, 7));
    for (const auto& d : {tooShort, lengthOff, tooLong})
        ASSERT_TRUE(alice->SendRawUdp(d));
    EXPECT_TRUE(Silent(*bob, 300));
    EXPECT_EQ(f.host.CountLines("IPXRelay"), linesBefore);

    // The largest datagram the relay takes still goes through.
    ASSERT_TRUE(alice->SendIPX(bob->Node(), std::vector<uint8_t>(1424 - IPXHeaderSize, 9)));
    auto got = bob->ReceiveIPX(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1424 - IPXHeaderSize);
}

TEST(IPXRelay, NetworkIsRemovedWithItsLastMemberAndNumbersComeAgain)
{
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    auto bob = f.JoinedPlayer("room2", 2, "Bob");
    ASSERT_TRUE(alice && bob);
    alice->Close();
    ASSERT_TRUE(f.host.WaitForLine("Network #0 has no more connections and has been removed."));
    EXPECT_TRUE(f.host.HasLine("User=[Alice], Disconnect from 127.0.0.1:"));
    EXPECT_EQ(f.server->NetworkCount(), 1);
    EXPECT_EQ(f.server->GetNetworkConnectionCount("room1"), 0);

    auto carol = f.JoinedPlayer("room1", 3, "Carol");
    ASSERT_TRUE(carol);
    EXPECT_TRUE(f.host.HasLine("User=[Carol], Network not found.  Creating new network #1."));
    ASSERT_TRUE(carol->Broadcast(Bytes("anyone?")));
    EXPECT_TRUE(Silent(*bob));
}

TEST(IPXRelay, AudioChatChannelLivesWithItsNetwork)
{
    TRelayServerFixture f(true);
    f.settings.MaxCodec = 1;
    f.settings.MaxCodecQuality = 5;
    ASSERT_TRUE(f.Start());

    auto opts = f.PlayerOptions("room1", 1, "Alice");
    opts.audioChat = true;
    opts.codec = 2;
    opts.codecQuality = 10;
    TPlayerSimulator alice(opts);
    ASSERT_TRUE(alice.Join());
    EXPECT_EQ(f.voice.Calls(), (std::vector<std::string>{"create parent=1 name=room1 password= -> 2",
                                                         "codec channel=2 codec=1 quality=5"}));
    auto msg = alice.ReadMessage(2000);
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->msgId, MsgAudioChat);
    ASSERT_EQ(msg->payload.size(), 10u);
    EXPECT_EQ(GetLE32(msg->payload.data()), 2u);
    EXPECT_EQ(GetLE16(msg->payload.data() + 8), 9987);
    EXPECT_TRUE(f.host.HasLine("User=[Alice], Audio chat channel #2 created."));

    // A member without audio chat gets no message; the last to leave takes the channel
    // along whatever he had asked for.
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    ASSERT_TRUE(bob);
    EXPECT_FALSE(bob->ReadMessage(200));
    alice.Close();
    ASSERT_TRUE(f.host.WaitForLine("User=[Alice], Disconnect from 127.0.0.1:"));
    EXPECT_TRUE(f.voice.Channels().count(2));
    bob->Close();
    ASSERT_TRUE(f.host.WaitForLine("Network #0 has no more connections and has been removed."));
    EXPECT_TRUE(f.host.HasLine("User=[Bob], Audio chat channel #2 removed."));
    EXPECT_TRUE(f.voice.Channels().empty());
}

TEST(IPXRelay, NetworkWithoutChannelTellsChannelZero)
{
    TRelayServerFixture f(true);
    ASSERT_TRUE(f.Start());
    auto first = f.JoinedPlayer("room1", 1, "Alice");
    ASSERT_TRUE(first);
    auto opts = f.PlayerOptions("room1", 2, "Bob");
    opts.audioChat = true;
    TPlayerSimulator bob(opts);
    ASSERT_TRUE(bob.Join());
    auto msg = bob.ReadMessage(2000);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->msgId, MsgAudioChat);
    EXPECT_EQ(GetLE32(msg->payload.data()), 0u);
    EXPECT_TRUE(f.host.HasLine("User=[Bob], Using audio chat channel #0."));
    EXPECT_TRUE(f.voice.Calls().empty());

    // A refused channel leaves the network working without one.
    f.voice.SetFailCreate(true);
    auto carolOpts = f.PlayerOptions("room2", 3, "Carol");
    carolOpts.audioChat = true;
    TPlayerSimulator carol(carolOpts);
    ASSERT_TRUE(carol.Join());
    EXPECT_TRUE(f.host.HasLine("User=[Carol], Audio chat channel was not created."));
}

namespace
{

// Records what the relay hands to a packet server.
class TRecordingPacketServer : public TIPXPacketServer
{
public:
    explicit TRecordingPacketServer(std::atomic<int>& inits, std::atomic<int>& packets)
        : FInits(inits), FPackets(packets)
    {
    }
    void Init() override { ++FInits; }
    void ProcessPacket(const TIPXHeader&, const uint8_t*, size_t) override { ++FPackets; }

private:
    std::atomic<int>& FInits;
    std::atomic<int>& FPackets;
};

class TRelayWithPacketServer : public TIPXRelayServer
{
public:
    using TIPXRelayServer::TIPXRelayServer;
    std::atomic<int> inits{0};
    std::atomic<int> packets{0};

protected:
    std::unique_ptr<TIPXPacketServer> CreatePacketServer(TIPXNetwork&, int32_t gameServerId, int16_t) override
    {
        if (gameServerId != 1)
            return nullptr;
        return std::make_unique<TRecordingPacketServer>(inits, packets);
    }
};

} // namespace

TEST(IPXRelay, NetworkWithAPacketServerHandsItEveryDatagram)
{
    TRelayServerFixture f;
    TRelayWithPacketServer server(f.host, f.settings, nullptr);
    ASSERT_TRUE(server.Start());
    auto join = [&](int id)
    {
        auto opts = f.PlayerOptions("rott", id, std::string("R").append(std::to_string(id)));
        opts.tcpPort = server.BoundTCPPort();
        opts.gameServerId = 1;
        auto p = std::make_unique<TPlayerSimulator>(opts);
        return p->Join() ? std::move(p) : nullptr;
    };
    auto r1 = join(1);
    auto r2 = join(2);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(server.inits, 2);
    ASSERT_TRUE(r1->SendIPX(r2->Node(), Bytes("tic")));
    ASSERT_TRUE(r1->Broadcast(Bytes("tic")));
    EXPECT_TRUE(Silent(*r2));
    EXPECT_EQ(server.packets, 2);
    server.Stop();
}

namespace
{

// The source node of a relayed datagram.
TIPXNode SourceNode(const std::vector<uint8_t>& datagram)
{
    TIPXNode node{};
    std::memcpy(node.data(), datagram.data() + IPXSrcNodeOffset, node.size());
    return node;
}

// Players sending as fast as they can, each a bounded number of datagrams.
class TFlood
{
public:
    // Each sender sends the datagrams that make returns for its n-th datagram.
    void Start(std::vector<TPlayerSimulator*> senders,
               std::function<std::vector<uint8_t>(TPlayerSimulator&, int n)> make)
    {
        for (TPlayerSimulator* s : senders)
            FThreads.emplace_back(
                [this, s, make]
                {
                    for (int n = 0; FGoing && n < 200000; ++n)
                        s->SendRawUdp(make(*s, n));
                });
    }
    void Stop()
    {
        FGoing = false;
        for (auto& t : FThreads)
            t.join();
        FThreads.clear();
    }
    ~TFlood() { Stop(); }

private:
    std::atomic<bool> FGoing{true};
    std::vector<std::thread> FThreads;
};

TIPXNode AllNodes()
{
    TIPXNode all;
    all.fill(0xFF);
    return all;
}

} // namespace

// The flooding players keep the relay's sending threads busy, so the steady sender's
// datagrams go out now from a sending thread, now from the receiving thread itself
// when those are idle: its order must hold across both ways.
TEST(IPXRelay, ASendersDatagramsArriveInOrderWhileOthersSendAtFullSpeed)
{
    TRelayServerFixture f;
    f.settings.MaxConnections = 16;
    f.settings.Relay.SendThreads = 2;              // the hand-over also where the machine's default has none
    f.settings.Relay.ReceiveSpinMicroseconds = 50; // and the receiving thread that looks on
    ASSERT_TRUE(f.Start());
    std::vector<std::unique_ptr<TPlayerSimulator>> players;
    for (int i = 0; i < 4; ++i)
    {
        players.push_back(f.JoinedPlayer("room1", i + 1, std::string("P").append(std::to_string(i + 1))));
        ASSERT_TRUE(players.back());
    }
    TPlayerSimulator& steady = *players[0];
    TPlayerSimulator& receiver = *players[1];
    SetSocketBufferSizes(*receiver.UdpSocket(), 8 << 20, 0);

    constexpr uint32_t Count = 3000;
    std::vector<uint32_t> seen; // the steady sender's numbers in the order they came
    std::atomic<int> flood{0};
    std::atomic<bool> done{false};
    std::thread reading(
        [&]
        {
            for (int quiet = 0; quiet < 50 && !done;)
            {
                auto d = receiver.ReceiveDatagram(100);
                quiet = d ? 0 : quiet + 1;
                if (!d || d->size() < IPXHeaderSize + 4)
                    continue;
                if (SourceNode(*d) != steady.Node())
                    ++flood;
                else
                {
                    seen.push_back(GetBE32(d->data() + IPXHeaderSize));
                    done = seen.back() == Count + 1;
                }
            }
        });
    TFlood flooders;
    flooders.Start({players[2].get(), players[3].get()}, [&](TPlayerSimulator& s, int n)
                   { return s.IPXDatagram(n % 2 ? AllNodes() : receiver.Node(), Bytes("flood")); });
    EXPECT_TRUE(WaitUntil([&] { return flood > 100; }));

    std::vector<uint8_t> number(4);
    for (uint32_t seq = 1; seq <= Count; ++seq)
    {
        PutBE32(number.data(), seq);
        EXPECT_TRUE(steady.SendIPX(receiver.Node(), number));
    }
    flooders.Stop();
    // The last one after the flood, again until it comes: a socket that the flood
    // filled may drop it.
    PutBE32(number.data(), Count + 1);
    for (int i = 0; i < 20 && !done; ++i)
    {
        steady.SendIPX(receiver.Node(), number);
        WaitUntil([&] { return done.load(); }, 500);
    }
    reading.join();

    ASSERT_TRUE(done) << "the last datagram did not come";
    EXPECT_GT(seen.size(), 1u);
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<>()), seen.end())
        << "a datagram came after a later one of the same sender";
}

// Once the server has taken a player out, nothing sent from then on reaches it, while
// the others' traffic goes on; under the sanitizers this also shows that no thread
// reads the player's record after it is freed.
TEST(IPXRelay, APlayerWhoLeavesWhileOthersSendIsNeverSentToAfterwards)
{
    TRelayServerFixture f;
    f.settings.Relay.SendThreads = 2;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    auto leaver = f.JoinedPlayer("room1", 3, "Leaver");
    ASSERT_TRUE(alice && bob && leaver);
    SetSocketBufferSizes(*leaver->UdpSocket(), 8 << 20, 0);
    SetSocketBufferSizes(*alice->UdpSocket(), 8 << 20, 0);

    // The payload's one byte tells whether it was made after the player had left.
    std::atomic<uint8_t> phase{0};
    std::atomic<int> leaverGot{0}, leaverGotAfter{0}, aliceGotAfter{0};
    std::atomic<bool> reading{true};
    std::thread leaverReads(
        [&]
        {
            while (reading)
                if (auto payload = leaver->ReceiveIPX(20))
                {
                    ++leaverGot;
                    if (payload->size() == 1 && (*payload)[0] == 1)
                        ++leaverGotAfter;
                }
        });
    std::thread aliceReads(
        [&]
        {
            while (reading)
                if (auto payload = alice->ReceiveIPX(20);
                    payload && payload->size() == 1 && (*payload)[0] == 1)
                    ++aliceGotAfter;
        });
    const TIPXNode leaverNode = leaver->Node();
    TFlood senders;
    senders.Start({alice.get(), bob.get()}, [&](TPlayerSimulator& s, int n)
                  { return s.IPXDatagram(n % 2 ? AllNodes() : leaverNode, {phase.load()}); });
    // (No ASSERT while the reading threads run: they are joined at the end.)
    EXPECT_TRUE(WaitUntil([&] { return leaverGot > 100; }));

    leaver->CloseTcp();
    EXPECT_TRUE(WaitUntil([&] { return f.server->GetNetworkConnectionCount("room1") == 2; }));
    phase = 1;
    // Bob's broadcasts made from now on still reach Alice.
    EXPECT_TRUE(WaitUntil([&] { return aliceGotAfter > 100; }));
    senders.Stop();
    // Whatever is still on its way has come once the leaver's socket is quiet.
    WaitUntil(
        [&, last = -1]() mutable
        {
            const int now = leaverGot;
            return std::exchange(last, now) == now;
        });
    reading = false;
    leaverReads.join();
    aliceReads.join();
    EXPECT_EQ(leaverGotAfter, 0);
}

// A receive buffer the system does not grant in full is logged with what it granted. No
// system grants 1 GiB: the largest a privileged process may set is a byte less.
TEST(IPXRelay, AReceiveBufferTheSystemCapsIsLogged)
{
    TRelayServerFixture f;
    f.settings.Relay.ReceiveBufferKiB = 1 << 20;
    ASSERT_TRUE(f.Start());
    EXPECT_TRUE(f.host.WaitForLine("KiB of the 1048576 KiB asked for (RelayReceiveBufferKiB)"));

    TRelayServerFixture asked;
    asked.settings.Relay.ReceiveBufferKiB = 64;
    ASSERT_TRUE(asked.Start());
    EXPECT_FALSE(asked.host.HasLine("asked for (RelayReceiveBufferKiB)"));
}

// A receiving thread that looks on for datagrams instead of sleeping still ends at stop,
// while players keep sending, before anything it reads is freed.
TEST(IPXRelay, StopEndsARelayThatLooksOnForDatagrams)
{
    TRelayServerFixture f;
    f.settings.Relay.ReceiveSpinMicroseconds = 10000;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    ASSERT_TRUE(alice && bob);
    std::atomic<int> bobGot{0};
    std::atomic<bool> reading{true};
    std::thread bobReads(
        [&]
        {
            while (reading)
                if (bob->ReceiveIPX(20))
                    ++bobGot;
        });
    TFlood senders;
    senders.Start({alice.get()},
                  [&](TPlayerSimulator& s, int) { return s.IPXDatagram(bob->Node(), Bytes("x")); });
    EXPECT_TRUE(WaitUntil([&] { return bobGot > 100; }));
    f.server->Stop();
    EXPECT_FALSE(f.server->GetActive());
    EXPECT_TRUE(f.host.HasLine("Server 1: IPXRelay: Server stopped."));
    senders.Stop();
    reading = false;
    bobReads.join();
}

namespace
{

// The N of every "dropped N datagrams over its limit" line, in order.
std::vector<int> DropCounts(const TTestServerHost& host)
{
    std::vector<int> counts;
    for (const std::string& line : host.Lines())
        if (const size_t at = line.find(" dropped ");
            at != std::string::npos && line.find("datagrams over its limit") != std::string::npos)
            counts.push_back(std::stoi(line.substr(at + 9)));
    return counts;
}

} // namespace

// A member over its budget has the excess dropped before it is relayed: its room-mate
// gets what the budget allows, the drops are logged at most once a period with their
// count, and players within their budget in another room lose nothing. The relay's
// clock is moved by hand, so the budget is the same however fast the machine is.
TEST(IPXRelay, AMemberOverItsBudgetIsCutToItWhileOthersLoseNothing)
{
    std::atomic<uint64_t> now{1000000}; // outlives the relay thread that reads it
    TRelayServerFixture f;
    f.settings.Relay.MemberDatagramsPerSecond = 10;
    f.settings.Relay.MemberBurstMs = 1000; // ten datagrams at once
    f.Create().SetRelayClock([&] { return now.load(); });
    ASSERT_TRUE(f.Start());
    auto flooder = f.JoinedPlayer("room1", 1, "Flooder");
    auto mate = f.JoinedPlayer("room1", 2, "Mate");
    auto a = f.JoinedPlayer("room2", 3, "A");
    auto b = f.JoinedPlayer("room2", 4, "B");
    ASSERT_TRUE(flooder && mate && a && b);
    SetSocketBufferSizes(*mate->UdpSocket(), 1 << 20, 0);

    uint32_t sent = 0;
    std::vector<uint32_t> got; // the numbers the mate received
    // The flooder sends count datagrams at once, then A sends B its burst: once B has
    // it all, the relay has handled the flood, which was queued before it. The mate
    // gets what the budget lets through (passed), and nothing after it.
    const auto round = [&](int count, size_t passed)
    {
        std::vector<uint8_t> number(4);
        for (int i = 0; i < count; ++i)
        {
            PutBE32(number.data(), ++sent);
            ASSERT_TRUE(flooder->SendIPX(mate->Node(), number));
        }
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(a->SendIPX(b->Node(), Bytes("within")));
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(b->ReceiveIPX(2000)) << "bystander datagram " << i << " lost";
        for (size_t i = 0; i < passed; ++i)
            if (auto d = mate->ReceiveIPX(2000))
                got.push_back(GetBE32(d->data()));
        EXPECT_TRUE(Silent(*mate));
    };

    round(50, 10);
    // The first ten went through, in order; the forty others were dropped.
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_TRUE(f.host.WaitForLine("User=[Flooder], 127.0.0.1:"));
    EXPECT_EQ(DropCounts(f.host).size(), 1u);

    // Five seconds later the budget is full again: ten more pass, and the drops are
    // counted but not logged within the period.
    now += 5000000;
    got.clear();
    round(20, 10);
    EXPECT_EQ(got.size(), 10u);
    EXPECT_EQ(got.front(), 51u);
    EXPECT_EQ(DropCounts(f.host).size(), 1u);

    // Once the period is over, the next drop logs what was dropped since the last line.
    now += 5000000;
    round(11, 10);
    ASSERT_TRUE(f.host.WaitForLine("(51 since it joined)"));
    const std::vector<int> counts = DropCounts(f.host);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0] + counts[1], 51);
    for (const std::string& line : f.host.Lines())
        if (line.find("over its limit") != std::string::npos)
        {
            EXPECT_NE(line.find("User=[Flooder]"), std::string::npos) << line;
        }
}

namespace
{

// The system's figures of a socket's memory, none when it does not tell them (0 for those
// an older system does not know).
std::optional<std::array<uint32_t, SK_MEMINFO_VARS>> MemInfo(TBaseSocket& socket)
{
    std::array<uint32_t, SK_MEMINFO_VARS> info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket.Handle(), SOL_SOCKET, SO_MEMINFO, info.data(), &length) != 0)
        return std::nullopt;
    return info;
}

// Whether a socket's receive queue holds more than half of what it may (false when the
// system does not tell).
bool MoreThanHalfFull(TBaseSocket& socket)
{
    const auto info = MemInfo(socket);
    return info && (*info)[SK_MEMINFO_RMEM_ALLOC] > (*info)[SK_MEMINFO_RCVBUF] / 2;
}

// Counts a player's datagrams on a thread of its own until one with the given payload
// comes (which is not counted), or until stopped.
class TCountingReader
{
public:
    TCountingReader(TPlayerSimulator& player, std::vector<uint8_t> last)
        : FPlayer(player), FLast(std::move(last))
    {
        SetSocketBufferSizes(*player.UdpSocket(), 8 << 20, 0);
        FThread = std::thread([this] { Read(); });
    }
    ~TCountingReader() { Stop(); }
    void Stop()
    {
        FReading = false;
        if (FThread.joinable())
            FThread.join();
    }
    [[nodiscard]] int64_t Count() const { return FCount; }
    [[nodiscard]] bool SawLast() const { return FSawLast; }
    // What the system dropped at the player's full receive queue.
    [[nodiscard]] int64_t QueueDrops() const
    {
        const auto info = MemInfo(*FPlayer.UdpSocket());
        return info ? (*info)[SK_MEMINFO_DROPS] : 0;
    }

private:
    void Read()
    {
        while (FReading && !FSawLast)
            if (auto got = FPlayer.ReceiveIPX(20))
            {
                if (*got == FLast)
                    FSawLast = true;
                else
                    ++FCount;
            }
    }

    TPlayerSimulator& FPlayer;
    const std::vector<uint8_t> FLast;
    std::atomic<bool> FReading{true};
    std::atomic<bool> FSawLast{false};
    std::atomic<int64_t> FCount{0};
    std::thread FThread;
};

} // namespace

// One member floods its room with 512-byte broadcasts as fast as the relay takes them,
// under the budget as shipped, while two players of another room exchange datagrams in
// turn, each sent only once the flood has run on ahead of it: every one of them is relayed,
// in order, while the flood goes on, so none waits for the flood to end or is lost behind
// it. The relay's clock moves 5 ms a round by hand: the flooder's room-mate gets exactly
// what the budget allows over that time, and the drops are logged with the flooder's name.
// (How long the others wait behind a flood is measured by bench/relay_bench.)
TEST(IPXRelay, AMemberFloodingAtFullSpeedDoesNotHoldUpAnotherRoom)
{
    std::atomic<uint64_t> now{1000000}; // outlives the relay thread that reads it
    TRelayServerFixture f;
    f.Create().SetRelayClock([&] { return now.load(); });
    ASSERT_TRUE(f.Start());
    const TRelayTuning& budget = f.server->Tuning();
    auto flooder = f.JoinedPlayer("room1", 1, "Flooder");
    auto mate = f.JoinedPlayer("room1", 2, "Mate");
    auto a = f.JoinedPlayer("room2", 3, "A");
    auto b = f.JoinedPlayer("room2", 4, "B");
    ASSERT_TRUE(flooder && mate && a && b);
    const std::vector<uint8_t> last = Bytes("last");
    TCountingReader mateReads(*mate, last);

    // A flooder on a network of its own takes none of the relay's processor time. Here it
    // shares the machine, whose load may keep the relay thread off every core for a
    // while; so the flooder holds off while the relay's socket is more than half full,
    // which a relay that drains in time never lets happen. The flood itself still runs
    // far over the budget.
    TUdpSocket& relaySocket = f.server->RelaySocket();
    std::atomic<bool> flooding{true};
    std::atomic<int64_t> flooded{0};
    std::thread flood(
        [&]
        {
            const auto bytes =
                flooder->IPXDatagram(AllNodes(), std::vector<uint8_t>(512 - IPXHeaderSize, 0x55));
            for (int n = 0; flooding && n < 50000000; ++n)
            {
                while (n % 16 == 0 && flooding && MoreThanHalfFull(relaySocket))
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                if (flooder->UdpSocket()->SendBuf(bytes.data(), static_cast<int>(bytes.size())) > 0)
                    ++flooded;
            }
        });
    // (No ASSERT while the flood runs: it is joined below.) Once its burst is spent:
    EXPECT_TRUE(f.host.WaitForLine("datagrams over its limit"));

    // Each round the clock moves on, the flooder sends more than the budget lets through
    // in that time, then A and B send each other their number. The relay reads its socket
    // in the order datagrams came, so each number it relays comes after flood datagrams
    // that it has to drop or relay first, while the flood runs on.
    constexpr int Rounds = 600;
    constexpr uint64_t RoundUs = 5000;
    std::vector<uint8_t> number(4);
    int exchanged = 0;
    for (int i = 0; i < Rounds && exchanged == i; ++i)
    {
        now += RoundUs;
        const int64_t floodedBefore = flooded;
        if (!WaitUntil([&] { return flooded >= floodedBefore + 64; }, 30000))
            break;
        PutBE32(number.data(), static_cast<uint32_t>(i));
        bool both = true;
        for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}})
        {
            EXPECT_TRUE(from->SendIPX(to->Node(), number));
            const auto got = to->ReceiveIPX(30000);
            EXPECT_EQ(got, number) << "round " << i;
            both = both && got == number;
        }
        exchanged += both ? 1 : 0;
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(exchanged, Rounds) << "every number relayed, in order, while the flood went on";

    // Once A's next datagram is through, the relay has taken every flood datagram from its
    // socket; a second later by its clock, the flooder's last one passes its budget and
    // reaches the mate after every copy of the flood that went before.
    ASSERT_TRUE(a->SendIPX(b->Node(), last));
    ASSERT_EQ(b->ReceiveIPX(30000), last);
    now += 1000000;
    ASSERT_TRUE(flooder->SendIPX(mate->Node(), last));
    EXPECT_TRUE(WaitUntil([&] { return mateReads.SawLast(); }, 30000));
    mateReads.Stop();
    const int64_t usPerSecond = 1000000;
    const int64_t elapsedUs = static_cast<int64_t>(Rounds * RoundUs);
    const int64_t byDatagrams = budget.MemberDatagramsPerSecond * budget.MemberBurstMs / 1000 +
                                budget.MemberDatagramsPerSecond * elapsedUs / usPerSecond;
    const int64_t byBytes = (budget.MemberBytesPerSecond * budget.MemberBurstMs / 1000 +
                             budget.MemberBytesPerSecond * elapsedUs / usPerSecond) /
                            512;
    EXPECT_EQ(mateReads.Count() + mateReads.QueueDrops(), std::min(byDatagrams, byBytes));

    const std::vector<int> drops = DropCounts(f.host);
    ASSERT_FALSE(drops.empty());
    EXPECT_GT(drops.front(), 0);
    for (const std::string& line : f.host.Lines())
        if (line.find("over its limit") != std::string::npos)
        {
            EXPECT_NE(line.find("User=[Flooder]"), std::string::npos) << line;
        }
}
