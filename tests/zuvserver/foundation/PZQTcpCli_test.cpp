/*
 * Exercises the framed TCP client against a small server that runs on its own thread. A request
 * goes out through the client's Buffer, the server checks it and answers with the next message id,
 * and WaitForResponse hands the reply to a handler that reads it from the socket. The tests follow
 * the order of events, the reported errors, the timeout and the ways a handler can end the
 * connection. A server object must outlive the clients that expect answers from it.
 */
#include "zuvserver/foundation/PZQTcpCli.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace zuv;
using Clock = std::chrono::steady_clock;

namespace {

// A framed server on a free loopback port that answers each request with the
// request's id + 1, unless told to stay silent. Ends with its test.
class TReplyServer
{
public:
    // The listener is open before the thread starts, so Port is usable as soon as the object
    // exists, and a client that connects early waits in the backlog.
    explicit TReplyServer(bool silent = false) : FSilent(silent)
    {
        FListener.SetLocalHost("127.0.0.1");
        FListener.SetLocalPort("0");
        FListener.Open();
        FThread = std::thread([this] { Run(); });
    }
    // Run sees FStop after at most one 10 ms wait on the listener plus the work in hand. The join
    // has to come before the members go, since Run uses the listener, and destroying a joinable
    // std::thread would terminate the program.
    ~TReplyServer()
    {
        FStop = true;
        FThread.join();
    }
    [[nodiscard]] uint16_t Port() const { return static_cast<uint16_t>(std::stoi(FListener.LocalPort())); }
    // Atomic because the server thread counts while the test thread reads.
    std::atomic<int> accepted{0};

private:
    // One thread serves all connections: each pass waits up to 10 ms for a new one, then polls the
    // existing ones without waiting.
    void Run()
    {
        std::vector<std::unique_ptr<TCustomIpClient>> conns;
        TPZQSocketBuffer in(nullptr, 2, 1024);
        TPZQSocketBuffer out(nullptr, 2, 1024);
        while (!FStop)
        {
            bool readable = false;
            if (FListener.Select(&readable, nullptr, nullptr, 10) && readable)
            {
                std::unique_ptr<TCustomIpClient> c;
                if (FListener.Accept(c))
                {
                    conns.push_back(std::move(c));
                    ++accepted;
                }
            }
            for (auto& c : conns)
            {
                if (!c->Active() || !c->Select(&readable, nullptr, nullptr, 0) || !readable)
                    continue;
                // Peeks at the 12 header bytes without consuming them, because the header's Size
                // tells how much to read. Fewer than 12, as after the peer's close, ends the
                // connection.
                if (in.PeekFromSocket(c.get(), 12) < 12)
                {
                    c->Close();
                    continue;
                }
                const auto h = in.ReadHeader();
                // FSilent is tested last, so a silent server still takes the request off the
                // socket and only withholds the answer.
                if (in.ReadFromSocket(c.get(), h.Size, true) != h.Size || !in.CRCPassed() || FSilent)
                    continue;
                out.WriteHeader({static_cast<int16_t>(h.MessageId + 1), 0, h.ClientId});
                out.WriteAnsiString("reply");
                out.Send(c.get(), true, true);
            }
        }
    }

    TTcpServer FListener;
    bool FSilent;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// A failed ASSERT here leaves only this helper; the calling test goes on.
void SendRequest(TPZQTcpCli& cli, int16_t id)
{
    cli.Buffer()->WriteHeader({id, 0, 0});
    ASSERT_GT(cli.Buffer()->Send(true, true), 0);
}

// A reply handler that reads and checks one framed packet.
TPZQClientReadEvent Reader(int16_t& gotId, bool disconnectAfter = false)
{
    // The id is captured by reference, so the caller's variable must live as long as the handler.
    // The disconnect flag is set even if the packet is bad, while gotId keeps its old value.
    return [&gotId, disconnectAfter](TPZQTcpCli*, TTcpClient* socket, TPZQSocketBuffer* buf, bool& disconnect) {
        const int n = buf->ReadFromSocket(socket, -1, true);
        if (n >= 12 && buf->CRCPassed())
            gotId = buf->ReadHeader().MessageId;
        disconnect = disconnectAfter;
    };
}

} // namespace

TEST(PZQTcpCli, RequestAndReply)
{
    TReplyServer server;
    TPZQTcpCli cli(2, false, tpNormal, 1024);
    EXPECT_EQ(cli.ReadTimeout(), 30000u);
    std::string trail;
    cli.OnConnecting = [&](TPZQTcpCli*, TTcpClient*) { trail += "connecting,"; };
    cli.OnConnect = [&](TPZQTcpCli*, TTcpClient*) { trail += "connect,"; };
    cli.OnReady = [&](TPZQTcpCli*, TTcpClient*) { trail += "ready,"; };
    cli.OnDisconnecting = [&](TPZQTcpCli*, TTcpClient*) { trail += "disconnecting,"; };
    cli.OnDisconnect = [&](TPZQTcpCli*, TTcpClient*) { trail += "disconnect,"; };
    cli.SetHost("127.0.0.1");
    cli.SetPort(server.Port());

    ASSERT_TRUE(cli.Connect());
    EXPECT_TRUE(cli.Connected());
    EXPECT_EQ(cli.LastError(), ceNone);
    // The refused second Connect fires no event either: the trail below holds a single
    // "connecting,".
    EXPECT_FALSE(cli.Connect()) << "already connected";
    EXPECT_TRUE(cli.Connected());

    SendRequest(cli, 260);
    int16_t gotId = 0;
    EXPECT_TRUE(cli.WaitForResponse(5000, Reader(gotId)));
    EXPECT_EQ(gotId, 261);
    EXPECT_EQ(cli.ReadBuffer()->Size(), 0) << "cleared after the handler";

    cli.Disconnect();
    EXPECT_FALSE(cli.Connected());
    EXPECT_EQ(cli.ClientSocket(), nullptr);
    EXPECT_EQ(trail, "connecting,connect,ready,disconnecting,disconnect,");

    // A new connection on a new socket.
    ASSERT_TRUE(cli.Connect());
    SendRequest(cli, 1);
    EXPECT_TRUE(cli.WaitForResponse(5000, Reader(gotId)));
    EXPECT_EQ(gotId, 2);
    // One accept per successful Connect; the second reply has already arrived, so the count is
    // final.
    EXPECT_EQ(server.accepted.load(), 2);
}

TEST(PZQTcpCli, ConnectToAClosedPortFails)
{
    uint16_t port;
    {
        // The short-lived server supplies a port that was just free: its destructor closes the
        // listener before the client tries to connect.
        TReplyServer gone;
        port = gone.Port();
    }
    TPZQTcpCli cli(2, false, tpNormal, 1024);
    cli.SetHost("127.0.0.1");
    cli.SetPort(port);
    int failed = 0;
    TPZQClientError passed = ceNone;
    cli.OnConnectFailed = [&](TPZQTcpCli*, TTcpClient*) { ++failed; };
    cli.OnError = [&](TPZQTcpCli*, TTcpClient*, TPZQClientError& e) { passed = e; };
    EXPECT_FALSE(cli.Connect());
    EXPECT_FALSE(cli.Connected());
    // One failed Connect gives one OnConnectFailed, and the code passed to OnError matches
    // LastError.
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(passed, ceConnect);
    EXPECT_EQ(cli.LastError(), ceConnect);

    cli.SetHost("no-such-host.invalid"); // an unusable address is a failed connect, never an exception
    EXPECT_FALSE(cli.Connect());
}

TEST(PZQTcpCli, SilentServerTimesOut)
{
    TReplyServer server(true);
    TPZQTcpCli cli(2, false, tpNormal, 1024);
    cli.SetHost("127.0.0.1");
    cli.SetPort(server.Port());
    ASSERT_TRUE(cli.Connect());
    int before = 0, after = 0, reads = 0;
    cli.OnBeforeRead = [&](TPZQTcpCli*, TTcpClient*) { ++before; };
    cli.OnAfterRead = [&](TPZQTcpCli*, TTcpClient*) { ++after; };
    cli.OnRead = [&](TPZQTcpCli*, TTcpClient*, TPZQSocketBuffer*, bool&) { ++reads; };
    SendRequest(cli, 5);

    cli.SetReadTimeout(150); // -1 waits ReadTimeout
    const auto start = Clock::now();
    EXPECT_FALSE(cli.WaitForResponse(-1));
    const auto waited = Clock::now() - start;
    // Ten milliseconds below the 150 ms timeout, to allow for rounding in the wait.
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The before and after events surround the wait itself, so they fire once each although
    // nothing arrived. OnRead needs data, and a timeout leaves the connection up.
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(cli.Connected());
}

TEST(PZQTcpCli, HandlerCanDropTheConnection)
{
    TReplyServer server;
    // OnRead runs first and takes the packet; the handler passed to WaitForResponse follows only
    // if OnRead did not ask to disconnect. Hence the first case expects the second handler to be
    // skipped, and the second case expects it to run and drop the connection.
    struct Case
    {
        const char* name;
        bool eventDisconnects;
        bool refCalled;
    } cases[] = {{"event asks", true, false}, {"reference asks", false, true}};
    for (const auto& c : cases)
    {
        TPZQTcpCli cli(2, false, tpNormal, 1024);
        cli.SetHost("127.0.0.1");
        cli.SetPort(server.Port());
        ASSERT_TRUE(cli.Connect()) << c.name;
        int16_t gotId = 0;
        cli.OnRead = Reader(gotId, c.eventDisconnects);
        bool refCalled = false;
        TPZQClientReadEvent ref = [&](TPZQTcpCli*, TTcpClient*, TPZQSocketBuffer*, bool& disconnect) {
            refCalled = true;
            disconnect = true;
        };
        SendRequest(cli, 10);
        // True means a reply was handled, even though the handler ended the connection.
        EXPECT_TRUE(cli.WaitForResponse(5000, ref)) << c.name;
        EXPECT_EQ(gotId, 11) << c.name;
        EXPECT_EQ(refCalled, c.refCalled) << c.name;
        EXPECT_FALSE(cli.Connected()) << c.name;
        ASSERT_NE(cli.ClientSocket(), nullptr) << "kept until the next Connect";
        EXPECT_FALSE(cli.ClientSocket()->Active()) << c.name;
        // The inactive socket that was kept must not block a new Connect.
        EXPECT_TRUE(cli.Connect()) << c.name;
    }
}
