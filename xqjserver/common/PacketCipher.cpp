#include "xqjserver/common/PacketCipher.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/PacketFormat.h"

#include <tomcrypt.h>

#include <algorithm>
#include <array>

namespace xqj
{

namespace
{

int rijndaelIndex()
{
    initCryptoLibrary();
    static const int index = find_cipher("rijndael");
    return index;
}

// EAX over one datagram in place: bytes headerSize to the end encrypted or decrypted, bytes 8 to
// headerSize - 1 the associated data; the tag computed into tag. The state on the stack: the
// library's one-call forms allocate its 14 KB anew for every datagram, a fifth of what a busy
// channel's fan-out spent in the heap.
int eaxInPlace(const PacketKeyNonce& keyNonce, uint8_t* data, size_t size, size_t headerSize, bool encrypt,
               std::array<unsigned char, 16>& tag, unsigned long& tagLength)
{
    eax_state eax;
    uint8_t* payload = data + headerSize;
    int result = eax_init(&eax, rijndaelIndex(), keyNonce.key.data(), keyNonce.key.size(), keyNonce.nonce.data(),
                          keyNonce.nonce.size(), data + TAG_LENGTH, headerSize - TAG_LENGTH);
    if (result == CRYPT_OK)
        result = encrypt ? eax_encrypt(&eax, payload, payload, size - headerSize)
                         : eax_decrypt(&eax, payload, payload, size - headerSize);
    if (result == CRYPT_OK)
        result = eax_done(&eax, tag.data(), &tagLength);
    return result;
}

} // namespace

PacketKeyNonce defaultPacketKeyNonce()
{
    PacketKeyNonce result;
    std::copy_n(DEFAULT_PACKET_KEY, PACKET_KEY_LENGTH, result.key.begin());
    std::copy_n(DEFAULT_PACKET_NONCE, PACKET_NONCE_LENGTH, result.nonce.begin());
    return result;
}

int eaxEncryptPacket(const PacketKeyNonce& keyNonce, uint8_t* data, size_t size, size_t headerSize)
{
    if (size < headerSize || headerSize < TAG_LENGTH)
        return CRYPT_INVALID_ARG;
    std::array<unsigned char, 16> tag{};
    unsigned long tagLength = TAG_LENGTH;
    const int result = eaxInPlace(keyNonce, data, size, headerSize, true, tag, tagLength);
    if (result != CRYPT_OK)
        return result;
    if (tagLength != TAG_LENGTH)
        assertionFailed("taglen == TAG_LENGTH", "OutPacket");
    std::copy_n(tag.begin(), TAG_LENGTH, data);
    return CRYPT_OK;
}

int eaxDecryptPacket(const PacketKeyNonce& keyNonce, uint8_t* data, size_t size, size_t headerSize,
                     bool& authentic)
{
    authentic = false;
    if (size < headerSize || headerSize < TAG_LENGTH)
        return CRYPT_INVALID_ARG;
    std::array<unsigned char, 16> tag{};
    unsigned long tagLength = TAG_LENGTH;
    const int result = eaxInPlace(keyNonce, data, size, headerSize, false, tag, tagLength);
    // A tag that does not match is a result, not a failure: compared in constant time.
    authentic = result == CRYPT_OK && tagLength == TAG_LENGTH && mem_neq(tag.data(), data, TAG_LENGTH) == 0;
    return result;
}

} // namespace xqj
