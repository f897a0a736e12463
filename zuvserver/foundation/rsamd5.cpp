/*
 * Hashes strings and files with LibTomCrypt and returns the digest as hexadecimal text. Both file
 * functions go through HashFile, which is given the algorithm's init, process and done functions
 * and its digest size, while MD5String hashes memory directly.
 */
#include "zuvserver/foundation/rsamd5.h"

#include <tomcrypt.h>

#include <fstream>
#include <stdexcept>

namespace zuv
{

namespace
{

std::string Hex(const unsigned char* bytes, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
    {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

template <typename Init, typename Process, typename Done>
std::string HashFile(const std::string& fileName, std::size_t digestSize, Init init, Process process,
                     Done done)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot open file \"" + fileName + "\".");
    hash_state md;
    init(&md);
    char buf[65536];
    while (in)
    {
        // A short last read sets the fail bit and ends the loop, but gcount still tells how many
        // bytes arrived, so the tail is hashed first.
        in.read(buf, sizeof buf);
        if (in.gcount() > 0)
            process(&md, reinterpret_cast<const unsigned char*>(buf),
                    static_cast<unsigned long>(in.gcount()));
    }
    if (in.bad())
        throw std::runtime_error("Cannot read file \"" + fileName + "\".");
    // Holds up to 512 bits; only the first digestSize bytes become text.
    unsigned char digest[64];
    done(&md, digest);
    return Hex(digest, digestSize);
}

} // namespace

std::string MD5String(const std::string& text)
{
    hash_state md;
    md5_init(&md);
    md5_process(&md, reinterpret_cast<const unsigned char*>(text.data()),
                static_cast<unsigned long>(text.size()));
    unsigned char digest[16];
    md5_done(&md, digest);
    return Hex(digest, sizeof digest);
}

std::string MD5File(const std::string& fileName)
{
    return HashFile(fileName, 16, md5_init, md5_process, md5_done);
}

std::string SHA256File(const std::string& fileName)
{
    return HashFile(fileName, 32, sha256_init, sha256_process, sha256_done);
}

} // namespace zuv
