/*
 * Runs the framed UDP client against a small answering server on a loopback port. The client gets
 * its buffers at Connect, sends a framed packet, and waits until a reply can be read. Since a
 * datagram may be lost, the exchange is repeated a limited number of times instead of relying on
 * one send.
 */
#include "zuvserver/foundation/PZQUDPCli.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace zuv;

namespace {

// Answers every framed datagram with message id 256 and the same payload.
class TPongServer
{
public:
    // The socket is bound before the thread starts, so Port is valid at once. The 10 ms wait in
    // the loop bounds how long a stop request goes unnoticed.
    TPongServer()
    {
        FSocket.SetLocalHost("127.0.0.1");
        FSocket.SetLocalPort("0");
        FSocket.Open();
        FThread = std::thread([this] {
            TPZQSocketBuffer in(&FSocket, 2, 1024);
            TPZQSocketBuffer out(&FSocket, 2, 1024);
            while (!FStop)
            {
                bool readable = false;
                if (!FSocket.Select(&readable, nullptr, nullptr, 10) || !readable)
                    continue;
                sockaddr_in from{};
                // The read fills in the sender's address, and SendTo uses it for the reply, so the
                // server needs no connection per client.
                const int n = in.ReadFromSocket(from, 1024, true);
                // Short or damaged packets get no answer; to the client that looks like a lost
                // datagram.
                if (n < 16 || !in.CRCPassed())
                    continue;
                const auto h = in.ReadHeader();
                out.WriteHeader({256, 0, h.ClientId});
                out.WriteAnsiString(in.ReadAnsiString());
                out.SendTo(from, true, true);
            }
        });
    }
    // The thread uses the socket and the stop flag, so it must have ended before they are
    // destroyed.
    ~TPongServer()
    {
        FStop = true;
        FThread.join();
    }
    [[nodiscard]] uint16_t Port() const { return static_cast<uint16_t>(std::stoi(FSocket.LocalPort())); }

private:
    TUdpSocket FSocket;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace

TEST(PZQUDPCli, PingExchange)
{
    TPongServer server;
    TPZQUDPCli cli(2, false, tpNormal);
    // There is no buffer before Connect, because Connect is given its size.
    EXPECT_EQ(cli.Buffer(), nullptr);
    cli.SetHost("127.0.0.1");
    cli.SetPort(server.Port());
    ASSERT_TRUE(cli.Connect(1024));
    ASSERT_NE(cli.Buffer(), nullptr);
    EXPECT_EQ(cli.Buffer()->Socket(), cli.ClientSocket());

    // Stale bytes in the read buffer are gone once a reply is there.
    cli.ReadBuffer()->WriteUInt32(0xFFFFFFFF);
    bool answered = false;
    // Twenty attempts of 100 ms bound the wait at about two seconds.
    for (int attempt = 0; attempt < 20 && !answered; ++attempt)
    {
        cli.Buffer()->WriteHeader({255, 0, 0});
        cli.Buffer()->WriteAnsiString("srv-1");
        ASSERT_GT(cli.Buffer()->Send(true, true), 0);
        // With an empty handler the reply stays queued in the socket, so the test can read it
        // itself below.
        answered = cli.WaitForResponse(100, {}, false);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(cli.ReadBuffer()->Size(), 0);
    auto* r = cli.ReadBuffer();
    // The 12 header bytes leave 10 for the five characters of "srv-1" and the rest of the framing.
    ASSERT_EQ(r->ReadFromSocket(cli.ClientSocket(), 1024, true), 22);
    EXPECT_TRUE(r->CRCPassed());
    EXPECT_EQ(r->ReadHeader().MessageId, 256);
    EXPECT_EQ(r->ReadAnsiString(), "srv-1");
    cli.Disconnect();
    EXPECT_FALSE(cli.Connected());
}

TEST(PZQUDPCli, EachConnectSizesItsBuffers)
{
    TPZQUDPCli cli(2, false, tpNormal);
    cli.SetHost("127.0.0.1");
    cli.SetPort(9); // nothing is sent: a UDP connect only fixes the peer
    ASSERT_TRUE(cli.Connect(512));
    // The refused call must not resize anything: the buffer still has 512, not 256.
    EXPECT_FALSE(cli.Connect(256)) << "already connected";
    EXPECT_EQ(cli.Buffer()->MaxSize(), 512);
    cli.Disconnect();
    ASSERT_TRUE(cli.Connect(256));
    EXPECT_EQ(cli.Buffer()->MaxSize(), 256);
    EXPECT_EQ(cli.ReadBuffer()->MaxSize(), 256);
    EXPECT_FALSE(cli.WaitForResponse(20));
}
