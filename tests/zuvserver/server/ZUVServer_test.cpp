#include "tests/support/RelayServerFixture.h"

#include <gtest/gtest.h>

using namespace zuv;
using namespace zuv::test;

TEST(ZUVServer, CodecLimitsAreClampedAtCreation)
{
    struct Case
    {
        int codec, quality, wantCodec, wantQuality;
    };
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
    f.server->SetServerIndex(3);
    EXPECT_TRUE(alice->Ping());
    EXPECT_TRUE(f.host.HasLine("Server 3: Listener: User=[Alice], Sending PING response"));
}

TEST(ZUVServer, BusyPortsFailTheStartAndStopStillCleansUp)
{
    TRelayServerFixture first;
    ASSERT_TRUE(first.Start());

    struct Case
    {
        const char* name;
        bool tcpTaken;
        const char* line;
    };
    for (const Case c : {Case{"tcp", true, "Failed to start server on TCP port: "}, Case{"udp", false, nullptr}})
    {
        SCOPED_TRACE(c.name);
        TRelayServerFixture second;
        if (c.tcpTaken)
            second.settings.TCPPort = first.server->BoundTCPPort();
        else
            second.settings.RelayPort = first.server->BoundRelayPort();
        EXPECT_FALSE(second.Start());
        EXPECT_FALSE(second.server->Active());
        if (c.line)
        {
            EXPECT_TRUE(second.host.HasLine(c.line));
            EXPECT_TRUE(second.host.WaitForLine("Not starting server on UDP port: 0 because its listener server "
                                                "failed to start."));
        }
        second.server->Stop();
        EXPECT_FALSE(second.host.HasLine("Stopping server..."));
        EXPECT_TRUE(second.host.HasLine("Updating online status to [OFFLINE]..."));
        EXPECT_TRUE(second.server->Stopped());
    }
    EXPECT_TRUE(first.server->Active());
}

TEST(ZUVServer, RestartsAfterStopAndServesAgain)
{
    TRelayServerFixture f;
    ASSERT_TRUE(f.Start());
    auto alice = f.JoinedPlayer("room1", 1, "Alice");
    ASSERT_TRUE(alice);
    f.server->Stop();
    EXPECT_TRUE(alice->WaitClosed(2000));
    EXPECT_EQ(f.server->NetworkCount(), 0);
    for (const char* line : {"IPXRelay: Stopping server...", "IPXRelay: Stopping all networks...",
                             "IPXRelay: Networks stopped.", "Listener: Disconnecting clients...",
                             "Listener: Clients disconnected."})
        EXPECT_TRUE(f.host.HasLine(line)) << line;

    ASSERT_TRUE(f.server->Start());
    auto bob = f.JoinedPlayer("room1", 2, "Bob");
    auto carol = f.JoinedPlayer("room1", 3, "Carol");
    ASSERT_TRUE(bob && carol);
    ASSERT_TRUE(bob->SendIPX(carol->Node(), {1}));
    EXPECT_TRUE(carol->ReceiveIPX(2000));
}
