#pragma once

#include <tomcrypt.h>

#include <cstddef>
#include <mutex>

namespace xqj
{

// The Yarrow generator shared by the virtual servers and the login handshake.
// Every operation below takes its lock, so the users need no lock of their own.
struct RandomGenerator
{
    std::mutex lock; // guards state
    prng_state state{};
};

// Starts the generator, imports a saved state of exactly 64 bytes (others are
// ignored), adds 16 bytes of system entropy and makes it ready. Failures are fatal.
void initRandom(RandomGenerator& generator, const unsigned char* savedState, size_t savedStateLength);
// Fills n bytes; returns n. A short read is fatal.
size_t getRandomBytes(RandomGenerator& generator, unsigned char* out, size_t n);
// A new P-256 key from the generator. A failure is fatal.
void makeEccKey(RandomGenerator& generator, ecc_key& key);
void shutdownRandom(RandomGenerator& generator);

} // namespace xqj
