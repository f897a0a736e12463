/*
 * Checks key import, shared-secret agreement and random generation, with fixed vectors and with
 * freshly made keys. The fixed keys tie the results to an independent implementation, while fresh
 * pairs are checked against each other. Failures come back as error codes, and tests preset each
 * error variable to a value the expected outcome must overwrite. The tests that need randomness
 * share a fixture that starts a generator before the body and shuts it down afterwards.
 */
#include "CryptoVectors.h"

#include "xqjserver/common/KeyManager.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/RandomNumber.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace xqjtest;

class Generator : public ::testing::Test
{
protected:
    void SetUp() override { xqj::initRandom(m_generator, nullptr, 0); }
    void TearDown() override { xqj::shutdownRandom(m_generator); }
    xqj::RandomGenerator m_generator;
};

TEST(KeyManager, ImportsAStoredKeyAndAgreesWithAnIndependentEcdh)
{
    xqj::ErrorCode error = 1;
    xqj::KeyManager ours(kOurPrivateKey, error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(ours.getPrivateKey(), kOurPrivateKey);
    EXPECT_EQ(ours.getPublicKey(), kOurPublicKey);

    // The length goes in as the buffer's capacity and comes back as the number of bytes written,
    // so a larger buffer must still give exactly the expected secret.
    unsigned char secret[64];
    unsigned long length = sizeof secret;
    ASSERT_EQ(ours.computeSharedSecret(kPeerPublicKey, secret, length), 0u);
    EXPECT_EQ(hex(secret, length), kSharedSecretHex);
}

TEST_F(Generator, NewKeysAgreeOnTheSharedSecretAndSurviveARoundTrip)
{
    xqj::KeyManager a(m_generator);
    xqj::KeyManager b(m_generator);
    EXPECT_NE(a.getPublicKey(), b.getPublicKey());

    unsigned char secretA[32], secretB[32];
    unsigned long lengthA = sizeof secretA, lengthB = sizeof secretB;
    ASSERT_EQ(a.computeSharedSecret(b.getPublicKey(), secretA, lengthA), 0u);
    ASSERT_EQ(b.computeSharedSecret(a.getPublicKey(), secretB, lengthB), 0u);
    EXPECT_EQ(lengthA, 32u);
    EXPECT_EQ(hex(secretA, lengthA), hex(secretB, lengthB));

    // Only the private text is handed over, so the matching public key must come from that text
    // alone.
    xqj::ErrorCode error = 1;
    xqj::KeyManager restored(a.getPrivateKey(), error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(restored.getPublicKey(), a.getPublicKey());
}

TEST(KeyManager, RejectsTextsThatAreNotAPrivateP256Key)
{
    // The cases fail at different depths: 400 letters A are valid base64 for 300 zero bytes, yet
    // hold no key.
    const std::string notAKey[] = {
        "",
        "this is not base64 !!",
        xqj::base64Encode(reinterpret_cast<const unsigned char*>("0123456789"), 10),
        kOurPublicKey, // a public key cannot serve a server
        std::string(400, 'A'),
    };
    for (const std::string& text : notAKey)
    {
        // A rejected key still leaves a usable object: it returns the text it was given, and
        // computing a secret reports the same code.
        xqj::ErrorCode error = 0;
        xqj::KeyManager keys(text, error);
        EXPECT_EQ(error, 0x0602u) << text;
        EXPECT_EQ(keys.getPrivateKey(), text);
        unsigned char secret[32];
        unsigned long length = sizeof secret;
        EXPECT_EQ(keys.computeSharedSecret(kPeerPublicKey, secret, length), 0x0602u);
    }
}

TEST(KeyManager, RejectsBadPeerKeys)
{
    xqj::ErrorCode error = 1;
    xqj::KeyManager ours(kOurPrivateKey, error);
    ASSERT_EQ(error, 0u);
    // The peer's point with y changed no longer lies on the curve.
    std::string offCurve = kPeerPublicKey;
    // Swapping to A, or to B if A is already there, guarantees a change within the base64
    // alphabet. Six places from the end stays clear of any padding.
    offCurve[offCurve.size() - 6] = offCurve[offCurve.size() - 6] == 'A' ? 'B' : 'A';
    const std::string badPeers[] = {"", "!!!", std::string(300, 'A'), offCurve};
    for (const std::string& peer : badPeers)
    {
        unsigned char secret[32];
        unsigned long length = sizeof secret;
        EXPECT_EQ(ours.computeSharedSecret(peer, secret, length), 0x0602u) << peer;
    }
}

TEST_F(Generator, ReadsFillTheBufferAndConcurrentUsersShareOneGenerator)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread appends to its own element without a lock.
    std::vector<std::string> outputs(4);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [this, &outputs, t]
            {
                for (int i = 0; i < 50; ++i)
                {
                    unsigned char bytes[32] = {};
                    EXPECT_EQ(xqj::getRandomBytes(m_generator, bytes, sizeof bytes), sizeof bytes);
                    outputs[t] += hex(bytes, sizeof bytes);
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    // The set merges equal strings, so four entries mean no two threads drew the same sequence.
    const std::set<std::string> distinct(outputs.begin(), outputs.end());
    EXPECT_EQ(distinct.size(), 4u);
}

TEST(RandomGenerator, SavedStateOfTheWrongLengthIsIgnored)
{
    // Both starts must succeed (a failure ends the process); an 8-byte state
    // is ignored, a 64-byte state is imported before the system entropy.
    const unsigned char saved[64] = {1, 2, 3};
    for (size_t length : {size_t{8}, size_t{64}})
    {
        xqj::RandomGenerator generator;
        xqj::initRandom(generator, saved, length);
        unsigned char bytes[16];
        EXPECT_EQ(xqj::getRandomBytes(generator, bytes, sizeof bytes), sizeof bytes);
        xqj::shutdownRandom(generator);
    }
}

} // namespace
