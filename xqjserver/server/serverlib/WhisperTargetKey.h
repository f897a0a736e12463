#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <tuple>

namespace xqj
{

// Key of a whisper recipient set.
struct WhisperTargetKey
{
    uint8_t groupType = 0;  // the whisper target type of the packet
    uint8_t targetMode = 0; // 0 to 6, see ChanClientsCache::getTargetClients
    uint64_t targetId = 0;
    uint64_t channelId = 0; // the channel the mode is relative to (the sender's); 0 for mode 0

    // Ordered by channel first, so the sets of one channel lie together.
    friend bool operator<(const WhisperTargetKey& a, const WhisperTargetKey& b)
    {
        return std::tie(a.channelId, a.groupType, a.targetMode, a.targetId) <
               std::tie(b.channelId, b.groupType, b.targetMode, b.targetId);
    }
    friend bool operator==(const WhisperTargetKey&, const WhisperTargetKey&) = default;
};

using RecipientSet = std::set<uint16_t>;
using RecipientSetMap = std::map<WhisperTargetKey, RecipientSet>;

} // namespace xqj
