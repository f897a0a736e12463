// Base64 and AES-CBC hex texts from outside: the players' encrypted credentials and the
// web service's Base64 answers.

#include "fuzz/FuzzTarget.h"
#include "zuvserver/foundation/AESRoutines.h"
#include "zuvserver/foundation/base64.h"

#include <stdexcept>
#include <string>

namespace {

// Only NULs at the end go: "A\0B\0\0" becomes "A\0B". The unpadded round trip needs this, as it
// does not give back NULs that end the text.
std::string WithoutTrailingNuls(std::string text)
{
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    // The last entry is no AES key length, so mode & 3 == 3 leads to the refusal path.
    static const size_t keyLengths[] = {16, 24, 32, 15};
    const std::string key = in.Bytes(keyLengths[mode & 3]);
    const std::string iv = in.Bytes(16);
    const std::string text = in.Rest();

    const std::string decoded = zuv::DecodeBase64(text);
    FuzzCheck(decoded.size() <= text.size(), "Base64 decodes to fewer bytes than its text");
    // The input serves as raw bytes here, so the decoder must also cope with the line breaks the
    // encoder inserts.
    for (const bool lineBreaks : {false, true})
        FuzzCheck(zuv::DecodeBase64(zuv::EncodeBase64(text, lineBreaks)) == text, "Base64 round trip");

    zuv::TAesEncryption aes;
    try
    {
        aes.SetKeyString(key);
    }
    catch (const std::invalid_argument&)
    {
        // A refusal is accepted only for a key of another length; without a key there is nothing
        // left to test.
        FuzzCheck(key.size() != 16 && key.size() != 24 && key.size() != 32, "a valid key length is taken");
        return;
    }
    aes.setPadding((mode & 4) != 0);
    try
    {
        (void)aes.DecryptHexCBC(text, iv);
    }
    catch (const std::invalid_argument&)
    {
        // Not a hexadecimal text: the caller refuses the credentials.
    }
    (void)aes.DecryptStringCBC(text, iv);

    aes.setPadding(false);
    const std::string cipher = aes.EncryptStringCBC(text, iv);
    // A 16-byte block is 32 hexadecimal digits, so 17 bytes of text give 64, and even empty text
    // must give some output.
    FuzzCheck(cipher.size() % 32 == 0 && !cipher.empty(), "whole blocks of hexadecimal text");
    FuzzCheck(aes.DecryptHexCBC(cipher, iv) == WithoutTrailingNuls(text), "AES-CBC round trip");
}
