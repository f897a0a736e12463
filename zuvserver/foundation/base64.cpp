/*
 * Converts between bytes and Base64 text through LibTomCrypt. Encoding can wrap its output into
 * lines, and decoding accepts such text because it drops foreign characters and rebuilds the
 * padding first. A library failure throws when encoding but gives an empty result when decoding.
 */
#include "zuvserver/foundation/base64.h"

#include <tomcrypt.h>

#include <stdexcept>
#include <vector>

namespace zuv
{

namespace
{

// "=" is deliberately absent: padding is dropped with the line breaks and added anew.
bool InAlphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

constexpr std::size_t kLine = 76;

} // namespace

std::string EncodeBase64(const std::string& text, bool lineBreaks)
{
    if (text.empty())
        return {};
    // Four characters for every started group of three bytes, plus the closing NUL: 5 bytes need 4
    // * 2 + 1 = 9. Afterwards outLen holds 8, without the NUL.
    unsigned long outLen = static_cast<unsigned long>(4 * ((text.size() + 2) / 3) + 1);
    std::vector<unsigned char> out(outLen);
    if (base64_encode(reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<unsigned long>(text.size()), out.data(), &outLen) != CRYPT_OK)
        throw std::runtime_error("Base64 encoding failed");
    const std::string flat(reinterpret_cast<const char*>(out.data()), outLen);
    if (!lineBreaks)
        return flat;
    std::string wrapped;
    for (std::size_t i = 0; i < flat.size(); i += kLine)
    {
        wrapped.append(flat, i, kLine);
        // Every full line gets a break, even the last: 80 characters give 76, CR LF and 4.
        if (i + kLine <= flat.size())
            wrapped += "\r\n";
    }
    return wrapped;
}

std::string DecodeBase64(const std::string& text)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (InAlphabet(c))
            clean += c;
    if (clean.size() % 4 == 1) // six bits alone make no byte
        clean.pop_back();
    // Seven characters get one "=", six get two.
    while (clean.size() % 4 != 0)
        clean += '=';
    if (clean.empty())
        return {};
    unsigned long outLen = static_cast<unsigned long>(clean.size() / 4 * 3 + 3);
    std::vector<unsigned char> out(outLen);
    if (base64_decode(reinterpret_cast<const unsigned char*>(clean.data()),
                      static_cast<unsigned long>(clean.size()), out.data(), &outLen) != CRYPT_OK)
        return {};
    return std::string(reinterpret_cast<const char*>(out.data()), outLen);
}

} // namespace zuv
