#pragma once

#include "xqjserver/common/OutgoingPacket.h"

namespace xqj
{

// A VOICE or VOICE_WHISPER packet for one receiving client, built from the fields of a
// client's voice packet: voice packet id, talking client id, codec, an optional frame-count
// byte (0x10), the frames, and an optional trailer byte (0x40). No whisper targets are sent.
class OutgoingVoicePacket : public OutgoingPacket
{
public:
    // frameCount below 256 (1 to 7 for CELT, whose frame-count byte also holds codecExtra up to
    // 31); a trailer of VOICE_NO_TRAILER adds no byte.
    OutgoingVoicePacket(const uint8_t* voice, size_t length, uint16_t talkingClientID, uint16_t voicePacketID,
                        uint16_t receiverClientID, uint8_t codec, uint8_t codecExtra, uint32_t frameCount,
                        bool unencrypted, uint8_t trailer, bool whisper);
};

} // namespace xqj
