#pragma once

#include <string>

namespace zuv
{

// Keys of the players' credentials as game clients speak them: the AES key is the
// MD5 hex digest of the salt followed by the network id; the IV's first 16 characters
// start the CBC chain. Both are settings whose defaults are the clients' values.
struct TCredentialsKeys
{
    std::string Salt;
    std::string IV;
    // The user name that players' programs send in "User".
    std::string PlayerUserName;
};

// The user name players' programs send.
inline constexpr const char* DefaultPlayerUserName = "player";

[[nodiscard]] TCredentialsKeys DefaultCredentialsKeys();

// The JSON text of a player's credentials from their Base64 form. Throws on text
// that does not decode to hexadecimal ciphertext.
[[nodiscard]] std::string DecryptCredentials(const std::string& base64, const std::string& networkId,
                                             const TCredentialsKeys& keys);
// The Base64 form a game client sends for the JSON text.
[[nodiscard]] std::string EncryptCredentials(const std::string& json, const std::string& networkId,
                                             const TCredentialsKeys& keys);

} // namespace zuv
