/*
 * Makes voice test data and measures what comes back. A tone is generated as 16-bit samples,
 * encoded frame by frame, packed into a datagram and parsed by the server's own packet class; the
 * decoder and the power functions then tell whether the tone survived. Codecs 0 to 2 use Speex and
 * codec 3 uses Opus custom, all with 20 ms mono frames. Encoder and decoder carry codec state from
 * frame to frame, so each stream needs its own pair, fed in order.
 */
#include "tests/support/voiceaudio/VoiceAudio.h"

#include "xqjserver/common/EndpointKey.h"
#include "xqjserver/common/IncomingPacket.h"

#include <opus/opus_custom.h>
#include <speex/speex.h>

#include <cmath>
#include <stdexcept>

namespace xqjtest
{

namespace
{

const double kPi = std::acos(-1.0);
constexpr int kCeltFrameBytes = 120; // 48 kbit/s at 50 frames a second

// Writes the high byte first: 0x1234 becomes 0x12, 0x34.
void put16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

} // namespace

// An unknown codec gives 0, which also makes its frame size 0.
uint32_t codecSampleRate(uint8_t codec)
{
    static constexpr uint32_t kRates[4] = {8000, 16000, 32000, 48000};
    return codec < 4 ? kRates[codec] : 0;
}

// A fiftieth of a second: 160, 320, 640 and 960 samples for codecs 0 to 3.
size_t codecFrameSamples(uint8_t codec)
{
    return codecSampleRate(codec) / 50;
}

ToneGenerator::ToneGenerator(double hz, uint32_t rate, double amplitude)
    : m_Hz(hz), m_Rate(rate), m_Amplitude(amplitude)
{
}

// The phase lives on between calls, so frames made one after another join without a jump. fmod
// keeps it within one turn, which saves precision in long runs. The amplitude must not exceed
// 32767, or samples won't fit in 16 bits.
std::vector<int16_t> ToneGenerator::next(size_t samples)
{
    std::vector<int16_t> out(samples);
    for (auto& s : out)
    {
        s = static_cast<int16_t>(std::lround(m_Amplitude * std::sin(m_Phase)));
        m_Phase = std::fmod(m_Phase + 2 * kPi * m_Hz / m_Rate, 2 * kPi);
    }
    return out;
}

struct VoiceEncoder::SpeexState
{
    SpeexBits bits;
};

VoiceEncoder::VoiceEncoder(uint8_t codec) : m_Codec(codec)
{
    if (codec <= 2)
    {
        // The Speex mode numbers 0, 1 and 2 are narrowband, wideband and ultra-wideband, which
        // match the codec numbers and their rates.
        m_Speex = speex_encoder_init(speex_lib_get_mode(codec));
        int quality = 8;
        speex_encoder_ctl(m_Speex, SPEEX_SET_QUALITY, &quality);
        m_Bits = std::make_unique<SpeexState>();
        speex_bits_init(&m_Bits->bits);
        spx_int32_t frame = 0;
        speex_encoder_ctl(m_Speex, SPEEX_GET_FRAME_SIZE, &frame);
        if (static_cast<size_t>(frame) != frameSamples())
            throw std::runtime_error("unexpected Speex frame size");
    }
    else if (codec == 3)
    {
        int error = 0;
        // 960 samples at 48000 Hz are 20 ms, the same length as the Speex frames.
        m_Mode = opus_custom_mode_create(48000, 960, &error);
        m_Celt = m_Mode ? opus_custom_encoder_create(m_Mode, 1, &error) : nullptr;
        if (m_Celt == nullptr)
            throw std::runtime_error("no Opus custom encoder");
    }
    else
        throw std::invalid_argument("no encoder for this codec");
}

VoiceEncoder::~VoiceEncoder()
{
    if (m_Speex != nullptr)
    {
        speex_encoder_destroy(m_Speex);
        speex_bits_destroy(&m_Bits->bits);
    }
    // The encoder works with the mode it was created from, so the mode is destroyed after it.
    if (m_Celt != nullptr)
        opus_custom_encoder_destroy(m_Celt);
    if (m_Mode != nullptr)
        opus_custom_mode_destroy(m_Mode);
}

Bytes VoiceEncoder::encode(const std::vector<int16_t>& frame)
{
    if (frame.size() != frameSamples())
        throw std::invalid_argument("not one 20 ms frame");
    if (m_Speex != nullptr)
    {
        std::vector<spx_int16_t> input(frame.begin(), frame.end()); // the encoder writes into it
        // Without the reset, the bits of this frame would follow those of the one before.
        speex_bits_reset(&m_Bits->bits);
        speex_encode_int(m_Speex, input.data(), &m_Bits->bits);
        Bytes out(static_cast<size_t>(speex_bits_nbytes(&m_Bits->bits)));
        out.resize(static_cast<size_t>(speex_bits_write(&m_Bits->bits, reinterpret_cast<char*>(out.data()),
                                                        static_cast<int>(out.size()))));
        return out;
    }
    Bytes out(kCeltFrameBytes);
    const int n =
        opus_custom_encode(m_Celt, frame.data(), static_cast<int>(frame.size()), out.data(), kCeltFrameBytes);
    if (n <= 0)
        throw std::runtime_error("opus_custom_encode failed");
    // The buffer was sized for the largest allowed frame; n is what the encoder really used.
    out.resize(static_cast<size_t>(n));
    return out;
}

struct ReferenceDecoder::SpeexState
{
    SpeexBits bits;
};

ReferenceDecoder::ReferenceDecoder(uint8_t codec) : m_Codec(codec)
{
    if (codec <= 2)
    {
        m_Speex = speex_decoder_init(speex_lib_get_mode(codec));
        int enhancer = 1;
        speex_decoder_ctl(m_Speex, SPEEX_SET_ENH, &enhancer);
        m_Bits = std::make_unique<SpeexState>();
        speex_bits_init(&m_Bits->bits);
    }
    else
    {
        int error = 0;
        m_Mode = opus_custom_mode_create(48000, 960, &error);
        m_Celt = m_Mode ? opus_custom_decoder_create(m_Mode, 1, &error) : nullptr;
        if (m_Celt == nullptr)
            throw std::runtime_error("no Opus custom decoder");
    }
}

ReferenceDecoder::~ReferenceDecoder()
{
    if (m_Speex != nullptr)
    {
        speex_decoder_destroy(m_Speex);
        speex_bits_destroy(&m_Bits->bits);
    }
    if (m_Celt != nullptr)
        opus_custom_decoder_destroy(m_Celt);
    if (m_Mode != nullptr)
        opus_custom_mode_destroy(m_Mode);
}

std::vector<int16_t> ReferenceDecoder::decode(const Bytes& frame)
{
    std::vector<int16_t> out(codecFrameSamples(m_Codec));
    if (m_Speex != nullptr)
    {
        Bytes copy(frame);
        speex_bits_read_from(&m_Bits->bits, reinterpret_cast<char*>(copy.data()),
                             static_cast<int>(copy.size()));
        speex_decode_int(m_Speex, &m_Bits->bits, out.data());
    }
    else if (opus_custom_decode(m_Celt, frame.data(), static_cast<int>(frame.size()), out.data(), 960) != 960)
        throw std::runtime_error("opus_custom_decode failed");
    return out;
}

Bytes buildVoiceDatagram(const VoiceDatagram& voice)
{
    // A single frame goes without a count byte unless the caller sets one. A value that is set
    // wins over the real number of frames, so a test can send a count that doesn't match.
    const bool countByte = voice.countByte.has_value() || voice.frames.size() > 1;
    // The low bit marks a whisper and the high bits are flags: a whisper with two frames and no
    // trailer gives 0x01 | 0x80 | 0x10 = 0x91.
    uint8_t type = voice.whisper ? 1 : 0;
    type |= 0x80; // unencrypted
    if (countByte)
        type |= 0x10;
    if (voice.trailer)
        type |= 0x40;

    // The fixed part takes 8 + 2 + 2 + 1 + 2 + 1 = 16 bytes. The optional count, whisper targets,
    // frames and trailer follow in that order.
    Bytes out(8, 0); // fake MAC
    put16(out, 0);   // packet id
    put16(out, voice.clientID);
    out.push_back(type);
    put16(out, voice.voicePacketID);
    out.push_back(voice.codec);
    if (countByte)
        out.push_back(voice.countByte.value_or(static_cast<uint8_t>(voice.frames.size())));
    if (voice.whisper)
    {
        out.push_back(0); // no channels
        // The number of clients has one byte, so at most 255 fit.
        out.push_back(static_cast<uint8_t>(voice.whisperClients.size()));
        for (uint16_t id : voice.whisperClients)
            put16(out, id);
    }
    // Frames are joined without lengths between them.
    for (const Bytes& frame : voice.frames)
        out.insert(out.end(), frame.begin(), frame.end());
    if (voice.trailer)
        out.push_back(*voice.trailer);
    return out;
}

// The result of checkVoice is dropped, so the packet is returned whether it passed or not.
std::unique_ptr<xqj::IncomingPacket> receiveVoice(const VoiceDatagram& voice)
{
    const Bytes bytes = buildVoiceDatagram(voice);
    auto packet = xqj::IncomingPacket::fromBytes(bytes.data(), bytes.size(), 0, xqj::EndpointKey{});
    (void)packet->checkVoice();
    return packet;
}

// Goertzel's algorithm: a two-step recurrence gives the power at one frequency without a full
// transform. Dividing by count squared makes results comparable across lengths; a sine of
// amplitude 10000 over whole periods gives about 10000² / 4 = 25,000,000.
double goertzelPower(const int16_t* samples, size_t count, double hz, uint32_t rate)
{
    const double coefficient = 2 * std::cos(2 * kPi * hz / rate);
    double s1 = 0;
    double s2 = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (static_cast<double>(count) * count);
}

double rms(const int16_t* samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return count == 0 ? 0 : std::sqrt(sum / count);
}

// Compares the tone with the octaves above and below, where it would land if played at double or
// half speed. Silence gives false as 0 is not above 0, and so does an empty vector, whose power is
// NaN.
bool toneDominates(const std::vector<int16_t>& samples, double hz, uint32_t rate, double ratio)
{
    const double at = goertzelPower(samples.data(), samples.size(), hz, rate);
    const double above = goertzelPower(samples.data(), samples.size(), hz * 2, rate);
    const double below = goertzelPower(samples.data(), samples.size(), hz / 2, rate);
    return at > ratio * above && at > ratio * below;
}

// An empty vector counts as all zero, so check the size separately where it matters.
bool allZero(const std::vector<int16_t>& samples)
{
    for (int16_t s : samples)
        if (s != 0)
            return false;
    return true;
}

} // namespace xqjtest
