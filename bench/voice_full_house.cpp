// A full house under long client updates: N voice test clients sit in channels of 8, each
// subscribed to every channel as a user's client is (so each sees every client's updates), all
// on loopback and reading as fast as they can, at the server's default command budget. The
// server runs in a child process of its own per run, so that its CPU time and resident memory
// are the library's alone. The clients run on a few threads (a client pool), as in
// bench_voice_server_load, so that a thousand of them do not starve the server.
//
//   bench_voice_full_house [N ..., default 200 1000] [-s scenarios, default 12345]
//                          [-m seconds of the ordinary minute, default 60]
//                          [-t time-out seconds, default 180] [-p client pool threads, default 4]
//
// Scenarios, each on a new server:
//   1  one sender sends its burst of 148 "clientupdate client_away_message=<8,800 random letters
//      and digits>" at once (its budget, a point per 64 bytes, runs the first and refuses the rest);
//   2  the same with each message one letter repeated, sent compressed;
//   3  five senders at once, random; 4  five senders at once, one letter;
//   5  the ordinary minute: 10 clients change a 200-character away message every second, and
//      every client sends its channel a short text every 5 s, for 60 s (-m shortens it for a
//      quick run).
// During a burst every other client sends an ordinary command every 5 s for 20 s from the start
// (servergetvariables and a short channel text in turn), as people go on using the server.
//
// Prints one row per N and scenario: clients given up (the server's "Gave up client" log
// lines); of the clients not given up, the senders' commands (the changers' in the ordinary
// minute) sent, refused with 524 and never answered, and the same for the others' commands; the
// updates that ran (answered as run, or the most any client got); the most the server's send queues held
// (sampled every 10 ms); the server's resident memory before and at its peak; seconds from the senders' last
// command until every client still there has every update that ran ("not all" within the time-out); and the
// CPU seconds of the server and of the client side (this process) over the run.

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/VoiceClient.h"
#include "tests/support/voiceclient/VoiceClientPool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using benchsupport::randomText;
using benchsupport::residentKiB;
using xqjtest::VoiceClient;
using xqjtest::VoiceClientPool;

constexpr int kUpdates = 148;
constexpr size_t kAwayMessage = 8800;
constexpr size_t kOrdinaryAway = 200;
constexpr uint32_t kAwayChangers = 10;
constexpr uint32_t kPerChannel = 8;
constexpr int kInFlight = 8;
constexpr auto kOthersEvery = 5s;
constexpr auto kOthersFor = 20s;
// What the server may still hold when the house counts as set (pings and stray answers).
constexpr uint64_t kSettledQueued = 64 * 1024;
constexpr auto kSettledFor = 5s;
// The head of each text a client keeps: enough for the answers' return codes and the notices'
// names, so that a thousand clients do not each hold every 8.8 KB update.
constexpr size_t kKeepText = 96;

struct Scenario
{
    const char* name;
    uint32_t senders;
    bool compressible;
    bool ordinary;
};

constexpr Scenario kScenarios[] = {{"1 sender, random", 1, false, false},
                                   {"1 sender, one letter", 1, true, false},
                                   {"5 senders, random", 5, false, false},
                                   {"5 senders, one letter", 5, true, false},
                                   {"ordinary minute", kAwayChangers, false, true}};

struct Settings
{
    std::chrono::seconds ordinary{60};
    std::chrono::seconds timeout{180};
    size_t poolThreads = 4;
};

uint32_t channelsFor(uint32_t clients)
{
    return std::max<uint32_t>(1, clients / kPerChannel);
}

// The server process: writes its port and channels, then serves until its stdin pipe closes,
// with its give-up lines and its peak queued bytes up the pipe.
[[noreturn]] void serve(int out, int in, uint32_t clients)
{
    benchsupport::GiveUpLines giveUps(out);
    benchsupport::ChildVoiceServer server(out, 150, clients + 16, channelsFor(clients));
    benchsupport::reportQueuedUntilEnd(out, in);
    std::_Exit(0);
}

// What one client had before the run and sent in it.
struct Tally
{
    size_t sent = 0;
    size_t answersBefore = 0;
    size_t refusedBefore = 0;
    size_t updatesBefore = 0;
    size_t ranBefore = 0;
};

// A command of the run's schedule: at its time after the start, the client sends a short
// channel text or servergetvariables, or (update) changes its away message.
struct Event
{
    Clock::duration at;
    uint32_t client;
    bool update;
    bool text;
};

struct Result
{
    uint32_t failedLogins = 0;
    size_t givenUp = 0;
    size_t sendersSent = 0;
    size_t sendersRefused = 0;
    size_t sendersUnanswered = 0;
    size_t othersSent = 0;
    size_t othersRefused = 0;
    size_t othersUnanswered = 0;
    size_t ran = 0;
    uint64_t peakQueued = 0;
    uint64_t startKiB = 0;
    uint64_t peakKiB = 0;
    double allUpdates = -1; // -1: not every client had them within the time-out
    double serverCpu = 0;
    double clientCpu = 0;
    double runSeconds = 0;
    double setupSeconds = 0;
};

const std::string kOthersText = "sendtextmessage targetmode=2 msg=back\\sin\\sa\\sminute return_code=o";
const std::string kOthersQuery = "servergetvariables return_code=o";

Result runScenario(uint32_t n, const Scenario& scenario, const Settings& settings)
{
    Result result;
    const auto setupStart = Clock::now();
    benchsupport::ServerChild child =
        benchsupport::startServerChild([n](int out, int in) { serve(out, in, n); });
    std::istringstream words(child.firstLine);
    uint16_t port = 0;
    words >> port;
    std::vector<uint64_t> channels;
    for (uint64_t id = 0; words >> id;)
        channels.push_back(id);
    if (port == 0 || channels.size() != channelsFor(n))
        benchsupport::fail("the server did not start");
    benchsupport::ServerNews news;
    std::thread newsReader(benchsupport::readNews, child.fromChild, std::ref(news));

    // The pool goes before the clients it runs.
    std::vector<std::unique_ptr<VoiceClient>> clients(n);
    auto pool = std::make_unique<VoiceClientPool>(settings.poolThreads);
    std::atomic<uint32_t> failed{0};
    benchsupport::inFlight(n, kInFlight,
                           [&](uint32_t i)
                           {
                               VoiceClient::Options options;
                               options.nickname = "guest" + std::to_string(i);
                               options.extraKeys = "client_default_channel=\\/" +
                                                   std::to_string(channels[i % channels.size()]);
                               options.ownReceiveThread = false;
                               options.keepTextBytes = kKeepText;
                               clients[i] = std::make_unique<VoiceClient>(port, options);
                               pool->add(*clients[i]);
                               if (!clients[i]->login(20s))
                                   ++failed;
                           });
    // Subscribed once all are in, as a user's client does after its login; the answers list
    // every client of the house, so a few at a time.
    benchsupport::inFlight(n, kInFlight,
                           [&](uint32_t i)
                           {
                               if (clients[i]->clientID() == 0)
                                   return;
                               clients[i]->sendCommand("channelsubscribeall return_code=s");
                               if (!clients[i]->waitForText("error id=0 msg=ok return_code=s", 30s))
                                   ++failed;
                           });
    result.failedLogins = failed;
    // The subscriptions' answers are paced as the clients take them: the house is set once the
    // server has had nothing to send for a while.
    benchsupport::waitUntilQuiet([&news] { return news.lastQueued.load(); }, kSettledQueued, kSettledFor, 120s);
    // The budgets recover from the logins' commands.
    std::this_thread::sleep_for(3s);
    result.setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();
    const auto live = [&](uint32_t i)
    { return clients[i]->clientID() != 0 && !news.gaveUp(clients[i]->clientID()); };

    std::vector<Tally> tally(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        tally[i].answersBefore = clients[i]->countTexts("error id=");
        tally[i].refusedBefore = clients[i]->countTexts("error id=524");
        tally[i].updatesBefore = clients[i]->countTexts("notifyclientupdated");
        tally[i].ranBefore = clients[i]->countTexts("error id=0 msg=ok return_code=u");
    }
    const uint32_t senders = std::min(scenario.senders, n);

    // The schedule of the ordinary commands.
    std::vector<Event> events;
    const auto spread = [n](uint32_t i, Clock::duration every) { return every * i / n; };
    if (scenario.ordinary)
    {
        for (uint32_t c = 0; c < senders; ++c)
            for (Clock::duration at = 100ms * c; at < settings.ordinary; at += 1s)
                events.push_back({at, c, true, false});
        for (uint32_t i = 0; i < n; ++i)
            for (auto at = spread(i, kOthersEvery); at < settings.ordinary; at += kOthersEvery)
                events.push_back({at, i, false, true});
    }
    else
    {
        for (uint32_t i = senders; i < n; ++i)
        {
            bool text = i % 2 == 0;
            for (auto at = spread(i, kOthersEvery); at < kOthersFor; at += kOthersEvery, text = !text)
                events.push_back({at, i, false, text});
        }
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    for (const Event& e : events)
        ++tally[e.client].sent;

    // The bursts, made before the start. Each sender's away messages, by the number of the update
    // (its return code u<number>): the bursts' here, the ordinary minute's as they are sent.
    std::mt19937 random(7);
    std::vector<std::vector<std::string>> messages(senders);
    std::vector<std::vector<std::string>> bursts(scenario.ordinary ? 0 : senders);
    for (uint32_t s = 0; s < bursts.size(); ++s)
        for (int u = 0; u < kUpdates; ++u)
        {
            messages[s].push_back(scenario.compressible
                                      ? std::string(kAwayMessage, static_cast<char>('a' + u % 26))
                                      : randomText(random, kAwayMessage));
            bursts[s].push_back("clientupdate client_away_message=" + messages[s].back() + " return_code=u" +
                                std::to_string(u));
        }
    for (uint32_t s = 0; s < bursts.size(); ++s)
        tally[s].sent += kUpdates;

    result.startKiB = residentKiB(child.pid);
    news.peakQueued = 0;
    const double serverCpuBefore = benchsupport::cpuSeconds(child.pid);
    const double clientCpuBefore = benchsupport::cpuSeconds(getpid());
    benchsupport::PeakSampler resident([&] { return residentKiB(child.pid); }, 50ms);

    std::latch go(1);
    std::atomic<int64_t> lastSend{0}; // the senders' last command, in steady-clock ticks
    const auto noteSend = [&lastSend]
    {
        const int64_t now = Clock::now().time_since_epoch().count();
        for (int64_t seen = lastSend; now > seen && !lastSend.compare_exchange_weak(seen, now);)
        {
        }
    };
    std::vector<std::thread> sending;
    for (uint32_t s = 0; s < bursts.size(); ++s)
        sending.emplace_back(
            [&, s]
            {
                go.wait();
                for (const std::string& update : bursts[s])
                    clients[s]->sendCommand(update, false, scenario.compressible);
                noteSend();
            });
    std::atomic<bool> scheduleDone{false};
    std::thread schedule(
        [&]
        {
            go.wait();
            std::mt19937 away(11);
            const auto start = Clock::now();
            for (const Event& e : events)
            {
                std::this_thread::sleep_until(start + e.at);
                if (e.update)
                {
                    auto& sent = messages[e.client];
                    sent.push_back(randomText(away, kOrdinaryAway));
                    clients[e.client]->sendCommand("clientupdate client_away_message=" + sent.back() +
                                                   " return_code=u" + std::to_string(sent.size() - 1));
                    noteSend();
                }
                else
                    clients[e.client]->sendCommand(e.text ? kOthersText : kOthersQuery);
            }
            scheduleDone = true;
        });

    const auto start = Clock::now();
    go.count_down();
    for (std::thread& t : sending)
        t.join();
    if (scenario.ordinary)
        while (!scheduleDone)
            std::this_thread::sleep_for(50ms);
    const Clock::time_point sent{Clock::duration(lastSend.load())};
    const auto deadline = sent + settings.timeout;

    // Every update of the senders answered (run or refused), then every client still there has
    // every update that ran: it was last told of each sender still there the away message of the
    // sender's last update that ran. (A client behind is told a sender's updates as one, as they
    // stand when it takes again, so it may have fewer notices than updates ran.) The updates that
    // ran: those answered as run, or the most notices any client got, when a sender was given up
    // before its answers came.
    for (uint32_t s = 0; s < senders; ++s)
        while (Clock::now() < deadline && live(s) &&
               clients[s]->countTexts("error id=") - tally[s].answersBefore < tally[s].sent)
            std::this_thread::sleep_for(50ms);
    const std::string ok = "error id=0 msg=ok return_code=u";
    std::vector<std::string> lastNotice(senders); // the head of the last one's notice ("": none ran)
    for (uint32_t s = 0; s < senders; ++s)
    {
        result.ran += clients[s]->countTexts(ok) - tally[s].ranBefore;
        std::optional<size_t> last;
        for (const std::string& text : clients[s]->texts())
            if (text.rfind(ok, 0) == 0)
                last = std::max<size_t>(last.value_or(0), std::stoul(text.substr(ok.size())));
        if (live(s) && last)
            lastNotice[s] = "client_away_message=" + messages[s][*last].substr(0, 40);
    }
    const auto toldLast = [&](uint32_t i)
    {
        for (uint32_t s = 0; s < senders; ++s)
        {
            if (lastNotice[s].empty())
                continue;
            const auto notice = clients[i]->lastText(
                "notifyclientupdated clid=" + std::to_string(clients[s]->clientID()) + " ");
            if (!notice || notice->find(lastNotice[s]) == std::string::npos)
                return false;
        }
        return true;
    };
    for (; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
    {
        bool all = true;
        for (uint32_t i = 0; i < n; ++i)
            if (live(i))
            {
                result.ran = std::max(result.ran,
                                      clients[i]->countTexts("notifyclientupdated") - tally[i].updatesBefore);
                all = all && toldLast(i);
            }
        if (all)
        {
            result.allUpdates = std::chrono::duration<double>(Clock::now() - sent).count();
            break;
        }
    }

    // Every other command answered, or the time-out.
    schedule.join();
    for (bool waiting = true; waiting && Clock::now() < deadline;)
    {
        waiting = false;
        for (uint32_t i = 0; i < n && !waiting; ++i)
            waiting = live(i) && clients[i]->countTexts("error id=") - tally[i].answersBefore < tally[i].sent;
        if (waiting)
            std::this_thread::sleep_for(100ms);
    }
    result.runSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.serverCpu = benchsupport::cpuSeconds(child.pid) - serverCpuBefore;
    result.clientCpu = benchsupport::cpuSeconds(getpid()) - clientCpuBefore;
    result.peakKiB = resident.stop();

    for (uint32_t i = 0; i < n; ++i)
    {
        if (!live(i))
            continue;
        const bool sender = i < senders;
        const size_t answered = clients[i]->countTexts("error id=") - tally[i].answersBefore;
        const size_t refused = clients[i]->countTexts("error id=524") - tally[i].refusedBefore;
        (sender ? result.sendersSent : result.othersSent) += tally[i].sent;
        (sender ? result.sendersRefused : result.othersRefused) += refused;
        (sender ? result.sendersUnanswered : result.othersUnanswered) +=
            tally[i].sent - std::min(answered, tally[i].sent);
    }
    result.givenUp = news.giveUps();
    result.peakQueued = news.peakQueued;

    pool.reset();
    clients.clear();
    benchsupport::stopServerChild(child);
    newsReader.join();
    close(child.fromChild);
    return result;
}

std::string seconds(double value)
{
    if (value < 0)
        return "not all";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<uint32_t> counts;
    std::string chosen = "12345";
    Settings settings;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc)
            chosen = argv[++i];
        else if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc)
            settings.ordinary = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
        else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc)
            settings.timeout = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
        else if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc)
            settings.poolThreads = static_cast<size_t>(std::clamp(std::atoi(argv[++i]), 1, 64));
        else if (std::atoi(argv[i]) > 0)
            counts.push_back(static_cast<uint32_t>(std::atoi(argv[i])));
        else
            benchsupport::fail(
                "usage: bench_voice_full_house [N ...] [-s scenarios] [-m seconds] [-t seconds] "
                "[-p pool threads]");
    }
    if (counts.empty())
        counts = {200, 1000};
    std::printf("clients in channels of %u, each subscribed to every channel; bursts of %d updates of %zu "
                "characters; others: a command every %llds for %llds; ordinary minute %llds; time-out %llds; "
                "%zu client pool threads\n",
                kPerChannel, kUpdates, kAwayMessage, static_cast<long long>(kOthersEvery.count()),
                static_cast<long long>(kOthersFor.count()), static_cast<long long>(settings.ordinary.count()),
                static_cast<long long>(settings.timeout.count()), settings.poolThreads);
    std::printf(
        "    N | scenario              | given up | senders: sent | 524  | unans. | ran  | others: sent | "
        "524   | unans. | peak queued MB | RSS before MB | peak RSS MB | s to all updates | server CPU s | "
        "client CPU s | run s | set-up s\n");
    for (const uint32_t n : counts)
        for (const char c : chosen)
        {
            const int index = c - '1';
            if (index < 0 || index >= static_cast<int>(std::size(kScenarios)))
                continue;
            // Each run in a process of its own, forked before any client was made: a server
            // forked from a bench that had run before would count what that left in its heap.
            std::fflush(stdout);
            const pid_t run = fork();
            if (run == 0)
            {
                const Result r = runScenario(n, kScenarios[index], settings);
                std::printf("%5u | %-21s | %8zu | %13zu | %4zu | %6zu | %4zu | %12zu | %5zu | %6zu | "
                            "%14.2f | %13.1f | %11.1f | %16s | %12.1f | %12.1f | %5.1f | %8.1f%s\n",
                            n, kScenarios[index].name, r.givenUp, r.sendersSent, r.sendersRefused,
                            r.sendersUnanswered, r.ran, r.othersSent, r.othersRefused, r.othersUnanswered,
                            static_cast<double>(r.peakQueued) / (1024 * 1024),
                            static_cast<double>(r.startKiB) / 1024, static_cast<double>(r.peakKiB) / 1024,
                            seconds(r.allUpdates).c_str(), r.serverCpu, r.clientCpu, r.runSeconds,
                            r.setupSeconds,
                            r.failedLogins != 0
                                ? (" (" + std::to_string(r.failedLogins) + " clients not set up)").c_str()
                                : "");
                std::fflush(stdout);
                std::_Exit(0);
            }
            if (run < 0 || waitpid(run, nullptr, 0) != run)
                benchsupport::fail("a run did not start");
        }
    return 0;
}
