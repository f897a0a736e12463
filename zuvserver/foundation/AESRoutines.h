#pragma once

#include <memory>
#include <string>

namespace zuv
{

// AES in CBC mode over byte strings: key, IV and plaintext are taken byte by
// byte, the ciphertext comes out as lowercase hexadecimal text. Game clients
// encrypt their credentials this way, so the format is fixed: zero-filled last
// block without padding, trailing NULs removed on decryption.
// One object is used by one thread at a time.
class TAesEncryption
{
public:
    TAesEncryption();
    ~TAesEncryption();
    TAesEncryption(const TAesEncryption&) = delete;
    TAesEncryption& operator=(const TAesEncryption&) = delete;

    [[nodiscard]] bool padding() const { return FPad; }
    void setPadding(bool value) { FPad = value; }

    // 16, 24 or 32 bytes; any other length throws std::invalid_argument
    // "Invalid number of key bits" and leaves the object without a key.
    void SetKeyString(const std::string& aKey);

    // Empty when no key is set. At least one block is always encrypted.
    [[nodiscard]] std::string EncryptStringCBC(const std::string& aString, const std::string& aInitVec) const;
    // Empty when no key is set.
    [[nodiscard]] std::string DecryptStringCBC(const std::string& aString, const std::string& aInitVec) const;
    [[nodiscard]] std::string DecryptHexCBC(const std::string& aHex, const std::string& aInitVec) const;

    // Every two characters read as one hexadecimal byte; an odd last character is
    // ignored; a pair that is not hexadecimal throws std::invalid_argument.
    [[nodiscard]] static std::string hexToString(const std::string& hex);
    static void pad(std::string& aString);
    static void unpad(std::string& aString);

private:
    struct Key;
    void DropKey();
    std::unique_ptr<Key> FKey; // expanded key schedule; empty while no key is set
    bool FPad = false;
};

// One-call helpers, each with an object of its own (safe on any thread).
[[nodiscard]] std::string AESEncryptString(const std::string& text, const std::string& key,
                                           const std::string& iv);
// An empty hex text gives the empty string; a wrong key length throws.
[[nodiscard]] std::string AESDecryptHex(const std::string& hex, const std::string& key,
                                        const std::string& iv);

} // namespace zuv
