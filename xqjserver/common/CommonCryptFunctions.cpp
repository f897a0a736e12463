/*
 * Wraps libtomcrypt for SHA-1 and Base64, and builds password hashing and a leading-zero-bits
 * check on top. Hashing reaches the library through sha1Index, which triggers the one-time
 * registration, so callers need no set-up of their own. Failures while hashing or encoding are
 * logged, whereas decoding reports them through its flag.
 */
#include "xqjserver/common/CommonCryptFunctions.h"

#include "xqjserver/common/Log.h"

#include <tomcrypt.h>

#include <algorithm>
#include <mutex>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "Crypt";

// Stops at the first failure, leaving the algorithms after it unregistered.
std::string registerAll()
{
    ltc_mp = ltm_desc; // ECC needs the big-number back end before any call
    if (register_cipher(&rijndael_desc) == -1)
        return "rijndael";
    if (register_hash(&sha1_desc) == -1)
        return "sha1";
    if (register_hash(&sha256_desc) == -1)
        return "sha256";
    if (register_prng(&yarrow_desc) == -1)
        return "yarrow";
    return {};
}

int sha1Index()
{
    // Must come before find_hash, whose result is kept for good: an unregistered hash would give
    // -1.
    initCryptoLibrary();
    static const int index = find_hash("sha1");
    return index;
}

} // namespace

std::string initCryptoLibrary()
{
    // A local static is initialised once even under concurrent first calls; a failure is
    // remembered, not retried.
    static const std::string failed = registerAll();
    return failed;
}

int hashSha1(unsigned char out[20], const std::string& text)
{
    unsigned long outLength = 20;
    const int result = hash_memory(sha1Index(), reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size(), out, &outLength);
    if (result != CRYPT_OK)
        logMessage("Received Error (1)", LogLevel_CRITICAL, kChannel, 0);
    if (outLength != 20)
        assertionFailed("outputlen == 20", kChannel);
    return result;
}

std::string base64Encode(const unsigned char* data, size_t length)
{
    // The extra byte is for the terminator the library writes: 20 bytes need 4 * 7 + 1 = 29. The
    // length it hands back excludes the terminator, so the resize leaves 28.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    unsigned long textLength = text.size();
    if (base64_encode(data, length, reinterpret_cast<unsigned char*>(text.data()), &textLength) != CRYPT_OK)
        logMessage("Received Error (2)", LogLevel_CRITICAL, kChannel, 0);
    text.resize(textLength);
    return text;
}

size_t base64Decode(const std::string& text, unsigned char* buffer, size_t bufferSize, bool& failed)
{
    failed = true;
    // A 20-byte buffer takes texts of up to 46 characters; longer ones are refused before any
    // decoding.
    if (text.size() > 2 * bufferSize + 6)
        return 0;
    unsigned long written = bufferSize;
    if (base64_decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), buffer, &written) !=
        CRYPT_OK)
        return 0;
    if (written > bufferSize)
        assertionFailed("memorySize >= memoryWriten", kChannel);
    failed = false;
    return written;
}

void xorBuffer(unsigned char* target, const unsigned char* source, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        target[i] ^= source[i];
}

std::string hashPassword(const std::string& text)
{
    if (text.empty())
        return {};
    unsigned char digest[20];
    hashSha1(digest, text);
    return base64Encode(digest, sizeof digest);
}

bool checkSecurityLevel(const std::string& publicKey, uint64_t counter, int32_t level)
{
    unsigned char digest[20];
    hashSha1(digest, publicKey + std::to_string(counter));
    // At the cap 16 whole bytes are tested, which stays inside the 20-byte digest.
    level = std::clamp<int32_t>(level, 0, 128);
    const int wholeBytes = level / 8;
    for (int i = 0; i < wholeBytes; ++i)
    {
        if (digest[i] != 0)
            return false;
    }
    const int bits = level % 8;
    if (bits == 0)
        return true;
    // Level 10 means one zero byte, then mask 3 on the next: 0x04 passes, 0x02 does not.
    const unsigned mask = (1u << bits) - 1;
    return (digest[wholeBytes] & mask) == 0;
}

} // namespace xqj
