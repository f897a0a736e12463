/*
 * Builds GUID text from 16 random bytes and stops with an exception when the kernel supplies none.
 */
#include "zuvserver/platform/Guid.h"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace zuv
{

bool GetRandomBytes(void* buf, size_t size)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (size > 0)
    {
        // getrandom may deliver fewer bytes than asked, so p and size move on until the buffer is
        // full.
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string NewGuidText(bool formatted)
{
    std::array<uint8_t, 16> b{};
    // Without randomness a GUID would repeat; passwords are made from these.
    if (!GetRandomBytes(b.data(), b.size()))
        throw std::runtime_error("No random source for a new GUID");
    // A byte of 0xFF becomes 0x4F here and 0xBF on the next line.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (formatted)
        out += '{';
    for (size_t i = 0; i < b.size(); ++i)
    {
        // Dashes before bytes 4, 6, 8 and 10 give digit groups of 8-4-4-4-12.
        if (formatted && (i == 4 || i == 6 || i == 8 || i == 10))
            out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    if (formatted)
        out += '}';
    return out;
}

} // namespace zuv
