/*
 * Runs one lock-guarded Yarrow generator from LibTomCrypt, from seeding through to teardown.
 * initRandom has to come first, because reads and key generation draw on the state it makes ready.
 * Each operation holds the generator's mutex while it touches that state, so concurrent callers
 * take turns.
 */
#include "xqjserver/common/RandomNumber.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Log.h"

#include <string>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "PktReader";
constexpr size_t kSavedStateSize = 64;
constexpr size_t kSeedSize = 16;

void fatal(const std::string& message)
{
    logMessage(message, LogLevel_CRITICAL, kChannel, 0);
}

} // namespace

void initRandom(RandomGenerator& generator, const unsigned char* savedState, size_t savedStateLength)
{
    initCryptoLibrary();
    std::lock_guard lock(generator.lock);
    if (yarrow_start(&generator.state) != CRYPT_OK)
        fatal("Received Error (1)");
    // Comes before the system entropy is added, since yarrow_import restarts the state and would
    // discard anything pooled earlier. With a null or wrongly sized state, the seed below is the
    // only input.
    if (savedState != nullptr && savedStateLength == kSavedStateSize &&
        yarrow_import(savedState, savedStateLength, &generator.state) != CRYPT_OK)
        fatal("Received Error (7)");
    unsigned char seed[kSeedSize];
    if (rng_get_bytes(seed, sizeof seed, nullptr) != sizeof seed)
        fatal("Received Error (2)");
    if (yarrow_add_entropy(seed, sizeof seed, &generator.state) != CRYPT_OK)
        fatal("Received Error (3)");
    // Keys the cipher from the pooled entropy; yarrow_read yields nothing before this.
    if (yarrow_ready(&generator.state) != CRYPT_OK)
        fatal("Received Error (4)");
}

size_t getRandomBytes(RandomGenerator& generator, unsigned char* out, size_t n)
{
    if (out == nullptr)
        assertionFailed("buffer != 0", kChannel);
    std::lock_guard lock(generator.lock);
    const unsigned long got = yarrow_read(out, n, &generator.state);
    if (got != n)
        fatal("Received Error (5) " + std::to_string(got) + "/" + std::to_string(n));
    return got;
}

void makeEccKey(RandomGenerator& generator, ecc_key& key)
{
    initCryptoLibrary();
    std::lock_guard lock(generator.lock);
    // Draws directly on the state: calling getRandomBytes here would lock the non-recursive mutex
    // twice. The size is in bytes, so 32 gives a 256-bit key, which the caller releases with
    // ecc_free.
    if (ecc_make_key(&generator.state, find_prng("yarrow"), 32, &key) != CRYPT_OK)
        fatal("Received Error (6)");
}

void shutdownRandom(RandomGenerator& generator)
{
    std::lock_guard lock(generator.lock);
    yarrow_done(&generator.state);
}

} // namespace xqj
