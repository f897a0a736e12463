// The virtual server's side of the voice output: what its routing hands the decode manager.

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/server/serverlib/DecodeManager.h"
#include "xqjserver/server/serverlib/VirtualServer.h"

namespace xqj
{

void VirtualServer::passVoiceToDecodeManager(const IncomingPacket& packet)
{
    // A copy: the packet itself goes on to the recipients.
    if (DecodeManager* decodeManager = m_pDecodeManager.load())
        decodeManager->putVoicePacket(m_ServerID, nullptr, packet.copy());
}

} // namespace xqj
