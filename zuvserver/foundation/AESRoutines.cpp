/*
 * Encrypts and decrypts strings with AES in CBC mode, doing the chaining itself around
 * libtomcrypt's single-block calls. SetKeyString expands the key into FKey, which the cipher
 * methods then use until it is replaced or dropped. Encryption gives hexadecimal text while
 * DecryptStringCBC takes raw bytes, so a round trip goes through DecryptHexCBC. The two free
 * functions do a whole operation with a temporary object.
 */
#include "zuvserver/foundation/AESRoutines.h"

#include <tomcrypt.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zuv
{

// Defined here so that the header needs no libtomcrypt type. The destructor is in this file for
// the same reason: unique_ptr must see the complete type to delete it.
struct TAesEncryption::Key
{
    symmetric_key schedule;
};

namespace
{

constexpr std::size_t kBlock = 16;

// Bytes past the end of the string read as zero, which fills a short last block and also a short
// or empty IV; an IV longer than 16 bytes is cut.
void LoadBlock(const std::string& s, std::size_t offset, unsigned char* block)
{
    std::memset(block, 0, kBlock);
    if (offset < s.size())
        std::memcpy(block, s.data() + offset, std::min(kBlock, s.size() - offset));
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

TAesEncryption::TAesEncryption() = default;

TAesEncryption::~TAesEncryption()
{
    DropKey();
}

void TAesEncryption::DropKey()
{
    if (FKey)
        zeromem(FKey.get(), sizeof *FKey); // no key material left in freed memory
    FKey.reset();
}

void TAesEncryption::SetKeyString(const std::string& aKey)
{
    DropKey();
    if (aKey.size() != 16 && aKey.size() != 24 && aKey.size() != 32)
        throw std::invalid_argument("Invalid number of key bits");
    auto key = std::make_unique<Key>();
    // A round count of 0 lets the library choose the standard number for the key size.
    if (rijndael_setup(reinterpret_cast<const unsigned char*>(aKey.data()), static_cast<int>(aKey.size()), 0,
                       &key->schedule) != CRYPT_OK)
        throw std::invalid_argument("Invalid number of key bits");
    FKey = std::move(key);
}

std::string TAesEncryption::EncryptStringCBC(const std::string& aString, const std::string& aInitVec) const
{
    if (FKey == nullptr)
        return {};
    std::string plain = aString;
    if (FPad)
        pad(plain);
    unsigned char chain[kBlock], block[kBlock];
    LoadBlock(aInitVec, 0, chain);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    std::size_t offset = 0;
    // The body runs before the test, so an empty text without padding still gives one block, 32
    // hexadecimal digits.
    do
    {
        LoadBlock(plain, offset, block);
        for (std::size_t i = 0; i < kBlock; ++i)
            block[i] ^= chain[i];
        // The ciphertext goes straight into chain, where it is printed and then mixed into the
        // next plaintext block.
        rijndael_ecb_encrypt(block, chain, &FKey->schedule);
        for (unsigned char b : chain)
        {
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
        offset += kBlock;
    } while (offset < plain.size());
    return out;
}

std::string TAesEncryption::DecryptStringCBC(const std::string& aString, const std::string& aInitVec) const
{
    if (FKey == nullptr)
        return {};
    unsigned char chain[kBlock], block[kBlock], plain[kBlock];
    LoadBlock(aInitVec, 0, chain);
    std::string out;
    // Rounded up to whole blocks: 20 input bytes reserve 32.
    out.reserve((aString.size() + kBlock - 1) / kBlock * kBlock);
    for (std::size_t offset = 0; offset < aString.size(); offset += kBlock)
    {
        LoadBlock(aString, offset, block);
        rijndael_ecb_decrypt(block, plain, &FKey->schedule);
        for (std::size_t i = 0; i < kBlock; ++i)
            plain[i] ^= chain[i];
        // Must follow the XOR, which still needs the previous ciphertext block.
        std::memcpy(chain, block, kBlock);
        out.append(reinterpret_cast<const char*>(plain), kBlock);
    }
    if (FPad)
        unpad(out);
    else
        while (!out.empty() && out.back() == '\0')
            out.pop_back();
    return out;
}

std::string TAesEncryption::DecryptHexCBC(const std::string& aHex, const std::string& aInitVec) const
{
    return DecryptStringCBC(hexToString(aHex), aInitVec);
}

std::string TAesEncryption::hexToString(const std::string& hex)
{
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw std::invalid_argument("'" + hex.substr(i, 2) + "' is not a valid hexadecimal number");
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

void TAesEncryption::pad(std::string& aString)
{
    // From 1 to 16 bytes are added, each holding their count: 20 bytes get 12 bytes of value 12,
    // and 16 bytes get a full extra block.
    const std::size_t n = kBlock - aString.size() % kBlock;
    aString.append(n, static_cast<char>(n));
}

void TAesEncryption::unpad(std::string& aString)
{
    if (aString.size() < kBlock)
        return;
    const auto c = static_cast<unsigned char>(aString.back());
    if (c > kBlock)
        return;
    // Takes off at most c bytes and stops at the first that differs; a last byte of 0 removes
    // nothing.
    for (unsigned k = 0; k < c && !aString.empty() && static_cast<unsigned char>(aString.back()) == c; ++k)
        aString.pop_back();
}

std::string AESEncryptString(const std::string& text, const std::string& key, const std::string& iv)
{
    TAesEncryption aes;
    aes.SetKeyString(key);
    return aes.EncryptStringCBC(text, iv);
}

std::string AESDecryptHex(const std::string& hex, const std::string& key, const std::string& iv)
{
    // Returns before the key is looked at, so a wrong key length goes unreported for an empty
    // text.
    if (hex.empty())
        return {};
    TAesEncryption aes;
    aes.SetKeyString(key);
    return aes.DecryptHexCBC(hex, iv);
}

} // namespace zuv
