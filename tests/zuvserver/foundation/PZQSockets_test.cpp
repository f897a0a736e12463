/*
 * Drives the socket wrappers and the socket set over real loopback connections. Connected pairs
 * come from the loopback helpers; a test that needs its own address opens local port "0" and reads
 * the chosen port back from the object. Failures are expected as return values, as state flags and
 * as OnError calls, and only a bad port text is expected to throw. Several tests bound the elapsed
 * time, because they are about a call that must wake up or give up.
 */
#include "zuvserver/foundation/PZQSockets.h"

#include "tests/support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace zuv;
using zuv::test::MakeLoopbackTcpPair;
using zuv::test::MakeLoopbackUdpPair;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of the system time cannot upset a limit. The cast drops
// fractions: 1.9 ms counts as 1.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

TEST(PZQSockets, AddressTexts)
{
    const std::pair<const char*, const char*> lookups[] = {
        {"", "0.0.0.0"},          {"127.0.0.1", "127.0.0.1"}, {"300.1.1.1", ""},
        {"255.255.255.255", ""}, {"localhost", "127.0.0.1"},  {"no-such-host.invalid", ""},
    };
    for (const auto& [text, expected] : lookups)
        EXPECT_EQ(TIpSocket::LookupHostAddr(text), expected) << text;

    const std::pair<const char*, bool> valid[] = {
        {"192.168.1.20", true}, {"0.0.0.0", true}, {"255.255.255.255", false},
        {"localhost", false},   {"", false},       {"1.2.3.4.5", false},
    };
    for (const auto& [text, expected] : valid)
        EXPECT_EQ(IsValidIPv4Address(text), expected) << text;

    EXPECT_EQ(TIpSocket::HostStrToAddr("10.1.2.3"), htonl(0x0A010203u));
    EXPECT_EQ(TIpSocket::HostStrToAddr("nonsense"), 0xFFFFFFFFu);
    EXPECT_EQ(TIpSocket::HostToStr(htonl(0x0A010203u)), "10.1.2.3");
}

TEST(PZQSockets, PortTexts)
{
    EXPECT_EQ(TIpSocket::LookupPort(""), 0);
    EXPECT_EQ(TIpSocket::LookupPort("9666"), 9666);
    EXPECT_EQ(TIpSocket::LookupPort("http"), 80);
    // Covers an unknown service name, a number above 65535, a negative number and digits followed
    // by a letter. None may fall back to 0, since 0 is the valid result for an empty text.
    for (const char* bad : {"abc", "70000", "-1", "12a"})
        EXPECT_THROW((void)TIpSocket::LookupPort(bad), std::invalid_argument) << bad;
}

// With no remote address set, Open only binds, so the socket is Active but not Connected.
// LocalPort then gives the port the kernel chose instead of the "0" that was set.
TEST(PZQSockets, ClientWithoutRemoteIsBoundToAChosenPort)
{
    TUdpSocket s;
    s.SetLocalHost("127.0.0.1");
    s.SetLocalPort("0");
    s.Open();
    ASSERT_TRUE(s.Active());
    EXPECT_FALSE(s.Connected());
    EXPECT_NE(s.LocalPort(), "0");
    EXPECT_EQ(s.LocalHost(), "127.0.0.1");
    EXPECT_EQ(ntohs(s.LocalAddr().sin_port), std::stoi(s.LocalPort()));

    // Changing an address text closes the socket.
    s.SetLocalPort("1");
    EXPECT_FALSE(s.Active());
    EXPECT_EQ(s.Handle(), INVALID_SOCKET_HANDLE);
}

TEST(PZQSockets, AcceptedConnectionKnowsItsPeer)
{
    auto pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair);
    auto& accepted = *pair->accepted;
    EXPECT_TRUE(accepted.Active());
    EXPECT_TRUE(accepted.Connected());
    EXPECT_EQ(accepted.SockType(), stStream);
    EXPECT_EQ(accepted.RemoteHost(), "127.0.0.1");
    // Both texts name the same end of the connection, the client's ephemeral port.
    EXPECT_EQ(accepted.RemotePort(), pair->client.LocalPort());
    EXPECT_EQ(pair->client.RemoteHost(), "127.0.0.1");

    EXPECT_EQ(pair->client.SendBuf("ping", 4), 4);
    bool readable = false;
    ASSERT_TRUE(accepted.Select(&readable, nullptr, nullptr, 2000));
    EXPECT_TRUE(readable);
    char got[8] = {};
    // Peeking leaves the four bytes queued, so the ReceiveBuf after it gets the same "ping".
    EXPECT_EQ(accepted.PeekBuf(got, 8), 4);
    EXPECT_EQ(accepted.ReceiveBuf(got, 8), 4);
    EXPECT_EQ(std::string(got, 4), "ping");

    // After the peer is gone a read gives 0 and a send fails without killing the process.
    pair->client.Close();
    EXPECT_EQ(accepted.ReceiveBuf(got, 8), 0);
    int lastError = 0;
    accepted.OnError = [&](TBaseSocket*, int error) { lastError = error; };
    int rc = 0;
    // The first send after the peer's close can still succeed, because the kernel takes the byte
    // before the peer's reset comes back. The loop repeats until a send reports the broken
    // connection.
    for (int i = 0; i < 50 && rc != -1; ++i)
        rc = accepted.SendBuf("x", 1);
    EXPECT_EQ(rc, -1);
    // EPIPE has to arrive as an ordinary error; the default action of SIGPIPE would end the test
    // process.
    EXPECT_EQ(lastError, EPIPE);
}

TEST(PZQSockets, ConnectToAClosedPortFails)
{
    // A port that was just free: bind, read it back, close.
    TUdpSocket probe;
    probe.SetLocalHost("127.0.0.1");
    probe.SetLocalPort("0");
    probe.Open();
    const std::string port = probe.LocalPort();
    probe.Close();

    TTcpClient c;
    int errors = 0;
    c.OnError = [&](TBaseSocket*, int) { ++errors; };
    c.SetRemoteHost("127.0.0.1");
    c.SetRemotePort(port);
    c.Open();
    // A failed connect leaves the handle open, so Active alone does not prove there is a peer.
    EXPECT_TRUE(c.Active());
    EXPECT_FALSE(c.Connected());
    EXPECT_GE(errors, 1);
}

TEST(PZQSockets, ConnectInterruptedByASignalStillConnects)
{
    // A handler without SA_RESTART, as test drivers and fuzzers install: the signal
    // interrupts a connect in progress.
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    TTcpServer server;
    server.SetLocalHost("127.0.0.1");
    server.SetLocalPort("0");
    server.Open();
    ASSERT_TRUE(server.Listening());
    std::atomic<bool> done{false};
    // Keeps taking connections so that 2000 connects do not fill the listen backlog. The 20 ms
    // wait lets the loop notice done, and each accepted socket is dropped at the end of its pass.
    std::thread acceptor(
        [&]
        {
            while (!done)
            {
                bool readable = false;
                std::unique_ptr<TCustomIpClient> accepted;
                if (server.Select(&readable, nullptr, nullptr, 20) && readable)
                    server.Accept(accepted);
            }
        });
    // Taken here because pthread_self inside the lambda would name the interrupter thread, not the
    // one that connects.
    const pthread_t connecting = pthread_self();
    std::thread interrupter(
        [&]
        {
            while (!done)
            {
                pthread_kill(connecting, SIGUSR2);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });

    int failed = 0;
    for (int i = 0; i < 2000; ++i)
    {
        TTcpClient c;
        c.SetRemoteHost("127.0.0.1");
        c.SetRemotePort(server.LocalPort());
        c.Open();
        failed += c.Connected() ? 0 : 1;
    }
    // The order matters: the interrupter must have ended before the old handler comes back,
    // because the default action of SIGUSR2 ends the process.
    done = true;
    interrupter.join();
    acceptor.join();
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_EQ(failed, 0);
}

// The port text outlives the inner block, so the second listener binds the very port whose old
// connection is still in TIME_WAIT.
TEST(PZQSockets, ListenerPortIsReusableWhileOldConnectionsLinger)
{
    std::string port;
    {
        auto pair = MakeLoopbackTcpPair();
        ASSERT_TRUE(pair);
        port = pair->server.LocalPort();
        pair->accepted->Close(); // the server side closes first and keeps TIME_WAIT
        pair->server.Close();
    }
    TTcpServer again;
    again.SetLocalHost("127.0.0.1");
    again.SetLocalPort(port);
    again.Open();
    EXPECT_TRUE(again.Listening());

    TTcpServer second; // SO_REUSEADDR does not let two listeners share a port
    second.SetLocalHost("127.0.0.1");
    second.SetLocalPort(port);
    second.Open();
    // As with a failed connect, the refused listener keeps its handle and only Listening tells the
    // result.
    EXPECT_TRUE(second.Active());
    EXPECT_FALSE(second.Listening());
}

TEST(PZQSockets, OversizedDatagramIsRefusedNotTruncated)
{
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    std::vector<uint8_t> big(1025, 0xAB);
    // Both datagrams are queued before the first read: 1025 bytes, one more than the reader's
    // buffer, then 1024, which fits exactly.
    ASSERT_EQ(pair->sender.SendBuf(big.data(), 1025), 1025);
    ASSERT_EQ(pair->sender.SendBuf(big.data(), 1024), 1024);

    std::vector<uint8_t> buf(1024);
    sockaddr_in from{};
    socklen_t len = 0;
    EXPECT_EQ(pair->receiver.ReceiveFrom(buf.data(), 1024, from, len), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The oversized datagram is gone; the next one arrives whole.
    EXPECT_EQ(pair->receiver.ReceiveFrom(buf.data(), 1024, from, len), 1024);
    EXPECT_EQ(from.sin_port, pair->sender.LocalAddr().sin_port);

    ASSERT_EQ(pair->sender.SendBuf(big.data(), 1025), 1025);
    EXPECT_EQ(pair->receiver.ReceiveBuf(buf.data(), 1024), -1);
}

TEST(PZQSockets, ClosingWakesAThreadBlockedInAReceive)
{
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer counts a close racing a receive on the same handle as a data race,
    // which is exactly what this wake-up does on purpose.
    GTEST_SKIP() << "closing under a waiting thread is deliberate";
#endif
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    // Starts at 1, a value the final check rejects, so the test passes only if the receive
    // returned and stored 0 or less.
    std::atomic<int> result{1};
    std::thread reader([&] {
        char buf[16];
        sockaddr_in from{};
        socklen_t len = 0;
        result = pair->receiver.ReceiveFrom(buf, sizeof buf, from, len);
    });
    // Gives the reader time to enter the receive, so that Close meets a thread that is already
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    pair->receiver.Close();
    reader.join();
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_LE(result.load(), 0);
}

TEST(PZQSocketSet, EmptySetReturnsAtOnce)
{
    TSocketSet set(64);
    // Starts at a wrong value to show that Select writes 0 even when there is nothing to wait on.
    int ready = 7;
    const auto start = Clock::now();
    EXPECT_FALSE(set.Select(2000, ready, 0));
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(set.NumSets(), 1);
}

TEST(PZQSocketSet, ReportsReadableAndClosedSockets)
{
    auto a = MakeLoopbackTcpPair();
    auto b = MakeLoopbackTcpPair();
    auto c = MakeLoopbackTcpPair();
    ASSERT_TRUE(a && b && c);
    TSocketSet set(64);
    for (auto* p : {&a, &b, &c})
        set.AddSocket((*p)->accepted->Handle());

    int ready = 0;
    EXPECT_FALSE(set.Select(20, ready, 0)) << "nothing sent yet";

    c->client.SendBuf("x", 1);
    a->client.Close();
    const auto start = Clock::now();
    // The byte and the close may be noticed at different moments, so one Select can return with a
    // single socket ready. The loop goes on until both show or two seconds pass.
    while (ready < 2 && MsSince(start) < 2000)
        set.Select(1000, ready, 0);
    EXPECT_EQ(ready, 2);
    // A closed peer counts as readable, because a read would return 0 at once.
    EXPECT_TRUE(set.SocketReady(a->accepted->Handle(), 0));
    EXPECT_FALSE(set.SocketReady(b->accepted->Handle(), 0));
    EXPECT_TRUE(set.SocketReady(c->accepted->Handle(), 0));

    // Removing one keeps the others waited on; removing an unknown socket is harmless.
    set.RemoveSocket(b->accepted->Handle(), 0);
    set.RemoveSocket(12345, 0);
    EXPECT_EQ(set.Count(), 2u);
    set.RemoveSocket(a->accepted->Handle(), 0);
    EXPECT_TRUE(set.Select(1000, ready, 0));
    // The byte sent to c was never read, so c is reported again. The removed socket a still has
    // its end of stream pending and must not be counted.
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(set.SocketReady(c->accepted->Handle(), 0));
    EXPECT_FALSE(set.SocketReady(a->accepted->Handle(), 0));
}

TEST(PZQSocketSet, HoldsMoreThan1024Sockets)
{
    // Descriptors above 1024 are what a select-based set would lose.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The test opens 1100 sockets plus a pair, 1102 in all; 1200 leaves room for descriptors the
    // process already holds.
    if (limit.rlim_cur < 1200)
        GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;

    std::vector<std::unique_ptr<TUdpSocket>> others;
    TSocketSet set(1100);
    for (int i = 0; i < 1100; ++i)
    {
        auto s = std::make_unique<TUdpSocket>();
        s->SetLocalHost("127.0.0.1");
        s->SetLocalPort("0");
        s->Open();
        ASSERT_TRUE(s->Active());
        set.AddSocket(s->Handle());
        // Keeping each object alive keeps its handle open, which pushes the receiver's handle
        // above 1024.
        others.push_back(std::move(s));
    }
    auto pair = MakeLoopbackUdpPair();
    ASSERT_TRUE(pair);
    set.AddSocket(pair->receiver.Handle());
    EXPECT_EQ(set.Count(), 1101u);
    ASSERT_GT(pair->receiver.Handle(), 1024);

    pair->sender.SendBuf("x", 1);
    int ready = 0;
    ASSERT_TRUE(set.Select(2000, ready, 0));
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(set.SocketReady(pair->receiver.Handle(), 0));
}

// Up to 4096 chunks of 64 KiB, 256 MiB in all, are offered, far more than the socket buffers are
// expected to take. Each send must return within three seconds, well above the 200 ms timeout to
// allow for a slow machine.
TEST(TcpSendTimeout, APeerThatNeverReadsCannotHoldTheSender)
{
    auto pair = zuv::test::MakeLoopbackTcpPair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(pair->accepted->SetSendTimeout(200));
    std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    bool failed = false;
    // The client never reads: the kernel buffers fill, then a send must give up.
    for (int i = 0; i < 4096 && !failed; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        const int sent = pair->accepted->SendBuf(chunk.data(), static_cast<int>(chunk.size()));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(3));
        // A timeout in the middle of a chunk can yield a short count instead of -1, so both count
        // as giving up.
        failed = sent < 0 || sent < static_cast<int>(chunk.size());
    }
    EXPECT_TRUE(failed);
}
