// The CELT 0.11 interface over Opus's custom mode: a CELT mode is our record of the Opus mode, its
// rate and frame size; an encoder or decoder is a small header followed by the Opus state in one
// block, so that the _init forms work in memory the caller provides.

#include "xqjserver/server/serverlib/xqjserver_celt.h"

// The _init functions of Opus's custom mode are declared only with this.
#define CUSTOM_MODES
#include <opus/opus_custom.h>

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <new>

// A mode made by celt_mode_create owns its Opus mode, and celt_mode_destroy releases both.
// Encoders and decoders keep only a plain pointer to this record, so a mode has to outlive every
// codec made from it.
struct CELTMode
{
    OpusCustomMode* opus;
    celt_int32 sampleRate;
    int frameSize;
    // Samples, worked out once when the mode is made; celt_mode_info just reads it back.
    celt_int32 lookahead;
};

// Only the header: the Opus state begins kStateOffset bytes after its start, in the same block.
// sizeof(CELTEncoder) is therefore never the size to allocate; the size functions below give that.
struct CELTEncoder
{
    const CELTMode* mode;
    int channels;
};

struct CELTDecoder
{
    const CELTMode* mode;
    int channels;
};

namespace
{

// Ours, so that nobody takes this bit stream for CELT 0.11's: "OPUS".
constexpr celt_int32 kBitstreamVersion = 0x4F505553;
constexpr celt_int32 kSharedRate = 48000;
// 960 samples at 48000 Hz are 20 ms per frame.
constexpr int kSharedFrameSize = 960;
// The Opus state follows the header at an offset that keeps it aligned as malloc would.
constexpr size_t kStateOffset = (sizeof(CELTEncoder) + alignof(std::max_align_t) - 1) /
                                alignof(std::max_align_t) * alignof(std::max_align_t);
// The offset is computed from the encoder's header but serves both kinds. A field added to
// CELTDecoder alone could otherwise make its header run into the Opus state.
static_assert(sizeof(CELTDecoder) <= kStateOffset);

// The overlap of the codec's windows for a mode, as Opus's custom mode makes it: the frame is cut
// into up to eight short blocks no longer than 3.3 ms.
celt_int32 lookaheadOf(celt_int32 rate, int frameSize)
{
    // For 960 samples at 48000 Hz, 960 * 75 = 72000 reaches the rate and 960 divides by 16, so the
    // shift is 3 and a short block has 960 >> 3 = 120 samples. For 128 samples at 44100 Hz even
    // 128 * 300 = 38400 falls short, so the frame stays whole and the result is 128.
    int shift = 0;
    if (frameSize * 75 >= rate && frameSize % 16 == 0)
        shift = 3;
    else if (frameSize * 150 >= rate && frameSize % 8 == 0)
        shift = 2;
    else if (frameSize * 300 >= rate && frameSize % 4 == 0)
        shift = 1;
    // The two shifts round the block length down to a multiple of four: 120 stays 120, while 130
    // would become 128.
    return ((frameSize >> shift) >> 2) << 2;
}

// The error pointer is optional in the functions that take one, so every write to it goes through
// here.
void setError(int* error, int code)
{
    if (error != nullptr)
        *error = code;
}

// Opus's error codes have CELT's values.
static_assert(OPUS_OK == CELT_OK && OPUS_BAD_ARG == CELT_BAD_ARG &&
              OPUS_BUFFER_TOO_SMALL == CELT_BUFFER_TOO_SMALL && OPUS_INTERNAL_ERROR == CELT_INTERNAL_ERROR &&
              OPUS_INVALID_PACKET == CELT_CORRUPTED_DATA && OPUS_UNIMPLEMENTED == CELT_UNIMPLEMENTED &&
              OPUS_INVALID_STATE == CELT_INVALID_STATE && OPUS_ALLOC_FAIL == CELT_ALLOC_FAIL);

const CELTMode* sharedMode()
{
    // Made on first use, once even when several threads arrive together, and kept for the life of
    // the process. If creation fails, the null is kept too and there is no second attempt: sizeOf
    // then gives 0 and initIn reports a bad argument.
    static const CELTMode* const mode = []() -> const CELTMode*
    {
        int error = OPUS_OK;
        OpusCustomMode* opus = opus_custom_mode_create(kSharedRate, kSharedFrameSize, &error);
        if (opus == nullptr)
            return nullptr;
        return new (std::nothrow)
            CELTMode{opus, kSharedRate, kSharedFrameSize, lookaheadOf(kSharedRate, kSharedFrameSize)};
    }();
    return mode;
}

bool validChannels(int channels)
{
    return channels == 1 || channels == 2;
}

// Counts in bytes from the start of the block. The offset only preserves the alignment the block
// already has, so memory that a caller provides to an _init function must be aligned as malloc's
// is.
template <typename Codec> unsigned char* stateOf(Codec* st)
{
    return reinterpret_cast<unsigned char*>(st) + kStateOffset;
}

OpusCustomEncoder* opusOf(CELTEncoder* st)
{
    return reinterpret_cast<OpusCustomEncoder*>(stateOf(st));
}

OpusCustomDecoder* opusOf(CELTDecoder* st)
{
    return reinterpret_cast<OpusCustomDecoder*>(stateOf(st));
}

// What differs between an encoder and a decoder when they are sized, set up and made: the Opus
// functions behind them. The CELT functions of both families are built on these.
struct EncoderKind
{
    using Codec = CELTEncoder;
    static int opusSize(const OpusCustomMode* mode, int channels)
    {
        return opus_custom_encoder_get_size(mode, channels);
    }
    // opusOf only computes an address, so it can be used here before the Opus state has been set
    // up.
    static int opusInit(Codec* st, const OpusCustomMode* mode, int channels)
    {
        return opus_custom_encoder_init(opusOf(st), mode, channels);
    }
};

// Has the same member names as EncoderKind, because sizeOf, initIn and create use Codec, opusSize
// and opusInit of whichever kind they are given.
struct DecoderKind
{
    using Codec = CELTDecoder;
    static int opusSize(const OpusCustomMode* mode, int channels)
    {
        return opus_custom_decoder_get_size(mode, channels);
    }
    static int opusInit(Codec* st, const OpusCustomMode* mode, int channels)
    {
        return opus_custom_decoder_init(opusOf(st), mode, channels);
    }
};

template <typename Kind> int sizeOf(const CELTMode* mode, int channels)
{
    // 0 means bad arguments, and create relies on it. The test also covers a shared mode that
    // could not be made, and it has to come before mode->opus is read.
    if (mode == nullptr || !validChannels(channels))
        return 0;
    return static_cast<int>(kStateOffset) + Kind::opusSize(mode->opus, channels);
}

template <typename Kind>
typename Kind::Codec* initIn(typename Kind::Codec* st, const CELTMode* mode, int channels, int* error)
{
    // Arguments are judged before the memory, so a null block together with three channels gives
    // CELT_BAD_ARG, not CELT_ALLOC_FAIL.
    if (!validChannels(channels) || mode == nullptr)
    {
        setError(error, CELT_BAD_ARG);
        return nullptr;
    }
    // create passes its malloc result on untested; this branch is what turns a failed allocation
    // into CELT_ALLOC_FAIL.
    if (st == nullptr)
    {
        setError(error, CELT_ALLOC_FAIL);
        return nullptr;
    }
    st->mode = mode;
    st->channels = channels;
    const int result = Kind::opusInit(st, mode->opus, channels);
    // Written on success as well, so the caller's error variable never keeps an older value. When
    // Opus refuses, the result is null but the block still belongs to the caller.
    setError(error, result);
    return result == OPUS_OK ? st : nullptr;
}

template <typename Kind> typename Kind::Codec* create(const CELTMode* mode, int channels, int* error)
{
    const int size = sizeOf<Kind>(mode, channels);
    // Has to be caught before malloc, which may answer a request for 0 bytes with a pointer that
    // is not null.
    if (size == 0)
    {
        setError(error, CELT_BAD_ARG);
        return nullptr;
    }
    auto* st = static_cast<typename Kind::Codec*>(std::malloc(static_cast<size_t>(size)));
    if (initIn<Kind>(st, mode, channels, error) == nullptr)
    {
        // initIn has already set the error. st may be null here, which free accepts.
        std::free(st);
        return nullptr;
    }
    return st;
}

// The forms without a mode take the shared 48 kHz mode, and only its rate.
bool isSharedRate(int samplingRate, int* error)
{
    // A rate of 44100, for instance, gets CELT_BAD_ARG. On a match the error is left alone, since
    // initIn or create writes it afterwards.
    if (samplingRate == kSharedRate)
        return true;
    setError(error, CELT_BAD_ARG);
    return false;
}

// The one request both families answer alike.
int getMode(const CELTMode* own, va_list ap)
{
    // The list must still stand at its first argument, and that argument must be the address of a
    // const CELTMode pointer. Ending the list stays with the caller.
    const CELTMode** mode = va_arg(ap, const CELTMode**);
    if (mode == nullptr)
        return CELT_BAD_ARG;
    *mode = own;
    return CELT_OK;
}

} // namespace

extern "C"
{

    CELTMode* celt_mode_create(celt_int32 Fs, int frame_size, int* error)
    {
        int opusError = OPUS_OK;
        OpusCustomMode* opus = opus_custom_mode_create(Fs, frame_size, &opusError);
        if (opus == nullptr)
        {
            // Keeps a null result from ever being paired with CELT_OK.
            setError(error, opusError == OPUS_OK ? CELT_BAD_ARG : opusError);
            return nullptr;
        }
        // lookaheadOf runs only on a rate and frame size that Opus has accepted.
        auto* mode = new (std::nothrow) CELTMode{opus, Fs, frame_size, lookaheadOf(Fs, frame_size)};
        if (mode == nullptr)
        {
            // No record owns the Opus mode yet, so it has to be released here.
            opus_custom_mode_destroy(opus);
            setError(error, CELT_ALLOC_FAIL);
            return nullptr;
        }
        setError(error, CELT_OK);
        return mode;
    }

    void celt_mode_destroy(CELTMode* mode)
    {
        // A caller can get hold of the shared mode through CELT_GET_MODE_REQUEST on a codec made
        // without a mode. Destroying it would break every other codec that uses it, so the call is
        // ignored.
        if (mode == nullptr || mode == sharedMode())
            return;
        opus_custom_mode_destroy(mode->opus);
        delete mode;
    }

    int celt_mode_info(const CELTMode* mode, int request, celt_int32* value)
    {
        // On any failure, here or for an unknown request, the value is left as it was.
        if (mode == nullptr || value == nullptr)
            return CELT_BAD_ARG;
        switch (request)
        {
        case CELT_GET_LOOKAHEAD:
            *value = mode->lookahead;
            return CELT_OK;
        case CELT_GET_SAMPLE_RATE:
            *value = mode->sampleRate;
            return CELT_OK;
        case CELT_GET_BITSTREAM_VERSION:
            *value = kBitstreamVersion;
            return CELT_OK;
        default:
            return CELT_UNIMPLEMENTED;
        }
    }

    // ---- Encoders

    int celt_encoder_get_size_custom(const CELTMode* mode, int channels)
    {
        return sizeOf<EncoderKind>(mode, channels);
    }

    // The size of the block that celt_encoder_init needs; 0 for a channel count other than 1 or 2,
    // or when there is no shared mode.
    int celt_encoder_get_size(int channels)
    {
        return sizeOf<EncoderKind>(sharedMode(), channels);
    }

    // Works in the caller's memory and allocates nothing itself, so releasing the block remains
    // the caller's task.
    CELTEncoder* celt_encoder_init_custom(CELTEncoder* st, const CELTMode* mode, int channels, int* error)
    {
        return initIn<EncoderKind>(st, mode, channels, error);
    }

    CELTEncoder* celt_encoder_init(CELTEncoder* st, int sampling_rate, int channels, int* error)
    {
        if (!isSharedRate(sampling_rate, error))
            return nullptr;
        return initIn<EncoderKind>(st, sharedMode(), channels, error);
    }

    CELTEncoder* celt_encoder_create_custom(const CELTMode* mode, int channels, int* error)
    {
        return create<EncoderKind>(mode, channels, error);
    }

    CELTEncoder* celt_encoder_create(int sampling_rate, int channels, int* error)
    {
        if (!isSharedRate(sampling_rate, error))
            return nullptr;
        return create<EncoderKind>(sharedMode(), channels, error);
    }

    void celt_encoder_destroy(CELTEncoder* st)
    {
        // Header and Opus state are one malloc block, so a single free releases both, and null is
        // accepted. The mode is not touched. A block set up by an _init function belongs here only
        // if it came from malloc.
        std::free(st);
    }

    int celt_encode_float(CELTEncoder* st, const float* pcm, int frame_size, unsigned char* compressed,
                          int maxCompressedBytes)
    {
        if (st == nullptr || pcm == nullptr || compressed == nullptr)
            return CELT_BAD_ARG;
        // The result goes back untranslated: the length of the packet in bytes, or a negative
        // code, which the assertion above shows to be the same number in CELT.
        return opus_custom_encode_float(opusOf(st), pcm, frame_size, compressed, maxCompressedBytes);
    }

    int celt_encode(CELTEncoder* st, const celt_int16* pcm, int frame_size, unsigned char* compressed,
                    int maxCompressedBytes)
    {
        if (st == nullptr || pcm == nullptr || compressed == nullptr)
            return CELT_BAD_ARG;
        return opus_custom_encode(opusOf(st), pcm, frame_size, compressed, maxCompressedBytes);
    }

    int celt_encoder_ctl(CELTEncoder* st, int request, ...)
    {
        if (st == nullptr)
            return CELT_BAD_ARG;
        // Opus's own number for CELT's prediction control (0 independent frames, 1 short-term,
        // 2 long-term prediction), which its public headers leave out.
        constexpr int kOpusCeltSetPrediction = 10002;
        va_list ap;
        va_start(ap, request);
        // Stands for every request that neither switch knows.
        int result = CELT_UNIMPLEMENTED;
        // The integer argument of the setters, read once: Opus's request macros name theirs twice.
        opus_int32 value = 0;
        // Only the setters carry an integer. The mode request carries a pointer, which must stay
        // unread for getMode, and the reset carries nothing. A new setter has to be listed in both
        // switches: in the second alone it would always pass 0 to Opus.
        switch (request)
        {
        case CELT_SET_COMPLEXITY_REQUEST:
        case CELT_SET_PREDICTION_REQUEST:
        case CELT_SET_BITRATE_REQUEST:
        case CELT_SET_VBR_CONSTRAINT_REQUEST:
        case CELT_SET_VBR_REQUEST:
            value = va_arg(ap, celt_int32);
            break;
        default:
            break;
        }
        switch (request)
        {
        case CELT_GET_MODE_REQUEST:
            result = getMode(st->mode, ap);
            break;
        case CELT_SET_COMPLEXITY_REQUEST:
            result = opus_custom_encoder_ctl(opusOf(st), OPUS_SET_COMPLEXITY(value));
            break;
        case CELT_SET_PREDICTION_REQUEST:
            // Sent as a bare number and value, without a request macro; value already has the
            // opus_int32 type that Opus reads from its argument list.
            result = opus_custom_encoder_ctl(opusOf(st), kOpusCeltSetPrediction, value);
            break;
        case CELT_SET_BITRATE_REQUEST:
            result = opus_custom_encoder_ctl(opusOf(st), OPUS_SET_BITRATE(value));
            break;
        case CELT_RESET_STATE_REQUEST:
            result = opus_custom_encoder_ctl(opusOf(st), OPUS_RESET_STATE);
            break;
        case CELT_SET_VBR_CONSTRAINT_REQUEST:
            result = opus_custom_encoder_ctl(opusOf(st), OPUS_SET_VBR_CONSTRAINT(value));
            break;
        case CELT_SET_VBR_REQUEST:
            result = opus_custom_encoder_ctl(opusOf(st), OPUS_SET_VBR(value));
            break;
        default:
            break;
        }
        // Every case leaves by break so that this is reached; a return inside the switches would
        // skip it.
        va_end(ap);
        return result;
    }

    // ---- Decoders

    int celt_decoder_get_size_custom(const CELTMode* mode, int channels)
    {
        return sizeOf<DecoderKind>(mode, channels);
    }

    int celt_decoder_get_size(int channels)
    {
        return sizeOf<DecoderKind>(sharedMode(), channels);
    }

    CELTDecoder* celt_decoder_init_custom(CELTDecoder* st, const CELTMode* mode, int channels, int* error)
    {
        return initIn<DecoderKind>(st, mode, channels, error);
    }

    CELTDecoder* celt_decoder_init(CELTDecoder* st, int sampling_rate, int channels, int* error)
    {
        if (!isSharedRate(sampling_rate, error))
            return nullptr;
        return initIn<DecoderKind>(st, sharedMode(), channels, error);
    }

    CELTDecoder* celt_decoder_create_custom(const CELTMode* mode, int channels, int* error)
    {
        return create<DecoderKind>(mode, channels, error);
    }

    CELTDecoder* celt_decoder_create(int sampling_rate, int channels, int* error)
    {
        if (!isSharedRate(sampling_rate, error))
            return nullptr;
        return create<DecoderKind>(sharedMode(), channels, error);
    }

    void celt_decoder_destroy(CELTDecoder* st)
    {
        std::free(st);
    }

    int celt_decode_float(CELTDecoder* st, const unsigned char* data, int len, float* pcm, int frame_size)
    {
        // data is not tested, because null is a valid input here: it stands for a lost packet.
        if (st == nullptr || pcm == nullptr)
            return CELT_BAD_ARG;
        // Without data the length is forced to 0, whatever the caller passed, and Opus then fills
        // the frame by concealment instead of judging a meaningless length.
        return opus_custom_decode_float(opusOf(st), data, data == nullptr ? 0 : len, pcm, frame_size);
    }

    int celt_decode(CELTDecoder* st, const unsigned char* data, int len, celt_int16* pcm, int frame_size)
    {
        if (st == nullptr || pcm == nullptr)
            return CELT_BAD_ARG;
        return opus_custom_decode(opusOf(st), data, data == nullptr ? 0 : len, pcm, frame_size);
    }

    int celt_decoder_ctl(CELTDecoder* st, int request, ...)
    {
        if (st == nullptr)
            return CELT_BAD_ARG;
        va_list ap;
        va_start(ap, request);
        int result = CELT_UNIMPLEMENTED;
        // No request handled here takes an integer, so nothing is read ahead as in the encoder's
        // version. The encoder's setters end as CELT_UNIMPLEMENTED.
        switch (request)
        {
        case CELT_GET_MODE_REQUEST:
            result = getMode(st->mode, ap);
            break;
        case CELT_RESET_STATE_REQUEST:
            result = opus_custom_decoder_ctl(opusOf(st), OPUS_RESET_STATE);
            break;
        default:
            break;
        }
        va_end(ap);
        return result;
    }

    const char* celt_strerror(int error)
    {
        // Indexed by the negated code, so the order is fixed by the error values:
        // CELT_CORRUPTED_DATA is -4 and finds "corrupted stream" at index 4.
        static const char* const kTexts[] = {
            "success",          "invalid argument",        "buffer too small", "internal error",
            "corrupted stream", "request not implemented", "invalid state",    "memory allocation failed"};
        // Keeps the index between 0 and 7. Positive values, such as a packet length from the
        // encode functions, are not errors and have no text.
        if (error > 0 || error < CELT_ALLOC_FAIL)
            return "unknown error";
        return kTexts[-error];
    }

} // extern "C"
