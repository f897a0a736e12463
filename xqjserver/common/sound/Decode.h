#pragma once

#include "xqjserver/common/sound/DecodeBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// The codec libraries' states, kept opaque here.
struct JitterBuffer_;
struct SpeexBits;
struct OpusCustomMode;
struct OpusCustomDecoder;

namespace xqj
{

// Voice that a decoder can take: a checked voice packet of codec 0 to 3 with at least one frame,
// or an empty one (the end marker of a talk spurt).
[[nodiscard]] bool isDecodableVoice(const IncomingPacket& packet);

// The decoder of one talking client and voice kind: a Speex jitter buffer that reorders the
// client's packets, conceals losses and adapts its delay, in front of a Speex (codecs 0 to 2:
// 8, 16 and 32 kHz) or CELT (codec 3: 48 kHz, Opus's custom mode) decoder. Worker threads put
// packets, several at once; the voice streamer's thread takes one 20 ms period at a time.
class Decode : public DecodeBase
{
public:
    static constexpr uint32_t TIMESTAMP_STEP = 60; // jitter-buffer units per packet
    static constexpr uint32_t PREBUFFER_TIME = 300;
    static constexpr uint64_t STALE_AFTER_MS = 5000;
    static constexpr int CELT_SAMPLE_RATE = 48000;
    static constexpr int CELT_FRAME_SIZE = 960;

    // The codec of the client's first packet sets the rates until a packet of another codec is
    // decoded; no codec decoder exists before the first packet comes out of the jitter buffer.
    Decode(int32_t codec, bool jitterTuning, bool narrowbandOnly, bool enhancer);
    ~Decode() override;
    Decode(const Decode&) = delete;
    Decode& operator=(const Decode&) = delete;

    // A packet of several frames is cut into one packet per frame. False (packet dropped) for a
    // stale decoder and for voice no codec here can read.
    bool putPacket(std::unique_ptr<IncomingPacket> packet) override;
    DecodedPeriod getAudio() override;
    void setRemainingSpan(uint32_t span) override;
    // Packets waiting in the jitter buffer × 60.
    [[nodiscard]] uint32_t getBufferedTime() override;
    [[nodiscard]] uint32_t getPrebufferTime() const override { return PREBUFFER_TIME; }
    void setEndOfStream() override;

    [[nodiscard]] uint32_t getSampleRate() const { return m_SampleRate; }
    [[nodiscard]] uint32_t getPeriodSizeInSamples() const { return m_PeriodSizeInSamples; }
    [[nodiscard]] int32_t getCurrentCodec() const { return m_currentCodec; }

private:
    void setCodecParameters(int32_t codec);
    void initCodec(int32_t codec);
    [[nodiscard]] int32_t workingCodec(int32_t codec) const;
    // Puts one packet of at most one frame, with its timestamp, into the jitter buffer.
    bool putSingle(std::unique_ptr<IncomingPacket> packet);
    // Decodes the packet's frames into out; false when CELT refused a frame.
    bool decodeFrames(const IncomingPacket& packet, std::vector<int16_t>& out);
    void conceal(std::vector<int16_t>& out);
    [[nodiscard]] uint32_t activity(const std::vector<int16_t>& samples);
    void fadeIn(std::vector<int16_t>& samples) const;
    void fadeOutFirstFrame(std::vector<int16_t>& samples) const;
    [[nodiscard]] uint32_t fadeStep() const;

    // Set from the codec; read by getAudio (the streamer's thread) only once packets flow.
    uint32_t m_BytesPerFrame = 0;
    uint32_t m_PeriodSizeInSamples = 0;
    uint32_t m_SampleRate = 0;
    int32_t m_currentCodec = -1;

    // Guards the jitter buffer, the end-marker flag, the generation and last id, the ended flag
    // and the last-activity time: worker threads put packets while the streamer plays.
    std::recursive_mutex m_Lock;
    JitterBuffer_* m_JitterBuffer = nullptr;
    bool m_EndMarkerPending = false;
    bool m_Ended = false;
    int32_t m_Generation = -1;
    uint16_t m_LastVoicePacketID = 0;
    uint64_t m_LastActivity = 0;

    // The codec states and counters below belong to getAudio alone.
    void* m_SpeexDecoder = nullptr;
    std::unique_ptr<SpeexBits> m_SpeexBits;
    OpusCustomMode* m_CeltMode = nullptr;
    OpusCustomDecoder* m_CeltDecoder = nullptr;
    std::atomic<bool> m_WasActive{false}; // also read by putPacket's stale-decoder entry
    int32_t m_PrebufferCounter = 0;
    uint64_t m_DecodedPeriods = 0;

    const bool m_JitterTuning;
    const bool m_NarrowbandOnly;
    const bool m_Enhancer;
};

} // namespace xqj
