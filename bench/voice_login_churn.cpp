// The server's resident memory under a churn of logins: voice test clients log in (the whole
// login, up to the channel list), leave with "clientdisconnect" and are gone, 8 at a time, at the
// library's default opening limits and its default pool of 5 workers. The server runs in a child
// process of its own, so that its resident memory is not the clients'. Printed: its resident set
// and the bytes its heap has in use (malloc's count: what the server holds, where the resident set
// also counts the allocator's free pieces) before the first login and after every 2,000 cycles
// (each read once its connections have ended), and the growth between 2,000 and the last count.
//
// Two runs: every login from a 127.0.x.y address of its own with a new identity; then logins
// rotating over 200 addresses with 24 identities used again and again.
//
//   bench_voice_login_churn [cycles, default 16000] [settle seconds | profile]
//   bench_voice_login_churn steady [logins a second, 60] [addresses, 8] [minutes, 12]
//
// settle: after the last count, the run waits that long, lets one more client log in and leave, and
// reads the server again (past 300 s: the dead client entries, which keep the ids of departed clients
// out of use for five minutes, have gone).
// profile: the first run alone, with the server in the bench's own process, which ends with the
// server still running: what a heap profiler finds still held at the end is what the server
// held.
// steady: logins at a steady rate from a few addresses, each leaving at once, for minutes. The ids
// of departed clients are held five minutes and the purge comes every five, so such a churn fills
// the 32,767-entry client list unless a full list gives the oldest up. Printed every minute: the
// logins so far, those refused (an error for "clientinit") and those that failed otherwise (not
// answered within 20 s); a login from an address of its own (the probe) every 10 s and once at the
// end, and how many of them were refused.

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/server/serverlib/VirtualServer.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using benchsupport::fail;

using namespace std::chrono_literals;
using xqjtest::VoiceClient;

constexpr uint64_t kWorkers = 5;
constexpr int kClientsAtOnce = 8;
constexpr int kStep = 2000;

// The server, in the child: its port goes up the pipe, then for each byte that comes down the other
// one the bytes its heap has in use; it runs until that pipe closes.
[[noreturn]] void serve(int portOut, int commandIn, bool keep)
{
    xqj::initCryptoLibrary();
    benchsupport::VoiceBenchServer voice(kWorkers);
    if (!voice.started())
        _exit(2);
    const uint16_t port = voice.port;
    if (::write(portOut, &port, sizeof port) != sizeof port)
        _exit(3);
    char byte = 0;
    while (::read(commandIn, &byte, 1) == 1)
    {
        const uint64_t inUse = ::mallinfo2().uordblks;
        if (::write(portOut, &inUse, sizeof inUse) != sizeof inUse)
            _exit(3);
    }
    if (!keep)
        voice.stop();
    _exit(0); // with keep, the server as it is: _exit runs no destructor
}

struct Server
{
    // inProcess: the server runs on a thread of this process and is never stopped: the process
    // ends with it as it is, for a heap profiler's count of what it held.
    explicit Server(bool inProcess)
    {
        int portPipe[2];
        int stopPipe[2];
        if (::pipe(portPipe) != 0 || ::pipe(stopPipe) != 0)
            fail("pipe");
        if (inProcess)
        {
            pid = ::getpid();
            std::thread([=] { serve(portPipe[1], stopPipe[0], true); }).detach();
        }
        else
        {
            pid = ::fork();
            if (pid < 0)
                fail("fork");
            if (pid == 0)
            {
                ::close(portPipe[0]);
                ::close(stopPipe[1]);
                serve(portPipe[1], stopPipe[0], false);
            }
            ::close(portPipe[1]);
            ::close(stopPipe[0]);
        }
        command = stopPipe[1];
        answers = portPipe[0];
        if (::read(answers, &port, sizeof port) != sizeof port)
            fail("server did not start");
    }
    ~Server()
    {
        ::close(command);
        if (pid == ::getpid())
            std::this_thread::sleep_for(1h); // the server's thread ends the process
        ::close(answers);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    long heapKB() const
    {
        uint64_t inUse = 0;
        if (::write(command, "m", 1) != 1 || ::read(answers, &inUse, sizeof inUse) != sizeof inUse)
            fail("server gone");
        return static_cast<long>(inUse / 1024);
    }

    pid_t pid = 0;
    int command = -1;
    int answers = -1;
    uint16_t port = 0;
};

struct Churn
{
    const char* name;
    int addresses;  // 0: one per login
    int identities; // 0: a new one per login
};

// 127.0.x.y with x from 1 and y from 1 to 250: never 127.0.0.1, the server's.
uint32_t addressOf(int index)
{
    return static_cast<uint32_t>((1 + index / 250) << 8 | (1 + index % 250));
}

void run(const Churn& churn, int cycles, std::chrono::seconds settle, bool inProcess)
{
    Server server(inProcess);
    std::vector<std::string> identities;
    for (int i = 0; i < churn.identities; ++i)
    {
        VoiceClient keyHolder(server.port);
        identities.push_back(keyHolder.privateKey());
    }
    std::this_thread::sleep_for(1s);
    const auto start = static_cast<long>(benchsupport::residentKiB(server.pid));
    std::printf("%-34s %8s %9ld %9ld\n", churn.name, "0", start, server.heapKB());
    std::fflush(stdout);

    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    long atStep = 0;
    long last = 0;
    long heapAtStep = 0;
    long lastHeap = 0;
    for (int target = kStep; target <= cycles; target += kStep)
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kClientsAtOnce; ++t)
            threads.emplace_back(
                [&]
                {
                    for (int i = next++; i < target; i = next++)
                    {
                        VoiceClient::Options options;
                        options.nickname = "churn" + std::to_string(i % 1000);
                        options.localAddress = addressOf(churn.addresses ? i % churn.addresses : i);
                        if (!identities.empty())
                            options.identity = identities[static_cast<size_t>(i) % identities.size()];
                        VoiceClient client(server.port, options);
                        if (!client.login(20s))
                        {
                            ++failed;
                            continue;
                        }
                        client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
                        if (!client.waitForText("notifyclientleftview", 5s) ||
                            !client.waitAllAcknowledged(5s))
                            ++failed;
                    }
                });
        for (auto& thread : threads)
            thread.join();
        next = target;
        // The connections' last words are acknowledged; their ends take a timer pass or two.
        std::this_thread::sleep_for(2s);
        last = static_cast<long>(benchsupport::residentKiB(server.pid));
        const long heap = server.heapKB();
        if (target == kStep)
        {
            atStep = last;
            heapAtStep = heap;
        }
        lastHeap = heap;
        std::printf("%-34s %8d %9ld %9ld\n", "", target, last, heap);
        std::fflush(stdout);
    }
    std::printf("%-34s growth from %d to %d cycles: resident %ld KB (%.2f KB a cycle), heap in use %ld KB; "
                "logins failed: %d\n",
                "", kStep, cycles, last - atStep,
                cycles > kStep ? double(last - atStep) / (cycles - kStep) : 0.0, lastHeap - heapAtStep,
                failed.load());
    if (settle.count() > 0)
    {
        // The dead client entries that keep departed clients' ids out of use for five minutes go
        // at the first login after that.
        std::this_thread::sleep_for(settle);
        VoiceClient::Options options;
        options.nickname = "late";
        VoiceClient late(server.port, options);
        if (late.login(20s))
        {
            late.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
            (void)late.waitForText("notifyclientleftview", 5s);
            (void)late.waitAllAcknowledged(5s);
        }
        std::this_thread::sleep_for(2s);
        std::printf("%-34s %3lld s later, after one more login: RSS %ld KB, heap %ld KB\n", "",
                    static_cast<long long>(settle.count()),
                    static_cast<long>(benchsupport::residentKiB(server.pid)), server.heapKB());
    }
    std::printf("\n");
}

enum class Outcome
{
    In,
    Refused, // an error for "clientinit"
    Failed
};

Outcome loginAndLeave(uint16_t port, uint32_t address, const std::string& nickname)
{
    VoiceClient::Options options;
    options.nickname = nickname;
    options.localAddress = address;
    VoiceClient client(port, options);
    client.sendClientInitIv();
    if (!client.awaitInitIvExpand(20s))
        return Outcome::Failed;
    client.sendClientInit();
    // A refused login gets an error for its "clientinit" and no "initserver".
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (client.countTexts("initserver") == 0)
    {
        for (const std::string& text : client.texts())
            if (text.rfind("error id=", 0) == 0 && text.rfind("error id=0 ", 0) != 0)
                return Outcome::Refused;
        if (std::chrono::steady_clock::now() > until)
            return Outcome::Failed;
        std::this_thread::sleep_for(2ms);
    }
    if (!client.awaitInitServer(1s) || !client.waitForText("channellistfinished", 20s))
        return Outcome::Failed;
    client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    (void)client.waitForText("notifyclientleftview", 5s);
    (void)client.waitAllAcknowledged(5s);
    return Outcome::In;
}

void steady(int perSecond, int addresses, int minutes)
{
    Server server(false);
    const uint16_t port = server.port;
    const int total = perSecond * minutes * 60;
    std::printf("%d logins a second from %d addresses for %d minutes, each leaving at once\n", perSecond,
                addresses, minutes);
    std::printf("%7s %8s %10s %8s %8s %8s\n", "minute", "logins", "refused", "failed", "probes", "refused");
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::minutes(minutes);
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    std::atomic<int> failed{0};
    std::atomic<int> probes{0};
    std::atomic<int> probesRefused{0};
    const auto count = [&](Outcome outcome)
    {
        if (outcome == Outcome::Refused)
            ++refused;
        else if (outcome == Outcome::Failed)
            ++failed;
        ++done;
    };
    // Enough threads for the logins in flight, each a few round trips long.
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = next++; i < total; i = next++)
                {
                    std::this_thread::sleep_until(
                        start + std::chrono::microseconds(int64_t{i} * 1'000'000 / perSecond));
                    count(loginAndLeave(port, addressOf(i % addresses), "churn" + std::to_string(i % 1000)));
                }
            });
    const auto probe = [&]
    {
        ++probes;
        if (loginAndLeave(port, addressOf(addresses), "probe") != Outcome::In)
            ++probesRefused;
    };
    std::thread prober(
        [&]
        {
            for (auto at = start + 10s; at < end; at += 10s)
            {
                std::this_thread::sleep_until(at);
                probe();
            }
        });
    for (int minute = 1; minute <= minutes; ++minute)
    {
        std::this_thread::sleep_until(start + std::chrono::minutes(minute));
        std::printf("%7d %8d %10d %8d %8d %8d\n", minute, done.load(), refused.load(), failed.load(),
                    probes.load(), probesRefused.load());
        std::fflush(stdout);
    }
    for (auto& thread : threads)
        thread.join();
    prober.join();
    const bool lastIn = loginAndLeave(port, addressOf(addresses), "last") == Outcome::In;
    std::printf("logins %d: refused %d, failed otherwise %d; probes %d, refused %d; the login after "
                "the churn: %s\n",
                done.load(), refused.load(), failed.load(), probes.load(), probesRefused.load(),
                lastIn ? "in" : "refused");
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "steady")
    {
        xqj::initCryptoLibrary();
        steady(argc > 2 ? std::atoi(argv[2]) : 60, argc > 3 ? std::atoi(argv[3]) : 8,
               argc > 4 ? std::atoi(argv[4]) : 12);
        return 0;
    }
    const int cycles = std::max(kStep, argc > 1 ? std::atoi(argv[1]) / kStep * kStep : 16000);
    xqj::initCryptoLibrary();
    std::printf(
        "login and leave, %d clients at once; the server's resident set (KB) in a process of its own\n",
        kClientsAtOnce);
    std::printf("%-34s %8s %9s %9s\n", "run", "cycles", "RSS KB", "heap KB");
    const bool profile = argc > 2 && std::string(argv[2]) == "profile";
    const std::chrono::seconds settle(argc > 2 && !profile ? std::atoi(argv[2]) : 0);
    run({"new address, new identity", 0, 0}, cycles, settle, profile);
    run({"200 addresses, 24 identities", 200, 24}, cycles, settle, profile);
    return 0;
}
