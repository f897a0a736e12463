#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Datagrams, key material and handshake values written by vectors/make_packet_vectors.py
// (EAX built from Python's AES-CTR and CMAC, SHA from hashlib), with hex helpers.
namespace xqjtest
{

#include "vectors/packet_vectors.inc"

inline std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::string toHex(const uint8_t* data, size_t length)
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

template <typename Container> std::string toHex(const Container& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

} // namespace xqjtest
