#include "ServerTestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

// A flood of connection openings against a server where a logged-in client talks: the openings
// over the key exchange rate are dropped before their key agreement, every voice packet still
// arrives, and a normal login still gets in afterwards.

namespace
{

using namespace xqj;
using namespace xqjtest;
using Clock = std::chrono::steady_clock;

constexpr int kAddresses = 64;            // 127.0.0.2 to 127.0.0.65
constexpr int kSocketsPerAddress = 32;    // one opening each: 2,048 in all
constexpr int kFloodSlices = 50;          // sent over one second
constexpr uint8_t kServerCommandType = 2; // the low half of a server datagram's type byte

// A UDP socket on 127.0.0.x with a port of the system's choice; non-blocking.
int boundSocket(uint8_t lastByte)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    EXPECT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | lastByte);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "127.0.0." << int(lastByte);
    return s;
}

struct FloodSocket
{
    int fd = -1;
    int address = 0;
    bool answered = false; // a command (the key exchange's answer) came back
};

// Four workers and the real login. The limits are a tenth of the library's: a key agreement
// costs some twenty times more under the sanitizers than in a release build, and the
// workers' share of the work, not the figures, is what this checks.
class HandshakeFlood : public ServerFixture
{
protected:
    HandshakeFlood() : ServerFixture(4, false)
    {
        const HandshakeLimiter::Settings limits{1, 20, 4096};
        VirtualServer::overrideHandshakeLimitsForTest(&limits);
    }
    ~HandshakeFlood() override { VirtualServer::overrideHandshakeLimitsForTest(nullptr); }
};

TEST_F(HandshakeFlood, TalkKeepsFlowingAndKeyAgreementsStayWithinTheLimits)
{
    auto& f = *this;
    const uint64_t serverID = f.addServer();
    const auto server = f.manager->getServer(serverID);
    const uint16_t port = f.portOf(serverID);
    VoiceClient& talker = f.login(serverID, "Talker");
    VoiceClient& listener = f.login(serverID, "Listener");
    ASSERT_NE(listener.clientID(), 0);
    const HandshakeLimiter& limiter = server->getHandshakeLimiter();
    const HandshakeLimiter::Settings limits = limiter.settings();
    const uint64_t admittedBefore = limiter.admittedCount();

    // Every opening is the same first datagram of a new connection: "clientinitiv" with a real
    // public key, so that each admitted one costs a full key agreement.
    VoiceClient keySource(port);
    const std::string text = "clientinitiv alpha=AAECAwQFBgcICQ== omega=" + keySource.publicKey();
    const Bytes opening = keySource.build(kServerCommandType, Bytes(text.begin(), text.end()));

    std::vector<FloodSocket> flood;
    for (int a = 0; a < kAddresses; ++a)
        for (int i = 0; i < kSocketsPerAddress; ++i)
            flood.push_back({boundSocket(static_cast<uint8_t>(2 + a)), a});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);

    // The talker sends a voice packet every 20 ms from before the flood until after it; the
    // listener stamps each arrival.
    constexpr int kVoicePackets = 100;
    std::vector<Clock::time_point> sentAt(kVoicePackets), receivedAt(kVoicePackets);
    std::vector<int> receivedCount(kVoicePackets, 0);
    std::atomic<bool> talking{true};
    std::thread listening(
        [&]
        {
            int got = 0;
            while (got < kVoicePackets)
            {
                const auto voice = listener.waitForVoice(talking ? 1s : 2s);
                if (!voice)
                {
                    if (!talking)
                        break;
                    continue;
                }
                const auto now = Clock::now();
                const int id = voice->payload[0] << 8 | voice->payload[1];
                if (id < kVoicePackets && receivedCount[id]++ == 0)
                    receivedAt[id] = now;
                ++got;
            }
        });
    const Bytes frame(20, 0x5A);
    Clock::time_point floodStart, floodEnd;
    std::thread talkingThread(
        [&]
        {
            for (int i = 0; i < kVoicePackets; ++i)
            {
                sentAt[i] = Clock::now();
                talker.sendVoice(frame);
                std::this_thread::sleep_until(sentAt[i] + 20ms);
            }
        });

    // The flood starts half a second into the talk and lasts one second.
    std::this_thread::sleep_for(500ms);
    floodStart = Clock::now();
    const size_t perSlice = flood.size() / kFloodSlices + 1;
    for (int slice = 0; slice < kFloodSlices; ++slice)
    {
        const auto sliceStart = Clock::now();
        for (size_t i = slice * perSlice; i < std::min(flood.size(), (slice + 1) * perSlice); ++i)
            (void)::sendto(flood[i].fd, opening.data(), opening.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
        std::this_thread::sleep_until(sliceStart + 20ms);
    }
    talkingThread.join();
    talking = false;
    listening.join();

    // Every opening that the server took up was either admitted or dropped.
    const auto handled = [&] { return limiter.admittedCount() + limiter.droppedCount() - admittedBefore; };
    EXPECT_TRUE(eventually([&] { return handled() >= flood.size(); }, 20s)) << handled();
    floodEnd = Clock::now();

    // The talk: every packet once.
    std::vector<double> delaysMs;
    for (int i = 0; i < kVoicePackets; ++i)
    {
        EXPECT_EQ(receivedCount[i], 1) << "voice packet " << i;
        if (receivedCount[i] == 1)
            delaysMs.push_back(std::chrono::duration<double, std::milli>(receivedAt[i] - sentAt[i]).count());
    }
    // The delays are printed, not checked: speed is the benchmarks' business.
    std::sort(delaysMs.begin(), delaysMs.end());
    ASSERT_FALSE(delaysMs.empty());
    const double p99 = delaysMs[std::min(delaysMs.size() - 1, delaysMs.size() * 99 / 100)];

    // The key agreements: as the server counts them, and as the flood sees them answered.
    const uint64_t admitted = limiter.admittedCount() - admittedBefore;
    const double seconds = std::chrono::duration<double>(floodEnd - floodStart).count();
    EXPECT_LE(admitted, limits.perServerPerSecond * (1.0 + seconds));
    EXPECT_GT(limiter.droppedCount(), 0u);
    ASSERT_TRUE(eventually(
        [&]
        {
            size_t answered = 0;
            for (FloodSocket& s : flood)
            {
                std::array<uint8_t, 2048> buffer{};
                ssize_t n;
                while ((n = ::recv(s.fd, buffer.data(), buffer.size(), 0)) > 0)
                    if (n > 10 && (buffer[10] & 0x0F) == kServerCommandType)
                        s.answered = true;
                answered += s.answered ? 1 : 0;
            }
            return answered == admitted;
        }))
        << "openings answered by the server differ from the admitted count " << admitted;
    std::map<int, int> answeredPerAddress;
    for (const FloodSocket& s : flood)
        answeredPerAddress[s.address] += s.answered ? 1 : 0;
    for (const auto& [address, count] : answeredPerAddress)
        EXPECT_LE(count, limits.perAddressPerSecond * (1.0 + seconds)) << "127.0.0." << address + 2;
    EXPECT_GE(f.logs.count("connection openings over the key exchange rate limit"), 1u);

    std::printf(
        "[ figures  ] %zu openings in %.2f s from %d addresses: %llu key agreements run, %llu dropped;"
        " talker: %zu of %d voice packets delivered, p99 %.2f ms, max %.2f ms\n",
        flood.size(), seconds, kAddresses, static_cast<unsigned long long>(admitted),
        static_cast<unsigned long long>(limiter.droppedCount()), delaysMs.size(), kVoicePackets, p99,
        delaysMs.back());

    // A normal login right after.
    VoiceClient& late = f.login(serverID, "Late");
    EXPECT_NE(late.clientID(), 0);

    for (FloodSocket& s : flood)
        ::close(s.fd);
}

} // namespace
