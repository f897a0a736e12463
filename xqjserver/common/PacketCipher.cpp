#include "xqjserver/common/PacketCipher.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/PacketFormat.h"

#include <tomcrypt.h>

#include <algorithm>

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
    unsigned char tag[16];
    unsigned long tagLength = TAG_LENGTH;
    uint8_t* payload = data + headerSize;
    const int result = eax_encrypt_authenticate_memory(
        rijndaelIndex(), keyNonce.key.data(), keyNonce.key.size(), keyNonce.nonce.data(),
        keyNonce.nonce.size(), data + TAG_LENGTH, headerSize - TAG_LENGTH, payload, size - headerSize,
        payload, tag, &tagLength);
    if (result != CRYPT_OK)
        return result;
    if (tagLength != TAG_LENGTH)
        assertionFailed("taglen == TAG_LENGTH", "OutPacket");
    std::copy_n(tag, TAG_LENGTH, data);
    return CRYPT_OK;
}

int eaxDecryptPacket(const PacketKeyNonce& keyNonce, uint8_t* data, size_t size, size_t headerSize,
                     bool& authentic)
{
    authentic = false;
    if (size < headerSize || headerSize < TAG_LENGTH)
        return CRYPT_INVALID_ARG;
    int stat = 0;
    uint8_t* payload = data + headerSize;
    // libtomcrypt 1.18 reports a tag mismatch as CRYPT_OK with stat 0.
    const int result = eax_decrypt_verify_memory(rijndaelIndex(), keyNonce.key.data(), keyNonce.key.size(),
                                                 keyNonce.nonce.data(), keyNonce.nonce.size(),
                                                 data + TAG_LENGTH, headerSize - TAG_LENGTH, payload,
                                                 size - headerSize, payload, data, TAG_LENGTH, &stat);
    authentic = result == CRYPT_OK && stat == 1;
    return result;
}

} // namespace xqj
