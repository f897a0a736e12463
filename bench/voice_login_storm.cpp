// A storm of logins beside readers that take everything as it comes. 990 clients log in at once,
// 4 from each 127.x.y.z address, at the library's default key-exchange limits and pool of 5
// workers; each takes the news of the others' logins. Beside them, in a process of their own
// pinned to a core of their own, 5 readers acknowledge every datagram as it arrives and one more
// client asks for the server's variables every 0.5 s. The server runs in a child process pinned
// to the other cores. Printed per round: the datagrams the system dropped for full receive
// buffers (the server's socket, the clients'), the readers and the asker the server gave up and
// why, the storm's logins (in, and the time to the last one), the storm clients given up and why,
// the asker's answers (the slowest, those over 1 s, those not in 20 s), and each second how long
// the oldest datagram waiting unread in the server's socket had waited at most.
//
//   bench_voice_login_storm [rounds, default 1] [storm clients, default 990]

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/VoiceClient.h"
#include "tests/support/voiceclient/VoiceClientPool.h"

#include "xqjserver/common/CustomTime.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using xqjtest::VoiceClient;

constexpr int kReaders = 5;
constexpr uint32_t kPerAddress = 4;

uint32_t address(uint32_t group, uint32_t index)
{
    return group << 16 | (index / 250) << 8 | (index % 250 + 1);
}

// The datagrams the system dropped for a full receive buffer: of the socket bound to the port on
// 127.0.0.1, and of all the others on 127.x addresses (the clients').
std::pair<uint64_t, uint64_t> drops(uint16_t port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    uint64_t server = 0;
    uint64_t others = 0;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs, pointer;
        uint64_t dropped = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >> refs >>
            pointer >> dropped;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || local.substr(6, 2) != "7F")
            continue;
        const auto localPort = static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        (localPort == port && local.substr(0, 6) == "010000" ? server : others) += dropped;
    }
    return {server, others};
}

// The calling process (and the threads it makes from now on) on these cores.
void pin(int first, int last)
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int c = first; c <= last; ++c)
        CPU_SET(c, &cores);
    (void)sched_setaffinity(0, sizeof cores, &cores);
}

// The readers and the asker, in the child: their ids go up the pipe as "R <id>" and "A <id>" once
// logged in; then the asker asks until the pipe from the parent closes, and its slowest answer
// and the questions it got no answer to go up as "S <ms> <unanswered>".
[[noreturn]] void readers(uint16_t port, int out, int in)
{
    std::vector<std::unique_ptr<VoiceClient>> clients;
    std::string ids;
    for (int r = 0; r <= kReaders; ++r)
    {
        VoiceClient::Options options;
        options.nickname = (r < kReaders ? "Reader" : "Asker") + std::to_string(r);
        options.localAddress = address(3, static_cast<uint32_t>(r));
        options.keepTextBytes = 64;
        options.receiveBufferBytes = 4 << 20;
        clients.push_back(std::make_unique<VoiceClient>(port, options));
        if (!clients.back()->login(30s))
            _exit(5);
        ids += (r < kReaders ? "R " : "A ") + std::to_string(clients.back()->clientID()) + "\n";
    }
    if (write(out, ids.data(), ids.size()) != static_cast<ssize_t>(ids.size()))
        _exit(3);
    std::atomic<bool> done{false};
    std::thread watch = benchsupport::watchForEnd(in, done);
    VoiceClient& asker = *clients.back();
    uint64_t slowest = 0;
    uint64_t unanswered = 0;
    uint64_t overSecond = 0;
    uint64_t question = 0;
    for (auto next = Clock::now(); !done; next = std::max(next + 500ms, Clock::now()))
    {
        std::this_thread::sleep_until(next);
        const std::string code = std::to_string(++question);
        const auto asked = Clock::now();
        asker.sendCommand("servergetvariables return_code=" + code);
        bool answered = false;
        while (!done && !answered && Clock::now() - asked < 20s)
            answered = asker.waitForText("error id=0 msg=ok return_code=" + code, 100ms).has_value();
        if (answered)
        {
            const auto ms = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
            slowest = std::max(slowest, ms);
            overSecond += ms > 1000 ? 1 : 0;
        }
        else if (!done)
            ++unanswered;
    }
    watch.join();
    const std::string line = "S slowest " + std::to_string(slowest) + " ms, " + std::to_string(overSecond) +
                             " over 1 s, " + std::to_string(unanswered) + " unanswered in 20 s\n";
    (void)!write(out, line.data(), line.size());
    std::_Exit(0);
}

void round(uint32_t stormClients, int cores)
{
    // The server on the cores but the last two: the readers' and the storm's.
    benchsupport::ServerChild server = benchsupport::startServerChild(
        [cores](int out, int in)
        {
            pin(0, std::max(0, cores - 3));
            benchsupport::GiveUpLines reasons(out, true);
            benchsupport::ChildVoiceServer::Settings settings;
            settings.maxClients = 1200;
            settings.openingLimits = true;
            benchsupport::ChildVoiceServer voice(out, settings);
            std::atomic<bool> done{false};
            std::thread watch = benchsupport::watchForEnd(in, done);
            // Every second, the longest the socket's oldest datagram was seen waiting unread.
            const auto socket = voice.udp.getSocketData(1);
            for (uint64_t peak = 0, n = 1; !done; ++n)
            {
                std::this_thread::sleep_for(10ms);
                peak = std::max(peak, socket ? socket->behindMs(xqj::getTimeMs()) : 0);
                if (n % 100 == 0)
                {
                    const std::string line = "B " + std::to_string(peak) + "\n";
                    (void)!write(out, line.data(), line.size());
                    peak = 0;
                }
            }
            watch.join();
            std::_Exit(0);
        });
    const auto port = static_cast<uint16_t>(std::strtoul(server.firstLine.c_str(), nullptr, 10));
    if (port == 0)
        benchsupport::fail("the server did not start");
    std::mutex lock; // guards the fields below
    std::map<uint16_t, std::string> reasons;
    std::vector<uint64_t> behind; // a second each
    std::thread news(
        [&]
        {
            benchsupport::forEachLine(server.fromChild,
                                      [&](const std::string& line)
                                      {
                                          if (line.rfind("B ", 0) == 0)
                                          {
                                              std::lock_guard guard(lock);
                                              behind.push_back(std::strtoull(line.c_str() + 2, nullptr, 10));
                                              return;
                                          }
                                          if (line.rfind("G ", 0) != 0)
                                              return;
                                          char* end = nullptr;
                                          const auto id = static_cast<uint16_t>(std::strtoul(line.c_str() + 2, &end, 10));
                                          std::lock_guard guard(lock);
                                          reasons.emplace(id, std::string(end + 1));
                                      });
        });

    // The readers, on the last core.
    benchsupport::ServerChild watchers = benchsupport::startServerChild(
        [port, cores](int out, int in)
        {
            pin(cores - 1, cores - 1);
            // The first line marks the start; the ids follow.
            (void)!write(out, "\n", 1);
            readers(port, out, in);
        });
    std::vector<uint16_t> readerIDs;
    uint16_t askerID = 0;
    std::string slowestLine;
    std::thread watcherNews(
        [&]
        {
            benchsupport::forEachLine(watchers.fromChild,
                                      [&](const std::string& line)
                                      {
                                          std::lock_guard guard(lock);
                                          const auto value =
                                              static_cast<uint16_t>(std::strtoul(line.c_str() + 2, nullptr, 10));
                                          if (line[0] == 'R')
                                              readerIDs.push_back(value);
                                          else if (line[0] == 'A')
                                              askerID = value;
                                          else if (line[0] == 'S')
                                              slowestLine = line.substr(2);
                                      });
        });
    for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(10ms))
    {
        std::lock_guard guard(lock);
        if (askerID != 0)
            break;
    }

    // The storm, on the core before the readers'.
    pin(std::max(0, cores - 2), std::max(0, cores - 2));
    std::vector<std::unique_ptr<VoiceClient>> storm(stormClients);
    std::atomic<uint32_t> in{0};
    std::atomic<int64_t> lastInMs{0};
    const auto start = Clock::now();
    {
        xqjtest::VoiceClientPool pool(4);
        benchsupport::inFlight(stormClients, 256,
                               [&](uint32_t i)
                               {
                                   VoiceClient::Options options;
                                   options.nickname = "Storm" + std::to_string(i);
                                   options.localAddress = address(10, i / kPerAddress);
                                   options.ownReceiveThread = false;
                                   options.keepTextBytes = 64;
                                   storm[i] = std::make_unique<VoiceClient>(port, options);
                                   pool.add(*storm[i]);
                                   if (storm[i]->login(60s))
                                   {
                                       ++in;
                                       const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              Clock::now() - start)
                                                              .count();
                                       for (int64_t last = lastInMs; ms > last && !lastInMs.compare_exchange_weak(last, ms);)
                                       {
                                       }
                                   }
                               });
        // The news of the last logins reaches everyone, and the readers are judged meanwhile.
        std::this_thread::sleep_for(15s);
        const auto [serverDrops, clientDrops] = drops(port);
        std::printf("  datagrams dropped for a full receive buffer: by the server %llu, by the clients %llu\n",
                    static_cast<unsigned long long>(serverDrops), static_cast<unsigned long long>(clientDrops));
        close(watchers.toChild);
        watcherNews.join();
        int status = 0;
        waitpid(watchers.pid, &status, 0);
        benchsupport::stopServerChild(server);
        news.join();
    }
    pin(0, cores - 1);

    std::lock_guard guard(lock);
    uint32_t readersGivenUp = 0;
    uint32_t stormGivenUp = 0;
    std::map<std::string, uint32_t> stormWhy;
    for (const auto& [id, line] : reasons)
    {
        const bool reader = std::find(readerIDs.begin(), readerIDs.end(), id) != readerIDs.end();
        if (reader || id == askerID)
        {
            readersGivenUp += reader ? 1 : 0;
            std::printf("    %s %u: %s\n", reader ? "reader" : "asker", id, line.c_str());
        }
        else
        {
            ++stormGivenUp;
            const size_t colon = line.find("): ");
            ++stormWhy[colon == std::string::npos ? line : line.substr(colon + 3, 40)];
        }
    }
    std::printf("  storm: %u of %u in, the last after %.1f s; given up: readers %u of %d, asker %s, storm "
                "clients %u; the asker's answers: %s\n",
                in.load(), stormClients, static_cast<double>(lastInMs.load()) / 1000.0, readersGivenUp, kReaders,
                reasons.count(askerID) != 0 ? "yes" : "no", stormGivenUp, slowestLine.c_str());
    for (const auto& [why, count] : stormWhy)
        std::printf("    storm clients given up as \"%s...\": %u\n", why.c_str(), count);
    uint64_t peak = 0;
    std::string seconds;
    for (const uint64_t b : behind)
    {
        peak = std::max(peak, b);
        seconds += ' ';
        seconds += std::to_string(b);
    }
    std::printf("  the server behind (the oldest unread datagram's wait, ms), at most %llu; each second:%s\n",
                static_cast<unsigned long long>(peak), seconds.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
    const auto stormClients = static_cast<uint32_t>(argc > 2 ? std::atoi(argv[2]) : 990);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores < 3)
        benchsupport::fail("three cores or more are needed");
    for (int r = 1; r <= rounds; ++r)
    {
        std::printf("round %d\n", r);
        std::fflush(stdout);
        round(stormClients, cores);
    }
    return 0;
}
