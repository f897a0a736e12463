/*
 * Checks the lookup functions for codecs, bit rates and relay types, including what they give for
 * values outside their tables. The bit rates are compared with those the Speex library reports, so
 * the table cannot drift from the encoder; the rest is compared with fixed texts.
 */
#include "zuvserver/foundation/zuvconsts.h"

#include <gtest/gtest.h>
#include <speex/speex.h>

namespace
{

// The table must be what the encoder itself reports for each mode and quality.
TEST(zuvconsts, BitRateTableMatchesTheSpeexEncoder)
{
    for (int codec = 0; codec <= 2; ++codec)
    {
        void* enc = speex_encoder_init(speex_lib_get_mode(codec));
        ASSERT_NE(enc, nullptr);
        for (int q = 0; q <= 10; ++q)
        {
            // The encoder takes its settings through pointers to int, so the loop counter is
            // copied and stays out of its reach.
            int quality = q, rate = 0;
            speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
            speex_encoder_ctl(enc, SPEEX_GET_BITRATE, &rate);
            EXPECT_EQ(zuv::GetCodecBitRate(codec, q), rate) << "codec " << codec << " quality " << q;
        }
        speex_encoder_destroy(enc);
    }
    EXPECT_EQ(zuv::GetCodecBitRate(1, 7), 23800);
    // One step beyond each end, for the codec and for the quality: 0 instead of a read outside the
    // table.
    for (const auto& [codec, q] : {std::pair{3, 0}, {0, 11}, {-1, 5}, {1, -1}})
        EXPECT_EQ(zuv::GetCodecBitRate(codec, q), 0);
}

TEST(zuvconsts, BitRateText)
{
    // Rounded to one decimal: 2150 is 2.15 and gives "2.2", 999 gives "1.0". Thousands are grouped
    // in the kbps figure too.
    const std::pair<int, const char*> cases[] = {
        {24600, "24.6 kbps"},      {2150, "2.2 kbps"}, {0, "0.0 kbps"},      {42200, "42.2 kbps"},
        {1234567, "1,234.6 kbps"}, {999, "1.0 kbps"},  {-2500, "-2.5 kbps"},
    };
    for (const auto& [bps, text] : cases)
        EXPECT_EQ(zuv::BitRateToStr(bps), text);
    const std::pair<int, const char*> whole[] = {
        {42200, "42,200 bps"},      {0, "0 bps"},          {950, "950 bps"},
        {1234567, "1,234,567 bps"}, {-2500, "-2,500 bps"},
    };
    for (const auto& [bps, text] : whole)
        EXPECT_EQ(zuv::BitRateToBpsStr(bps), text);
}

TEST(zuvconsts, RelayTypeAndCodecNames)
{
    EXPECT_EQ(zuv::RelayTypeToStr(1), "IPXNet");
    EXPECT_EQ(zuv::RelayTypeToConfigStr(1), "ipx");
    EXPECT_EQ(zuv::RelayTypeToProtocolStr(1), "UDP");
    EXPECT_EQ(zuv::RelayTypeToStr(2), "");
    EXPECT_EQ(zuv::RelayTypeToConfigStr(2), "");
    // Type 2 has a protocol but neither a name nor a configuration word.
    EXPECT_EQ(zuv::RelayTypeToProtocolStr(2), "UDP");
    for (int other : {0, 3, -1})
    {
        EXPECT_EQ(zuv::RelayTypeToStr(other), "");
        EXPECT_EQ(zuv::RelayTypeToProtocolStr(other), "");
    }
    EXPECT_EQ(zuv::CodecToStr(0), "Speex Narrowband (8kHz)");
    EXPECT_EQ(zuv::CodecToStr(1), "Speex Wideband (16kHz)");
    EXPECT_EQ(zuv::CodecToStr(2), "Speex Ultra-Wideband (32kHz)");
    EXPECT_EQ(zuv::CodecToStr(3), "");
    EXPECT_EQ(zuv::DEFAULT_CREDENTIALS_SALT.size(), 32u);
    EXPECT_EQ(zuv::DEFAULT_CREDENTIALS_IV.size(), 32u);
}

} // namespace
