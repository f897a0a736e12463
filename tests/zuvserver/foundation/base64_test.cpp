/*
 * Checks the encoder and decoder against known pairs and each other, including the line breaks put
 * in by default and the leniency of the decoder towards foreign characters and missing padding.
 */
#include "zuvserver/foundation/base64.h"

#include <gtest/gtest.h>

using zuv::DecodeBase64;
using zuv::EncodeBase64;

TEST(Base64, RFC4648Vectors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [text, code] : cases)
    {
        // The texts run from 0 to 6 bytes, so both directions meet no padding, one "=" and two.
        EXPECT_EQ(EncodeBase64(text), code);
        EXPECT_EQ(DecodeBase64(code), text);
    }
    EXPECT_EQ(EncodeBase64("\xC3\xA9"), "w6k=");
}

TEST(Base64, LineBreaksEvery76Characters)
{
    const std::string sixty(60, 'a');
    const std::string encoded = EncodeBase64(sixty);
    // 60 bytes make 80 characters: 76, a break, then 4 with no break after them.
    ASSERT_EQ(encoded.size(), 76u + 2u + 4u);
    EXPECT_EQ(encoded.substr(76, 2), "\r\n");
    EXPECT_EQ(encoded.find('\n', 78), std::string::npos);
    EXPECT_EQ(DecodeBase64(encoded), sixty);

    // 57 bytes fill one line exactly: the break follows at the end too.
    const std::string full = EncodeBase64(std::string(57, 'b'));
    // 57 / 3 * 4 = 76 characters, plus the two of the break.
    EXPECT_EQ(full.size(), 78u);
    EXPECT_EQ(full.substr(76), "\r\n");

    // Header values: one unbroken line.
    const std::string flat = EncodeBase64(sixty, false);
    EXPECT_EQ(flat.size(), 80u);
    EXPECT_EQ(flat.find('\r'), std::string::npos);
    EXPECT_EQ(DecodeBase64(flat), sixty);
}

TEST(Base64, DecodeSkipsForeignCharacters)
{
    EXPECT_EQ(DecodeBase64(" Zm9v\r\nYmFy \t"), "foobar");
    EXPECT_EQ(DecodeBase64("Zm9vYg"), "foob"); // missing padding
    EXPECT_EQ(DecodeBase64("!!!"), "");
    // One character carries six bits, too few for a byte.
    EXPECT_EQ(DecodeBase64("Zm9vY"), "foo"); // a lone trailing character makes no byte
}
