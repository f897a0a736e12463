/*
 * Turns one talker's voice packets into 20 ms periods of 16-bit samples, hiding lost and reordered
 * packets. putPacket cuts packets into single frames and putSingle stamps each one and hands its
 * ownership to the jitter buffer. getAudio takes one entry back per call, sets up the codec it
 * names, decodes or conceals, and fades the edges of speech. The two sides share the jitter buffer
 * and the end flags under the recursive m_Lock. getAudio has to be called regularly, because
 * putPacket refuses packets after five seconds without a call. The end of speech arrives as an
 * empty packet or through setEndOfStream and is reported once the buffer is empty.
 */
#include "xqjserver/common/sound/Decode.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/PacketFormat.h"

#include <opus/opus_custom.h>
#include <speex/speex.h>
#include <speex/speex_jitter.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "Decode";
constexpr size_t kFadeLength = 480;
// One above the prebuffer limit, so that the counter test in getAudio fails from then on and
// prebuffering happens once per decoder.
constexpr int32_t kPrebufferDone = Decode::PREBUFFER_TIME + 1;

// Gains of a fade in units of 1/32768, rising from 0 to 32768 along a half raised cosine.
// The rows below are fixed; the others follow the curve.
const std::array<int32_t, kFadeLength>& fadeCurve()
{
    // Built on first use and shared by all decoders; the initialisation of a function-local static
    // is thread-safe.
    static const std::array<int32_t, kFadeLength> curve = []
    {
        std::array<int32_t, kFadeLength> gains{};
        const double pi = std::acos(-1.0);
        for (size_t i = 0; i < kFadeLength; ++i)
        {
            // The sine runs from just above 0 to exactly 1 at the last index (479.5 / 479.5), so
            // its square ends at full gain.
            const double s = std::sin(pi / 2 * (static_cast<double>(i) + 0.5) / (kFadeLength - 0.5));
            gains[i] = static_cast<int32_t>(std::lround(32768.0 * s * s));
        }
        constexpr std::array<int32_t, 8> start{0, 1, 3, 6, 9, 13, 17, 22};
        constexpr std::array<int32_t, 4> middle{16036, 16143, 16250, 16357};
        constexpr std::array<int32_t, 8> end{32748, 32753, 32757, 32761, 32764, 32766, 32767, 32768};
        std::copy(start.begin(), start.end(), gains.begin());
        std::copy(middle.begin(), middle.end(), gains.begin() + 236);
        std::copy(end.begin(), end.end(), gains.end() - end.size());
        return gains;
    }();
    return curve;
}

// A gain of 32768 returns the sample unchanged and 0 silences it. The product needs 32 bits:
// -32768 * 32768 is -2^30, which still fits.
int16_t scale(int16_t sample, int32_t gain)
{
    return static_cast<int16_t>((static_cast<int32_t>(sample) * gain) >> 15);
}

// The jitter buffer keeps the packet objects themselves and frees what it drops through this.
void destroyPacket(void* packet)
{
    delete static_cast<IncomingPacket*>(packet);
}

// Compares timestamps across the 32-bit wrap by the sign of their difference: 10 is later than
// 0xFFFFFFF0, since the difference is 26. It holds while the two are less than 2^31 apart.
bool isLaterThan(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) > 0;
}

} // namespace

bool isDecodableVoice(const IncomingPacket& packet)
{
    if (!packet.isCheckedVoice() || packet.getCodec() > CODEC_CELT_MONO)
        return false;
    // An empty packet passes whatever its frame count, because it carries the end of speech; a
    // packet with data needs a frame count that can be divided by.
    return packet.getNumberVoicePackets() > 0 || packet.getVoiceDataSize() == 0;
}

Decode::Decode(int32_t codec, bool jitterTuning, bool narrowbandOnly, bool enhancer)
    : m_LastActivity(getTimeMs()), m_JitterTuning(jitterTuning), m_NarrowbandOnly(narrowbandOnly),
      m_Enhancer(enhancer)
{
    // Sets rate and period size only, so that getAudio can return silence of the right length
    // before any packet has come out; initCodec creates the Speex decoder later.
    setCodecParameters(workingCodec(codec));

    m_JitterBuffer = jitter_buffer_init(static_cast<int>(TIMESTAMP_STEP));
    jitter_buffer_ctl(m_JitterBuffer, JITTER_BUFFER_SET_DESTROY_CALLBACK,
                      reinterpret_cast<void*>(&destroyPacket));
    // The three values replace the library's defaults. Margin and late cost make the buffer prefer
    // more delay over late packets, and the last one caps the tolerated late rate in percent.
    if (m_JitterTuning)
    {
        spx_int32_t margin = 120;
        spx_int32_t lateCost = 120;
        spx_int32_t maxLateRate = 4;
        jitter_buffer_ctl(m_JitterBuffer, JITTER_BUFFER_SET_MARGIN, &margin);
        jitter_buffer_ctl(m_JitterBuffer, JITTER_BUFFER_SET_LATE_COST, &lateCost);
        jitter_buffer_ctl(m_JitterBuffer, JITTER_BUFFER_SET_MAX_LATE_RATE, &maxLateRate);
    }

    m_SpeexBits = std::make_unique<SpeexBits>();
    speex_bits_init(m_SpeexBits.get());

    int error = OPUS_OK;
    m_CeltMode = opus_custom_mode_create(CELT_SAMPLE_RATE, CELT_FRAME_SIZE, &error);
    // A failure here does not stop construction: m_CeltDecoder stays null, initCodec then refuses
    // CELT, and the Speex codecs still work.
    if (m_CeltMode == nullptr)
    {
        logMessage("Failed to initialise Mode", LogLevel_ERROR, kChannel);
        return;
    }
    m_CeltDecoder = opus_custom_decoder_create(m_CeltMode, 1, &error);
    if (m_CeltDecoder == nullptr)
        logMessage("Failed to initialise Mode", LogLevel_ERROR, kChannel);
}

Decode::~Decode()
{
    // Frees the packets it still holds through destroyPacket.
    jitter_buffer_destroy(m_JitterBuffer);
    if (m_SpeexDecoder != nullptr)
        speex_decoder_destroy(m_SpeexDecoder);
    speex_bits_destroy(m_SpeexBits.get());
    // The decoder refers to the mode, so it has to go first.
    if (m_CeltDecoder != nullptr)
        opus_custom_decoder_destroy(m_CeltDecoder);
    if (m_CeltMode != nullptr)
        opus_custom_mode_destroy(m_CeltMode);
}

int32_t Decode::workingCodec(int32_t codec) const
{
    if (m_NarrowbandOnly && (codec == CODEC_SPEEX_WIDEBAND || codec == CODEC_SPEEX_ULTRAWIDEBAND))
        return CODEC_SPEEX_NARROWBAND;
    return codec;
}

void Decode::setCodecParameters(int32_t codec)
{
    struct Parameters
    {
        uint32_t rate, samples;
    };
    // Indexed by codec number; each sample count is 20 ms at its rate, for example 48000 * 0.02 =
    // 960. m_BytesPerFrame is twice that, for 16-bit samples.
    static constexpr std::array<Parameters, 4> kCodecs{
        {{8000, 160}, {16000, 320}, {32000, 640}, {48000, 960}}};
    // An unknown codec gets rate 0 but keeps a frame of 1280 bytes, so silent periods still hold
    // 640 samples.
    if (codec < 0 || codec > CODEC_CELT_MONO)
    {
        logMessage("Invalid codec specified", LogLevel_WARNING, kChannel);
        m_SampleRate = 0;
        m_PeriodSizeInSamples = 0;
        m_BytesPerFrame = 1280;
        return;
    }
    m_SampleRate = kCodecs[codec].rate;
    m_PeriodSizeInSamples = kCodecs[codec].samples;
    m_BytesPerFrame = m_PeriodSizeInSamples * 2;
}

void Decode::initCodec(int32_t codec)
{
    const int32_t working = workingCodec(codec);
    setCodecParameters(working);
    if (m_SpeexDecoder != nullptr)
    {
        speex_decoder_destroy(m_SpeexDecoder);
        m_SpeexDecoder = nullptr;
    }

    if (working >= CODEC_SPEEX_NARROWBAND && working <= CODEC_SPEEX_ULTRAWIDEBAND)
    {
        m_SpeexDecoder = speex_decoder_init(speex_lib_get_mode(working));
        // Keeps the packet's own codec, not the working one. With narrowband only, codec 2 is
        // decoded as 0 but stored as 2; storing 0 would make getAudio see a codec change and
        // rebuild the decoder at every packet.
        m_currentCodec = codec;
        if (m_SpeexDecoder == nullptr)
        {
            logMessage("Failed to initialise speex decoder (are you out of memory?)", LogLevel_ERROR,
                       kChannel);
            // With -1 stored, the next packet differs from the current codec and initCodec is
            // tried again.
            m_currentCodec = -1;
            return;
        }
        spx_int32_t enhancer = m_Enhancer ? 1 : 0;
        speex_decoder_ctl(m_SpeexDecoder, SPEEX_SET_ENH, &enhancer);
        spx_int32_t var = 0;
        speex_decoder_ctl(m_SpeexDecoder, SPEEX_GET_FRAME_SIZE, &var);
        // The decoder writes frames of its own size into buffers measured by
        // m_PeriodSizeInSamples, so the two must agree.
        XQJ_ASSERT(m_PeriodSizeInSamples == static_cast<uint32_t>(var), kChannel);
    }
    else if (working == CODEC_CELT_MONO)
    {
        // The CELT decoder from the constructor is reused with its state; only Speex decoders are
        // rebuilt on a codec change.
        if (m_CeltDecoder != nullptr)
            m_currentCodec = CODEC_CELT_MONO;
        else
        {
            logMessage("CELT codec was not initalised correctly", LogLevel_WARNING, kChannel);
            m_currentCodec = -1;
        }
    }
    else
    {
        logMessage("Invalid codec encountered", LogLevel_WARNING, kChannel);
        m_currentCodec = -1;
    }
}

bool Decode::putPacket(std::unique_ptr<IncomingPacket> packet)
{
    if (!packet)
        return false;
    std::lock_guard lock(m_Lock);
    // Only getAudio renews m_LastActivity, so this measures how long nobody has fetched audio, not
    // how long the client was quiet.
    if (static_cast<uint32_t>(getTimeMs() - m_LastActivity) >= STALE_AFTER_MS)
    {
        logMessage(std::string("Stale Decoder detected, terminating it. Was ever active = ") +
                       (m_WasActive.load() ? "1" : "0"),
                   LogLevel_ERROR, kChannel);
        return false;
    }
    // A codec above 3, or no frames yet data, is nothing any decoder here reads: dropped before
    // it can change the codec or reach a consistency check.
    if (!isDecodableVoice(*packet))
        return false;

    const size_t voiceDataSize = packet->getVoiceDataSize();
    if (m_Ended)
    {
        // Further end markers after the end are accepted but not queued, so they cannot refill an
        // empty buffer.
        if (voiceDataSize == 0)
            return true;
        m_Ended = false; // the client talks again
    }

    const uint32_t frames = packet->getNumberVoicePackets();
    if (frames < 2)
        return putSingle(std::move(packet));

    // One packet per frame, so that the jitter buffer hands out one period at a time.
    const size_t chunk = voiceDataSize / frames;
    // Frames get consecutive ids: a packet with id 10 and three frames becomes 10, 11 and 12,
    // wrapping after 65535. Each piece goes through putPacket again while the lock is held, which
    // is why the mutex is recursive.
    for (uint32_t i = 0; i < frames; ++i)
        putPacket(IncomingPacket::makeLocalVoice(packet->getVoiceData() + i * chunk, chunk,
                                                 static_cast<uint16_t>(packet->getVoicePacketID() + i),
                                                 packet->getCodec()));
    return true;
}

bool Decode::putSingle(std::unique_ptr<IncomingPacket> packet)
{
    // Called under m_Lock. The 16-bit ids become a 32-bit timestamp by counting their wraps.
    const uint16_t id = packet->getVoicePacketID();
    if (m_Generation < 0)
    {
        m_LastVoicePacketID = id;
        m_Generation = 0;
    }
    // The signed 16-bit difference tells newer from late ids across a wrap. After id 65535 in
    // generation 0, id 2 differs by 3 and is smaller, so generation 1 begins and its timestamp is
    // 65538 * 60 = 3932280. If 65534 then arrives, the difference is -4 and the id is larger, so
    // it gets generation 0 and 3932040, without moving the last id.
    const auto difference = static_cast<int16_t>(static_cast<uint16_t>(id - m_LastVoicePacketID));
    uint32_t generation = static_cast<uint32_t>(m_Generation);
    if (difference < 0 && id > m_LastVoicePacketID)
        generation -= 1; // late, from before the last wrap
    else if (difference > 0)
    {
        if (id < m_LastVoicePacketID)
            m_Generation = static_cast<int32_t>(static_cast<uint32_t>(m_Generation) + 1);
        m_LastVoicePacketID = id;
        generation = static_cast<uint32_t>(m_Generation);
    }
    const uint32_t timestamp = ((generation << 16) + id) * TIMESTAMP_STEP;

    // The jitter buffer neither stores nor frees a packet too late to be of any use; it is
    // dropped here instead.
    const auto pointer = static_cast<uint32_t>(jitter_buffer_get_pointer_timestamp(m_JitterBuffer));
    // Drops what lies more than two packets behind playback: at pointer 600 a timestamp of 480 is
    // kept and 420 is dropped. The result is true because the decoder is still in use; the packet
    // is freed on return.
    if (isLaterThan(pointer, timestamp + 2 * TIMESTAMP_STEP))
        return true;

    if (packet->getVoiceDataSize() == 0)
        m_EndMarkerPending = true;
    JitterBufferPacket entry{};
    entry.len = packet->getPacketSize();
    entry.timestamp = timestamp;
    entry.span = TIMESTAMP_STEP;
    // Ownership passes to the jitter buffer, which returns the pointer through jitter_buffer_get
    // or frees it through destroyPacket.
    entry.data = static_cast<char*>(static_cast<void*>(packet.release()));
    jitter_buffer_put(m_JitterBuffer, &entry);
    return true;
}

uint32_t Decode::getBufferedTime()
{
    std::lock_guard lock(m_Lock);
    spx_int32_t count = 0;
    jitter_buffer_ctl(m_JitterBuffer, JITTER_BUFFER_GET_AVAILABLE_COUNT, &count);
    return static_cast<uint32_t>(count) * TIMESTAMP_STEP;
}

void Decode::setRemainingSpan(uint32_t span)
{
    std::lock_guard lock(m_Lock);
    jitter_buffer_remaining_span(m_JitterBuffer, span);
}

// Does not cut off queued packets: getAudio reports the end only when the buffer is empty, and a
// later packet with data clears the flag.
void Decode::setEndOfStream()
{
    std::lock_guard lock(m_Lock);
    m_Ended = true;
}

DecodedPeriod Decode::getAudio()
{
    {
        std::lock_guard lock(m_Lock);
        m_LastActivity = getTimeMs();
    }
    DecodedPeriod period;
    period.frameCount = 1;

    // Up to 300 ms in the jitter buffer before the first packet is taken, at most six periods.
    if (m_JitterTuning)
    {
        // The counter runs 0, 60, up to 300, which gives the six periods; six waiting packets
        // (360) end the wait sooner.
        if (m_PrebufferCounter <= static_cast<int32_t>(PREBUFFER_TIME) && getBufferedTime() <= PREBUFFER_TIME)
        {
            m_PrebufferCounter += TIMESTAMP_STEP;
            period.samples.assign(m_BytesPerFrame / 2, 0);
            period.sampleRate = m_SampleRate;
            period.silence = true;
            period.prebuffering = true;
            return period;
        }
        m_PrebufferCounter = kPrebufferDone;
    }

    JitterBufferPacket entry{};
    std::unique_ptr<IncomingPacket> packet;
    {
        std::lock_guard lock(m_Lock);
        if (jitter_buffer_get(m_JitterBuffer, &entry, TIMESTAMP_STEP, nullptr) == JITTER_BUFFER_OK)
            packet.reset(static_cast<IncomingPacket*>(static_cast<void*>(entry.data)));
        // The packet now belongs to the unique_ptr, and entry is used again for the delay update
        // below, so it must not keep the pointer.
        entry.data = nullptr;
        // The buffer's own clock moves on by the period just taken.
        jitter_buffer_tick(m_JitterBuffer);
    }
    period.bufferEmpty = getBufferedTime() == 0;

    // Nothing has set up a codec yet, so there is no decoder state to conceal from.
    if (!packet && m_currentCodec == -1)
    {
        period.samples.assign(m_BytesPerFrame / 2, 0);
        period.sampleRate = m_SampleRate;
        period.silence = true;
        period.prebuffering = true;
        return period;
    }

    bool decoded = false;
    if (packet)
    {
        if (packet->getCodec() != m_currentCodec)
            initCodec(packet->getCodec());
        period.frameCount = packet->getNumberVoicePackets();
        const size_t voiceDataSize = packet->getVoiceDataSize();
        if (voiceDataSize > 0)
        {
            const size_t numberVoicePackets = period.frameCount;
            XQJ_ASSERT(numberVoicePackets > 0 && voiceDataSize % numberVoicePackets == 0, kChannel);
            period.samples.assign(numberVoicePackets * m_BytesPerFrame / 2, 0);
            decoded = decodeFrames(*packet, period.samples);
            if (!decoded)
            {
                // Discards partly decoded frames; the empty vector makes the concealment below
                // build a single period instead.
                period.samples.clear();
                period.frameCount = 1;
            }
            else if (!m_WasActive.load())
            {
                // Set once and never cleared, so only the first decoded period of this decoder is
                // faded in.
                m_WasActive = true;
                fadeIn(period.samples);
            }
            else
            {
                const bool lastBeforeEnd = [&]
                {
                    std::lock_guard lock(m_Lock);
                    // A buffered time of one step means a single entry is left, taken to be the
                    // end marker, so the current period is the last speech and is faded out.
                    // getBufferedTime locks again inside this lock.
                    if (!m_EndMarkerPending || getBufferedTime() != TIMESTAMP_STEP)
                        return false;
                    m_EndMarkerPending = false;
                    return true;
                }();
                if (lastBeforeEnd)
                    fadeOutFirstFrame(period.samples);
            }
        }
        else
        {
            std::lock_guard lock(m_Lock);
            m_Ended = true;
        }
        packet.reset();
    }

    if (!decoded)
    {
        bool ended = false;
        {
            std::lock_guard lock(m_Lock);
            ended = m_Ended;
        }
        // While packets are still queued after an end mark, the gap is concealed and playback goes
        // on.
        if (ended && period.bufferEmpty)
        {
            period.samples.assign(m_BytesPerFrame / 2, 0);
            period.sampleRate = m_SampleRate;
            period.frameCount = 1;
            period.silence = true;
            period.bufferEmpty = true;
            period.ended = true;
            return period;
        }
        if (period.samples.empty())
            period.samples.assign(m_BytesPerFrame / 2, 0);
        conceal(period.samples);
        period.silence = true;
    }

    // Counts concealed periods too, and before activity reads it, so the warm-up there covers the
    // first four periods.
    ++m_DecodedPeriods;
    if (activity(period.samples) < 30 || !decoded)
    {
        // The delay moves only in quiet or broken periods, where nobody hears it.
        std::lock_guard lock(m_Lock);
        jitter_buffer_update_delay(m_JitterBuffer, &entry, nullptr);
    }
    period.sampleRate = m_SampleRate;
    return period;
}

bool Decode::decodeFrames(const IncomingPacket& packet, std::vector<int16_t>& out)
{
    const uint32_t frames = packet.getNumberVoicePackets();
    // Needs at least one frame, which getAudio checks before the call. Frame i is read at i *
    // chunk and written at i * m_PeriodSizeInSamples.
    const size_t chunk = packet.getVoiceDataSize() / frames;
    const uint8_t* data = packet.getVoiceData();
    const int32_t working = workingCodec(m_currentCodec);
    for (uint32_t i = 0; i < frames; ++i)
    {
        int16_t* slot = out.data() + i * m_PeriodSizeInSamples;
        if (working == CODEC_CELT_MONO && m_CeltDecoder != nullptr)
        {
            const int samples = opus_custom_decode(m_CeltDecoder, data + i * chunk, static_cast<int>(chunk),
                                                   slot, CELT_FRAME_SIZE);
            if (samples != CELT_FRAME_SIZE)
            {
                logMessage("Could not decode CELT sound data, dropping.", LogLevel_WARNING, kChannel);
                return false;
            }
        }
        else if (working >= CODEC_SPEEX_NARROWBAND && working <= CODEC_SPEEX_ULTRAWIDEBAND &&
                 m_SpeexDecoder != nullptr)
        {
            speex_bits_read_from(
                m_SpeexBits.get(),
                const_cast<char*>(static_cast<const char*>(static_cast<const void*>(data + i * chunk))),
                static_cast<int>(chunk));
            speex_decode_int(m_SpeexDecoder, m_SpeexBits.get(), slot);
        }
        else
            return false; // no decoder for it
    }
    return true;
}

// Passing no data tells the codec that a frame was lost, and it extrapolates from its earlier
// output. Without a decoder the buffer stays as given, which is silence.
void Decode::conceal(std::vector<int16_t>& out)
{
    const int32_t working = workingCodec(m_currentCodec);
    if (working == CODEC_CELT_MONO && m_CeltDecoder != nullptr)
    {
        if (out.size() < static_cast<size_t>(CELT_FRAME_SIZE) ||
            opus_custom_decode(m_CeltDecoder, nullptr, 0, out.data(), CELT_FRAME_SIZE) != CELT_FRAME_SIZE)
        {
            logMessage("Could not interpolate CELT sound data, padding silence.", LogLevel_WARNING, kChannel);
            std::fill(out.begin(), out.end(), 0);
        }
    }
    else if (m_SpeexDecoder != nullptr && out.size() >= m_PeriodSizeInSamples)
        speex_decode_int(m_SpeexDecoder, nullptr, out.data());
}

// Returns a loudness figure that getAudio compares with 30. CELT has no such query here, so half
// the mean magnitude stands in: a mean of 50 gives 25 and counts as quiet, 60 gives 30 and does
// not.
uint32_t Decode::activity(const std::vector<int16_t>& samples)
{
    if (workingCodec(m_currentCodec) == CODEC_CELT_MONO)
    {
        // Reports the first periods as loud, so that a decoded one does not move the delay yet.
        if (m_DecodedPeriods < 5)
            return 100;
        uint64_t sum = 0;
        const size_t n = std::min<size_t>(samples.size(), m_PeriodSizeInSamples);
        for (size_t i = 0; i < n; ++i)
            sum += static_cast<uint64_t>(std::abs(static_cast<int32_t>(samples[i])));
        return n == 0 ? 0 : static_cast<uint32_t>(sum / n / 2);
    }
    spx_int32_t value = 0;
    if (m_SpeexDecoder != nullptr)
        speex_decoder_ctl(m_SpeexDecoder, SPEEX_GET_ACTIVITY, &value);
    return static_cast<uint32_t>(value);
}

// Stride through the 480 gains: 80 samples at 8 kHz, 160 at 16 kHz and 480 at 48 kHz all last 10
// ms. At 32 kHz the stride of 1 gives 15 ms.
uint32_t Decode::fadeStep() const
{
    switch (m_SampleRate)
    {
    case 8000:
        return 6;
    case 16000:
        return 3;
    default:
        return 1;
    }
}

void Decode::fadeIn(std::vector<int16_t>& samples) const
{
    const auto& curve = fadeCurve();
    const uint32_t step = fadeStep();
    for (size_t k = 0; k * step < kFadeLength && k < samples.size(); ++k)
        samples[k] = scale(samples[k], curve[k * step]);
}

void Decode::fadeOutFirstFrame(std::vector<int16_t>& samples) const
{
    const auto& curve = fadeCurve();
    const uint32_t step = fadeStep();
    const size_t frame = std::min<size_t>(m_PeriodSizeInSamples, samples.size());
    // Walks back from the frame's end, so the rising curve falls in time: at 16 kHz sample 319
    // gets gain 0 and sample 160 gets curve[477], nearly full.
    for (size_t k = 0; k * step < kFadeLength && k < frame; ++k)
        samples[frame - 1 - k] = scale(samples[frame - 1 - k], curve[k * step]);
}

} // namespace xqj
