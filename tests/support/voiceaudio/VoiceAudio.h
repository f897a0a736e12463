#pragma once

// Real voice for tests of the voice output. Tones are encoded at test time with libspeex (codecs
// 0 to 2) and Opus's custom mode (codec 3), put into voice datagrams as a client lays them out,
// and the decoded PCM is measured with the Goertzel filter.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct OpusCustomMode;
struct OpusCustomEncoder;
struct OpusCustomDecoder;

namespace xqj
{
class IncomingPacket;
}

namespace xqjtest
{

using Bytes = std::vector<uint8_t>;

constexpr double kToneAmplitude = 8000.0;

// The rate and 20 ms frame of a codec: 8, 16, 32 and 48 kHz.
[[nodiscard]] uint32_t codecSampleRate(uint8_t codec);
[[nodiscard]] size_t codecFrameSamples(uint8_t codec);

// A sine tone that goes on where the previous call of the same generator stopped.
class ToneGenerator
{
public:
    ToneGenerator(double hz, uint32_t rate, double amplitude = kToneAmplitude);
    [[nodiscard]] std::vector<int16_t> next(size_t samples);
    void setFrequency(double hz) { m_Hz = hz; }

private:
    double m_Hz;
    uint32_t m_Rate;
    double m_Amplitude;
    double m_Phase = 0;
};

// One codec's encoder: 20 ms frames of 16-bit mono PCM in, one encoded frame out.
class VoiceEncoder
{
public:
    explicit VoiceEncoder(uint8_t codec);
    ~VoiceEncoder();
    VoiceEncoder(const VoiceEncoder&) = delete;
    VoiceEncoder& operator=(const VoiceEncoder&) = delete;

    [[nodiscard]] Bytes encode(const std::vector<int16_t>& frame);
    // The next frame of a tone, encoded.
    [[nodiscard]] Bytes encodeTone(ToneGenerator& tone) { return encode(tone.next(frameSamples())); }
    [[nodiscard]] size_t frameSamples() const { return codecFrameSamples(m_Codec); }
    [[nodiscard]] uint8_t codec() const { return m_Codec; }

private:
    uint8_t m_Codec;
    void* m_Speex = nullptr;
    struct SpeexState;
    std::unique_ptr<SpeexState> m_Bits;
    OpusCustomMode* m_Mode = nullptr;
    OpusCustomEncoder* m_Celt = nullptr;
};

// An independent decoder of the same codec (Speex with its perceptual enhancer, as the voice
// output sets it), to tell what the decoded PCM of a run of frames must be.
class ReferenceDecoder
{
public:
    explicit ReferenceDecoder(uint8_t codec);
    ~ReferenceDecoder();
    ReferenceDecoder(const ReferenceDecoder&) = delete;
    ReferenceDecoder& operator=(const ReferenceDecoder&) = delete;

    [[nodiscard]] std::vector<int16_t> decode(const Bytes& frame);

private:
    uint8_t m_Codec;
    void* m_Speex = nullptr;
    struct SpeexState;
    std::unique_ptr<SpeexState> m_Bits;
    OpusCustomMode* m_Mode = nullptr;
    OpusCustomDecoder* m_Celt = nullptr;
};

// A client's voice datagram, sent unencrypted (flag 0x80, fake MAC left zero).
struct VoiceDatagram
{
    uint16_t clientID = 1;
    uint16_t voicePacketID = 0;
    uint8_t codec = 0;                // the whole codec byte: values above 3 are sent as given
    std::vector<Bytes> frames;        // one or more frames of equal length, or none (end marker)
    std::optional<uint8_t> countByte; // the frame-count byte, when it differs from the frames
    bool whisper = false;             // list form with the client ids below
    std::vector<uint16_t> whisperClients;
    std::optional<uint8_t> trailer;
};
[[nodiscard]] Bytes buildVoiceDatagram(const VoiceDatagram& voice);
// The datagram as the receive path hands it on: unencrypted voice runs the voice check only.
// A packet that fails the check stays unchecked, as the receive path would drop it.
[[nodiscard]] std::unique_ptr<xqj::IncomingPacket> receiveVoice(const VoiceDatagram& voice);

// Tone analysis of a period of decoded PCM.
[[nodiscard]] double goertzelPower(const int16_t* samples, size_t count, double hz, uint32_t rate);
[[nodiscard]] double rms(const int16_t* samples, size_t count);
// The tone at hz is well above the same measure an octave higher and an octave lower.
[[nodiscard]] bool toneDominates(const std::vector<int16_t>& samples, double hz, uint32_t rate,
                                 double ratio = 30.0);
[[nodiscard]] bool allZero(const std::vector<int16_t>& samples);

} // namespace xqjtest
