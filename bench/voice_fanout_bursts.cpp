// Bursts that the server fans out: K clients in one channel each send, at the same moment, their
// burst of 148 "clientupdate client_away_message=<8,800 characters>" (within their command
// budget), each of which the server sends to every member of the channel. Three readers sit in
// the channel, their builds taking no compressed commands (14783), so that each update comes to
// them as its 8.8 KB: one whose link from the server is like 10 Mbit/s with 30 ms delay, one
// like 1 Mbit/s with 60 ms, and one on plain loopback. The senders send their updates
// compressed (one letter repeated) and take them so, as a client would. The server runs in a
// child process of its own per K, so that its resident memory is the library's alone.
//
//   bench_voice_fanout_bursts [K ..., default 2 5 10] [-t time-out seconds, default 180]
//
// Prints per K: the readers given up (the server's "Gave up client" log lines), the updates
// refused with 524, the most the server's send queues held (sampled every 10 ms), the server's
// peak resident memory, and the seconds from the burst until every reader still there has every
// update that ran (each reader's own too).

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/common/Variables.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using benchsupport::residentKiB;
using xqjtest::VoiceClient;

constexpr int kUpdates = 148;
constexpr size_t kAwayMessage = 8800;

// The server process: writes its port, then serves until its stdin pipe closes, with its
// give-up lines and its peak queued bytes up the pipe.
[[noreturn]] void serve(int out, int in)
{
    benchsupport::GiveUpLines giveUps(out);
    benchsupport::ChildVoiceServer server(out, 150);
    benchsupport::reportQueuedUntilEnd(out, in);
    std::_Exit(0);
}

struct Reader
{
    const char* name;
    uint64_t bytesPerSecond;
    std::chrono::milliseconds delay;
};

constexpr Reader kReaders[] = {
    {"10 Mbit/s 30 ms", 1'250'000, 30ms}, {"1 Mbit/s 60 ms", 125'000, 60ms}, {"loopback", 0, 0ms}};

struct Result
{
    size_t givenUp = 0;
    size_t refused = 0;
    size_t ran = 0;
    uint64_t peakQueued = 0;
    uint64_t startKiB = 0;
    uint64_t peakKiB = 0;
    std::vector<double> readerSeconds; // -1: given up; -2: not all within the time-out
};

Result runBursts(int senders, std::chrono::seconds timeout)
{
    Result result;
    benchsupport::ServerChild child = benchsupport::startServerChild([](int out, int in) { serve(out, in); });
    const auto port = static_cast<uint16_t>(std::atoi(child.firstLine.c_str()));
    if (port == 0)
        benchsupport::fail("the server did not start");
    benchsupport::ServerNews news;
    std::thread(benchsupport::readNews, child.fromChild, std::ref(news)).detach();

    std::vector<std::unique_ptr<VoiceClient>> readers;
    for (const Reader& kind : kReaders)
    {
        VoiceClient::Options options;
        options.nickname = std::string("Reader ") + kind.name;
        options.buildNumber = 14783;
        readers.push_back(std::make_unique<VoiceClient>(port, options));
        readers.back()->setLink(kind.bytesPerSecond, kind.delay);
    }
    std::vector<std::unique_ptr<VoiceClient>> sending;
    for (int i = 0; i < senders; ++i)
    {
        VoiceClient::Options options;
        options.nickname = "Sender " + std::to_string(i);
        sending.push_back(std::make_unique<VoiceClient>(port, options));
    }
    for (auto& client : readers)
        if (!client->login(30s))
            benchsupport::fail("a reader did not log in");
    for (auto& client : sending)
        if (!client->login(30s))
            benchsupport::fail("a sender did not log in");
    // The budgets recover from the logins' commands before the burst.
    std::this_thread::sleep_for(3s);
    result.startKiB = residentKiB(child.pid);
    news.peakQueued = 0;

    std::vector<size_t> answersBefore;
    std::vector<size_t> refusedBefore;
    std::vector<size_t> ranBefore;
    for (auto& sender : sending)
    {
        answersBefore.push_back(sender->countTexts("error "));
        refusedBefore.push_back(sender->countTexts("error id=524"));
        ranBefore.push_back(sender->countTexts("error id=0 "));
    }
    std::vector<size_t> updatesBefore;
    for (auto& reader : readers)
        updatesBefore.push_back(reader->countTexts("notifyclientupdated"));

    // The senders start together.
    std::mutex startLock;
    std::condition_variable started;
    bool go = false;
    std::vector<std::thread> bursts;
    for (auto& sender : sending)
        bursts.emplace_back(
            [&, client = sender.get()]
            {
                std::vector<std::string> updates;
                for (int u = 0; u < kUpdates; ++u)
                    updates.push_back("clientupdate client_away_message=" +
                                      std::string(kAwayMessage, static_cast<char>('a' + u % 26)) +
                                      " return_code=u" + std::to_string(u));
                std::unique_lock lock(startLock);
                started.wait(lock, [&] { return go; });
                lock.unlock();
                for (const std::string& update : updates)
                    client->sendCommand(update, false, true);
            });
    std::this_thread::sleep_for(200ms);
    benchsupport::PeakSampler resident([&] { return residentKiB(child.pid); }, 50ms);
    const auto start = Clock::now();
    {
        std::lock_guard lock(startLock);
        go = true;
    }
    started.notify_all();
    for (auto& burst : bursts)
        burst.join();

    // Every update answered, run or refused.
    const auto deadline = start + timeout;
    for (size_t i = 0; i < sending.size(); ++i)
    {
        while (Clock::now() < deadline &&
               sending[i]->countTexts("error ") - answersBefore[i] < size_t{kUpdates} &&
               !news.gaveUp(sending[i]->clientID()))
            std::this_thread::sleep_for(50ms);
        result.refused += sending[i]->countTexts("error id=524") - refusedBefore[i];
        result.ran += sending[i]->countTexts("error id=0 ") - ranBefore[i];
    }
    result.readerSeconds.assign(readers.size(), -2);
    std::vector<bool> open(readers.size(), true);
    for (size_t left = readers.size(); left > 0 && Clock::now() < deadline;)
    {
        for (size_t r = 0; r < readers.size(); ++r)
        {
            if (!open[r])
                continue;
            if (news.gaveUp(readers[r]->clientID()))
                result.readerSeconds[r] = -1;
            else if (readers[r]->countTexts("notifyclientupdated") - updatesBefore[r] < result.ran)
                continue;
            else
                result.readerSeconds[r] = std::chrono::duration<double>(Clock::now() - start).count();
            open[r] = false;
            --left;
        }
        std::this_thread::sleep_for(20ms);
    }
    result.peakKiB = resident.stop();
    result.givenUp = news.giveUps();
    result.peakQueued = news.peakQueued;
    sending.clear();
    readers.clear();
    benchsupport::stopServerChild(child);
    return result;
}

std::string seconds(double value)
{
    char text[32];
    if (value == -1)
        return "given up";
    if (value == -2)
        return "not all";
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> counts;
    std::chrono::seconds timeout(180);
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc)
            timeout = std::chrono::seconds(std::atoi(argv[++i]));
        else
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty())
        counts = {2, 5, 10};
    std::printf("%d updates of %zu characters per sender; readers: %s, %s, %s; time-out %llds\n", kUpdates,
                kAwayMessage, kReaders[0].name, kReaders[1].name, kReaders[2].name,
                static_cast<long long>(timeout.count()));
    std::printf(
        " K | given up | refused 524 | ran  | peak queued MB | RSS before MB | peak RSS MB | s: 10 Mbit | "
        "1 Mbit   | loopback | all readers\n");
    for (const int senders : counts)
    {
        const Result r = runBursts(senders, timeout);
        // The readers still there; "given up" when none is, "not all" when one did not get everything.
        double all = -1;
        for (const double s : r.readerSeconds)
            if (all != -2 && s != -1)
                all = s == -2 ? -2 : std::max(all, s);
        std::printf("%2d | %8zu | %11zu | %4zu | %14.2f | %13.1f | %11.1f | %10s | %-8s | %-8s | %s\n",
                    senders, r.givenUp, r.refused, r.ran, static_cast<double>(r.peakQueued) / (1024 * 1024),
                    static_cast<double>(r.startKiB) / 1024, static_cast<double>(r.peakKiB) / 1024,
                    seconds(r.readerSeconds[0]).c_str(), seconds(r.readerSeconds[1]).c_str(),
                    seconds(r.readerSeconds[2]).c_str(), seconds(all).c_str());
        std::fflush(stdout);
    }
    return 0;
}
