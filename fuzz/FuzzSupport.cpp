/*
 * Every read is clamped to the bytes left and moves pointer and size together, so a short input
 * gives zeros or shorter strings, never an overrun.
 */
#include "fuzz/FuzzTarget.h"

#include <cstdio>
#include <cstdlib>

void FuzzCheck(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "Fuzz invariant broken: %s\n", what);
    std::abort();
}

uint8_t FuzzInput::Byte()
{
    if (FSize == 0)
        return 0;
    --FSize;
    return *FData++;
}

uint16_t FuzzInput::UInt16()
{
    // Read in its own statement, since operand order within one expression is unspecified; bytes
    // 0x34, 0x12 give 0x1234.
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
}

std::string FuzzInput::Bytes(size_t maxLength)
{
    const size_t n = maxLength < FSize ? maxLength : FSize;
    std::string out(reinterpret_cast<const char*>(FData), n);
    FData += n;
    FSize -= n;
    return out;
}

std::string FuzzInput::ShortText() { return Bytes(Byte()); }
