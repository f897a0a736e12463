#pragma once

#include <cstddef>
#include <string>

// Keys, digests and the shared secret written by vectors/make_crypto_vectors.py, with a hex
// view of bytes to compare results against them.
namespace xqjtest
{

#include "vectors/crypto_vectors.inc"

inline std::string hex(const unsigned char* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i)
    {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}

} // namespace xqjtest
