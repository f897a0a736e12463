#include "xqjserver/common/UDPServer.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingPacket.h"
#include "xqjserver/common/TransmissionReceiveBase.h"
#include "xqjserver/common/CustomTime.h"

#include "tests/support/WaitUntil.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using xqj::UDPServer;

// Waits on a condition variable until the predicate holds; false after a generous bound,
// which only a broken build ever reaches.
template <typename Predicate> bool waitFor(std::mutex& m, std::condition_variable& cv, Predicate p)
{
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, p);
}

struct Received
{
    std::vector<uint8_t> bytes;
    xqj::EndpointKey endpoint;
    int32_t socketID;
    uint64_t arrivedAt = 0; // as the packet says
    uint64_t readAt = 0;    // getTimeMs as the receiver got it
};

// Keeps every datagram it is given. With a gate, each call waits inside until it is opened.
// Each test declares its receivers before its server: a worker may still be inside one as the
// test ends, and only the server's destruction waits for its workers.
class RecordingReceiver : public xqj::TransmissionReceiveBase
{
public:
    RecordingReceiver() : TransmissionReceiveBase(true, false) {}

    void receivePacket(std::unique_ptr<xqj::IncomingPacket> packet) override
    {
        std::unique_lock lock(mutex);
        packets.push_back(
            Received{std::vector<uint8_t>(packet->getData(), packet->getData() + packet->getPacketSize()),
                     packet->getEndpoint(), packet->getSocketID(), packet->getArrivedAt(), xqj::getTimeMs()});
        ++inside;
        changed.notify_all();
        changed.wait(lock, [this] { return !gated; });
        --inside;
        ++left;
        changed.notify_all();
    }
    void removeClient(uint16_t) override {}
    void sendPacket(std::unique_ptr<xqj::OutgoingPacket>) override {}

    bool waitForCount(size_t n)
    {
        return waitFor(mutex, changed, [&] { return packets.size() >= n; });
    }
    void open()
    {
        std::lock_guard lock(mutex);
        gated = false;
        changed.notify_all();
    }
    std::vector<Received> snapshot()
    {
        std::lock_guard lock(mutex);
        return packets;
    }

    std::mutex mutex; // guards every field below
    std::condition_variable changed;
    std::vector<Received> packets;
    bool gated = false;
    int inside = 0;
    int left = 0;
};

// A plain socket of the test's own, the peer of the server's sockets.
class Peer
{
public:
    explicit Peer(const udp::endpoint& local = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
        : m_Socket(m_Io, local)
    {
    }
    void sendTo(uint16_t port, const std::vector<uint8_t>& bytes, const char* address = "127.0.0.1")
    {
        m_Socket.send_to(boost::asio::buffer(bytes),
                         udp::endpoint(boost::asio::ip::make_address(address), port));
    }
    std::vector<uint8_t> receive()
    {
        std::vector<uint8_t> buffer(2048);
        udp::endpoint from;
        const size_t n = m_Socket.receive_from(boost::asio::buffer(buffer), from);
        buffer.resize(n);
        return buffer;
    }
    [[nodiscard]] uint16_t port() const { return m_Socket.local_endpoint().port(); }
    // The peer's address as the server sends to it.
    [[nodiscard]] xqj::SocketAddress address() const
    {
        xqj::SocketAddress address{};
        const udp::endpoint local = m_Socket.local_endpoint();
        std::memcpy(address.data(), local.data(), local.size());
        return address;
    }
    udp::socket& socket() { return m_Socket; }
    // A receive waits 10 s at most: a datagram that never comes fails the test instead of
    // holding it.
    [[nodiscard]] bool boundReceives()
    {
        const timeval bound{10, 0};
        return ::setsockopt(m_Socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
    }

private:
    boost::asio::io_context m_Io;
    udp::socket m_Socket;
};

std::vector<uint8_t> bytesOf(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

std::unique_ptr<xqj::OutgoingPacket> packetOf(size_t payload)
{
    return std::make_unique<xqj::OutgoingPacket>(payload, false);
}

bool canBind(const char* address, uint16_t port)
{
    boost::asio::io_context io;
    udp::socket socket(io);
    const udp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    boost::system::error_code error;
    socket.open(endpoint.protocol(), error);
    socket.bind(endpoint, error);
    return !error;
}

TEST(UDPServer, SocketIdsChecksAndAddressTexts)
{
    RecordingReceiver a;
    RecordingReceiver b;
    UDPServer server(2, nullptr, nullptr);
    EXPECT_EQ(server.addSocket(&a, "127.0.0.1", 0, false), 1);
    EXPECT_EQ(server.addSocket(&b, "0.0.0.0", 0, false), 2);
    const uint16_t portA = server.getLocalPort(1);
    ASSERT_NE(portA, 0);
    EXPECT_EQ(server.getLocalPort(7), 0);

    // Check-only: 1 and nothing kept on a free port; -1 on a port in use. Another process may
    // take the free port between the probe and the check: then the check runs on another one.
    bool checkedFree = false;
    for (int attempt = 0; attempt < 20 && !checkedFree; ++attempt)
    {
        const uint16_t freePort = Peer().port();
        checkedFree =
            server.addSocket(&a, "127.0.0.1", freePort, true) == 1 && canBind("127.0.0.1", freePort);
    }
    EXPECT_TRUE(checkedFree);
    EXPECT_EQ(server.addSocket(&a, "127.0.0.1", portA, true), -1);

    for (const char* bad : {"", "localhost", "1.2.3.4.5", "::g", "127.0.0.1 "})
        EXPECT_EQ(server.addSocket(&a, bad, 0, false), -1) << bad;

    // "::" takes IPv6 peers only: it binds beside an IPv4 socket of ours on every address of the
    // same port. (The port the system would give it may be any process's IPv4 socket's; an IPv6
    // socket of another process may hold ours: then another one.)
    int32_t v6 = -1;
    for (int attempt = 0; attempt < 20 && v6 < 0; ++attempt)
    {
        const Peer holder(udp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 0));
        v6 = server.addSocket(&b, "::", holder.port(), false);
    }
    ASSERT_EQ(v6, 3);
    const uint16_t portV6 = server.getLocalPort(v6);
    Peer peer6(udp::endpoint(boost::asio::ip::make_address("::1"), 0));
    peer6.sendTo(portV6, {1, 2, 3}, "::1");
    ASSERT_TRUE(b.waitForCount(1));
    EXPECT_EQ(b.snapshot()[0].socketID, 3);

    // Once every socket is gone, ids start at 1 again.
    server.removeReceiver(&a);
    server.removeReceiver(&b);
    EXPECT_EQ(server.addSocket(&a, "127.0.0.1", 0, false), 1);
}

TEST(UDPServer, OversizeAndEmptyDatagramsAreDroppedAndReceivingGoesOn)
{
    RecordingReceiver receiver;
    UDPServer server(1, nullptr, nullptr); // one worker: datagrams reach the receiver in order
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    ASSERT_EQ(id, 1);
    const uint16_t port = server.getLocalPort(id);

    Peer peer;
    peer.sendTo(port, bytesOf(1025, 1));
    peer.sendTo(port, {});
    peer.sendTo(port, bytesOf(1024, 2));
    peer.sendTo(port, bytesOf(5, 3));
    ASSERT_TRUE(receiver.waitForCount(2));
    // The 5-byte datagram came last, so nothing else is on its way.
    const auto packets = receiver.snapshot();
    ASSERT_EQ(packets.size(), 2U);
    EXPECT_EQ(packets[0].bytes, bytesOf(1024, 2));
    EXPECT_EQ(packets[1].bytes, bytesOf(5, 3));
    EXPECT_EQ(packets[1].endpoint.getPort(), peer.port());
    const uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(packets[1].endpoint.getAddressBytes(), loopback, 4), 0);
}

// The state letter of one of the process's threads in /proc ('S': asleep), or 0.
char threadState(uint32_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? 0 : text[end + 2];
}

// With a single socket the waiting worker waits in the receive on it: a second socket added then
// must still be served, with the first one, and the sole socket bound to every address is woken
// through the loopback address.
TEST(UDPServer, ASocketAddedWhileTheWorkerWaitsOnTheOnlyOneIsServed)
{
    RecordingReceiver first;
    RecordingReceiver second;
    UDPServer server(1, nullptr, nullptr);
    const int32_t firstID = server.addSocket(&first, "0.0.0.0", 0, false);
    ASSERT_GT(firstID, 0);
    Peer peer;
    peer.sendTo(server.getLocalPort(firstID), {1});
    ASSERT_TRUE(first.waitForCount(1));
    std::vector<uint32_t> workers;
    server.getWorkerThreadIDs(workers);
    ASSERT_EQ(workers.size(), 1U);
    // The worker went back to wait on the first socket.
    ASSERT_TRUE(zuv::test::WaitUntil([&] { return threadState(workers[0]) == 'S'; }, 20000));

    const int32_t secondID = server.addSocket(&second, "127.0.0.1", 0, false);
    ASSERT_GT(secondID, 0);
    peer.sendTo(server.getLocalPort(secondID), {2});
    ASSERT_TRUE(second.waitForCount(1)) << "the worker still waits on the first socket alone";
    peer.sendTo(server.getLocalPort(firstID), {3});
    ASSERT_TRUE(first.waitForCount(2));
    EXPECT_EQ(first.snapshot()[1].bytes, std::vector<uint8_t>{3}) << "the waking datagram is not handed on";
    EXPECT_EQ(second.snapshot().size(), 1U);
}

// The receive buffer holds a burst that comes while the workers are busy; the system's default
// (some 200 KiB, a few hundred small datagrams) would drop most of it.
TEST(UDPServer, ABurstWhileTheWorkersAreBusyWaitsInTheReceiveBuffer)
{
    constexpr uint32_t kBuffer = 2 * 1024 * 1024;
    constexpr int kBurst = 2000;
    std::ifstream rmemMax("/proc/sys/net/core/rmem_max");
    uint64_t systemMax = 0;
    rmemMax >> systemMax;
    if (::geteuid() != 0 && systemMax < kBuffer)
        GTEST_SKIP() << "the system allows no receive buffer of " << kBuffer << " bytes";

    RecordingReceiver receiver;
    UDPServer server(1, nullptr, nullptr, kBuffer);
    receiver.gated = true;
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    ASSERT_EQ(id, 1);
    Peer peer;
    peer.sendTo(server.getLocalPort(id), {0});
    // The one worker is held inside the receiver: what follows waits in the socket.
    ASSERT_TRUE(waitFor(receiver.mutex, receiver.changed, [&] { return receiver.inside == 1; }));
    for (int i = 1; i <= kBurst; ++i)
        peer.sendTo(server.getLocalPort(id), bytesOf(100, static_cast<uint8_t>(i)));
    receiver.open();
    EXPECT_TRUE(receiver.waitForCount(kBurst + 1)) << receiver.snapshot().size();
}

// Each datagram carries the time the system stamped it as arrived, not the time a busy worker
// read it; and how long the oldest datagram has waited unread is how far behind the server is.
TEST(UDPServer, EachDatagramCarriesWhenItArrivedNotWhenItWasRead)
{
    constexpr uint64_t kHeldMs = 300;
    constexpr uint64_t kSlackMs = 5; // two clocks read in whole milliseconds
    RecordingReceiver receiver;
    UDPServer server(1, nullptr, nullptr);
    receiver.gated = true;
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    ASSERT_EQ(id, 1);
    const auto socket = server.getSocketData(id);
    Peer peer;
    peer.sendTo(server.getLocalPort(id), {0});
    // The one worker is held inside the receiver: what follows waits in the socket.
    ASSERT_TRUE(waitFor(receiver.mutex, receiver.changed, [&] { return receiver.inside == 1; }));
    std::vector<std::pair<uint64_t, uint64_t>> sentBetween;
    for (uint8_t i = 1; i <= 3; ++i)
    {
        const uint64_t before = xqj::getTimeMs();
        peer.sendTo(server.getLocalPort(id), {i});
        sentBetween.emplace_back(before, xqj::getTimeMs());
    }
    EXPECT_TRUE(zuv::test::WaitUntil([&] { return socket->behindMs(xqj::getTimeMs()) >= kHeldMs; }, 20000))
        << "the first datagram waiting tells how long it waited";
    receiver.open();
    ASSERT_TRUE(receiver.waitForCount(4));
    const auto packets = receiver.snapshot();
    for (size_t i = 1; i <= 3; ++i)
    {
        SCOPED_TRACE(i);
        const auto& [before, after] = sentBetween[i - 1];
        const auto fromSend = static_cast<int32_t>(static_cast<uint32_t>(packets[i].arrivedAt - before));
        EXPECT_GE(fromSend, -static_cast<int32_t>(kSlackMs)) << "arrived while it was sent";
        EXPECT_LE(fromSend, static_cast<int32_t>(xqj::msSince(after, before) + kSlackMs)) << "arrived while it was sent";
        EXPECT_GE(xqj::msBetween(packets[i].arrivedAt, packets[i].readAt), kHeldMs - kSlackMs)
            << "read after the worker was held";
    }
    EXPECT_TRUE(zuv::test::WaitUntil([&] { return socket->behindMs(xqj::getTimeMs()) == 0; }, 20000))
        << "caught up";
}

// Records which worker took each datagram. A datagram whose first byte is kCommand is not
// quick; one whose first byte is held waits inside until that byte is let go, or, for
// kUntilAnotherWorker, until another worker has taken one of the datagrams from the
// watchFrom() mark on. What came before the mark, such as a fixture's warm-up, does not count;
// what came after counts in whatever order the workers recorded it, as a worker called to the
// sockets may hand on its first datagram before the caller hands on the one that waits.
class WorkerReceiver : public xqj::TransmissionReceiveBase
{
public:
    static constexpr uint8_t kCommand = 0xC0;
    static constexpr uint8_t kUntilAnotherWorker = 0xA0;

    WorkerReceiver() : TransmissionReceiveBase(true, false) {}

    bool isQuick(const xqj::IncomingPacket& packet) const override { return packet.getData()[0] != kCommand; }
    void receivePacket(std::unique_ptr<xqj::IncomingPacket> packet) override
    {
        const uint8_t first = packet->getData()[0];
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock lock(mutex);
        takenBy.emplace_back(first, self);
        changed.notify_all();
        if (first == kUntilAnotherWorker)
            changed.wait_for(lock, 20s,
                             [&]
                             {
                                 return std::any_of(takenBy.begin() + static_cast<std::ptrdiff_t>(watchedFrom),
                                                    takenBy.end(),
                                                    [&](const auto& taken) { return taken.second != self; });
                             });
        else
            changed.wait_for(lock, 20s, [&] { return !held.contains(first); });
    }
    void removeClient(uint16_t) override {}
    void sendPacket(std::unique_ptr<xqj::OutgoingPacket>) override {}

    bool waitForCount(size_t n) { return waitFor(mutex, changed, [&] { return takenBy.size() >= n; }); }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return takenBy.size();
    }
    void hold(uint8_t first)
    {
        std::lock_guard lock(mutex);
        held.insert(first);
    }
    void watchFrom(size_t n)
    {
        std::lock_guard lock(mutex);
        watchedFrom = n;
    }
    void letGo(uint8_t first)
    {
        std::lock_guard lock(mutex);
        held.erase(first);
        changed.notify_all();
    }
    // The workers that took the datagrams from the n-th on.
    std::set<std::thread::id> workersFrom(size_t n)
    {
        std::lock_guard lock(mutex);
        std::set<std::thread::id> workers;
        for (size_t i = n; i < takenBy.size(); ++i)
            workers.insert(takenBy[i].second);
        return workers;
    }

    std::mutex mutex; // guards the fields below
    std::condition_variable changed;
    std::vector<std::pair<uint8_t, std::thread::id>> takenBy;
    std::set<uint8_t> held;
    size_t watchedFrom = 0;
};

// A pool of several workers with one socket: datagrams one at a time until only one worker is
// left waiting at the sockets (each datagram stands one more by).
struct QuietPool
{
    static constexpr uint64_t kWorkers = 4;

    QuietPool() : server(kWorkers, nullptr, nullptr)
    {
        id = server.addSocket(&receiver, "127.0.0.1", 0, false);
        port = server.getLocalPort(id);
        for (uint8_t i = 1; i <= kWorkers; ++i)
        {
            peer.sendTo(port, {i});
            EXPECT_TRUE(receiver.waitForCount(i));
        }
    }

    WorkerReceiver receiver; // before the server: it outlives the workers that may be inside it
    UDPServer server;
    Peer peer;
    int32_t id = 0;
    uint16_t port = 0;
};

// What comes while the worker at the sockets is inside a quick receiver waits for it and is
// taken by it, without waking another.
TEST(UDPServer, DatagramsThatComeWhileTheWorkerIsBusyAreTakenByItInOneGo)
{
    QuietPool pool;
    const size_t before = pool.receiver.count();
    pool.receiver.hold(0x10);
    pool.peer.sendTo(pool.port, {0x10});
    ASSERT_TRUE(pool.receiver.waitForCount(before + 1));
    for (uint8_t i = 0x11; i <= 0x15; ++i)
        pool.peer.sendTo(pool.port, {i});
    pool.receiver.letGo(0x10);
    ASSERT_TRUE(pool.receiver.waitForCount(before + 6));
    EXPECT_EQ(pool.receiver.workersFrom(before).size(), 1U);
}

// A datagram that is not quick goes in only once another worker waits at the sockets: voice
// never waits behind a command, however long the command holds its worker.
TEST(UDPServer, WhileACommandHoldsItsWorkerAnotherTakesTheDatagrams)
{
    QuietPool pool;
    const size_t before = pool.receiver.count();
    pool.receiver.hold(WorkerReceiver::kCommand);
    pool.peer.sendTo(pool.port, {WorkerReceiver::kCommand});
    ASSERT_TRUE(pool.receiver.waitForCount(before + 1));
    for (uint8_t i = 0x21; i <= 0x23; ++i)
        pool.peer.sendTo(pool.port, {i});
    // Taken while the command still holds its worker.
    EXPECT_TRUE(pool.receiver.waitForCount(before + 4));
    pool.receiver.letGo(WorkerReceiver::kCommand);
    EXPECT_EQ(pool.receiver.workersFrom(before).size(), 2U);
}

// In the datagrams one call takes, the quick ones go in before a command: an acknowledgement
// never waits behind a key agreement or a lock, even where one worker is all there is.
TEST(UDPServer, AcknowledgementsTakenWithACommandGoInBeforeIt)
{
    WorkerReceiver receiver;
    UDPServer server(1, nullptr, nullptr);
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    const uint16_t port = server.getLocalPort(id);
    Peer peer;
    receiver.hold(0x10);
    peer.sendTo(port, {0x10});
    ASSERT_TRUE(receiver.waitForCount(1));
    // The worker is held: the command and two quick datagrams behind it are taken in one call.
    receiver.hold(WorkerReceiver::kCommand);
    peer.sendTo(port, {WorkerReceiver::kCommand});
    peer.sendTo(port, {0x21});
    peer.sendTo(port, {0x22});
    receiver.letGo(0x10);
    EXPECT_TRUE(receiver.waitForCount(4)) << "taken while the command still holds the one worker";
    receiver.letGo(WorkerReceiver::kCommand);
    std::lock_guard lock(receiver.mutex);
    ASSERT_EQ(receiver.takenBy.size(), 4U);
    EXPECT_EQ(receiver.takenBy[1].first, 0x21);
    EXPECT_EQ(receiver.takenBy[2].first, 0x22);
    EXPECT_EQ(receiver.takenBy[3].first, WorkerReceiver::kCommand);
}

// A call that comes back full calls another worker to the sockets: more may be waiting than one
// worker keeps up with.
TEST(UDPServer, AFullCallBringsAnotherWorkerToTheSockets)
{
    QuietPool pool;
    const size_t before = pool.receiver.count();
    // The worker is held while two calls' worth queue behind it; the first of them holds it
    // again until another worker has taken a datagram.
    pool.receiver.hold(0x30);
    pool.peer.sendTo(pool.port, {0x30});
    ASSERT_TRUE(pool.receiver.waitForCount(before + 1));
    pool.receiver.watchFrom(before + 1);
    pool.peer.sendTo(pool.port, {WorkerReceiver::kUntilAnotherWorker});
    for (uint8_t i = 1; i < 2 * UDPServer::RECEIVE_BATCH; ++i)
        pool.peer.sendTo(pool.port, {static_cast<uint8_t>(0x40 + i)});
    pool.receiver.letGo(0x30);
    ASSERT_TRUE(pool.receiver.waitForCount(before + 1 + 2 * UDPServer::RECEIVE_BATCH));
    EXPECT_GE(pool.receiver.workersFrom(before).size(), 2U);
}

// However the workers' comings and goings fall, one of them always stays at the sockets: rounds
// of bursts from several peers, each taken in full before the next, with now and then a command.
TEST(UDPServer, WorkersNeverAllStandByWhileDatagramsCome)
{
    constexpr int kRounds = 2000;
    constexpr int kPeers = 4;
    // 1 to 12 datagrams from each peer in a round; every seventh round one of them a command.
    const auto burst = [](int round, int p) { return 1 + (round * 5 + p * 3) % 12; };
    WorkerReceiver receiver;
    UDPServer server(5, nullptr, nullptr);
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    const uint16_t port = server.getLocalPort(id);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int p = 0; p < kPeers; ++p)
        peers.push_back(std::make_unique<Peer>());
    // The peers send a round's bursts together, each from a thread of its own that lasts the
    // test: a thread started for every burst took most of the test's time to start.
    std::atomic<int> round{0};
    std::atomic<bool> stop{false};
    std::barrier start(kPeers + 1);
    std::vector<std::jthread> senders;
    for (int p = 0; p < kPeers; ++p)
        senders.emplace_back(
            [&, p]
            {
                for (start.arrive_and_wait(); !stop; start.arrive_and_wait())
                {
                    const int r = round.load();
                    for (int k = 0; k < burst(r, p); ++k)
                        peers[static_cast<size_t>(p)]->sendTo(
                            port, {static_cast<uint8_t>(r % 7 == 0 && k == 0 ? WorkerReceiver::kCommand : 1)});
                }
            });
    size_t sent = 0;
    for (int r = 0; r < kRounds; ++r)
    {
        round = r;
        start.arrive_and_wait();
        for (int p = 0; p < kPeers; ++p)
            sent += static_cast<size_t>(burst(r, p));
        // Every datagram of the round taken: the senders are back at the start.
        if (!receiver.waitForCount(sent))
        {
            ADD_FAILURE() << "round " << r << ": " << receiver.count() << " of " << sent;
            break;
        }
    }
    stop = true;
    start.arrive_and_wait();
}

TEST(UDPServer, ConcurrentFirstSocketsStartThePoolOnce)
{
    constexpr int kThreads = 8;
    constexpr uint64_t kPool = 3;
    RecordingReceiver receiver;
    UDPServer server(kPool, nullptr, nullptr);
    std::latch start(kThreads);
    std::vector<int32_t> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                start.arrive_and_wait();
                ids[i] = server.addSocket(&receiver, "127.0.0.1", 0, false);
            });
    }
    for (auto& t : threads)
        t.join();
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(ids[i], i + 1);

    std::vector<uint32_t> workers;
    server.getWorkerThreadIDs(workers);
    EXPECT_EQ(workers.size(), kPool);
    EXPECT_EQ(std::set<uint32_t>(workers.begin(), workers.end()).size(), kPool);

    // Every socket delivers, and the pool outlives its sockets with the same threads.
    Peer peer;
    for (int id = 1; id <= kThreads; ++id)
        peer.sendTo(server.getLocalPort(id), {static_cast<uint8_t>(id)});
    ASSERT_TRUE(receiver.waitForCount(kThreads));
    server.removeReceiver(&receiver);
    ASSERT_EQ(server.addSocket(&receiver, "127.0.0.1", 0, false), 1);
    std::vector<uint32_t> after;
    server.getWorkerThreadIDs(after);
    EXPECT_EQ(after, workers);
}

TEST(UDPServer, RemoveReceiverWaitsForTheReceiverToLeave)
{
    RecordingReceiver receiver;
    UDPServer server(2, nullptr, nullptr);
    receiver.gated = true;
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    const uint16_t port = server.getLocalPort(id);
    const auto socketData = server.getSocketData(id);
    Peer peer;
    peer.sendTo(port, {42});
    ASSERT_TRUE(waitFor(receiver.mutex, receiver.changed, [&] { return receiver.inside == 1; }));

    std::atomic<int> leftWhenRemoved{-1};
    std::thread remover(
        [&]
        {
            server.removeReceiver(&receiver);
            std::lock_guard lock(receiver.mutex);
            leftWhenRemoved = receiver.left;
        });
    // The socket closes first; only then is the receiver let go, so a remover that did not wait
    // would have returned by now.
    ASSERT_TRUE(zuv::test::WaitUntil([&] { return !socketData->isOpen(); }, 20000));
    EXPECT_EQ(leftWhenRemoved.load(), -1);
    receiver.open();
    remover.join();
    EXPECT_EQ(leftWhenRemoved.load(), 1);

    // Nothing reaches the receiver any more, and its port is free again.
    EXPECT_TRUE(canBind("127.0.0.1", port));
    EXPECT_EQ(receiver.snapshot().size(), 1U);
}

TEST(UDPServer, SendsFromManyThreadsDuringARemovalGoOutOrFailQuietly)
{
    constexpr int kThreads = 8;
    constexpr int kSends = 300;
    RecordingReceiver receiver;
    UDPServer server(2, nullptr, nullptr);
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    const auto socketData = server.getSocketData(id);
    Peer sink;
    const xqj::SocketAddress destination = sink.address();

    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                start.arrive_and_wait();
                for (int i = 0; i < kSends; ++i)
                    server.send(packetOf(20), socketData.get(), destination);
            });
    }
    start.arrive_and_wait();
    server.removeReceiver(&receiver);
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(socketData->isOpen());
    EXPECT_FALSE(socketData->sendTo(reinterpret_cast<const uint8_t*>("x"), 1, destination));

    // Whatever went out arrived whole.
    sink.socket().non_blocking(true);
    std::vector<uint8_t> buffer(64);
    udp::endpoint from;
    boost::system::error_code error;
    while (true)
    {
        const size_t n = sink.socket().receive_from(boost::asio::buffer(buffer), from, 0, error);
        if (error)
            break;
        EXPECT_EQ(n, 31U);
    }
}

// Out of descriptors for the workers' readiness sets, the first socket is refused and kept
// nowhere: its id is not spent, its port is free, and the next attempt starts the pool.
TEST(UDPServer, ASocketTheWorkersCannotWatchIsNotKept)
{
    RecordingReceiver receiver;
    UDPServer server(2, nullptr, nullptr);
    // Every kind of object the refused call meets is met once before the tight limit below: a
    // sanitizer that checks a kind the first time it sees one needs descriptors of its own.
    {
        RecordingReceiver other;
        UDPServer warm(2, nullptr, nullptr);
        ASSERT_EQ(warm.addSocket(&other, "127.0.0.1", 0, false), 1);
        try
        {
            throw std::runtime_error("warm");
        }
        catch (const std::exception&)
        {
        }
    }
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Room for the socket alone: the lowest free descriptor is the last one allowed.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int32_t refused = server.addSocket(&receiver, "127.0.0.1", 0, false);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(server.getSocketData(1), nullptr);

    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    ASSERT_EQ(id, 1);
    Peer peer;
    peer.sendTo(server.getLocalPort(id), {7});
    ASSERT_TRUE(receiver.waitForCount(1));
}

TEST(UDPServer, DestructionWithSocketsBoundAndTrafficArriving)
{
    RecordingReceiver a;
    RecordingReceiver b;
    std::shared_ptr<xqj::SocketData> kept;
    std::atomic<bool> stop{false};
    Peer peer;
    std::thread blaster;
    {
        UDPServer server(4, nullptr, nullptr);
        const uint16_t portA = server.getLocalPort(server.addSocket(&a, "127.0.0.1", 0, false));
        const uint16_t portB = server.getLocalPort(server.addSocket(&b, "127.0.0.1", 0, false));
        kept = server.getSocketData(1);
        blaster = std::thread(
            [&stop, &peer, portA, portB]
            {
                const uint8_t bytes[] = {1, 2, 3};
                const auto loopback = boost::asio::ip::make_address("127.0.0.1");
                boost::system::error_code ignored;
                while (!stop)
                {
                    peer.socket().send_to(boost::asio::buffer(bytes), udp::endpoint(loopback, portA), 0,
                                          ignored);
                    peer.socket().send_to(boost::asio::buffer(bytes), udp::endpoint(loopback, portB), 0,
                                          ignored);
                }
            });
        ASSERT_TRUE(a.waitForCount(10));
        ASSERT_TRUE(b.waitForCount(10));
    }
    const size_t countAfter = a.snapshot().size() + b.snapshot().size();
    stop = true;
    blaster.join();
    // The socket record outlives the server, closed.
    EXPECT_FALSE(kept->isOpen());
    EXPECT_EQ(a.snapshot().size() + b.snapshot().size(), countAfter);
}

// The host's hooks: XOR on the way in and out; by the first byte received, a hook that
// points elsewhere ('R'), one that drops ('D') and one that claims too much ('B').
char g_Replacement[4] = {'r', 'e', 'p', 'l'};

void decryptHook(char** data, uint32_t* size)
{
    switch ((*data)[0])
    {
    case 'R':
        *data = g_Replacement;
        *size = sizeof g_Replacement;
        break;
    case 'D':
        *data = nullptr;
        break;
    case 'B':
        *size = 1025;
        break;
    default:
        for (uint32_t i = 0; i < *size; ++i)
            (*data)[i] ^= 0x5A;
        break;
    }
}

void encryptHook(char** data, uint32_t* size)
{
    for (uint32_t i = 0; i < *size; ++i)
        (*data)[i] ^= static_cast<char>(0xA5);
}

TEST(UDPServer, ABatchGoesOutInOrderPastDatagramsTheSystemRefuses)
{
    RecordingReceiver receiver;
    UDPServer server(1, nullptr, nullptr);
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    Peer first, second;
    for (Peer* peer : {&first, &second})
        ASSERT_TRUE(peer->boundReceives());
    const xqj::SocketAddress addresses[] = {first.address(), second.address()};
    xqj::SocketAddress portZero = first.address(); // refused by the system
    portZero[2] = portZero[3] = 0;
    const xqj::SocketAddress noFamily{}; // not even tried

    // More than one system call's worth, with refused ones first, last and on either side of the
    // boundary between two calls.
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<xqj::OutgoingDatagram> batch;
    std::vector<std::vector<uint8_t>> expected[2];
    for (uint8_t i = 0; i < 140; ++i)
        bytes.push_back(bytesOf(20 + i % 7, i));
    for (uint8_t i = 0; i < 140; ++i)
    {
        const bool refused = i == 0 || i == 63 || i == 64 || i == 139;
        const xqj::SocketAddress* destination =
            refused ? (i % 2 == 0 ? &portZero : &noFamily) : &addresses[i % 2];
        batch.push_back({bytes[i].data(), static_cast<uint32_t>(bytes[i].size()), destination});
        if (!refused)
            expected[i % 2].push_back(bytes[i]);
    }
    server.sendDatagrams(server.getSocketData(id).get(), batch);

    Peer* peers[] = {&first, &second};
    for (int p = 0; p < 2; ++p)
        for (const auto& datagram : expected[p])
            ASSERT_EQ(peers[p]->receive(), datagram) << "peer " << p;
}

// A burst (a full-second pass's pings) goes out in order from the worker that waits on the only
// socket, and the answers that come while it goes out are each delivered: a peer answers every
// datagram at once, as a client answers a ping.
TEST(UDPServer, ABurstGoesOutInOrderAndEveryAnswerDuringItIsDelivered)
{
    RecordingReceiver receiver;
    UDPServer server(2, nullptr, nullptr);
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    const uint16_t port = server.getLocalPort(id);
    Peer peer;
    ASSERT_TRUE(peer.boundReceives());
    const xqj::SocketAddress address = peer.address();
    // Several of the worker's calls' worth, within what the peer's receive buffer holds.
    const size_t count = 2 * UDPServer::BURST_BATCH + 3;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<xqj::OutgoingDatagram> burst;
    for (size_t i = 0; i < count; ++i)
        bytes.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7});
    for (const auto& datagram : bytes)
        burst.push_back({datagram.data(), static_cast<uint32_t>(datagram.size()), &address});
    std::vector<std::vector<uint8_t>> echoed;
    std::thread echo(
        [&]
        {
            // A datagram that never comes ends the loop at the receive's bound: the comparison
            // below fails.
            for (size_t i = 0; i < count; ++i)
            {
                std::vector<uint8_t> datagram(64);
                const ssize_t n = ::recv(peer.socket().native_handle(), datagram.data(), datagram.size(), 0);
                if (n <= 0)
                    return;
                datagram.resize(static_cast<size_t>(n));
                echoed.push_back(datagram);
                peer.sendTo(port, datagram);
            }
        });
    server.sendBurst(server.getSocketData(id).get(), burst);
    echo.join();
    EXPECT_EQ(echoed, bytes);
    ASSERT_TRUE(receiver.waitForCount(count));
    std::vector<std::vector<uint8_t>> delivered;
    for (const Received& r : receiver.snapshot())
        delivered.push_back(r.bytes);
    EXPECT_THAT(delivered, ::testing::UnorderedElementsAreArray(bytes));
}

// With every worker held inside its receiver, no worker takes a burst up: the caller (the timer,
// which must go on with its resends) sends it itself soon after, and is not held.
TEST(UDPServer, ABurstNoWorkerTakesUpGoesOutFromTheCaller)
{
    RecordingReceiver receiver;
    UDPServer server(1, nullptr, nullptr);
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    Peer peer;
    ASSERT_TRUE(peer.boundReceives());
    {
        std::lock_guard lock(receiver.mutex);
        receiver.gated = true;
    }
    peer.sendTo(server.getLocalPort(id), {1});
    ASSERT_TRUE(waitFor(receiver.mutex, receiver.changed, [&] { return receiver.inside == 1; }));

    const xqj::SocketAddress address = peer.address();
    const std::vector<std::vector<uint8_t>> bytes{{1, 2}, {3, 4}, {5, 6}};
    std::vector<xqj::OutgoingDatagram> burst;
    for (const auto& datagram : bytes)
        burst.push_back({datagram.data(), static_cast<uint32_t>(datagram.size()), &address});
    auto sent = std::async(std::launch::async,
                           [&] { server.sendBurst(server.getSocketData(id).get(), burst); });
    const bool returned = sent.wait_for(10s) == std::future_status::ready;
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 0; returned && i < bytes.size(); ++i)
    {
        std::vector<uint8_t> datagram(64);
        const ssize_t n = ::recv(peer.socket().native_handle(), datagram.data(), datagram.size(), 0);
        if (n <= 0)
            break;
        datagram.resize(static_cast<size_t>(n));
        got.push_back(datagram);
    }
    receiver.open();
    sent.wait();
    ASSERT_TRUE(returned) << "the caller waited for a worker that was held";
    EXPECT_EQ(got, bytes);
}

TEST(UDPServer, HostHooksTransformBothWays)
{
    RecordingReceiver receiver;
    UDPServer server(1, decryptHook, encryptHook);
    const int32_t id = server.addSocket(&receiver, "127.0.0.1", 0, false);
    const uint16_t port = server.getLocalPort(id);
    Peer peer;

    peer.sendTo(port, {0x00, 0x5A, 0xFF});
    ASSERT_TRUE(receiver.waitForCount(1));
    EXPECT_EQ(receiver.snapshot()[0].bytes, (std::vector<uint8_t>{0x5A, 0x00, 0xA5}));

    peer.sendTo(port, {'D'});
    peer.sendTo(port, {'B', 0});
    peer.sendTo(port, {'R'});
    ASSERT_TRUE(receiver.waitForCount(2));
    EXPECT_EQ(receiver.snapshot().size(), 2U);
    EXPECT_EQ(receiver.snapshot()[1].bytes, (std::vector<uint8_t>{'r', 'e', 'p', 'l'}));

    auto packet = std::make_unique<xqj::OutgoingPacket>(2, true);
    std::vector<uint8_t> expected(packet->getData(), packet->getData() + packet->getPacketSize());
    for (auto& byte : expected)
        byte ^= 0xA5;
    server.send(std::move(packet), server.getSocketData(id).get(), peer.address());
    EXPECT_EQ(peer.receive(), expected);

    // A batch takes the hook too, datagram by datagram.
    const std::vector<uint8_t> plain = bytesOf(15, 3);
    const xqj::SocketAddress destination = peer.address();
    const xqj::OutgoingDatagram batch[] = {{plain.data(), static_cast<uint32_t>(plain.size()), &destination}};
    server.sendDatagrams(server.getSocketData(id).get(), batch);
    expected = plain;
    for (auto& byte : expected)
        byte ^= 0xA5;
    EXPECT_EQ(peer.receive(), expected);
}

} // namespace
