/*
 * Finds or makes one decoder for each server and stream key and feeds it the voice packets relayed
 * for that stream. The first packet of a key puts a new decoder in the map and offers it to the
 * playback as a stream; later packets go straight to the decoder found. The lock covers the map,
 * while starting a stream and feeding a decoder happen outside it.
 */
#include "xqjserver/server/serverlib/DecodeManager.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/PacketFormat.h"
#include "xqjserver/common/sound/Decode.h"
#include "xqjserver/server/serverlib/PlaybackBase.h"

#include <string>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "DecodeMgr";

} // namespace

DecodeManager::DecodeManager(PlaybackBase* playback, bool narrowbandOnly, bool enhancer)
    : m_pPlaybackBase(playback), m_NarrowbandOnly(narrowbandOnly), m_Enhancer(enhancer)
{
    XQJ_ASSERT(m_pPlaybackBase, kChannel);
}

DecodeManager::~DecodeManager() = default;

int32_t DecodeManager::streamKeyOf(const IncomingPacket& packet)
{
    const auto id = static_cast<int32_t>(packet.getClientID());
    // Client 7 gives 7 for VOICE and -7 for another type, so speech and whisper of one client
    // never share a decoder.
    return packet.getType() == VOICE ? id : -id;
}

void DecodeManager::putVoicePacket(uint64_t serverID, void* /*target*/,
                                   std::unique_ptr<IncomingPacket> packet)
{
    if (!packet || !isDecodableVoice(*packet))
        return;
    const int32_t key = streamKeyOf(*packet);

    // The shared pointer keeps the decoder alive once the lock is released, even if removeDecoder
    // erases its entry meanwhile.
    std::shared_ptr<DecodeBase> decoder;
    bool created = false;
    {
        std::lock_guard lock(m_Lock);
        DecoderMap& decoders = m_Decoders[serverID];
        if (auto it = decoders.find(key); it != decoders.end())
            decoder = it->second;
        else
        {
            decoder = std::make_shared<Decode>(packet->getCodec(), true, m_NarrowbandOnly, m_Enhancer);
            // The entry is made before the stream exists, so that a second worker with the same
            // key finds this decoder and does not start another stream.
            decoders.emplace(key, decoder);
            created = true;
        }
    }

    if (!created)
    {
        (void)decoder->putPacket(std::move(packet));
        return;
    }
    // A stream starts only with voice: an end marker alone leaves nothing behind.
    if (packet->getVoiceDataSize() > 0 &&
        m_pPlaybackBase->addStream(nullptr, serverID, key, 1.0f, false, decoder, false, 100))
    {
        (void)decoder->putPacket(std::move(packet));
        return;
    }
    packet.reset();
    std::lock_guard lock(m_Lock);
    DecoderMap& decoders = m_Decoders[serverID];
    // The lock was released in between, so the key may by now belong to a newer decoder; only the
    // one made by this call may be erased.
    if (auto it = decoders.find(key); it != decoders.end() && it->second == decoder)
        decoders.erase(it);
}

bool DecodeManager::removeDecoder(uint64_t serverID, int32_t streamKey, bool force)
{
    std::lock_guard lock(m_Lock);
    DecoderMap& decoders = m_Decoders[serverID];
    auto it = decoders.find(streamKey);
    if (it == decoders.end())
    {
        logMessage("clID = '" + std::to_string(streamKey) + "'", LogLevel_DEBUG, "");
        logMessage("removing an invalid client.", LogLevel_ERROR, kChannel);
        return true;
    }
    if (!force && it->second->getBufferedTime() != 0)
        return false;
    decoders.erase(it);
    return true;
}

} // namespace xqj
