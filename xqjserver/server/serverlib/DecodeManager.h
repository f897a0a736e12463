#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace xqj
{

class DecodeBase;
class IncomingPacket;
class PlaybackBase;

// The voice output's decoders: one per virtual server, talking client and voice kind. The
// routing hands it a copy of every voice and whisper packet it relays; the first packet of a
// client makes a decoder and a stream of the voice streamer, which removes the decoder again
// once the stream has ended.
class DecodeManager
{
public:
    // The playback is required and must outlive the manager's use of it.
    DecodeManager(PlaybackBase* playback, bool narrowbandOnly, bool enhancer);
    ~DecodeManager();
    DecodeManager(const DecodeManager&) = delete;
    DecodeManager& operator=(const DecodeManager&) = delete;

    // On worker threads, several at once. The packet is the manager's; voice that no decoder
    // can read (codec above 3, no frames yet data) is dropped before any decoder.
    void putVoicePacket(uint64_t serverID, void* target, std::unique_ptr<IncomingPacket> packet);
    // Unless forced, a decoder that still holds audio is kept (false). True when it is gone,
    // and for a key that has no decoder (logged as an error).
    bool removeDecoder(uint64_t serverID, int32_t streamKey, bool force);

    // The key of a packet's stream: the talking client's id, negative for a whisper.
    [[nodiscard]] static int32_t streamKeyOf(const IncomingPacket& packet);

private:
    using DecoderMap = std::map<int32_t, std::shared_ptr<DecodeBase>>;

    std::recursive_mutex m_Lock; // guards m_Decoders, every look-up, creation and removal
    std::map<uint64_t, DecoderMap> m_Decoders;
    PlaybackBase* const m_pPlaybackBase;
    const bool m_NarrowbandOnly;
    const bool m_Enhancer;
};

} // namespace xqj
