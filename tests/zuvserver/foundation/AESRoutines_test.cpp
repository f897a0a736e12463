/*
 * Checks AES in CBC mode from three sides: published vectors, the conventions of the client
 * credentials, and the key, padding and hex handling of TAesEncryption. AESEncryptString and
 * AESDecryptHex take key and IV with every call, and ciphertext travels as hex. TAesEncryption
 * keeps its key and padding setting between calls, so SetKeyString has to succeed before it can
 * encrypt or decrypt anything.
 */
#include "zuvserver/foundation/AESRoutines.h"
#include "zuvserver/foundation/rsamd5.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zuv::AESDecryptHex;
using zuv::AESEncryptString;
using zuv::TAesEncryption;

namespace
{

std::string Bytes(const std::string& hex)
{
    return TAesEncryption::hexToString(hex);
}

} // namespace

TEST(AESRoutines, KnownAnswersFromTheStandards)
{
    // One CBC block under a zero IV is the bare cipher: the FIPS-197 appendix C examples.
    const std::string zeroIv(16, '\0');
    const std::string plain = Bytes("00112233445566778899aabbccddeeff");
    struct Case
    {
        const char* key;
        const char* cipher;
    };
    // 32, 48 and 64 hex digits decode to keys of 16, 24 and 32 bytes, so the three rows run
    // AES-128, AES-192 and AES-256.
    const Case fips[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : fips)
    {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(AESEncryptString(plain, Bytes(c.key), zeroIv), c.cipher);
        EXPECT_EQ(AESDecryptHex(c.cipher, Bytes(c.key), zeroIv), plain);
    }

    // NIST SP 800-38A F.2.5, CBC-AES256, four blocks.
    const std::string key = Bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::string iv = Bytes("000102030405060708090a0b0c0d0e0f");
    const std::string text = Bytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                               "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    EXPECT_EQ(AESEncryptString(text, key, iv), cipher);
    EXPECT_EQ(AESDecryptHex(cipher, key, iv), text);
    // Uppercase hex decrypts the same.
    std::string upper = cipher;
    for (auto& ch : upper)
        ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(AESDecryptHex(upper, key, iv), text);
}

TEST(AESRoutines, ClientCredentialConventions)
{
    // The client protocol's key: the 32 hex digits of an MD5 digest used as key bytes.
    const std::string key = zuv::MD5String("server password");
    const std::string iv = "0123456789abcdef0123456789abcdef";
    const std::string json = R"({"Username":"p\u00e9","Password":"x"})";

    struct Case
    {
        std::string text;
        std::size_t hexDigits;
    };
    const Case lengths[] = {{"", 32}, {std::string(16, 'a'), 32}, {std::string(17, 'a'), 64}, {json, 96}};
    for (const auto& c : lengths)
        EXPECT_EQ(AESEncryptString(c.text, key, iv).size(), c.hexDigits) << c.text;

    const std::string hex = AESEncryptString(json, key, iv);
    EXPECT_EQ(AESDecryptHex(hex, key, iv), json);
    // Only the first 16 IV characters count.
    EXPECT_EQ(AESEncryptString(json, key, iv.substr(0, 16)), hex);
    // Bytes above 127 go through unchanged, trailing NULs are dropped.
    EXPECT_EQ(AESDecryptHex(AESEncryptString("\xC3\xA9\xFF", key, iv), key, iv), "\xC3\xA9\xFF");
    // The explicit length 4 keeps the two NULs in the input; after decryption they cannot be told
    // from block filling, so they are lost.
    EXPECT_EQ(AESDecryptHex(AESEncryptString(std::string("ab\0\0", 4), key, iv), key, iv), "ab");

    EXPECT_EQ(AESDecryptHex("", key, iv), "");
    // A single digit is half a byte and yields nothing to decrypt, while a character that is not
    // hex throws.
    EXPECT_EQ(AESDecryptHex("a", key, iv), "");
    EXPECT_THROW((void)AESDecryptHex("zz", key, iv), std::invalid_argument);
}

TEST(AESRoutines, KeysPaddingAndHex)
{
    TAesEncryption aes;
    EXPECT_EQ(aes.EncryptStringCBC("abc", "iv"), ""); // no key yet
    EXPECT_EQ(aes.DecryptStringCBC("abc", "iv"), "");
    // AES keys are 16, 24 or 32 bytes long; these lengths lie below, between and above those.
    for (std::size_t len : {0u, 15u, 20u, 33u})
    {
        try
        {
            aes.SetKeyString(std::string(len, 'k'));
            ADD_FAILURE() << len;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "Invalid number of key bits");
        }
    }
    EXPECT_EQ(aes.EncryptStringCBC("abc", "iv"), ""); // a refused key leaves none

    aes.SetKeyString(std::string(32, 'k'));
    aes.setPadding(true);
    const std::string sixteen(16, 'x');
    const std::string hex = aes.EncryptStringCBC(sixteen, "iv");
    // 16 bytes of text and 16 of padding make 32 bytes, or 64 digits.
    EXPECT_EQ(hex.size(), 64u); // a full block of padding follows
    EXPECT_EQ(aes.DecryptHexCBC(hex, "iv"), sixteen);

    // 3 bytes need 13 more to reach 16, and each added byte holds that count, 0x0d.
    std::string s = "abc";
    TAesEncryption::pad(s);
    EXPECT_EQ(s, std::string("abc") + std::string(13, '\x0d'));
    // unpad stops at the first other character and leaves short or odd tails alone.
    std::string t = std::string(14, 'a') + "\x02\x02";
    TAesEncryption::unpad(t);
    EXPECT_EQ(t, std::string(14, 'a'));
    // The last byte asks for 3 removals, but only two bytes match before the "b", so 16 bytes
    // become 14.
    std::string u = std::string(13, 'a') + "b\x03\x03";
    TAesEncryption::unpad(u);
    EXPECT_EQ(u, std::string(13, 'a') + "b");
    // 0x11 is 17, more than a block, so it cannot be a padding count and nothing is removed.
    std::string v = std::string(15, 'a') + "\x11";
    TAesEncryption::unpad(v);
    EXPECT_EQ(v.size(), 16u);

    EXPECT_EQ(TAesEncryption::hexToString("4A6b"), "Jk");
    EXPECT_EQ(TAesEncryption::hexToString("4A6"), "J");
    EXPECT_THROW((void)TAesEncryption::hexToString("4g"), std::invalid_argument);
}
