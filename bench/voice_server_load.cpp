// One virtual server under a full house: 1,000 voice test clients log in (8 logins in flight)
// and sit in 125 channels of 8, first idle, then with one talker per channel at 50 voice packets
// a second while other clients time "clientupdate" round trips. The server runs in a child
// process, so that its CPU time and resident memory are the library's alone. The clients run
// on a few threads (a client pool), not one thread each: a thousand sleeping client threads on
// this machine would make every datagram the server sends wake one of them, on the server's
// CPU time, which clients elsewhere do not cost it. The timing clients keep threads of their
// own, so that the pool's work does not stand in their round trips.
//
//   bench_voice_server_load [seconds held, default 60] [clients, default 1000]
//   LOAD_WORKERS=n sets the server's pool of UDP workers (default 5).
//   LOAD_IDLE_ONLY=1 ends after the idle figure and its floor, each taken over half the seconds
//   held: a longer look at the idle figure, without the voice; LOAD_IDLE_ONLY=2 skips the floor
//   too, for many short runs that compare two builds.
//
// Prints the ramp-up time, login latency (median, p99), resident memory per client, the
// server's CPU at idle and under voice (percent of one core), the round trip of "clientupdate"
// under voice (median, p99) and the clients lost; then the goals. Beside the idle figure, the floor
// that the same number of datagrams each way costs a bare process on this machine, and the idle
// figure's split: the UDP workers' share and how often they were woken, and the rest (the timer
// thread, which sends the pings).

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/VoiceClient.h"
#include "tests/support/voiceclient/VoiceClientPool.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/common/Variables.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using xqjtest::VoiceClient;
using xqjtest::VoiceClientPool;

constexpr int kChannels = 125;
constexpr int kLoginsInFlight = 8;
constexpr int kVoicePerSecond = 50;
constexpr uint32_t kTimingClients = 4;
constexpr size_t kPoolThreads = 4;

// The server process: writes its port and channel ids to the pipe, then serves until its stdin
// pipe closes.
[[noreturn]] void serve(int out, int in, uint32_t clients)
{
    xqj::initCryptoLibrary();
    // Every bench client comes from the one loopback address: the opening limits, meant for
    // strangers, are lifted (0), as a house of players from their own addresses would not meet them.
    auto& instance = const_cast<xqj::Variables&>(xqj::VariableDefinitions::instance().getInstanceVariables());
    instance.setAsUInt64(xqj::INSTANCE_HANDSHAKES_PER_SECOND_PER_ADDRESS, 0);
    instance.setAsUInt64(xqj::INSTANCE_HANDSHAKES_PER_SECOND, 0);
    const char* workers = std::getenv("LOAD_WORKERS");
    xqj::UDPServer udp(workers != nullptr ? std::clamp(std::atoi(workers), 1, 30) : 5, nullptr, nullptr);
    ServerLibFunctions functions{};
    xqj::ErrorCode error = 0;
    xqj::VirtualServerManager manager(&udp, functions, error);
    xqj::Variables properties;
    xqj::registerVirtualServerVariables(properties);
    properties.setAsUInt(xqj::VIRTUALSERVER_MAXCLIENTS, clients + 16);
    // No identity work for the bench's clients: a login costs what the server does.
    properties.setAsInt(xqj::VIRTUALSERVER_NEEDED_IDENTITY_SECURITY_LEVEL, 0);
    // The timing clients send "clientupdate" back to back, hundreds a second, to time the
    // server's round trip: far beyond a real client's command budget, which is lifted here.
    properties.setAsInt(xqj::VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK, 0);
    uint64_t id = 0;
    if (error != 0 || manager.addServer(id, properties, "127.0.0.1", 0, "", clients + 16) != 0)
        std::_Exit(2);
    const auto server = manager.getServer(id);
    std::string line = std::to_string(server->getLocalPort());
    line += " " + std::to_string(server->getChanClients()->getDefaultChannelID());
    benchsupport::addChannels(*server, "net", kChannels - 1, line);
    // Then, after a bar, the system ids of the UDP workers, whose share of the idle figure is told apart.
    std::vector<uint32_t> workerIDs;
    udp.getWorkerThreadIDs(workerIDs);
    line += " |";
    for (const uint32_t worker : workerIDs)
        line.append(" ").append(std::to_string(worker));
    line += "\n";
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::_Exit(3);
    char byte = 0;
    while (read(in, &byte, 1) > 0)
    {
    }
    std::_Exit(0);
}

// The floor of the idle figure on this machine: a process that sends 1,000 datagrams a second
// (one call per 64, as the server's pings go) to as many peers that answer each at once, and
// takes the answers with one blocking receive each. The peers are echo sockets of the parent,
// run on a few threads as the bench's clients are. Returns the process's percent of one core.
double floorOfIdle(uint32_t peers, std::chrono::seconds span);

struct ProcessFigures
{
    uint64_t cpuTicks = 0;
    uint64_t residentKiB = 0;
};

ProcessFigures figuresOf(pid_t pid)
{
    ProcessFigures figures;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            figures.cpuTicks += std::stoull(field);
    figures.residentKiB = benchsupport::residentKiB(pid);
    return figures;
}

// One thread's CPU ticks and the times it went to sleep (its voluntary context switches: each
// ends in a wake-up).
struct ThreadFigures
{
    uint64_t cpuTicks = 0;
    uint64_t sleeps = 0;
};

ThreadFigures threadFiguresOf(pid_t pid, uint32_t tid)
{
    ThreadFigures figures;
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.rfind(')') == std::string::npos)
        return figures;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            figures.cpuTicks += std::stoull(field);
    std::ifstream status(task + "/status");
    for (std::string entry; std::getline(status, entry);)
        if (entry.rfind("voluntary_ctxt_switches:", 0) == 0)
            figures.sleeps = std::stoull(entry.substr(entry.find(':') + 1));
    return figures;
}

// The idle figure's part that the UDP workers take, and how often they were woken a second.
struct WorkerShare
{
    double percent = 0;
    double wakeUps = 0;
};

// The process's percent of one core over the span; with workers given, their share too.
double percentOfCore(pid_t pid, std::chrono::seconds span, const std::vector<uint32_t>& workers,
                     WorkerShare* share)
{
    ThreadFigures before;
    for (const uint32_t worker : workers)
    {
        const ThreadFigures f = threadFiguresOf(pid, worker);
        before.cpuTicks += f.cpuTicks;
        before.sleeps += f.sleeps;
    }
    const uint64_t processBefore = figuresOf(pid).cpuTicks;
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t ticks = figuresOf(pid).cpuTicks - processBefore;
    ThreadFigures after;
    for (const uint32_t worker : workers)
    {
        const ThreadFigures f = threadFiguresOf(pid, worker);
        after.cpuTicks += f.cpuTicks;
        after.sleeps += f.sleeps;
    }
    const auto perCore = [&](uint64_t t)
    { return 100.0 * static_cast<double>(t) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds; };
    if (share != nullptr)
    {
        share->percent = perCore(after.cpuTicks - before.cpuTicks);
        share->wakeUps = static_cast<double>(after.sleeps - before.sleeps) / seconds;
    }
    return perCore(ticks);
}

double percentOfCore(pid_t pid, std::chrono::seconds span)
{
    return percentOfCore(pid, span, {}, nullptr);
}

double floorOfIdle(uint32_t peers, std::chrono::seconds span)
{
    const auto bindLoopback = [](uint16_t& port)
    {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::_Exit(4);
        port = ntohs(a.sin_port);
        return s;
    };
    std::vector<int> echoes(peers);
    std::vector<uint16_t> ports(peers);
    for (uint32_t i = 0; i < peers; ++i)
        echoes[i] = bindLoopback(ports[i]);
    uint16_t senderPort = 0;
    const int sender = bindLoopback(senderPort);

    const pid_t floor = fork();
    if (floor == 0)
    {
        std::thread receiver(
            [sender]
            {
                uint8_t buffer[2048];
                while (::recv(sender, buffer, sizeof buffer, 0) >= 0)
                {
                }
            });
        receiver.detach();
        const uint8_t ping[13] = {};
        std::vector<sockaddr_in> to(ports.size());
        for (size_t i = 0; i < ports.size(); ++i)
        {
            to[i].sin_family = AF_INET;
            to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to[i].sin_port = htons(ports[i]);
        }
        for (auto due = Clock::now();; due += std::chrono::seconds(1))
        {
            std::this_thread::sleep_until(due);
            for (size_t first = 0; first < to.size(); first += 64)
            {
                mmsghdr messages[64]{};
                iovec piece{const_cast<uint8_t*>(ping), sizeof ping};
                const size_t count = std::min<size_t>(64, to.size() - first);
                for (size_t k = 0; k < count; ++k)
                {
                    messages[k].msg_hdr.msg_name = &to[first + k];
                    messages[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                    messages[k].msg_hdr.msg_iov = &piece;
                    messages[k].msg_hdr.msg_iovlen = 1;
                }
                (void)::sendmmsg(sender, messages, static_cast<unsigned>(count), 0);
            }
        }
    }
    ::close(sender);

    std::atomic<bool> stop{false};
    std::vector<std::thread> echoing;
    constexpr uint32_t kEchoThreads = 4;
    for (uint32_t t = 0; t < kEchoThreads; ++t)
        echoing.emplace_back(
            [&, t]
            {
                const int readiness = ::epoll_create1(EPOLL_CLOEXEC);
                for (uint32_t i = t; i < echoes.size(); i += kEchoThreads)
                {
                    epoll_event entry{};
                    entry.events = EPOLLIN;
                    entry.data.fd = echoes[i];
                    (void)::epoll_ctl(readiness, EPOLL_CTL_ADD, echoes[i], &entry);
                }
                epoll_event events[64];
                uint8_t buffer[2048];
                while (!stop)
                {
                    const int ready = ::epoll_wait(readiness, events, 64, 20);
                    for (int k = 0; k < ready; ++k)
                    {
                        sockaddr_in from{};
                        socklen_t length = sizeof from;
                        const ssize_t n = ::recvfrom(events[k].data.fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                                     reinterpret_cast<sockaddr*>(&from), &length);
                        if (n > 0)
                            (void)::sendto(events[k].data.fd, buffer, static_cast<size_t>(n), 0,
                                           reinterpret_cast<sockaddr*>(&from), length);
                    }
                }
                ::close(readiness);
            });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double percent = percentOfCore(floor, span);
    ::kill(floor, SIGKILL);
    ::waitpid(floor, nullptr, 0);
    stop = true;
    for (std::thread& t : echoing)
        t.join();
    for (const int s : echoes)
        ::close(s);
    return percent;
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    const int held = argc > 1 ? std::atoi(argv[1]) : 60;
    const auto clients = static_cast<uint32_t>(argc > 2 ? std::atoi(argv[2]) : 1000);

    benchsupport::ServerChild server =
        benchsupport::startServerChild([clients](int out, int in) { serve(out, in, clients); });
    const pid_t child = server.pid;
    const std::string& line = server.firstLine;
    std::istringstream words(line);
    uint16_t port = 0;
    words >> port;
    std::vector<uint64_t> channels;
    for (uint64_t id = 0; words >> id;)
        channels.push_back(id);
    words.clear();
    std::string bar;
    words >> bar;
    std::vector<uint32_t> workers;
    for (uint32_t tid = 0; words >> tid;)
        workers.push_back(tid);
    if (port == 0 || channels.size() != kChannels)
    {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const uint64_t residentBefore = figuresOf(child).residentKiB;

    // Ramp-up: client i sits in channel i % 125. The pool goes before the clients it runs.
    std::vector<std::unique_ptr<VoiceClient>> players(clients);
    auto pool = std::make_unique<VoiceClientPool>(kPoolThreads);
    std::vector<double> loginMs(clients);
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> failed{0};
    const auto rampStart = Clock::now();
    std::vector<std::thread> loggers;
    for (int t = 0; t < kLoginsInFlight; ++t)
        loggers.emplace_back(
            [&]
            {
                for (uint32_t i = next++; i < clients; i = next++)
                {
                    VoiceClient::Options options;
                    options.nickname = "player" + std::to_string(i);
                    options.extraKeys =
                        "client_default_channel=\\/" + std::to_string(channels[i % kChannels]);
                    const bool timing = i >= kChannels && i < kChannels + kTimingClients;
                    options.ownReceiveThread = timing;
                    players[i] = std::make_unique<VoiceClient>(port, options);
                    if (!timing)
                    {
                        // Listeners only count the voice they get.
                        players[i]->setCountVoiceOnly(i >= kChannels);
                        pool->add(*players[i]);
                    }
                    const auto start = Clock::now();
                    if (!players[i]->login(std::chrono::seconds(20)))
                        ++failed;
                    loginMs[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                }
            });
    for (std::thread& t : loggers)
        t.join();
    const double rampSeconds = std::chrono::duration<double>(Clock::now() - rampStart).count();
    const uint64_t residentAfter = figuresOf(child).residentKiB;

    const int idleOnlyLevel =
        std::getenv("LOAD_IDLE_ONLY") != nullptr ? std::atoi(std::getenv("LOAD_IDLE_ONLY")) : 0;
    const bool idleOnly = idleOnlyLevel != 0;
    const auto quarter = std::chrono::seconds(std::max(1, held / 4));
    const auto idleSpan = idleOnly ? std::chrono::seconds(std::max(1, held / 2)) : quarter;
    WorkerShare workerShare;
    const double idleCpu = percentOfCore(child, idleSpan, workers, &workerShare);
    const double floorCpu = idleOnlyLevel >= 2 ? 0.0 : floorOfIdle(clients, idleSpan);
    const auto printIdle = [&]
    {
        std::printf("server CPU idle: %.2f %% of one core (goal <= 2 %%)\n", idleCpu);
        std::printf("  floor: %u datagrams a second out and their answers in, bare, in batches of 64 and one "
                    "blocking receive each: %.2f %% of one core (idle is %.1f times it)\n",
                    clients, floorCpu, floorCpu > 0 ? idleCpu / floorCpu : 0.0);
        std::printf(
            "  of it the %zu UDP workers: %.2f %% of one core, woken %.0f times a second; the rest (the "
            "timer and its pings): %.2f %%\n",
            workers.size(), workerShare.percent, workerShare.wakeUps, idleCpu - workerShare.percent);
    };
    if (idleOnly)
    {
        std::printf("clients %u in %d channels, idle held %lld s\n", clients, kChannels,
                    static_cast<long long>(idleSpan.count()));
        std::printf("ramp-up: %.2f s with %d logins in flight (goal <= 30 s)\n", rampSeconds,
                    kLoginsInFlight);
        printIdle();
        pool.reset();
        players.clear();
        benchsupport::stopServerChild(server);
        return failed == 0 ? 0 : 1;
    }

    // Voice: the first client of each channel talks.
    std::atomic<bool> talking{true};
    std::thread talkers(
        [&]
        {
            auto due = Clock::now();
            for (uint8_t n = 0; talking; ++n)
            {
                for (int c = 0; c < kChannels && static_cast<uint32_t>(c) < clients; ++c)
                    players[static_cast<size_t>(c)]->sendVoice({n, 1, 2, 3, 4, 5, 6, 7, 8, 9});
                due += std::chrono::milliseconds(1000 / kVoicePerSecond);
                std::this_thread::sleep_until(due);
            }
        });
    std::vector<double> roundTrips;
    std::mutex roundTripLock;
    std::atomic<bool> timing{true};
    std::vector<std::thread> timers;
    for (uint32_t t = 0; t < kTimingClients && kChannels + t < clients; ++t)
        timers.emplace_back(
            [&, t]
            {
                VoiceClient& client = *players[kChannels + t];
                for (int n = 0; timing; ++n)
                {
                    const std::string code =
                        std::string("t").append(std::to_string(t)).append("n").append(std::to_string(n));
                    const auto start = Clock::now();
                    client.sendCommand("clientupdate client_away=" + std::to_string(n % 2) +
                                       " return_code=" + code);
                    if (!client.waitForText("error id=0 msg=ok return_code=" + code, std::chrono::seconds(5)))
                        continue;
                    std::lock_guard lock(roundTripLock);
                    roundTrips.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
            });
    const double voiceCpu = percentOfCore(child, quarter * 3);
    timing = false;
    for (std::thread& t : timers)
        t.join();
    talking = false;
    talkers.join();

    // Lost: a client that no longer gets an answer.
    uint32_t lost = failed;
    for (uint32_t i = 0; i < clients; ++i)
    {
        if (!players[i] || players[i]->clientID() == 0)
            continue;
        players[i]->sendCommand("servergetvariables return_code=end");
    }
    for (uint32_t i = 0; i < clients; ++i)
        if (players[i] && players[i]->clientID() != 0 &&
            !players[i]->waitForText("error id=0 msg=ok return_code=end", std::chrono::seconds(10)))
            ++lost;

    std::vector<double> logins(loginMs.begin(), loginMs.end());
    std::printf("clients %u in %d channels, held %d s\n", clients, kChannels, held);
    std::printf("ramp-up: %.2f s with %d logins in flight (goal <= 30 s)\n", rampSeconds, kLoginsInFlight);
    std::printf("login latency: median %.2f ms, p99 %.2f ms\n", quantile(logins, 0.5),
                quantile(logins, 0.99));
    std::printf("resident memory per client: %.1f KiB (server %llu KiB before, %llu KiB after)\n",
                static_cast<double>(residentAfter - residentBefore) / clients,
                static_cast<unsigned long long>(residentBefore),
                static_cast<unsigned long long>(residentAfter));
    printIdle();
    std::printf("server CPU with %d talkers at %d packets/s: %.2f %% of one core\n", kChannels,
                kVoicePerSecond, voiceCpu);
    std::printf("clientupdate round trip under voice: median %.2f ms, p99 %.2f ms over %zu (goal <= 2 ms, <= "
                "20 ms)\n",
                quantile(roundTrips, 0.5), quantile(roundTrips, 0.99), roundTrips.size());
    std::printf("clients lost: %u (goal 0)\n", lost);

    pool.reset();
    players.clear();
    benchsupport::stopServerChild(server);
    return 0;
}
