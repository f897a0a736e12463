/*
 * The CELT functions that libxqjserver_win64.so exports beside its own: the 24 functions of the
 * CELT 0.11 interface, with its names, signatures, request numbers and error codes. A host that
 * encodes or decodes voice of codec 3 links them from the library. It compiles as C11 and as C++.
 *
 * The codec behind them is the CELT layer of Opus (its custom mode), not CELT 0.11 itself: the
 * bit stream differs from CELT 0.11's, so frames encoded by CELT 0.11 do not decode here, nor
 * the other way round. CELT_GET_BITSTREAM_VERSION tells the two apart.
 *
 * - Modes: celt_mode_create makes a mode of any rate and frame size that the codec supports;
 *   the forms without a mode (celt_encoder_create, celt_decoder_init, ...) use one shared mode
 *   of 48000 Hz and 960 samples and refuse any other rate with CELT_BAD_ARG.
 * - celt_encoder_ctl understands CELT_GET_MODE, CELT_SET_COMPLEXITY, CELT_SET_PREDICTION,
 *   CELT_SET_BITRATE, CELT_RESET_STATE, CELT_SET_VBR_CONSTRAINT and CELT_SET_VBR;
 *   celt_decoder_ctl CELT_GET_MODE and CELT_RESET_STATE. Every other request answers
 *   CELT_UNIMPLEMENTED.
 * - celt_encoder_destroy and celt_decoder_destroy free what a _create function made; memory
 *   handed to an _init function stays the caller's to free.
 * - celt_encode and celt_encode_float answer the number of bytes written, celt_decode and
 *   celt_decode_float the number of samples per channel decoded; a negative value is an error
 *   code. celt_decode with null data conceals a lost frame.
 */
#ifndef XQJSERVER_CELT_H
#define XQJSERVER_CELT_H

#include <stdint.h>

#if defined(__GNUC__)
#define XQJSERVER_CELT_VISIBLE __attribute__((visibility("default")))
#else
#define XQJSERVER_CELT_VISIBLE
#endif
#ifdef __cplusplus
#define XQJSERVER_CELT_EXPORT extern "C" XQJSERVER_CELT_VISIBLE
#else
#define XQJSERVER_CELT_EXPORT XQJSERVER_CELT_VISIBLE
#endif

typedef int16_t celt_int16;
typedef uint16_t celt_uint16;
typedef int32_t celt_int32;
typedef uint32_t celt_uint32;

typedef struct CELTMode CELTMode;
typedef struct CELTEncoder CELTEncoder;
typedef struct CELTDecoder CELTDecoder;

/* Error codes. */
#define CELT_OK 0
#define CELT_BAD_ARG -1
#define CELT_BUFFER_TOO_SMALL -2
#define CELT_INTERNAL_ERROR -3
#define CELT_CORRUPTED_DATA -4
#define CELT_UNIMPLEMENTED -5
#define CELT_INVALID_STATE -6
#define CELT_ALLOC_FAIL -7

/* Requests of celt_encoder_ctl and celt_decoder_ctl; an integer argument is a celt_int32. */
#define CELT_GET_MODE_REQUEST 1
#define CELT_GET_MODE(x) CELT_GET_MODE_REQUEST, (const CELTMode**)(x)
#define CELT_SET_COMPLEXITY_REQUEST 2
#define CELT_SET_COMPLEXITY(x) CELT_SET_COMPLEXITY_REQUEST, (celt_int32)(x)
#define CELT_SET_PREDICTION_REQUEST 4
#define CELT_SET_PREDICTION(x) CELT_SET_PREDICTION_REQUEST, (celt_int32)(x)
#define CELT_SET_BITRATE_REQUEST 6
#define CELT_SET_BITRATE(x) CELT_SET_BITRATE_REQUEST, (celt_int32)(x)
#define CELT_RESET_STATE_REQUEST 8
#define CELT_RESET_STATE CELT_RESET_STATE_REQUEST
#define CELT_SET_VBR_CONSTRAINT_REQUEST 10
#define CELT_SET_VBR_CONSTRAINT(x) CELT_SET_VBR_CONSTRAINT_REQUEST, (celt_int32)(x)
#define CELT_SET_VBR_REQUEST 12
#define CELT_SET_VBR(x) CELT_SET_VBR_REQUEST, (celt_int32)(x)

/* Requests of celt_mode_info. */
#define CELT_GET_LOOKAHEAD 1001
#define CELT_GET_SAMPLE_RATE 1003
#define CELT_GET_BITSTREAM_VERSION 2000

/* Modes. */
XQJSERVER_CELT_EXPORT CELTMode* celt_mode_create(celt_int32 Fs, int frame_size, int* error);
XQJSERVER_CELT_EXPORT void celt_mode_destroy(CELTMode* mode);
XQJSERVER_CELT_EXPORT int celt_mode_info(const CELTMode* mode, int request, celt_int32* value);

/* Encoders. The _init forms build one in memory of the _get_size bytes the caller provides. */
XQJSERVER_CELT_EXPORT int celt_encoder_get_size(int channels);
XQJSERVER_CELT_EXPORT int celt_encoder_get_size_custom(const CELTMode* mode, int channels);
XQJSERVER_CELT_EXPORT CELTEncoder* celt_encoder_create(int sampling_rate, int channels, int* error);
XQJSERVER_CELT_EXPORT CELTEncoder* celt_encoder_create_custom(const CELTMode* mode, int channels, int* error);
XQJSERVER_CELT_EXPORT CELTEncoder* celt_encoder_init(CELTEncoder* st, int sampling_rate, int channels, int* error);
XQJSERVER_CELT_EXPORT CELTEncoder* celt_encoder_init_custom(CELTEncoder* st, const CELTMode* mode, int channels,
                                                            int* error);
XQJSERVER_CELT_EXPORT void celt_encoder_destroy(CELTEncoder* st);
XQJSERVER_CELT_EXPORT int celt_encode_float(CELTEncoder* st, const float* pcm, int frame_size,
                                            unsigned char* compressed, int maxCompressedBytes);
XQJSERVER_CELT_EXPORT int celt_encode(CELTEncoder* st, const celt_int16* pcm, int frame_size,
                                      unsigned char* compressed, int maxCompressedBytes);
XQJSERVER_CELT_EXPORT int celt_encoder_ctl(CELTEncoder* st, int request, ...);

/* Decoders. */
XQJSERVER_CELT_EXPORT int celt_decoder_get_size(int channels);
XQJSERVER_CELT_EXPORT int celt_decoder_get_size_custom(const CELTMode* mode, int channels);
XQJSERVER_CELT_EXPORT CELTDecoder* celt_decoder_create(int sampling_rate, int channels, int* error);
XQJSERVER_CELT_EXPORT CELTDecoder* celt_decoder_create_custom(const CELTMode* mode, int channels, int* error);
XQJSERVER_CELT_EXPORT CELTDecoder* celt_decoder_init(CELTDecoder* st, int sampling_rate, int channels, int* error);
XQJSERVER_CELT_EXPORT CELTDecoder* celt_decoder_init_custom(CELTDecoder* st, const CELTMode* mode, int channels,
                                                            int* error);
XQJSERVER_CELT_EXPORT void celt_decoder_destroy(CELTDecoder* st);
XQJSERVER_CELT_EXPORT int celt_decode_float(CELTDecoder* st, const unsigned char* data, int len, float* pcm,
                                            int frame_size);
XQJSERVER_CELT_EXPORT int celt_decode(CELTDecoder* st, const unsigned char* data, int len, celt_int16* pcm,
                                      int frame_size);
XQJSERVER_CELT_EXPORT int celt_decoder_ctl(CELTDecoder* st, int request, ...);

/* The text of an error code; "unknown error" for any other value. */
XQJSERVER_CELT_EXPORT const char* celt_strerror(int error);

#endif
