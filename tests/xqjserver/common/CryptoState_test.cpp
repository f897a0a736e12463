// The handshake state and per-packet keys against the oracle (vectors/make_packet_vectors.py:
// SHA-1 and SHA-256 from hashlib).

#include "xqjserver/common/CryptoState.h"

#include "PacketVectors.h"
#include "xqjserver/common/PacketFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

namespace
{

using xqj::CryptoDirection;
using xqj::CryptoState;
using xqjtest::fromHex;
using xqjtest::toHex;

constexpr auto kToServer = CryptoDirection::ClientToServer;
constexpr auto kToClient = CryptoDirection::ServerToClient;

// A state after the handshake with the oracle's alpha, beta and shared secret.
CryptoState handshaken()
{
    // Both IV halves go in before initCrypto, which combines the secret into them. Once the
    // handshake is done setIVPart is refused, so the order cannot be turned round.
    CryptoState state;
    // These checks are EXPECT and not ASSERT because gtest's ASSERT macros need a function
    // returning void. The temporary from fromHex lives to the end of the full expression, so the
    // pointer stays valid during the call.
    EXPECT_EQ(state.setIVPart(fromHex(xqjtest::kAlphaHex).data(), CryptoState::IVHalf::First), xqj::ERROR_ok);
    EXPECT_EQ(state.setIVPart(fromHex(xqjtest::kBetaHex).data(), CryptoState::IVHalf::Second), xqj::ERROR_ok);
    const auto secret = fromHex(xqjtest::kSecretHex);
    EXPECT_EQ(state.initCrypto(secret.data(), secret.size(), "client key"), xqj::ERROR_ok);
    return state;
}

// Joins key and nonce into one hex string, so a single comparison covers both and a failure prints
// them.
std::string material(const xqj::PacketKeyNonce& keyNonce)
{
    return toHex(keyNonce.key) + toHex(keyNonce.nonce);
}

TEST(CryptoState, FirstCommandOfEachSideUsesTheDefaultKeyBeforeAndAfterTheHandshake)
{
    CryptoState fresh;
    CryptoState done = handshaken();
    // Iterates over pointers so the calls reach the two states themselves rather than copies in
    // the list.
    for (CryptoState* state : {&fresh, &done})
        for (const CryptoDirection direction : {kToServer, kToClient})
        {
            const auto keyNonce = state->getPacketKeyNonce(direction, 0, xqj::COMMAND, 0);
            // Must be an ASSERT: the next line dereferences the optional.
            ASSERT_TRUE(keyNonce);
            EXPECT_EQ(*keyNonce, xqj::defaultPacketKeyNonce());
        }
}

// The packet let through before the handshake is COMMAND with id 0 and generation 0, in either
// direction. Each call here departs from it in one of type, generation or id.
TEST(CryptoState, EveryOtherPacketIsRefusedBeforeTheHandshake)
{
    CryptoState state;
    EXPECT_FALSE(state.getPacketKeyNonce(kToServer, 0, xqj::COMMAND_LOW, 0));
    EXPECT_FALSE(state.getPacketKeyNonce(kToServer, 0, xqj::COMMAND, 1));
    EXPECT_FALSE(state.getPacketKeyNonce(kToClient, 1, xqj::COMMAND, 0));
    EXPECT_FALSE(state.getPacketKeyNonce(kToServer, 0, xqj::VOICE, 0));
}

TEST(CryptoState, KeyMaterialIsTheSha256OfDirectionTypeGenerationAndIV)
{
    // An IV of bytes 0, 1, 2 and so on gives each position its own value, so swapped or skipped
    // bytes would change the digest. The derivation is static and needs no handshake.
    std::array<uint8_t, CryptoState::IV_LENGTH> iv;
    for (size_t i = 0; i < iv.size(); ++i)
        iv[i] = static_cast<uint8_t>(i);
    for (const auto& row : xqjtest::kMaterial)
        EXPECT_EQ(toHex(CryptoState::deriveKeyMaterial(static_cast<CryptoDirection>(row.direction), row.type,
                                                       row.generation, iv)),
                  row.hex)
            << int{row.direction} << " " << int{row.type} << " " << row.generation;
}

TEST(CryptoState, HandshakeCombinesTheSecretIntoTheIVAndMakesTheFakeMAC)
{
    CryptoState state;
    // Before the handshake the MAC is eight zero bytes, shown as 16 hex digits.
    EXPECT_EQ(toHex(state.getFakeMAC()), "0000000000000000");
    state = handshaken();
    EXPECT_TRUE(state.isCryptoInitComplete());
    EXPECT_EQ(toHex(state.getIVBlock()), xqjtest::kIVAfterHex);
    EXPECT_EQ(toHex(state.getFakeMAC()), xqjtest::kFakeMacHex);
    EXPECT_EQ(state.getClientPublicKey(), "client key");
}

TEST(CryptoState, DerivedKeysMatchTheOracle)
{
    CryptoState state = handshaken();
    for (const auto& row : xqjtest::kDerived)
    {
        // The generation is passed in by the caller, since the 16-bit packet id alone does not
        // tell how often it has wrapped.
        const auto keyNonce = state.getPacketKeyNonce(static_cast<CryptoDirection>(row.direction),
                                                      row.packetID, row.type, row.generation);
        ASSERT_TRUE(keyNonce);
        EXPECT_EQ(toHex(keyNonce->key), row.keyHex) << row.packetID;
        EXPECT_EQ(toHex(keyNonce->nonce), row.nonceHex) << row.packetID;
    }
}

TEST(CryptoState, KeysDifferByGenerationDirectionAndOnlyInTheIdBytesByPacketId)
{
    CryptoState state = handshaken();
    // Returns a copy, so a and b stay unchanged by later calls. It dereferences without a check,
    // which is fine for a state past its handshake.
    const auto key = [&](CryptoDirection d, uint16_t id, uint32_t generation)
    { return *state.getPacketKeyNonce(d, id, xqj::COMMAND, generation); };
    const auto a = key(kToServer, 5, 0);
    const auto b = key(kToServer, 6, 0);
    EXPECT_EQ(a.nonce, b.nonce);
    // Ids 5 and 6 share the high byte 0 and differ in the low byte, so key[1] must differ while
    // the nonce and the key from byte 2 on stay equal. key[0] is not checked.
    EXPECT_NE(a.key[1], b.key[1]);
    EXPECT_TRUE(std::equal(a.key.begin() + 2, a.key.end(), b.key.begin() + 2));
    EXPECT_NE(material(key(kToServer, 5, 0)), material(key(kToServer, 5, 1)));
    EXPECT_NE(material(key(kToServer, 5, 0)), material(key(kToClient, 5, 0)));
}

// The cache holds two generations per type: going back to an evicted one derives it again,
// with the same result.
TEST(CryptoState, CachedAndRederivedKeysAgree)
{
    CryptoState state = handshaken();
    const auto first = material(*state.getPacketKeyNonce(kToServer, 9, xqj::COMMAND, 0));
    // Generations 1 to 3 are requested just for their effect on the cache: three newer entries
    // push generation 0 out of its two places.
    for (uint32_t generation = 1; generation < 4; ++generation)
        (void)state.getPacketKeyNonce(kToServer, 9, xqj::COMMAND, generation);
    EXPECT_EQ(material(*state.getPacketKeyNonce(kToServer, 9, xqj::COMMAND, 0)), first);
    // A fresh handshake has nothing cached, so this compares the used state with a direct
    // derivation.
    EXPECT_EQ(material(*state.getPacketKeyNonce(kToServer, 9, xqj::COMMAND, 3)),
              material(*handshaken().getPacketKeyNonce(kToServer, 9, xqj::COMMAND, 3)));
}

// A repeated "clientinitiv" reaches these: the running connection's keys stay.
TEST(CryptoState, SecondHandshakeAndLateIVChangesAreRefused)
{
    CryptoState state = handshaken();
    const auto before = material(*state.getPacketKeyNonce(kToServer, 1, xqj::COMMAND, 0));
    const std::array<uint8_t, 10> other{9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // The error codes alone would not show a half-applied change, so the checks below compare the
    // IV, the MAC, the public key and a packet key with their earlier values.
    EXPECT_EQ(state.setIVPart(other.data(), CryptoState::IVHalf::First), xqj::ERROR_currently_not_possible);
    EXPECT_EQ(state.initCrypto(other.data(), other.size(), "other key"), xqj::ERROR_currently_not_possible);
    EXPECT_EQ(toHex(state.getIVBlock()), xqjtest::kIVAfterHex);
    EXPECT_EQ(toHex(state.getFakeMAC()), xqjtest::kFakeMacHex);
    EXPECT_EQ(state.getClientPublicKey(), "client key");
    EXPECT_EQ(material(*state.getPacketKeyNonce(kToServer, 1, xqj::COMMAND, 0)), before);
}

} // namespace
