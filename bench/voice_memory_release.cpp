// What handing freed memory back to the system costs the server's other work, and whether it
// follows memory freed with no connection ending. The server runs in a child process, so that
// its heap and resident memory are its own.
//
//   bench_voice_memory_release pause [seconds, default 30]
//     A watcher stays logged in while a client logs in and leaves once a second; the server's
//     heap holds 160 MB in 8 KiB holes, which are taken and freed again every 5 s, so that each
//     release has every hole to hand back. Prints the longest gap between the pings the watcher
//     gets (the server pings once a second, from the same timer as every resend).
//   bench_voice_memory_release drain [readers, default 30]
//     The readers stop reading and ask for their channel's long description until about 1.9 MiB
//     of answers waits for each; then they read again, take it all and stay. Prints the server's resident
//     memory before, at its peak and 10 s after the queues drained. Goal: back within 16 MB of before.
//   bench_voice_memory_release huge [commands, default 10]
//     Clients log in one after the other, each sends one compressed "channeledit cid=1 a=1 a=1 ..."
//     of 1 MB (250,000 parameters), waits for its answer and leaves. Prints the server's resident
//     memory before, at its peak and 10 s after the last. Goal: back within 4 MB of before.
//   bench_voice_memory_release host [rounds, default 200]
//     What the library costs a host's own large buffers: a buffer of 256 KiB, 1 MiB and 4 MiB
//     taken, written page by page and freed, the rounds one after the other, each size in a
//     fresh process of its own alone and in one where the library runs a virtual server (its
//     timer and release threads started a second before). Prints a round's median time in each
//     and their ratio. Goal: near 1.

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/SendQueuePolicy.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/common/Variables.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using benchsupport::residentKiB;
using xqjtest::VoiceClient;

constexpr size_t kHoles = 20'000;
constexpr size_t kHoleBytes = 8192;

// The child's heap: holes of 8 KiB between small blocks that stay, made on 'f'; 'r' takes every
// hole, writes it and frees it again.
class Holes
{
public:
    void fragment()
    {
        std::vector<void*> holes;
        for (size_t i = 0; i < kHoles; ++i)
        {
            holes.push_back(std::malloc(kHoleBytes));
            m_Spacers.push_back(std::malloc(64));
        }
        for (void* hole : holes)
            std::free(hole);
    }
    static void refill()
    {
        std::vector<void*> holes;
        for (size_t i = 0; i < kHoles; ++i)
        {
            holes.push_back(std::malloc(kHoleBytes));
            std::memset(holes.back(), 1, kHoleBytes);
        }
        for (void* hole : holes)
            std::free(hole);
    }

private:
    std::vector<void*> m_Spacers; // kept for the life of the child
};

std::string randomLetters(size_t count)
{
    std::string text;
    for (uint32_t x = 11; text.size() < count; x = x * 1103515245 + 12345)
        text += static_cast<char>('a' + (x >> 16) % 26);
    return text;
}

[[noreturn]] void serve(int out, int in)
{
    benchsupport::ChildVoiceServer server(out, 0);
    {
        // A long description of the default channel, which the drain's readers ask for.
        const auto virtualServer = server.manager->getServer(server.serverID);
        const uint64_t room = virtualServer->getChanClients()->getDefaultChannelID();
        (void)virtualServer->setChannelVariableAsString(room, xqj::CHANNEL_DESCRIPTION, randomLetters(8000));
        (void)virtualServer->flushChannelVariable(room);
    }
    (void)fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> done{false};
    std::thread reader(
        [&]
        {
            Holes holes;
            char byte = 0;
            while (read(in, &byte, 1) > 0)
            {
                if (byte == 'f')
                    holes.fragment();
                else if (byte == 'r')
                    Holes::refill();
            }
            done = true;
        });
    while (!done)
    {
        std::this_thread::sleep_for(100ms);
        const std::string queued = std::to_string(xqj::SendQueuePolicy::processQueued()) + "\n";
        (void)write(out, queued.data(), queued.size());
    }
    reader.join();
    std::_Exit(0);
}

std::atomic<uint64_t> g_Queued{0};

void readQueuedSamples(int fromChild)
{
    benchsupport::forEachLine(fromChild, [](const std::string& line)
                              { g_Queued = std::strtoull(line.c_str(), nullptr, 10); });
}

void tell(const benchsupport::ServerChild& child, char what)
{
    (void)write(child.toChild, &what, 1);
}

std::unique_ptr<VoiceClient> client(uint16_t port, const std::string& nickname)
{
    VoiceClient::Options options;
    options.nickname = nickname;
    auto made = std::make_unique<VoiceClient>(port, options);
    if (!made->login(20s))
        std::fprintf(stderr, "%s did not log in\n", nickname.c_str());
    return made;
}

void leave(VoiceClient& client)
{
    client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    (void)client.waitAllAcknowledged(2s);
}

int pause(const benchsupport::ServerChild& child, uint16_t port, int seconds)
{
    auto watcher = client(port, "watcher");
    tell(child, 'f');
    std::atomic<bool> running{true};
    std::thread churn(
        [&]
        {
            for (int n = 0; running; ++n)
            {
                const auto start = Clock::now();
                auto passer = client(port, "passer" + std::to_string(n));
                leave(*passer);
                if (n % 5 == 4)
                    tell(child, 'r');
                std::this_thread::sleep_until(start + 1s);
            }
        });
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    uint32_t pings = watcher->pingsReceived();
    const uint32_t first = pings;
    auto last = Clock::now();
    Clock::duration longest{};
    while (Clock::now() < end)
    {
        std::this_thread::sleep_for(5ms);
        const uint32_t now = watcher->pingsReceived();
        if (now == pings)
            continue;
        const auto at = Clock::now();
        if (pings != first)
            longest = std::max(longest, at - last);
        pings = now;
        last = at;
    }
    running = false;
    churn.join();
    std::printf(
        "pings | longest gap ms\n%5u | %lld\n", pings - first,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    return 0;
}

int drain(uint16_t port, pid_t child, int readerCount)
{
    auto sender = client(port, "sender");
    std::vector<std::unique_ptr<VoiceClient>> readers;
    for (int i = 0; i < readerCount; ++i)
        readers.push_back(client(port, "reader" + std::to_string(i)));
    std::this_thread::sleep_for(2s);
    const uint64_t beforeKiB = residentKiB(child);
    uint64_t peakKiB = beforeKiB;

    // Each reader stops reading and asks for the long description of its channel until 1.9 MiB
    // of answers wait for it: its own, as no client can make that much wait for others.
    for (auto& reader : readers)
        reader->setStopReading(true);
    const uint64_t target = static_cast<uint64_t>(readerCount) * 1900 * 1024;
    for (int guard = 0; g_Queued < target && guard < 1'000; ++guard)
    {
        for (auto& reader : readers)
            for (int i = 0; i < 10; ++i)
                reader->sendCommand("channelgetdescription cid=1");
        std::this_thread::sleep_for(100ms); // a fresh sample of what is queued
        peakKiB = std::max(peakKiB, residentKiB(child));
    }
    const uint64_t queuedMiB = g_Queued / (1024 * 1024);
    for (auto& reader : readers)
        reader->setStopReading(false);
    const auto drainEnd = Clock::now() + 60s;
    while (g_Queued > 64 * 1024 && Clock::now() < drainEnd)
    {
        peakKiB = std::max(peakKiB, residentKiB(child));
        std::this_thread::sleep_for(100ms);
    }
    const auto drained = Clock::now();
    while (Clock::now() < drained + 10s)
    {
        peakKiB = std::max(peakKiB, residentKiB(child));
        std::this_thread::sleep_for(100ms);
    }
    const uint64_t afterKiB = residentKiB(child);
    const size_t givenUp = sender->countLeaves("notifyclientleftview cfid=1 ctid=0 reasonid=3");
    std::printf("readers | queued MB | before MB | peak MB | 10 s after the drain MB | given up\n"
                "%7d | %9llu | %9.1f | %7.1f | %23.1f | %zu\n",
                readerCount, static_cast<unsigned long long>(queuedMiB),
                static_cast<double>(beforeKiB) / 1024, static_cast<double>(peakKiB) / 1024,
                static_cast<double>(afterKiB) / 1024, givenUp);
    std::printf("goal (back within 16 MB of before): %s\n",
                afterKiB < beforeKiB + 16 * 1024 ? "met" : "missed");
    for (auto& reader : readers)
        leave(*reader);
    leave(*sender);
    return 0;
}

int huge(uint16_t port, pid_t child, int commands)
{
    // The first login's allocations that stay (the server's tables, the workers' arenas) are
    // not the commands'.
    leave(*client(port, "warm"));
    std::this_thread::sleep_for(3s);
    const uint64_t beforeKiB = residentKiB(child);
    uint64_t peakKiB = beforeKiB;
    std::string text = "channeledit cid=1";
    while (text.size() < 1'000'000)
        text += " a=1";
    int answered = 0;
    for (int i = 0; i < commands; ++i)
    {
        auto sender = client(port, "huge" + std::to_string(i));
        sender->sendCommand(text, false, true);
        answered += sender->waitForText("error id=2568", 60s) ? 1 : 0;
        peakKiB = std::max(peakKiB, residentKiB(child));
        leave(*sender);
    }
    const auto last = Clock::now();
    while (Clock::now() < last + 10s)
    {
        peakKiB = std::max(peakKiB, residentKiB(child));
        std::this_thread::sleep_for(100ms);
    }
    const uint64_t afterKiB = residentKiB(child);
    std::printf("commands | answered | before MB | peak MB | 10 s after MB\n"
                "%8d | %8d | %9.1f | %7.1f | %13.1f\n",
                commands, answered, static_cast<double>(beforeKiB) / 1024,
                static_cast<double>(peakKiB) / 1024, static_cast<double>(afterKiB) / 1024);
    std::printf("goal (back within 4 MB of before): %s\n",
                afterKiB < beforeKiB + 4 * 1024 ? "met" : "missed");
    return 0;
}

// A free UDP port of the loopback address, as the host finds one.
uint16_t freeUdpPort()
{
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    uint16_t port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

// In the process it runs in: the median time of a round, in microseconds.
double hostRounds(size_t bytes, int rounds, bool library)
{
    ServerLibFunctions functions{};
    if (library)
    {
        // The library's banner is not the bench's.
        const int quiet = open("/dev/null", O_WRONLY);
        (void)dup2(quiet, STDOUT_FILENO);
        close(quiet);
        uint64_t id = 0;
        if (xqjserver_initServerLib(&functions, LogType_NONE, nullptr) != 0 ||
            xqjserver_createVirtualServer(freeUdpPort(), "127.0.0.1", "Host", nullptr, 0, &id) != 0)
            benchsupport::fail("the library did not start");
        std::this_thread::sleep_for(1s);
    }
    std::vector<double> took;
    for (int round = 0; round < rounds; ++round)
    {
        const auto start = Clock::now();
        auto* buffer = static_cast<volatile char*>(std::malloc(bytes));
        for (size_t at = 0; at < bytes; at += 4096)
            buffer[at] = 1;
        std::free(const_cast<char*>(buffer));
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (library)
        (void)xqjserver_destroyServerLib();
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

int host(int rounds)
{
    std::printf("buffer KiB | alone us | with the library us | ratio\n");
    for (const size_t kib : {256, 1024, 4096})
    {
        double us[2] = {};
        for (const bool library : {false, true})
        {
            std::fflush(stdout);
            auto child = benchsupport::startServerChild(
                [&](int out, int)
                {
                    const std::string line =
                        std::to_string(hostRounds(kib * 1024, std::max(rounds, 1), library)) + "\n";
                    (void)write(out, line.data(), line.size());
                });
            us[library ? 1 : 0] = std::strtod(child.firstLine.c_str(), nullptr);
            benchsupport::stopServerChild(child);
        }
        std::printf("%10zu | %8.1f | %18.1f | %5.2f\n", kib, us[0], us[1], us[1] / us[0]);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "drain";
    if (mode == "host")
        return host(argc > 2 ? std::atoi(argv[2]) : 200);
    benchsupport::ServerChild child = benchsupport::startServerChild([](int out, int in) { serve(out, in); });
    const auto port = static_cast<uint16_t>(std::atoi(child.firstLine.c_str()));
    if (port == 0)
    {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    std::thread(readQueuedSamples, child.fromChild).detach();
    std::this_thread::sleep_for(1s);
    int result = 0;
    if (mode == "pause")
        result = pause(child, port, argc > 2 ? std::atoi(argv[2]) : 30);
    else if (mode == "huge")
        result = huge(port, child.pid, argc > 2 ? std::atoi(argv[2]) : 10);
    else
        result = drain(port, child.pid, argc > 2 ? std::atoi(argv[2]) : 30);
    benchsupport::stopServerChild(child);
    return result;
}
