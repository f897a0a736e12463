#pragma once

#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/RandomNumber.h"

#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace xqj
{

// The virtual server's P-256 key pair with its Base64 exports (libtomcrypt's
// ECC export format). Clients receive the public text; the host stores the
// private text and hands it back at the next start.
class KeyManager
{
public:
    explicit KeyManager(RandomGenerator& generator);
    // Imports a stored private key text. error is 0x0602 when the text is not
    // Base64 of a private P-256 key; the object must then not be used for key
    // operations (getPrivateKey still returns the text).
    KeyManager(const std::string& privateKey, ErrorCode& error);
    ~KeyManager();
    KeyManager(const KeyManager&) = delete;
    KeyManager& operator=(const KeyManager&) = delete;

    [[nodiscard]] std::string getPublicKey() const { return m_publicKey; }
    [[nodiscard]] std::string getPrivateKey() const { return m_privateKey; }

    // ECDH with the peer's public key text; length is the buffer size in, the
    // secret's size out. 0x0602 for a peer text that is not a usable P-256 key.
    ErrorCode computeSharedSecret(const std::string& peerPublicKey, unsigned char* out,
                                  unsigned long& length);

private:
    void exportPublicKey();
    void exportPrivateKey();
    // Base64 of the export into a buffer of Capacity bytes; a failing export is fatal.
    template <size_t Capacity> std::string exportKey(int type, const char* failure);

    ecc_key m_key{};
    bool m_hasKey = false; // m_key holds memory to free
    bool m_usable = false; // a private P-256 key
    std::string m_publicKey;
    std::string m_privateKey;
};

} // namespace xqj
