// A reader behind while a client walks through the channels it sees: the reader, subscribed to
// every channel, stops reading with more than its margin of the host's texts waiting; a client of
// the host's, in a channel the reader does not see, comes into each channel and straight back. The
// server runs in the bench's process, at the library's defaults.
//
//   bench_voice_catch_up [channels, default 3000] [timer turns timed, default 2000]
//
// Prints what others' commands wait for the reader before the walk and after it; the microseconds
// a move of the walk takes on average (each keeps the walker in the reader's catch-up, or drops
// it); and after one channel walked, after them all, and once the walker stayed in the last:
// the entries of the reader's catch-up and the microseconds a timer's turn of the paced answers
// (VirtualServer::continuePacedAnswers, under the server's lock) takes on average. The walk is
// queued nothing for the reader; the catch-up keeps one client at most, and a turn's work is that
// of the clients it keeps, not of the channels walked.

#include "bench/BenchSupport.h"
#include "bench/VoiceBenchServer.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/common/Variables.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using xqjtest::VoiceClient;

} // namespace

int main(int argc, char** argv)
{
    const uint32_t channels = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 3000;
    const int turns = argc > 2 ? std::atoi(argv[2]) : 2000;
    xqj::initCryptoLibrary();
    benchsupport::VoiceBenchServer bench(2);
    if (!bench.started())
        benchsupport::fail("no server");
    xqj::VirtualServer& server = *bench.server;
    std::string line;
    benchsupport::addChannels(server, "room", channels, line);

    VoiceClient::Options options;
    options.buildNumber = 14783; // no compressed commands
    options.nickname = "Reader";
    VoiceClient reader(bench.port, options);
    if (!reader.login(120s))
        benchsupport::fail("the reader's login");
    reader.sendCommand("channelsubscribeall");
    const auto subscribedToAll = [&]
    {
        std::lock_guard lock(server.getServerLock());
        std::vector<uint64_t> ids;
        server.getChannelList(ids);
        uint32_t subscribed = 0;
        for (uint64_t id : ids)
            subscribed += server.findChannel(id)->hasSubscriber(reader.clientID()) ? 1 : 0;
        return subscribed >= channels + 1;
    };
    for (const auto until = Clock::now() + 120s; !subscribedToAll();)
    {
        if (Clock::now() > until)
            benchsupport::fail("the reader's subscriptions");
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);
    std::string made;
    benchsupport::addChannels(server, "unseen", 1, made);
    const uint64_t unseen = std::stoull(made);

    // The walker: the host's client, in the channel the reader does not see.
    uint16_t walker = 0;
    {
        std::lock_guard lock(server.getServerLock());
        xqj::Variables properties;
        xqj::registerClientVariables(properties);
        (void)properties.setAsString(xqj::CLIENT_NICKNAME, "Walker");
        xqj::ErrorCode error = xqj::ERROR_ok;
        walker = server.getChanClients()->addClient(unseen, properties, error);
        if (error != xqj::ERROR_ok)
            benchsupport::fail("the walker");
        (void)server.notifyClientLogin(server.findClient(walker));
    }

    reader.setStopReading(true);
    const auto connection = [&]
    {
        std::lock_guard lock(server.getServerLock());
        return server.getPacketHandler()->getConnection(reader.clientID(), {});
    }();
    if (!connection)
        benchsupport::fail("the reader's connection");
    for (int i = 0;
         i < 1000 && connection->getOthersQueuedBytes() <= xqj::Connection::CATCH_UP_BYTES + 8 * 1024; ++i)
        (void)server.sendTextMessage(std::string(1000, 'x'), 1, reader.clientID(), 0);
    std::printf("queued for the reader before the walk: %llu bytes of others'\n",
                static_cast<unsigned long long>(connection->getOthersQueuedBytes()));

    const auto timeTurns = [&](const char* after)
    {
        const auto start = Clock::now();
        for (int i = 0; i < turns; ++i)
            server.continuePacedAnswers();
        const double us =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count() / std::max(turns, 1);
        std::printf("after %-22s catch-up entries %zu, a timer's turn %.2f us\n", after,
                    server.catchUpEntriesForTest(reader.clientID()), us);
    };
    std::vector<uint64_t> ids;
    for (size_t at = 0; (at = line.find(' ', at)) != std::string::npos; ++at)
        ids.push_back(std::stoull(line.substr(at + 1)));
    const auto walk = [&](size_t from, size_t to)
    {
        for (size_t i = from; i < to && i < ids.size(); ++i)
        {
            (void)server.clientMove(0, ids[i], "", {walker}, 0, "");
            (void)server.clientMove(0, unseen, "", {walker}, 0, "");
        }
    };
    walk(0, 1);
    timeTurns("one channel walked:");
    const auto walkStart = Clock::now();
    walk(1, ids.size());
    const size_t moves = 2 * (std::max<size_t>(ids.size(), 1) - 1);
    std::printf("the walk: %zu moves, a move %.2f us\n", moves,
                std::chrono::duration<double, std::micro>(Clock::now() - walkStart).count() /
                    static_cast<double>(std::max<size_t>(moves, 1)));
    timeTurns((std::to_string(ids.size()) + " channels walked:").c_str());
    (void)server.clientMove(0, ids.back(), "", {walker}, 0, "");
    timeTurns("it stayed in the last:");
    std::printf("queued for the reader: %llu bytes of others'\n",
                static_cast<unsigned long long>(connection->getOthersQueuedBytes()));
    reader.setStopReading(false);
    bench.stop();
    return 0;
}
