/*
 * Hands each libFuzzer input to FuzzOne; broken invariants abort, so 0 suffices.
 */
#include "fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzOne(data, size);
    return 0;
}
