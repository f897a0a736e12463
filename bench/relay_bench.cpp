// Relay throughput and latency over loopback: N simulated players in one network
// sending at full speed (unicast and broadcast), and the time one relay hop adds to
// a datagram beside a direct UDP ping-pong measured in the same run.
//
// Usage: bench_relay_bench [seconds per throughput run, default 2] [pings, default 2000]

#include "tests/support/RelayServerFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace zuv;
using namespace zuv::test;
using Clock = std::chrono::steady_clock;

namespace
{

struct TPercentiles
{
    double median = 0;
    double p99 = 0;
};

TPercentiles Percentiles(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Forwarded datagrams per second with every player sending to its neighbour (or to all).
double Throughput(std::vector<std::unique_ptr<TPlayerSimulator>>& players, bool broadcast, double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::vector<std::thread> threads;
    const std::vector<uint8_t> payload(64, 0xAB);
    for (size_t i = 0; i < players.size(); ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                uint64_t n = 0;
                while (!stop)
                    if (players[i]->ReceiveDatagram(20))
                        ++n;
                received += n;
            });
    }
    // Let the receivers settle, then send for the time given.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (size_t i = 0; i < players.size(); ++i)
    {
        senders.emplace_back(
            [&, i]
            {
                TIPXNode dest;
                if (broadcast)
                    dest.fill(0xFF);
                else
                    dest = players[(i + 1) % players.size()]->Node();
                const auto datagram = players[i]->IPXDatagram(dest, payload);
                while (sending)
                    players[i]->SendRawUdp(datagram);
            });
    }
    const auto start = Clock::now();
    const uint64_t before = received;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sending = false;
    for (auto& t : senders)
        t.join();
    const auto elapsed = Clock::now() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // what is in flight
    stop = true;
    for (auto& t : threads)
        t.join();
    return static_cast<double>(received - before) / std::chrono::duration<double>(elapsed).count();
}

// One-way times (half round trips) through the relay: a sends to b (unicast or
// broadcast), b answers a by unicast.
std::vector<double> RelayPings(TPlayerSimulator& a, TPlayerSimulator& b, bool broadcast, int count)
{
    std::atomic<bool> stop{false};
    std::thread echo(
        [&]
        {
            while (!stop)
                if (b.ReceiveDatagram(20))
                    b.SendIPX(a.Node(), {1});
        });
    TIPXNode dest = b.Node();
    if (broadcast)
        dest.fill(0xFF);
    const auto datagram = a.IPXDatagram(dest, {0});
    std::vector<double> samples;
    for (int i = 0; i < count; ++i)
    {
        const auto t0 = Clock::now();
        a.SendRawUdp(datagram);
        if (a.ReceiveDatagram(1000))
            samples.push_back(Micros(Clock::now() - t0) / 2);
    }
    stop = true;
    echo.join();
    return samples;
}

// One-way times of a direct UDP ping-pong between two loopback sockets.
std::vector<double> DirectPings(int count)
{
    TUdpSocket a, b;
    for (auto* s : {&a, &b})
    {
        s->SetLocalHost("127.0.0.1");
        s->SetLocalPort("0");
        s->Open();
    }
    const sockaddr_in toA = a.LocalAddr();
    const sockaddr_in toB = b.LocalAddr();
    std::atomic<bool> stop{false};
    std::thread echo(
        [&]
        {
            uint8_t buf[64];
            while (!stop)
            {
                bool readable = false;
                if (b.Select(&readable, nullptr, nullptr, 20) && readable &&
                    b.ReceiveBuf(buf, sizeof(buf)) > 0)
                    b.SendTo(buf, 31, toA);
            }
        });
    std::vector<uint8_t> datagram(31, 0);
    std::vector<double> samples;
    uint8_t buf[64];
    for (int i = 0; i < count; ++i)
    {
        const auto t0 = Clock::now();
        a.SendTo(datagram.data(), static_cast<int>(datagram.size()), toB);
        bool readable = false;
        if (a.Select(&readable, nullptr, nullptr, 1000) && readable && a.ReceiveBuf(buf, sizeof(buf)) > 0)
            samples.push_back(Micros(Clock::now() - t0) / 2);
    }
    stop = true;
    echo.join();
    return samples;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int pings = argc > 2 ? std::atoi(argv[2]) : 2000;

    const TPercentiles direct = Percentiles(DirectPings(pings));
    std::printf("Direct UDP ping-pong over loopback (one way): median %.1f us, p99 %.1f us\n\n",
                direct.median, direct.p99);
    std::printf("%4s %-9s %14s %12s %12s %12s %12s %8s\n", "N", "mode", "forwarded/s", "relay med",
                "relay p99", "added med", "added p99", "ratio");

    for (int n : {2, 8, 32})
    {
        TRelayServerFixture f;
        f.settings.MaxConnections = 64;
        f.settings.HidePings = true;
        if (!f.Start())
        {
            std::fprintf(stderr, "relay server did not start\n");
            return 1;
        }
        std::vector<std::unique_ptr<TPlayerSimulator>> players;
        for (int i = 0; i < n; ++i)
        {
            auto p = f.JoinedPlayer("bench", i + 1, "P" + std::to_string(i + 1));
            if (!p)
            {
                std::fprintf(stderr, "player %d did not join\n", i + 1);
                return 1;
            }
            players.push_back(std::move(p));
        }
        for (bool broadcast : {false, true})
        {
            const TPercentiles relay = Percentiles(RelayPings(*players[0], *players[1], broadcast, pings));
            const double rate = Throughput(players, broadcast, seconds);
            std::printf("%4d %-9s %14.0f %9.1f us %9.1f us %9.1f us %9.1f us %8.2f\n", n,
                        broadcast ? "broadcast" : "unicast", rate, relay.median, relay.p99,
                        relay.median - direct.median, relay.p99 - direct.p99,
                        direct.median > 0 ? relay.median / direct.median : 0.0);
        }
        players.clear();
        f.server->Stop();
    }
    std::printf("\nrelay med/p99: one way through the relay (half the round trip A->relay->B->relay->A);\n"
                "added: minus the direct one-way figure; ratio: relay median / direct median.\n");
    return 0;
}
