#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Every fuzz target defines FuzzOne. The libFuzzer driver calls it for each input it
// generates; the replay test of the normal build calls it for each file of the
// target's corpus, so every input that once failed keeps being checked.
//
// FuzzOne must leave no state behind that changes what a later call does. It catches
// only the exceptions the parser documents for bad input; anything else escapes and
// counts as a failure.
void FuzzOne(const uint8_t* data, size_t size);

// Ends the process with the message when an invariant of the parser does not hold, so
// that the fuzzer keeps the input and the replay test fails.
void FuzzCheck(bool condition, const char* what);

// Takes bytes from the front of an input: lets one input drive several choices.
class FuzzInput
{
public:
    FuzzInput(const uint8_t* data, size_t size) : FData(data), FSize(size) {}

    [[nodiscard]] bool Empty() const { return FSize == 0; }
    [[nodiscard]] size_t Left() const { return FSize; }
    // 0 when the input is used up.
    uint8_t Byte();
    uint16_t UInt16();
    // At most maxLength bytes, fewer when the input ends first.
    std::string Bytes(size_t maxLength);
    // A length taken from one byte, then that many bytes.
    std::string ShortText();
    std::string Rest() { return Bytes(FSize); }

private:
    const uint8_t* FData;
    size_t FSize;
};
