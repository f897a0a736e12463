/*
 * Holds the server's P-256 key pair, either newly generated or imported from base64 text, keeps
 * its text forms and derives shared secrets with a peer's public key. Two flags steer it: m_hasKey
 * says that the key structure must be freed, m_usable that the key may take part in a key
 * agreement.
 */
#include "xqjserver/common/KeyManager.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Log.h"

namespace xqj
{

namespace
{

constexpr const char* kChannel = "KeyManager";
constexpr size_t kPublicExportSize = 128;
constexpr size_t kPrivateExportSize = 192;
constexpr int kKeySize = 32; // P-256

bool isP256(const ecc_key& key)
{
    // The size is in bytes, so 32 stands for 256 bits.
    return key.dp != nullptr && key.dp->size == kKeySize;
}

} // namespace

KeyManager::KeyManager(RandomGenerator& generator)
{
    makeEccKey(generator, m_key);
    m_hasKey = true;
    m_usable = true;
    exportPublicKey();
    exportPrivateKey();
}

KeyManager::KeyManager(const std::string& privateKey, ErrorCode& error) : m_privateKey(privateKey)
{
    initCryptoLibrary();
    // Set up front, so that each early return below reports a failure; the last line clears it.
    error = ERROR_parameter_invalid;
    unsigned char buffer[kPrivateExportSize];
    bool failed = false;
    const size_t length = base64Decode(privateKey, buffer, sizeof buffer, failed);
    if (failed || ecc_import(buffer, length, &m_key) != CRYPT_OK)
        return;
    // Set before the checks below, so that the destructor also frees a key they reject.
    m_hasKey = true;
    // A public key or another curve would make a server that cannot do a handshake.
    if (m_key.type != PK_PRIVATE || !isP256(m_key))
        return;
    m_usable = true;
    exportPublicKey();
    error = 0;
}

KeyManager::~KeyManager()
{
    if (m_hasKey)
        ecc_free(&m_key);
}

template <size_t Capacity> std::string KeyManager::exportKey(int type, const char* failure)
{
    unsigned char buffer[Capacity];
    unsigned long length = sizeof buffer;
    if (ecc_export(buffer, &length, type, &m_key) != CRYPT_OK)
        logMessage(failure, LogLevel_CRITICAL, kChannel, 0);
    return base64Encode(buffer, length);
}

void KeyManager::exportPublicKey()
{
    m_publicKey = exportKey<kPublicExportSize>(PK_PUBLIC, "Received Error (4)");
}

void KeyManager::exportPrivateKey()
{
    m_privateKey = exportKey<kPrivateExportSize>(PK_PRIVATE, "Received Error (5)");
}

ErrorCode KeyManager::computeSharedSecret(const std::string& peerPublicKey, unsigned char* out,
                                          unsigned long& length)
{
    if (!m_usable)
        return ERROR_parameter_invalid;
    unsigned char buffer[kPublicExportSize];
    bool failed = false;
    const size_t peerLength = base64Decode(peerPublicKey, buffer, sizeof buffer, failed);
    if (failed)
        return ERROR_parameter_invalid;
    ecc_key peer{};
    if (ecc_import(buffer, peerLength, &peer) != CRYPT_OK)
        return ERROR_parameter_invalid;
    // On entry length is the capacity of out, on return the bytes written, 32 for this curve. The
    // peer key is freed before the result is looked at, so both outcomes release it.
    const int result = ecc_shared_secret(&m_key, &peer, out, &length);
    ecc_free(&peer);
    return result == CRYPT_OK ? 0 : ERROR_parameter_invalid;
}

} // namespace xqj
