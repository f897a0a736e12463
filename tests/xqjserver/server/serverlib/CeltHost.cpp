// The CELT functions of libxqjserver_win64.so, called as a host calls them: through the shared
// object, with nothing but xqjserver_celt.h. The PCM they give is measured with the Goertzel
// filter.

#include "xqjserver/server/serverlib/xqjserver_celt.h"

#include "tests/support/voiceaudio/VoiceAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using xqjtest::ToneGenerator;

// 960 samples are 20 ms at 48 kHz; 120 bytes per frame then make 48 kbit/s.
constexpr int kFrame = 960;
constexpr int kBytes = 120;

// Owns the pair and destroys both at the end of the test, also when an ASSERT returns early. A
// test that destroys one itself has to set the pointer to null. Pass it by reference, as a copy
// would destroy the same pair twice.
struct Codec
{
    CELTEncoder* encoder = nullptr;
    CELTDecoder* decoder = nullptr;
    ~Codec()
    {
        celt_encoder_destroy(encoder);
        celt_decoder_destroy(decoder);
    }
};

// 30 frames of the tone through the encoder and decoder; the decoded frames from the fourth on.
std::vector<std::vector<int16_t>> roundTrip(Codec& codec, double hz, bool floats)
{
    ToneGenerator tone(hz, 48000);
    std::vector<std::vector<int16_t>> decoded;
    for (int i = 0; i < 30; ++i)
    {
        const std::vector<int16_t> pcm = tone.next(kFrame);
        std::vector<unsigned char> packet(kBytes);
        std::vector<int16_t> out(kFrame);
        if (floats)
        {
            // The float calls work on samples from -1 to 1. Going back, the value is clamped and
            // scaled by 32767, so that 1.0 becomes 32767 and does not overflow int16_t; 0.5
            // becomes 16384 after rounding.
            std::vector<float> in(pcm.begin(), pcm.end());
            for (float& s : in)
                s /= 32768.0f;
            const int bytes = celt_encode_float(codec.encoder, in.data(), kFrame, packet.data(), kBytes);
            EXPECT_GT(bytes, 0);
            std::vector<float> back(kFrame);
            EXPECT_EQ(celt_decode_float(codec.decoder, packet.data(), bytes, back.data(), kFrame), kFrame);
            for (int k = 0; k < kFrame; ++k)
                out[k] = static_cast<int16_t>(std::lround(std::clamp(back[k], -1.0f, 1.0f) * 32767.0f));
        }
        else
        {
            // The encoder returns the bytes it really used, which may be fewer than kBytes, and
            // the decoder has to be given that length.
            const int bytes = celt_encode(codec.encoder, pcm.data(), kFrame, packet.data(), kBytes);
            EXPECT_GT(bytes, 0);
            EXPECT_EQ(celt_decode(codec.decoder, packet.data(), bytes, out.data(), kFrame), kFrame);
        }
        // The first three frames are decoded all the same, as later ones build on their state, but
        // are not returned while the codec settles. That leaves 27 frames to measure.
        if (i >= 3)
            decoded.push_back(out);
    }
    return decoded;
}

void expectTone(const std::vector<std::vector<int16_t>>& frames, double hz)
{
    for (const auto& frame : frames)
    {
        EXPECT_TRUE(xqjtest::toneDominates(frame, hz, 48000));
        const double level = xqjtest::rms(frame.data(), frame.size());
        // The RMS of a sine is about 0.707 of its amplitude, so levels from 0.457 to 0.957 of the
        // amplitude pass.
        EXPECT_NEAR(level, xqjtest::kToneAmplitude / std::sqrt(2.0), 0.25 * xqjtest::kToneAmplitude);
    }
}

TEST(CeltExportsTest, ToneThroughEncodeAndDecode)
{
    for (bool floats : {false, true})
    {
        SCOPED_TRACE(floats ? "float" : "integer");
        Codec codec;
        // Starts at a value that is not CELT_OK, so the first check also shows that the call
        // writes the error.
        int error = -100;
        codec.encoder = celt_encoder_create(48000, 1, &error);
        EXPECT_EQ(error, CELT_OK);
        codec.decoder = celt_decoder_create(48000, 1, &error);
        EXPECT_EQ(error, CELT_OK);
        ASSERT_TRUE(codec.encoder && codec.decoder);
        expectTone(roundTrip(codec, 1000, floats), 1000);
    }
}

// The _init forms in the caller's memory, over a mode of the caller's.
TEST(CeltExportsTest, CustomModeAndInitInCallersMemory)
{
    int error = -100;
    CELTMode* mode = celt_mode_create(48000, 960, &error);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(error, CELT_OK);
    celt_int32 value = 0;
    EXPECT_EQ(celt_mode_info(mode, CELT_GET_SAMPLE_RATE, &value), CELT_OK);
    EXPECT_EQ(value, 48000);
    EXPECT_EQ(celt_mode_info(mode, CELT_GET_LOOKAHEAD, &value), CELT_OK);
    EXPECT_GT(value, 0);
    EXPECT_EQ(celt_mode_info(mode, CELT_GET_BITSTREAM_VERSION, &value), CELT_OK);
    EXPECT_NE(value, 0);
    EXPECT_EQ(celt_mode_info(mode, 1002, &value), CELT_UNIMPLEMENTED);

    // The size has to be positive before it is cast to size_t and used for the allocation below.
    ASSERT_GT(celt_encoder_get_size_custom(mode, 1), 0);
    EXPECT_EQ(celt_encoder_get_size(1), celt_encoder_get_size_custom(mode, 1));
    Codec codec;
    // The memory comes from malloc because the destroy functions release it later, as they do for
    // a codec from the create functions.
    codec.encoder =
        static_cast<CELTEncoder*>(std::malloc(static_cast<size_t>(celt_encoder_get_size_custom(mode, 1))));
    codec.decoder = static_cast<CELTDecoder*>(std::malloc(static_cast<size_t>(celt_decoder_get_size(1))));
    // The init functions return the pointer they were given, so success is the same address and
    // not just a non-null one.
    EXPECT_EQ(celt_encoder_init_custom(codec.encoder, mode, 1, &error), codec.encoder);
    EXPECT_EQ(error, CELT_OK);
    EXPECT_EQ(celt_decoder_init(codec.decoder, 48000, 1, &error), codec.decoder);
    EXPECT_EQ(error, CELT_OK);
    expectTone(roundTrip(codec, 440, false), 440);

    const CELTMode* used = nullptr;
    EXPECT_EQ(celt_encoder_ctl(codec.encoder, CELT_GET_MODE(&used)), CELT_OK);
    EXPECT_EQ(used, mode);
    // The encoder works over the caller's mode, so it goes before the mode does. Clearing the
    // pointer keeps Codec's destructor from destroying it again. The decoder was set up without
    // this mode and can stay until the end.
    celt_encoder_destroy(codec.encoder);
    codec.encoder = nullptr;
    celt_mode_destroy(mode);
}

TEST(CeltExportsTest, DecodeWithoutDataConcealsAFrame)
{
    Codec codec;
    codec.encoder = celt_encoder_create(48000, 1, nullptr);
    // The error pointer is optional: null is passed for both here. The round trip that follows
    // gives the decoder a past signal from which it can fill in the missing frame.
    codec.decoder = celt_decoder_create(48000, 1, nullptr);
    (void)roundTrip(codec, 1000, false);
    std::vector<int16_t> out(kFrame);
    EXPECT_EQ(celt_decode(codec.decoder, nullptr, 0, out.data(), kFrame), kFrame);
    EXPECT_FALSE(xqjtest::allZero(out));
}

TEST(CeltExportsTest, ControlRequests)
{
    Codec codec;
    codec.encoder = celt_encoder_create(48000, 1, nullptr);
    codec.decoder = celt_decoder_create(48000, 1, nullptr);
    ASSERT_TRUE(codec.encoder && codec.decoder);
    EXPECT_EQ(celt_encoder_ctl(codec.encoder, CELT_RESET_STATE), CELT_OK);
    // 32 kbit/s is 80 bytes per 20 ms frame on average, which fits the 120 bytes that roundTrip()
    // offers.
    EXPECT_EQ(celt_encoder_ctl(codec.encoder, CELT_SET_BITRATE(32000)), CELT_OK);
    EXPECT_EQ(celt_encoder_ctl(codec.encoder, CELT_SET_VBR(1)), CELT_OK);
    EXPECT_EQ(celt_encoder_ctl(codec.encoder, CELT_SET_VBR_CONSTRAINT(1)), CELT_OK);
    EXPECT_EQ(celt_encoder_ctl(codec.encoder, CELT_SET_COMPLEXITY(5)), CELT_OK);
    EXPECT_EQ(celt_encoder_ctl(codec.encoder, CELT_SET_PREDICTION(2)), CELT_OK);
    EXPECT_EQ(celt_encoder_ctl(codec.encoder, CELT_SET_PREDICTION(3)), CELT_BAD_ARG);
    // The argument goes through a variable argument list, which converts nothing, so it is cast to
    // the type such requests are read as.
    EXPECT_EQ(celt_encoder_ctl(codec.encoder, 14, (celt_int32)1), CELT_UNIMPLEMENTED);
    EXPECT_EQ(celt_decoder_ctl(codec.decoder, CELT_RESET_STATE), CELT_OK);
    // The bit rate is a matter for the encoder alone; the decoder answers that it does not know
    // the request.
    EXPECT_EQ(celt_decoder_ctl(codec.decoder, CELT_SET_BITRATE(32000)), CELT_UNIMPLEMENTED);
    const CELTMode* mode = nullptr;
    EXPECT_EQ(celt_decoder_ctl(codec.decoder, CELT_GET_MODE(&mode)), CELT_OK);
    celt_int32 rate = 0;
    EXPECT_EQ(celt_mode_info(mode, CELT_GET_SAMPLE_RATE, &rate), CELT_OK);
    EXPECT_EQ(rate, 48000);
    // Still a working pair after the changes: a variable bit rate of 32 kbit/s.
    expectTone(roundTrip(codec, 1000, false), 1000);
}

TEST(CeltExportsTest, RefusedArguments)
{
    int error = 0;
    EXPECT_EQ(celt_encoder_create(44100, 1, &error), nullptr);
    EXPECT_EQ(error, CELT_BAD_ARG);
    // The error is set back before each call. Otherwise CELT_BAD_ARG left over from the last one
    // would hide a call that does not write it.
    error = 0;
    EXPECT_EQ(celt_decoder_create(16000, 1, &error), nullptr);
    EXPECT_EQ(error, CELT_BAD_ARG);
    error = 0;
    EXPECT_EQ(celt_encoder_create(48000, 3, &error), nullptr);
    EXPECT_EQ(error, CELT_BAD_ARG);
    error = 0;
    EXPECT_EQ(celt_mode_create(48000, 1000, &error), nullptr);
    EXPECT_EQ(error, CELT_BAD_ARG);
    // The refused init leaves nothing to destroy, so the vector can own this memory.
    std::vector<unsigned char> memory(static_cast<size_t>(celt_decoder_get_size(1)));
    error = 0;
    EXPECT_EQ(celt_decoder_init(reinterpret_cast<CELTDecoder*>(memory.data()), 32000, 1, &error), nullptr);
    EXPECT_EQ(error, CELT_BAD_ARG);
    EXPECT_EQ(celt_encoder_get_size(0), 0);
    EXPECT_EQ(celt_encode(nullptr, nullptr, kFrame, nullptr, kBytes), CELT_BAD_ARG);
}

TEST(CeltExportsTest, ErrorTexts)
{
    EXPECT_EQ(std::string(celt_strerror(CELT_OK)), "success");
    EXPECT_EQ(std::string(celt_strerror(CELT_BAD_ARG)), "invalid argument");
    EXPECT_EQ(std::string(celt_strerror(CELT_UNIMPLEMENTED)), "request not implemented");
    EXPECT_EQ(std::string(celt_strerror(CELT_ALLOC_FAIL)), "memory allocation failed");
    // Codes without a text of their own, negative or positive, get the same fallback and not a
    // null pointer.
    EXPECT_EQ(std::string(celt_strerror(-8)), "unknown error");
    EXPECT_EQ(std::string(celt_strerror(1)), "unknown error");
}

} // namespace
