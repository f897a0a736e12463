// The voice output: the decode manager's decoders and streams, and the voice streamer's thread
// handing 20 ms periods of decoded voice and start and stop events to a host that records them.

#include "xqjserver/server/serverlib/VoiceStreamer.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/common/sound/DecodeBase.h"
#include "xqjserver/server/serverlib/DecodeManager.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include "tests/support/voiceaudio/VoiceAudio.h"
#include "tests/xqjserver/common/LogCapture.h"
#include "tests/xqjserver/common/ManualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace
{

using namespace xqjtest;

constexpr uint64_t kServer = 5;
constexpr uint16_t kClient = 7;

struct HostEvent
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

// A host with voice output: every event it gets, in the order it gets them.
class RecordingHost
{
public:
    static ServerLibFunctions functions()
    {
        ServerLibFunctions f{};
        f.onVoiceDataEvent =
            [](uint64_t server, uint16_t client, const int16_t* data, uint32_t size, uint32_t rate)
        {
            record({HostEvent::Voice, server, client, std::vector<int16_t>(data, data + size / 2), rate});
        };
        f.onClientStartTalkingEvent = [](uint64_t server, uint16_t client) {
            record({HostEvent::Start, server, client, {}, 0});
        };
        f.onClientStopTalkingEvent = [](uint64_t server, uint16_t client) {
            record({HostEvent::Stop, server, client, {}, 0});
        };
        return f;
    }
    static void reset()
    {
        std::lock_guard lock(s_Mutex);
        s_Events.clear();
    }
    static std::vector<HostEvent> events()
    {
        std::lock_guard lock(s_Mutex);
        return s_Events;
    }
    static size_t count(HostEvent::Kind kind)
    {
        std::lock_guard lock(s_Mutex);
        return static_cast<size_t>(std::count_if(s_Events.begin(), s_Events.end(),
                                                 [kind](const HostEvent& e) { return e.kind == kind; }));
    }
    // Waits until n events of the kind have come; false after 10 s.
    static bool waitFor(HostEvent::Kind kind, size_t n)
    {
        return waitUntil([&] { return countLocked(kind) >= n; });
    }
    // Waits until the condition on the counts (countLocked) holds; false after 10 s.
    template <typename Condition> static bool waitUntil(Condition condition)
    {
        std::unique_lock lock(s_Mutex);
        return s_Changed.wait_for(lock, std::chrono::seconds(10), condition);
    }
    // With s_Mutex held, inside a waitUntil condition.
    static size_t countLocked(HostEvent::Kind kind)
    {
        return static_cast<size_t>(std::count_if(s_Events.begin(), s_Events.end(),
                                                 [kind](const HostEvent& e) { return e.kind == kind; }));
    }

private:
    static void record(HostEvent event)
    {
        {
            std::lock_guard lock(s_Mutex);
            s_Events.push_back(std::move(event));
        }
        s_Changed.notify_all();
    }
    static inline std::mutex s_Mutex; // guards s_Events
    static inline std::condition_variable s_Changed;
    static inline std::vector<HostEvent> s_Events;
};

std::unique_ptr<xqj::IncomingPacket> voice(uint8_t codec, uint16_t id, std::vector<Bytes> frames,
                                           uint16_t client = kClient, bool whisper = false)
{
    VoiceDatagram datagram;
    datagram.clientID = client;
    datagram.codec = codec;
    datagram.voicePacketID = id;
    datagram.frames = std::move(frames);
    datagram.whisper = whisper;
    if (whisper)
        datagram.whisperClients = {2};
    return receiveVoice(datagram);
}

std::vector<HostEvent> voicePeriods(const std::vector<HostEvent>& events)
{
    std::vector<HostEvent> out;
    for (const auto& e : events)
        if (e.kind == HostEvent::Voice)
            out.push_back(e);
    return out;
}

// The manager as the virtual server manager makes it, on a clock the test moves.
class VoiceOutputTest : public ::testing::Test
{
protected:
    VoiceOutputTest()
    {
        RecordingHost::reset();
        m_Streamer = std::make_unique<xqj::VoiceStreamer>(RecordingHost::functions());
        m_Manager = std::make_unique<xqj::DecodeManager>(m_Streamer.get(), false, true);
        m_Streamer->setDecodeManager(m_Manager.get());
    }
    ~VoiceOutputTest() override
    {
        m_Streamer.reset(); // the streamer goes first: its thread uses the manager
        m_Manager.reset();
    }

    // 20 ms on; waits for the period of each of the streams.
    void tick(size_t streams = 1)
    {
        m_Voices += streams;
        ManualClock::advanceMs(20);
        ASSERT_TRUE(RecordingHost::waitFor(HostEvent::Voice, m_Voices));
    }
    // Ticks until that many streams have stopped; the number of ticks it took. A stream's stop
    // comes after its last period, from the same pass: each tick waits for a period of a stream
    // still playing, or for the stops.
    size_t tickUntilStopped(size_t stops)
    {
        for (size_t n = 1; n <= 50; ++n)
        {
            const size_t before = RecordingHost::count(HostEvent::Voice);
            ManualClock::advanceMs(20);
            EXPECT_TRUE(RecordingHost::waitUntil(
                [&]
                {
                    return RecordingHost::countLocked(HostEvent::Voice) > before ||
                           RecordingHost::countLocked(HostEvent::Stop) >= stops;
                }));
            if (RecordingHost::count(HostEvent::Stop) >= stops)
                return n;
        }
        ADD_FAILURE() << "no stop";
        return 0;
    }

    ManualClock m_Clock;
    std::unique_ptr<xqj::VoiceStreamer> m_Streamer;
    std::unique_ptr<xqj::DecodeManager> m_Manager;
    size_t m_Voices = 0;
};

// Periods from the first that is not all zero (the prebuffer's are), to the stream's end.
size_t periodsAfterPrebuffer(const std::vector<HostEvent>& periods)
{
    size_t silentStart = 0;
    while (silentStart < periods.size() && allZero(periods[silentStart].samples))
        ++silentStart;
    EXPECT_LE(silentStart, 6u);
    return periods.size() - silentStart;
}

TEST_F(VoiceOutputTest, SpurtWithEndMarkerStartsAndStopsOnce)
{
    VoiceEncoder encoder(1);
    ToneGenerator tone(440, 16000);
    for (uint16_t id = 0; id < 25; ++id)
    {
        m_Manager->putVoicePacket(kServer, nullptr, voice(1, id, {encoder.encodeTone(tone)}));
        tick();
    }
    m_Manager->putVoicePacket(kServer, nullptr, voice(1, 25, {}));
    EXPECT_LE(tickUntilStopped(1), 8u);

    const auto events = RecordingHost::events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, HostEvent::Start);
    EXPECT_EQ(events.back().kind, HostEvent::Stop);
    EXPECT_EQ(RecordingHost::count(HostEvent::Start), 1u);
    EXPECT_EQ(RecordingHost::count(HostEvent::Stop), 1u);
    for (const auto& e : events)
    {
        EXPECT_EQ(e.serverID, kServer);
        EXPECT_EQ(e.clientID, kClient);
    }

    const auto periods = voicePeriods(events);
    size_t toned = 0;
    for (const auto& p : periods)
    {
        EXPECT_EQ(p.rate, 16000u);
        EXPECT_EQ(p.samples.size(), 320u);
        toned += toneDominates(p.samples, 440, 16000);
    }
    EXPECT_GE(toned, 23u);
    // Each frame once, then the end marker ends the stream in the period that plays it.
    EXPECT_EQ(periodsAfterPrebuffer(periods), 25u + 1u);
}

TEST_F(VoiceOutputTest, SpurtWithoutEndMarkerStops80msAfterItsLastAudio)
{
    VoiceEncoder encoder(3);
    ToneGenerator tone(1000, 48000);
    for (uint16_t id = 0; id < 20; ++id)
    {
        m_Manager->putVoicePacket(kServer, nullptr, voice(3, id, {encoder.encodeTone(tone)}));
        tick();
    }
    (void)tickUntilStopped(1);
    const auto periods = voicePeriods(RecordingHost::events());
    for (const auto& p : periods)
        EXPECT_EQ(p.samples.size(), 960u);
    // Each frame once, then four concealed periods: 80 ms without audio.
    EXPECT_EQ(periodsAfterPrebuffer(periods), 20u + 4u);
    EXPECT_EQ(RecordingHost::count(HostEvent::Start), 1u);
    EXPECT_EQ(RecordingHost::count(HostEvent::Stop), 1u);

    // The next packet of the client is a new stream.
    m_Manager->putVoicePacket(kServer, nullptr, voice(3, 20, {encoder.encodeTone(tone)}));
    EXPECT_EQ(RecordingHost::count(HostEvent::Start), 2u);
}

TEST_F(VoiceOutputTest, VoiceAndWhisperOfOneClientAreTwoStreams)
{
    VoiceEncoder voiceEncoder(0);
    VoiceEncoder whisperEncoder(0);
    ToneGenerator voiceTone(440, 8000);
    ToneGenerator whisperTone(1000, 8000);
    for (uint16_t id = 0; id < 20; ++id)
    {
        m_Manager->putVoicePacket(kServer, nullptr, voice(0, id, {voiceEncoder.encodeTone(voiceTone)}));
        m_Manager->putVoicePacket(kServer, nullptr,
                                  voice(0, id, {whisperEncoder.encodeTone(whisperTone)}, kClient, true));
        tick(2);
    }
    m_Manager->putVoicePacket(kServer, nullptr, voice(0, 20, {}));
    m_Manager->putVoicePacket(kServer, nullptr, voice(0, 20, {}, kClient, true));
    (void)tickUntilStopped(2);

    const auto events = RecordingHost::events();
    EXPECT_EQ(RecordingHost::count(HostEvent::Start), 2u);
    EXPECT_EQ(RecordingHost::count(HostEvent::Stop), 2u);
    size_t voiceTone440 = 0;
    size_t whisperTone1k = 0;
    for (const auto& e : events)
    {
        EXPECT_EQ(e.clientID, kClient);
        if (e.kind == HostEvent::Voice)
        {
            voiceTone440 += toneDominates(e.samples, 440, 8000);
            whisperTone1k += toneDominates(e.samples, 1000, 8000);
        }
    }
    EXPECT_GE(voiceTone440, 18u);
    EXPECT_GE(whisperTone1k, 18u);
}

// A client talking one packet every 20 ms of the clock the streamer reads, in two spurts: one
// period every 20 ms while it talks and no more, one start and one stop per spurt; the first
// spurt ends with its end marker, the second by its silence.
TEST_F(VoiceOutputTest, PacedSpurtsGiveOnePeriodEveryTwentyMilliseconds)
{
    VoiceEncoder encoder(2);
    ToneGenerator tone(440, 32000);
    uint16_t id = 0;
    for (size_t spurt = 1; spurt <= 2; ++spurt)
    {
        for (int i = 0; i < 40; ++i)
        {
            m_Manager->putVoicePacket(kServer, nullptr, voice(2, id++, {encoder.encodeTone(tone)}));
            tick();
        }
        if (spurt == 1)
            m_Manager->putVoicePacket(kServer, nullptr, voice(2, id++, {}));
        (void)tickUntilStopped(spurt);
        m_Voices = RecordingHost::count(HostEvent::Voice);
    }

    std::vector<HostEvent::Kind> talking;
    std::vector<std::vector<HostEvent>> spurts; // the periods of each
    for (const auto& e : RecordingHost::events())
    {
        if (e.kind != HostEvent::Voice)
            talking.push_back(e.kind);
        if (e.kind == HostEvent::Start)
            spurts.emplace_back();
        else if (e.kind == HostEvent::Voice && !spurts.empty())
            spurts.back().push_back(e);
    }
    EXPECT_EQ(talking, (std::vector<HostEvent::Kind>{HostEvent::Start, HostEvent::Stop, HostEvent::Start,
                                                     HostEvent::Stop}));
    ASSERT_EQ(spurts.size(), 2u);
    // Each packet in one period of its own; the end marker ends the first spurt in the
    // period that plays it, 80 ms of silence the second.
    EXPECT_EQ(periodsAfterPrebuffer(spurts[0]), 40u + 1u);
    EXPECT_EQ(periodsAfterPrebuffer(spurts[1]), 40u + 4u);
    // Each spurt is heard: the tone dominates in nearly every period it was sent for.
    for (const auto& periods : spurts)
        EXPECT_GE(std::count_if(periods.begin(), periods.end(),
                                [](const HostEvent& e) { return toneDominates(e.samples, 440, 32000); }),
                  35);
}

// A fake playback: what the decode manager asks of it.
class RecordingPlayback : public xqj::PlaybackBase
{
public:
    bool addStream(void* target, uint64_t serverID, int32_t streamKey, float level, bool,
                   std::shared_ptr<xqj::DecodeBase> decoder, bool, int32_t value) override
    {
        EXPECT_EQ(target, nullptr);
        EXPECT_EQ(level, 1.0f);
        EXPECT_EQ(value, 100);
        EXPECT_NE(decoder, nullptr);
        streams.push_back({serverID, streamKey});
        return true;
    }
    std::vector<std::pair<uint64_t, int32_t>> streams;
};

TEST(DecodeManagerTest, AStreamPerServerClientAndVoiceKindStartsWithVoiceOnly)
{
    LogCapture log;
    RecordingPlayback playback;
    xqj::DecodeManager manager(&playback, false, true);
    VoiceEncoder encoder(0);
    ToneGenerator tone(440, 8000);

    manager.putVoicePacket(1, nullptr, voice(0, 0, {}));                         // end marker alone
    manager.putVoicePacket(1, nullptr, voice(0, 1, {encoder.encodeTone(tone)})); // stream 1/+7
    manager.putVoicePacket(1, nullptr, voice(0, 2, {encoder.encodeTone(tone)})); // the same stream
    manager.putVoicePacket(1, nullptr, voice(0, 3, {encoder.encodeTone(tone)}, kClient, true)); // 1/-7
    manager.putVoicePacket(2, nullptr, voice(0, 4, {encoder.encodeTone(tone)}));                // 2/+7

    // Voice no decoder can read, from a client without a stream: nothing at all.
    VoiceDatagram codec6;
    codec6.clientID = 9;
    codec6.codec = 6;
    codec6.frames = {Bytes(20, 1)};
    manager.putVoicePacket(1, nullptr, receiveVoice(codec6));
    VoiceDatagram noFrames = codec6;
    noFrames.codec = 0;
    noFrames.countByte = 0;
    manager.putVoicePacket(1, nullptr, receiveVoice(noFrames));

    const std::vector<std::pair<uint64_t, int32_t>> expected{{1, 7}, {1, -7}, {2, 7}};
    EXPECT_EQ(playback.streams, expected);
    EXPECT_EQ(log.count("removing an invalid client."), 0u);
    EXPECT_TRUE(manager.removeDecoder(1, 9, false)); // never made
    EXPECT_EQ(log.count("removing an invalid client."), 1u);
    EXPECT_EQ(log.count("clID = '9'"), 1u);
}

TEST(DecodeManagerTest, ADecoderThatHoldsAudioIsKeptUnlessForced)
{
    LogCapture log;
    RecordingPlayback playback;
    xqj::DecodeManager manager(&playback, false, true);
    VoiceEncoder encoder(3);
    ToneGenerator tone(440, 48000);
    manager.putVoicePacket(1, nullptr, voice(3, 0, {encoder.encodeTone(tone)}));
    EXPECT_FALSE(manager.removeDecoder(1, kClient, false));
    EXPECT_TRUE(manager.removeDecoder(1, kClient, true));
    EXPECT_EQ(log.count("removing an invalid client."), 0u);
    EXPECT_TRUE(manager.removeDecoder(1, kClient, false));
    EXPECT_EQ(log.count("removing an invalid client."), 1u);
    // Removed: the client's next packet starts a new stream.
    manager.putVoicePacket(1, nullptr, voice(3, 1, {encoder.encodeTone(tone)}));
    EXPECT_EQ(playback.streams.size(), 2u);
}

// Workers of their own put the packets of several clients at once, with the streamer playing on
// the real clock (run it under ThreadSanitizer too). A worker held up past the streamer's silence
// by a loaded machine ends its stream early and starts it again with its next packet: so each
// client's voice and whisper streams start at least once, and every stream that starts stops.
TEST(VoiceStreamerRealClockTest, ManyClientsFromSeveralThreads)
{
    RecordingHost::reset();
    auto streamer = std::make_unique<xqj::VoiceStreamer>(RecordingHost::functions());
    auto manager = std::make_unique<xqj::DecodeManager>(streamer.get(), false, true);
    streamer->setDecodeManager(manager.get());

    VoiceEncoder encoder(3);
    ToneGenerator tone(440, 48000);
    std::vector<Bytes> frames;
    for (int i = 0; i < 10; ++i)
        frames.push_back(encoder.encodeTone(tone));

    constexpr uint16_t kClients = 6;
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back(
            [&, w]
            {
                for (uint16_t id = 0; id < 30; ++id)
                    for (uint16_t client = 1; client <= kClients; ++client)
                        if (client % 3 == w)
                            manager->putVoicePacket(
                                kServer, nullptr,
                                voice(3, id, {frames[id % frames.size()]}, client, id % 2 == 1));
            });
    for (auto& worker : workers)
        worker.join();
    for (uint16_t client = 1; client <= kClients; ++client)
    {
        manager->putVoicePacket(kServer, nullptr, voice(3, 30, {}, client));
        manager->putVoicePacket(kServer, nullptr, voice(3, 31, {}, client, true));
    }
    ASSERT_TRUE(RecordingHost::waitUntil(
        []
        {
            const size_t stops = RecordingHost::countLocked(HostEvent::Stop);
            return stops >= 2u * kClients && stops == RecordingHost::countLocked(HostEvent::Start);
        }));
    streamer.reset();
    manager.reset();
    std::map<uint16_t, size_t> starts;
    for (const auto& e : RecordingHost::events())
        if (e.kind == HostEvent::Start)
            ++starts[e.clientID];
    ASSERT_EQ(starts.size(), size_t{kClients});
    for (const auto& [client, count] : starts)
        EXPECT_GE(count, 2u) << "client " << client;
    EXPECT_EQ(RecordingHost::count(HostEvent::Start), RecordingHost::count(HostEvent::Stop));
}

// The manager makes the voice output only for a host with the voice-data callback, and every
// server it starts hands its routed voice to it.
TEST(ManagerVoiceOutputTest, OnlyAHostWithVoiceDataGetsDecodedVoice)
{
    xqj::initCryptoLibrary();
    VoiceEncoder encoder(1);
    ToneGenerator tone(440, 16000);
    for (bool withVoice : {false, true})
    {
        SCOPED_TRACE(withVoice ? "with onVoiceDataEvent" : "without");
        RecordingHost::reset();
        xqj::UDPServer udp(2, nullptr, nullptr);
        ServerLibFunctions functions = RecordingHost::functions();
        if (!withVoice)
            functions.onVoiceDataEvent = nullptr;
        xqj::ErrorCode error = 1;
        auto manager = std::make_unique<xqj::VirtualServerManager>(&udp, functions, error);
        ASSERT_EQ(error, xqj::ERROR_ok);
        xqj::Variables properties;
        xqj::registerVirtualServerVariables(properties);
        uint64_t serverID = 0;
        ASSERT_EQ(manager->addServer(serverID, properties, "127.0.0.1", 0, "", 0), xqj::ERROR_ok);
        const auto server = manager->getServer(serverID);
        ASSERT_NE(server, nullptr);

        for (uint16_t id = 0; id < 10; ++id)
            server->passVoiceToDecodeManager(*voice(1, id, {encoder.encodeTone(tone)}));
        server->passVoiceToDecodeManager(*voice(1, 10, {}));
        if (withVoice)
        {
            // The start on this thread with the first packet; the periods and the stop from the
            // streamer's.
            ASSERT_TRUE(RecordingHost::waitFor(HostEvent::Stop, 1));
            const auto events = RecordingHost::events();
            EXPECT_EQ(events.front().kind, HostEvent::Start);
            EXPECT_EQ(events.front().serverID, serverID);
            EXPECT_EQ(events.front().clientID, kClient);
            // Sent in one burst: the jitter buffer may drop some of what it holds beyond its delay.
            const auto periods = voicePeriods(events);
            EXPECT_GE(std::count_if(periods.begin(), periods.end(),
                                    [](const HostEvent& e) { return toneDominates(e.samples, 440, 16000); }),
                      5);
        }
        manager.reset(); // stops the server, then the streamer before the decode manager
        if (!withVoice)
        {
            EXPECT_TRUE(RecordingHost::events().empty());
        }
    }
}

} // namespace
