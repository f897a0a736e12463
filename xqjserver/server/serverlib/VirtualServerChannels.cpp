// Operations on channels. They come with the channel operations; until then a creation or an
// edit answers "not implemented" and the sweeps find nothing to do.

#include "xqjserver/server/serverlib/VirtualServer.h"

namespace xqj
{

ErrorCode VirtualServer::channelCreate(uint64_t, const std::string&, uint16_t, uint64_t& newChannelID)
{
    newChannelID = 0;
    return ERROR_not_implemented;
}

ErrorCode VirtualServer::channelEdit(uint64_t, const std::string&, uint16_t, bool)
{
    return ERROR_not_implemented;
}

ErrorCode VirtualServer::deleteEmptyTemporaryChannels(uint64_t)
{
    return ERROR_ok;
}

void VirtualServer::deleteSemiPermanentChannels() {}

void VirtualServer::applyCodecEncryptionMode() {}

} // namespace xqj
