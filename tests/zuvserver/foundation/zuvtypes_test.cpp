/*
 * Checks the nine-byte wire form of the audio chat options in both directions: one byte for the
 * flag, then two signed 32-bit numbers, lowest byte first.
 */
#include "zuvserver/foundation/zuvtypes.h"

#include <gtest/gtest.h>

TEST(zuvtypes, AudioChatOptionsWireForm)
{
    const struct
    {
        zuv::TServerAudioChatOptions options;
        // -1 becomes four 0xFF bytes and 0x01020304 becomes 4, 3, 2, 1.
        std::array<uint8_t, 9> wire;
    } cases[] = {
        {{true, 2, 10}, {1, 2, 0, 0, 0, 10, 0, 0, 0}},
        {{false, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{true, -1, 0x01020304}, {1, 0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.options.ToWire(), c.wire);
        const auto back = zuv::TServerAudioChatOptions::FromWire(c.wire.data(), c.wire.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.options);
    }
    // Any non-zero byte means enabled; a short buffer is refused.
    const uint8_t seven[9] = {7, 1, 0, 0, 0, 5, 0, 0, 0};
    EXPECT_TRUE(zuv::TServerAudioChatOptions::FromWire(seven, 9)->enabled);
    EXPECT_FALSE(zuv::TServerAudioChatOptions::FromWire(seven, 8));
    // A null buffer is refused even when the stated length is right.
    EXPECT_FALSE(zuv::TServerAudioChatOptions::FromWire(nullptr, 9));
    EXPECT_EQ(zuv::rtBug, 0);
    EXPECT_EQ(zuv::rtFeature, 1);
}
