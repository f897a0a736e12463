// One sender floods a channel of slow readers: it sends 1,000-character channel text messages
// and "clientupdate" changes as fast as the server takes them, while the other clients of its
// channel read their sockets once a second (then everything that came, acknowledging every
// command and answering the pings), as clients on a slow or busy link would. The server runs in
// a child process, so that its resident memory is the library's alone.
//
//   bench_voice_slow_readers [seconds of flood, default 20] [readers, default 29] [rounds, default 1]
//                            [budget: 1 the server's command budget (default), 0 lifted]
//
// Prints, per round, the server's resident memory before the readers log in, at its peak during
// the flood and 10 s after the readers leave; the readers given up (a lost connection, seen by
// the others), the sender's commands that ran and those refused as flooding, and the most any
// reader had waiting. Goals: the peak under 100 MB and back within 16 MB of the start.

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/PacketHandler.h"
#if __has_include("xqjserver/common/SendQueuePolicy.h")
#include "xqjserver/common/SendQueuePolicy.h"
#define HAS_SEND_QUEUE_BUDGET 1
#endif
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/common/Variables.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// The server process: writes its port to the pipe, then serves until its stdin pipe closes.
// Every second it writes the bytes its connections have queued, for the parent's peak.
[[noreturn]] void serve(int out, int in, bool budget)
{
    benchsupport::ChildVoiceServer server(out, budget ? 150 : 0);
    // The samples are dropped while the parent does not read them.
    (void)fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> done{false};
    std::thread reader = benchsupport::watchForEnd(in, done);
    while (!done)
    {
        std::this_thread::sleep_for(100ms);
#ifdef HAS_SEND_QUEUE_BUDGET
        const std::string queued = std::to_string(xqj::SendQueuePolicy::processQueued()) + "\n";
#else
        const std::string queued = "0\n"; // a build without the count, for a comparison
#endif
        (void)write(out, queued.data(), queued.size());
    }
    reader.join();
    std::_Exit(0);
}

std::string message()
{
    std::string text;
    for (uint32_t x = 11; text.size() < 1000; x = x * 1103515245 + 12345)
        text += static_cast<char>('a' + (x >> 16) % 26);
    return text;
}

struct Round
{
    uint64_t beforeKiB = 0;
    uint64_t peakKiB = 0;
    uint64_t afterKiB = 0;
    uint64_t peakQueued = 0;
    uint32_t givenUp = 0;
    uint64_t sent = 0;
    uint64_t refused = 0;
};

// The most the server's connections had queued since the last reset, from its samples.
std::atomic<uint64_t> g_PeakQueued{0};

void readQueuedSamples(int fromChild)
{
    benchsupport::forEachLine(fromChild,
                              [](const std::string& line)
                              {
                                  const uint64_t queued = std::strtoull(line.c_str(), nullptr, 10);
                                  for (uint64_t peak = g_PeakQueued;
                                       queued > peak && !g_PeakQueued.compare_exchange_weak(peak, queued);)
                                  {
                                  }
                              });
}

Round runRound(pid_t child, uint16_t port, int seconds, int readers)
{
    Round round;
    round.beforeKiB = residentKiB(child);
    g_PeakQueued = 0;

    VoiceClient::Options senderOptions;
    senderOptions.nickname = "sender";
    VoiceClient sender(port, senderOptions);
    std::vector<std::unique_ptr<VoiceClient>> slow;
    for (int i = 0; i < readers; ++i)
    {
        VoiceClient::Options options;
        options.nickname = "reader" + std::to_string(i);
        slow.push_back(std::make_unique<VoiceClient>(port, options));
    }
    if (!sender.login(20s))
        std::fprintf(stderr, "the sender did not log in\n");
    for (auto& reader : slow)
        if (!reader->login(20s))
            std::fprintf(stderr, "a reader did not log in\n");

    // The readers read once a second: 900 ms with the socket left alone, then 100 ms of reading.
    std::atomic<bool> flooding{true};
    std::thread pacer(
        [&]
        {
            while (flooding)
            {
                for (auto& reader : slow)
                    reader->setStopReading(true);
                std::this_thread::sleep_for(900ms);
                for (auto& reader : slow)
                    reader->setStopReading(false);
                std::this_thread::sleep_for(100ms);
            }
        });
    const std::string text = "sendtextmessage targetmode=2 msg=" + message();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    benchsupport::PeakSampler resident([&] { return residentKiB(child); }, 100ms);
    for (uint64_t n = 0; Clock::now() < end;)
    {
        for (int i = 0; i < 50; ++i, ++n)
            sender.sendCommand(n % 2 == 0 ? text : "clientupdate client_away=" + std::to_string(n / 2 % 2));
        round.sent += 50;
        (void)sender.waitAllAcknowledged(2s);
    }
    flooding = false;
    pacer.join();
    round.peakKiB = resident.stop();
    for (auto& reader : slow)
        reader->setStopReading(false);
    std::this_thread::sleep_for(1s);
    round.givenUp =
        static_cast<uint32_t>(sender.countLeaves("notifyclientleftview cfid=1 ctid=0 reasonid=3"));
    round.refused = sender.countTexts("error id=524");

    // Everyone leaves; the server's memory 10 s later.
    for (auto& reader : slow)
        reader->sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    sender.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    for (auto& reader : slow)
        (void)reader->waitAllAcknowledged(2s);
    (void)sender.waitAllAcknowledged(2s);
    const auto left = Clock::now();
    slow.clear();
    std::this_thread::sleep_until(left + 10s);
    round.afterKiB = residentKiB(child);
    round.peakQueued = g_PeakQueued;
    return round;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int readers = argc > 2 ? std::atoi(argv[2]) : 29;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
    const bool budget = argc > 4 ? std::atoi(argv[4]) != 0 : true;

    benchsupport::ServerChild child =
        benchsupport::startServerChild([budget](int out, int in) { serve(out, in, budget); });
    const auto port = static_cast<uint16_t>(std::atoi(child.firstLine.c_str()));
    if (port == 0)
    {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    std::thread(readQueuedSamples, child.fromChild).detach();
    std::this_thread::sleep_for(1s);
    const uint64_t startKiB = residentKiB(child.pid);
    std::printf("%d readers, %d s of flood, command budget %s; server at start %.1f MB\n", readers, seconds,
                budget ? "on" : "lifted", static_cast<double>(startKiB) / 1024);
    std::printf(
        "round | before MB | peak MB | 10 s after MB | readers given up | sent | refused | peak queued MB\n");
    bool met = true;
    for (int r = 1; r <= rounds; ++r)
    {
        const Round round = runRound(child.pid, port, seconds, readers);
        std::printf("%5d | %9.1f | %7.1f | %13.1f | %16u | %6llu | %7llu | %.2f\n", r,
                    static_cast<double>(round.beforeKiB) / 1024, static_cast<double>(round.peakKiB) / 1024,
                    static_cast<double>(round.afterKiB) / 1024, round.givenUp,
                    static_cast<unsigned long long>(round.sent),
                    static_cast<unsigned long long>(round.refused),
                    static_cast<double>(round.peakQueued) / (1024 * 1024));
        met = met && round.peakKiB < 100 * 1024 && round.afterKiB < startKiB + 16 * 1024;
    }
    std::printf("goals (peak under 100 MB, back within 16 MB of the start): %s\n", met ? "met" : "missed");
    benchsupport::stopServerChild(child);
    return 0;
}
