/*
 * Turns a handshake into the key and nonce of each packet. The two halves go into m_IV first, then
 * initCrypto mixes in the hashed secret and freezes the block, and from then on getPacketKeyNonce
 * derives from it. Because m_IV cannot change after m_cryptoInitComplete is set, and nothing is
 * cached before that, cached key material never goes stale.
 */
#include "xqjserver/common/CryptoState.h"

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/PacketFormat.h"

#include <tomcrypt.h>

#include <algorithm>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "Connection";

int hashIndex(const char* name)
{
    // find_hash searches the library's table of registered hashes, so the setup has to come first.
    initCryptoLibrary();
    return find_hash(name);
}

// A hash of a few bytes into out; a failure of the hash itself ends the process.
void hashInto(int index, const uint8_t* data, size_t length, uint8_t* out, unsigned long expected,
              const char* errorText, const char* lengthAssertion)
{
    // The library reads this as the buffer's capacity and overwrites it with the digest size,
    // hence the second comparison below.
    unsigned long outLength = expected;
    const int result = hash_memory(index, data, length, out, &outLength);
    if (result != CRYPT_OK)
        logMessage(std::string(errorText) + std::to_string(result), LogLevel_CRITICAL, kChannel, 0);
    if (outLength != expected)
        assertionFailed(lengthAssertion, kChannel);
}

} // namespace

ErrorCode CryptoState::setIVPart(const uint8_t* part, IVHalf half)
{
    if (m_cryptoInitComplete)
        return ERROR_currently_not_possible;
    std::copy_n(part, IV_HALF_LENGTH, m_IV.begin() + (half == IVHalf::First ? 0 : IV_HALF_LENGTH));
    return ERROR_ok;
}

ErrorCode CryptoState::initCrypto(const uint8_t* sharedSecret, size_t length,
                                  const std::string& clientPublicKey)
{
    if (m_cryptoInitComplete)
        return ERROR_currently_not_possible;
    static const int sha1 = hashIndex("sha1");
    uint8_t digest[20];
    hashInto(sha1, sharedSecret, length, digest, sizeof digest, "Received Error ", "outputlen == 20");
    // The digest must be used up here, since the same buffer takes the second hash below. A half
    // that was never set takes part as zeros.
    for (size_t i = 0; i < IV_LENGTH; ++i)
        m_IV[i] ^= digest[i];
    m_cryptoInitComplete = true;
    m_ClientPublicKey = clientPublicKey;
    hashInto(sha1, m_IV.data(), m_IV.size(), digest, sizeof digest, "Received  Error ", "outputlen == 20");
    std::copy_n(digest, FAKE_MAC_LENGTH, m_FakeMAC.begin());
    return ERROR_ok;
}

CryptoState::KeyMaterial CryptoState::deriveKeyMaterial(CryptoDirection direction, uint8_t packetType,
                                                        uint32_t generation,
                                                        const std::array<uint8_t, IV_LENGTH>& iv)
{
    static const int sha256 = hashIndex("sha256");
    uint8_t block[6 + IV_LENGTH];
    block[0] = static_cast<uint8_t>(direction);
    block[1] = packetType;
    putBE32(block + 2, generation);
    std::copy(iv.begin(), iv.end(), block + 6);
    KeyMaterial material{};
    hashInto(sha256, block, sizeof block, material.data(), MATERIAL_LENGTH,
             "Received Error: ", "SYMMETRIC_LENGTH + NONCE_LENGTH == outputlen");
    return material;
}

std::optional<PacketKeyNonce> CryptoState::getPacketKeyNonce(CryptoDirection direction, uint16_t packetID,
                                                             uint8_t packetType, uint32_t generation)
{
    // The type is used as an index into m_KeyCache below.
    XQJ_ASSERT(packetType < PACKET_TYPE_COUNT, kChannel);
    if (packetID == 0 && packetType == COMMAND && generation == 0)
        return defaultPacketKeyNonce();
    if (!m_cryptoInitComplete)
        return std::nullopt;

    TypeCache& cache = m_KeyCache[direction == CryptoDirection::ClientToServer ? 0 : 1][packetType];
    const CachedMaterial* found = nullptr;
    for (int i = cache.count - 1; i >= 0 && !found; --i) // newest first
        if (cache.entries[i].generation == generation)
            found = &cache.entries[i];
    if (!found)
    {
        // The order is that of insertion, not of generation number: with 4 and 5 held, 6 leaves 5
        // and 6, and a late packet of 4 then leaves 6 and 4. An evicted generation is simply
        // derived again.
        if (cache.count == cache.entries.size())
        {
            cache.entries[0] = cache.entries[1];
            --cache.count;
        }
        CachedMaterial& entry = cache.entries[cache.count++];
        entry.generation = generation;
        entry.material = deriveKeyMaterial(direction, packetType, generation, m_IV);
        found = &entry;
    }

    PacketKeyNonce result;
    std::copy_n(found->material.begin(), PACKET_KEY_LENGTH, result.key.begin());
    std::copy_n(found->material.begin() + PACKET_KEY_LENGTH, PACKET_NONCE_LENGTH, result.nonce.begin());
    // Only the copy is changed, so the cached material stays that of packet id 0. Id 0x1234 XORs
    // 0x12 into the first key byte and 0x34 into the second.
    result.key[0] ^= static_cast<uint8_t>(packetID >> 8);
    result.key[1] ^= static_cast<uint8_t>(packetID);
    return result;
}

} // namespace xqj
