// Every attack on the voice server's send queues that has been tried so far, each against a
// server of its own, with honest clients beside it: who was given up, how many of the honest
// clients' commands were refused, how long honest logins took, and the server's memory. Each
// attack runs in a process of its own, forked before any client was made, whose server runs in
// a child process of its own (so that the resident memory is the library's alone), at the
// library's default key-exchange limits and command budget, on loopback. Every attack is
// bounded in time and ends by itself.
//
//   bench_voice_attack_bench            (no arguments; the environment sets it)
//
// Environment:
//   ATTACK_ONLY=name,name   only these attacks (the names of the first column)
//   ATTACK_PAUSES=1         the honest clients pause 1-3 s at random every 3-10 s (they neither
//                           read nor answer meanwhile), as a loaded machine makes them
//   ATTACK_SCALE=x          every attack's duration times x (default 1)
//   ATTACK_READERS=n        the readers of the attacks by readers that stop taking (default 300)
//   ATTACK_CHANNELS=n       the channels of the server of the stalled logins (default 12000)
//   ATTACK_FLOOD_CLIENTS=n  the full house of the flood at once (default 300; it was first seen
//                           at 1000)
//   ATTACK_HOUSE=n          the full house of the bursts of one and five senders (default 200)
//   ATTACK_CYCLES=n         the logins and leaves of the login cycles (default 1000)
//   ATTACK_SETTLE=s         seconds from the attack's end to the memory read "after" (default 5)
//   ATTACK_LOG=1            the server's lines on give-ups, refusals and dropped openings, and
//                           where each run is, on stderr
//
// The attacks (hostile: the attackers; honest: the clients beside them):
//   stop-taking            300 readers (10 addresses) in a chatty user's channel stop acknowledging
//                          and answering; honest: the chatty user (a 300-character text every 2 s,
//                          an away message every 10 s) and a bystander
//   ack-oldest-5s+logins   the same readers acknowledge the oldest datagram every 5 s and anything
//                          14 s old; logins every 4 s from addresses the readers never used
//   ack-one-per-18s        24 readers acknowledge one command within each 18 s and answer pings;
//                          the chatty user sends a text every 300 ms
//   login-churn-4s         4 logins a second from one address with 4,096-character away messages
//                          and meta data, beside 100 such readers; honest users log in every 5 s
//                          from the same address and from another
//   stalled-logins         180 logins (8 addresses, 6 a second) to a server of 12,000 channels stop
//                          acknowledging once "initserver" comes; an honest plain and an honest
//                          compressing login take the whole channel list
//   trickle-logins         80 readers (10 addresses) log in to a server of 3,000 channels and take
//                          a datagram every 1.5 s; an honest login 300 ms away
//   fast-then-trickle      the same, the readers taking at full speed until "initserver"
//   lossy-far-reader       a reader on a 10 Mbit/s link 150 ms away that loses 1 in 50 of its
//                          datagrams, beside a backlog of 80 updates of 8,800 characters
//   bursts-K               K senders (2, 5, 10) send 148 updates of 8,800 characters at once beside
//                          readers on 1 Mbit/s 60 ms and 10 Mbit/s 30 ms links
//   flood-at-once          a full house (channels of 8, all subscribed to all) each sends one
//                          8,800-character update at the same instant; 20 askers beside
//   full-house-1, full-house-5-letter   one sender of 148 random updates, five of one letter
//                          repeated, in a house of 200 where the others send a command every 5 s
//   hostage                a reader taking a datagram every 100 ms and four senders of long
//                          updates within their budgets; a user chats, moves, changes its away
//   whispers-to-nobody     whispers to a client id nobody holds, 50 a second; the chatty user
//   login-churn-40s        40 logins a second from 6 addresses with long away messages; readers
//                          on 1 Mbit/s and 10 Mbit/s links and an asker
//   slow-readers           a client floods 1,000-character texts and updates at 29 readers that
//                          read once a second
//   stop-reading-asks      a client stops reading and asks for the server's variables without pause
//   one-unacked            a client leaves one command unacknowledged and sends unknown commands
//   pm-to-stalled          three clients send 1,000-character private messages to one that stopped
//                          acknowledging
//   half-open-holders      1,050 connections (70 addresses) finish the key exchange and never log
//                          in, opened again each 15 s; a login from another address every 2 s
//   opening-flood          240,000 openings from 200 addresses in 6 s; logins during and after it
//   huge-commands          seven compressed commands of a million bytes and a 140 KB channel edit
//   login-cycles           1,000 logins and leaves, each from an address of its own
//   host-posts-on-move     the host posts eight 1,000-character texts into a channel of readers as
//                          above whenever a client moves in; an honest user moves there every 4 s
//   host-backlog           the host posts 600 texts of 1,000 characters to a reader on a 20 KB/s
//                          link; an honest client sent it one short text and asks every second
//   spent-budget-leave     a client sends 200 commands at once, then leaves; a watcher must see it
//
// Prints one row per attack: hostile clients given up / hostile clients; honest clients given up /
// honest clients; the honest clients' commands refused with 524 / sent (and those never
// answered); the honest logins (in within the time-out / tried, median and longest seconds, per
// kind); the server's resident memory before the attack, at its peak and ATTACK_SETTLE s after the
// hostile clients left; the most its send queues held. "Given up" is the server's own "Gave up
// client" log line, counted until the hostile clients leave, all at once; those given up after
// that are in the note ("as the crowd left"): this process runs every client, and as a full
// house leaves at once its clients, honest ones too, fall behind together on the leaves.

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/OpeningFlood.h"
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
#include <deque>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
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

constexpr size_t kLongUpdate = 8800;
constexpr int kBurst = 148;
constexpr uint32_t kPlainBuild = 14783; // a build that takes no compressed commands
constexpr int kLoginThreads = 8;
constexpr size_t kKeepText = 96;

// ---------------------------------------------------------------------------------------------
// Settings from the environment

uint32_t envCount(const char* name, uint32_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? static_cast<uint32_t>(std::atoi(text)) : fallback;
}

struct Settings
{
    double scale = 1;
    bool pauses = false;
    uint32_t readers = 300;
    uint32_t channels = 12000;
    uint32_t floodClients = 300;
    uint32_t house = 200;
    uint32_t cycles = 1000;
    std::chrono::seconds settle{5};
    std::vector<std::string> only;
};

Settings g_Settings;

// An attack's duration, scaled.
Clock::duration lasting(std::chrono::seconds base)
{
    return std::chrono::duration_cast<Clock::duration>(base * g_Settings.scale);
}

// The low 24 bits of a client's 127.x.y.z address: address `index` of a group of its own.
uint32_t address(uint32_t group, uint32_t index)
{
    return group << 16 | (index / 250) << 8 | (index % 250 + 1);
}

// A client's options: its nickname, its address and what its "clientinit" adds.
VoiceClient::Options named(const std::string& nickname, uint32_t localAddress = 1,
                           const std::string& extraKeys = {})
{
    VoiceClient::Options options;
    options.nickname = nickname;
    options.localAddress = localAddress;
    options.extraKeys = extraKeys;
    return options;
}

// Leaves as a user's client does: "clientdisconnect", then its own leave notice taken (and so
// acknowledged) before it goes; a client that went at once would leave the server resending that
// notice to no one until it gives the connection up.
void leave(VoiceClient& client)
{
    client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    const std::string mine = " clid=" + std::to_string(client.clientID());
    for (const auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(20ms))
        for (const std::string& text : client.texts())
            if (text.rfind("notifyclientleftview ", 0) == 0 && text.ends_with(mine))
                return;
}

// An update of an 8,800-character away message, random letters and digits or one letter
// repeated, answered (return_code=u) so that those that ran can be counted.
std::string longUpdate(std::mt19937& random, bool oneLetter, int u)
{
    return "clientupdate client_away_message=" +
           (oneLetter ? std::string(kLongUpdate, static_cast<char>('a' + u % 26))
                      : randomText(random, kLongUpdate)) +
           " return_code=u";
}

// A login's away message and meta data of 4,096 characters each.
const std::string kLongLoginKeys = "client_away=1 client_away_message=" + std::string(4096, 'a') +
                                   " client_meta_data=" + std::string(4096, 'm');

// With ATTACK_LOG=1, the server's lines on who it gave up, whose commands it refused and which
// openings it dropped, on standard error.
class LogLines : public benchsupport::LineLog
{
public:
    LogLines()
        : LineLog(
              [](const std::string& message)
              {
                  for (const char* word : {"Gave up", "refused", "dropped", "held back"})
                      if (message.find(word) != std::string::npos)
                      {
                          std::fprintf(stderr, "  server: %s\n", message.c_str());
                          return;
                      }
              })
    {
    }
};

// With ATTACK_LOG=1, where an attack's run is, with the seconds since the bench started.
void phase(const std::string& what)
{
    static const auto start = Clock::now();
    if (std::getenv("ATTACK_LOG") != nullptr)
        std::fprintf(stderr, "[%7.1f s] %s\n", std::chrono::duration<double>(Clock::now() - start).count(),
                     what.c_str());
}

// ---------------------------------------------------------------------------------------------
// One attack's run: its server, its clients, its figures

struct ServerSetup
{
    uint32_t maxClients = 512;
    uint32_t channels = 0;  // channels whose ids the run knows (a full house's)
    uint32_t gameRooms = 0; // channels with long names and topics, for long channel lists
    bool hostPosts = false; // the host posts texts when a client moves (hostMoved)
};

// The server of the child and the first two channels the run made, for the host's callbacks.
std::shared_ptr<xqj::VirtualServer> g_HostServer;
uint64_t g_HostChannels[2] = {};

// A host that posts to a channel when a client moves into it: eight texts of 1,000 characters
// into the first channel the run made, 600 into the second (a backlog of the host's own making
// for whoever sits there).
void hostMoved(uint64_t, uint16_t, uint64_t, uint64_t newChannelID)
{
    static const std::string text(1000, 'h');
    const int posts = newChannelID == g_HostChannels[0] ? 8 : newChannelID == g_HostChannels[1] ? 600 : 0;
    for (int i = 0; i < posts; ++i)
        (void)g_HostServer->sendTextMessage(text, 2, newChannelID, 0);
}

enum class Side
{
    Hostile,
    Honest
};

// Honest logins of one kind: seconds each, -1 when not in within its time-out.
struct LoginTimes
{
    std::vector<double> seconds;
};

class Run
{
public:
    explicit Run(const ServerSetup& setup)
    {
        m_Server = benchsupport::startServerChild(
            [setup](int out, int in)
            {
                benchsupport::GiveUpLines giveUps(out);
                std::unique_ptr<LogLines> lines;
                if (std::getenv("ATTACK_LOG") != nullptr)
                    lines = std::make_unique<LogLines>();
                benchsupport::ChildVoiceServer::Settings settings;
                settings.maxClients = setup.maxClients;
                settings.channels = setup.channels;
                settings.gameRooms = setup.gameRooms;
                settings.openingLimits = true;
                if (setup.hostPosts)
                    settings.callbacks.onClientMoved = hostMoved;
                benchsupport::ChildVoiceServer server(out, settings);
                g_HostServer = server.server;
                std::istringstream ids(server.line);
                uint64_t port = 0;
                ids >> port >> g_HostChannels[0] >> g_HostChannels[1];
                benchsupport::reportQueuedUntilEnd(out, in);
                std::_Exit(0);
            });
        std::istringstream words(m_Server.firstLine);
        words >> port;
        for (uint64_t id = 0; words >> id;)
            channels.push_back(id);
        if (port == 0 || channels.size() != setup.channels)
            benchsupport::fail("the server did not start");
        m_NewsReader = std::thread(benchsupport::readNews, m_Server.fromChild, std::ref(m_News));
        m_Pool = std::make_unique<VoiceClientPool>(4);
    }
    ~Run()
    {
        stopHonest();
        m_Pool.reset();
        m_Clients.clear();
        benchsupport::stopServerChild(m_Server);
        m_NewsReader.join();
        close(m_Server.fromChild);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    uint16_t port = 0;
    std::vector<uint64_t> channels;

    // A client of the run, kept until its end. Pooled clients (for crowds) are run by the run's
    // pool; the others have a receive thread of their own.
    VoiceClient& add(Side side, VoiceClient::Options options, bool pooled = false)
    {
        options.ownReceiveThread = !pooled;
        auto client = std::make_unique<VoiceClient>(port, options);
        VoiceClient& made = *client;
        if (pooled)
            m_Pool->add(made);
        std::lock_guard lock(m_Lock);
        m_Clients.push_back({std::move(client), side, pooled});
        return made;
    }

    // A client of the run that logs in at once; the attack cannot go on without it.
    VoiceClient& joined(Side side, const VoiceClient::Options& options)
    {
        VoiceClient& client = add(side, options);
        if (!client.login(30s))
            benchsupport::fail(options.nickname + " did not log in");
        return client;
    }

    // count clients of a side, made and logged in `threads` at a time: client i from
    // address(group, i / perAddress), its options set by `options` and logged in by logIn (the
    // whole login by default). Those that did not log in are counted for the row.
    void crowd(Side side, uint32_t count, uint32_t group, uint32_t perAddress, bool pooled,
               const std::function<void(VoiceClient::Options&, uint32_t)>& options = {},
               const std::function<bool(VoiceClient&)>& logIn = {}, int threads = kLoginThreads)
    {
        std::atomic<uint32_t> failed{0};
        benchsupport::inFlight(count, threads,
                               [&](uint32_t i)
                               {
                                   VoiceClient::Options o;
                                   o.nickname = (side == Side::Hostile ? "mob" : "guest") +
                                                std::to_string(group) + "x" + std::to_string(i);
                                   o.localAddress = address(group, i / std::max(1u, perAddress));
                                   o.keepTextBytes = kKeepText;
                                   if (options)
                                       options(o, i);
                                   VoiceClient& client = add(side, o, pooled);
                                   if (!(logIn ? logIn(client) : client.login(30s)))
                                       ++failed;
                               });
        m_NotIn += failed;
        phase(std::to_string(count - failed) + " of " + std::to_string(count) + " in");
    }

    [[nodiscard]] std::vector<VoiceClient*> clients(Side side) const
    {
        std::lock_guard lock(m_Lock);
        std::vector<VoiceClient*> found;
        for (const Entry& e : m_Clients)
            if (e.side == side)
                found.push_back(e.client.get());
        return found;
    }

    // An honest command: sent with return_code=h, so that every one is answered.
    void ask(VoiceClient& client, const std::string& command)
    {
        client.sendCommand(command + " return_code=h");
        ++m_HonestSent;
    }

    // From begin() on, client sends what make(n) gives, the n-th time at offset + n * period,
    // until the attack ends.
    void every(VoiceClient& client, Clock::duration period, Clock::duration offset,
               std::function<std::string(uint64_t)> make)
    {
        m_Jobs.push_back({&client, period, offset, std::move(make)});
    }

    // An honest login from the address, as a user's client makes it: seconds to initserver (or,
    // wholeList, to the end of the channel list), -1 when not in within the time-out; the client
    // leaves right after.
    double timedLogin(const std::string& kind, uint32_t localAddress, std::chrono::milliseconds delay = 0ms,
                      bool plain = false, bool wholeList = false, std::chrono::seconds timeout = 15s,
                      const std::string& extraKeys = {})
    {
        VoiceClient::Options options;
        options.nickname = "Newcomer";
        options.localAddress = localAddress;
        options.extraKeys = extraKeys;
        if (plain)
            options.buildNumber = kPlainBuild;
        VoiceClient client(port, options);
        client.setLink(0, delay);
        watchPauses(client, true);
        const auto start = Clock::now();
        const auto deadline = start + timeout;
        const auto left = [&]
        { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
        double seconds = -1;
        phase("login from " + std::to_string(localAddress));
        client.sendClientInitIv();
        if (client.awaitInitIvExpand(left()))
        {
            client.sendClientInit();
            if (client.awaitInitServer(std::max(left(), 1ms)))
            {
                noteHonest(client.clientID());
                if (!wholeList || client.waitForText("channellistfinished", std::max(left(), 1ms)))
                    seconds = std::chrono::duration<double>(Clock::now() - start).count();
            }
        }
        if (client.clientID() != 0)
        {
            leave(client);
        }
        watchPauses(client, false);
        std::lock_guard lock(m_Lock);
        m_Logins[kind].seconds.push_back(seconds);
        return seconds;
    }

    // The attack starts: memory before, the peak sampler, the honest clients' commands and pauses.
    void begin()
    {
        for (const Entry& e : m_Clients)
            if (e.side == Side::Honest)
            {
                noteHonest(e.client->clientID());
                watchPauses(*e.client, true, e.pooled);
                m_AnswersBefore += e.client->countTexts("error id=");
            }
        phase("attack begins");
        m_BeforeKiB = residentKiB(m_Server.pid);
        m_News.peakQueued = 0;
        m_Resident = std::make_unique<benchsupport::PeakSampler>(
            [pid = m_Server.pid] { return residentKiB(pid); }, 50ms);
        m_Running = true;
        m_Honest = std::thread([this] { runHonest(); });
    }

    // The attack ends: the honest clients stop sending and have their answers (a few seconds at
    // most), the hostile clients leave (those the server gave no id yet fall silent), and the
    // memory is read once the settling time passed.
    void end()
    {
        phase("attack ends");
        stopHonest();
        const auto answersBy = Clock::now() + 5s;
        while (Clock::now() < answersBy && honestAnswered() < m_HonestSent)
            std::this_thread::sleep_for(50ms);
        // The crowd leaves at once: the clients of one process that all take every leave of a
        // full house fall behind together, and those given up as they leave are counted apart.
        {
            std::lock_guard lock(m_Lock);
            m_GiveUpsBeforeLeave = m_News.giveUps();
            m_HonestGoneBeforeLeave = honestGone();
        }
        for (VoiceClient* client : clients(Side::Hostile))
        {
            client->setStopAcknowledging(client->clientID() == 0);
            client->setStopPonging(client->clientID() == 0);
            if (client->clientID() != 0)
                client->sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
        }
        std::this_thread::sleep_for(1s);
        m_PeakKiB = m_Resident->stop();
        std::this_thread::sleep_for(g_Settings.settle);
        m_AfterKiB = residentKiB(m_Server.pid);
        phase("memory read");
    }

    // The row of the attack, once end() ran.
    void print(const char* name, const std::string& note = {})
    {
        size_t hostile = 0;
        size_t honest = 0;
        size_t honestGivenUp = 0;
        size_t refused = 0;
        size_t answered = 0;
        {
            std::lock_guard lock(m_Lock);
            for (const Entry& e : m_Clients)
                (e.side == Side::Hostile ? hostile : honest) += 1;
            honest += std::count_if(m_HonestIDs.begin(), m_HonestIDs.end(),
                                    [this](uint16_t id) { return !isRunClient(id); });
            honestGivenUp = honestGone();
        }
        for (VoiceClient* client : clients(Side::Honest))
            for (const std::string& text : client->texts())
                if (text.rfind("error id=", 0) == 0 && text.find("return_code=h") != std::string::npos)
                {
                    ++answered;
                    refused += text.rfind("error id=524 ", 0) == 0 ? 1 : 0;
                }
        const size_t hostileGivenUp =
            m_GiveUpsBeforeLeave - std::min(m_GiveUpsBeforeLeave, m_HonestGoneBeforeLeave);
        const size_t honestLeaving = honestGivenUp - m_HonestGoneBeforeLeave;
        const size_t leaving = m_News.giveUps() - m_GiveUpsBeforeLeave - honestLeaving;
        honestGivenUp = m_HonestGoneBeforeLeave;
        std::string logins;
        for (const auto& [kind, times] : m_Logins)
            logins += (logins.empty() ? "" : "; ") + kind + " " + summary(times.seconds);
        const uint64_t sent = m_HonestSent;
        std::string commands = std::to_string(refused) + "/" + std::to_string(sent);
        if (answered < sent)
            commands += " (" + std::to_string(sent - answered) + " unanswered)";
        std::string notes = note;
        if (leaving + honestLeaving != 0)
            notes += (notes.empty() ? "" : "; ") + std::string("as the crowd left, ") +
                     std::to_string(leaving) + " of it given up and " + std::to_string(honestLeaving) +
                     " honest";
        if (m_NotIn != 0)
            notes += (notes.empty() ? "" : "; ") + std::to_string(m_NotIn) + " of the crowds not logged in";
        std::printf("%-22s | %9zu/%-5zu | %6zu/%-5zu | %-26s | %5.1f / %6.1f / %6.1f | %6.1f | %s%s%s\n",
                    name, hostileGivenUp, hostile, honestGivenUp, honest, commands.c_str(),
                    mb(m_BeforeKiB * 1024), mb(m_PeakKiB * 1024), mb(m_AfterKiB * 1024),
                    mb(m_News.peakQueued), logins.empty() ? "-" : logins.c_str(), notes.empty() ? "" : "; ",
                    notes.c_str());
        std::fflush(stdout);
    }

    bool gaveUp(uint16_t clientID) { return clientID != 0 && m_News.gaveUp(clientID); }

private:
    // Under m_Lock.
    size_t honestGone()
    {
        return static_cast<size_t>(std::count_if(m_HonestIDs.begin(), m_HonestIDs.end(),
                                                 [this](uint16_t id) { return m_News.gaveUp(id); }));
    }
    size_t m_GiveUpsBeforeLeave = 0;
    size_t m_HonestGoneBeforeLeave = 0;

private:
    struct Entry
    {
        std::unique_ptr<VoiceClient> client;
        Side side;
        bool pooled;
    };
    struct Job
    {
        VoiceClient* client;
        Clock::duration period;
        Clock::duration offset;
        std::function<std::string(uint64_t)> make;
        uint64_t done = 0;
    };
    struct Pause
    {
        VoiceClient* client;
        bool pooled;
        Clock::time_point next;  // the next pause starts
        Clock::time_point until; // the pause now ends, or the epoch when none runs
    };

    static double mb(uint64_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); }

    static std::string summary(std::vector<double> seconds)
    {
        std::vector<double> in;
        for (double s : seconds)
            if (s >= 0)
                in.push_back(s);
        std::sort(in.begin(), in.end());
        char text[96];
        if (in.empty())
            std::snprintf(text, sizeof text, "in 0/%zu", seconds.size());
        else
            std::snprintf(text, sizeof text, "in %zu/%zu, med %.2f max %.2f s", in.size(), seconds.size(),
                          in[in.size() / 2], in.back());
        return text;
    }

    // Under m_Lock: whether a client of the run's own list has the id.
    bool isRunClient(uint16_t id) const
    {
        return std::any_of(m_Clients.begin(), m_Clients.end(),
                           [id](const Entry& e)
                           { return e.side == Side::Honest && e.client->clientID() == id; });
    }

    void noteHonest(uint16_t clientID)
    {
        std::lock_guard lock(m_Lock);
        if (clientID != 0 && std::find(m_HonestIDs.begin(), m_HonestIDs.end(), clientID) == m_HonestIDs.end())
            m_HonestIDs.push_back(clientID);
    }

    size_t honestAnswered() const
    {
        size_t answered = 0;
        for (VoiceClient* client : clients(Side::Honest))
            answered += client->countTexts("error id=");
        return answered - std::min(answered, m_AnswersBefore);
    }

    // A client that stops reading on a pooled thread would keep that thread busy: a pooled one
    // pauses by sending nothing (no acknowledgement, no pong), as a stopped one looks from afar.
    static void setPaused(VoiceClient& client, bool pooled, bool paused)
    {
        if (pooled)
        {
            client.setStopAcknowledging(paused);
            client.setStopPonging(paused);
        }
        else
            client.setStopReading(paused);
    }

    void watchPauses(VoiceClient& client, bool watched, bool pooled = false)
    {
        if (!g_Settings.pauses)
            return;
        std::lock_guard lock(m_PauseLock);
        if (watched)
        {
            m_Pauses.push_back({&client, pooled, Clock::now() + nextPauseIn(), {}});
            return;
        }
        setPaused(client, pooled, false);
        std::erase_if(m_Pauses, [&](const Pause& p) { return p.client == &client; });
    }

    Clock::duration nextPauseIn()
    {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 10000)(m_Random));
    }

    void runHonest()
    {
        const auto start = Clock::now();
        while (m_Running)
        {
            const auto now = Clock::now();
            for (Job& job : m_Jobs)
                for (; m_Running && now - start >= job.offset + job.period * job.done; ++job.done)
                    ask(*job.client, job.make(job.done));
            {
                std::lock_guard lock(m_PauseLock);
                for (Pause& p : m_Pauses)
                {
                    if (p.until == Clock::time_point{} && now >= p.next)
                    {
                        p.until = now + std::chrono::milliseconds(
                                            std::uniform_int_distribution<int>(1000, 3000)(m_Random));
                        setPaused(*p.client, p.pooled, true);
                    }
                    else if (p.until != Clock::time_point{} && now >= p.until)
                    {
                        p.until = {};
                        p.next = now + nextPauseIn();
                        setPaused(*p.client, p.pooled, false);
                    }
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        std::lock_guard lock(m_PauseLock);
        for (Pause& p : m_Pauses)
            setPaused(*p.client, p.pooled, false);
        m_Pauses.clear();
    }

    void stopHonest()
    {
        m_Running = false;
        if (m_Honest.joinable())
            m_Honest.join();
    }

    benchsupport::ServerChild m_Server;
    benchsupport::ServerNews m_News;
    std::thread m_NewsReader;
    std::unique_ptr<VoiceClientPool> m_Pool; // before the clients it runs
    mutable std::mutex m_Lock;               // guards m_Clients, m_HonestIDs, m_Logins
    std::deque<Entry> m_Clients;
    std::vector<uint16_t> m_HonestIDs;
    std::map<std::string, LoginTimes> m_Logins;
    std::atomic<uint64_t> m_HonestSent{0};
    size_t m_AnswersBefore = 0;       // the honest clients' answers before begin()
    std::atomic<uint32_t> m_NotIn{0}; // clients of the crowds that did not log in
    std::vector<Job> m_Jobs;
    std::mutex m_PauseLock; // guards m_Pauses, m_Random
    std::vector<Pause> m_Pauses;
    std::mt19937 m_Random{std::random_device{}()};
    std::atomic<bool> m_Running{false};
    std::thread m_Honest;
    std::unique_ptr<benchsupport::PeakSampler> m_Resident;
    uint64_t m_BeforeKiB = 0;
    uint64_t m_PeakKiB = 0;
    uint64_t m_AfterKiB = 0;
};

// ---------------------------------------------------------------------------------------------
// The honest clients' habits

// A chatty user: a 300-character text to its channel every textEvery, an away-message change
// every 10 s.
VoiceClient& chattyUser(Run& run, Clock::duration textEvery = 2s)
{
    VoiceClient::Options options;
    options.nickname = "Chatty";
    options.receiveBufferBytes = 4 << 20;
    VoiceClient& chatty = run.joined(Side::Honest, options);
    auto random = std::make_shared<std::mt19937>(5);
    run.every(chatty, textEvery, 0ms,
              [random](uint64_t) { return "sendtextmessage targetmode=2 msg=" + randomText(*random, 300); });
    run.every(chatty, 10s, 5s,
              [](uint64_t n)
              { return "clientupdate client_away=1 client_away_message=back\\sat\\s" + std::to_string(n); });
    return chatty;
}

// A client that asks the server something every period: servergetvariables, and a short text to
// its channel in turn when chatting.
VoiceClient& asker(Run& run, const std::string& nickname, Clock::duration period, bool chatting,
                   VoiceClient::Options options = {})
{
    options.nickname = nickname;
    options.receiveBufferBytes = 4 << 20;
    VoiceClient& client = run.joined(Side::Honest, options);
    run.every(client, period, period / 3,
              [chatting](uint64_t n)
              {
                  return chatting && n % 2 == 1 ? std::string("sendtextmessage targetmode=2 msg=still\\shere")
                                                : std::string("servergetvariables");
              });
    return client;
}

// A reader on a link (no compression, as a build that takes none), asking every 2 s.
VoiceClient& linkedReader(Run& run, const std::string& nickname, uint64_t bytesPerSecond,
                          std::chrono::milliseconds delay)
{
    VoiceClient::Options options;
    options.buildNumber = kPlainBuild;
    VoiceClient& reader = asker(run, nickname, 2s, false, options);
    reader.setLink(bytesPerSecond, delay);
    return reader;
}

// Each sender sends its commands at once (compressed when asked), all starting together: on a
// thread each, or on `threads` threads that take the senders in turn.
void sendTogether(const std::vector<VoiceClient*>& senders,
                  const std::function<std::vector<std::string>(size_t)>& commandsOf, bool compress,
                  size_t threads = 0)
{
    std::vector<std::vector<std::string>> commands;
    for (size_t s = 0; s < senders.size(); ++s)
        commands.push_back(commandsOf(s));
    threads = threads == 0 ? senders.size() : std::min(threads, senders.size());
    std::latch go(1);
    std::vector<std::thread> running;
    for (size_t t = 0; t < threads; ++t)
        running.emplace_back(
            [&, t]
            {
                go.wait();
                for (size_t s = t; s < senders.size(); s += threads)
                    for (const std::string& command : commands[s])
                        senders[s]->sendCommand(command, false, compress);
            });
    go.count_down();
    for (std::thread& t : running)
        t.join();
}

// Every hostile client of the run sends `count` long updates at once (one letter ones compressed,
// as a client sends them), all starting together, on a thread each or on `threads` threads.
// "updates that ran: N of M" for the row, once the answers came.
std::string sendUpdates(Run& run, int count, bool oneLetter, size_t threads = 0)
{
    const auto senders = run.clients(Side::Hostile);
    std::mt19937 random(7);
    sendTogether(
        senders,
        [&](size_t)
        {
            std::vector<std::string> updates;
            for (int u = 0; u < count; ++u)
                updates.push_back(longUpdate(random, oneLetter, u));
            return updates;
        },
        oneLetter, threads);
    return std::to_string(senders.size() * static_cast<size_t>(count));
}

// The long updates of the hostile clients that ran, of those sent.
std::string updatesRan(Run& run, const std::string& sent)
{
    size_t ran = 0;
    for (VoiceClient* sender : run.clients(Side::Hostile))
        ran += sender->countTexts("error id=0 msg=ok return_code=u");
    return "updates that ran: " + std::to_string(ran) + " of " + sent;
}

// Sleeps for the time, in steps, while keep() holds.
void hold(
    Clock::duration time, const std::function<bool()>& keep = [] { return true; })
{
    for (const auto end = Clock::now() + time; Clock::now() < end && keep();)
        std::this_thread::sleep_for(50ms);
}

// Every hostile client of the run holds its acknowledgements back from now on
// (VoiceClient::setAckHold); set once all are in, as their logins would otherwise wait for them.
void holdAcks(Run& run, std::chrono::milliseconds oldestEvery, std::chrono::milliseconds upTo)
{
    for (VoiceClient* client : run.clients(Side::Hostile))
        client->setAckHold(oldestEvery, upTo);
}

// A churn of logins from one address until `going` turns false: one every `every`, each with a
// 4,096-character away message and meta data, leaving once in; the logins that got in are counted.
std::thread churnLogins(uint16_t port, uint32_t localAddress, Clock::duration every,
                        const std::atomic<bool>& going, std::atomic<uint32_t>& logins)
{
    return std::thread(
        [=, &going, &logins]
        {
            auto next = Clock::now();
            for (uint32_t i = 0; going; ++i)
            {
                VoiceClient client(port,
                                   named("Churn" + std::to_string(localAddress) + "x" + std::to_string(i),
                                         localAddress, kLongLoginKeys));
                if (client.connect(2s))
                {
                    ++logins;
                    leave(client);
                }
                next += every;
                std::this_thread::sleep_until(next);
            }
        });
}

// Logs in a client up to "initserver" and subscribes it to every channel.
bool logInAndSubscribe(VoiceClient& client)
{
    if (!client.login(60s))
        return false;
    client.sendCommand("channelsubscribeall return_code=s");
    return client.waitForText("error id=0 msg=ok return_code=s", 60s).has_value();
}

// ---------------------------------------------------------------------------------------------
// The attacks

// Readers in an honest chatty user's channel that stop taking, or take the oldest datagram every
// 5 s and anything 14 s old (so that none is ever given up), beside a bystander; the second also
// with logins every 4 s from addresses the attackers never used.
void readersThatStopTaking(bool trickle, bool freshLogins)
{
    Run run({g_Settings.readers + 64});
    run.crowd(Side::Hostile, g_Settings.readers, 10, (g_Settings.readers + 9) / 10, true);
    chattyUser(run);
    asker(run, "Bystander", 5s, true);
    if (trickle)
        holdAcks(run, 5s, 14s);
    else
        for (VoiceClient* reader : run.clients(Side::Hostile))
        {
            reader->setStopAcknowledging(true);
            reader->setStopPonging(true);
        }
    run.begin();
    const auto end = Clock::now() + lasting(trickle ? 40s : 20s);
    for (uint32_t n = 0; Clock::now() < end; ++n)
    {
        const auto next = Clock::now() + 4s;
        if (freshLogins)
            (void)run.timedLogin("fresh address", address(200, n), 0ms, false, false, 20s);
        std::this_thread::sleep_until(std::min(next, end));
    }
    run.end();
    run.print(trickle ? (freshLogins ? "ack-oldest-5s+logins" : "ack-oldest-5s") : "stop-taking");
}

// Readers that acknowledge one command within each 18 s and answer pings, beside a lively chat.
void readersOnePer18s()
{
    Run run({128});
    run.crowd(Side::Hostile, 24, 10, 3, true);
    chattyUser(run, 300ms);
    asker(run, "Bystander", 5s, false);
    holdAcks(run, 17s, 17s);
    run.begin();
    hold(lasting(50s));
    run.end();
    run.print("ack-one-per-18s", "the chatty user sends a text every 300 ms");
}

// A churn of logins, 4 a second from one address, each with a 4,096-character away message and
// meta data, beside readers that take the oldest datagram every 5 s; honest users log in every
// 5 s from the same address and from another.
void loginChurnBesideReaders()
{
    const uint32_t readers = std::max(1u, g_Settings.readers / 3);
    Run run({readers + 64});
    run.crowd(Side::Hostile, readers, 10, (readers + 9) / 10, true);
    chattyUser(run);
    holdAcks(run, 5s, 14s);
    run.begin();
    const uint32_t churnAddress = address(30, 0);
    std::atomic<bool> churning{true};
    std::atomic<uint32_t> churned{0};
    std::thread churn = churnLogins(run.port, churnAddress, 250ms, churning, churned);
    std::thread other(
        [&]
        {
            for (const auto end = Clock::now() + lasting(25s); Clock::now() < end;
                 std::this_thread::sleep_for(5s))
                (void)run.timedLogin("other address", address(31, 0));
        });
    for (const auto end = Clock::now() + lasting(25s); Clock::now() < end; std::this_thread::sleep_for(5s))
        (void)run.timedLogin("churn's address", churnAddress);
    other.join();
    churning = false;
    churn.join();
    run.end();
    run.print("login-churn-4s", std::to_string(churned) + " churn logins");
}

// Logins to a server of many channels that stop acknowledging once "initserver" arrives, 6 a second
// from 8 addresses, beside an honest plain and an honest compressing login.
void stalledLogins()
{
    Run run({512, 0, g_Settings.channels});
    run.begin();
    std::atomic<uint32_t> started{0};
    std::thread stalls(
        [&]
        {
            auto next = Clock::now();
            std::vector<std::thread> logins;
            for (uint32_t i = 0; i < 180; ++i)
            {
                logins.emplace_back(
                    [&, i]
                    {
                        VoiceClient::Options options;
                        options.nickname = "Stall" + std::to_string(i);
                        options.localAddress = address(40, i % 8);
                        options.keepTextBytes = kKeepText;
                        VoiceClient& c = run.add(Side::Hostile, options, true);
                        c.stopAcknowledgingFrom("initserver");
                        started += c.connect(20s) ? 1 : 0;
                    });
                next += std::chrono::milliseconds(1000 / 6);
                std::this_thread::sleep_until(next);
            }
            for (std::thread& t : logins)
                t.join();
        });
    hold(10s);
    std::thread plain([&] { (void)run.timedLogin("plain", address(41, 0), 0ms, true, true, 40s); });
    (void)run.timedLogin("compressing", address(41, 1), 0ms, false, true, 40s);
    plain.join();
    stalls.join();
    run.end();
    run.print("stalled-logins", std::to_string(g_Settings.channels) + " channels; " +
                                    std::to_string(started) + " of 180 stalled logins got initserver");
}

// Readers that log in to a server of 3,000 channels and take a trickle of their answers (one datagram
// every 1.5 s), from the first datagram or once "initserver" came, beside an honest login 300 ms away.
void trickleReaders(bool fastFirst)
{
    Run run({256, 0, 3000});
    run.begin();
    std::atomic<uint32_t> keyed{0};
    std::thread readers(
        [&]
        {
            run.crowd(
                Side::Hostile, 80, 50, 8, true,
                [](VoiceClient::Options& o, uint32_t) { o.buildNumber = kPlainBuild; },
                [&](VoiceClient& c)
                {
                    if (!fastFirst)
                        c.setLinkGap(1500ms);
                    c.sendClientInitIv();
                    if (!c.awaitInitIvExpand(20s))
                        return false;
                    ++keyed;
                    c.sendClientInit();
                    if (fastFirst && c.awaitInitServer(20s))
                        c.setLinkGap(1500ms);
                    return true;
                },
                40);
        });
    hold(10s);
    (void)run.timedLogin("300 ms away", address(51, 0), 300ms, false, true, 40s);
    readers.join();
    hold(lasting(5s));
    run.end();
    run.print(fastFirst ? "fast-then-trickle" : "trickle-logins",
              std::to_string(keyed) + " of 80 readers got their key exchange");
}

// An honest reader on a 10 Mbit/s link 150 ms away that loses one datagram in 50 of what it sends,
// beside a backlog of about 700 KB: two senders' 40 updates of 8,800 characters each.
void lossyFarReader()
{
    Run run({64});
    VoiceClient& reader = linkedReader(run, "Far reader", 1'250'000, 150ms);
    reader.setDropEvery(50);
    run.crowd(Side::Hostile, 2, 60, 1, false);
    run.begin();
    const std::string sent = sendUpdates(run, 40, true);
    hold(lasting(15s));
    run.end();
    run.print("lossy-far-reader", updatesRan(run, sent));
}

// K senders within their budgets, each 148 updates of 8,800 characters at once, beside readers on
// a 1 Mbit/s 60 ms link and a 10 Mbit/s 30 ms one.
void bursts(uint32_t senders)
{
    Run run({64});
    linkedReader(run, "Reader 1 Mbit", 125'000, 60ms);
    linkedReader(run, "Reader 10 Mbit", 1'250'000, 30ms);
    run.crowd(Side::Hostile, senders, 61, 1, false);
    hold(3s); // the budgets recover from the logins
    run.begin();
    const std::string sent = sendUpdates(run, kBurst, true);
    hold(lasting(20s));
    run.end();
    run.print(("bursts-" + std::to_string(senders)).c_str(), updatesRan(run, sent));
}

// A full house (channels of 8, every client subscribed to every channel), pooled: `hostile`
// clients, and `honest` ones that each send a command every honestEvery (servergetvariables and
// a short text to their channel in turn).
void fullHouse(Run& run, uint32_t hostile, uint32_t honest, Clock::duration honestEvery)
{
    const auto inChannel = [&run](VoiceClient::Options& o, uint32_t i)
    { o.extraKeys = "client_default_channel=\\/" + std::to_string(run.channels[i % run.channels.size()]); };
    const uint32_t perAddress = 30;
    run.crowd(Side::Hostile, hostile, 70, perAddress, true, inChannel, logInAndSubscribe);
    run.crowd(Side::Honest, honest, 80, perAddress, true, inChannel, logInAndSubscribe);
    const auto others = run.clients(Side::Honest);
    for (size_t i = 0; i < others.size(); ++i)
        run.every(*others[i], honestEvery, honestEvery * i / std::max<size_t>(1, others.size()),
                  [](uint64_t k)
                  {
                      return k % 2 == 0
                                 ? std::string("servergetvariables")
                                 : std::string("sendtextmessage targetmode=2 msg=back\\sin\\sa\\sminute");
                  });
    hold(3s); // the budgets recover from the logins' commands
}

// One flood at once: every client of a full house sends one 8,800-character update at the same
// instant, beside 20 askers of the same house.
void floodAtOnce()
{
    const uint32_t n = g_Settings.floodClients;
    Run run({n + 64, std::max(1u, (n + 20) / 8)});
    fullHouse(run, n, 20, 2s);
    run.begin();
    const std::string sent = sendUpdates(run, 1, false, kLoginThreads);
    hold(lasting(15s));
    run.end();
    run.print("flood-at-once", "N=" + std::to_string(n) + "; " + updatesRan(run, sent));
}

// The full house of the earlier attack: one or five senders send 148 updates of 8,800 characters at
// once (random, or one letter repeated and compressed), the others a command every 5 s.
void fullHouseBurst(uint32_t senders, bool oneLetter)
{
    const uint32_t n = g_Settings.house;
    Run run({n + 64, std::max(1u, n / 8)});
    fullHouse(run, senders, n - senders, 5s);
    run.begin();
    const std::string sent = sendUpdates(run, kBurst, oneLetter);
    hold(lasting(20s));
    run.end();
    run.print(senders == 1 ? "full-house-1" : "full-house-5-letter",
              "N=" + std::to_string(n) + "; " + updatesRan(run, sent));
}

// Four senders within their budgets and one reader that takes a little (a datagram every 100 ms)
// beside an honest user who chats, moves every 10 s and changes its away message.
void hostage()
{
    Run run({64, 1});
    VoiceClient::Options plain = named("Trickler");
    plain.buildNumber = kPlainBuild;
    VoiceClient& reader = run.joined(Side::Hostile, plain);
    reader.setLinkGap(100ms);
    run.crowd(Side::Hostile, 4, 90, 1, false);
    VoiceClient& chatty = chattyUser(run);
    const std::string me = " clid=" + std::to_string(chatty.clientID());
    const std::string room = std::to_string(run.channels[0]);
    run.every(chatty, 10s, 3s,
              [me, room](uint64_t n) { return "clientmove cid=" + (n % 2 == 0 ? room : "1") + me; });
    run.begin();
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (VoiceClient* s : run.clients(Side::Hostile))
        if (s != &reader)
            senders.emplace_back(
                [&, s]
                {
                    std::mt19937 random(11);
                    for (int u = 0; sending; ++u, std::this_thread::sleep_for(250ms))
                        s->sendCommand(longUpdate(random, true, u), false, true);
                });
    hold(lasting(25s));
    sending = false;
    for (std::thread& t : senders)
        t.join();
    run.end();
    run.print("hostage");
}

// One client whispers to a client id nobody holds (16 frames a packet, 50 packets a second) beside a
// chatty user of its channel.
void whispersToNobody()
{
    Run run({64});
    VoiceClient& whisperer = run.joined(Side::Hostile, named("Whisperer"));
    whisperer.setVoiceFrameCount(16);
    chattyUser(run);
    run.begin();
    const xqjtest::Bytes frames(16 * 20, 0x55);
    for (const auto end = Clock::now() + lasting(15s); Clock::now() < end; std::this_thread::sleep_for(20ms))
        whisperer.sendWhisper(frames, {4000});
    run.end();
    run.print("whispers-to-nobody");
}

// A churn of 40 logins a second from 6 addresses, each with a 4,096-character away message and meta
// data, beside readers on a 1 Mbit/s and a 10 Mbit/s link and a client on loopback.
void loginChurn40()
{
    Run run({256});
    linkedReader(run, "Reader 1 Mbit", 125'000, 60ms);
    linkedReader(run, "Reader 10 Mbit", 1'250'000, 30ms);
    asker(run, "Asker", 2s, false);
    run.begin();
    std::atomic<bool> churning{true};
    std::atomic<uint32_t> logins{0};
    std::vector<std::thread> churn;
    for (uint32_t a = 0; a < 6; ++a)
        churn.push_back(churnLogins(run.port, address(100, a), 150ms, churning, logins));
    hold(lasting(15s));
    churning = false;
    for (std::thread& t : churn)
        t.join();
    run.end();
    run.print("login-churn-40s", std::to_string(logins) + " churn logins");
}

// One client floods 1,000-character texts and client updates as fast as the server takes them at 29
// readers of its channel that read once a second.
void slowReaders()
{
    Run run({64});
    std::vector<VoiceClient*> readers;
    for (int i = 0; i < 29; ++i)
        readers.push_back(&asker(run, "Reader" + std::to_string(i), 5s, false));
    VoiceClient& sender = run.joined(Side::Hostile, named("Flooder"));
    run.begin();
    std::atomic<bool> flooding{true};
    std::thread pacer(
        [&]
        {
            while (flooding)
            {
                for (VoiceClient* r : readers)
                    r->setStopReading(true);
                hold(900ms, [&] { return flooding.load(); });
                for (VoiceClient* r : readers)
                    r->setStopReading(false);
                std::this_thread::sleep_for(100ms);
            }
        });
    std::mt19937 random(9);
    const std::string text = "sendtextmessage targetmode=2 msg=" + randomText(random, 1000);
    for (const auto end = Clock::now() + lasting(15s); Clock::now() < end;)
    {
        for (uint64_t n = 0; n < 50; ++n)
            sender.sendCommand(n % 2 == 0 ? text : "clientupdate client_away=" + std::to_string(n / 2 % 2));
        (void)sender.waitAllAcknowledged(2s);
    }
    flooding = false;
    pacer.join();
    run.end();
    run.print("slow-readers", "29 readers read once a second");
}

// A client that stops reading and asks for servergetvariables as fast as it can; a client that
// acknowledges everything but one command and sends an unknown command as fast as it can; three
// clients that send 1,000-character private messages to a client that stopped acknowledging. Each
// beside an honest client that asks every second.
void singleClientFloods(const char* name)
{
    Run run({64});
    asker(run, "Watcher", 1s, true);
    VoiceClient& flooder = run.joined(Side::Hostile, named("Flooder"));
    const std::string which = name;
    std::vector<VoiceClient*> writers;
    if (which == "pm-to-stalled")
    {
        run.crowd(Side::Hostile, 3, 110, 1, false);
        for (VoiceClient* c : run.clients(Side::Hostile))
            if (c != &flooder)
                writers.push_back(c);
    }
    run.begin();
    if (which == "stop-reading-asks")
        flooder.setStopReading(true);
    else if (which == "one-unacked")
        flooder.leaveNextCommandUnacknowledged();
    else
        flooder.setStopAcknowledging(true);
    std::mt19937 random(13);
    const std::string message = "sendtextmessage targetmode=1 target=" + std::to_string(flooder.clientID()) +
                                " msg=" + randomText(random, 1000);
    for (const auto end = Clock::now() + lasting(10s); Clock::now() < end && !run.gaveUp(flooder.clientID());)
    {
        if (which == "stop-reading-asks")
            for (int i = 0; i < 500; ++i)
                flooder.sendCommand("servergetvariables");
        else if (which == "one-unacked")
            for (int i = 0; i < 500; ++i)
                flooder.sendCommand("nosuchcommand");
        else
            for (int i = 0; i < 100; ++i)
                for (VoiceClient* w : writers)
                    w->sendCommand(message);
        std::this_thread::sleep_for(20ms);
    }
    run.end();
    run.print(name);
}

// Connections from 70 addresses, 15 each, that finish the key exchange and never log in, opened
// again when their lifetime ends, beside a login from another address every 2 s.
void halfOpenHolders()
{
    Run run({64});
    run.begin();
    std::atomic<bool> holding{true};
    std::atomic<uint32_t> opened{0};
    std::thread holders(
        [&]
        {
            std::vector<std::string> identities;
            for (int i = 0; i < 16; ++i)
                identities.push_back(VoiceClient(run.port).privateKey());
            const auto holderOptions = [&identities](uint32_t i)
            {
                VoiceClient::Options options = named("Holder", address(120, i / 15));
                options.ownReceiveThread = false;
                options.identity = identities[i % identities.size()];
                return options;
            };
            while (holding)
            {
                // A generation: opened together, held until the server ends them (15 s).
                std::vector<std::unique_ptr<VoiceClient>> generation(70 * 15);
                VoiceClientPool pool(4); // goes before the clients it runs
                benchsupport::inFlight(static_cast<uint32_t>(generation.size()), kLoginThreads,
                                       [&](uint32_t i)
                                       {
                                           generation[i] =
                                               std::make_unique<VoiceClient>(run.port, holderOptions(i));
                                           pool.add(*generation[i]);
                                           generation[i]->sendClientInitIv();
                                           opened += holding && generation[i]->awaitInitIvExpand(3s) ? 1 : 0;
                                       });
                hold(15s, [&] { return holding.load(); });
            }
        });
    for (const auto end = Clock::now() + lasting(25s); Clock::now() < end; std::this_thread::sleep_for(2s))
        (void)run.timedLogin("another address", address(121, 0), 0ms, false, false, 10s);
    holding = false;
    holders.join();
    run.end();
    run.print("half-open-holders", std::to_string(opened) + " holders opened");
}

// A sustained flood of openings (4,000 sockets from 200 addresses, each sent again every 100 ms for
// 6 s), with a login 3 s into it and one as it ends.
void openingFlood()
{
    Run run({64});
    run.begin();
    xqjtest::OpeningFlood flood(run.port, 200, 20, 2);
    std::thread during(
        [&]
        {
            std::this_thread::sleep_for(3s);
            (void)run.timedLogin("during the flood", address(130, 0), 0ms, false, false, 10s);
        });
    for (const auto end = Clock::now() + 6s; Clock::now() < end;)
        flood.send(100ms);
    (void)run.timedLogin("as it ended", address(130, 1), 0ms, false, false, 10s);
    during.join();
    run.end();
    run.print("opening-flood", std::to_string(flood.size() * 60) + " openings");
}

// Seven clients each send one compressed command of about a million bytes (250,000 parameters),
// and one a 140 KB channel edit as it is (more than 256 pieces), beside an honest client that asks
// every second.
void hugeCommands()
{
    Run run({64});
    asker(run, "Watcher", 1s, true);
    run.crowd(Side::Hostile, 8, 140, 1, false);
    run.begin();
    std::string huge = "channeledit cid=1";
    while (huge.size() < 1'000'000)
        huge += " a=1";
    auto senders = run.clients(Side::Hostile);
    senders.front()->sendCommand("channeledit cid=1 channel_description=" + std::string(140'000, 'd'));
    senders.erase(senders.begin());
    sendTogether(
        senders, [&](size_t) { return std::vector<std::string>{huge}; }, true);
    hold(lasting(10s));
    run.end();
    run.print("huge-commands");
}

// Logins and leaves, 8 at a time, each from an address of its own.
void loginCycles()
{
    Run run({64});
    asker(run, "Watcher", 1s, false);
    run.begin();
    std::atomic<uint32_t> failed{0};
    benchsupport::inFlight(g_Settings.cycles, kLoginThreads,
                           [&](uint32_t i)
                           {
                               VoiceClient client(run.port, named("Cycle" + std::to_string(i),
                                                                  address(150 + i / 60000, i % 60000)));
                               if (!client.login(20s))
                                   ++failed;
                               leave(client);
                           });
    run.end();
    run.print("login-cycles",
              std::to_string(g_Settings.cycles) + " cycles, " + std::to_string(failed) + " failed");
}

// The host posts eight 1,000-character texts into a channel whenever a client moves into it, where
// 30 readers take the oldest datagram every 5 s; an honest user moves there and back every 2 s
// and asks the server something every 2 s.
void hostPostsOnMove()
{
    ServerSetup setup{128, 2};
    setup.hostPosts = true;
    Run run(setup);
    const std::string watched = std::to_string(run.channels[0]);
    run.crowd(Side::Hostile, 30, 160, 10, true,
              [&](VoiceClient::Options& o, uint32_t)
              { o.extraKeys = "client_default_channel=\\/" + watched; });
    VoiceClient& mover = asker(run, "Mover", 2s, false);
    holdAcks(run, 5s, 14s);
    const std::string me = " clid=" + std::to_string(mover.clientID());
    run.every(mover, 2s, 1s,
              [me, watched](uint64_t n) { return "clientmove cid=" + (n % 2 == 0 ? watched : "1") + me; });
    run.begin();
    hold(lasting(25s));
    run.end();
    run.print("host-posts-on-move");
}

// A backlog of the host's making: 600 texts of 1,000 characters for a reader on a 20 KB/s link,
// and an honest client that sent that reader one short text and then asks every second.
void hostBacklog()
{
    ServerSetup setup{64, 2};
    setup.hostPosts = true;
    Run run(setup);
    VoiceClient::Options slow = named("Slow reader");
    slow.buildNumber = kPlainBuild;
    VoiceClient& reader = run.joined(Side::Hostile, slow);
    reader.setLink(20'000, 0ms);
    VoiceClient& honest = asker(run, "Honest", 1s, false);
    run.begin();
    reader.sendCommand("clientmove cid=" + std::to_string(run.channels[1]) +
                       " clid=" + std::to_string(reader.clientID()));
    hold(2s);
    run.ask(honest, "sendtextmessage targetmode=1 target=" + std::to_string(reader.clientID()) +
                        " msg=" + std::string(80, 't'));
    hold(lasting(15s));
    run.end();
    run.print("host-backlog");
}

// A client that spent its command budget (200 commands at once), then leaves: the honest watcher
// must see its leave.
void spentBudgetLeave()
{
    Run run({64});
    VoiceClient& watcher = asker(run, "Watcher", 1s, false);
    VoiceClient& spender = run.joined(Side::Hostile, named("Spender"));
    run.begin();
    for (int i = 0; i < 200; ++i)
        spender.sendCommand("servergetvariables");
    spender.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    const std::string left = "reasonid=8 reasonmsg=bye clid=" + std::to_string(spender.clientID());
    bool seen = false;
    for (const auto end = Clock::now() + 5s; !seen && Clock::now() < end; std::this_thread::sleep_for(20ms))
        for (const std::string& text : watcher.texts())
            seen = seen || (text.rfind("notifyclientleftview ", 0) == 0 && text.ends_with(left));
    run.end();
    run.print("spent-budget-leave",
              seen ? "the watcher saw the leave" : "the watcher did not see the leave in 5 s");
}

struct Attack
{
    const char* name;
    std::function<void()> run;
    std::chrono::seconds limit; // the run is ended when it takes longer
};

std::vector<Attack> attacks()
{
    return {
        {"stop-taking", [] { readersThatStopTaking(false, false); }, 240s},
        {"ack-oldest-5s+logins", [] { readersThatStopTaking(true, true); }, 300s},
        {"ack-one-per-18s", readersOnePer18s, 300s},
        {"login-churn-4s", loginChurnBesideReaders, 300s},
        {"stalled-logins", stalledLogins, 400s},
        {"trickle-logins", [] { trickleReaders(false); }, 300s},
        {"fast-then-trickle", [] { trickleReaders(true); }, 300s},
        {"lossy-far-reader", lossyFarReader, 200s},
        {"bursts-2", [] { bursts(2); }, 200s},
        {"bursts-5", [] { bursts(5); }, 200s},
        {"bursts-10", [] { bursts(10); }, 200s},
        {"flood-at-once", floodAtOnce, 400s},
        {"full-house-1", [] { fullHouseBurst(1, false); }, 300s},
        {"full-house-5-letter", [] { fullHouseBurst(5, true); }, 300s},
        {"hostage", hostage, 200s},
        {"whispers-to-nobody", whispersToNobody, 200s},
        {"login-churn-40s", loginChurn40, 200s},
        {"slow-readers", slowReaders, 200s},
        {"stop-reading-asks", [] { singleClientFloods("stop-reading-asks"); }, 120s},
        {"one-unacked", [] { singleClientFloods("one-unacked"); }, 120s},
        {"pm-to-stalled", [] { singleClientFloods("pm-to-stalled"); }, 120s},
        {"half-open-holders", halfOpenHolders, 200s},
        {"opening-flood", openingFlood, 120s},
        {"huge-commands", hugeCommands, 120s},
        {"login-cycles", loginCycles, 300s},
        {"host-posts-on-move", hostPostsOnMove, 200s},
        {"host-backlog", hostBacklog, 200s},
        {"spent-budget-leave", spentBudgetLeave, 120s},
    };
}

} // namespace

int main()
{
    Settings& s = g_Settings;
    if (const char* scale = std::getenv("ATTACK_SCALE"); scale != nullptr && std::atof(scale) > 0)
        s.scale = std::atof(scale);
    s.pauses = std::getenv("ATTACK_PAUSES") != nullptr && std::strcmp(std::getenv("ATTACK_PAUSES"), "1") == 0;
    s.readers = envCount("ATTACK_READERS", s.readers);
    s.channels = envCount("ATTACK_CHANNELS", s.channels);
    s.floodClients = envCount("ATTACK_FLOOD_CLIENTS", s.floodClients);
    s.house = std::max(6u, envCount("ATTACK_HOUSE", s.house));
    s.cycles = envCount("ATTACK_CYCLES", s.cycles);
    s.settle = std::chrono::seconds(envCount("ATTACK_SETTLE", 5));
    if (const char* only = std::getenv("ATTACK_ONLY"); only != nullptr)
    {
        std::stringstream names(only);
        for (std::string name; std::getline(names, name, ',');)
            s.only.push_back(name);
    }
    const auto all = attacks();
    for (const std::string& name : s.only)
        if (std::none_of(all.begin(), all.end(), [&](const Attack& a) { return name == a.name; }))
            benchsupport::fail("no attack named " + name);

    std::printf(
        "honest clients %s; durations x%.2f; readers %u; channels %u; flood at once N=%u; full house %u; "
        "%u login cycles; memory after %llds\n",
        s.pauses ? "pause 1-3 s at random" : "do not pause", s.scale, s.readers, s.channels, s.floodClients,
        s.house, s.cycles, static_cast<long long>(s.settle.count()));
    std::printf("%-22s | %-15s | %-12s | %-26s | %-24s | %-6s | %s\n", "attack", "hostile gone",
                "honest gone", "honest 524/sent", "RSS MB before/peak/after", "queued",
                "honest logins; note");
    for (const Attack& attack : all)
    {
        if (!s.only.empty() && std::find(s.only.begin(), s.only.end(), attack.name) == s.only.end())
            continue;
        // Each attack in a process of its own, forked before any client was made: a server forked
        // from a bench that had run an attack before would count what that left in its heap.
        std::fflush(stdout);
        const pid_t run = fork();
        if (run == 0)
        {
            alarm(static_cast<unsigned>(attack.limit.count() * std::max(1.0, s.scale)));
            attack.run();
            std::fflush(stdout);
            std::_Exit(0);
        }
        int status = 0;
        if (run < 0 || waitpid(run, &status, 0) != run)
            benchsupport::fail("an attack did not start");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::printf("%-22s | did not end (%s %d)\n", attack.name, WIFSIGNALED(status) ? "signal" : "exit",
                        WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
    return 0;
}
