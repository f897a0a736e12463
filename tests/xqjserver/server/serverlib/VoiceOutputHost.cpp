// The voice output end to end, as a host meets it: the library started through the shared object
// with the voice-data callback, a virtual server, and the independent voice test client logging in
// and talking Speex at 20 ms a frame. The host hears the tone under that client's id.

#include "xqjserver/server/serverlib/xqjserver_api.h"

#include "tests/support/voiceaudio/VoiceAudio.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

struct Heard
{
    enum Kind
    {
        Start,
        Stop,
        Voice
    } kind;
    uint64_t serverID;
    uint16_t clientID;
    std::vector<int16_t> samples;
    uint32_t rate;
};

std::mutex g_Lock; // guards g_Heard
std::condition_variable g_Changed;
std::vector<Heard> g_Heard;

void hear(Heard heard)
{
    {
        std::lock_guard lock(g_Lock);
        g_Heard.push_back(std::move(heard));
    }
    g_Changed.notify_all();
}

uint16_t freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(VoiceOutputHostTest, HostHearsWhatTheClientSays)
{
    ServerLibFunctions functions{};
    functions.onVoiceDataEvent = [](uint64_t server, uint16_t client, const int16_t* data, uint32_t size,
                                    uint32_t rate) {
        hear({Heard::Voice, server, client, std::vector<int16_t>(data, data + size / 2), rate});
    };
    functions.onClientStartTalkingEvent = [](uint64_t server, uint16_t client) {
        hear({Heard::Start, server, client, {}, 0});
    };
    functions.onClientStopTalkingEvent = [](uint64_t server, uint16_t client) {
        hear({Heard::Stop, server, client, {}, 0});
    };
    ASSERT_EQ(xqjserver_initServerLib(&functions, LogType_NONE, nullptr), XQJSERVER_ERROR_ok);

    uint64_t serverID = 0;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && serverID == 0; ++attempt)
    {
        port = freeUdpPort();
        if (xqjserver_createVirtualServer(port, "127.0.0.1", "Voice output", nullptr, 0, &serverID) != 0)
            serverID = 0; // another process took the port meanwhile
    }
    ASSERT_NE(serverID, 0u);

    uint16_t clientID = 0;
    // The client outlives the library's stop, so that it acknowledges the server's last words.
    xqjtest::VoiceClient client(port);
    {
        ASSERT_TRUE(client.login());
        clientID = client.clientID();
        ASSERT_NE(clientID, 0);

        // One second of 440 Hz, Speex wideband, one frame every 20 ms, then the end marker.
        xqjtest::VoiceEncoder encoder(1);
        xqjtest::ToneGenerator tone(440, 16000);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 50; ++i)
        {
            std::this_thread::sleep_until(next);
            client.sendVoice(encoder.encodeTone(tone), 1);
            next += 20ms;
        }
        client.sendVoice({}, 1);

        std::unique_lock lock(g_Lock);
        ASSERT_TRUE(g_Changed.wait_for(lock, 10s,
                                       []
                                       {
                                           return std::any_of(g_Heard.begin(), g_Heard.end(),
                                                              [](const Heard& h)
                                                              { return h.kind == Heard::Stop; });
                                       }));
    }
    EXPECT_EQ(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok);

    // The routing raises its own talking events as well; the voice output's come with its
    // stream: a start before the first period, a stop after the last.
    std::lock_guard lock(g_Lock);
    size_t periods = 0;
    size_t toned = 0;
    for (const Heard& h : g_Heard)
    {
        EXPECT_EQ(h.serverID, serverID);
        EXPECT_EQ(h.clientID, clientID);
        if (h.kind != Heard::Voice)
            continue;
        ++periods;
        EXPECT_EQ(h.rate, 16000u);
        EXPECT_EQ(h.samples.size(), 320u);
        toned += xqjtest::toneDominates(h.samples, 440, 16000);
    }
    ASSERT_FALSE(g_Heard.empty());
    EXPECT_EQ(g_Heard.front().kind, Heard::Start);
    EXPECT_GE(periods, 50u);
    EXPECT_GE(toned, 45u);
}

} // namespace
