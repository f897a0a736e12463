#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace xqj
{

// The low 4 bits of a datagram's type/flags byte.
enum PacketType : uint8_t
{
    VOICE = 0,
    VOICE_WHISPER = 1,
    COMMAND = 2,
    COMMAND_LOW = 3,
    PING = 4,
    PONG = 5,
    ACK = 6,
    ACK_LOW = 7,
};
constexpr int PACKET_TYPE_COUNT = 8;

// The high 4 bits of the same byte. Commands and voice give 0x40 and 0x10 different meanings.
constexpr uint8_t PACKET_FLAG_UNENCRYPTED = 0x80;   // payload plain, tag field holds the fake MAC
constexpr uint8_t PACKET_FLAG_COMPRESSED = 0x40;    // command: the payload is one compressed block
constexpr uint8_t PACKET_FLAG_VOICE_TRAILER = 0x40; // voice: a trailer byte ends the datagram
constexpr uint8_t PACKET_FLAG_SHORT_WHISPER = 0x20; // client whisper: type/mode/id target form
constexpr uint8_t PACKET_FLAG_FRAGMENT = 0x10;      // command: first or last piece of a split run
constexpr uint8_t PACKET_FLAG_FRAME_COUNT = 0x10;   // voice: a frame-count byte follows the codec
constexpr uint8_t PACKET_TYPE_MASK = 0x0F;
constexpr uint8_t PACKET_FLAG_MASK = 0xF0;

// No datagram the server builds is longer, except a whisper.
constexpr uint32_t PACKET_MTU = 500;

constexpr size_t TAG_LENGTH = 8;
constexpr size_t CLIENT_HEADER_SIZE = 13; // tag, packet id, client id, type/flags
constexpr size_t SERVER_HEADER_SIZE = 11; // tag, packet id, type/flags
constexpr size_t CLIENT_TYPE_OFFSET = 12;
constexpr size_t SERVER_TYPE_OFFSET = 10;

// Traffic statistics are kept per kind; index 3 is their total.
enum StatisticsKind : uint8_t
{
    STATISTICS_SPEECH = 0,
    STATISTICS_KEEPALIVE = 1,
    STATISTICS_CONTROL = 2,
    STATISTICS_TOTAL = 3,
};

enum VoiceCodec : uint8_t
{
    CODEC_SPEEX_NARROWBAND = 0,
    CODEC_SPEEX_WIDEBAND = 1,
    CODEC_SPEEX_ULTRAWIDEBAND = 2,
    CODEC_CELT_MONO = 3,
};
constexpr uint8_t VOICE_NO_TRAILER = 255;

// Only commands are acknowledged, resent and ordered.
[[nodiscard]] constexpr bool isResendingPacketType(uint8_t type)
{
    return type == COMMAND || type == COMMAND_LOW;
}

// The statistics kind of a packet type (0 to 7).
[[nodiscard]] StatisticsKind statisticsKindOf(uint8_t type);

// The size rules a received (or locally built, readable) client datagram must meet before
// any field of it is read. Voice needs the further check below.
[[nodiscard]] bool isValidPacketBytes(const uint8_t* data, size_t size, bool readable);

// Where the fields of a client's VOICE or VOICE_WHISPER datagram lie. Offsets are from the
// start of the datagram and every one of them lies inside it.
struct VoiceLayout
{
    uint16_t voicePacketID = 0;
    uint8_t codec = 0;
    uint8_t codecExtra = 0; // CELT only: the high 5 bits of the frame-count byte
    uint8_t frameCount = 1;
    uint8_t trailer = VOICE_NO_TRAILER;
    bool whisper = false;
    bool shortTargets = false; // whisper only: type, mode and id instead of id lists
    size_t targetsOffset = 0;  // whisper only
    uint8_t channelCount = 0;  // list form
    uint8_t clientCount = 0;   // list form
    uint8_t targetType = 0;    // short form
    uint8_t targetMode = 0;    // short form
    uint64_t targetID = 0;     // short form
    size_t headerSize = 0;     // everything before the voice frames
    size_t dataOffset = 0;
    size_t dataSize = 0; // the voice frames, without headers, targets and trailer byte
};

// The well-formedness check of a client voice datagram (the header and type byte already
// passed isValidPacketBytes): frame count 1 or more and within the codec's limit, frames of
// equal length, a known codec, and room for the targets and the trailer byte. Empty when any
// rule fails; no voice field is read from a datagram that failed it.
[[nodiscard]] std::optional<VoiceLayout> checkClientVoice(const uint8_t* data, size_t size);

} // namespace xqj
