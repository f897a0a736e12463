#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zuv
{

// A player's audio chat request, also carried on the wire as 9 packed bytes:
// enabled (1 byte, 0 = no), codec (int32 LE, 0..2), codecQuality (int32 LE, 0..10).
struct TServerAudioChatOptions
{
    static constexpr size_t WireSize = 9;

    bool enabled = false;
    int32_t codec = 0;
    int32_t codecQuality = 0;

    [[nodiscard]] std::array<uint8_t, WireSize> ToWire() const;
    // Writes the 9 bytes to out, which must hold at least WireSize bytes.
    void WriteTo(uint8_t* out) const;
    // Reads the 9-byte form; nothing when fewer than 9 bytes are given. The values are
    // taken as they come: callers clamp codec and quality where they use them.
    [[nodiscard]] static std::optional<TServerAudioChatOptions> FromWire(const uint8_t* data, size_t size);

    bool operator==(const TServerAudioChatOptions&) const = default;
};

enum TReportType : int
{
    rtBug = 0,
    rtFeature = 1,
};

} // namespace zuv
