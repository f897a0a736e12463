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
//   bench_voice_login_flood [rounds, default 3]

#include "tests/support/voiceclient/OpeningFlood.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/HandshakeLimiter.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using xqjtest::OpeningFlood;
using xqjtest::TalkFigures;
using xqjtest::VoiceClient;

constexpr uint64_t kWorkers = 5;
constexpr int kAddresses = 64;
constexpr int kSocketsPerAddress = 32;
constexpr int kVoicePackets = 150;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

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
    xqj::VirtualServer::overrideHandshakeLimitsForTest(kind == Run::Unlimited ? &noLimits : nullptr);
    ServerLibFunctions functions{};
    xqj::UDPServer udp(kWorkers, nullptr, nullptr);
    xqj::ErrorCode error = 1;
    auto manager = std::make_unique<xqj::VirtualServerManager>(&udp, functions, error);
    uint64_t serverID = 0;
    xqj::Variables properties;
    xqj::registerVirtualServerVariables(properties);
    if (error != 0 || manager->addServer(serverID, properties, "127.0.0.1", 0, "", 0) != 0)
        fail("server");
    const auto server = manager->getServer(serverID);
    const uint16_t port = server->getLocalPort();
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
        flood.peak = manager->getKeyExchangeLane().peakRunning();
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
    (void)manager->stopServer(serverID);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    xqj::initCryptoLibrary();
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
    return 0;
}
