/*
 * Turns relay types, codecs and bit rates into display and configuration texts, and looks up Speex
 * bit rates. Unknown codes give an empty string or 0, not an error. Both rate formatters build on
 * GroupThousands.
 */
#include "zuvserver/foundation/zuvconsts.h"

#include <cstdio>
#include <cstdlib>

namespace zuv
{

namespace
{

// Bits per second by quality (rows) and codec (columns), as the Speex encoder reports
// them for each mode and quality.
constexpr uint16_t kBitRates[11][3] = {
    {2150, 3950, 4150},    {3950, 5750, 7550},    {5950, 7750, 9550},    {8000, 9800, 11600},
    {8000, 12800, 14600},  {11000, 16800, 18600}, {11000, 20600, 22400}, {15000, 23800, 25600},
    {15000, 27800, 29600}, {18200, 34200, 36000}, {24600, 42200, 44000},
};

// "1234567" -> "1,234,567"
std::string GroupThousands(long long value)
{
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i)
    {
        // n - i digits are still to be written, and a comma goes in when that is a multiple of
        // three: for 1234567 at i = 1 and i = 4.
        if (i > 0 && (n - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

} // namespace

std::string RelayTypeToStr(int relayType)
{
    return relayType == RELAY_TYPE_IPXNET ? "IPXNet" : "";
}

std::string RelayTypeToConfigStr(int relayType)
{
    return relayType == RELAY_TYPE_IPXNET ? "ipx" : "";
}

std::string RelayTypeToProtocolStr(int relayType)
{
    return relayType == RELAY_TYPE_IPXNET || relayType == RELAY_TYPE_UDP ? "UDP" : "";
}

std::string CodecToStr(int codec)
{
    switch (codec)
    {
    case CODEC_SPEEX_NB:
        return "Speex Narrowband (8kHz)";
    case CODEC_SPEEX_WB:
        return "Speex Wideband (16kHz)";
    case CODEC_SPEEX_UWB:
        return "Speex Ultra-Wideband (32kHz)";
    default:
        return {};
    }
}

uint16_t GetCodecBitRate(int codec, int quality)
{
    // Keeps both indexes inside kBitRates; codec 1 at quality 10 gives 42200.
    if (codec < CODEC_MIN || codec > CODEC_MAX || quality < CODEC_QUALITY_MIN || quality > CODEC_QUALITY_MAX)
        return 0;
    return kBitRates[quality][codec];
}

std::string BitRateToStr(int bitsPerSecond)
{
    // Tenths of a kbps, rounded half away from zero as the one-decimal format does.
    const long long bps = bitsPerSecond;
    // 24650 gives (24650 + 50) / 100 = 247 tenths, shown as 24.7 kbps.
    const long long tenths = (std::llabs(bps) + 50) / 100;
    // A negative value that rounds to zero, such as -49, gets no minus sign.
    const std::string sign = bps < 0 && tenths != 0 ? "-" : "";
    return sign + GroupThousands(tenths / 10) + "." + std::to_string(tenths % 10) + " kbps";
}

std::string BitRateToBpsStr(int bitsPerSecond)
{
    return GroupThousands(bitsPerSecond) + " bps";
}

} // namespace zuv
