/*
 * Encodes tones, wraps the frames in voice packets, feeds them to a Decode and checks the periods
 * it gives back. Most tests run through play(), which puts a packet and then takes periods, as a
 * network thread and a streamer would in turn. talking() then cuts off the prebuffer silence, so
 * that period i of the spurt lines up with frame i. Exact checks compare the samples with an
 * independent decoder fed the same frames; the others look for a dominant tone, the flags of a
 * period or the buffered time. The stale, late and threaded tests call putPacket() and getAudio()
 * directly.
 */
#include "xqjserver/common/sound/Decode.h"

#include "tests/support/voiceaudio/VoiceAudio.h"
#include "tests/xqjserver/common/LogCapture.h"
#include "tests/xqjserver/common/ManualClock.h"
#include "xqjserver/common/IncomingPacket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{

using xqj::Decode;
using xqj::DecodedPeriod;
using namespace xqjtest;

// One encoder and one generator serve all the frames, so the tone's phase and the codec's state
// run on from frame to frame. The frames therefore make one stream and give the expected PCM only
// when decoded in this order.
std::vector<Bytes> toneFrames(uint8_t codec, double hz, size_t count)
{
    VoiceEncoder encoder(codec);
    ToneGenerator tone(hz, codecSampleRate(codec));
    std::vector<Bytes> frames;
    for (size_t i = 0; i < count; ++i)
        frames.push_back(encoder.encodeTone(tone));
    return frames;
}

// What an independent decoder makes of the frames, one vector per frame.
std::vector<std::vector<int16_t>> referencePcm(uint8_t codec, const std::vector<Bytes>& frames)
{
    // A single decoder takes all the frames because each result depends on the frames before it; a
    // fresh one per frame would not match a Decode that plays the stream through.
    ReferenceDecoder reference(codec);
    std::vector<std::vector<int16_t>> pcm;
    for (const Bytes& frame : frames)
        pcm.push_back(reference.decode(frame));
    return pcm;
}

// The datagram goes through receiveVoice(), so the packet reaches Decode in the form the receive
// path gives it. An empty frames list makes the end marker of a talk spurt.
std::unique_ptr<xqj::IncomingPacket> voicePacket(uint8_t codec, uint16_t id, std::vector<Bytes> frames)
{
    VoiceDatagram voice;
    voice.codec = codec;
    voice.voicePacketID = id;
    voice.frames = std::move(frames);
    return receiveVoice(voice);
}

// A client talking at 20 ms and a streamer taking a period every 20 ms: each packet is put,
// then periodsPerPacket periods are taken; then tail more periods.
std::vector<DecodedPeriod> play(Decode& decode, std::vector<std::unique_ptr<xqj::IncomingPacket>> packets,
                                size_t tail, size_t periodsPerPacket = 1)
{
    std::vector<DecodedPeriod> periods;
    for (auto& packet : packets)
    {
        // The packet is moved into the decoder, and each one has to be accepted; a test that
        // expects a refusal calls putPacket() itself.
        EXPECT_TRUE(decode.putPacket(std::move(packet)));
        // periodsPerPacket has to equal the number of frames in a packet, or the buffer would grow
        // or run dry as the stream goes on.
        for (size_t i = 0; i < periodsPerPacket; ++i)
            periods.push_back(decode.getAudio());
    }
    for (size_t i = 0; i < tail; ++i)
        periods.push_back(decode.getAudio());
    return periods;
}

// The periods from the first one that is not silence.
std::vector<DecodedPeriod> talking(const std::vector<DecodedPeriod>& periods, size_t* silentBefore = nullptr)
{
    // Goes by the silence flag and not by the samples. Only the leading run is cut: concealed or
    // ended periods further on stay in the result. If all the periods are silent, the result is
    // empty and silentBefore is the full count.
    size_t first = 0;
    while (first < periods.size() && periods[first].silence)
        ++first;
    if (silentBefore != nullptr)
        *silentBefore = first;
    return {periods.begin() + static_cast<std::ptrdiff_t>(first), periods.end()};
}

// Known gains of the fade curve (units of 1/32768) by curve entry.
const std::vector<std::pair<size_t, int32_t>> kFadeRows = {
    {0, 0},       {1, 1},       {2, 3},       {3, 6},       {4, 9},       {5, 13},      {6, 17},
    {7, 22},      {236, 16036}, {237, 16143}, {238, 16250}, {239, 16357}, {472, 32748}, {473, 32753},
    {474, 32757}, {475, 32761}, {476, 32764}, {477, 32766}, {478, 32767}, {479, 32768}};

// The gain is a fraction of 32768, so 32768 leaves the sample as it is. The product needs 32 bits,
// and the shift rounds down: 10000 at gain 16036 is 160360000 >> 15 = 4893. Negative samples round
// away from zero, which the exact comparisons depend on.
int16_t faded(int16_t sample, int32_t gain)
{
    return static_cast<int16_t>((static_cast<int32_t>(sample) * gain) >> 15);
}

// The parameter is the codec number; rate and frame size are derived from it in the test.
class DecodeCodecTest : public ::testing::TestWithParam<uint8_t>
{
};

// One talk spurt as a client sends it: 25 frames of a 440 Hz tone, then the empty end marker.
TEST_P(DecodeCodecTest, TalkSpurtPlaysTheToneBetweenFadesAndEnds)
{
    const uint8_t codec = GetParam();
    const uint32_t rate = codecSampleRate(codec);
    const size_t frame = codecFrameSamples(codec);
    // The fade curve has 480 entries, one per sample at 48 kHz. Lower rates take every third or
    // sixth entry, so a fade lasts 10 ms at each rate: 480 samples at 48 kHz, 160 at 16 kHz, 80 at
    // 8 kHz.
    const size_t step = rate == 8000 ? 6 : rate == 16000 ? 3 : 1;
    const auto frames = toneFrames(codec, 440, 25);
    const auto reference = referencePcm(codec, frames);

    Decode decode(codec, true, false, true);
    EXPECT_EQ(decode.getSampleRate(), rate);
    EXPECT_EQ(decode.getPeriodSizeInSamples(), frame);
    std::vector<std::unique_ptr<xqj::IncomingPacket>> packets;
    // The frames take ids 100 to 124 and the end marker the next one, 125, so there is no gap that
    // would call for concealment.
    for (size_t i = 0; i < frames.size(); ++i)
        packets.push_back(voicePacket(codec, static_cast<uint16_t>(100 + i), {frames[i]}));
    packets.push_back(voicePacket(codec, 125, {}));
    // 26 packets and 10 tail periods give 36 periods. With the 6 silent ones allowed below, at
    // least 30 remain, enough for the 25 frames and the end period.
    const auto periods = play(decode, std::move(packets), 10);

    for (const DecodedPeriod& period : periods)
    {
        EXPECT_EQ(period.sampleRate, rate);
        ASSERT_EQ(period.samples.size(), frame);
    }
    size_t silentBefore = 0;
    const auto spurt = talking(periods, &silentBefore);
    EXPECT_LE(silentBefore, 6u);
    for (size_t i = 0; i < silentBefore; ++i)
        EXPECT_TRUE(allZero(periods[i].samples)) << "prebuffer period " << i;
    // This has to be an ASSERT, since the loops below index the spurt up to the end period at
    // frames.size().
    ASSERT_GE(spurt.size(), frames.size() + 1);

    // Every frame plays once, in order, exactly as an independent decoder makes it, the first
    // one faded in and the last one faded out towards the end marker.
    for (size_t i = 0; i < frames.size(); ++i)
    {
        const auto& got = spurt[i].samples;
        const auto& want = reference[i];
        const size_t fadeLength = 480 / step;
        const bool first = i == 0;
        const bool last = i + 1 == frames.size();
        for (size_t k = 0; k < frame; ++k)
        {
            // The fade-in is measured from the first sample of the first frame, the fade-out
            // backwards from the last sample of the last frame. The samples in a fade are left to
            // the table check below.
            const bool inFadeIn = first && k < fadeLength;
            const bool inFadeOut = last && frame - 1 - k < fadeLength;
            if (!inFadeIn && !inFadeOut)
            {
                ASSERT_EQ(got[k], want[k]) << "frame " << i << " sample " << k;
            }
        }
        for (const auto& [entry, gain] : kFadeRows)
        {
            // Entries that fall between two samples at this rate are not used. At 8 kHz only
            // entries 0, 6 and 474 remain, which are samples 0, 1 and 79 of the fade.
            if (entry % step != 0)
                continue;
            const size_t k = entry / step;
            if (first)
            {
                EXPECT_EQ(got[k], faded(want[k], gain)) << "fade-in sample " << k;
            }
            if (last)
            {
                // The fade-out is the fade-in mirrored: the same gain applies at the same distance
                // from the frame's end.
                EXPECT_EQ(got[frame - 1 - k], faded(want[frame - 1 - k], gain)) << "fade-out sample " << k;
            }
        }
        EXPECT_FALSE(spurt[i].silence);
    }
    EXPECT_EQ(spurt[0].samples[0], 0);
    EXPECT_EQ(spurt[frames.size() - 1].samples[frame - 1], 0);

    // The tone dominates each talking period at about the input's level (the codecs need a
    // frame or two to settle).
    const double inputRms = kToneAmplitude / std::sqrt(2.0);
    // Frames 2 to 23 are checked: the first two are left out for settling, and the last one
    // because half of it or less is faded out.
    for (size_t i = 2; i + 1 < frames.size(); ++i)
    {
        EXPECT_TRUE(toneDominates(spurt[i].samples, 440, rate)) << "period " << i;
        const double level = rms(spurt[i].samples.data(), frame);
        EXPECT_GT(level, 0.5 * inputRms) << "period " << i;
        EXPECT_LT(level, 1.5 * inputRms) << "period " << i;
    }

    // The end marker ends the stream with a silent period and nothing left.
    const DecodedPeriod& end = spurt[frames.size()];
    EXPECT_TRUE(end.ended);
    EXPECT_TRUE(end.silence);
    EXPECT_TRUE(end.bufferEmpty);
    EXPECT_TRUE(allZero(end.samples));
    EXPECT_EQ(decode.getBufferedTime(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecodeCodecTest, ::testing::Values(0, 1, 2, 3),
                         [](const auto& info) { return "codec" + std::to_string(info.param); });

// The decoded periods of a spurt match the reference from the second frame on; the first only
// differs by its fade-in.
void expectPlaysInOrder(const std::vector<DecodedPeriod>& periods,
                        const std::vector<std::vector<int16_t>>& want)
{
    // The callers send no end marker, so no fade-out is expected and the last frame has to match
    // in full as well.
    const auto spurt = talking(periods);
    ASSERT_GE(spurt.size(), want.size());
    for (size_t i = 1; i < want.size(); ++i)
        ASSERT_EQ(spurt[i].samples, want[i]) << "frame " << i;
}

TEST(DecodeTest, LostPacketsAreConcealedWithoutSilentPeriods)
{
    for (uint8_t codec : {uint8_t{0}, uint8_t{3}})
    {
        SCOPED_TRACE(int(codec));
        const auto frames = toneFrames(codec, 440, 30);
        Decode decode(codec, true, false, true);
        std::vector<std::unique_ptr<xqj::IncomingPacket>> packets;
        // The lost packets leave one single gap, at 12, and one double gap, at 20 and 21. The ids
        // of the others stay as they were, and the missing ids are how the decoder can tell that
        // something was lost.
        for (size_t i = 0; i < frames.size(); ++i)
            if (i != 12 && i != 20 && i != 21)
                packets.push_back(voicePacket(codec, static_cast<uint16_t>(i), {frames[i]}));
        const auto spurt = talking(play(decode, std::move(packets), 8));
        ASSERT_GE(spurt.size(), frames.size());
        size_t concealed = 0;
        // Concealed periods take the places of the lost frames, so the index still matches the
        // frame number. Such a period has the silence flag set although its samples are not zero;
        // exactly three of them means that no frame which arrived was concealed too.
        for (size_t i = 0; i < frames.size(); ++i)
        {
            EXPECT_FALSE(allZero(spurt[i].samples)) << "period " << i;
            concealed += spurt[i].silence;
        }
        EXPECT_EQ(concealed, 3u);
        EXPECT_TRUE(spurt[12].silence);
        EXPECT_GT(rms(spurt[12].samples.data(), spurt[12].samples.size()), 100.0);
    }
}

TEST(DecodeTest, SwappedPacketsPlayInOrder)
{
    // 440 Hz, then 1 kHz from frame 10; frames 9 and 10 arrive the other way round.
    VoiceEncoder encoder(1);
    ToneGenerator tone(440, 16000);
    std::vector<Bytes> frames;
    for (size_t i = 0; i < 20; ++i)
    {
        // The change of pitch makes the order audible: frame 9 still carries 440 Hz and frame 10
        // is the first with 1 kHz.
        if (i == 10)
            tone.setFrequency(1000);
        frames.push_back(encoder.encodeTone(tone));
    }
    Decode decode(1, true, false, true);
    std::vector<std::unique_ptr<xqj::IncomingPacket>> packets;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        // The packets go out as 8, 10, 9, 11. Each frame keeps its own id, so the decoder can
        // restore the order from the ids.
        const size_t sent = i == 9 ? 10 : i == 10 ? 9 : i;
        packets.push_back(voicePacket(1, static_cast<uint16_t>(sent), {frames[sent]}));
    }
    const auto periods = play(decode, std::move(packets), 8);
    expectPlaysInOrder(periods, referencePcm(1, frames));
    const auto spurt = talking(periods);
    // Frames 9 and 11 lie on either side of the swap. Frame 10, where the pitch changes, is left
    // to the exact comparison above.
    EXPECT_TRUE(toneDominates(spurt[9].samples, 440, 16000));
    EXPECT_TRUE(toneDominates(spurt[11].samples, 1000, 16000));
}

TEST(DecodeTest, IdsAcrossTheWrapPlayOn)
{
    const auto frames = toneFrames(2, 1000, 20);
    Decode decode(2, true, false, true);
    std::vector<std::unique_ptr<xqj::IncomingPacket>> packets;
    // The cast wraps the id: frame 9 has 65535 and frame 10 has 0. A decoder that took 0 for an
    // old id would drop the second half of the stream.
    for (size_t i = 0; i < frames.size(); ++i)
        packets.push_back(voicePacket(2, static_cast<uint16_t>(65526 + i), {frames[i]}));
    const auto periods = play(decode, std::move(packets), 6);
    expectPlaysInOrder(periods, referencePcm(2, frames));
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_FALSE(talking(periods)[i].silence) << "frame " << i;
}

TEST(DecodeTest, PacketOfThreeFramesGivesThreePeriods)
{
    const auto frames = toneFrames(0, 440, 24);
    Decode decode(0, true, false, true);
    std::vector<std::unique_ptr<xqj::IncomingPacket>> packets;
    // A packet carries the id of its first frame and the next packet's id is three higher, so ids
    // count frames here, not packets. The frame count has to stay a multiple of three for i + 2 to
    // be in range.
    for (size_t i = 0; i < frames.size(); i += 3)
        packets.push_back(
            voicePacket(0, static_cast<uint16_t>(i), {frames[i], frames[i + 1], frames[i + 2]}));
    const auto periods = play(decode, std::move(packets), 6, 3);
    for (const auto& period : periods)
        EXPECT_EQ(period.samples.size(), 160u);
    expectPlaysInOrder(periods, referencePcm(0, frames));
}

TEST(DecodeTest, WhisperWithTargetListGivesTheSameTone)
{
    const auto frames = toneFrames(3, 1000, 20);
    Decode decode(3, true, false, true);
    std::vector<std::unique_ptr<xqj::IncomingPacket>> packets;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        // The frames are the ones a plain voice packet would carry, so the target list and trailer
        // must not change a single decoded sample.
        VoiceDatagram whisper;
        whisper.codec = 3;
        whisper.voicePacketID = static_cast<uint16_t>(i);
        whisper.frames = {frames[i]};
        whisper.whisper = true;
        whisper.whisperClients = {2, 3};
        whisper.trailer = 7;
        packets.push_back(receiveVoice(whisper));
    }
    const auto periods = play(decode, std::move(packets), 6);
    expectPlaysInOrder(periods, referencePcm(3, frames));
    EXPECT_TRUE(toneDominates(talking(periods)[5].samples, 1000, 48000));
}

TEST(DecodeTest, NarrowbandOnlyDecodesWidebandAt8kHz)
{
    const auto frames = toneFrames(1, 440, 20);
    // The third argument is what limits the output to 8 kHz; the other tests pass false. The codec
    // reported stays 1, only the rate and the period size change. The reference decodes at the
    // codec's own rate, so this test can check the tone but not the samples.
    Decode decode(1, true, true, true);
    EXPECT_EQ(decode.getSampleRate(), 8000u);
    std::vector<std::unique_ptr<xqj::IncomingPacket>> packets;
    for (size_t i = 0; i < frames.size(); ++i)
        packets.push_back(voicePacket(1, static_cast<uint16_t>(i), {frames[i]}));
    const auto spurt = talking(play(decode, std::move(packets), 8));
    ASSERT_GE(spurt.size(), 20u);
    EXPECT_EQ(decode.getCurrentCodec(), 1);
    for (size_t i = 2; i < 19; ++i)
    {
        EXPECT_EQ(spurt[i].sampleRate, 8000u);
        ASSERT_EQ(spurt[i].samples.size(), 160u);
        EXPECT_TRUE(toneDominates(spurt[i].samples, 440, 8000)) << "period " << i;
    }
}

// Voice no decoder can read: a codec above 3, or no frames yet data. The receive path would
// not pass such packets on; a decoder that gets one anyway drops it untouched.
TEST(DecodeTest, UndecodableVoiceIsDroppedWithoutChangingTheStream)
{
    struct Case
    {
        const char* name;
        uint8_t codecByte;
        // When set, the count differs from the single frame the packet is given below.
        std::optional<uint8_t> countByte;
    };
    const Case cases[] = {{"codec 6", 6, std::nullopt}, {"codec 4, 2 frames", 4, 2}, {"0 frames", 0, 0}};
    const auto frames = toneFrames(3, 440, 12);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Decode decode(3, true, false, true);
        std::vector<std::unique_ptr<xqj::IncomingPacket>> packets;
        for (size_t i = 0; i < frames.size(); ++i)
            packets.push_back(voicePacket(3, static_cast<uint16_t>(i), {frames[i]}));
        (void)play(decode, std::move(packets), 0);
        const uint32_t buffered = decode.getBufferedTime();

        VoiceDatagram bad;
        bad.codec = c.codecByte;
        bad.countByte = c.countByte;
        // Id 12 is the next one due after frames 0 to 11, so the refusal comes from the packet's
        // content and not from its place in the stream.
        bad.voicePacketID = 12;
        bad.frames = {Bytes(38, 0x5a)};
        EXPECT_FALSE(decode.putPacket(receiveVoice(bad)));
        EXPECT_EQ(decode.getBufferedTime(), buffered);
        EXPECT_EQ(decode.getCurrentCodec(), 3);
        EXPECT_EQ(decode.getSampleRate(), 48000u);
    }
}

TEST(DecodeTest, DecoderWithoutCodecReportsItsEmptyBuffer)
{
    Decode decode(0, true, false, true);
    // Without a packet, six periods count as prebuffering; the seventh reports the empty buffer.
    // The stream does not count as ended, since no end marker came.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(decode.getAudio().prebuffering);
    const DecodedPeriod period = decode.getAudio();
    EXPECT_TRUE(period.silence);
    EXPECT_TRUE(period.bufferEmpty);
    EXPECT_FALSE(period.ended);
}

TEST(DecodeTest, StaleDecoderRefusesPackets)
{
    ManualClock clock;
    LogCapture log;
    const auto frames = toneFrames(0, 440, 2);
    Decode decode(0, true, false, true);
    // Only taking a period counts as activity. The packet accepted at 4999 ms does not restart the
    // count, so 1 ms later, at 5000 ms, the next one is refused.
    ManualClock::advanceMs(4999);
    EXPECT_TRUE(decode.putPacket(voicePacket(0, 1, {frames[0]})));
    ManualClock::advanceMs(1);
    EXPECT_FALSE(decode.putPacket(voicePacket(0, 2, {frames[1]})));
    EXPECT_EQ(log.count("Stale Decoder detected, terminating it. Was ever active = 0"), 1u);
    EXPECT_EQ(decode.getBufferedTime(), 60u);
    (void)decode.getAudio(); // activity again
    // The refused packet left no trace: the same id is accepted once getAudio() has shown
    // activity.
    EXPECT_TRUE(decode.putPacket(voicePacket(0, 2, {frames[1]})));
}

// A packet that comes after its turn has long been played is freed (the leak checker of the
// sanitizer build sees one that is not).
TEST(DecodeTest, PacketTooLateToPlayIsFreed)
{
    const auto frames = toneFrames(0, 440, 20);
    Decode decode(0, true, false, true);
    std::vector<std::unique_ptr<xqj::IncomingPacket>> packets;
    for (size_t i = 0; i < frames.size(); ++i)
        packets.push_back(voicePacket(0, static_cast<uint16_t>(i), {frames[i]}));
    (void)play(decode, std::move(packets), 0);
    const uint32_t buffered = decode.getBufferedTime();
    // A late packet still gets true, as the decoder has taken it over; that it is not queued shows
    // only in the unchanged buffered time.
    EXPECT_TRUE(decode.putPacket(voicePacket(0, 2, {frames[2]})));
    EXPECT_EQ(decode.getBufferedTime(), buffered);
}

// Worker threads put one client's packets while the streamer takes periods (run it under
// ThreadSanitizer too).
TEST(DecodeTest, PutsFromSeveralThreadsWhileThePeriodsAreTaken)
{
    const auto frames = toneFrames(3, 440, 8);
    Decode decode(3, true, false, true);
    std::atomic<uint32_t> nextID{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back(
            [&]
            {
                for (int i = 0; i < 100; ++i)
                {
                    // The shared counter gives each packet its own id from 0 to 399, but the
                    // threads may put them out of order. The eight frames are reused in turn, so
                    // the sound has no meaning here and is not compared.
                    const uint32_t id = nextID++;
                    EXPECT_TRUE(decode.putPacket(
                        voicePacket(3, static_cast<uint16_t>(id), {frames[id % frames.size()]})));
                }
            });
    std::thread streamer(
        [&]
        {
            size_t voiced = 0;
            // Takes periods without pacing, so getAudio() runs against the puts as often as
            // possible.
            while (!done)
            {
                const DecodedPeriod period = decode.getAudio();
                voiced += !period.silence;
                EXPECT_EQ(period.samples.size(), 960u);
            }
            EXPECT_GT(voiced, 0u);
        });
    for (auto& worker : workers)
        worker.join();
    // The streamer has to be running still, since it is what empties the buffer. Setting done
    // before this wait could stop it with packets left over.
    while (decode.getBufferedTime() > 0)
        std::this_thread::yield();
    done = true;
    streamer.join();
}

} // namespace
