// Relay throughput, loss and round trip over loopback, each beside the same senders
// talking to each other directly in the same run.
//
// N players log in through the client protocol and synchronise. Each then sends
// 64-byte IPX datagrams (header included; the payload carries the sender and a
// sequence number, in the sender's byte order) as fast as it can while at most 8 of its datagrams are
// unanswered (not yet received by their recipients). Unicast: player i sends to
// player i+1. Broadcast: every player to all the others; what is counted is the
// deliveries (one copy received). The direct run uses the same sender and receiver
// threads on sockets of their own that send to each other (a broadcast as one copy
// per recipient). A copy that does not come within a while is written off, which
// opens the sender's window again; what never came is reported as lost.
// Round trip: player 1 sends to player 2 (or to all), player 2 answers player 1; the
// two players and the rest of the process run on cores apart (see RoundTripCores).
//
// Usage: bench_relay_bench [seconds per run, default 2] [round trips, default 2000] [N...]
// The relay's tuning can be set for a run in the environment: RELAY_SEND_THREADS,
// RELAY_RECEIVE_BATCH, RELAY_SPIN_US and RELAY_GATHER_US (unset: the defaults for the
// cores it may use). RELAY_RTT_UNPINNED=1 leaves the round trips' threads where the
// system puts them. The throughput runs take no member budget.
// Then the bystanders' table: two players of one room exchange 200 datagrams/s while a
// member of another room of 8 floods 512-byte broadcasts, under the default budget and
// with no limit; their loss and latency beside a run without the flood, and where the
// kernel dropped datagrams. RELAY_BYSTANDERS_ONLY=1 runs this table alone,
// RELAY_BYSTANDER_RUNS=n runs it n times and adds each line's median and range.
// Build it in Release; the table is meant for the machine load printed beside it.

#include "tests/support/LoopbackSockets.h"
#include "tests/support/RelayServerFixture.h"
#include "zuvserver/foundation/ByteOrder.h"
#include "zuvserver/foundation/DatagramBatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/sock_diag.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace zuv;
using namespace zuv::test;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr size_t DatagramSize = 64;
constexpr int64_t Window = 8;
constexpr uint16_t PingMarker = 0xFFFF;
constexpr int GeneratorBufferBytes = 8 << 20;
constexpr auto WriteOffAfter = std::chrono::milliseconds(50);

// What the kernel tells of a socket's receive queue: the bytes it holds now and the
// datagrams it dropped at a full queue since the socket was made (-1 each when unknown).
struct TQueueInfo
{
    int64_t queuedBytes = -1;
    int64_t drops = -1;
};

TQueueInfo QueueInfo(TBaseSocket& socket)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(socket.Handle(), SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
        length <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return {};
    return {info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_DROPS]};
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// How one player sends and receives in a run: through the relay on its synchronised
// socket, or directly on a socket of its own.
struct TPlayerWire
{
    TUdpSocket* socket = nullptr;
    bool viaRelay = false;
    std::vector<sockaddr_in> direct[2]; // [broadcast]: the direct destinations
    std::vector<uint8_t> datagram[2];   // [broadcast]: the bytes it sends
    std::vector<uint8_t> answer;        // the round trip's answer to player 1

    void Send(bool broadcast, const std::vector<uint8_t>& bytes)
    {
        if (viaRelay)
            socket->SendBuf(bytes.data(), static_cast<int>(bytes.size()));
        else
            for (const sockaddr_in& to : direct[broadcast])
                socket->SendTo(bytes.data(), static_cast<int>(bytes.size()), to);
    }
};

struct alignas(64) TSender
{
    std::atomic<int64_t> sent{0};      // datagrams
    std::atomic<int64_t> delivered{0}; // copies received
    std::atomic<int64_t> writtenOff{0};
    std::atomic<bool> waiting{false};
    std::mutex lock; // guards nothing but the wait
    std::condition_variable wake;
    int64_t fanOut = 1;

    [[nodiscard]] int64_t Outstanding() const { return sent * fanOut - delivered - writtenOff; }
};

struct TRunResult
{
    double perSecond = 0;
    int64_t lost = 0;
    int64_t reordered = 0;
};

int FromEnvironment(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

std::vector<uint8_t> Payload(uint16_t sender)
{
    std::vector<uint8_t> payload(DatagramSize - IPXHeaderSize, 0xAB);
    PutBE16(payload.data(), sender);
    return payload;
}

TRunResult Throughput(std::vector<TPlayerWire>& wires, bool broadcast, double seconds)
{
    const size_t n = wires.size();
    std::vector<TSender> senders(n);
    for (auto& s : senders)
        s.fanOut = broadcast ? static_cast<int64_t>(n - 1) : 1;
    std::atomic<bool> sending{true};
    std::atomic<bool> receiving{true};
    std::atomic<int64_t> reordered{0};

    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i)
        threads.emplace_back(
            [&, i]
            {
                std::vector<int64_t> last(n, 0);
                uint8_t buf[2048];
                int64_t outOfOrder = 0;
                while (receiving)
                {
                    bool readable = false;
                    if (!wires[i].socket->Select(&readable, nullptr, nullptr, 20) || !readable)
                        continue;
                    for (;;)
                    {
                        const int got = wires[i].socket->ReceiveBuf(buf, sizeof buf, MSG_DONTWAIT);
                        if (got < 0)
                            break;
                        if (got < static_cast<int>(IPXHeaderSize) + 10)
                            continue;
                        const uint16_t from = GetBE16(buf + IPXHeaderSize);
                        if (from >= n)
                            continue; // a round trip's late datagram
                        int64_t seq;
                        std::memcpy(&seq, buf + IPXHeaderSize + 2, sizeof seq);
                        if (seq <= last[from])
                            ++outOfOrder;
                        else
                            last[from] = seq;
                        TSender& s = senders[from];
                        ++s.delivered;
                        if (s.waiting && s.Outstanding() < Window * s.fanOut)
                        {
                            std::lock_guard lock(s.lock);
                            s.wake.notify_one();
                        }
                    }
                }
                reordered += outOfOrder;
            });
    std::vector<std::thread> senderThreads;
    for (size_t i = 0; i < n; ++i)
        senderThreads.emplace_back(
            [&, i]
            {
                TSender& s = senders[i];
                std::vector<uint8_t> bytes = wires[i].datagram[broadcast];
                const int64_t window = Window * s.fanOut;
                while (sending)
                {
                    if (s.Outstanding() >= window)
                    {
                        std::unique_lock lock(s.lock);
                        s.waiting = true;
                        const bool moved = s.wake.wait_for(
                            lock, WriteOffAfter, [&] { return s.Outstanding() < window || !sending; });
                        s.waiting = false;
                        if (!moved)
                            s.writtenOff += s.Outstanding();
                        continue;
                    }
                    const int64_t seq = ++s.sent;
                    std::memcpy(bytes.data() + IPXHeaderSize + 2, &seq, sizeof seq);
                    wires[i].Send(broadcast, bytes);
                }
            });

    const auto total = [&]
    {
        int64_t sum = 0;
        for (auto& s : senders)
            sum += s.delivered;
        return sum;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // warm up
    const int64_t before = total();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int64_t after = total();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    sending = false;
    for (auto& s : senders)
    {
        std::lock_guard lock(s.lock);
        s.wake.notify_all();
    }
    for (auto& t : senderThreads)
        t.join();
    // What is still on its way: until everything came, or nothing more came for a while.
    int64_t expected = 0;
    for (auto& s : senders)
        expected += s.sent * s.fanOut;
    int64_t seen = total();
    for (int quiet = 0; seen < expected && quiet < 10;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t now = total();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    receiving = false;
    for (auto& t : threads)
        t.join();
    return {static_cast<double>(after - before) / elapsed, expected - total(), reordered.load()};
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Where the round trips run: two players and a relay are three machines. Left to
// itself, the system would often run both ends of a direct round trip on one core (a
// hand-over no real pair of players has) or the relay's thread beside one end. So each
// player gets cores of its own (two each from 6 cores on, one each below) and every
// other thread of the process, the relay's among them, the remaining ones, in the
// relay's run and the direct one alike, for the round trips only. With fewer than 4
// cores only the players are kept apart.
struct TRoundTripCores
{
    bool pinned = false;
    bool relayApart = false;
    cpu_set_t first{}, second{}, relay{};
    std::string text;
};

std::string CoreList(const cpu_set_t& set)
{
    std::string text;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set))
            text.append(text.empty() ? "" : ",").append(std::to_string(i));
    return text;
}

TRoundTripCores RoundTripCores()
{
    TRoundTripCores cores;
    cpu_set_t all;
    CPU_ZERO(&all);
    if (FromEnvironment("RELAY_RTT_UNPINNED", 0) != 0 || sched_getaffinity(0, sizeof all, &all) != 0)
        return cores;
    std::vector<int> usable;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &all))
            usable.push_back(i);
    if (usable.size() < 2)
        return cores;
    const size_t each = usable.size() >= 6 ? 2 : 1;
    cores.pinned = true;
    cores.relayApart = usable.size() >= 4;
    cores.relay = all;
    CPU_ZERO(&cores.first);
    CPU_ZERO(&cores.second);
    for (size_t i = 0; i < each; ++i)
    {
        CPU_SET(usable[usable.size() - 2 * each + i], &cores.first);
        CPU_SET(usable[usable.size() - each + i], &cores.second);
        if (cores.relayApart)
        {
            CPU_CLR(usable[usable.size() - 2 * each + i], &cores.relay);
            CPU_CLR(usable[usable.size() - each + i], &cores.relay);
        }
    }
    cores.text = "player 1 on cores " + CoreList(cores.first) + ", player 2 on " + CoreList(cores.second) +
                 ", the relay and every other thread on " + CoreList(cores.relay);
    return cores;
}

// While it lives, the calling thread runs on the given cores (nothing when not pinned).
class TPinnedThread
{
public:
    TPinnedThread(bool pinned, const cpu_set_t& cores)
    {
        if (!pinned || pthread_getaffinity_np(pthread_self(), sizeof FBefore, &FBefore) != 0)
            return;
        FPinned = pthread_setaffinity_np(pthread_self(), sizeof cores, &cores) == 0;
    }
    ~TPinnedThread()
    {
        if (FPinned)
            pthread_setaffinity_np(pthread_self(), sizeof FBefore, &FBefore);
    }
    TPinnedThread(const TPinnedThread&) = delete;
    TPinnedThread& operator=(const TPinnedThread&) = delete;

private:
    cpu_set_t FBefore{};
    bool FPinned = false;
};

// While it lives, every other thread of the process that runs now (the relay's, the
// players' helpers) runs on the given cores; each gets its own cores back at the end.
class TOtherThreadsOn
{
public:
    TOtherThreadsOn(bool apart, const cpu_set_t& cores)
    {
        if (!apart)
            return;
        const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
        {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
            cpu_set_t before;
            if (tid == self || sched_getaffinity(tid, sizeof before, &before) != 0)
                continue;
            if (sched_setaffinity(tid, sizeof cores, &cores) == 0)
                FBefore.emplace_back(tid, before);
        }
    }
    ~TOtherThreadsOn()
    {
        for (const auto& [tid, before] : FBefore)
            sched_setaffinity(tid, sizeof before, &before);
    }
    TOtherThreadsOn(const TOtherThreadsOn&) = delete;
    TOtherThreadsOn& operator=(const TOtherThreadsOn&) = delete;

private:
    std::vector<std::pair<pid_t, cpu_set_t>> FBefore;
};

// Round trips in microseconds: player 1 sends (to player 2 or to all), player 2
// answers player 1.
double RoundTrip(std::vector<TPlayerWire>& wires, bool broadcast, int count, const TRoundTripCores& cores)
{
    std::atomic<bool> stop{false};
    const TOtherThreadsOn others(cores.relayApart, cores.relay);
    const TPinnedThread pinned(cores.pinned, cores.first);
    std::thread echo(
        [&]
        {
            const TPinnedThread echoPinned(cores.pinned, cores.second);
            uint8_t buf[2048];
            while (!stop)
            {
                bool readable = false;
                if (wires[1].socket->Select(&readable, nullptr, nullptr, 20) && readable &&
                    wires[1].socket->ReceiveBuf(buf, sizeof buf) > 0)
                {
                    if (wires[1].viaRelay)
                        wires[1].socket->SendBuf(wires[1].answer.data(),
                                                 static_cast<int>(wires[1].answer.size()));
                    else
                        wires[1].socket->SendTo(wires[1].answer.data(),
                                                static_cast<int>(wires[1].answer.size()),
                                                wires[1].direct[0].front());
                }
            }
        });
    std::vector<uint8_t> ping = wires[0].datagram[broadcast];
    PutBE16(ping.data() + IPXHeaderSize, PingMarker);
    std::vector<double> samples;
    uint8_t buf[2048];
    for (int i = 0; i < count; ++i)
    {
        const auto t0 = Clock::now();
        wires[0].Send(broadcast, ping);
        bool readable = false;
        if (wires[0].socket->Select(&readable, nullptr, nullptr, 1000) && readable &&
            wires[0].socket->ReceiveBuf(buf, sizeof buf) > 0)
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    stop = true;
    echo.join();
    // Broadcast copies to the other players are left for the next run's receivers,
    // which skip them by their marker.
    return Median(samples);
}

// Two players of one room exchange 200 datagrams a second each way for seconds, while
// (with flood) a member of another room of 8 sends 512-byte broadcasts as fast as its
// socket lets it, under the given budget. What the bystanders lost and their latency:
// from the sender's clock just before its send to the kernel's time stamp of the
// datagram's arrival on the recipient's socket, so that a reading thread that the
// machine's load holds up (on a real network, the player's own machine) does not count
// as the relay's. After the sending ends, what is on its way gets up to 2 s to come.
struct TBystanderResult
{
    int64_t sent = 0;
    int64_t lost = 0;
    double medianUs = 0;
    double p99Us = 0;
    int64_t flooded = 0; // datagrams the flooder sent
    // Datagrams the kernel dropped at the relay socket's full queue and at the
    // bystanders' own sockets, and the most the relay socket held (sampled each ms).
    int64_t relayDrops = 0;
    int64_t bystanderDrops = 0;
    int64_t peakQueuedBytes = 0;
};

TBystanderResult Bystanders(const TRelayTuning& tuning, bool flood, double seconds)
{
    TBystanderResult result;
    TRelayServerFixture f;
    f.settings.MaxConnections = 64;
    f.settings.Relay = tuning;
    if (!f.Start())
        return result;
    std::vector<std::unique_ptr<TPlayerSimulator>> room;
    for (int i = 0; i < 8; ++i)
        room.push_back(f.JoinedPlayer("flood", i + 1, std::string("F").append(std::to_string(i + 1))));
    auto b1 = f.JoinedPlayer("quiet", 20, "B1");
    auto b2 = f.JoinedPlayer("quiet", 21, "B2");
    for (const auto& p : room)
        if (!p)
            return result;
    if (!b1 || !b2)
        return result;
    TUdpSocket& relaySocket = f.server->RelaySocket();
    const auto bystanderDrops = [&]
    { return QueueInfo(*b1->UdpSocket()).drops + QueueInfo(*b2->UdpSocket()).drops; };
    const int64_t relayDropsBefore = QueueInfo(relaySocket).drops;
    const int64_t bystanderDropsBefore = bystanderDrops();

    std::atomic<bool> stop{false};
    std::thread flooder;
    std::atomic<int64_t> flooded{0};
    if (flood)
        flooder = std::thread(
            [&]
            {
                TIPXNode all;
                all.fill(0xFF);
                const auto bytes = room[0]->IPXDatagram(all, std::vector<uint8_t>(512 - IPXHeaderSize, 0x55));
                while (!stop)
                    if (room[0]->UdpSocket()->SendBuf(bytes.data(), static_cast<int>(bytes.size())) > 0)
                        ++flooded;
            });

    std::mutex samplesLock; // guards samples
    std::vector<double> samples;
    std::atomic<int64_t> received{0};
    std::atomic<bool> reading{true};
    const auto reader = [&](TPlayerSimulator& p)
    {
        TUdpSocket& socket = *p.UdpSocket();
        StampArrivals(socket);
        std::vector<double> mine;
        uint8_t buf[2048];
        while (reading)
        {
            bool readable = false;
            if (!socket.Select(&readable, nullptr, nullptr, 20) || !readable)
                continue;
            for (;;)
            {
                int64_t arrivedNs = 0;
                const ssize_t got = ReceiveStamped(socket, buf, sizeof buf, arrivedNs);
                if (got < 0)
                    break;
                if (got < static_cast<ssize_t>(IPXHeaderSize + 8))
                    continue;
                int64_t sentNs = 0;
                std::memcpy(&sentNs, buf + IPXHeaderSize, 8);
                mine.push_back(static_cast<double>(arrivedNs - sentNs) / 1000.0);
                ++received;
            }
        }
        std::lock_guard lock(samplesLock);
        samples.insert(samples.end(), mine.begin(), mine.end());
    };
    std::thread r1(reader, std::ref(*b1)), r2(reader, std::ref(*b2));
    std::atomic<int64_t> peak{0};
    std::thread watch(
        [&]
        {
            while (reading)
            {
                peak = std::max(peak.load(), QueueInfo(relaySocket).queuedBytes);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    const auto start = Clock::now();
    const auto period = std::chrono::microseconds(5000);
    auto next = start;
    std::vector<uint8_t> payload(8);
    while (Clock::now() - start < std::chrono::duration<double>(seconds))
    {
        std::this_thread::sleep_until(next);
        next += period;
        for (const auto& pair : {std::make_pair(b1.get(), b2.get()), std::make_pair(b2.get(), b1.get())})
        {
            const int64_t nowNs = RealtimeNs();
            std::memcpy(payload.data(), &nowNs, 8);
            pair.first->SendIPX(pair.second->Node(), payload);
            ++result.sent;
        }
    }
    stop = true;
    if (flooder.joinable())
        flooder.join();
    for (int i = 0; i < 200 && received < result.sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reading = false;
    r1.join();
    r2.join();
    watch.join();
    result.lost = result.sent - received;
    result.flooded = flooded;
    result.relayDrops = QueueInfo(relaySocket).drops - relayDropsBefore;
    result.bystanderDrops = bystanderDrops() - bystanderDropsBefore;
    result.peakQueuedBytes = peak;
    std::sort(samples.begin(), samples.end());
    if (!samples.empty())
    {
        result.medianUs = samples[samples.size() / 2];
        result.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    room.clear();
    f.server->Stop();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;
    std::vector<int> sizes;
    for (int i = 3; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {2, 8, 32};

    TRelayTuning tuning;
    tuning.SendThreads = FromEnvironment("RELAY_SEND_THREADS", tuning.SendThreads);
    tuning.ReceiveBatch = FromEnvironment("RELAY_RECEIVE_BATCH", tuning.ReceiveBatch);
    tuning.ReceiveSpinMicroseconds = FromEnvironment("RELAY_SPIN_US", tuning.ReceiveSpinMicroseconds);
    tuning.ReceiveGatherMicroseconds = FromEnvironment("RELAY_GATHER_US", tuning.ReceiveGatherMicroseconds);
    const TRelayTuning used = ResolveRelayTuning(tuning, UsableCores());
    const TRoundTripCores rttCores = RoundTripCores();
    std::printf("cores %u, load average %s, %.1f s a run, window %lld, %zu-byte datagrams\n"
                "relay: %d sending threads, receive batch %d, spin %d us\n",
                UsableCores(), LoadAverage().c_str(), seconds, static_cast<long long>(Window), DatagramSize,
                used.SendThreads, used.ReceiveBatch, used.ReceiveSpinMicroseconds);
    std::printf("round trips: %s\n\n",
                rttCores.pinned ? rttCores.text.c_str() : "every thread where the system puts it");
    std::printf("%4s %-9s %12s %12s %6s %7s %7s %6s %10s %10s %6s\n", "N", "mode", "relay/s", "direct/s",
                "ratio", "lost", "(direct)", "reord", "rtt relay", "rtt direct", "x");

    // The throughput runs measure the relay itself: every sender sends as fast as it can,
    // which the members' budgets would cut.
    TRelayTuning unlimited = used;
    unlimited.MemberDatagramsPerSecond = 0;
    unlimited.MemberBytesPerSecond = 0;
    // RELAY_BYSTANDERS_ONLY=1 runs the bystanders' table alone.
    if (FromEnvironment("RELAY_BYSTANDERS_ONLY", 0) != 0)
        sizes.clear();
    for (int n : sizes)
    {
        TRelayServerFixture f;
        f.settings.MaxConnections = std::max(64, n);
        f.settings.HidePings = true;
        f.settings.Relay = unlimited;
        if (!f.Start())
        {
            std::fprintf(stderr, "relay server did not start\n");
            return 1;
        }
        std::vector<std::unique_ptr<TPlayerSimulator>> players;
        std::vector<std::unique_ptr<TUdpSocket>> directSockets;
        std::vector<TPlayerWire> relay(static_cast<size_t>(n)), direct(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
        {
            auto p = f.JoinedPlayer("bench", i + 1, std::string("P").append(std::to_string(i + 1)));
            if (!p)
            {
                std::fprintf(stderr, "player %d did not join\n", i + 1);
                return 1;
            }
            SetSocketBufferSizes(*p->UdpSocket(), GeneratorBufferBytes, 0);
            relay[i].socket = p->UdpSocket();
            relay[i].viaRelay = true;
            players.push_back(std::move(p));
            auto s = std::make_unique<TUdpSocket>();
            s->SetLocalHost("127.0.0.1");
            s->SetLocalPort("0");
            s->Open();
            SetSocketBufferSizes(*s, GeneratorBufferBytes, 0);
            direct[i].socket = s.get();
            directSockets.push_back(std::move(s));
        }
        TIPXNode all;
        all.fill(0xFF);
        for (int i = 0; i < n; ++i)
        {
            const auto payload = Payload(static_cast<uint16_t>(i));
            const int next = (i + 1) % n;
            relay[i].datagram[0] = players[i]->IPXDatagram(players[next]->Node(), payload);
            relay[i].datagram[1] = players[i]->IPXDatagram(all, payload);
            relay[i].answer = players[i]->IPXDatagram(players[0]->Node(), Payload(PingMarker));
            direct[i].datagram[0] = relay[i].datagram[0];
            direct[i].datagram[1] = relay[i].datagram[1];
            direct[i].answer = relay[i].answer;
            direct[i].direct[0] = {directSockets[next]->LocalAddr()};
            for (int j = 0; j < n; ++j)
                if (j != i)
                    direct[i].direct[1].push_back(directSockets[j]->LocalAddr());
        }
        // Player 2 answers player 1 directly.
        direct[1].direct[0] = {directSockets[0]->LocalAddr()};
        for (bool broadcast : {false, true})
        {
            const double rttRelay = RoundTrip(relay, broadcast, trips, rttCores);
            const double rttDirect = RoundTrip(direct, broadcast, trips, rttCores);
            const TRunResult viaRelay = Throughput(relay, broadcast, seconds);
            const TRunResult straight = Throughput(direct, broadcast, seconds);
            std::printf("%4d %-9s %12.0f %12.0f %6.2f %7lld %7lld %6lld %7.1f us %7.1f us %6.2f\n", n,
                        broadcast ? "broadcast" : "unicast", viaRelay.perSecond, straight.perSecond,
                        straight.perSecond > 0 ? viaRelay.perSecond / straight.perSecond : 0.0,
                        static_cast<long long>(viaRelay.lost), static_cast<long long>(straight.lost),
                        static_cast<long long>(viaRelay.reordered), rttRelay, rttDirect,
                        rttDirect > 0 ? rttRelay / rttDirect : 0.0);
            std::fflush(stdout);
        }
        players.clear();
        f.server->Stop();
    }
    const int bystanderRepeats = std::max(1, FromEnvironment("RELAY_BYSTANDER_RUNS", 1));
    std::printf("\nbystanders: 2 players exchanging 200 datagrams/s each way for %.1f s beside a room of 8, "
                "%d time(s)\n",
                seconds, bystanderRepeats);
    std::printf("%-30s %6s %6s %10s %10s %10s %8s %8s %9s\n", "flooding member", "sent", "lost", "median",
                "p99", "flood sent", "relay", "player", "peak KiB");
    const struct
    {
        const char* what;
        const TRelayTuning* tuning;
        bool flood;
    } bystanderRuns[] = {
        {"none", &used, false},
        {"512-byte broadcasts, budget", &used, true},
        {"512-byte broadcasts, no limit", &unlimited, true},
    };
    std::vector<std::vector<TBystanderResult>> bystanderResults(std::size(bystanderRuns));
    for (int repeat = 0; repeat < bystanderRepeats; ++repeat)
        for (size_t i = 0; i < std::size(bystanderRuns); ++i)
        {
            const auto& run = bystanderRuns[i];
            const TBystanderResult r = Bystanders(*run.tuning, run.flood, seconds);
            bystanderResults[i].push_back(r);
            std::printf("%-30s %6lld %6lld %7.1f us %7.1f us %10lld %8lld %8lld %9lld\n", run.what,
                        static_cast<long long>(r.sent), static_cast<long long>(r.lost), r.medianUs, r.p99Us,
                        static_cast<long long>(r.flooded), static_cast<long long>(r.relayDrops),
                        static_cast<long long>(r.bystanderDrops),
                        static_cast<long long>(r.peakQueuedBytes / 1024));
            std::fflush(stdout);
        }
    if (bystanderRepeats > 1)
    {
        std::printf("median [lowest-highest] of %d runs:\n", bystanderRepeats);
        const auto spread = [](std::vector<double> v, const char* format)
        {
            std::sort(v.begin(), v.end());
            char text[96];
            std::snprintf(text, sizeof text, format, v[v.size() / 2], v.front(), v.back());
            return std::string(text);
        };
        for (size_t i = 0; i < std::size(bystanderRuns); ++i)
        {
            std::vector<double> lost, median, p99, flooded, drops;
            for (const TBystanderResult& r : bystanderResults[i])
            {
                lost.push_back(static_cast<double>(r.lost));
                median.push_back(r.medianUs);
                p99.push_back(r.p99Us);
                flooded.push_back(static_cast<double>(r.flooded));
                drops.push_back(static_cast<double>(r.relayDrops));
            }
            std::printf("%-30s lost %s, median %s us, p99 %s us, flood sent %s, relay drops %s\n",
                        bystanderRuns[i].what, spread(lost, "%.0f [%.0f-%.0f]").c_str(),
                        spread(median, "%.0f [%.0f-%.0f]").c_str(), spread(p99, "%.0f [%.0f-%.0f]").c_str(),
                        spread(flooded, "%.0f [%.0f-%.0f]").c_str(),
                        spread(drops, "%.0f [%.0f-%.0f]").c_str());
        }
    }
    std::printf(
        "bystanders: latency from the send to the arrival on the recipient's socket; relay, player: "
        "datagrams the kernel dropped at the relay socket's and the bystanders' full queues; peak: the "
        "most the relay socket held.\n");

    std::printf("\nrelay/s, direct/s: deliveries a second; ratio: relay/direct; lost: copies that never came "
                "(relay, direct); reord: relay copies that came after a later one of the same sender; rtt: "
                "median round trip, x: relay/direct.\nload average at the end: %s\n",
                LoadAverage().c_str());
    return 0;
}
