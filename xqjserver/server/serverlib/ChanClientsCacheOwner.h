#pragma once

#include "xqjserver/common/ChanClientsOwner.h"
#include "xqjserver/server/serverlib/ChanClientsCacheList.h"
#include "xqjserver/server/serverlib/WhisperTargetKey.h"

#include <cstdint>

namespace xqj
{

class Channel;

// What the per-thread recipient caches need of their virtual server, beyond what the
// channel model needs.
class ChanClientsCacheOwner : public ChanClientsOwner
{
public:
    // The server's list of its caches; takes no lock.
    [[nodiscard]] ChanClientsCacheList& getChanClientsCacheList() override = 0;
    // The server-wide recipient sets; read and filled under the server lock.
    [[nodiscard]] virtual RecipientSetMap& getServerTargetSets() = 0;
    // The server's group filter of whisper recipients.
    [[nodiscard]] virtual bool clientMatchesWhisperType(uint16_t clientId, uint8_t groupType) = 0;
    // Add the (filtered) clients of one channel, or of a channel and all channels below it.
    virtual void collectWhisperChannelClients(RecipientSet& out, uint8_t groupType, uint64_t targetId,
                                              const Channel& channel) = 0;
    virtual void collectWhisperSubChannelClients(RecipientSet& out, uint8_t groupType, uint64_t targetId,
                                                 const Channel& channel) = 0;
};

} // namespace xqj
