#include "zuvserver/foundation/AESRoutines.h"
#include "zuvserver/foundation/base64.h"
#include "zuvserver/server/CredentialsCipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace zuv;

namespace
{

// One line of vectors/client-protocol/credentials.tsv: made by a game client written apart from this program.
struct TCredentialsVector
{
    std::string networkId, json, keyText, oneLine, withLineBreaks;
};

std::string VectorFile(const std::string& name)
{
    const char* shared = std::getenv("ZUV_SHARED_DIR");
    return std::string(shared ? shared : ".") + "/vectors/client-protocol/" + name;
}

std::vector<TCredentialsVector> CredentialsVectors()
{
    std::ifstream in(VectorFile("credentials.tsv"), std::ios::binary);
    std::vector<TCredentialsVector> out;
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (fields.size() != 5)
        {
            ADD_FAILURE() << "bad vector line: " << line;
            continue;
        }
        // The file writes each CR LF as the four characters \r\n.
        std::string& broken = fields[4];
        for (size_t at; (at = broken.find("\\r\\n")) != std::string::npos;)
            broken.replace(at, 4, "\r\n");
        out.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    return out;
}

} // namespace

TEST(CredentialsCipher, GameClientVectorsDecryptToTheirTextAndAreMadeAlike)
{
    const TCredentialsKeys keys = DefaultCredentialsKeys();
    const auto vectors = CredentialsVectors();
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& v : vectors)
    {
        SCOPED_TRACE(v.networkId);
        ASSERT_NE(v.withLineBreaks.find("\r\n"), std::string::npos);
        EXPECT_EQ(DecryptCredentials(v.oneLine, v.networkId, keys), v.json);
        EXPECT_EQ(DecryptCredentials(v.withLineBreaks, v.networkId, keys), v.json);
        // The client's key text alone opens it: a wrong key derivation shows apart from the cipher.
        EXPECT_EQ(AESDecryptHex(DecodeBase64(v.oneLine), v.keyText, keys.IV), v.json);
        // Encryption with the fixed IV is deterministic: ours gives the client's bytes,
        // with its line breaks.
        EXPECT_EQ(EncryptCredentials(v.json, v.networkId, keys), v.withLineBreaks);
    }
}

TEST(CredentialsCipher, TheKeyDependsOnTheNetwork)
{
    const TCredentialsKeys keys = DefaultCredentialsKeys();
    const auto vectors = CredentialsVectors();
    ASSERT_FALSE(vectors.empty());
    EXPECT_NE(DecryptCredentials(vectors[0].oneLine, vectors[0].networkId + "x", keys), vectors[0].json);
}

TEST(CredentialsCipher, TextThatIsNotHexadecimalCiphertextThrows)
{
    EXPECT_ANY_THROW((void)DecryptCredentials("bm90IGhleCE=", "room1", DefaultCredentialsKeys()));
}
