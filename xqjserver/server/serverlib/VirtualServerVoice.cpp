// Voice and whisper routing and the talker state. They come with the routing; until then voice
// reaches nobody and whispers find no recipients. Both relays hand the voice output its copy
// with passVoiceToDecodeManager (step 6, after the sender's checks).

#include "xqjserver/server/serverlib/VirtualServer.h"

namespace xqj
{

void VirtualServer::relayVoice(IncomingPacket&) {}

void VirtualServer::relayWhisperVoice(IncomingPacket&) {}

void VirtualServer::checkTalkerTimeouts(uint64_t) {}

void VirtualServer::flushTargetCache(uint64_t) {}

bool VirtualServer::clientMatchesWhisperType(uint16_t, uint8_t)
{
    return false;
}

void VirtualServer::collectWhisperChannelClients(RecipientSet&, uint8_t, uint64_t, const Channel&) {}

void VirtualServer::collectWhisperSubChannelClients(RecipientSet&, uint8_t, uint64_t, const Channel&) {}

} // namespace xqj
