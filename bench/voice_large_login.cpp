// A login to a server with many channels: the host makes the channels (30-character names,
// 80-character topics of varied letters), then one voice test client at a time logs in and
// waits for the whole channel list. Each login runs for a client whose build takes no
// compressed commands (14783), so that the list comes as it is, and for one that takes them;
// on loopback and with every datagram from the server taken (and acknowledged) 200 ms late, as
// a client far away. The server runs in the bench's process, at the library's defaults.
//
//   bench_voice_large_login [channels, default 12000] [channels far away only, default 6000]
//                           [time-out seconds per login, default 180]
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
                  if (message.find("Gave up client ") != std::string::npos)
                      ++count;
              })
    {
    }
    std::atomic<uint64_t> count{0};
};

struct Login
{
    double seconds = -1; // -1: no whole list within the time-out
    size_t listed = 0;
    bool givenUp = false;
    uint64_t peakQueued = 0;
};

Login logIn(uint16_t port, bool compressed, bool farAway, std::chrono::seconds timeout, GiveUps& giveUps)
{
    Login result;
    VoiceClient::Options options;
    options.nickname = "Newcomer";
    if (!compressed)
        options.buildNumber = 14783;
    VoiceClient client(port, options);
    if (farAway)
        client.setLink(0, 200ms);

    benchsupport::PeakSampler queued([] { return xqj::SendQueuePolicy::processQueued(); }, 5ms);
    const uint64_t giveUpsBefore = giveUps.count;
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    // The steps of the login in short waits, so that a client given up does not wait out the time-out.
    const auto until = [&](const std::function<bool()>& step)
    {
        while (Clock::now() < deadline && giveUps.count == giveUpsBefore)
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
    result.givenUp = giveUps.count != giveUpsBefore;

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

void runServer(int channels, bool nearToo, std::chrono::seconds timeout)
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
            const Login login = logIn(voice.port, compressed, farAway, timeout, giveUps);
            char seconds[32];
            if (login.givenUp)
                std::snprintf(seconds, sizeof seconds, "-");
            else if (login.seconds < 0)
                std::snprintf(seconds, sizeof seconds, "none in %llds",
                              static_cast<long long>(timeout.count()));
            else
                std::snprintf(seconds, sizeof seconds, "%.2f", login.seconds);
            std::printf("%8d | %-18s | %-8s | %14s | %6zu of %-6llu | %-9s | %.2f\n", channels,
                        compressed ? "compressed" : "uncompressed 14783", farAway ? "200 ms" : "loopback",
                        seconds, login.listed, static_cast<unsigned long long>(total),
                        login.givenUp ? "yes" : "no", static_cast<double>(login.peakQueued) / (1024 * 1024));
            std::fflush(stdout);
        }
    }
    voice.stop();
}

} // namespace

int main(int argc, char** argv)
{
    const int channels = argc > 1 ? std::atoi(argv[1]) : 12000;
    const int farOnly = argc > 2 ? std::atoi(argv[2]) : 6000;
    const std::chrono::seconds timeout(argc > 3 ? std::atoi(argv[3]) : 180);
    xqj::initCryptoLibrary();
    std::printf("channels | client             | link     | s to whole list | listed          | given up  | "
                "peak queued MB\n");
    if (channels > 0)
        runServer(channels, true, timeout);
    if (farOnly > 0)
        runServer(farOnly, false, timeout);
    return 0;
}
