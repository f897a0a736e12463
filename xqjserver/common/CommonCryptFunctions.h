#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xqj
{

// Sets libtomcrypt's big-number back end and registers the algorithms the
// library uses ("rijndael", "sha1", "sha256", "yarrow"). Idempotent and
// thread-safe; the crypto helpers call it themselves, the library start-up
// calls it to report a failed registration. Returns the name of the first
// algorithm that could not be registered, or an empty text.
std::string initCryptoLibrary();

// SHA-1 of the text's bytes into out (20 bytes); returns libtomcrypt's result code.
int hashSha1(unsigned char out[20], const std::string& text);

// Standard alphabet, "=" padding, no line breaks.
[[nodiscard]] std::string base64Encode(const unsigned char* data, size_t length);
// Decodes into buffer; on failure failed is true and 0 is returned. Fails when the
// text is longer than 2 x bufferSize + 6 characters or does not fit the buffer.
size_t base64Decode(const std::string& text, unsigned char* buffer, size_t bufferSize, bool& failed);

void xorBuffer(unsigned char* target, const unsigned char* source, size_t count);

// Base64 of the SHA-1 of the text (28 characters); empty for an empty text.
[[nodiscard]] std::string hashPassword(const std::string& text);

// Whether SHA-1(publicKey + decimal counter) starts with `level` zero bits:
// level / 8 whole zero bytes, then the lowest level % 8 bits of the next byte.
// The level is capped at 128; a negative level counts as 0.
[[nodiscard]] bool checkSecurityLevel(const std::string& publicKey, uint64_t counter, int32_t level);

} // namespace xqj
