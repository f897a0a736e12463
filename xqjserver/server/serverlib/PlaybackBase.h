#pragma once

#include <cstdint>
#include <memory>

namespace xqj
{

class DecodeBase;

// Where the decode manager sends each new decoder: something that plays its audio from now on.
class PlaybackBase
{
public:
    virtual ~PlaybackBase() = default;
    // A new stream of one talking client and voice kind (the key: the client id, negative for
    // whispers). The voice streamer uses the server id, the key and the decoder; the decode
    // manager passes a null target, 1.0, false, false and 100 for the rest. False refuses the
    // stream.
    virtual bool addStream(void* target, uint64_t serverID, int32_t streamKey, float level, bool firstFlag,
                           std::shared_ptr<DecodeBase> decoder, bool secondFlag, int32_t value) = 0;
};

} // namespace xqj
