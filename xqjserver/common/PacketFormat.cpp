/*
 * Maps packet types to statistics kinds and checks client datagrams by size and structure.
 * isValidPacketBytes looks only at the size and the type byte, which stay readable under
 * encryption. checkClientVoice reads the payload, so an encrypted datagram must be decrypted
 * first; it works from front to back, checks the size before each further part is read, and
 * returns the offsets it found.
 */
#include "xqjserver/common/PacketFormat.h"

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/Log.h"

namespace xqj
{

namespace
{

// Indexed by PacketType, so the order must follow that enum.
constexpr StatisticsKind kKindOfType[PACKET_TYPE_COUNT] = {
    STATISTICS_SPEECH,    STATISTICS_SPEECH,    STATISTICS_CONTROL, STATISTICS_CONTROL,
    STATISTICS_KEEPALIVE, STATISTICS_KEEPALIVE, STATISTICS_CONTROL, STATISTICS_CONTROL,
};

// The most frames one datagram may carry, per codec.
constexpr uint8_t kMaxFrames[4] = {80, 48, 43, 6};

constexpr size_t kVoiceHeaderSize = 16;      // header, voice packet id, codec
constexpr size_t kShortTargetsSize = 10;     // type, mode, 64-bit id
constexpr size_t kMinCompressedCommand = 22; // header and a block of the 9-byte minimum

} // namespace

StatisticsKind statisticsKindOf(uint8_t type)
{
    XQJ_ASSERT(type < PACKET_TYPE_COUNT, "PktHandler");
    return kKindOfType[type];
}

bool isValidPacketBytes(const uint8_t* data, size_t size, bool readable)
{
    if (size < CLIENT_HEADER_SIZE)
        return false;
    const uint8_t typeByte = data[CLIENT_TYPE_OFFSET];
    const uint8_t type = typeByte & PACKET_TYPE_MASK;
    if (size > PACKET_MTU && !readable && type != VOICE_WHISPER)
        return false;
    switch (type)
    {
    case VOICE:
        return size >= kVoiceHeaderSize;
    case VOICE_WHISPER:
        return size >= 20;
    case COMMAND:
    case COMMAND_LOW:
        return size > CLIENT_HEADER_SIZE &&
               (!(typeByte & PACKET_FLAG_COMPRESSED) || size >= kMinCompressedCommand);
    case PING:
        return size <= 15;
    case PONG:
    case ACK:
    case ACK_LOW:
        // The 13 header bytes and the 16-bit packet id that PacketHandler::receivePacket reads
        // right behind them without another size check.
        return size == 15;
    default:
        return false;
    }
}

std::optional<VoiceLayout> checkClientVoice(const uint8_t* data, size_t size)
{
    if (size < CLIENT_HEADER_SIZE)
        return std::nullopt;
    const uint8_t typeByte = data[CLIENT_TYPE_OFFSET];
    const uint8_t type = typeByte & PACKET_TYPE_MASK;
    if (type != VOICE && type != VOICE_WHISPER)
        return std::nullopt;
    const bool hasTrailer = (typeByte & PACKET_FLAG_VOICE_TRAILER) != 0;
    const bool hasFrameCount = (typeByte & PACKET_FLAG_FRAME_COUNT) != 0;
    const size_t trailerSize = hasTrailer ? 1 : 0;
    const size_t base = kVoiceHeaderSize + (hasFrameCount ? 1 : 0);
    // Covers the reads up to data[15], and that of data[16] when the count flag is set.
    if (size < base + trailerSize)
        return std::nullopt;

    VoiceLayout v;
    v.whisper = type == VOICE_WHISPER;
    v.voicePacketID = getBE16(data + 13);
    v.codec = data[15] & 0x07;
    // Three bits can also hold 4 to 7, which would index past the end of kMaxFrames below.
    if (v.codec > CODEC_CELT_MONO)
        return std::nullopt;
    if (hasFrameCount)
    {
        const uint8_t countByte = data[16];
        if (v.codec == CODEC_CELT_MONO)
        {
            v.frameCount = countByte & 0x07;
            v.codecExtra = countByte >> 3;
        }
        else
            v.frameCount = countByte;
    }
    // Zero has to fail here because the frame count divides dataSize further down. CELT's three
    // bits reach 7, one above its limit of 6.
    if (v.frameCount == 0 || v.frameCount > kMaxFrames[v.codec])
        return std::nullopt;

    v.headerSize = base;
    if (v.whisper)
    {
        v.targetsOffset = base;
        v.shortTargets = (typeByte & PACKET_FLAG_SHORT_WHISPER) != 0;
        if (v.shortTargets)
        {
            v.headerSize = base + kShortTargetsSize;
            if (size < v.headerSize)
                return std::nullopt;
            v.targetType = data[base];
            v.targetMode = data[base + 1];
            v.targetID = getBE64(data + base + 2);
        }
        else
        {
            if (size < base + 2)
                return std::nullopt;
            v.channelCount = data[base];
            v.clientCount = data[base + 1];
            // Eight bytes for each channel id and two for each client id: with no count byte, 2
            // channels and 3 clients give 16 + 2 + 16 + 6 = 40.
            v.headerSize = base + 2 + 8 * size_t{v.channelCount} + 2 * size_t{v.clientCount};
        }
    }
    // Keeps the unsigned subtraction for dataSize from wrapping when the lists claim more than
    // arrived.
    if (size < v.headerSize + trailerSize)
        return std::nullopt;
    v.dataOffset = v.headerSize;
    v.dataSize = size - v.headerSize - trailerSize;
    // With 2 frames, 82 bytes pass as 41 each and 83 fail; a datagram with no voice bytes passes
    // too.
    if (v.dataSize % v.frameCount != 0)
        return std::nullopt;
    if (hasTrailer)
        v.trailer = data[size - 1];
    return v;
}

} // namespace xqj
