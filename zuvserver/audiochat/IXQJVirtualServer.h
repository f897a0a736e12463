#pragma once

#include <cstdint>
#include <string>

namespace zuv
{

// What a game server needs of the one virtual voice server that the host shares
// between all game servers: one channel per IPX network. The binding over the voice
// library implements it; tests use a recording fake.
class IXQJVirtualServer
{
public:
    virtual ~IXQJVirtualServer() = default;

    // UDP port of the virtual voice server; players get its low 16 bits.
    [[nodiscard]] virtual uint32_t ServerPort() const = 0;

    // Creates a semi-permanent channel under parentChannelID. True exactly when the
    // library created it; newChannelID is only meaningful then.
    virtual bool CreateSemiPermanentChannel(uint64_t parentChannelID, uint64_t& newChannelID,
                                            const std::string& name, const std::string& password) = 0;

    // Sets the channel's codec (clamped into 0..2) and quality (clamped into 0..10).
    virtual bool SetChannelCodec(uint64_t channelId, int codec, int quality) = 0;

    // Deletes the channel; with force also when clients are still in it.
    virtual bool DeleteChannel(uint64_t channelId, bool force) = 0;
};

// The voice library's default channel, parent of every network's channel.
inline constexpr uint64_t DefaultVoiceChannelId = 1;

} // namespace zuv
