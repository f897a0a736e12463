#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zuv
{

inline constexpr std::string_view ZUV_PRODUCT_NAME = "ZUV Server";
inline constexpr std::string_view ZUV_MANAGER_NAME = "ZUV Server Manager";
inline constexpr std::string_view ZUV_SERVICE_NAME = "ZUVServerService";

// Relay types of a game server.
inline constexpr int RELAY_TYPE_IPXNET = 1;
inline constexpr int RELAY_TYPE_UDP = 2; // known to the helpers below, never shown

// Audio-chat codecs (Speex modes) and their quality range.
inline constexpr int CODEC_SPEEX_NB = 0;
inline constexpr int CODEC_SPEEX_WB = 1;
inline constexpr int CODEC_SPEEX_UWB = 2;
inline constexpr int CODEC_MIN = 0;
inline constexpr int CODEC_MAX = 2;
inline constexpr int CODEC_QUALITY_MIN = 0;
inline constexpr int CODEC_QUALITY_MAX = 10;

// What game clients use to protect their credentials. They are the defaults of the
// server's settings, not fixed in the code that uses them: a client that speaks other
// values needs only a setting changed.
inline constexpr std::string_view DEFAULT_CREDENTIALS_SALT = "Qm7RwZc2LpXe9NvHt4KsYb8JdGf3UaWo";
inline constexpr std::string_view DEFAULT_CREDENTIALS_IV = "1b5f3d7a9e2c6048d1f5b3a7c9e20486";

// "IPXNet" for type 1; empty for any other.
[[nodiscard]] std::string RelayTypeToStr(int relayType);
// "ipx" for type 1 (the configuration file's word); empty for any other.
[[nodiscard]] std::string RelayTypeToConfigStr(int relayType);
// The relay port's transport: "UDP" for types 1 and 2; empty for any other.
[[nodiscard]] std::string RelayTypeToProtocolStr(int relayType);
// The codec's display name; empty outside 0..2.
[[nodiscard]] std::string CodecToStr(int codec);
// The Speex encoder's nominal bit rate in bits per second; 0 for a codec outside 0..2
// or a quality outside 0..10.
[[nodiscard]] uint16_t GetCodecBitRate(int codec, int quality);
// bitsPerSecond / 1000 with one decimal, "," between thousands and "." as decimal
// sign whatever the locale: 24600 gives "24.6 kbps".
[[nodiscard]] std::string BitRateToStr(int bitsPerSecond);
// bitsPerSecond without decimals, "," between thousands whatever the locale: 42200
// gives "42,200 bps".
[[nodiscard]] std::string BitRateToBpsStr(int bitsPerSecond);

} // namespace zuv
