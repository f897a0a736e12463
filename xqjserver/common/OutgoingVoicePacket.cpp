/*
 * Lays out the payload of one voice datagram on its way to a client. The payload size is worked
 * out first, for the base class, and the constructor body then writes exactly that many bytes.
 * Both steps ask needsCountByte, so they agree on whether the optional byte is there.
 */
#include "xqjserver/common/OutgoingVoicePacket.h"

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/Log.h"

#include <algorithm>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "OutPacket";

// A lone frame goes without the byte, unless CELT has a nonzero codecExtra, which has no other
// place in the packet.
bool needsCountByte(uint8_t codec, uint8_t codecExtra, uint32_t frameCount)
{
    return frameCount != 1 || (codec == CODEC_CELT_MONO && codecExtra != 0);
}

size_t payloadLength(size_t length, uint8_t codec, uint8_t codecExtra, uint32_t frameCount, uint8_t trailer)
{
    return 5 + (needsCountByte(codec, codecExtra, frameCount) ? 1 : 0) + length +
           (trailer != VOICE_NO_TRAILER ? 1 : 0);
}

} // namespace

OutgoingVoicePacket::OutgoingVoicePacket(const uint8_t* voice, size_t length, uint16_t talkingClientID,
                                         uint16_t voicePacketID, uint16_t receiverClientID, uint8_t codec,
                                         uint8_t codecExtra, uint32_t frameCount, bool unencrypted,
                                         uint8_t trailer, bool whisper)
    : OutgoingPacket(payloadLength(length, codec, codecExtra, frameCount, trailer), unencrypted)
{
    const uint32_t numberVoicePackets = frameCount;
    // CELT packs both values into one byte: codecExtra 2 with 3 frames gives 2 * 8 + 3 = 19, and
    // the limits 31 and 7 give 255.
    if (codec == CODEC_CELT_MONO)
        XQJ_ASSERT(numberVoicePackets >= 1 && numberVoicePackets <= 7 && codecExtra <= 31, kChannel);
    else
        XQJ_ASSERT(numberVoicePackets < 256, kChannel);

    setType(whisper ? VOICE_WHISPER : VOICE);
    setClientID(receiverClientID);
    uint8_t* p = payload();
    putBE16(p, voicePacketID);
    putBE16(p + 2, talkingClientID);
    p[4] = codec;
    p += 5;
    if (needsCountByte(codec, codecExtra, frameCount))
    {
        setFlag(PACKET_FLAG_FRAME_COUNT, true);
        *p++ = static_cast<uint8_t>(codec == CODEC_CELT_MONO ? codecExtra * 8 + frameCount : frameCount);
    }
    p = std::copy_n(voice, length, p);
    // Must stay the last byte: PacketHandler::sendVoiceCopies removes it by copying one byte less.
    if (trailer != VOICE_NO_TRAILER)
    {
        setFlag(PACKET_FLAG_VOICE_TRAILER, true);
        *p = trailer;
    }
}

} // namespace xqj
