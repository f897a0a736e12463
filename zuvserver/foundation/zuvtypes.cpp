/*
 * Converts audio chat options to and from their packed wire form. ToWire makes the array and lets
 * WriteTo fill it; integers are shifted byte by byte, so the host's byte order does not matter.
 */
#include "zuvserver/foundation/zuvtypes.h"

namespace zuv
{

namespace
{

void PutInt32LE(uint8_t* out, int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t GetInt32LE(const uint8_t* in)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

} // namespace

void TServerAudioChatOptions::WriteTo(uint8_t* out) const
{
    out[0] = enabled ? 1 : 0;
    // The integers lie unaligned at offsets 1 and 5, which bytewise access allows.
    PutInt32LE(out + 1, codec);
    PutInt32LE(out + 5, codecQuality);
}

std::array<uint8_t, TServerAudioChatOptions::WireSize> TServerAudioChatOptions::ToWire() const
{
    std::array<uint8_t, WireSize> out{};
    WriteTo(out.data());
    return out;
}

std::optional<TServerAudioChatOptions> TServerAudioChatOptions::FromWire(const uint8_t* data, size_t size)
{
    if (!data || size < WireSize)
        return std::nullopt;
    TServerAudioChatOptions o;
    o.enabled = data[0] != 0;
    o.codec = GetInt32LE(data + 1);
    o.codecQuality = GetInt32LE(data + 5);
    return o;
}

} // namespace zuv
