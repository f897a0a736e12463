/*
 * Runs one relay server over loopback sockets, from its settings to its stop, and checks it
 * through its getters, its log lines and what the players receive. The fixture holds the settings,
 * a host that collects the log, and the server, so settings must be filled in before Create() or
 * Start() makes the server from them. The tests in the first half need no registration. The second
 * half adds a local Orvalis service and compares the server's own state with the record, online
 * flag and counts that arrived there.
 */
#include "tests/support/OrvalisTestService.h"
#include "tests/support/RelayServerFixture.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace zuv;
using namespace zuv::test;

TEST(ZUVServer, CodecLimitsAreClampedAtCreation)
{
    struct Case
    {
        int codec, quality, wantCodec, wantQuality;
    };
    // The first case lies above both limits, so 5 becomes 2 and 15 becomes 10. The second lies
    // below and both values become 0. The third, 1 and 7, is in range and must pass unchanged.
    for (const Case c : {Case{5, 15, 2, 10}, Case{-1, -3, 0, 0}, Case{1, 7, 1, 7}})
    {
        TRelayServerFixture f;
        f.settings.MaxCodec = c.codec;
        f.settings.MaxCodecQuality = c.quality;
        auto& server = f.Create();
        EXPECT_EQ(server.MaxCodec(), c.wantCodec);
        EXPECT_EQ(server.MaxCodecQuality(), c.wantQuality);
    }
}

TEST(ZUVServer, LogLinesAreNumberedByTheServerIndex)
{
    TRelayServerFixture f;
    f.settings.ServerIndex = 0;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    ASSERT_TRUE(alice);
    EXPECT_TRUE(f.host.HasLine("Server: Listener: Logins are being accepted."));
    EXPECT_TRUE(f.host.HasLine("Server: IPXRelay: User=[Alice], DOSBox Client"));
    // Index 0 gives the plain prefix "Server:". The index is changed on the running server, and
    // the next line logged must already carry "Server 3:".
    f.server->SetServerIndex(3);
    EXPECT_TRUE(alice->Ping());
    EXPECT_TRUE(f.host.HasLine("Server 3: Listener: User=[Alice], Sending PING response"));
}

TEST(ZUVServer, BusyPortsFailTheStartAndStopStillCleansUp)
{
    // This server stays up for the whole test and holds the two ports that the second server
    // collides with.
    TRelayServerFixture first;
    ASSERT_TRUE(first.Start());

    struct Case
    {
        const char* name;
        bool tcpTaken;
        const char* line;
    };
    for (const Case c :
         {Case{"tcp", true, "Failed to start server on TCP port: "}, Case{"udp", false, nullptr}})
    {
        SCOPED_TRACE(c.name);
        TRelayServerFixture second;
        // A web service address that answers nothing: the stop still reports offline.
        second.settings.APIHost = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
        // With the TCP port taken the listener fails first, so the relay is not tried and says so
        // in the log. With only the relay port taken there is no fixed line to look for, just the
        // failed start.
        if (c.tcpTaken)
            second.settings.TCPPort = first.server->BoundTCPPort();
        else
            second.settings.RelayPort = first.server->BoundRelayPort();
        EXPECT_FALSE(second.Start());
        EXPECT_FALSE(second.server->Active());
        if (c.line)
        {
            EXPECT_TRUE(second.host.HasLine(c.line));
            EXPECT_TRUE(
                second.host.WaitForLine("Not starting server on UDP port: 0 because its listener server "
                                        "failed to start."));
        }
        // Stop() on a server that never became active skips the "Stopping server..." step but
        // still reports offline and ends in the stopped state.
        second.server->Stop();
        EXPECT_FALSE(second.host.HasLine("Stopping server..."));
        EXPECT_TRUE(second.host.HasLine("Updating online status to [OFFLINE]..."));
        EXPECT_TRUE(second.server->Stopped());
    }
    EXPECT_TRUE(first.server->Active());
}

TEST(ZUVServer, OnlyTheIPXRelayTypeStarts)
{
    TRelayServerFixture f;
    // A type other than the IPX relay is refused before the listener accepts logins, so that line
    // must be absent.
    f.settings.RelayType = 2;
    EXPECT_FALSE(f.Start());
    EXPECT_FALSE(f.host.HasLine("Logins are being accepted."));
}

TEST(ZUVServer, RestartsAfterStopAndServesAgain)
{
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    ASSERT_TRUE(alice);
    f.server->Stop();
    // The client sees its connection end because of the server's Stop(); it does not close it
    // itself.
    EXPECT_TRUE(alice->WaitClosed(2000));
    EXPECT_EQ(f.server->NetworkCount(), 0);
    for (const char* line :
         {"IPXRelay: Stopping server...", "IPXRelay: Stopping all networks...", "IPXRelay: Networks stopped.",
          "Listener: Disconnecting clients...", "Listener: Clients disconnected."})
        EXPECT_TRUE(f.host.HasLine(line)) << line;

    // The same server object is started again, not a new one. A packet from Bob to Carol then
    // shows that the relay works as well as the listener.
    ASSERT_TRUE(f.server->Start());
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    auto carol = f.JoinedPlayer("room1", 3, "Carol");
    ASSERT_TRUE(bob && carol);
    ASSERT_TRUE(bob->SendIPX(carol->Node(), {1}));
    EXPECT_TRUE(carol->ReceiveIPX(2000));
}

namespace
{

// A relay server registered at a local Orvalis service.
class Registration : public ::testing::Test
{
protected:
    // The service must be running and the account added before a test starts its server, because
    // the token and the base address go into the host and the settings here.
    void SetUp() override
    {
        ASSERT_TRUE(service.Start());
        f.host.AccessToken = service.AddAccount("owner", "pw", 42, "Owner");
        f.settings.APIHost = service.BaseURL();
        // The stored 0 and 9 must arrive at the service as 1 and 10, so a value sent without the
        // added one is noticed.
        f.settings.MaxCodec = 0;
        f.settings.MaxCodecQuality = 9;
    }

    [[nodiscard]] int Count(const std::string& method, const std::string& path) const
    {
        return static_cast<int>(service.RequestsTo(method, path).size());
    }

    // The service is declared before the relay fixture and is therefore destroyed after it, so a
    // server still stopping in its destructor has a service to talk to.
    TOrvalisTestService service;
    TRelayServerFixture f;
};

using Json = TOrvalisTestService::Json;

} // namespace

TEST_F(Registration, NewServerRegistersGoesOnlineAndOfflineAtStop)
{
    // An empty local address is replaced in the registration by the machine's own, as the record
    // check below expects.
    f.settings.LocalAddress = "";
    ASSERT_TRUE(f.Start());
    EXPECT_TRUE(f.server->Registered());
    const std::string id = f.server->ID();
    ASSERT_FALSE(id.empty());
    auto s = service.Server(id);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->online);
    const Json& r = s->record;
    EXPECT_EQ(r.value("Name", ""), "Test server");
    EXPECT_EQ(r.value("MaxCodec", 0), 1); // sent one above the stored value
    EXPECT_EQ(r.value("MaxCodecQuality", 0), 10);
    EXPECT_EQ(r.value("LocalAddress", ""), TIpSocket::LocalHostAddr());
    EXPECT_EQ(r.value("AdminPort", 0), 9660);
    EXPECT_EQ(r.value("AdminPassword", ""), "remote-secret");
    // The default is the opposite of the expected value, so a missing field fails the check just
    // as a wrong one does.
    EXPECT_EQ(r.value("AllowAudioChat", true), false);
    EXPECT_EQ(r.value("OS", 0), 1);
    // A first registration sends no ID. The service assigns it, and the server takes it over as
    // its ID().
    EXPECT_FALSE(r.contains("ID"));
    for (const char* line :
         {"Listener: Logging into Orvalis...", "Listener: Login successful.",
          "Listener: Registering server with Orvalis...", "Listener: Online status updated."})
        EXPECT_TRUE(f.host.HasLine(line)) << line;
    EXPECT_TRUE(f.host.HasLine("Registration successful. ID=[" + id + "]"));

    f.server->Stop();
    EXPECT_FALSE(service.Server(id)->online);
    EXPECT_EQ(service.OpenSessions(), 0u);
}

TEST_F(Registration, KnownServerUpdatesAndGoesOnlineOnlyWhenTheUpdateWorked)
{
    ASSERT_TRUE(f.Start());
    const std::string id = f.server->ID();
    f.server->Stop();
    // The old server object is dropped so that the next Start() builds one from the changed
    // settings.
    f.server.reset();

    f.settings.ID = id;
    f.settings.Name = "Renamed";
    ASSERT_TRUE(f.Start());
    // Registered() stands for a new registration only. A start with a known ID updates the record
    // and leaves it false.
    EXPECT_FALSE(f.server->Registered());
    EXPECT_EQ(service.Server(id)->record.value("Name", ""), "Renamed");
    EXPECT_EQ(service.Server(id)->record.value("ID", ""), id);
    EXPECT_TRUE(service.Server(id)->online);
    f.server->Stop();
    f.server.reset();

    // An id the service does not know: the update fails and nothing goes online.
    service.ClearRequests();
    f.settings.ID = "no-such-id";
    ASSERT_TRUE(f.Start());
    EXPECT_TRUE(f.host.HasLine("Update failed! Reason=[Server not found.]"));
    f.server->Stop();
    EXPECT_EQ(Count("PUT", "/api/zuv/user/server/setOnlineStatus"), 1); // OFFLINE at the stop only
}

TEST_F(Registration, AlreadyRegisteredTakesTheServicesNameHostAndRoomSetting)
{
    f.settings.Host = "game.example.org";
    f.settings.NoPlayerRooms = false;
    ASSERT_TRUE(f.Start());
    const std::string id = f.server->ID();
    f.server->Stop();
    f.server.reset();

    // The second run asks for the opposite of what was registered, so the old host name and the
    // false room setting can only have come from the service.
    f.settings.Host = "";
    f.settings.NoPlayerRooms = true;
    ASSERT_TRUE(f.Start());
    EXPECT_TRUE(f.server->AlreadyRegistered());
    EXPECT_EQ(f.server->ID(), id);
    EXPECT_EQ(f.server->Host(), "game.example.org");
    EXPECT_FALSE(f.server->NoPlayerRooms());
}

TEST_F(Registration, ConnectionCountsAreReportedOnJoinAndLeave)
{
    ASSERT_TRUE(f.Start());
    const std::string id = f.server->ID();
    auto alice = f.JoinedPlayer("room1", 7, "Alice");
    ASSERT_TRUE(alice);
    // The report goes out apart from the join, so the test waits for its log line before reading
    // the count.
    ASSERT_TRUE(f.host.WaitForLine("Connection count updated."));
    Json count = service.Server(id)->lastCount;
    EXPECT_EQ(count.value("ConnectionCount", -1), 1);
    EXPECT_EQ(count.value("networkConnectionCount", -1), 1);
    EXPECT_EQ(count.value("NetworkID", ""), "room1");
    EXPECT_FALSE(count.value("IsDisconnect", true));
    EXPECT_FALSE(count.contains("ClientUserID"));

    alice->Close();
    ASSERT_TRUE(f.host.WaitForLine("Network #0 has no more connections"));
    // The log line about the empty network does not prove that the leave report has arrived. The
    // loop polls for it for 50 times 20 ms, about a second at most.
    for (int i = 0; i < 50 && !service.Server(id)->lastCount.value("IsDisconnect", false); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = service.Server(id)->lastCount;
    EXPECT_TRUE(count.value("IsDisconnect", false));
    EXPECT_EQ(count.value("ClientUserID", 0), 7);
    EXPECT_EQ(count.value("ConnectionCount", -1), 0);
}

TEST_F(Registration, ASlowServiceNeverHoldsUpTheRelay)
{
    ASSERT_TRUE(f.Start());
    // The service is held only after Start(), since registering needs its answers.
    service.Hold();
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    ASSERT_TRUE(alice && bob);
    // The joins' connection count reports wait at the service while the players play.
    ASSERT_TRUE(WaitUntil([&] { return service.Held() > 0; }));
    ASSERT_TRUE(alice->SendIPX(bob->Node(), {42}));
    EXPECT_TRUE(bob->ReceiveIPX(5000));
    // The count report is still unanswered when Bob has his packet, which proves that the relay
    // did not wait for it.
    EXPECT_FALSE(f.host.HasLine("Connection count updated."));
    service.Release();
    EXPECT_TRUE(f.host.WaitForLine("Connection count updated."));
}

TEST_F(Registration, RefusedLoginRegistersNothingButServesPlayers)
{
    // Replaces the valid token from SetUp(). The login fails, yet Start() succeeds and players can
    // still join.
    f.host.AccessToken = "not-a-token";
    ASSERT_TRUE(f.Start());
    EXPECT_TRUE(f.host.HasLine("Listener: Login failed!  Check your configuration."));
    EXPECT_EQ(service.ServerCount(), 0u);
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    EXPECT_TRUE(alice);
}
