// Voice routing through a real virtual server over loopback UDP. One UDP worker; one talker and
// N = 1, 8, 32 listeners in one channel; encrypted voice with a 96-byte payload; the listeners
// only count, and drain their sockets every millisecond rather than wait on them: on loopback
// a send that finds its reader asleep pays for waking it, which a send to a real network does
// not (nor does the baseline's, whose socket has no reader). The talker's datagrams are sealed
// before the clock starts and sent as fast as one thread can, so the worker is the bottleneck.
// Printed per N: copies and incoming packets per second (what the server sent to the
// listeners' connections, over the time the worker is busy, until it has drained its socket),
// the single-thread baseline "EAX-encrypt + sendto" of the same outgoing datagram in the same
// run, their ratio, and the latency from the talker's send to a listener's receipt at half the
// maximum rate (median, p99).
// Then the default pool (5 workers) with one talker in each of 8 channels of 8 listeners.
//
//   bench_voice_route_bench [seconds per run, default 2] [only this N, e.g. for a profile]

#include "bench/BenchSupport.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using benchsupport::fail;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using xqjtest::Bytes;
using xqjtest::VoiceClient;

constexpr size_t kVoiceBytes = 96;
constexpr uint8_t kVoice = 0;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A voice datagram as the talker sends it: voice packet id (filled by the client), codec 0, the
// 96 bytes of one frame.
Bytes voicePayload(uint16_t voicePacketID)
{
    Bytes payload(3 + kVoiceBytes, 0x5A);
    xqj::putBE16(payload.data(), voicePacketID);
    payload[2] = 0;
    return payload;
}

struct Room
{
    std::unique_ptr<VoiceClient> talker;
    std::vector<std::unique_ptr<VoiceClient>> listeners;
};

class Bench
{
public:
    explicit Bench(uint64_t workers) : m_Udp(workers, nullptr, nullptr)
    {
        xqj::initCryptoLibrary();
        xqj::ErrorCode error = 1;
        m_Manager = std::make_unique<xqj::VirtualServerManager>(&m_Udp, m_Functions, error);
        if (error != 0)
            fail("manager");
        xqj::Variables properties;
        xqj::registerVirtualServerVariables(properties);
        if (m_Manager->addServer(m_ServerID, std::move(properties), "127.0.0.1", 0, "", 400) != 0)
            fail("server");
        m_Server = m_Manager->getServer(m_ServerID);
    }
    ~Bench()
    {
        m_Server.reset();
        m_Manager.reset();
    }

    std::unique_ptr<VoiceClient> join(const std::string& nickname, const std::string& channel)
    {
        VoiceClient::Options options;
        options.nickname = nickname;
        if (!channel.empty())
            options.extraKeys = "client_default_channel=" + channel;
        auto client = std::make_unique<VoiceClient>(m_Server->getLocalPort(), options);
        if (!client->login())
            fail(nickname + " did not log in");
        return client;
    }

    uint64_t makeChannel(const std::string& name)
    {
        std::lock_guard lock(m_Server->getServerLock());
        xqj::Variables v;
        xqj::registerChannelVariables(v);
        v.setAsString(xqj::CHANNEL_NAME, name);
        v.setAsBool(xqj::CHANNEL_FLAG_PERMANENT, true);
        xqj::ErrorCode error = 0;
        const uint64_t id = m_Server->getChanClients()->createChannel(0, v, error);
        if (error != 0)
            fail("channel");
        return id;
    }

    // Voice datagrams the server sent to these listeners so far.
    uint64_t copiesSent(const std::vector<std::unique_ptr<VoiceClient>>& listeners)
    {
        uint64_t sum = 0;
        for (const auto& listener : listeners)
            if (const auto connection = m_Server->getPacketHandler()->getConnection(listener->clientID(), {}))
                sum += connection->getPacketsSent(0);
        return sum;
    }

private:
    ServerLibFunctions m_Functions{};
    xqj::UDPServer m_Udp;
    std::unique_ptr<xqj::VirtualServerManager> m_Manager;
    uint64_t m_ServerID = 0;
    std::shared_ptr<xqj::VirtualServer> m_Server;
};

std::vector<Bytes> sealVoice(VoiceClient& talker, size_t count)
{
    std::vector<Bytes> datagrams;
    datagrams.reserve(count);
    for (size_t i = 0; i < count; ++i)
        datagrams.push_back(talker.build(kVoice, voicePayload(static_cast<uint16_t>(i))));
    return datagrams;
}

// Waits until the count stops growing (the server's socket may still hold what the talkers
// sent): the final count and when it last grew, the end of the worker's busy time.
std::pair<uint64_t, Clock::time_point> drained(const std::function<uint64_t()>& count)
{
    uint64_t last = count();
    auto grew = Clock::now();
    while (Clock::now() - grew < 200ms)
    {
        std::this_thread::sleep_for(5ms);
        if (const uint64_t now = count(); now != last)
        {
            last = now;
            grew = Clock::now();
        }
    }
    return {last, grew};
}

// Sends until the time is up or the datagrams run out; how many went.
size_t blast(VoiceClient& talker, const std::vector<Bytes>& datagrams, double runSeconds)
{
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < datagrams.size() && seconds(Clock::now() - start) < runSeconds)
        for (size_t end = std::min(datagrams.size(), sent + 64); sent < end; ++sent)
            talker.sendRaw(datagrams[sent]);
    return sent;
}

// The same outgoing datagram (server header, voice packet id, talker id, codec, 96 bytes),
// EAX-encrypted with a per-packet key and sent to a loopback socket, on one thread.
double baselineRate(double runSeconds)
{
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("sink");
    const int cipher = find_cipher("rijndael");
    std::array<uint8_t, 32> material{};
    for (size_t i = 0; i < material.size(); ++i)
        material[i] = static_cast<uint8_t>(i * 7);
    const Bytes plain(5 + kVoiceBytes, 0x5A);
    Bytes datagram(11 + plain.size());
    uint64_t count = 0;
    const auto start = Clock::now();
    while (seconds(Clock::now() - start) < runSeconds)
    {
        for (int i = 0; i < 256; ++i, ++count)
        {
            auto key = material;
            key[0] ^= static_cast<uint8_t>(count >> 8);
            key[1] ^= static_cast<uint8_t>(count);
            xqj::putBE16(datagram.data() + 8, static_cast<uint16_t>(count));
            datagram[10] = kVoice;
            unsigned char tag[16];
            unsigned long tagLength = sizeof tag;
            if (eax_encrypt_authenticate_memory(cipher, key.data(), 16, key.data() + 16, 16,
                                                datagram.data() + 8, 3, plain.data(), plain.size(),
                                                datagram.data() + 11, tag, &tagLength) != CRYPT_OK)
                fail("eax");
            std::copy(tag, tag + 8, datagram.begin());
            (void)::sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                           sizeof address);
        }
    }
    const double rate = static_cast<double>(count) / seconds(Clock::now() - start);
    ::close(sink);
    ::close(out);
    return rate;
}

// Paced at the rate; the latency from each send to the first listener's receipt.
std::pair<double, double> latencyAt(VoiceClient& talker, VoiceClient& listener, double rate,
                                    double runSeconds)
{
    const size_t count = std::max<size_t>(200, static_cast<size_t>(rate * runSeconds));
    // Voice packet ids from 0, so that the listener's copies say which packet they are.
    std::vector<Bytes> datagrams;
    datagrams.reserve(count);
    for (size_t i = 0; i < count; ++i)
        datagrams.push_back(talker.build(kVoice, voicePayload(static_cast<uint16_t>(i))));
    while (listener.waitForVoice(0s))
    {
    }
    std::vector<Clock::time_point> sentAt(count);
    const auto start = Clock::now();
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    for (size_t i = 0; i < count; ++i)
    {
        const auto due = start + gap * static_cast<int64_t>(i);
        while (Clock::now() < due)
        {
        }
        sentAt[i] = Clock::now();
        talker.sendRaw(datagrams[i]);
    }
    std::vector<double> latencies;
    while (auto voice = listener.waitForVoice(500ms))
    {
        const uint16_t id = xqj::getBE16(voice->payload.data());
        if (id < count)
            latencies.push_back(
                std::chrono::duration<double, std::micro>(voice->received - sentAt[id]).count());
    }
    // A machine busy with other work can starve the probe's thread until its socket overflows:
    // said, not fatal, since the other figures still hold.
    if (latencies.size() < count / 2)
        std::fprintf(stderr, "latency run: the probe got %zu of %zu packets at %.0f/s\n", latencies.size(),
                     count, rate);
    if (latencies.empty())
        return {0, 0};
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
}

} // namespace

int main(int argc, char** argv)
{
    const double runSeconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int onlyN = argc > 2 ? std::atoi(argv[2]) : 0;

    std::printf("one worker, one talker, N listeners in one channel, 96-byte encrypted voice\n");
    std::printf("%4s %14s %14s %14s %6s %12s %12s\n", "N", "copies/s", "incoming/s", "baseline/s", "ratio",
                "median us", "p99 us");
    for (const int n : {1, 8, 32})
    {
        if (onlyN != 0 && n != onlyN)
            continue;
        Bench bench(1);
        Room room;
        room.talker = bench.join("Talker", "");
        for (int i = 0; i < n; ++i)
        {
            room.listeners.push_back(bench.join("Listener" + std::to_string(i), ""));
            room.listeners.back()->setCountVoiceOnly(true);
        }
        const auto datagrams = sealVoice(
            *room.talker, std::min<size_t>(400000, static_cast<size_t>(600000 / n * runSeconds) + 20000));
        // Half the baseline just before the run and half just after: on a machine shared with
        // other work, the two sides of the ratio then see the same load.
        const double baselineBefore = baselineRate(runSeconds / 2);
        const uint64_t before = bench.copiesSent(room.listeners);
        const auto start = Clock::now();
        (void)blast(*room.talker, datagrams, runSeconds);
        // The worker is busy until it has routed what queued up in its socket, which may be
        // much: copies over that time, not over the talker's.
        const auto [after, end] = drained([&] { return bench.copiesSent(room.listeners); });
        const double copies = static_cast<double>(after - before) / seconds(end - start);
        const double incoming = copies / n;
        const double baseline = (baselineBefore + baselineRate(runSeconds / 2)) / 2;

        // A talker and a reading listener of their own, with fresh packet ids: the first talker's
        // unsent datagrams took ids ahead, and the counting listeners never followed theirs.
        const auto paced = bench.join("Paced", "");
        const auto probe = bench.join("Probe", "");
        // Half the maximum, counted in copies: the probe is one listener more.
        const auto [median, p99] = latencyAt(*paced, *probe, copies / (n + 1) / 2, 1.0);
        std::printf("%4d %14.0f %14.0f %14.0f %6.2f %12.1f %12.1f\n", n, copies, incoming, baseline,
                    copies / baseline, median, p99);
    }

    if (onlyN != 0)
        return 0;
    std::printf("default pool (5 workers), one talker in each of 8 channels of 8 listeners\n");
    {
        Bench bench(5);
        std::vector<Room> rooms(8);
        for (size_t r = 0; r < rooms.size(); ++r)
        {
            const std::string name = "Room" + std::to_string(r);
            bench.makeChannel(name);
            rooms[r].talker = bench.join("Talker" + std::to_string(r), name);
            for (int i = 0; i < 8; ++i)
            {
                rooms[r].listeners.push_back(
                    bench.join("Listener" + std::to_string(r) + "_" + std::to_string(i), name));
                rooms[r].listeners.back()->setCountVoiceOnly(true);
            }
        }
        std::vector<std::vector<Bytes>> datagrams;
        for (Room& room : rooms)
            datagrams.push_back(sealVoice(*room.talker, static_cast<size_t>(60000 * runSeconds) + 5000));
        uint64_t before = 0;
        for (Room& room : rooms)
            before += bench.copiesSent(room.listeners);
        const auto start = Clock::now();
        std::vector<std::thread> talkers;
        for (size_t r = 0; r < rooms.size(); ++r)
            talkers.emplace_back([&, r] { (void)blast(*rooms[r].talker, datagrams[r], runSeconds); });
        for (auto& t : talkers)
            t.join();
        const auto [after, end] = drained(
            [&]
            {
                uint64_t sum = 0;
                for (Room& room : rooms)
                    sum += bench.copiesSent(room.listeners);
                return sum;
            });
        const double copies = static_cast<double>(after - before) / seconds(end - start);
        std::printf("copies/s %.0f, incoming/s %.0f\n", copies, copies / 8);
    }
    return 0;
}
