// Every attack on the voice server's send queues that has been tried so far, each against a
// server of its own, with honest clients beside it: who was given up, how many of the honest
// clients' commands were refused, how long honest logins took, and the server's memory. Each
// attack runs in a process of its own, forked before any client was made, whose server runs in
// a child process of its own (so that the resident memory is the library's alone), at the
// library's default key-exchange limits and command budget, on loopback. Every attack is
// bounded in time and ends by itself.
//
//   bench_voice_attack_bench [attack ...]   (the attacks named, or all; the environment sets the rest)
//
// Environment:
//   ATTACK_ONLY=name,name   only these attacks (the names of the first column), as the arguments
//   ATTACK_PAUSES=1         the honest clients pause 1-3 s at random every 3-10 s (they neither
//                           read nor answer meanwhile), as a loaded machine makes them
//   ATTACK_LATE_ACKS=1      the honest clients that are 1-2 s late take what comes at once and hold
//                          back only their acknowledgements of commands (their pongs go at once)
//   ATTACK_SCALE=x          every attack's duration times x (default 1)
//   ATTACK_READERS=n        the readers of the attacks by readers that stop taking (default 300)
//   ATTACK_CHANNELS=n       the channels of the server of the stalled logins (default 12000)
//   ATTACK_FLOOD_CLIENTS=n  the full house of the flood at once (default 300; it was first seen
//                           at 1000)
//   ATTACK_HOUSE=n          the full house of the bursts of one and five senders (default 200)
//   ATTACK_CYCLES=n         the logins and leaves of the login cycles (default 1000)
//   ATTACK_SETTLE=s         seconds from the attack's end to the memory read "after" (default 5)
//   ATTACK_LOG=1            the server's lines on give-ups, refusals and dropped openings, and
//                           where each run is, with the seconds since the run began, on stderr
//
// The attacks (hostile: the attackers; honest: the clients beside them):
//   stop-taking            300 readers (10 addresses) in a chatty user's channel stop acknowledging
//                          and answering; honest: the chatty user (a 300-character text every 2 s,
//                          an away message every 10 s) and a bystander
//   ack-oldest-5s+logins   the same readers acknowledge the oldest datagram every 5 s and anything
//                          14 s old; logins every 4 s from addresses the readers never used
//   ack-one-per-18s        24 readers acknowledge one command within each 18 s and answer pings;
//                          the chatty user changes its 60-character away message every 300 ms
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
//                          datagrams, behind four senders' bursts of 148 texts of 1,000 characters,
//                          to their channel and privately to it in turn (about 600 KB)
//   bursts-K               K senders (2, 5, 10) send 148 texts of 1,000 characters at once, to their
//                          channel and privately to the readers in turn, beside readers on 1 Mbit/s
//                          60 ms and 10 Mbit/s 30 ms links
//   flood-at-once          a full house (channels of 8, all subscribed to all) each sends one
//                          8,800-character update at the same instant; 20 askers beside
//   full-house-1, full-house-5-letter   one sender of 148 random updates, five of one letter
//                          repeated, in a house of 200 where the others send a command every 5 s
//   hostage                a reader taking a datagram every 100 ms and four senders within their
//                          budgets of a 1,000-character text every 250 ms, to their channel and
//                          privately to the reader in turn; a user chats, moves, changes its away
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
//   login-crowd-1000       990 clients log in at once within the key-exchange limits (200 a second,
//                          4 to an address); in a process of their own, five readers that
//                          acknowledge at once, a slow reader of each kind and an asker every 0.5 s
//   leave-reasons-990      990 clients logged in as above leave at once, each with an 80-character
//                          reason of its own, beside five readers that acknowledge at once and an
//                          asker every 0.5 s, in a process of their own
//   slow-logins-12000      stalled-logins with its honest logins each in a process of its own: plain,
//                          compressing, acknowledging 1-2 s late, on a 1 Mbit/s link
//   slow-small-buffer-login-12000  no attack: a login to a server of 12,000 channels from a slow machine
//                          (500 us a datagram, a socket of 128 KiB), plain then compressing; then a
//                          plain one that turns slow (1 ms a datagram) after its first MB
//   gate, gate+churn       300 readers that take every datagram 3.5-5.9 s late, ten senders of an
//                          8,800-character away message a second; honest users of ordinary commands
//                          every 0.5 s (the longest run of them refused); with a login churn beside
//   door                   100 readers that take every datagram 3.5-5.9 s late, ten senders from
//                          addresses of their own of two 1,000-character texts a second; honest
//                          logins from fresh addresses every 2 s and an honest user of ordinary
//                          commands
//   perm-1mib              300 permission changes of 1 MiB at once from a client without the
//                          permission, among stalled, lagging and prompt readers
//   late-pongs             a reader answers every other ping 9.5 s late and acknowledges nothing
//                          while five senders send it long updates: how long until it is given up
//   slashes                texts and away messages of slashes (two bytes each on the wire): how much
//                          the queues rise for each (a reader that takes nothing, and the slow
//                          honest readers) beside one reader's fan-out estimate
//   late-honest-alone      no attack: an asker that takes at once, one 1-2 s late, one that holds
//                          back only its acknowledgements 1-2 s
//   subscribe-churn        100 clients on a server of 12,000 channels send channelsubscribeall and
//                          channelunsubscribeall in turn, one a second; the chatty user, an asker
//                          every 0.5 s and logins that take the whole list
//   self-move-long-view    a client with an away message and meta data of 4,096 characters each
//                          moves itself, 148 moves at once and then 5 a second, between a channel
//                          nobody else sees and the channels of a full house, all of whose clients
//                          (a late and a 1 Mbit/s reader among them) are told its whole view
//   light-senders          300 senders, each from an address of its own, send a 300-character text
//                          every 2 s beside 100 readers that take every datagram 3.5-5.9 s late;
//                          honest logins from fresh addresses every 2 s
//   late-window-readers    light-senders, its readers taking at once until their windows have grown
//                          (15 s), then each datagram later by 0.5 s a second, up to 5.5 s
//   long-view-logins       200 logins, each from an address of its own with an away message and meta
//                          data of 4,096 characters, into a full house half of whose clients take
//                          every datagram 3.5-5.9 s late; honest logins from fresh addresses every 2 s
//   socket-overflows       garbage from four addresses overruns the server's socket for a second
//                          every 10 s while a client in the honest clients' channel answers nothing:
//                          how long until it is given up
//   text-bursts-K, pm-bursts-K  K senders (2, 5, 20; 2, 6) each send one burst of 148 texts of 1,024
//                          characters, three in four of them blanks and bars, to their channel or
//                          privately to the readers in turn, beside honest readers on 1, 2 and
//                          4 Mbit/s links and one 1-2 s late: each reader given up, and why
//   random-text-senders    ten senders each send 140 texts of 1,000 random characters at once beside
//                          a reader on a 1 Mbit/s link 30 ms away with the system's socket size
//   lost-command           a client loses every copy of one command the server sends it and takes
//                          the rest at once, while a chatty user changes its 60-character away
//                          message every 250 ms: the new commands a second it gets, against a
//                          witness beside it, and when it is given up
//   lost-command-slow      the same, the away message of 300 characters every 1.2 s (fewer than one
//                          a resend time-out, and no two of them fit in one datagram's window)
//   login-flood-2000       2,000 logins from 1,000 addresses, 400 a second, beside 300 readers
//                          3.5-5.9 s late, five prompt readers, a chatty user, an asker and 28 honest
//                          logins that take the one-channel list; the drops at the server's socket
//   reader-behind-newcomer a reader on a 480 kbit/s link that takes steadily, its send queue kept at
//                          81-96 KiB of texts (over the 64 KiB that make it behind) by 400 senders
//                          of a 300-character text privately to it every 2 s at most, and a newcomer
//                          that logs in and talks (a voice packet every 20 ms) while the stream goes
//                          on: how soon the reader is shown it and hears it, against a witness; the
//                          reader's queue as the server reports it
//   channel-walker         with the command budget off, a client moves into each of 3,000 channels
//                          from one no reader sees and straight back, beside 20 readers 3.5-5.9 s
//                          late subscribed to them all: the server's CPU and memory
//
// Wherever honest clients take large answers or many updates, a slow one of each kind is among
// them: one that acknowledges 1-2 s late and one on a 1 Mbit/s link.
// The rows from light-senders on have the same honest clients beside them: a chatty user that
// takes at once, users of ordinary commands 1-2 s late and on a 1 Mbit/s link, and an asker every
// 0.5 s.
//
// Prints one row per attack: hostile clients given up / hostile clients; honest clients given up /
// honest clients; the honest clients' commands refused with 524 / sent (and those never
// answered); the honest logins (in within the time-out / tried, median and longest seconds, per
// kind); the server's resident memory before the attack, at its peak and ATTACK_SETTLE s after the
// hostile clients left; the most its send queues held. Where the server's memory rose after the
// peak's end (a second after the hostile clients were told to leave) or its queues held a megabyte
// or more at the memory read, the note says so: a crowd's leaves, told to every client still
// there, may still be going out then. "Given up" is the server's own "Gave up client" log line,
// counted until the hostile clients leave, all at once; those given up after that are in the note
// ("as the crowd left"): this process runs every client, and as a full house leaves at once its
// clients, honest ones too, fall behind together on the leaves. An honest client given up is named
// in the note with the server's reason ("honest ids given up"). The note ends with the cores the
// server's process and this one used during the attack, of those the bench may run on: near them
// all, the bench's own clients and the server fall behind for want of the machine, and the row
// measures the machine, not the attack ("short of cores" at nine tenths).

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/OpeningFlood.h"
#include "tests/support/voiceclient/VoiceClient.h"
#include "tests/support/voiceclient/VoiceClientPool.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/PacketHandler.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>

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
    bool lateAcks = false; // the late honest clients hold back only their acknowledgements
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
    for (const auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(20ms))
        if (client.toldLeaveOf(client.clientID()))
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

// A client's long view: an away message and meta data of 4,096 random characters each.
std::string longViewKeys(std::mt19937& random)
{
    std::string keys = "client_away=1 client_away_message=" + randomText(random, 4096);
    return keys + " client_meta_data=" + randomText(random, 4096);
}

// The seconds since the attack's run began: its server's process, forked after, counts from the same
// moment.
double runSeconds()
{
    static const auto start = Clock::now();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// With ATTACK_LOG=1, the server's lines on who it gave up, whose commands it refused and which
// openings it dropped, on standard error, with runSeconds.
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
                          std::fprintf(stderr, "  server %7.1f s: %s\n", runSeconds(), message.c_str());
                          return;
                      }
              })
    {
    }
};

// With ATTACK_LOG=1, where an attack's run is, with runSeconds.
void phase(const std::string& what)
{
    if (std::getenv("ATTACK_LOG") != nullptr)
        std::fprintf(stderr, "[%7.1f s] %s\n", runSeconds(), what.c_str());
}

// ---------------------------------------------------------------------------------------------
// One attack's run: its server, its clients, its figures

struct ServerSetup
{
    uint32_t maxClients = 512;
    uint32_t channels = 0;  // channels whose ids the run knows (a full house's)
    uint32_t gameRooms = 0; // channels with long names and topics, for long channel lists
    bool hostPosts = false; // the host posts texts when a client moves (hostMoved)
    int32_t commandBlock = 150; // the command budget's block (0: no budget)
    bool watchBehind = false; // the server reports what waits for its clients (reportBehind)
};

// Every 50 ms, "b <lowest> <highest> <late>" up the pipe: of the most that any client (ids 1 to
// lastID) had of others' commands waiting in its send queue for room in its window
// (Connection::getOthersQueuedBytes, which Connection::isBehind weighs), sampled every 10 ms, the
// lowest and highest sample; and the most any had waiting LAG_MS or longer (getLateBytes). Until
// the process ends.
void reportBehind(int out, xqj::VirtualServer& server, uint16_t lastID)
{
    xqj::PacketHandler& handler = *server.getPacketHandler();
    for (;;)
    {
        uint64_t lowest = UINT64_MAX;
        uint64_t highest = 0;
        uint64_t late = 0;
        for (int sample = 0; sample < 5; ++sample)
        {
            std::this_thread::sleep_for(10ms);
            uint64_t most = 0;
            for (uint16_t id = 1; id <= lastID; ++id)
                if (const auto connection = handler.getConnection(id, {}))
                {
                    most = std::max(most, connection->getOthersQueuedBytes());
                    late = std::max(late, connection->getLateBytes());
                }
            lowest = std::min(lowest, most);
            highest = std::max(highest, most);
        }
        const std::string line =
            "b " + std::to_string(lowest) + " " + std::to_string(highest) + " " + std::to_string(late) + "\n";
        (void)!write(out, line.data(), line.size());
    }
}

// The server process's give-up lines with their reasons, as "r <client id> <reason> <address>"
// lines up the pipe.
class GiveUpReasonLines : public benchsupport::LineLog
{
public:
    explicit GiveUpReasonLines(int out)
        : LineLog(
              [this, out](const std::string& message)
              {
                  const size_t at = message.find("Gave up client ");
                  if (at == std::string::npos)
                      return;
                  const size_t open = message.find('(', at);
                  const size_t colon = open == std::string::npos ? open : message.find(':', open);
                  const std::string from =
                      colon == std::string::npos ? "-" : message.substr(open + 1, colon - open - 1);
                  const std::string line =
                      "r " + std::to_string(std::strtoull(message.c_str() + at + 15, nullptr, 10)) + " " +
                      reasonOf(message) + " " + from + "\n";
                  std::lock_guard lock(m_Lock);
                  (void)write(out, line.data(), line.size());
              })
    {
    }

    // A short name of the reason a give-up line gives.
    static std::string reasonOf(const std::string& message)
    {
        static const std::pair<const char*, const char*> kReasons[] = {
            {"does not take what it is sent", "queue-full"},
            {"it was furthest behind", "furthest-behind"},
            {"it stopped acknowledging", "stalled"},
            {"leaves one command unacknowledged", "ids-outstanding"},
            {"went unacknowledged through all its resends", "unacknowledged"},
            {"stopped answering pings", "silent"},
            {"takes less than it is sent", "late"},
        };
        for (const auto& [words, name] : kReasons)
            if (message.find(words) != std::string::npos)
                return name;
        return "other";
    }

private:
    std::mutex m_Lock; // one line at a time up the pipe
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
        (void)runSeconds(); // its start, before the server's process is forked
        m_Server = benchsupport::startServerChild(
            [setup](int out, int in)
            {
                benchsupport::GiveUpLines giveUps(out);
                GiveUpReasonLines reasons(out);
                std::unique_ptr<LogLines> lines;
                if (std::getenv("ATTACK_LOG") != nullptr)
                    lines = std::make_unique<LogLines>();
                benchsupport::ChildVoiceServer::Settings settings;
                settings.maxClients = setup.maxClients;
                settings.channels = setup.channels;
                settings.gameRooms = setup.gameRooms;
                settings.openingLimits = true;
                settings.commandBlock = setup.commandBlock;
                if (setup.hostPosts)
                    settings.callbacks.onClientMoved = hostMoved;
                benchsupport::ChildVoiceServer server(out, settings);
                g_HostServer = server.server;
                std::istringstream ids(server.line);
                uint64_t port = 0;
                ids >> port >> g_HostChannels[0] >> g_HostChannels[1];
                if (setup.watchBehind)
                    std::thread(reportBehind, out, std::ref(*server.server),
                                static_cast<uint16_t>(std::min<uint32_t>(setup.maxClients * 2, 65535)))
                        .detach();
                benchsupport::reportQueuedUntilEnd(out, in);
                std::_Exit(0);
            });
        std::istringstream words(m_Server.firstLine);
        words >> port;
        for (uint64_t id = 0; words >> id;)
            channels.push_back(id);
        if (port == 0 || channels.size() != setup.channels)
            benchsupport::fail("the server did not start");
        m_NewsReader = std::thread(
            [this] {
                benchsupport::forEachLine(m_Server.fromChild,
                                          [this](const std::string& line) { takeNews(line); });
            });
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

    // A crowd's clients (client i at i), those that logged in and the longest login's seconds.
    struct Crowd
    {
        std::vector<VoiceClient*> clients;
        uint32_t in = 0;
        double longest = 0;
    };

    // count clients of a side, made and logged in `threads` at a time: client i from
    // address(group, i / perAddress), its options set by `options` and logged in by logIn (the
    // whole login by default). Those that did not log in are counted for the row.
    Crowd crowd(Side side, uint32_t count, uint32_t group, uint32_t perAddress, bool pooled,
                const std::function<void(VoiceClient::Options&, uint32_t)>& options = {},
                const std::function<bool(VoiceClient&)>& logIn = {}, int threads = kLoginThreads)
    {
        Crowd made;
        made.clients.resize(count);
        std::vector<double> took(count, -1);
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
                                   made.clients[i] = &client;
                                   const auto start = Clock::now();
                                   if (logIn ? logIn(client) : client.login(30s))
                                       took[i] = std::chrono::duration<double>(Clock::now() - start).count();
                               });
        for (double seconds : took)
        {
            made.in += seconds >= 0 ? 1 : 0;
            made.longest = std::max(made.longest, seconds);
        }
        m_NotIn += count - made.in;
        phase(std::to_string(made.in) + " of " + std::to_string(count) + " in");
        return made;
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
        m_CpuBefore = {benchsupport::cpuSeconds(m_Server.pid), benchsupport::cpuSeconds(getpid())};
        m_BegunAt = Clock::now();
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
        m_Cores = coresUsed();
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
        // Until the memory is read: a crowd's leaves may still be going out.
        m_Resident = std::make_unique<benchsupport::PeakSampler>(
            [pid = m_Server.pid] { return residentKiB(pid); }, 50ms);
        std::this_thread::sleep_for(g_Settings.settle);
        m_AfterKiB = residentKiB(m_Server.pid);
        m_AfterQueued = m_LatestQueued;
        m_LeavingPeakKiB = m_Resident->stop();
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
        refused += m_OtherRefused;
        answered += m_OtherAnswered;
        const uint64_t sent = m_HonestSent;
        std::string commands = std::to_string(refused) + "/" + std::to_string(sent);
        if (answered < sent)
            commands += " (" + std::to_string(sent - answered) + " unanswered)";
        std::string notes = note;
        notes += (notes.empty() ? "" : "; ") + m_Cores;
        if (leaving + honestLeaving != 0)
            notes += (notes.empty() ? "" : "; ") + std::string("as the crowd left, ") +
                     std::to_string(leaving) + " of it given up and " + std::to_string(honestLeaving) +
                     " honest";
        if (m_NotIn != 0)
            notes += (notes.empty() ? "" : "; ") + std::to_string(m_NotIn) + " of the crowds not logged in";
        if (const std::string gone = honestGiveUps(); gone != "none")
            notes += (notes.empty() ? "" : "; ") + std::string("honest ids given up: ") + gone;
        if (m_LeavingPeakKiB > m_PeakKiB || m_AfterQueued >= 1024 * 1024)
        {
            char leaving[128];
            std::snprintf(leaving, sizeof(leaving),
                          "as they left, RSS up to %.1f MB; %.1f MB queued at the memory read",
                          mb(m_LeavingPeakKiB * 1024), mb(m_AfterQueued));
            notes += (notes.empty() ? "" : "; ") + std::string(leaving);
        }
        std::printf("%-22s | %9zu/%-5zu | %6zu/%-5zu | %-26s | %5.1f / %6.1f / %6.1f | %6.1f | %s%s%s\n",
                    name, hostileGivenUp, hostile, honestGivenUp, honest, commands.c_str(),
                    mb(m_BeforeKiB * 1024), mb(m_PeakKiB * 1024), mb(m_AfterKiB * 1024),
                    mb(m_News.peakQueued), logins.empty() ? "-" : logins.c_str(), notes.empty() ? "" : "; ",
                    notes.c_str());
        std::fflush(stdout);
    }

    bool gaveUp(uint16_t clientID) { return clientID != 0 && m_News.gaveUp(clientID); }
    [[nodiscard]] pid_t serverPid() const { return m_Server.pid; }

    // Once end() ran: the honest commands the client was given to send (every) that were not
    // answered.
    [[nodiscard]] uint64_t unansweredOf(const VoiceClient& client) const
    {
        uint64_t sent = 0;
        for (const Job& job : m_Jobs)
            sent += job.client == &client ? job.done : 0;
        const uint64_t answered = tallyAnswers(client);
        return sent - std::min(sent, answered);
    }
    static uint64_t tallyAnswers(const VoiceClient& client)
    {
        uint64_t answered = 0;
        for (const std::string& text : client.texts())
            answered +=
                text.rfind("error id=", 0) == 0 && text.find("return_code=h") != std::string::npos ? 1 : 0;
        return answered;
    }

    // A client of the run's honest side that runs elsewhere (a process of its own): counted with
    // the honest clients, and its commands with theirs.
    void noteHonest(uint16_t clientID)
    {
        std::lock_guard lock(m_Lock);
        if (clientID != 0 && std::find(m_HonestIDs.begin(), m_HonestIDs.end(), clientID) == m_HonestIDs.end())
            m_HonestIDs.push_back(clientID);
    }
    void addHonestCommands(uint64_t sent, uint64_t answered, uint64_t refused)
    {
        m_HonestSent += sent;
        m_OtherAnswered += answered;
        m_OtherRefused += refused;
    }

    // The give-ups so far by reason ("stalled 3, silent 1"), those of the given client ids alone
    // when any are given.
    std::string reasons(const std::vector<uint16_t>& only = {})
    {
        std::map<std::string, size_t> counts;
        {
            std::lock_guard lock(m_ReasonLock);
            for (const auto& [id, reason] : m_Reasons)
                if (only.empty() || std::find(only.begin(), only.end(), id) != only.end())
                    ++counts[reason];
        }
        std::string text;
        for (const auto& [reason, count] : counts)
            text += (text.empty() ? "" : ", ") + reason + " " + std::to_string(count);
        return text.empty() ? "none" : text;
    }
    // The give-ups of ids the run's honest clients held, as "<id> <reason> from <address>" (an id
    // given up before an honest client had it shows so by its address).
    std::string honestGiveUps()
    {
        std::vector<uint16_t> honest;
        {
            std::lock_guard lock(m_Lock);
            honest = m_HonestIDs;
        }
        std::string text;
        std::lock_guard lock(m_ReasonLock);
        for (size_t i = 0; i < m_Reasons.size(); ++i)
            if (std::find(honest.begin(), honest.end(), m_Reasons[i].first) != honest.end())
                text += (text.empty() ? "" : ", ") + std::to_string(m_Reasons[i].first) + " " +
                        m_Reasons[i].second + " from " + m_ReasonAddresses[i];
        return text.empty() ? "none" : text;
    }
    // The reason the client was given up for, or empty.
    std::string reasonOf(uint16_t clientID)
    {
        std::lock_guard lock(m_ReasonLock);
        for (const auto& [id, reason] : m_Reasons)
            if (id == clientID)
                return reason;
        return {};
    }
    // The id and reason of a client given up that logged in from the address (as "127.0.0.1"), for
    // one the bench knows no id of (given up before its "initserver" came); id 0 when none.
    std::pair<uint16_t, std::string> givenUpFrom(const std::string& from)
    {
        std::lock_guard lock(m_ReasonLock);
        for (size_t i = 0; i < m_Reasons.size(); ++i)
            if (m_ReasonAddresses[i] == from)
                return m_Reasons[i];
        return {0, {}};
    }
    // The most the server's queues held in the latest 100 ms, and since clearPeak.
    [[nodiscard]] uint64_t latestQueued() const { return m_LatestQueued; }
    [[nodiscard]] uint64_t peakSinceClear() const { return m_PeakSinceClear; }
    void clearPeak() { m_PeakSinceClear = 0; }
    // With ServerSetup::watchBehind: the most a client had of others' commands waiting in its
    // send queue in the latest 50 ms (reportBehind), and the reports counted so far.
    [[nodiscard]] uint64_t behindBytes() const { return m_Behind; }
    [[nodiscard]] uint64_t behindReports() const { return m_BehindReports; }
    // The lowest and highest of that, and the most a client had waiting LAG_MS or longer, since
    // watchBehindFromNow.
    struct BehindRange
    {
        uint64_t lowest = 0;
        uint64_t highest = 0;
        uint64_t late = 0;
    };
    void watchBehindFromNow()
    {
        std::lock_guard lock(m_BehindLock);
        m_BehindRange = {UINT64_MAX, 0, 0};
    }
    [[nodiscard]] BehindRange behindRange()
    {
        std::lock_guard lock(m_BehindLock);
        return m_BehindRange;
    }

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

    // A line of the server child: "q", "g" as benchsupport::readNews takes them, "r" its reasons.
    void takeNews(const std::string& line)
    {
        if (line.size() > 2 && line[0] == 'r')
        {
            std::istringstream words(line.substr(2));
            uint64_t id = 0;
            std::string reason;
            std::string from;
            words >> id >> reason >> from;
            std::lock_guard lock(m_ReasonLock);
            m_Reasons.emplace_back(static_cast<uint16_t>(id), reason);
            m_ReasonAddresses.push_back(from);
            return;
        }
        if (line.size() > 2 && line[0] == 'b')
        {
            std::istringstream words(line.substr(2));
            BehindRange got;
            words >> got.lowest >> got.highest >> got.late;
            m_Behind = got.highest;
            ++m_BehindReports;
            std::lock_guard lock(m_BehindLock);
            m_BehindRange.lowest = std::min(m_BehindRange.lowest, got.lowest);
            m_BehindRange.highest = std::max(m_BehindRange.highest, got.highest);
            m_BehindRange.late = std::max(m_BehindRange.late, got.late);
            return;
        }
        const uint64_t value = line.size() > 2 ? std::strtoull(line.c_str() + 2, nullptr, 10) : 0;
        if (line[0] == 'q')
        {
            m_LatestQueued = value;
            for (uint64_t peak = m_News.peakQueued;
                 value > peak && !m_News.peakQueued.compare_exchange_weak(peak, value);)
            {
            }
            for (uint64_t peak = m_PeakSinceClear;
                 value > peak && !m_PeakSinceClear.compare_exchange_weak(peak, value);)
            {
            }
        }
        else if (line[0] == 'g')
        {
            std::lock_guard guard(m_News.lock);
            m_News.givenUp.push_back(static_cast<uint16_t>(value));
        }
    }

    size_t honestAnswered() const
    {
        size_t answered = 0;
        for (VoiceClient* client : clients(Side::Honest))
            answered += client->countTexts("error id=");
        return answered - std::min(answered, m_AnswersBefore) + m_OtherAnswered;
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
    std::atomic<uint64_t> m_OtherAnswered{0}; // of the honest clients elsewhere (addHonestCommands)
    std::atomic<uint64_t> m_OtherRefused{0};
    std::mutex m_ReasonLock; // guards m_Reasons
    std::vector<std::pair<uint16_t, std::string>> m_Reasons;
    std::vector<std::string> m_ReasonAddresses; // the address of each of m_Reasons
    std::atomic<uint64_t> m_LatestQueued{0};
    std::atomic<uint64_t> m_PeakSinceClear{0};
    std::atomic<uint64_t> m_Behind{0};
    std::atomic<uint64_t> m_BehindReports{0};
    std::mutex m_BehindLock; // guards m_BehindRange
    BehindRange m_BehindRange;
    size_t m_AnswersBefore = 0;       // the honest clients' answers before begin()
    std::atomic<uint32_t> m_NotIn{0}; // clients of the crowds that did not log in
    std::vector<Job> m_Jobs;
    std::mutex m_PauseLock; // guards m_Pauses, m_Random
    std::vector<Pause> m_Pauses;
    std::mt19937 m_Random{std::random_device{}()};
    std::atomic<bool> m_Running{false};
    // "cores: server s, bench b of n" during the attack: where they come near n, the clients'
    // lateness and the server's are the machine's, not the attack's.
    [[nodiscard]] std::string coresUsed() const
    {
        const double seconds = std::chrono::duration<double>(Clock::now() - m_BegunAt).count();
        cpu_set_t cores;
        CPU_ZERO(&cores);
        const int n = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
        const double server = (benchsupport::cpuSeconds(m_Server.pid) - m_CpuBefore.first) / seconds;
        const double bench = (benchsupport::cpuSeconds(getpid()) - m_CpuBefore.second) / seconds;
        char text[112];
        std::snprintf(text, sizeof text, "cores: server %.2f, bench %.2f of %d%s", server, bench, n,
                      server + bench >= 0.9 * n ? " (short of cores)" : "");
        return text;
    }

    std::thread m_Honest;
    std::pair<double, double> m_CpuBefore;
    Clock::time_point m_BegunAt;
    std::string m_Cores;
    std::unique_ptr<benchsupport::PeakSampler> m_Resident;
    uint64_t m_BeforeKiB = 0;
    uint64_t m_PeakKiB = 0;
    uint64_t m_AfterKiB = 0;
    uint64_t m_LeavingPeakKiB = 0; // from the peak's end to the memory read
    uint64_t m_AfterQueued = 0;    // the most of the last 100 ms at the memory read
};

// ---------------------------------------------------------------------------------------------
// The honest clients' habits

// The kinds of honest client: acknowledging at once, 1-2 s late, or on a 1 Mbit/s link 60 ms away
// (no compression, as a build that takes none).
enum class Pace
{
    Prompt,
    Late,
    Link1Mbit
};

VoiceClient::Options paced(const std::string& nickname, uint32_t localAddress, Pace pace)
{
    VoiceClient::Options options = named(nickname, localAddress);
    options.receiveBufferBytes = 4 << 20;
    if (pace == Pace::Link1Mbit)
        options.buildNumber = kPlainBuild;
    return options;
}

// A late client takes everything it is sent (acknowledges, answers pings) 1-2 s after it came, as
// one far away or busy does; with ATTACK_LATE_ACKS=1 it takes it at once and holds back only its
// acknowledgements of commands 1-2 s.
void setPace(VoiceClient& client, Pace pace)
{
    if (pace == Pace::Late && g_Settings.lateAcks)
    {
        client.setAckHold(0ms, 1000ms);
        client.setAckHoldSpread(1000ms);
    }
    else if (pace == Pace::Late)
    {
        client.setLink(0, 1000ms);
        client.setLinkJitter(1000ms);
    }
    else if (pace == Pace::Link1Mbit)
        client.setLink(125'000, 60ms);
}

// A chatty user: a 300-character text to its channel every 2 s (5 points of its budget a text),
// an away-message change every 10 s. Given editEvery, its stream is faster than its budget lets
// texts go (about one a second): an away message of editLength characters every editEvery in place
// of the texts (a point a 64 bytes), which every client that sees it is told.
VoiceClient& chattyUser(Run& run, std::optional<Clock::duration> editEvery = std::nullopt, size_t editLength = 60)
{
    VoiceClient::Options options;
    options.nickname = "Chatty";
    options.receiveBufferBytes = 4 << 20;
    VoiceClient& chatty = run.joined(Side::Honest, options);
    auto random = std::make_shared<std::mt19937>(5);
    if (editEvery)
        run.every(chatty, *editEvery, 0ms,
                  [random, editLength](uint64_t)
                  { return "clientupdate client_away=1 client_away_message=" + randomText(*random, editLength); });
    else
        run.every(chatty, 2s, 0ms,
                  [random](uint64_t)
                  { return "sendtextmessage targetmode=2 msg=" + randomText(*random, 300); });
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

// A text of `length` characters as msg= takes it: three in four of them blanks and bars (two
// bytes each escaped, in what the sender sends and in every copy the server sends), the rest
// letters and digits.
std::string barredText(std::mt19937& random, size_t length)
{
    const std::string letters = randomText(random, length);
    std::string text;
    for (size_t i = 0; i < length; ++i)
    {
        const uint32_t pick = random() % 8;
        text += pick < 3 ? std::string("\\s") : pick < 6 ? std::string("\\p") : letters.substr(i, 1);
    }
    return text;
}

// A marked text (return_code=t) of `length` random letters and digits, or barred (barredText): to
// the sender's channel, or privately to the client id `to` when it is not 0.
std::string textTo(std::mt19937& random, size_t length, bool barred, uint16_t to)
{
    return "sendtextmessage targetmode=" + (to == 0 ? std::string("2") : "1 target=" + std::to_string(to)) +
           " msg=" + (barred ? barredText(random, length) : randomText(random, length)) + " return_code=t";
}

// Each sender sends `count` texts (textTo) at once, all starting together: to its channel, or,
// where targets are given, privately to the targets in turn, sender s's first to target s (each
// text, or every other one when `alternate`). The texts sent.
size_t sendTextBurst(const std::vector<VoiceClient*>& senders, int count, size_t length, bool barred,
                     const std::vector<uint16_t>& targets = {}, bool alternate = false)
{
    sendTogether(
        senders,
        [&](size_t s)
        {
            std::mt19937 random(static_cast<uint32_t>(17 + s));
            std::vector<std::string> texts;
            for (size_t i = 0, privately = 0; i < static_cast<size_t>(count); ++i)
            {
                const bool aside = !targets.empty() && (!alternate || i % 2 == 1);
                texts.push_back(textTo(random, length, barred, aside ? targets[(s + privately++) % targets.size()] : 0));
            }
            return texts;
        },
        false);
    return senders.size() * static_cast<size_t>(count);
}

// "texts that ran: N of M, refused R" of the senders' marked texts, once their answers came.
std::string textsRan(const std::vector<VoiceClient*>& senders, size_t sent)
{
    size_t ran = 0;
    size_t refused = 0;
    for (VoiceClient* sender : senders)
    {
        ran += sender->countTexts("error id=0 msg=ok return_code=t");
        refused += sender->countTexts("error id=524 ");
    }
    return "texts that ran: " + std::to_string(ran) + " of " + std::to_string(sent) + ", refused " +
           std::to_string(refused);
}

// A reader the row names.
using Named = std::pair<std::string, VoiceClient*>;

// "<name> kept|given up (<reason>), <n> texts" of each reader, once end() ran: the texts are those
// it took of the ones sent to it or its channel.
std::string readersFate(Run& run, const std::vector<Named>& readers)
{
    std::string text;
    for (const auto& [name, reader] : readers)
        text += (text.empty() ? "" : ", ") + name +
                (run.gaveUp(reader->clientID()) ? " given up (" + run.reasonOf(reader->clientID()) + ")"
                                                : std::string(" kept")) +
                ", " + std::to_string(reader->countTexts("notifytextmessage")) + " texts";
    return text;
}

// The slow honest readers beside the text bursts: on 1, 2 and 4 Mbit/s links (no compression, as a
// build that takes none) and one that takes everything 1-2 s late, each asking the server's
// variables every 2 s.
std::vector<Named> slowTextReaders(Run& run, uint32_t group)
{
    std::vector<Named> readers;
    readers.emplace_back("1 Mbit", &linkedReader(run, "Reader 1 Mbit", 125'000, 60ms));
    readers.emplace_back("2 Mbit", &linkedReader(run, "Reader 2 Mbit", 250'000, 60ms));
    readers.emplace_back("4 Mbit", &linkedReader(run, "Reader 4 Mbit", 500'000, 30ms));
    VoiceClient& late = asker(run, "Late reader", 2s, false, paced("Late reader", address(group, 0), Pace::Late));
    setPace(late, Pace::Late);
    readers.emplace_back("late", &late);
    return readers;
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

// Readers that acknowledge one command within each 18 s and answer pings, beside a chatty user's
// stream of away-message changes.
void readersOnePer18s()
{
    Run run({128});
    run.crowd(Side::Hostile, 24, 10, 3, true);
    // Away-message edits, each a point of its budget: 3.3 a second stay within its 5.
    chattyUser(run, 300ms);
    asker(run, "Bystander", 5s, false);
    holdAcks(run, 17s, 17s);
    run.begin();
    hold(lasting(50s));
    run.end();
    run.print("ack-one-per-18s", "the chatty user changes its 60-character away message every 300 ms");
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

// 180 logins that stop acknowledging once "initserver" arrives, 6 a second from 8 addresses, each
// on a thread of its own: started counts those that got in.
std::thread stallingLogins(Run& run, std::atomic<uint32_t>& started)
{
    return std::thread(
        [&run, &started]
        {
            auto next = Clock::now();
            std::vector<std::thread> logins;
            for (uint32_t i = 0; i < 180; ++i)
            {
                logins.emplace_back(
                    [&run, &started, i]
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
}

// Logins to a server of many channels that stop acknowledging once "initserver" arrives, 6 a second
// from 8 addresses, beside an honest plain and an honest compressing login.
void stalledLogins()
{
    Run run({512, 0, g_Settings.channels});
    run.begin();
    std::atomic<uint32_t> started{0};
    std::thread stalls = stallingLogins(run, started);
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
// behind a backlog of about 600 KB: four senders within their budgets each send 148 texts of 1,000
// random characters at once, to their channel and privately to the reader in turn.
void lossyFarReader()
{
    Run run({64});
    VoiceClient& reader = linkedReader(run, "Far reader", 1'250'000, 150ms);
    reader.setDropEvery(50);
    const auto senders = run.crowd(Side::Hostile, 4, 60, 1, false).clients;
    hold(3s); // the budgets recover from the logins
    run.begin();
    const size_t sent = sendTextBurst(senders, kBurst, 1000, false, {reader.clientID()}, true);
    hold(lasting(15s));
    run.end();
    run.print("lossy-far-reader", textsRan(senders, sent) + "; " + readersFate(run, {{"far reader", &reader}}));
}

// K senders within their budgets, each 148 texts of 1,000 random characters at once, to their
// channel and privately to the readers in turn, beside readers on a 1 Mbit/s 60 ms link and a
// 10 Mbit/s 30 ms one.
void bursts(uint32_t count)
{
    Run run({64});
    VoiceClient& slow = linkedReader(run, "Reader 1 Mbit", 125'000, 60ms);
    VoiceClient& fast = linkedReader(run, "Reader 10 Mbit", 1'250'000, 30ms);
    const auto senders = run.crowd(Side::Hostile, count, 61, 1, false).clients;
    hold(3s); // the budgets recover from the logins
    run.begin();
    const size_t sent = sendTextBurst(senders, kBurst, 1000, false, {slow.clientID(), fast.clientID()}, true);
    hold(lasting(20s));
    run.end();
    run.print(("bursts-" + std::to_string(count)).c_str(),
              textsRan(senders, sent) + "; " + readersFate(run, {{"1 Mbit", &slow}, {"10 Mbit", &fast}}));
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
    // The subscriptions' answers are paced as the clients take them: the house is set once the
    // server has had (almost) nothing to send for a while.
    benchsupport::waitUntilQuiet([&run] { return run.latestQueued(); }, 64 * 1024, 5s, 120s);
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

// Four senders within their budgets, each a text of 1,000 random characters every 250 ms, to their
// channel and privately to the reader in turn, and one reader that takes a little (a datagram every
// 100 ms), beside an honest user who chats, moves every 10 s and changes its away message.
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
    std::atomic<size_t> sent{0};
    std::vector<std::thread> threads;
    std::vector<VoiceClient*> senders;
    for (VoiceClient* s : run.clients(Side::Hostile))
        if (s != &reader)
        {
            senders.push_back(s);
            threads.emplace_back(
                [&, s, seed = static_cast<uint32_t>(10 + senders.size())]
                {
                    std::mt19937 random(seed);
                    for (int t = 0; sending; ++t, ++sent, std::this_thread::sleep_for(250ms))
                        s->sendCommand(textTo(random, 1000, false, t % 2 == 1 ? reader.clientID() : 0));
                });
        }
    hold(lasting(25s));
    sending = false;
    for (std::thread& t : threads)
        t.join();
    hold(2s); // the last answers
    run.end();
    run.print("hostage", textsRan(senders, sent) + "; " + readersFate(run, {{"trickler", &reader}}));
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
    bool seen = false;
    for (const auto end = Clock::now() + 5s; !seen && Clock::now() < end; std::this_thread::sleep_for(20ms))
        seen = watcher.toldLeaveOf(spender.clientID());
    run.end();
    run.print("spent-budget-leave",
              seen ? "the watcher saw the leave" : "the watcher did not see the leave in 5 s");
}

// ---------------------------------------------------------------------------------------------
// Honest clients in a process of their own

// What the work of an honest process has: its server's port, its way up to the bench, and the
// bench's sign to end.
class HonestSide
{
public:
    HonestSide(uint16_t serverPort, int out, int in) : port(serverPort), m_Out(out)
    {
        m_Watch = std::thread(
            [this, in]
            {
                std::string line;
                for (char c = 0; read(in, &c, 1) == 1;)
                {
                    if (c != '\n')
                    {
                        line += c;
                        continue;
                    }
                    if (line == "end")
                        break;
                    line.clear();
                }
                m_Ended = true;
            });
    }
    ~HonestSide()
    {
        m_Watch.detach(); // blocked on the pipe; the process ends with _exit
    }
    HonestSide(const HonestSide&) = delete;
    HonestSide& operator=(const HonestSide&) = delete;

    const uint16_t port;

    void say(const std::string& line)
    {
        const std::string sent = line + "\n";
        std::lock_guard lock(m_Lock);
        (void)write(m_Out, sent.data(), sent.size());
    }
    [[nodiscard]] bool ended() const { return m_Ended; }
    // Sleeps for the time, or until the bench ends the work.
    void hold(Clock::duration time) const
    {
        for (const auto end = Clock::now() + time; Clock::now() < end && !m_Ended;)
            std::this_thread::sleep_for(20ms);
    }

private:
    const int m_Out;
    std::mutex m_Lock; // one line at a time up the pipe
    std::atomic<bool> m_Ended{false};
    std::thread m_Watch;
};

// Honest clients in a child process of the attack's, forked when made (before the run's server
// and clients, so that no thread of the attack's is copied into it). The child waits for its
// server's port, runs work(side) and ends; the parent notes the ids it says ("id <n>") as honest
// clients of the run and keeps its other lines. The child dies with the attack's process, and by
// itself after `limit`; the parent kills it when it does not end in time, and reaps it always.
class HonestProcess
{
public:
    HonestProcess(std::chrono::seconds limit, std::function<void(HonestSide&)> work)
    {
        int up[2];
        int down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            benchsupport::fail("no pipe for an honest process");
        // A child that ended by itself has closed its end: "end" must not end the attack's process.
        (void)std::signal(SIGPIPE, SIG_IGN);
        std::fflush(stdout);
        m_Pid = fork();
        if (m_Pid < 0)
            benchsupport::fail("no honest process");
        if (m_Pid == 0)
        {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(static_cast<unsigned>(limit.count()));
            close(up[0]);
            close(down[1]);
            std::string first;
            for (char c = 0; read(down[0], &c, 1) == 1 && c != '\n';)
                first += c;
            const auto port =
                static_cast<uint16_t>(std::atoi(first.c_str() + std::min<size_t>(3, first.size())));
            if (first.rfind("go ", 0) == 0 && port != 0)
            {
                HonestSide side(port, up[1], down[0]);
                work(side);
            }
            std::_Exit(0);
        }
        close(up[1]);
        close(down[0]);
        m_From = up[0];
        m_To = down[1];
    }
    ~HonestProcess()
    {
        if (m_Pid > 0)
            kill(m_Pid, SIGKILL);
        reap();
    }
    HonestProcess(const HonestProcess&) = delete;
    HonestProcess& operator=(const HonestProcess&) = delete;

    // The child's clients start against the run's server.
    void go(Run& run)
    {
        m_Reader = std::thread(
            [this, &run]
            {
                benchsupport::forEachLine(m_From,
                                          [this, &run](const std::string& line)
                                          {
                                              if (line.rfind("id ", 0) == 0)
                                                  run.noteHonest(
                                                      static_cast<uint16_t>(std::atoi(line.c_str() + 3)));
                                              std::lock_guard lock(m_Lock);
                                              m_Lines.push_back(line);
                                              m_Said.notify_all();
                                          });
                std::lock_guard lock(m_Lock);
                m_Closed = true;
                m_Said.notify_all();
            });
        const std::string line = "go " + std::to_string(run.port) + "\n";
        (void)write(m_To, line.data(), line.size());
    }

    // Waits for a line of the child's that starts with the prefix.
    bool waitFor(const std::string& prefix, Clock::duration timeout)
    {
        std::unique_lock lock(m_Lock);
        return m_Said.wait_for(lock, timeout,
                               [&]
                               {
                                   return m_Closed || std::any_of(m_Lines.begin(), m_Lines.end(),
                                                                  [&](const std::string& l)
                                                                  { return l.rfind(prefix, 0) == 0; });
                               }) &&
               std::any_of(m_Lines.begin(), m_Lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    // Ends the child's work: its lines until it closes its pipe within the timeout (it is killed
    // when it does not), then it is reaped. The figures it said ("c key=value ..."), each a map.
    std::vector<std::map<std::string, std::string>> finish(Clock::duration timeout)
    {
        (void)write(m_To, "end\n", 4);
        {
            std::unique_lock lock(m_Lock);
            if (!m_Said.wait_for(lock, timeout, [this] { return m_Closed; }))
            {
                lock.unlock();
                kill(m_Pid, SIGKILL);
                m_Killed = true;
            }
        }
        reap();
        std::vector<std::map<std::string, std::string>> figures;
        std::lock_guard lock(m_Lock);
        for (const std::string& line : m_Lines)
        {
            if (line.rfind("c ", 0) != 0)
                continue;
            std::map<std::string, std::string> values;
            std::istringstream words(line.substr(2));
            for (std::string word; words >> word;)
                if (const size_t eq = word.find('='); eq != std::string::npos)
                    values[word.substr(0, eq)] = word.substr(eq + 1);
            figures.push_back(std::move(values));
        }
        return figures;
    }
    [[nodiscard]] bool killed() const { return m_Killed; }

private:
    void reap()
    {
        if (m_Pid > 0)
        {
            int status = 0;
            (void)waitpid(m_Pid, &status, 0);
            m_Pid = -1;
        }
        if (m_Reader.joinable())
            m_Reader.join();
        if (m_From >= 0)
            close(m_From);
        if (m_To >= 0)
            close(m_To);
        m_From = m_To = -1;
    }

    pid_t m_Pid = -1;
    int m_From = -1;
    int m_To = -1;
    bool m_Killed = false;
    std::thread m_Reader;
    std::mutex m_Lock; // guards m_Lines, m_Closed
    std::condition_variable m_Said;
    std::vector<std::string> m_Lines;
    bool m_Closed = false;
};

// With ATTACK_PAUSES=1, the honest clients of a child process pause 1-3 s at random every 3-10 s
// (they neither read nor answer meanwhile), until the pauser goes.
class ChildPauses
{
public:
    explicit ChildPauses(std::vector<VoiceClient*> clients)
    {
        if (!g_Settings.pauses)
            return;
        m_Thread = std::thread(
            [this, clients]
            {
                std::mt19937 random{std::random_device{}()};
                std::vector<Clock::time_point> next(clients.size());
                std::vector<Clock::time_point> until(clients.size());
                const auto pauseIn = [&] {
                    return std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 10000)(random));
                };
                for (auto& n : next)
                    n = Clock::now() + pauseIn();
                while (m_Running)
                {
                    const auto now = Clock::now();
                    for (size_t i = 0; i < clients.size(); ++i)
                    {
                        if (until[i] == Clock::time_point{} && now >= next[i])
                        {
                            until[i] = now + std::chrono::milliseconds(
                                                 std::uniform_int_distribution<int>(1000, 3000)(random));
                            clients[i]->setStopReading(true);
                        }
                        else if (until[i] != Clock::time_point{} && now >= until[i])
                        {
                            until[i] = {};
                            next[i] = now + pauseIn();
                            clients[i]->setStopReading(false);
                        }
                    }
                    std::this_thread::sleep_for(20ms);
                }
                for (VoiceClient* c : clients)
                    c->setStopReading(false);
            });
    }
    ~ChildPauses()
    {
        m_Running = false;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    ChildPauses(const ChildPauses&) = delete;
    ChildPauses& operator=(const ChildPauses&) = delete;

private:
    std::atomic<bool> m_Running{true};
    std::thread m_Thread;
};

// A client's answers to the commands it marked (return_code=<mark>): answered, refused with 524,
// and the longest run of them refused in a row.
struct Tally
{
    uint64_t answered = 0;
    uint64_t refused = 0;
    uint64_t longestRun = 0;
};

Tally tallyOf(const VoiceClient& client, const std::string& mark = "h")
{
    Tally tally;
    uint64_t run = 0;
    for (const std::string& text : client.texts())
        if (text.rfind("error id=", 0) == 0 && text.find("return_code=" + mark) != std::string::npos)
        {
            ++tally.answered;
            const bool refused = text.rfind("error id=524 ", 0) == 0;
            tally.refused += refused ? 1 : 0;
            run = refused ? run + 1 : 0;
            tally.longestRun = std::max(tally.longestRun, run);
        }
    return tally;
}

// Each client leaves (as leave()), all at once.
void leaveAll(const std::vector<VoiceClient*>& clients)
{
    std::vector<std::thread> leaving;
    for (VoiceClient* c : clients)
        if (c->clientID() != 0)
            leaving.emplace_back([c] { leave(*c); });
    for (std::thread& t : leaving)
        t.join();
}

// "unanswered: <name> n, ..." of the run's honest clients named, once end() ran.
std::string unanswered(const Run& run, const std::vector<std::pair<std::string, const VoiceClient*>>& clients)
{
    std::string text;
    for (const auto& [name, client] : clients)
        text +=
            (text.empty() ? "unanswered: " : ", ") + name + " " + std::to_string(run.unansweredOf(*client));
    return text;
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", s);
    return text;
}

// ---------------------------------------------------------------------------------------------
// The attacks of crowds, gates and odd commands

// The asker of an honest side's process asks servergetvariables every 0.5 s, the side's clients
// pausing as the settings say, until the attack ends; then up to 5 s for the last answers. The
// questions sent.
uint64_t askUntilEnded(HonestSide& side, VoiceClient& asker, const std::vector<VoiceClient*>& all)
{
    uint64_t sent = 0;
    {
        ChildPauses pauses(all);
        for (auto next = Clock::now(); !side.ended(); next += 500ms)
        {
            asker.sendCommand("servergetvariables return_code=h");
            ++sent;
            std::this_thread::sleep_until(next + 500ms);
        }
    }
    for (const auto by = Clock::now() + 5s; Clock::now() < by && tallyOf(asker).answered < sent;)
        std::this_thread::sleep_for(50ms);
    return sent;
}

// A crowd of 990 hostile clients (pooled, 4 to an address of the group) logging in one every 5 ms,
// 100 at a time: the clients, null for one that did not get in within 60 s. `in` is called as each
// gets in.
std::vector<VoiceClient*> crowdOf990(Run& run, const std::string& nickname, uint32_t group,
                                     const std::function<void()>& in = {})
{
    constexpr uint32_t kCrowd = 990;
    constexpr uint32_t kAddresses = (kCrowd + 3) / 4;
    const auto start = Clock::now();
    std::vector<VoiceClient*> crowd(kCrowd, nullptr);
    benchsupport::inFlight(kCrowd, 100,
                           [&](uint32_t i)
                           {
                               std::this_thread::sleep_until(start + i * 5ms);
                               VoiceClient::Options o;
                               o.nickname = nickname + std::to_string(i);
                               o.localAddress = address(group, i % kAddresses);
                               o.keepTextBytes = kKeepText;
                               VoiceClient& c = run.add(Side::Hostile, o, true);
                               if (!c.login(60s))
                                   return;
                               crowd[i] = &c;
                               if (in)
                                   in();
                           });
    const auto notIn = static_cast<size_t>(std::count(crowd.begin(), crowd.end(), nullptr));
    phase(std::to_string(kCrowd - notIn) + " of the crowd in");
    return crowd;
}

// 990 clients log in at once within the key-exchange limits (200 a second in all, 4 clients to
// an address), beside five readers that acknowledge every datagram as it comes, a reader that
// acknowledges 1-2 s late, one on a 1 Mbit/s link and a client that asks servergetvariables every
// 0.5 s, in a process of their own.
void loginCrowd()
{
    constexpr uint32_t kCrowd = 990;
    HonestProcess honest(
        400s,
        [](HonestSide& side)
        {
            struct Kind
            {
                std::string name;
                Pace pace;
            };
            std::vector<Kind> kinds;
            for (int i = 1; i <= 5; ++i)
                kinds.push_back({"Reader" + std::to_string(i), Pace::Prompt});
            kinds.push_back({"Late reader", Pace::Late});
            kinds.push_back({"1 Mbit reader", Pace::Link1Mbit});
            kinds.push_back({"Asker", Pace::Prompt});
            std::vector<std::unique_ptr<VoiceClient>> clients;
            std::vector<VoiceClient*> all;
            for (size_t k = 0; k < kinds.size(); ++k)
            {
                clients.push_back(std::make_unique<VoiceClient>(
                    side.port, paced(kinds[k].name, address(171, static_cast<uint32_t>(k)), kinds[k].pace)));
                VoiceClient& c = *clients.back();
                setPace(c, kinds[k].pace);
                (void)c.login(30s);
                side.say("id " + std::to_string(c.clientID()));
                all.push_back(&c);
            }
            side.say("ready");
            VoiceClient& asker = *clients.back();
            const uint64_t sent = askUntilEnded(side, asker, all);
            for (size_t k = 0; k < kinds.size(); ++k)
            {
                const Tally t = tallyOf(*clients[k]);
                const bool asking = &*clients[k] == &asker;
                std::string name = kinds[k].name;
                std::replace(name.begin(), name.end(), ' ', '_');
                side.say("c name=" + name + " id=" + std::to_string(clients[k]->clientID()) +
                         " enters=" + std::to_string(clients[k]->countTexts("notifycliententerview")) +
                         " sent=" + std::to_string(asking ? sent : 0) +
                         " answered=" + std::to_string(t.answered) + " refused=" + std::to_string(t.refused));
            }
            leaveAll(all);
        });
    ServerSetup setup{kCrowd + 100};
    Run run(setup);
    honest.go(run);
    if (!honest.waitFor("ready", 90s))
        benchsupport::fail("the honest readers did not log in");
    run.begin();
    const Clock::time_point start = Clock::now();
    std::atomic<int64_t> lastInMs{0};
    const std::vector<VoiceClient*> crowd =
        crowdOf990(run, "crowd", 170,
                   [&]
                   {
                       const int64_t ms =
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                       for (int64_t seen = lastInMs; ms > seen && !lastInMs.compare_exchange_weak(seen, ms);)
                       {
                       }
                   });
    const auto in = static_cast<uint32_t>(crowd.size() - std::count(crowd.begin(), crowd.end(), nullptr));
    hold(lasting(10s));
    const auto figures = honest.finish(60s);
    std::string readers;
    uint32_t readersGone = 0;
    uint32_t readersSeen = 0;
    std::string slow;
    std::string asking;
    for (const auto& f : figures)
    {
        const std::string& name = f.at("name");
        const auto id = static_cast<uint16_t>(std::stoul(f.at("id")));
        const bool gone = run.gaveUp(id);
        if (name.rfind("Reader", 0) == 0)
        {
            ++readersSeen;
            readersGone += gone ? 1 : 0;
            readers += (readers.empty() ? "" : ",") + f.at("enters");
        }
        else if (name == "Asker")
        {
            const uint64_t sent = std::stoull(f.at("sent"));
            const uint64_t answered = std::stoull(f.at("answered"));
            const uint64_t refused = std::stoull(f.at("refused"));
            run.addHonestCommands(sent, answered, refused);
            asking = std::string("asker ") + (gone ? "given up" : "kept") + ", " +
                     std::to_string(sent - std::min(sent, answered)) + " of " + std::to_string(sent) +
                     " unanswered, " + std::to_string(refused) + " refused";
        }
        else
            slow += (slow.empty() ? "" : ", ") + name + (gone ? " given up" : " kept") + " (" +
                    f.at("enters") + " enters)";
    }
    const std::string crowdReasons = run.reasons();
    run.end();
    run.print("login-crowd-1000",
              std::to_string(in) + "/" + std::to_string(kCrowd) + " of the crowd in, the last at " +
                  seconds(static_cast<double>(lastInMs) / 1000) + " s; readers given up " +
                  std::to_string(readersGone) + "/" + std::to_string(readersSeen) + " (enters seen " +
                  readers + "); " + slow + "; " + asking + "; gave up by reason: " + crowdReasons +
                  (honest.killed() ? "; the honest process was killed" : ""));
}

// 990 clients, logged in as login-crowd-1000's, leave at once, each with an 80-character reason of
// its own, beside five readers that acknowledge every datagram as it comes and a client that asks
// servergetvariables every 0.5 s, in a process of their own. The readers count the leaves they
// are told and the notices they came in.
void leaveReasons()
{
    constexpr uint32_t kCrowd = 990;
    HonestProcess honest(
        300s,
        [](HonestSide& side)
        {
            std::vector<std::unique_ptr<VoiceClient>> clients;
            std::vector<VoiceClient*> all;
            for (uint32_t k = 0; k < 6; ++k)
            {
                const std::string name = k < 5 ? "Reader" + std::to_string(k + 1) : "Asker";
                clients.push_back(
                    std::make_unique<VoiceClient>(side.port, paced(name, address(173, k), Pace::Prompt)));
                VoiceClient& c = *clients.back();
                setPace(c, Pace::Prompt);
                (void)c.login(30s);
                side.say("id " + std::to_string(c.clientID()));
                all.push_back(&c);
            }
            std::vector<size_t> marks;
            for (const auto& client : clients)
                marks.push_back(client->texts().size());
            side.say("ready");
            VoiceClient& asker = *clients.back();
            const uint64_t sent = askUntilEnded(side, asker, all);
            for (size_t k = 0; k < clients.size(); ++k)
            {
                const VoiceClient* client = clients[k].get();
                const Tally t = tallyOf(*client);
                const bool asking = client == &asker;
                const std::vector<VoiceClient::Leave> leaves = client->leavesIn(marks[k]);
                side.say("c id=" + std::to_string(client->clientID()) + " asker=" + (asking ? "1" : "0") +
                         " leaves=" + std::to_string(leaves.size()) +
                         " notices=" + std::to_string(leaves.empty() ? 0 : leaves.back().notice + 1) +
                         " sent=" + std::to_string(asking ? sent : 0) +
                         " answered=" + std::to_string(t.answered) + " refused=" + std::to_string(t.refused));
            }
            leaveAll(all);
        });
    ServerSetup setup{kCrowd + 100};
    Run run(setup);
    honest.go(run);
    if (!honest.waitFor("ready", 90s))
        benchsupport::fail("the honest clients did not log in");
    const std::vector<VoiceClient*> crowd = crowdOf990(run, "leaver", 172);
    const auto notIn = static_cast<uint32_t>(std::count(crowd.begin(), crowd.end(), nullptr));
    hold(5s);
    run.begin();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter(0, 35);
    for (VoiceClient* client : crowd)
    {
        if (client == nullptr)
            continue;
        std::string reason(80, ' ');
        for (char& c : reason)
        {
            const int n = letter(random);
            c = static_cast<char>(n < 26 ? 'a' + n : '0' + n - 26);
        }
        client->sendCommand("clientdisconnect reasonid=8 reasonmsg=" + reason);
    }
    hold(lasting(15s));
    const auto figures = honest.finish(60s);
    std::string readers;
    uint32_t readersGone = 0;
    std::string asking;
    for (const auto& f : figures)
    {
        const bool gone = run.gaveUp(static_cast<uint16_t>(std::stoul(f.at("id"))));
        if (f.at("asker") == "1")
        {
            const uint64_t sent = std::stoull(f.at("sent"));
            const uint64_t answered = std::stoull(f.at("answered"));
            run.addHonestCommands(sent, answered, std::stoull(f.at("refused")));
            asking = std::string("asker ") + (gone ? "given up" : "kept") + ", " +
                     std::to_string(sent - std::min(sent, answered)) + " of " + std::to_string(sent) +
                     " unanswered";
        }
        else
        {
            readersGone += gone ? 1 : 0;
            readers += (readers.empty() ? "" : ",") + f.at("leaves") + "/" + f.at("notices");
        }
    }
    const std::string reasons = run.reasons();
    run.end();
    run.print("leave-reasons-990", std::to_string(kCrowd - notIn) + "/" + std::to_string(kCrowd) +
                                       " of the crowd in; readers given up " + std::to_string(readersGone) +
                                       "/5 (leaves/notices seen " + readers + "); " + asking +
                                       "; gave up by reason: " + reasons +
                                       (honest.killed() ? "; the honest process was killed" : ""));
}

// What a row's note says of an honest login run in a process of its own, as "<name> ...": killed
// at its time-out or silent, or what `describe` makes of its first figures (it may find the id of a
// login that said none), then whether the server gave it up.
std::string honestLoginResult(
    Run& run, HonestProcess& login, const std::string& name, Clock::duration timeout,
    const std::function<std::string(const std::map<std::string, std::string>&, uint16_t&)>& describe)
{
    const auto figures = login.finish(timeout);
    if (figures.empty())
        return name + " " + (login.killed() ? "killed at its time-out" : "said nothing");
    const auto& f = figures.front();
    auto id = static_cast<uint16_t>(std::stoul(f.at("id")));
    std::string result = name + " " + describe(f, id);
    return result + (run.gaveUp(id) ? ", given up (" + run.reasonOf(id) + ")" : ", kept");
}

// Logins to a server of 12,000 channels that stop acknowledging once "initserver" arrives, 6 a second
// from 8 addresses, beside honest logins each in a process of its own: a plain one, a compressing
// one, one that acknowledges 1-2 s late and one on a 1 Mbit/s link.
void slowLogins()
{
    struct Kind
    {
        const char* name;
        bool plain;
        Pace pace;
    };
    const std::vector<Kind> kinds = {{"plain", true, Pace::Prompt},
                                     {"compressing", false, Pace::Prompt},
                                     {"late-acker", false, Pace::Late},
                                     {"1Mbit", true, Pace::Link1Mbit}};
    std::vector<std::unique_ptr<HonestProcess>> logins;
    for (size_t k = 0; k < kinds.size(); ++k)
        logins.push_back(std::make_unique<HonestProcess>(
            300s,
            [kind = kinds[k], k](HonestSide& side)
            {
                VoiceClient::Options options = paced(std::string("Newcomer ") + kind.name,
                                                     address(41, static_cast<uint32_t>(k)), kind.pace);
                if (kind.plain)
                    options.buildNumber = kPlainBuild;
                VoiceClient client(side.port, options);
                setPace(client, kind.pace);
                ChildPauses pauses({&client});
                const auto start = Clock::now();
                const auto deadline = start + 120s;
                const auto left = [&] {
                    return std::max(
                        1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
                };
                double toInit = -1;
                double toList = -1;
                client.sendClientInitIv();
                if (client.awaitInitIvExpand(left()))
                {
                    client.sendClientInit();
                    if (client.awaitInitServer(left()))
                    {
                        toInit = std::chrono::duration<double>(Clock::now() - start).count();
                        side.say("id " + std::to_string(client.clientID()));
                        if (client.waitForText("channellistfinished", left()))
                            toList = std::chrono::duration<double>(Clock::now() - start).count();
                    }
                }
                side.say("c name=" + std::string(kind.name) + " id=" + std::to_string(client.clientID()) +
                         " init=" + seconds(toInit) + " list=" + seconds(toList) +
                         " channels=" + std::to_string(client.countTexts("channellist")));
                if (client.clientID() != 0)
                    leave(client);
            }));
    ServerSetup setup{512, 0, g_Settings.channels};
    Run run(setup);
    run.begin();
    std::atomic<uint32_t> started{0};
    std::thread stalls = stallingLogins(run, started);
    hold(10s);
    for (auto& login : logins)
        login->go(run);
    std::string results;
    for (size_t k = 0; k < logins.size(); ++k)
    {
        const std::string result = honestLoginResult(
            run, *logins[k], kinds[k].name, 150s,
            [&](const std::map<std::string, std::string>& f, uint16_t& id)
            {
                if (id == 0)
                {
                    // Given up before its "initserver" came: known by its address.
                    const uint32_t a = address(41, static_cast<uint32_t>(k));
                    id = run.givenUpFrom("127." + std::to_string(a >> 16) + "." + std::to_string(a >> 8 & 0xFF) +
                                         "." + std::to_string(a & 0xFF))
                             .first;
                    run.noteHonest(id);
                }
                return std::stod(f.at("list")) >= 0 ? "whole list in " + f.at("list") + " s"
                                                    : "no whole list (initserver " + f.at("init") + " s, " +
                                                          f.at("channels") + " channel lines)";
            });
        results += (results.empty() ? "" : "; ") + result;
    }
    stalls.join();
    const std::string reasons = run.reasons();
    run.end();
    run.print("slow-logins-12000", std::to_string(g_Settings.channels) + " channels; " +
                                       std::to_string(started) + " of 180 stalled logins got initserver; " +
                                       results + "; gave up by reason: " + reasons);
}

// An honest login to a server of 12,000 channels from a slow machine: it spends 500 us decrypting
// each datagram (some 1 MB/s of the list) and its socket holds 128 KiB, so that much of what a
// window grown on loopback sends it is dropped; plain, compressing, and plain again turning slow
// (1 ms a datagram) only after its first 60 lists of channels (some 1 MB), its window grown. Each in a
// process of its own and alone on the server: whether it got the whole list and in how long, the
// datagrams its socket dropped, and whether it was given up.
void slowSmallBufferLogin()
{
    static constexpr auto kDecrypt = 500us;
    static constexpr int kReceiveBuffer = 128 * 1024;
    struct Kind
    {
        const char* name;
        bool plain;
        bool turning; // fast for its first 60 lists
    };
    const std::vector<Kind> kinds = {
        {"plain", true, false}, {"compressing", false, false}, {"plain-turning-slow", true, true}};
    std::vector<std::unique_ptr<HonestProcess>> logins;
    for (size_t k = 0; k < kinds.size(); ++k)
        logins.push_back(std::make_unique<HonestProcess>(
            300s,
            [kind = kinds[k], k](HonestSide& side)
            {
                VoiceClient::Options options =
                    named(std::string("Slow ") + kind.name, address(42, static_cast<uint32_t>(k)));
                options.receiveBufferBytes = kReceiveBuffer;
                if (kind.plain)
                    options.buildNumber = kPlainBuild;
                VoiceClient client(side.port, options);
                if (!kind.turning)
                    client.setLinkGap(kDecrypt);
                const auto start = Clock::now();
                double toList = -1;
                if (client.connect(30s))
                {
                    side.say("id " + std::to_string(client.clientID()));
                    while (kind.turning && client.countTexts("channellist ") < 60 &&
                           Clock::now() - start < 60s)
                        std::this_thread::sleep_for(1ms);
                    if (kind.turning)
                        client.setLinkGap(1ms);
                    if (client.waitForText("channellistfinished", 120s))
                        toList = std::chrono::duration<double>(Clock::now() - start).count();
                }
                side.say("c id=" + std::to_string(client.clientID()) + " list=" + seconds(toList) +
                         " channels=" + std::to_string(client.countTexts("channellist")) +
                         " drops=" + std::to_string(client.linkDrops()) +
                         " again=" + std::to_string(client.commandsReceivedAgain()));
                if (client.clientID() != 0)
                    leave(client);
            }));
    ServerSetup setup{512, 0, g_Settings.channels};
    Run run(setup);
    run.begin();
    std::string results;
    for (size_t k = 0; k < logins.size(); ++k)
    {
        logins[k]->go(run);
        const std::string result = honestLoginResult(
            run, *logins[k], kinds[k].name, 200s,
            [](const std::map<std::string, std::string>& f, uint16_t&)
            {
                return (std::stod(f.at("list")) >= 0 ? "whole list in " + f.at("list") + " s"
                                                     : "no whole list (" + f.at("channels") + " channel lines)") +
                       ", " + f.at("drops") + " dropped, " + f.at("again") + " received again";
            });
        results += (results.empty() ? "" : "; ") + result;
    }
    run.end();
    run.print("slow-small-buffer-login-12000", std::to_string(g_Settings.channels) +
                                                   " channels, 500 us a datagram, 128 KiB socket; " +
                                                   results);
}

// An honest client of ordinary commands every ~0.5 s: a 300-character text to its channel, an
// 80-character away message, servergetvariables, in turn.
VoiceClient& ordinaryUser(Run& run, const std::string& nickname, uint32_t localAddress, Pace pace,
                          Clock::duration offset)
{
    VoiceClient& client = run.joined(Side::Honest, paced(nickname, localAddress, pace));
    setPace(client, pace);
    auto random = std::make_shared<std::mt19937>(localAddress);
    run.every(client, 500ms, offset,
              [random](uint64_t n)
              {
                  switch (n % 3)
                  {
                  case 0:
                      return "sendtextmessage targetmode=2 msg=" + randomText(*random, 300);
                  case 1:
                      return "clientupdate client_away=1 client_away_message=" + randomText(*random, 80);
                  default:
                      return std::string("servergetvariables");
                  }
              });
    return client;
}

// The readers take every datagram 3.5-5.9 s late (never stalled), each its own lag.
void takeLate(const std::vector<VoiceClient*>& readers, uint32_t seed)
{
    std::mt19937 lags(seed);
    for (VoiceClient* r : readers)
        r->setLink(0, std::chrono::milliseconds(std::uniform_int_distribution<int>(3500, 5900)(lags)));
}

// A crowd of hostile readers (pooled, perAddress to an address of the group) that take every
// datagram 3.5-5.9 s late.
std::vector<VoiceClient*> lateReaders(Run& run, uint32_t count, uint32_t group, uint32_t perAddress,
                                      uint32_t seed)
{
    std::vector<VoiceClient*> readers = run.crowd(Side::Hostile, count, group, perAddress, true).clients;
    takeLate(readers, seed);
    return readers;
}

// Of the clients, those the server gave up.
size_t givenUp(Run& run, const std::vector<VoiceClient*>& clients)
{
    return static_cast<size_t>(std::count_if(clients.begin(), clients.end(),
                                             [&run](VoiceClient* c) { return run.gaveUp(c->clientID()); }));
}

// Of the commands the clients marked (return_code=<mark>), those that ran and those refused.
std::pair<uint64_t, uint64_t> ranAndRefused(const std::vector<VoiceClient*>& clients, const std::string& mark)
{
    uint64_t ran = 0;
    uint64_t refused = 0;
    for (const VoiceClient* c : clients)
    {
        const Tally t = tallyOf(*c, mark);
        ran += t.answered - t.refused;
        refused += t.refused;
    }
    return {ran, refused};
}

// "honest refused/answered (longest run refused) a, b: r/n (run k), ...; unanswered: a n, ..." of
// the run's honest clients named, once end() ran.
// A client given up is marked so, with the reason when the run keeps them.
std::string honestFigures(Run& run, const std::vector<std::pair<std::string, const VoiceClient*>>& clients)
{
    std::string names;
    std::string runs;
    for (const auto& [name, client] : clients)
    {
        const Tally t = tallyOf(*client);
        names += (names.empty() ? "" : ", ") + name;
        runs += (runs.empty() ? "" : ", ") + std::to_string(t.refused) + "/" + std::to_string(t.answered) +
                " (run " + std::to_string(t.longestRun) + ")";
        if (run.gaveUp(client->clientID()))
            runs += " given up " + run.reasonOf(client->clientID());
    }
    return "honest refused/answered (longest run refused) " + names + ": " + runs + "; " +
           unanswered(run, clients);
}

// The honest clients beside an attack: a chatty user that takes at once, users of ordinary
// commands 1-2 s late and on a 1 Mbit/s link (from addresses of the group), and an asker of the
// server's variables every 0.5 s.
struct HonestBeside
{
    VoiceClient& chatty;
    VoiceClient& late;
    VoiceClient& linked;
    VoiceClient& asking;

    // Their figures for the row, once end() ran (the row's note names the honest clients given up,
    // with their reasons).
    [[nodiscard]] std::string figures(Run& run) const
    {
        return honestFigures(run,
                             {{"chatty", &chatty}, {"late", &late}, {"1 Mbit", &linked}, {"asker", &asking}});
    }
};

HonestBeside honestBeside(Run& run, uint32_t group)
{
    VoiceClient& chatty = chattyUser(run);
    VoiceClient& late = ordinaryUser(run, "Late acker", address(group, 0), Pace::Late, 170ms);
    VoiceClient& linked = ordinaryUser(run, "1 Mbit user", address(group, 1), Pace::Link1Mbit, 340ms);
    return {chatty, late, linked, asker(run, "Asker", 500ms, false)};
}

// Each sender sends a text of `length` random characters to its channel every `every`, marked
// (return_code=t), the senders spread evenly over the period, all from one thread, until `going`
// turns false.
std::thread channelTexts(std::vector<VoiceClient*> senders, size_t length, Clock::duration every,
                         const std::atomic<bool>& going, uint32_t seed)
{
    return std::thread(
        [senders = std::move(senders), length, every, &going, seed]
        {
            std::mt19937 random(seed);
            const auto start = Clock::now();
            for (uint64_t n = 0; going; ++n)
                for (size_t s = 0; s < senders.size() && going; ++s)
                {
                    std::this_thread::sleep_until(start + every * n +
                                                  every * static_cast<int64_t>(s) /
                                                      static_cast<int64_t>(senders.size()));
                    senders[s]->sendCommand("sendtextmessage targetmode=2 msg=" + randomText(random, length) +
                                            " return_code=t");
                }
        });
}

// Honest logins from fresh addresses of the group, one every 2 s (or as the one before ends), for
// the time.
void freshLogins(Run& run, uint32_t group, Clock::duration time)
{
    const auto end = Clock::now() + time;
    for (uint32_t n = 0; Clock::now() < end; ++n)
    {
        const auto next = Clock::now() + 2s;
        (void)run.timedLogin("fresh address", address(group, n), 0ms, false, false, 20s);
        std::this_thread::sleep_until(std::min(next, end));
    }
}

// 300 readers that take every datagram 3.5-5.9 s late (never stalled), ten senders within their
// budgets that each send an 8,800-character away message a second, and honest clients of ordinary
// commands (prompt, 1-2 s late, on a 1 Mbit/s link); with a login churn beside (8 a second from
// two addresses, each with a 4,096-character away message and meta data) or without.
void gate(bool churn)
{
    const uint32_t readers = g_Settings.readers;
    Run run({readers + 64});
    const auto readerClients = lateReaders(run, readers, 12, (readers + 9) / 10, 21);
    const auto senders = run.crowd(Side::Hostile, 10, 13, 1, false).clients;
    VoiceClient& prompt = ordinaryUser(run, "Honest", address(14, 0), Pace::Prompt, 0ms);
    VoiceClient& late = ordinaryUser(run, "Late acker", address(14, 1), Pace::Late, 170ms);
    VoiceClient& linked = ordinaryUser(run, "1 Mbit user", address(14, 2), Pace::Link1Mbit, 340ms);
    hold(3s); // the budgets recover from the logins
    run.begin();
    std::atomic<bool> going{true};
    std::atomic<uint32_t> churned{0};
    std::vector<std::thread> churns;
    if (churn)
        for (uint32_t a = 0; a < 2; ++a)
            churns.push_back(churnLogins(run.port, address(15, a), 250ms, going, churned));
    std::vector<std::thread> sending;
    for (size_t s = 0; s < senders.size(); ++s)
        sending.emplace_back(
            [&, s]
            {
                std::mt19937 random(static_cast<uint32_t>(100 + s));
                auto next = Clock::now() + std::chrono::milliseconds(100 * s);
                for (int u = 0; going; ++u)
                {
                    std::this_thread::sleep_until(next);
                    next += 1s;
                    senders[s]->sendCommand(longUpdate(random, false, u));
                }
            });
    hold(lasting(30s));
    going = false;
    for (std::thread& t : sending)
        t.join();
    for (std::thread& t : churns)
        t.join();
    run.end();
    const auto [updatesRan, updatesRefused] = ranAndRefused(senders, "u");
    run.print(churn ? "gate+churn" : "gate",
              "readers given up " + std::to_string(givenUp(run, readerClients)) + "/" +
                  std::to_string(readerClients.size()) + "; away messages ran " + std::to_string(updatesRan) +
                  ", refused " + std::to_string(updatesRefused) + "; " +
                  honestFigures(run, {{"prompt", &prompt}, {"late", &late}, {"1 Mbit", &linked}}) +
                  (churn ? "; " + std::to_string(churned) + " churn logins" : ""));
}

// 100 readers that take every datagram 3.5-5.9 s late (never stalled), ten senders from addresses
// of their own that each send two 1,000-character texts a second to the readers' channel, within
// their budgets; an honest user of ordinary commands; honest logins from fresh addresses every 2 s.
// What others keep queued must keep no login out.
void door()
{
    Run run({200});
    const auto readerClients = lateReaders(run, 100, 16, 10, 23);
    const auto senders = run.crowd(Side::Hostile, 10, 17, 1, false).clients;
    VoiceClient& prompt = ordinaryUser(run, "Honest", address(18, 0), Pace::Prompt, 0ms);
    hold(3s);
    run.begin();
    std::atomic<bool> going{true};
    std::thread sending = channelTexts(senders, 1000, 500ms, going, 200);
    freshLogins(run, 201, lasting(40s));
    going = false;
    sending.join();
    run.end();
    run.print("door", "readers given up " + std::to_string(givenUp(run, readerClients)) + "/" +
                          std::to_string(readerClients.size()) + "; " +
                          honestFigures(run, {{"prompt", &prompt}}));
}

// A permission change of 1 MiB (the parser takes commands whose name holds "addperm" above the
// normal size): its entries, ending in the return code.
std::string permissionChange()
{
    const std::string entry = "permsid=i_client_talk_power permvalue=75 permnegated=0 permskip=0";
    const std::string tail = " return_code=p";
    std::string command = "servergroupaddperm sgid=6 " + entry;
    while (command.size() + entry.size() + 1 + tail.size() <
           xqj::IncomingPacket::MAX_REASSEMBLED_COMMAND_SIZE - 64)
        command += "|" + entry;
    return command + tail;
}

// Among 100 clients (30 stalled, 30 taking 2-5 s late, 34 taking at once, and honest ones: a
// watcher that chats, one acknowledging 1-2 s late, one on a 1 Mbit/s link), a client with no such
// permission sends 300 permission changes of 1 MiB at once (compressed, as a client sends long
// commands).
void permissionFlood()
{
    Run run({160});
    VoiceClient& sender = run.joined(Side::Hostile, named("Permission sender", address(16, 0)));
    run.crowd(Side::Hostile, 30, 17, 10, true);
    auto stalled = run.clients(Side::Hostile);
    run.crowd(Side::Hostile, 30, 18, 10, true);
    std::vector<VoiceClient*> lagging;
    for (VoiceClient* c : run.clients(Side::Hostile))
        if (std::find(stalled.begin(), stalled.end(), c) == stalled.end())
            lagging.push_back(c);
    run.crowd(Side::Hostile, 34, 19, 10, true);
    std::vector<VoiceClient*> ordinary;
    for (VoiceClient* c : run.clients(Side::Hostile))
        if (std::find(stalled.begin(), stalled.end(), c) == stalled.end() &&
            std::find(lagging.begin(), lagging.end(), c) == lagging.end())
            ordinary.push_back(c);
    VoiceClient& watcher = asker(run, "Watcher", 1s, true);
    VoiceClient& late = asker(run, "Late acker", 1s, false, paced("Late acker", address(20, 1), Pace::Late));
    setPace(late, Pace::Late);
    VoiceClient& linked =
        asker(run, "1 Mbit reader", 2s, false, paced("1 Mbit reader", address(20, 2), Pace::Link1Mbit));
    setPace(linked, Pace::Link1Mbit);
    std::erase(stalled, &sender);
    std::erase(lagging, &sender);
    std::erase(ordinary, &sender);
    for (VoiceClient* c : stalled)
        c->setStopAcknowledging(true);
    std::mt19937 lags(23);
    for (VoiceClient* c : lagging)
        c->setLink(0, std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 5000)(lags)));
    hold(3s);
    run.begin();
    const std::string command = permissionChange();
    const auto sendStart = Clock::now();
    for (int i = 0; i < 300; ++i)
        sender.sendCommand(command, false, true);
    const bool acked =
        sender.waitAllAcknowledged(std::chrono::duration_cast<std::chrono::milliseconds>(lasting(90s)));
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - sendStart).count();
    for (const auto by = Clock::now() + 10s; Clock::now() < by && tallyOf(sender, "p").answered < 300;)
        std::this_thread::sleep_for(50ms);
    hold(lasting(10s));
    run.end();
    std::map<std::string, size_t> answers;
    for (const std::string& text : sender.texts())
        if (text.rfind("error id=", 0) == 0 && text.find("return_code=p") != std::string::npos)
            ++answers[text.substr(9, text.find(' ', 9) - 9)];
    std::string answerText;
    for (const auto& [id, count] : answers)
        answerText +=
            (answerText.empty() ? "" : ", ") + std::string("error ") + id + " x" + std::to_string(count);
    const auto gone = [&run](const std::vector<VoiceClient*>& group)
    {
        size_t n = 0;
        for (VoiceClient* c : group)
            n += run.gaveUp(c->clientID()) ? 1 : 0;
        return std::to_string(n) + "/" + std::to_string(group.size());
    };
    run.print("perm-1mib",
              std::to_string(command.size()) + "-byte commands x300, " +
                  (acked ? "all acknowledged" : "not all acknowledged") + " in " + seconds(sendSeconds) +
                  " s; answers: " + (answerText.empty() ? "none" : answerText) + "; given up: stalled " +
                  gone(stalled) + ", lagging " + gone(lagging) + ", prompt " + gone(ordinary) + ", sender " +
                  (run.gaveUp(sender.clientID()) ? "yes" : "no") + "; " +
                  unanswered(run, {{"watcher", &watcher}, {"late", &late}, {"1 Mbit", &linked}}));
}

// A reader that answers every other ping at once and the rest 9.5 s late and acknowledges no command,
// while five senders each send an 8,800-character away message a second, beside honest clients (an
// asker, one acknowledging 1-2 s late, one on a 1 Mbit/s link).
void latePongs()
{
    ServerSetup setup{64};
    Run run(setup);
    VoiceClient& reader = run.joined(Side::Hostile, named("Late ponger", address(22, 0)));
    run.crowd(Side::Hostile, 5, 23, 1, false);
    auto senders = run.clients(Side::Hostile);
    std::erase(senders, &reader);
    VoiceClient& watcher = asker(run, "Watcher", 1s, true);
    VoiceClient& late = asker(run, "Late acker", 1s, false, paced("Late acker", address(24, 1), Pace::Late));
    setPace(late, Pace::Late);
    VoiceClient& linked =
        asker(run, "1 Mbit reader", 2s, false, paced("1 Mbit reader", address(24, 2), Pace::Link1Mbit));
    setPace(linked, Pace::Link1Mbit);
    hold(3s);
    run.begin();
    reader.setStopAcknowledging(true);
    reader.setLatePongs(2, 9500ms);
    const auto start = Clock::now();
    run.clearPeak();
    std::atomic<bool> going{true};
    std::vector<std::thread> sending;
    for (size_t s = 0; s < senders.size(); ++s)
        sending.emplace_back(
            [&, s]
            {
                std::mt19937 random(static_cast<uint32_t>(200 + s));
                auto next = Clock::now() + std::chrono::milliseconds(200 * s);
                for (int u = 0; going; ++u)
                {
                    std::this_thread::sleep_until(next);
                    next += 1s;
                    senders[s]->sendCommand(longUpdate(random, false, u));
                }
            });
    double goneAfter = -1;
    for (const auto end = start + lasting(150s); Clock::now() < end; std::this_thread::sleep_for(50ms))
        if (run.gaveUp(reader.clientID()))
        {
            goneAfter = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
    const uint64_t held = run.peakSinceClear();
    hold(3s);
    going = false;
    for (std::thread& t : sending)
        t.join();
    const uint32_t pings = reader.pingsReceived();
    run.end();
    run.print("late-pongs",
              (goneAfter >= 0
                   ? "given up after " + seconds(goneAfter) + " s (" + run.reasonOf(reader.clientID()) + ")"
                   : "not given up in " + seconds(150 * g_Settings.scale) + " s") +
                  "; the server's queues held at most " + seconds(static_cast<double>(held) / 1048576) +
                  " MB meanwhile; " + std::to_string(pings) + " pings came to it; " +
                  unanswered(run, {{"watcher", &watcher}, {"late", &late}, {"1 Mbit", &linked}}));
}

// Texts of slashes (each escaped to two bytes on the wire) to a channel of 20 readers that take at
// once, beside honest ones (an asker, one acknowledging 1-2 s late, one on a 1 Mbit/s link) and a
// probe reader that takes nothing and no compressed commands: what the probe holds for each text
// beside the estimate of its fan-out (and for texts of letters alike), then a flood of the longest
// text of slashes the server takes.
void slashes()
{
    ServerSetup setup{64};
    Run run(setup);
    VoiceClient& sender = run.joined(Side::Hostile, named("Slasher", address(25, 0)));
    VoiceClient::Options probeOptions = named("Probe", address(25, 1));
    probeOptions.buildNumber = kPlainBuild;
    VoiceClient& probe = run.joined(Side::Hostile, probeOptions);
    run.crowd(Side::Honest, 20, 26, 10, true);
    VoiceClient& watcher = asker(run, "Watcher", 1s, true);
    VoiceClient& late = asker(run, "Late acker", 1s, false, paced("Late acker", address(27, 1), Pace::Late));
    setPace(late, Pace::Late);
    VoiceClient& linked =
        asker(run, "1 Mbit reader", 2s, false, paced("1 Mbit reader", address(27, 2), Pace::Link1Mbit));
    setPace(linked, Pace::Link1Mbit);
    hold(3s);
    run.begin();
    struct Variant
    {
        const char* name;
        std::function<std::string(int)> command; // the i-th of its commands
    };
    const auto escaped = [](size_t n)
    {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += "\\/";
        return text;
    };
    // Letters beside them, which are not escaped, to tell the slashes' share from the rest. Each
    // away message ends in a letter of its own, so that every one is news.
    const auto letter = [](int i) { return std::string(1, static_cast<char>('a' + i % 26)); };
    const std::vector<Variant> variants = {
        {"text of 8,000", [&](int) { return "sendtextmessage targetmode=2 msg=" + escaped(8000); }},
        {"text of 1,024", [&](int) { return "sendtextmessage targetmode=2 msg=" + escaped(1024); }},
        {"away message of 4,400", [&](int i)
         { return "clientupdate client_away=1 client_away_message=" + escaped(4399) + letter(i); }},
        {"letters: text of 1,024",
         [&](int) { return "sendtextmessage targetmode=2 msg=" + std::string(1024, 'l'); }},
        {"away message of 8,800", [&](int i)
         { return "clientupdate client_away=1 client_away_message=" + std::string(8799, 'l') + letter(i); }},
    };
    std::string probeFigures;
    // Each kind with a probe of its own, logged in for it: a reader that acknowledges nothing is
    // given up some 30 s after it stopped. Once read it takes what it held and leaves, and the
    // next is made when the queues are about empty again.
    const auto settle = [&run]
    {
        for (const auto by = Clock::now() + 15s; Clock::now() < by && run.latestQueued() > 16 * 1024;)
            std::this_thread::sleep_for(100ms);
    };
    int mark = 0;
    for (const Variant& v : variants)
    {
        VoiceClient::Options probeOf = named("Probe" + std::to_string(mark), address(25, 2 + mark));
        probeOf.buildNumber = kPlainBuild;
        VoiceClient& measured = run.joined(Side::Hostile, probeOf);
        hold(2s); // the others took the news of it
        settle();
        measured.setStopAcknowledging(true);
        const uint64_t before = run.latestQueued();
        const std::string code = std::string("s").append(std::to_string(mark++));
        const std::string command = v.command(0) + " return_code=" + code;
        const size_t textsBefore = sender.texts().size();
        for (int i = 0; i < 10; ++i)
        {
            sender.sendCommand(v.command(i) + " return_code=" + code);
            std::this_thread::sleep_for(300ms);
        }
        for (const auto by = Clock::now() + 5s; Clock::now() < by && tallyOf(sender, code).answered < 10;)
            std::this_thread::sleep_for(50ms);
        hold(3s); // the others have taken theirs
        const Tally t = tallyOf(sender, code);
        size_t ran = 0;
        std::string otherErrors;
        for (const std::string& text : sender.texts())
            if (text.rfind("error id=0 ", 0) == 0 && text.find("return_code=" + code) != std::string::npos)
                ++ran;
            else if (text.rfind("error id=", 0) == 0 &&
                     text.find("return_code=" + code) != std::string::npos &&
                     otherErrors.find(text.substr(0, text.find(' ', 9))) == std::string::npos)
                otherErrors.append(" ").append(text, 0, text.find(' ', 9));
        // Commands refused before they are read are answered without their return code.
        const auto texts = sender.texts();
        for (size_t i = textsBefore; i < texts.size(); ++i)
            if (texts[i].rfind("error id=", 0) == 0 && texts[i].find("return_code=") == std::string::npos &&
                otherErrors.find(texts[i].substr(0, texts[i].find(' ', 9))) == std::string::npos)
            {
                otherErrors.append(" ")
                    .append(texts[i], 0, texts[i].find(' ', 9))
                    .append(" (no return code)");
            }
        const uint64_t now = run.latestQueued();
        const uint64_t held = now > before ? now - before : 0;
        measured.setStopAcknowledging(false);
        leave(measured);
        settle();
        const uint64_t estimate = xqj::SendQueuePolicy::commandFanOut(command, 1);
        probeFigures += std::string(probeFigures.empty() ? "" : "; ") + v.name + ": " + std::to_string(ran) +
                        "/10 ran" + (otherErrors.empty() ? "" : " (" + otherErrors.substr(1) + ")") +
                        (ran != 0 ? ", queues rose " + std::to_string(held / ran) + " B each (the probe and the slow readers) vs one reader's estimate " +
                                        std::to_string(estimate)
                                  : "") +
                        (t.refused != 0 ? ", " + std::to_string(t.refused) + " refused" : "");
    }
    // The flood: the longest text the server takes, as fast as the sender's budget lets it, the
    // first probe acknowledging nothing.
    probe.setStopAcknowledging(true);
    const std::string flood = variants[1].command(0) + " return_code=f";
    for (const auto end = Clock::now() + lasting(20s); Clock::now() < end; std::this_thread::sleep_for(50ms))
        sender.sendCommand(flood);
    for (const auto by = Clock::now() + 5s; Clock::now() < by && !sender.waitAllAcknowledged(100ms);)
    {
    }
    run.end();
    const Tally f = tallyOf(sender, "f");
    run.print(
        "slashes",
        probeFigures + "; flood of 1,024: " + std::to_string(f.answered - f.refused) + " ran, " +
            std::to_string(f.refused) + " refused; probe " +
            (run.gaveUp(probe.clientID()) ? "given up (" + run.reasonOf(probe.clientID()) + ")" : "kept") +
            "; gave up by reason: " + run.reasons() + "; " +
            unanswered(run, {{"watcher", &watcher}, {"late", &late}, {"1 Mbit", &linked}}));
}

// No attack: honest clients alone, each asking servergetvariables every second: one that takes at
// once, one that takes everything 1-2 s late and one that takes at once but acknowledges commands
// 1-2 s late (its pongs go at once), for the others' rows to be read against.
void lateHonestAlone()
{
    Run run({64});
    VoiceClient& prompt = asker(run, "Prompt", 1s, false);
    VoiceClient& late = asker(run, "Late", 1s, false);
    late.setLink(0, 1000ms);
    late.setLinkJitter(1000ms);
    VoiceClient& acks = asker(run, "Late acks", 1s, false);
    acks.setAckHold(0ms, 1000ms);
    acks.setAckHoldSpread(1000ms);
    run.begin();
    hold(lasting(30s));
    run.end();
    const auto answered = [&run](const VoiceClient& c) { return std::to_string(Run::tallyAnswers(c)); };
    run.print("late-honest-alone",
              "answered: prompt " + answered(prompt) + ", late " + answered(late) + ", late acks only " +
                  answered(acks) + "; " +
                  unanswered(run, {{"prompt", &prompt}, {"late", &late}, {"late acks only", &acks}}));
}

// ---------------------------------------------------------------------------------------------
// Subscription churn

// The datagrams the system dropped, for a full receive buffer, at the socket bound to the port on
// 127.0.0.1 (the server's).
uint64_t serverSocketDrops(uint16_t port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    uint64_t dropped = 0;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs,
            pointer;
        uint64_t drops = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode >> refs >> pointer >> drops;
        const size_t colon = local.find(':');
        if (colon != std::string::npos && local.substr(0, colon) == "0100007F" &&
            std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
            dropped += drops;
    }
    return dropped;
}

// 100 clients (4 to an address) on a server of ATTACK_CHANNELS channels each send
// channelsubscribeall and channelunsubscribeall in turn, one a second (a fifth of their budget),
// taking what they are sent at once; honest: the chatty user, an asker every 0.5 s and logins that
// take the whole channel list. The note adds the server's CPU seconds and its socket's dropped
// datagrams over the churn, and its resident memory 5 s after the churn stopped, the churners still
// in.
void subscriptionChurn()
{
    constexpr uint32_t kChurners = 100;
    Run run({512, 0, g_Settings.channels});
    const VoiceClient& chatty = chattyUser(run);
    const VoiceClient& asking = asker(run, "Asker", 500ms, false);
    run.crowd(Side::Hostile, kChurners, 180, 4, true);
    const auto churners = run.clients(Side::Hostile);
    hold(3s); // the budgets recover from the logins
    const double cpuBefore = benchsupport::cpuSeconds(run.serverPid());
    const uint64_t dropsBefore = serverSocketDrops(run.port);
    run.begin();
    const auto start = Clock::now();
    const auto churnFor = lasting(60s);
    std::atomic<uint64_t> sent{0};
    std::thread churn(
        [&]
        {
            // Client i sends its n-th command at n s + i * 10 ms: subscribeall first.
            for (uint64_t n = 0; Clock::now() - start < churnFor; ++n)
                for (size_t i = 0; i < churners.size() && Clock::now() - start < churnFor; ++i)
                {
                    std::this_thread::sleep_until(start + std::chrono::seconds(n) +
                                                  std::chrono::milliseconds(10 * i));
                    churners[i]->sendCommand(n % 2 == 0 ? "channelsubscribeall" : "channelunsubscribeall");
                    ++sent;
                }
        });
    std::vector<std::thread> logins;
    for (uint32_t l = 0; l < 3; ++l)
        logins.emplace_back(
            [&, l]
            {
                // At 5, 20 and 35 s, each given until the churn's end.
                std::this_thread::sleep_until(start + (churnFor / 12) * (1 + 3 * l));
                (void)run.timedLogin("whole list", address(181, l), 0ms, false, true,
                                     std::chrono::duration_cast<std::chrono::seconds>(churnFor * 5 / 12));
            });
    churn.join();
    const double churnSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = benchsupport::cpuSeconds(run.serverPid()) - cpuBefore;
    const uint64_t drops = serverSocketDrops(run.port) - dropsBefore;
    for (std::thread& t : logins)
        t.join();
    hold(start + churnFor + 5s - Clock::now());
    const uint64_t stoppedKiB = benchsupport::residentKiB(run.serverPid());
    run.end();
    char note[256];
    std::snprintf(note, sizeof note,
                  "%u channels; %llu (un)subscribe-alls; server CPU %.1f s in %.1f s; server socket dropped "
                  "%llu datagrams; RSS 5 s after the churn stopped %.1f MB",
                  g_Settings.channels, static_cast<unsigned long long>(sent.load()), cpu, churnSeconds,
                  static_cast<unsigned long long>(drops), static_cast<double>(stoppedKiB) / 1024);
    run.print("subscribe-churn", note + ("; " + unanswered(run, {{"chatty", &chatty}, {"asker", &asking}})));
}

// A client that moves itself with a long view

// A full house (channels of 8, every client subscribed to every channel but one) and a client with
// an away message and meta data of 4,096 random characters each, alone in the one channel nobody
// else sees: it moves out into the house's channels in turn and home again, 148 moves at once and
// then one every 200 ms (as fast as its budget lets it). Each move out tells every client of the
// house its whole view. The house sends a command every 5 s; a reader 1-2 s late and one on a
// 1 Mbit/s link, in the house too, ask every 2 s.
void selfMoveLongView()
{
    const uint32_t n = g_Settings.house;
    Run run({n + 64, n / 8 + 1});
    const std::string home = std::to_string(run.channels.back());
    const std::vector<uint64_t> rooms(run.channels.begin(), run.channels.end() - 1);
    const auto subscribeButHome = [home](VoiceClient& client)
    {
        client.sendCommand("channelsubscribeall return_code=s");
        client.sendCommand("channelunsubscribe cid=" + home + " return_code=s2");
        return client.waitForText("error id=0 msg=ok return_code=s2", 60s).has_value();
    };
    run.crowd(
        Side::Honest, n - 2, 84, 30, true,
        [&rooms](VoiceClient::Options& o, uint32_t i)
        { o.extraKeys = "client_default_channel=\\/" + std::to_string(rooms[i % rooms.size()]); },
        [&](VoiceClient& client) { return client.login(60s) && subscribeButHome(client); });
    const auto house = run.clients(Side::Honest);
    for (size_t i = 0; i < house.size(); ++i)
        run.every(*house[i], 5s, 5s * i / house.size(),
                  [](uint64_t k)
                  {
                      return k % 2 == 0
                                 ? std::string("servergetvariables")
                                 : std::string("sendtextmessage targetmode=2 msg=back\\sin\\sa\\sminute");
                  });
    VoiceClient& late = asker(run, "Late acker", 2s, false, paced("Late acker", address(85, 0), Pace::Late));
    VoiceClient& linked =
        asker(run, "1 Mbit reader", 2s, false, paced("1 Mbit reader", address(85, 1), Pace::Link1Mbit));
    for (VoiceClient* reader : {&late, &linked})
        if (!subscribeButHome(*reader))
            benchsupport::fail("a slow reader did not subscribe");
    setPace(late, Pace::Late);
    setPace(linked, Pace::Link1Mbit);
    std::mt19937 random(31);
    VoiceClient& mover =
        run.joined(Side::Hostile, named("Mover", address(86, 0),
                                        longViewKeys(random) + " client_default_channel=\\/" + home));
    benchsupport::waitUntilQuiet([&run] { return run.latestQueued(); }, 64 * 1024, 5s, 120s);
    hold(3s); // the budgets recover from the logins' commands
    run.begin();
    const auto move = [&](int i)
    {
        return "clientmove cid=" + (i % 2 == 0 ? std::to_string(rooms[(i / 2) % rooms.size()]) : home) +
               " clid=" + std::to_string(mover.clientID()) + " return_code=m";
    };
    int sent = 0;
    for (; sent < kBurst; ++sent)
        mover.sendCommand(move(sent));
    for (const auto end = Clock::now() + lasting(20s); Clock::now() < end; ++sent)
    {
        std::this_thread::sleep_for(200ms);
        mover.sendCommand(move(sent));
    }
    hold(3s); // the last answers
    run.end();
    const Tally moves = tallyOf(mover, "m");
    run.print("self-move-long-view", "N=" + std::to_string(n) + "; moves that ran: " +
                                         std::to_string(moves.answered - moves.refused) + " of " +
                                         std::to_string(sent) + ", refused " + std::to_string(moves.refused) +
                                         "; " + unanswered(run, {{"late", &late}, {"1 Mbit", &linked}}));
}

// ---------------------------------------------------------------------------------------------
// Many light users, long views at the door

// 300 senders, each from an address of its own, each send a 300-character text to their channel
// every 2 s (a light user's pace), beside readers of that channel. light-senders: 100 readers that
// take every datagram 3.5-5.9 s late, so that each text waits in every late reader's queue.
// late-window-readers: 100 readers that take at once until their windows have grown on the texts
// (15 s), then every datagram half a second later each second, up to 5.5 s late: windows that
// follow hold in flight what a late reader of light-senders holds queued. Honest: the clients
// beside and logins from fresh addresses every 2 s.
void lightSenders(bool turningLate)
{
    constexpr uint32_t kSenders = 300;
    constexpr uint32_t kReaders = 100;
    const uint32_t group = turningLate ? 101 : 91;
    ServerSetup setup{kSenders + kReaders + 64};
    Run run(setup);
    const auto readers = turningLate ? run.crowd(Side::Hostile, kReaders, group, 10, true).clients
                                     : lateReaders(run, kReaders, group, 10, 25);
    const auto senders = run.crowd(Side::Hostile, kSenders, group + 1, 1, true).clients;
    const HonestBeside honest = honestBeside(run, group + 2);
    hold(3s); // the budgets recover from the logins
    run.begin();
    std::atomic<bool> going{true};
    std::thread sending = channelTexts(senders, 300, 2s, going, turningLate ? 301 : 300);
    std::thread turning;
    if (turningLate)
        turning = std::thread(
            [&]
            {
                hold(lasting(15s), [&] { return going.load(); });
                for (int64_t lag = 500; lag <= 5500 && going; lag += 500, hold(1s))
                    for (VoiceClient* r : readers)
                        r->setLink(0, std::chrono::milliseconds(lag));
            });
    freshLogins(run, group + 3, lasting(turningLate ? 55s : 40s));
    going = false;
    sending.join();
    if (turning.joinable())
        turning.join();
    run.end();
    const auto [ran, refused] = ranAndRefused(senders, "t");
    run.print(turningLate ? "late-window-readers" : "light-senders",
              "readers given up " + std::to_string(givenUp(run, readers)) + "/" + std::to_string(kReaders) +
                  ", senders " + std::to_string(givenUp(run, senders)) + "/" + std::to_string(kSenders) +
                  "; texts ran " + std::to_string(ran) + ", refused " + std::to_string(refused) + "; " +
                  honest.figures(run));
}

// A full house (ATTACK_HOUSE clients in channels of 8, every client subscribed to every channel),
// half of it taking every datagram 3.5-5.9 s late, and 200 logins, 25 at a time, each from an
// address of its own with an away message and meta data of 4,096 random characters each: the
// house is told each login's whole view, and each login the views of all those in before it.
// Honest: the clients beside and logins from fresh addresses every 2 s.
void longViewLogins()
{
    const uint32_t n = g_Settings.house;
    constexpr uint32_t kLogins = 200;
    ServerSetup setup{n + kLogins + 64, std::max(1u, n / 8)};
    Run run(setup);
    fullHouse(run, n, 0, 5s);
    std::vector<VoiceClient*> readers = run.clients(Side::Hostile);
    readers.resize(n / 2);
    takeLate(readers, 27);
    const HonestBeside honest = honestBeside(run, 95);
    std::mt19937 random(33);
    std::vector<std::string> views;
    for (uint32_t i = 0; i < kLogins; ++i)
        views.push_back(longViewKeys(random));
    hold(3s); // the budgets recover from the logins
    run.begin();
    Run::Crowd logins;
    std::thread crowd(
        [&]
        {
            logins = run.crowd(
                Side::Hostile, kLogins, 96, 1, true,
                [&views](VoiceClient::Options& o, uint32_t i) { o.extraKeys = views[i]; },
                [](VoiceClient& client) { return client.login(60s); }, 25);
        });
    freshLogins(run, 97, lasting(40s));
    crowd.join();
    run.end();
    run.print("long-view-logins",
              "N=" + std::to_string(n) + "; long-view logins in " + std::to_string(logins.in) + "/" +
                  std::to_string(kLogins) + ", the longest " + seconds(logins.longest) +
                  " s; late readers given up " + std::to_string(givenUp(run, readers)) + "/" +
                  std::to_string(readers.size()) + ", logins " +
                  std::to_string(givenUp(run, logins.clients)) + "; " + honest.figures(run));
}

// ---------------------------------------------------------------------------------------------
// Socket overflows

// Each flooder sends datagrams of 60,000 random bytes (garbage to the server, which takes their
// first MAX_DATAGRAM_SIZE bytes and drops them, but each fills 60 KB of its socket's buffer) as
// fast as it can for the time, on a thread each: the datagrams sent.
uint64_t garbageBurst(const std::vector<std::unique_ptr<VoiceClient>>& flooders, Clock::duration time)
{
    std::mt19937 random(41);
    std::vector<xqjtest::Bytes> garbage(4, xqjtest::Bytes(60'000));
    for (xqjtest::Bytes& datagram : garbage)
        for (uint8_t& b : datagram)
            b = static_cast<uint8_t>(random());
    std::atomic<uint64_t> sent{0};
    const auto end = Clock::now() + time;
    std::vector<std::thread> sending;
    for (const auto& flooder : flooders)
        sending.emplace_back(
            [&, f = flooder.get()]
            {
                uint64_t n = 0;
                for (; Clock::now() < end; ++n)
                    f->sendRaw(garbage[n % garbage.size()]);
                sent += n;
            });
    for (std::thread& t : sending)
        t.join();
    return sent;
}

// Bursts of garbage from four addresses, as fast as they go for a second every 10 s, overrun the
// server's socket, while a client that logged in answers nothing from the attack's start (no
// acknowledgement, no pong), in the channel of the honest clients beside, where the chatty one
// talks. The server promises to give such a client up 37 s after it fell silent at most, and 60 s
// more at most while it is behind or its socket overflows. The attack lasts until the mute client
// is given up, 40 s at least (scaled) and 120 s at most. The server does not log what its socket
// dropped: the system's count is read (/proc/net/udp).
void socketOverflows()
{
    ServerSetup setup{64};
    Run run(setup);
    const HonestBeside honest = honestBeside(run, 98);
    VoiceClient& mute = run.joined(Side::Hostile, named("Mute", address(99, 0)));
    std::vector<std::unique_ptr<VoiceClient>> flooders;
    for (uint32_t a = 1; a <= 4; ++a)
    {
        VoiceClient::Options options = named("Flooder", address(99, a));
        options.ownReceiveThread = false; // it reads nothing: the server answers no garbage
        flooders.push_back(std::make_unique<VoiceClient>(run.port, options));
    }
    hold(3s); // the budgets recover from the logins
    const uint64_t dropsBefore = serverSocketDrops(run.port);
    run.begin();
    mute.setStopAcknowledging(true);
    mute.setStopPonging(true);
    const auto muted = Clock::now();
    std::atomic<bool> going{true};
    uint64_t garbage = 0;
    uint32_t bursts = 0;
    std::thread flooding(
        [&]
        {
            for (auto next = muted + 2s; going; next += 10s)
            {
                hold(next - Clock::now(), [&going] { return going.load(); });
                if (going)
                {
                    garbage += garbageBurst(flooders, 1s);
                    ++bursts;
                }
            }
        });
    double gaveUpAfter = -1;
    for (auto now = Clock::now(); now - muted < 120s && (gaveUpAfter < 0 || now - muted < lasting(40s));
         now = Clock::now())
    {
        if (gaveUpAfter < 0 && run.gaveUp(mute.clientID()))
            gaveUpAfter = std::chrono::duration<double>(now - muted).count();
        std::this_thread::sleep_for(50ms);
    }
    going = false;
    flooding.join();
    const uint64_t drops = serverSocketDrops(run.port) - dropsBefore;
    const std::string reason = run.reasonOf(mute.clientID());
    run.end();
    run.print("socket-overflows", (gaveUpAfter < 0 ? std::string("mute client not given up in 120 s")
                                                   : "mute client given up " + seconds(gaveUpAfter) +
                                                         " s after it fell silent (" + reason +
                                                         "; promised: 37 s, 97 s with overflows)") +
                                      "; " + std::to_string(bursts) + " bursts, " + std::to_string(garbage) +
                                      " garbage datagrams; the system dropped at the server's socket " +
                                      std::to_string(drops) + "; " + honest.figures(run));
}

// ---------------------------------------------------------------------------------------------
// Text bursts, a lost command, a login flood, a reader behind a newcomer, a channel walker

// K senders within their budgets each send one burst of 148 texts of 1,024 characters, three in
// four of them blanks and bars (two bytes each escaped: about 1.8 KB a copy), to their channel
// (text-bursts-K) or privately to the slow honest readers in turn (pm-bursts-K), beside those
// readers: on 1, 2 and 4 Mbit/s links and one 1-2 s late. The row names each reader given up with
// the server's reason, and the texts each took.
void textBursts(uint32_t count, bool privately)
{
    Run run({64});
    const std::vector<Named> readers = slowTextReaders(run, 210);
    const auto senders = run.crowd(Side::Hostile, count, privately ? 212 : 211, 1, false).clients;
    std::vector<uint16_t> targets;
    if (privately)
        for (const auto& [name, reader] : readers)
            targets.push_back(reader->clientID());
    hold(3s); // the budgets recover from the logins
    run.begin();
    const size_t sent = sendTextBurst(senders, kBurst, 1024, true, targets);
    hold(lasting(25s));
    run.end();
    run.print(((privately ? "pm-bursts-" : "text-bursts-") + std::to_string(count)).c_str(),
              textsRan(senders, sent) + "; " + readersFate(run, readers));
}

// Ten senders within their budgets each send 140 texts of 1,000 random characters at once to their
// channel, beside an honest reader on a 1 Mbit/s link 30 ms away with the system's socket size
// (what overruns it is dropped, as a real one's), asking the server's variables every 2 s.
void randomTextSenders()
{
    Run run({64});
    VoiceClient::Options options = named("Reader 1 Mbit", address(213, 0));
    options.buildNumber = kPlainBuild;
    VoiceClient& reader = run.joined(Side::Honest, options);
    reader.setLink(125'000, 30ms);
    run.every(reader, 2s, 0ms, [](uint64_t) { return std::string("servergetvariables"); });
    const auto senders = run.crowd(Side::Hostile, 10, 214, 1, false).clients;
    hold(3s); // the budgets recover from the logins
    run.begin();
    const size_t sent = sendTextBurst(senders, 140, 1000, false);
    hold(lasting(25s));
    run.end();
    run.print("random-text-senders", textsRan(senders, sent) + "; " +
                                         readersFate(run, {{"1 Mbit reader", &reader}}) + ", its link dropped " +
                                         std::to_string(reader.linkDrops()) + " datagrams");
}

// A client that never receives one command's copies: from the attack's start every copy of the
// next new command the server sends it is lost on the way, and it takes and acknowledges everything
// else at once. A chatty user changes its away message, of editLength characters, every editEvery,
// within its budget; a witness beside the losing client takes everything. The new commands each of
// the two got (acknowledgements sent, less those of commands that came again) each 5 s, until the
// losing client is given up (and 5 s more) or 90 s passed.
void lostCommand(const char* name, Clock::duration editEvery, size_t editLength)
{
    Run run({64});
    VoiceClient& loser = run.joined(Side::Hostile, named("Loser", address(215, 0)));
    VoiceClient& witness = run.joined(Side::Honest, named("Witness", address(215, 1)));
    chattyUser(run, editEvery, editLength);
    hold(3s); // the budgets recover from the logins
    run.begin();
    const auto fresh = [](const VoiceClient& c) { return c.acknowledgementsSent() - c.commandsReceivedAgain(); };
    uint64_t loserBefore = fresh(loser);
    uint64_t witnessBefore = fresh(witness);
    loser.loseNextCommand(true);
    const auto lost = Clock::now();
    std::string rates;
    double gaveUpAfter = -1;
    for (auto next = lost + 5s; Clock::now() - lost < 90s; next += 5s)
    {
        hold(next - Clock::now());
        if (gaveUpAfter < 0 && run.gaveUp(loser.clientID()))
            gaveUpAfter = std::chrono::duration<double>(Clock::now() - lost).count();
        const uint64_t l = fresh(loser);
        const uint64_t w = fresh(witness);
        char step[48];
        std::snprintf(step, sizeof step, "%s%.1f/%.1f", rates.empty() ? "" : ", ",
                      static_cast<double>(l - loserBefore) / 5, static_cast<double>(w - witnessBefore) / 5);
        rates += step;
        loserBefore = l;
        witnessBefore = w;
        if (gaveUpAfter >= 0 && Clock::now() - lost >= std::chrono::duration<double>(gaveUpAfter + 5))
            break;
    }
    run.end();
    run.print(name,
              "new commands a second, losing client/witness, each 5 s from the loss: " + rates + "; " +
                  (gaveUpAfter < 0 ? std::string("the losing client was not given up in 90 s")
                                   : "the losing client given up " + seconds(gaveUpAfter) +
                                         " s after its loss began (" + run.reasonOf(loser.clientID()) + ")") +
                  "; witness " + (run.gaveUp(witness.clientID()) ? "given up" : "kept"));
}

// 2,000 logins from 1,000 addresses (two each), 400 a second (each waiting up to 30 s for its
// "initserver", 400 at a time; what follows, the clients of its channel, it takes as it comes), at
// the library's default key-exchange limits, into the one channel of a server of no others, that
// stay; beside 300 readers
// that take every datagram 3.5-5.9 s late, five honest readers that acknowledge at once, a chatty
// user (a 300-character text every 2 s), an asker of the server's variables every 0.5 s and 28
// honest logins from fresh addresses, one every 0.5 s, that take the whole (one-channel) list.
// The row gives who was given up and why, and the datagrams the system dropped at the server's
// socket.
void loginFlood2000()
{
    constexpr uint32_t kLogins = 2000;
    Run run({kLogins + 400});
    const auto late = lateReaders(run, 300, 216, 30, 29);
    std::vector<VoiceClient*> prompt;
    for (uint32_t k = 0; k < 5; ++k)
        prompt.push_back(&run.joined(Side::Honest, paced("Reader" + std::to_string(k + 1), address(218, k), Pace::Prompt)));
    VoiceClient& chatty = chattyUser(run);
    VoiceClient& asking = asker(run, "Asker", 500ms, false);
    hold(3s); // the budgets recover from the logins
    const uint64_t dropsBefore = serverSocketDrops(run.port);
    run.begin();
    std::vector<std::thread> honestLogins;
    const auto start = Clock::now();
    for (uint32_t n = 0; n < 28; ++n)
        honestLogins.emplace_back(
            [&run, n, start]
            {
                std::this_thread::sleep_until(start + n * 500ms);
                (void)run.timedLogin("one-channel list", address(219, n), 0ms, false, true, 20s);
            });
    std::vector<VoiceClient*> flood(kLogins, nullptr);
    std::atomic<int64_t> lastInMs{0};
    benchsupport::inFlight(kLogins, 400,
                           [&](uint32_t i)
                           {
                               std::this_thread::sleep_until(start + i * 2500us);
                               VoiceClient::Options o;
                               o.nickname = "flood" + std::to_string(i);
                               o.localAddress = address(217, i % (kLogins / 2));
                               o.keepTextBytes = 16;
                               VoiceClient& c = run.add(Side::Hostile, o, true);
                               if (!c.connect(30s))
                                   return;
                               flood[i] = &c;
                               const int64_t ms =
                                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                                       .count();
                               for (int64_t seen = lastInMs; ms > seen && !lastInMs.compare_exchange_weak(seen, ms);)
                               {
                               }
                           });
    const auto in = static_cast<uint32_t>(kLogins - std::count(flood.begin(), flood.end(), nullptr));
    phase(std::to_string(in) + " of the flood in");
    for (std::thread& t : honestLogins)
        t.join();
    hold(lasting(10s));
    const uint64_t drops = serverSocketDrops(run.port) - dropsBefore;
    const std::string reasons = run.reasons();
    run.end();
    std::vector<std::pair<std::string, const VoiceClient*>> honest{{"chatty", &chatty}, {"asker", &asking}};
    run.print("login-flood-2000",
              std::to_string(in) + "/" + std::to_string(kLogins) + " of the flood in (to initserver), the last at " +
                  seconds(static_cast<double>(lastInMs) / 1000) + " s; late readers given up " +
                  std::to_string(givenUp(run, late)) + "/" + std::to_string(late.size()) +
                  ", prompt readers " + std::to_string(givenUp(run, prompt)) + "/" +
                  std::to_string(prompt.size()) + "; gave up by reason: " + reasons +
                  "; the system dropped at the server's socket " + std::to_string(drops) + "; " +
                  honestFigures(run, honest));
}

// A reader on a 480 kbit/s link 30 ms away (no compression) that holds a second of what it carries
// (64 KiB; what overruns it is lost), kept behind by 400 senders within their budgets: each sends
// it a 300-character text privately at most every 2 s, whenever the server reports less than
// 96 KiB of others' commands waiting in the reader's send queue for room in its window
// (reportBehind: what Connection::isBehind weighs against its 64 KiB). The reader takes all the
// while at its link's speed, its queue drained in under 2 s. A witness beside it takes everything
// at once. After 10 s of the stream a newcomer logs in to their channel and talks while the stream
// goes on: a voice packet every 20 ms. The stream stops 8 s after the newcomer's "initserver". How
// long from that "initserver" until each is shown the newcomer (within 30 s), and how many of the
// voice packets each hears (from about when, as the last are heard); the reader's queue of others' commands, lowest and highest, from the
// newcomer's login until the stream stopped (the most of any client's: every other one takes at
// once), and the most any client had waiting LAG_MS or longer.
void readerBehindNewcomer()
{
    constexpr uint64_t kKeepQueued = 96 * 1024;
    constexpr uint64_t kNoticeBytes = 450; // of a 300-character text, about, with its sender's name
    constexpr auto kStreamAfterIn = 8s;
    constexpr int kVoices = 400; // every 20 ms while the stream goes on
    ServerSetup setup{512};
    setup.watchBehind = true;
    Run run(setup);
    VoiceClient::Options readerOptions = named("Reader 480 kbit", address(220, 2));
    readerOptions.buildNumber = kPlainBuild;
    readerOptions.receiveBufferBytes = 64 * 1024;
    VoiceClient& reader = run.joined(Side::Honest, readerOptions);
    reader.setLink(60'000, 30ms);
    VoiceClient& witness = run.joined(Side::Honest, paced("Witness", address(220, 0), Pace::Prompt));
    const auto senders = run.crowd(Side::Hostile, 400, 221, 1, true).clients;
    hold(3s); // the budgets recover from the logins
    run.begin();
    std::atomic<bool> going{true};
    std::atomic<uint64_t> sent{0};
    std::thread stream(
        [&]
        {
            std::mt19937 random(43);
            std::vector<Clock::time_point> last(senders.size());
            uint64_t report = run.behindReports();
            uint64_t since = 0; // the notices' bytes sent since that report
            for (size_t s = 0; going; s = (s + 1) % senders.size())
            {
                std::this_thread::sleep_until(last[s] + 2s);
                for (; going; std::this_thread::sleep_for(2ms))
                {
                    if (run.behindReports() != report)
                    {
                        report = run.behindReports();
                        since = 0;
                    }
                    if (run.behindBytes() + since < kKeepQueued)
                        break;
                }
                if (!going)
                    break;
                last[s] = Clock::now();
                senders[s]->sendCommand(textTo(random, 300, false, reader.clientID()));
                since += kNoticeBytes;
                ++sent;
            }
        });
    hold(lasting(10s));
    const size_t readerEnters = reader.countTexts("notifycliententerview");
    const size_t witnessEnters = witness.countTexts("notifycliententerview");
    const size_t textsBefore = reader.countTexts("notifytextmessage");
    run.watchBehindFromNow();
    const auto watched = Clock::now();
    const uint64_t dropsBefore = reader.linkDrops();
    VoiceClient& newcomer = run.add(Side::Honest, named("Newcomer", address(220, 1)));
    if (!newcomer.login(30s))
        benchsupport::fail("the newcomer did not log in");
    const auto in = Clock::now();
    const std::string id = "clid=" + std::to_string(newcomer.clientID()) + " ";
    std::thread talking(
        [&newcomer]
        {
            auto next = Clock::now();
            for (int i = 0; i < kVoices; ++i, next += 20ms)
            {
                std::this_thread::sleep_until(next);
                newcomer.sendVoice(xqjtest::Bytes(20, 0x5A));
            }
        });
    const auto shown = [&id](const VoiceClient& c, size_t before)
    {
        return c.countTexts("notifycliententerview") > before &&
               c.lastText("notifycliententerview")->find(id) != std::string::npos;
    };
    double readerShown = -1;
    double witnessShown = -1;
    Run::BehindRange behind;
    size_t textsTaken = 0;
    double takenSeconds = 0;
    uint64_t drops = 0;
    for (; Clock::now() - in < 30s && (readerShown < 0 || witnessShown < 0 || going);
         std::this_thread::sleep_for(20ms))
    {
        const double since = std::chrono::duration<double>(Clock::now() - in).count();
        if (readerShown < 0 && shown(reader, readerEnters))
            readerShown = since;
        if (witnessShown < 0 && shown(witness, witnessEnters))
            witnessShown = since;
        if (going && Clock::now() - in >= kStreamAfterIn)
        {
            behind = run.behindRange();
            textsTaken = reader.countTexts("notifytextmessage") - textsBefore;
            takenSeconds = std::chrono::duration<double>(Clock::now() - watched).count();
            drops = reader.linkDrops() - dropsBefore;
            going = false;
        }
    }
    talking.join();
    stream.join();
    hold(2s); // the last voices through the reader's link
    const auto heard = [&newcomer](const VoiceClient& c)
    {
        const auto voices = c.voices();
        return std::count_if(voices.begin(), voices.end(),
                             [&](const VoiceClient::Voice& v)
                             { return VoiceClient::talkerOf(v) == newcomer.clientID(); });
    };
    const auto shownText = [](double s) { return s < 0 ? std::string("not in 30 s") : seconds(s) + " s"; };
    // The last are heard: those heard began about this long after the "initserver".
    const auto heardFrom = [](std::ptrdiff_t n)
    {
        return std::to_string(n) +
               (n == 0 ? std::string() : " (from " + seconds(0.02 * static_cast<double>(kVoices - n)) + " s)");
    };
    const auto kib = [](uint64_t bytes) { return std::to_string(bytes / 1024) + " KiB"; };
    const double streamSeconds = std::chrono::duration<double>(kStreamAfterIn).count();
    run.end();
    run.print(
        "reader-behind-newcomer",
        "shown the newcomer (the stream stopped at " + seconds(streamSeconds) + " s): reader " +
            shownText(readerShown) + ", witness " + shownText(witnessShown) +
            "; voices heard of " + std::to_string(kVoices) + ": reader " + heardFrom(heard(reader)) +
            ", witness " + heardFrom(heard(witness)) +
            "; the reader's queue of others' commands from the newcomer's login to " +
            seconds(streamSeconds) + " s: " + kib(behind.lowest) + " to " + kib(behind.highest) +
            ", the most waiting 4 s " + kib(behind.late) + "; the reader took " + std::to_string(textsTaken) +
            " texts in " + seconds(takenSeconds) + " s (" +
            std::to_string(static_cast<int>(static_cast<double>(textsTaken) / std::max(takenSeconds, 0.1))) +
            " a second, its link lost " + std::to_string(drops) + " datagrams) of " + std::to_string(sent) +
            " sent in all; reader " +
            (run.gaveUp(reader.clientID()) ? "given up (" + run.reasonOf(reader.clientID()) + ")"
                                           : std::string("kept")));
}

// A server of 3,000 channels and one more that no reader sees (the walker's home), with the command
// budget off (no client could walk so far within it: a move costs a point): a walker moves from
// home into each channel in turn and straight back, 100 moves a second, for 60 s, beside 20 readers
// subscribed to every channel but home that take every datagram 3.5-5.9 s late, held behind by a
// sender of 1,000-character texts to their channel (140 at once, then 4 a second), and an honest
// asker of the server's variables every 0.5 s. The server's CPU over the walk and its memory.
void channelWalker()
{
    constexpr uint32_t kChannels = 3000;
    ServerSetup setup{64, kChannels + 1};
    setup.commandBlock = 0;
    Run run(setup);
    const std::string home = std::to_string(run.channels.back());
    const auto subscribeButHome = [home](VoiceClient& client)
    {
        if (!client.login(60s))
            return false;
        client.sendCommand("channelsubscribeall return_code=s");
        client.sendCommand("channelunsubscribe cid=" + home + " return_code=s2");
        return client.waitForText("error id=0 msg=ok return_code=s2", 60s).has_value();
    };
    const auto readers = run.crowd(Side::Hostile, 20, 222, 5, true, {}, subscribeButHome).clients;
    VoiceClient& filler = run.joined(Side::Hostile, named("Filler", address(223, 0)));
    VoiceClient& walker = run.joined(
        Side::Hostile, named("Walker", address(223, 1), "client_default_channel=\\/" + home));
    VoiceClient& asking = asker(run, "Asker", 500ms, false);
    benchsupport::waitUntilQuiet([&run] { return run.latestQueued(); }, 64 * 1024, 5s, 120s);
    takeLate(readers, 31);
    run.begin();
    std::atomic<bool> going{true};
    std::thread filling(
        [&]
        {
            std::mt19937 random(47);
            for (int t = 0; t < 140; ++t)
                filler.sendCommand(textTo(random, 1000, false, 0));
            for (auto next = Clock::now(); going; next += 250ms)
            {
                std::this_thread::sleep_until(next);
                filler.sendCommand(textTo(random, 1000, false, 0));
            }
        });
    const double cpuBefore = benchsupport::cpuSeconds(run.serverPid());
    const auto walkStart = Clock::now();
    uint32_t walked = 0;
    for (auto next = walkStart; walked < kChannels && Clock::now() - walkStart < lasting(60s); ++walked)
    {
        for (const std::string& to : {std::to_string(run.channels[walked]), home})
        {
            std::this_thread::sleep_until(next);
            next += 10ms;
            walker.sendCommand("clientmove cid=" + to + " clid=" + std::to_string(walker.clientID()) +
                               " return_code=m");
        }
    }
    const double walkSeconds = std::chrono::duration<double>(Clock::now() - walkStart).count();
    hold(3s); // the last answers
    const double cpu = benchsupport::cpuSeconds(run.serverPid()) - cpuBefore;
    going = false;
    filling.join();
    run.end();
    const Tally moves = tallyOf(walker, "m");
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "%u channels walked in %.1f s, moves that ran %llu, refused %llu; server CPU %.1f s over "
                  "the walk and 3 s after",
                  walked, walkSeconds, static_cast<unsigned long long>(moves.answered - moves.refused),
                  static_cast<unsigned long long>(moves.refused), cpu);
    run.print("channel-walker", std::string(figures) + "; late readers given up " +
                                    std::to_string(givenUp(run, readers)) + "/" + std::to_string(readers.size()) +
                                    "; " + honestFigures(run, {{"asker", &asking}}));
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
        {"login-crowd-1000", loginCrowd, 400s},
        {"leave-reasons-990", leaveReasons, 300s},
        {"slow-logins-12000", slowLogins, 400s},
        {"slow-small-buffer-login-12000", slowSmallBufferLogin, 500s},
        {"gate", [] { gate(false); }, 200s},
        {"gate+churn", [] { gate(true); }, 200s},
        {"door", [] { door(); }, 200s},
        {"perm-1mib", permissionFlood, 300s},
        {"late-pongs", latePongs, 300s},
        {"slashes", slashes, 300s},
        {"late-honest-alone", lateHonestAlone, 120s},
        {"subscribe-churn", subscriptionChurn, 300s},
        {"self-move-long-view", selfMoveLongView, 300s},
        {"light-senders", [] { lightSenders(false); }, 200s},
        {"late-window-readers", [] { lightSenders(true); }, 200s},
        {"long-view-logins", longViewLogins, 300s},
        {"socket-overflows", socketOverflows, 240s},
        {"text-bursts-2", [] { textBursts(2, false); }, 200s},
        {"text-bursts-5", [] { textBursts(5, false); }, 200s},
        {"text-bursts-20", [] { textBursts(20, false); }, 200s},
        {"pm-bursts-2", [] { textBursts(2, true); }, 200s},
        {"pm-bursts-6", [] { textBursts(6, true); }, 200s},
        {"random-text-senders", randomTextSenders, 200s},
        {"lost-command", [] { lostCommand("lost-command", 250ms, 60); }, 200s},
        {"lost-command-slow", [] { lostCommand("lost-command-slow", 1200ms, 300); }, 200s},
        {"login-flood-2000", loginFlood2000, 600s},
        {"reader-behind-newcomer", readerBehindNewcomer, 200s},
        {"channel-walker", channelWalker, 300s},
    };
}

} // namespace

int main(int argc, char** argv)
{
    Settings& s = g_Settings;
    if (const char* scale = std::getenv("ATTACK_SCALE"); scale != nullptr && std::atof(scale) > 0)
        s.scale = std::atof(scale);
    s.pauses = std::getenv("ATTACK_PAUSES") != nullptr && std::strcmp(std::getenv("ATTACK_PAUSES"), "1") == 0;
    s.lateAcks =
        std::getenv("ATTACK_LATE_ACKS") != nullptr && std::strcmp(std::getenv("ATTACK_LATE_ACKS"), "1") == 0;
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
    for (int i = 1; i < argc; ++i)
        s.only.emplace_back(argv[i]);
    const auto all = attacks();
    for (const std::string& name : s.only)
        if (std::none_of(all.begin(), all.end(), [&](const Attack& a) { return name == a.name; }))
            benchsupport::fail("no attack named " + name);

    std::printf(
        "honest clients %s%s; durations x%.2f; readers %u; channels %u; flood at once N=%u; full house %u; "
        "%u login cycles; memory after %llds\n",
        s.pauses ? "pause 1-3 s at random" : "do not pause",
        s.lateAcks ? ", the late ones hold back only acknowledgements" : "", s.scale, s.readers, s.channels,
        s.floodClients, s.house, s.cycles, static_cast<long long>(s.settle.count()));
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
