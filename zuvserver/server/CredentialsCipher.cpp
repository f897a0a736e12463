/*
 * Turns credentials from JSON text into Base64 over hexadecimal AES ciphertext and back; both
 * directions derive the key in the same way, so a change to one must be made in the other.
 */
#include "zuvserver/server/CredentialsCipher.h"

#include "zuvserver/foundation/AESRoutines.h"
#include "zuvserver/foundation/base64.h"
#include "zuvserver/foundation/rsamd5.h"
#include "zuvserver/foundation/zuvconsts.h"

namespace zuv
{

TCredentialsKeys DefaultCredentialsKeys()
{
    // The order is that of the struct's members; all three are strings, so a swap would still
    // compile.
    return {std::string(DEFAULT_CREDENTIALS_SALT), std::string(DEFAULT_CREDENTIALS_IV),
            DefaultPlayerUserName};
}

std::string DecryptCredentials(const std::string& base64, const std::string& networkId,
                               const TCredentialsKeys& keys)
{
    const std::string key = MD5String(keys.Salt + networkId);
    return AESDecryptHex(DecodeBase64(base64), key, keys.IV);
}

std::string EncryptCredentials(const std::string& json, const std::string& networkId,
                               const TCredentialsKeys& keys)
{
    const std::string key = MD5String(keys.Salt + networkId);
    return EncodeBase64(AESEncryptString(json, key, keys.IV));
}

} // namespace zuv
