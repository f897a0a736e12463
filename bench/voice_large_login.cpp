// A login to a server with many channels: the host makes the channels (30-character names,
// 80-character topics of varied letters), then one voice test client at a time logs in and
// waits for the whole channel list. Each login runs for a client whose build takes no
// compressed commands (14783), so that the list comes as it is, and for one that takes them;
// on loopback and with every datagram from the server taken (and acknowledged) 200 ms late, as
// a client far away; then on a line of 1 Mbit/s 50 ms away, and on that line losing 5 % of what it
// carries. The server runs in the bench's process, at the library's defaults.
//
// Last, the far logins again beside logins that stop taking once the server answers them (from 8
// addresses, 6 a second, as many as the list's first seconds see), which hold what they were
// sent and never take it.
//
//   bench_voice_large_login [channels, default 12000] [channels far away only, default 6000]
//                           [time-out seconds per login, default 180] [logins beside, default 60]
//
// Prints per login: seconds from the first datagram to "channellistfinished", the channels
// listed, whether the server gave the client up (its "Gave up client" log line) and the most
// the server's send queues held meanwhile.

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/SendQueuePolicy.h"
#include "xqjserver/common/VariableDefinitions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using xqjtest::VoiceClient;

// Counts the server's give-up lines.
class GiveUps : public benchsupport::LineLog
{
public:
    GiveUps()
        : LineLog(
              [this](const std::string& message)
              {
                  const size_t at = message.find("Gave up client ");
                  if (at == std::string::npos)
                      return;
                  std::lock_guard lock(m_Lock);
                  m_Ids.insert(static_cast<uint16_t>(std::atoi(message.c_str() + at + 15)));
                  ++count;
              })
    {
    }
    bool gaveUp(uint16_t clientID)
    {
        std::lock_guard lock(m_Lock);
        return m_Ids.count(clientID) != 0;
    }
    std::atomic<uint64_t> count{0};

private:
    std::mutex m_Lock;
    std::set<uint16_t> m_Ids;
};

struct Login
{
    double seconds = -1; // -1: no whole list within the time-out
    size_t listed = 0;
    bool givenUp = false;
    uint64_t peakQueued = 0;
};

// Logins that stop acknowledging once "initserver" comes, 6 a second from 8 addresses, until
// stopped; kept until then.
class StalledLogins
{
public:
    StalledLogins(uint16_t port, int count)
        : m_Thread(
              [this, port, count]
              {
                  for (int i = 0; i < count && !m_Stop; ++i)
                  {
                      VoiceClient::Options options;
                      options.nickname = "Stalled" + std::to_string(i);
                      options.localAddress = 2 + static_cast<uint32_t>(i % 8);
                      auto client = std::make_unique<VoiceClient>(port, options);
                      client->stopAcknowledgingFrom("initserver");
                      client->sendClientInitIv();
                      if (client->awaitInitIvExpand(2s))
                          client->sendClientInit();
                      {
                          std::lock_guard lock(m_Lock);
                          m_Clients.push_back(std::move(client));
                      }
                      std::this_thread::sleep_for(166ms);
                  }
              })
    {
    }
    ~StalledLogins()
    {
        m_Stop = true;
        m_Thread.join();
    }
    StalledLogins(const StalledLogins&) = delete;
    StalledLogins& operator=(const StalledLogins&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::mutex m_Lock;
    std::vector<std::unique_ptr<VoiceClient>> m_Clients;
    std::thread m_Thread;
};

// The line from the server to a client: its rate (0: no limit), its delay and the datagrams it
// loses in a million.
struct Link
{
    uint64_t bytesPerSecond = 0;
    std::chrono::milliseconds delay{0};
    uint32_t lossPerMillion = 0;
};

Login logIn(uint16_t port, bool compressed, const Link& link, std::chrono::seconds timeout, GiveUps& giveUps,
            int stalledBeside = 0)
{
    Login result;
    VoiceClient::Options options;
    options.nickname = "Newcomer";
    if (!compressed)
        options.buildNumber = 14783;
    VoiceClient client(port, options);
    client.setLink(link.bytesPerSecond, link.delay);
    client.setLinkLoss(link.lossPerMillion);

    benchsupport::PeakSampler queued([] { return xqj::SendQueuePolicy::processQueued(); }, 5ms);
    const uint64_t giveUpsBefore = giveUps.count;
    std::optional<StalledLogins> beside;
    if (stalledBeside > 0)
        beside.emplace(port, stalledBeside);
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    // The steps of the login in short waits, so that a client given up does not wait out the time-out.
    const auto until = [&](const std::function<bool()>& step)
    {
        while (Clock::now() < deadline &&
               (giveUps.count == giveUpsBefore || client.clientID() == 0 || !giveUps.gaveUp(client.clientID())))
            if (step())
                return true;
        return false;
    };
    client.sendClientInitIv();
    if (until([&] { return client.awaitInitIvExpand(100ms); }))
    {
        client.sendClientInit();
        if (until([&] { return client.awaitInitServer(100ms); }) &&
            until([&] { return client.waitForText("channellistfinished", 100ms).has_value(); }))
            result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    result.peakQueued = queued.stop();
    // The logins beside are given up too, over the bound or once stalled: only this one's line counts.
    result.givenUp = giveUps.count != giveUpsBefore && giveUps.gaveUp(client.clientID());
    beside.reset();

    std::set<uint64_t> listed;
    for (const std::string& text : client.texts())
    {
        if (text.rfind("channellist ", 0) != 0)
            continue;
        for (size_t at = text.find("cid="); at != std::string::npos; at = text.find("cid=", at + 1))
            if (at == 12 || text[at - 1] == '|')
                listed.insert(std::stoull(text.substr(at + 4)));
    }
    result.listed = listed.size();
    if (!result.givenUp)
    {
        client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
        (void)client.waitAllAcknowledged(5s);
    }
    return result;
}

void printLogin(int channels, bool compressed, const char* link, const Login& login, uint64_t total,
                std::chrono::seconds timeout)
{
    char seconds[32];
    if (login.givenUp)
        std::snprintf(seconds, sizeof seconds, "-");
    else if (login.seconds < 0)
        std::snprintf(seconds, sizeof seconds, "none in %llds", static_cast<long long>(timeout.count()));
    else
        std::snprintf(seconds, sizeof seconds, "%.2f", login.seconds);
    std::printf("%8d | %-18s | %-18s | %14s | %6zu of %-6llu | %-9s | %.2f\n", channels,
                compressed ? "compressed" : "uncompressed 14783", link, seconds, login.listed,
                static_cast<unsigned long long>(total), login.givenUp ? "yes" : "no",
                static_cast<double>(login.peakQueued) / (1024 * 1024));
    std::fflush(stdout);
}

void runServer(int channels, bool nearToo, std::chrono::seconds timeout, int stalledBeside)
{
    GiveUps giveUps;
    benchsupport::VoiceBenchServer voice(5);
    if (!voice.started())
        benchsupport::fail("the server did not start");
    const auto made = Clock::now();
    if (!benchsupport::addGameRooms(*voice.server, static_cast<uint32_t>(channels)))
        benchsupport::fail("the channels were not made");
    uint64_t total = 0;
    {
        std::lock_guard lock(voice.server->getServerLock());
        total = voice.server->getChanClients()->getChannelCount();
    }
    std::fprintf(stderr, "%d channels made in %.1f s\n", channels,
                 std::chrono::duration<double>(Clock::now() - made).count());
    for (const bool farAway : {false, true})
    {
        if (!farAway && !nearToo)
            continue;
        for (const bool compressed : {false, true})
        {
            const Login login =
                logIn(voice.port, compressed, farAway ? Link{0, 200ms} : Link{}, timeout, giveUps);
            printLogin(channels, compressed, farAway ? "200 ms" : "loopback", login, total, timeout);
        }
    }
    // A line of 1 Mbit/s 50 ms away, and the same losing one datagram in twenty on the way: the
    // list comes at the line's pace, the lost ones sent again beside the rest.
    if (nearToo)
        for (const uint32_t loss : {0U, 50'000U})
            for (const bool compressed : {false, true})
                printLogin(channels, compressed, loss == 0 ? "1 Mbit/s" : "1 Mbit/s, 5 % lost",
                           logIn(voice.port, compressed, Link{125'000, 50ms, loss}, timeout, giveUps), total,
                           timeout);
    if (nearToo && stalledBeside > 0)
    {
        const std::string link = "200 ms, " + std::to_string(stalledBeside) + " st.";
        for (const bool compressed : {false, true})
            printLogin(channels, compressed, link.c_str(),
                       logIn(voice.port, compressed, Link{0, 200ms}, timeout, giveUps, stalledBeside), total,
                       timeout);
    }
    voice.stop();
}

} // namespace

int main(int argc, char** argv)
{
    const int channels = argc > 1 ? std::atoi(argv[1]) : 12000;
    const int farOnly = argc > 2 ? std::atoi(argv[2]) : 6000;
    const std::chrono::seconds timeout(argc > 3 ? std::atoi(argv[3]) : 180);
    const int stalledBeside = argc > 4 ? std::atoi(argv[4]) : 60;
    xqj::initCryptoLibrary();
    std::printf("channels | client             | link               | s to whole list | listed          | given up  | "
                "peak queued MB\n");
    if (channels > 0)
        runServer(channels, true, timeout, stalledBeside);
    if (farOnly > 0)
        runServer(farOnly, false, timeout, 0);
    return 0;
}
