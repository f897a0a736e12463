#include "zuvserver/foundation/rsamd5.h"
#include "zuvserver/server/CredentialsCipher.h"

#include <gtest/gtest.h>

using namespace zuv;

TEST(CredentialsCipher, RoundTripsAndTheKeyDependsOnTheNetwork)
{
    const TCredentialsKeys keys = DefaultCredentialsKeys();
    const std::string json = R"({"User":"player","Password":"secret","Name":"Alice","UserID":42})";
    const std::string sent = EncryptCredentials(json, "room1", keys);
    EXPECT_EQ(DecryptCredentials(sent, "room1", keys), json);
    EXPECT_NE(DecryptCredentials(sent, "room2", keys), json);
    // The key is the MD5 hex digest of the salt and the network id, used as 32 key bytes.
    EXPECT_EQ(MD5String(keys.Salt + "room1").size(), 32u);
}

TEST(CredentialsCipher, TextThatIsNotHexadecimalCiphertextThrows)
{
    EXPECT_ANY_THROW((void)DecryptCredentials("bm90IGhleCE=", "room1", DefaultCredentialsKeys()));
}
