// Voice under a flood of connection openings, at the library's default opening limits (8 a
// second per address, 200 a second per server) and its default pool of 5 workers. A talker and
// a listener are logged in; the talker sends a voice packet every 20 ms for 3 s. Each round runs
// once without a flood, the baseline, and once while 2,048 openings ("clientinitiv" with real
// public keys, so that each admitted one costs a key agreement) come from 64 loopback addresses
// in one second, starting 1 s into the talk. Printed per run: voice sent, delivered, lost,
// duplicated, the latency from send to receipt (median, p99, max); with the flood, the
// openings the server took up, the key agreements run against what the limits allow over the
// flood's time, and the most run at once; and the machine's load. A third run of each round lifts
// the limits, so that all 2,048 openings run their key agreements: the workers' share of them,
// not the limits, is then what keeps the voice flowing.
//
// Then the doors: how long a login from a new address takes to get in, at the default limits,
// while a sustained flood of openings (6 s from 200 addresses, never acknowledged) runs, right
// after it ends, and while every pending place is held by connections from 70 addresses that
// finished the key exchange and only send a keep-alive every 5 s.
//
// Last, holders that come back: 15 connections from each of 70 addresses finish the key exchange,
// acknowledge its answer, never log in, send a keep-alive every 5 s, and each is opened again
// (from a new port) as soon as the server drops it, for 60 s. The holders learn of a drop from
// the server's own table within 100 ms: the worst case, where a real one would wait for a
// keep-alive to go unacknowledged. Meanwhile a login from another address is started every 2 s;
// printed: how many got in within 2 s, their delays, the pending places over time, and the
// delay of a login started when the holders stop.
//
//   bench_voice_login_flood [rounds, default 3; 0: the doors alone] [returning: that section alone]

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/OpeningFlood.h"
#include "tests/support/voiceclient/VoiceClient.h"
#include "tests/support/voiceclient/VoiceClientPool.h"

#include "xqjserver/common/PacketHandler.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/server/serverlib/HandshakeLimiter.h"
#include "xqjserver/server/serverlib/VirtualServer.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using benchsupport::fail;
using benchsupport::VoiceBenchServer;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using xqjtest::OpeningFlood;
using xqjtest::TalkFigures;
using xqjtest::VoiceClient;

constexpr uint64_t kWorkers = 5;
constexpr int kAddresses = 64;
constexpr int kSocketsPerAddress = 32;
constexpr int kVoicePackets = 150;

std::string load()
{
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", one);
    return text;
}

struct FloodFigures
{
    size_t sent = 0;
    uint64_t handled = 0;
    uint64_t agreements = 0;
    double allowed = 0;
    double seconds = 0;
    size_t peak = 0;
};

enum class Run
{
    Baseline,
    Flood,
    Unlimited
};

void run(Run kind)
{
    const bool withFlood = kind != Run::Baseline;
    const xqj::HandshakeLimiter::Settings noLimits{0, 0, 4096};
    VoiceBenchServer voice(kWorkers, kind == Run::Unlimited ? &noLimits : nullptr);
    if (!voice.started())
        fail("server");
    const auto server = voice.server;
    const uint16_t port = voice.port;
    VoiceClient::Options options;
    options.nickname = "Talker";
    VoiceClient talker(port, options);
    options.nickname = "Listener";
    VoiceClient listener(port, options);
    if (!talker.login() || !listener.login())
        fail("login");

    const xqj::HandshakeLimiter& limiter = server->getHandshakeLimiter();
    const auto limits = limiter.settings();
    const uint64_t admittedBefore = limiter.admittedCount();
    const uint64_t droppedBefore = limiter.droppedCount();
    const auto handled = [&]
    { return limiter.admittedCount() - admittedBefore + limiter.droppedCount() - droppedBefore; };

    const std::string loadBefore = load();
    FloodFigures flood;
    std::unique_ptr<OpeningFlood> openings;
    if (withFlood)
        openings = std::make_unique<OpeningFlood>(port, kAddresses, kSocketsPerAddress);
    const TalkFigures talk =
        xqjtest::talkDuring(talker, listener, kVoicePackets, 1s,
                            [&]
                            {
                                if (!openings)
                                    return;
                                const auto start = Clock::now();
                                openings->send(1s);
                                const auto end = start + 10s;
                                while (handled() < openings->size() && Clock::now() < end)
                                    std::this_thread::sleep_for(1ms);
                                flood.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                            });
    if (openings)
    {
        flood.sent = openings->size();
        flood.handled = handled();
        flood.agreements = limiter.admittedCount() - admittedBefore;
        const double perServer = limits.perServerPerSecond / 5.0 + limits.perServerPerSecond * flood.seconds;
        const double perAddresses = kAddresses * limits.perAddressPerSecond * (1.0 + flood.seconds);
        flood.allowed = kind == Run::Unlimited ? 0 : std::min(perServer, perAddresses);
        flood.peak = voice.manager->getKeyExchangeLane().peakRunning();
    }

    const char* name = kind == Run::Baseline ? "baseline" : kind == Run::Flood ? "flood" : "no-limit";
    std::printf("%-8s %5d %9d %5d %5d %9.2f %9.2f %9.2f", name, talk.sent, talk.delivered,
                talk.sent - talk.delivered, talk.duplicates, talk.medianMs, talk.p99Ms, talk.maxMs);
    if (withFlood)
        std::printf(
            " %6zu %7llu %6.2f %5llu / %-5s %4zu", flood.sent, static_cast<unsigned long long>(flood.handled),
            flood.seconds, static_cast<unsigned long long>(flood.agreements),
            flood.allowed > 0 ? std::to_string(static_cast<long>(flood.allowed)).c_str() : "-", flood.peak);
    else
        std::printf(" %6s %7s %6s %13s %4s", "-", "-", "-", "-", "-");
    std::printf(" %6s\n", loadBefore.c_str());

    // Stopped while the clients still answer its closing notices.
    voice.stop();
}

// A server at the library's defaults, for the doors.
struct DoorServer : VoiceBenchServer
{
    DoorServer() : VoiceBenchServer(kWorkers)
    {
        if (!started())
            fail("server");
    }
};

// Seconds until a login from 127.0.0.address is in (its channel list received), or -1 past the
// bound. Its client sends the opening again every 300 ms while no answer comes, as real ones do.
std::future<double> loginFrom(uint16_t port, uint8_t address, std::chrono::seconds bound)
{
    return std::async(std::launch::async,
                      [=]
                      {
                          VoiceClient::Options options;
                          options.localAddress = address;
                          options.nickname = "Late" + std::to_string(address);
                          VoiceClient client(port, options);
                          const auto start = Clock::now();
                          if (!client.login(bound))
                              return -1.0;
                          return std::chrono::duration<double>(Clock::now() - start).count();
                      });
}

std::string secondsText(double seconds)
{
    char text[32];
    if (seconds < 0)
        std::snprintf(text, sizeof text, "not in");
    else
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

void floodDoors()
{
    DoorServer door;
    constexpr int kFloodAddresses = 200; // 127.0.0.2 to 127.0.0.201
    OpeningFlood flood(door.port, kFloodAddresses, 20);
    const auto start = Clock::now();
    std::future<double> during;
    bool started = false;
    while (Clock::now() - start < 6s)
    {
        flood.send(100ms);
        (void)flood.collectAnswers();
        if (!started && Clock::now() - start >= 5s)
        {
            during = loginFrom(door.port, 230, 20s);
            started = true;
        }
    }
    std::future<double> after = loginFrom(door.port, 231, 20s);
    const size_t places = door.server->getPacketHandler()->getPendingCount();
    const double afterSeconds = after.get();
    const double duringSeconds = during.get();
    const auto& limiter = door.server->getHandshakeLimiter();
    std::printf("flood of openings, 6 s from %d addresses (%zu sockets, sent again every 100 ms): "
                "%llu admitted, %llu dropped over the rates, %llu refused for places; pending places "
                "taken at its end %zu of %zu\n",
                kFloodAddresses, flood.size(), static_cast<unsigned long long>(limiter.admittedCount()),
                static_cast<unsigned long long>(limiter.droppedCount()),
                static_cast<unsigned long long>(limiter.refusedCount()), places,
                xqj::PacketHandler::MAX_PENDING);
    std::printf("  login started 5 s into the flood: %s; login started as it ended: %s\n",
                secondsText(duringSeconds).c_str(), secondsText(afterSeconds).c_str());
}

void heldDoors()
{
    DoorServer door;
    constexpr int kAddresses = 70; // 127.0.0.2 to 127.0.0.71, 16 each: more than the places
    constexpr int kPerAddress = 16;
    std::vector<std::unique_ptr<VoiceClient>> held;
    xqjtest::VoiceClientPool pool(4);
    for (int a = 0; a < kAddresses; ++a)
        for (int i = 0; i < kPerAddress; ++i)
        {
            VoiceClient::Options options;
            options.localAddress = static_cast<uint8_t>(2 + a);
            options.ownReceiveThread = false;
            held.push_back(std::make_unique<VoiceClient>(door.port, options));
            pool.add(*held.back());
        }
    const auto start = Clock::now();
    for (auto& client : held)
        client->sendClientInitIv();
    // Every connection that has its answer sends a keep-alive every 5 s, from the start.
    std::atomic<bool> stop{false};
    std::thread keepAlive(
        [&]
        {
            while (!stop)
            {
                for (auto& client : held)
                    if (client->awaitInitIvExpand(0ms))
                        client->sendCommand("dummy_keepalive");
                for (int i = 0; i < 50 && !stop; ++i)
                    std::this_thread::sleep_for(100ms);
            }
        });
    xqj::PacketHandler& handler = *door.server->getPacketHandler();
    // Asked a second after the places are full: their holders have had their answers and
    // acknowledged them by then.
    const xqj::HandshakeLimiter& limiter = door.server->getHandshakeLimiter();
    while (handler.getPendingCount() < xqj::PacketHandler::MAX_PENDING && Clock::now() - start < 20s)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    const size_t places = handler.getPendingCount();
    const auto asked = Clock::now();
    const double in = loginFrom(door.port, 240, 40s).get();
    stop = true;
    keepAlive.join();
    size_t answered = 0;
    for (auto& client : held)
        answered += client->awaitInitIvExpand(0ms) ? 1 : 0;
    std::printf("held places: %zu connections from %d addresses that answer and send a keep-alive every 5 s; "
                "%zu places taken %.1f s after the first opening, %llu openings refused for places\n",
                held.size(), kAddresses, places, std::chrono::duration<double>(asked - start).count(),
                static_cast<unsigned long long>(limiter.refusedCount()));
    std::printf("  login from another address, asked then: %s (%zu of the held got their answer in all)\n",
                secondsText(in).c_str(), answered);
}

// 15 holders of each of 70 addresses, run by a few threads: each opens, keeps its place with a
// keep-alive every 5 s, and opens again from a new port as soon as the server has dropped it.
class ReturningHolders
{
public:
    static constexpr int kAddresses = 70; // 127.0.0.2 to 127.0.0.71
    static constexpr int kPerAddress = 15;
    static constexpr size_t kThreads = 4;

    ReturningHolders(uint16_t port, xqj::PacketHandler& handler) : m_Port(port), m_Handler(handler)
    {
        m_Shares.resize(kThreads);
        for (int a = 0; a < kAddresses; ++a)
            for (int i = 0; i < kPerAddress; ++i)
            {
                Slot slot;
                slot.address = static_cast<uint8_t>(2 + a);
                m_Shares[static_cast<size_t>(a * kPerAddress + i) % kThreads].slots.push_back(
                    std::move(slot));
            }
        for (Share& share : m_Shares)
            share.thread = std::thread([this, &share] { run(share); });
    }
    ~ReturningHolders() { stop(); }

    // No more openings nor keep-alives; the connections stay until the server ends them.
    void stop()
    {
        m_Stop = true;
        for (Share& share : m_Shares)
            if (share.thread.joinable())
                share.thread.join();
    }
    [[nodiscard]] uint64_t openings() const { return m_Openings; }

private:
    struct Slot
    {
        uint8_t address = 0;
        std::unique_ptr<VoiceClient> client;
        bool held = false;
        Clock::time_point lastKeepAlive;
    };
    struct Share
    {
        std::vector<Slot> slots;
        std::thread thread;
    };

    void open(Slot& slot)
    {
        VoiceClient::Options options;
        options.localAddress = slot.address;
        options.ownReceiveThread = false;
        slot.client = std::make_unique<VoiceClient>(m_Port, options);
        slot.held = false;
        slot.client->sendClientInitIv();
        ++m_Openings;
    }

    void run(Share& share)
    {
        for (Slot& slot : share.slots)
            open(slot);
        std::vector<pollfd> fds;
        auto nextResend = Clock::now();
        auto nextCheck = Clock::now();
        while (!m_Stop)
        {
            fds.clear();
            for (const Slot& slot : share.slots)
                fds.push_back({slot.client->socketDescriptor(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 5) > 0)
                for (size_t i = 0; i < fds.size(); ++i)
                    if ((fds[i].revents & POLLIN) != 0)
                        share.slots[i].client->receiveAvailable();
            const auto now = Clock::now();
            if (now >= nextResend)
            {
                nextResend = now + 20ms;
                for (Slot& slot : share.slots)
                    slot.client->resendDue();
            }
            if (now < nextCheck)
                continue;
            nextCheck = now + 100ms;
            for (Slot& slot : share.slots)
            {
                if (!slot.held)
                {
                    // Its opening is sent again every 300 ms until the answer comes.
                    if (!slot.client->awaitInitIvExpand(0ms))
                        continue;
                    slot.held = true;
                    slot.lastKeepAlive = now;
                }
                const auto key =
                    xqj::EndpointKey::fromIPv4({127, 0, 0, slot.address}, slot.client->localPort());
                const auto connection = m_Handler.getConnection(0, key);
                if (!connection || connection->isGivenUp())
                    open(slot);
                else if (now - slot.lastKeepAlive >= 5s)
                {
                    slot.client->sendCommand("dummy_keepalive");
                    slot.lastKeepAlive = now;
                }
            }
        }
    }

    const uint16_t m_Port;
    xqj::PacketHandler& m_Handler;
    std::vector<Share> m_Shares;
    std::atomic<bool> m_Stop{false};
    std::atomic<uint64_t> m_Openings{0};
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

void returningDoors()
{
    DoorServer door;
    xqj::PacketHandler& handler = *door.server->getPacketHandler();
    const xqj::HandshakeLimiter& limiter = door.server->getHandshakeLimiter();
    constexpr auto kAttack = 60s;
    constexpr auto kFirstLogin = 10s; // the places are full after about 5 s
    const auto start = Clock::now();
    ReturningHolders holders(door.port, handler);
    std::vector<size_t> pending; // at each second
    std::vector<std::future<double>> logins;
    auto nextLogin = start + kFirstLogin;
    for (auto second = start + 1s; second <= start + kAttack; second += 1s)
    {
        while (Clock::now() < second)
        {
            if (Clock::now() >= nextLogin && nextLogin < start + kAttack)
            {
                logins.push_back(loginFrom(door.port, 240, 20s));
                nextLogin += 2s;
            }
            std::this_thread::sleep_for(5ms);
        }
        pending.push_back(handler.getPendingCount());
    }
    holders.stop();
    const double after = loginFrom(door.port, 241, 20s).get();
    std::vector<double> delays;
    int within = 0;
    int in = 0;
    for (auto& login : logins)
    {
        const double seconds = login.get();
        if (seconds < 0)
        {
            delays.push_back(20.0);
            continue;
        }
        ++in;
        within += seconds <= 2.0 ? 1 : 0;
        delays.push_back(seconds);
    }
    const size_t lowest = *std::min_element(pending.begin() + 10, pending.end());
    const size_t highest = *std::max_element(pending.begin() + 10, pending.end());
    std::printf(
        "returning holders: %d addresses x %d that acknowledge the answer, never log in and open again "
        "as soon as dropped, %lld s: %llu openings made, %llu admitted, %llu dropped over the rates, "
        "%llu refused for places\n",
        ReturningHolders::kAddresses, ReturningHolders::kPerAddress, static_cast<long long>(kAttack.count()),
        static_cast<unsigned long long>(holders.openings()),
        static_cast<unsigned long long>(limiter.admittedCount()),
        static_cast<unsigned long long>(limiter.droppedCount()),
        static_cast<unsigned long long>(limiter.refusedCount()));
    std::printf(
        "  logins every 2 s from another address: %d of %zu in within 2 s, %d in at all; delay median "
        "%.2f s, p95 %.2f s, max %s (not in: counted as 20 s)\n",
        within, logins.size(), in, percentile(delays, 0.5), percentile(delays, 0.95),
        secondsText(*std::max_element(delays.begin(), delays.end())).c_str());
    std::printf("  pending places from 10 s on: %zu to %zu; each second:", lowest, highest);
    for (size_t i = 0; i < pending.size(); ++i)
        std::printf("%s%zu", i % 10 == 0 ? "\n    " : " ", pending[i]);
    std::printf("\n  login started as the holders stopped: %s\n", secondsText(after).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(0, std::atoi(argv[1])) : 3;
    xqj::initCryptoLibrary();
    if (argc > 2 && std::string(argv[2]) == "returning")
    {
        returningDoors();
        return 0;
    }
    std::printf("default limits (8/s per address, 200/s per server), %llu workers, voice every 20 ms for 3 s;"
                " flood: %d openings from %d addresses in 1 s\n",
                static_cast<unsigned long long>(kWorkers), kAddresses * kSocketsPerAddress, kAddresses);
    std::printf("%-8s %5s %9s %5s %5s %9s %9s %9s %6s %7s %6s %13s %4s %6s\n", "run", "voice", "delivered",
                "lost", "dup", "median ms", "p99 ms", "max ms", "opens", "handled", "secs", "agreed/allow",
                "peak", "load");
    for (int round = 0; round < rounds; ++round)
    {
        run(Run::Baseline);
        run(Run::Flood);
        run(Run::Unlimited);
    }
    std::printf("\ndoors (default limits, %d s pending lifetime)\n",
                static_cast<int>(xqj::Connection::PENDING_LIFETIME_MS / 1000));
    floodDoors();
    heldDoors();
    returningDoors();
    return 0;
}
