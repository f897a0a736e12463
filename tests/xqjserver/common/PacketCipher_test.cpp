// EAX over datagrams against the oracle's datagrams (vectors/make_packet_vectors.py) and
// libtomcrypt's own EAX self-test.

#include "xqjserver/common/PacketCipher.h"

#include "PacketVectors.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/PacketFormat.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <string>
#include <vector>

namespace
{

using xqjtest::fromHex;
using xqjtest::toHex;

// The header starts as zeros and only the type byte is set, so tag, packet id and client id are
// all 0. Two tests rely on this: one seals it in place, the other compares it with the decrypted
// payload.
std::vector<uint8_t> openingPlain()
{
    const std::string text = xqjtest::kOpeningText;
    std::vector<uint8_t> datagram(xqj::CLIENT_HEADER_SIZE);
    datagram[xqj::CLIENT_TYPE_OFFSET] = xqj::COMMAND;
    datagram.reserve(datagram.size() + text.size());
    datagram.insert(datagram.end(), text.begin(), text.end());
    return datagram;
}

TEST(PacketCipher, LibraryEaxSelfTestPasses)
{
    // Has to run before eax_test(), which looks for AES among the ciphers registered with
    // libtomcrypt and can't test without it.
    ASSERT_EQ(xqj::initCryptoLibrary(), "");
    const int result = eax_test();
    EXPECT_EQ(result, CRYPT_OK) << error_to_string(result);
}

TEST(PacketCipher, DefaultKeyIsTheTwoProtocolTexts)
{
    const xqj::PacketKeyNonce keyNonce = xqj::defaultPacketKeyNonce();
    EXPECT_EQ(std::string(keyNonce.key.begin(), keyNonce.key.end()) +
                  std::string(keyNonce.nonce.begin(), keyNonce.nonce.end()),
              "E:\\Games\\Arcade\\bin\\Settings.ini");
}

TEST(PacketCipher, OpeningDatagramMatchesTheOracle)
{
    // Sealing works in place: the tag goes into the first 8 bytes and the payload after the header
    // is encrypted, so the whole datagram can be compared with the oracle's.
    std::vector<uint8_t> datagram = openingPlain();
    ASSERT_EQ(xqj::eaxEncryptPacket(xqj::defaultPacketKeyNonce(), datagram.data(), datagram.size(),
                                    xqj::CLIENT_HEADER_SIZE),
              CRYPT_OK);
    EXPECT_EQ(toHex(datagram), xqjtest::kOpeningDatagramHex);

    bool authentic = false;
    ASSERT_EQ(xqj::eaxDecryptPacket(xqj::defaultPacketKeyNonce(), datagram.data(), datagram.size(),
                                    xqj::CLIENT_HEADER_SIZE, authentic),
              CRYPT_OK);
    EXPECT_TRUE(authentic);
    // Compared from byte 8 on, because sealing put the tag in the first 8 bytes while a fresh
    // plain datagram has zeros there.
    const std::vector<uint8_t> plain = openingPlain();
    EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + 8, datagram.end()),
              std::vector<uint8_t>(plain.begin() + 8, plain.end()));
}

// A changed tag bit, associated-data byte or payload byte is a mismatch: false with CRYPT_OK,
// never a cipher failure.
TEST(PacketCipher, EveryChangedTagBitAndHeaderByteFails)
{
    const std::vector<uint8_t> sealed = fromHex(xqjtest::kOpeningDatagramHex);
    std::vector<std::pair<size_t, uint8_t>> changes;
    // One change for each bit of the 8-byte tag: bit 10, for example, is mask 0x04 in byte 1.
    for (size_t bit = 0; bit < 64; ++bit)
        changes.emplace_back(bit / 8, static_cast<uint8_t>(1u << (bit % 8)));
    // Bytes 8 to 12 are sent in the clear as associated data; the tag covers them too.
    for (size_t byte = 8; byte < xqj::CLIENT_HEADER_SIZE; ++byte)
        changes.emplace_back(byte, 0x01);
    changes.emplace_back(sealed.size() - 1, 0x80);
    for (const auto& [offset, mask] : changes)
    {
        // Each change needs a fresh copy, since decryption writes into the buffer it is given.
        std::vector<uint8_t> datagram = sealed;
        datagram[offset] ^= mask;
        // Starts as true, so the check below passes only if the call itself clears it.
        bool authentic = true;
        EXPECT_EQ(xqj::eaxDecryptPacket(xqj::defaultPacketKeyNonce(), datagram.data(), datagram.size(),
                                        xqj::CLIENT_HEADER_SIZE, authentic),
                  CRYPT_OK)
            << offset;
        EXPECT_FALSE(authentic) << "byte " << offset << " mask " << int{mask};
    }
}

TEST(PacketCipher, ServerAnswerUsesTheElevenByteHeader)
{
    // The server's header has no client id, so it is 2 bytes shorter than the client's, and only 3
    // bytes follow the tag as associated data.
    const std::string text = xqjtest::kAnswerText;
    std::vector<uint8_t> datagram(xqj::SERVER_HEADER_SIZE);
    datagram[xqj::SERVER_TYPE_OFFSET] = xqj::COMMAND;
    datagram.insert(datagram.end(), text.begin(), text.end());
    ASSERT_EQ(xqj::eaxEncryptPacket(xqj::defaultPacketKeyNonce(), datagram.data(), datagram.size(),
                                    xqj::SERVER_HEADER_SIZE),
              CRYPT_OK);
    EXPECT_EQ(toHex(datagram), xqjtest::kAnswerDatagramHex);
}

} // namespace
