// What a voice client sends that the library reads before any command: its public key
// text (the key agreement) and its UTF-8 text (names, messages), and the stored
// private key text the host hands back at start.

#include "fuzz/FuzzTarget.h"
#include "xqjserver/common/KeyManager.h"
#include "xqjserver/common/Utf8Helpers.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// A fixed server key, so a run depends on the input only.
constexpr const char* kServerKey =
    "MG4DAgeAAgEgAiAwfnrZEF/6iVagCNVKaKekILErtfWNSxZQBf7CCEyVIwIgSW5lagtW6iCoyGLkDPiJ+6S+ZmrBOmSbznnXZuQeBHQCIQD/"
    "JXkLrgceZLEZG0Az+Zyul8eH6U9cgbF397JQCmk9+A==";

// The key is imported once, on the first call, and is never deleted, so every later input reuses
// the same object. A failed import stops the run here rather than in a check on peer text.
xqj::KeyManager& ServerKey()
{
    static xqj::KeyManager* key = [] {
        // Starting from a non-zero value means the check below passes only if the constructor
        // itself reports success.
        xqj::ErrorCode error = 1;
        auto* k = new xqj::KeyManager(kServerKey, error);
        FuzzCheck(error == 0, "the server key imports");
        return k;
    }();
    return *key;
}

void PeerKey(const std::string& text)
{
    unsigned char first[128], second[128];
    // Each length goes in as the buffer's capacity and comes back as the secret's size, so the
    // second call needs its own variable, still at 128.
    unsigned long firstLength = sizeof first, secondLength = sizeof second;
    const xqj::ErrorCode error = ServerKey().computeSharedSecret(text, first, firstLength);
    if (error != 0)
        return;
    FuzzCheck(firstLength > 0 && firstLength <= sizeof first, "the secret fits its buffer");
    FuzzCheck(ServerKey().computeSharedSecret(text, second, secondLength) == 0 && secondLength == firstLength &&
                  std::memcmp(first, second, firstLength) == 0,
              "the same peer key gives the same secret");
}

// Text that fails to import is a normal outcome, but one that imports must do so again with the
// same public key.
void StoredKey(const std::string& text)
{
    xqj::ErrorCode error = 0;
    xqj::KeyManager key(text, error);
    // Checked before the error, because the text must be kept even when it is not a usable key.
    FuzzCheck(key.getPrivateKey() == text, "the stored text is kept");
    if (error != 0)
        return;
    FuzzCheck(!key.getPublicKey().empty(), "an imported key has a public text");
    xqj::ErrorCode again = 1;
    xqj::KeyManager restored(text, again);
    FuzzCheck(again == 0 && restored.getPublicKey() == key.getPublicKey(), "an import is repeatable");
}

void Utf8Text(const std::string& text)
{
    const bool valid = xqj::isValidUtf8(text);
    if (!valid)
    {
        FuzzCheck(xqj::utf8Length(text) == text.size(), "invalid text counts its bytes");
        FuzzCheck(xqj::utf8ToHtmlEntities(text) == text, "invalid text is not converted");
        (void)xqj::utf8ToWide(text);
        // Both editing calls change their argument in place, so each starts from a fresh copy. On
        // malformed bytes their results are ignored; they only have to return.
        std::string copy = text;
        (void)xqj::trimWhitespaceUtf8(copy);
        copy = text;
        (void)xqj::removeControlCharacters(copy, true, true);
        return;
    }
    size_t count = 0;
    // For "aé", three bytes, pos goes 0, 1, 3 and count ends at 2. A length of at least 1 is what
    // guarantees that the loop ends.
    for (size_t pos = 0; pos < text.size(); ++count)
    {
        uint32_t codePoint = 0;
        size_t length = 0;
        FuzzCheck(xqj::readUtf8Char(text, pos, codePoint, length) && length >= 1 && length <= 4,
                  "valid text reads character by character");
        FuzzCheck(codePoint <= 0x10FFFF, "a character is a code point");
        pos += length;
    }
    FuzzCheck(xqj::utf8Length(text) == count, "the length counts the characters");
    // With count 2 the lengths tried are 0, 1, 1, 2 and 3; the last one asks for more than there
    // is and must give the whole text.
    for (const size_t n : {size_t{0}, size_t{1}, count / 2, count, count + 1})
    {
        const std::string head = xqj::utf8Substr(text, n);
        FuzzCheck(text.compare(0, head.size(), head) == 0, "a substring is a prefix");
        FuzzCheck(xqj::isValidUtf8(head) && xqj::utf8Length(head) == std::min(n, count),
                  "a substring ends between characters");
    }
    const std::string html = xqj::utf8ToHtmlEntities(text);
    // Without the cast, a byte such as 0xC3 would be negative where char is signed and would pass
    // as ASCII.
    FuzzCheck(std::all_of(html.begin(), html.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }),
              "entities leave only ASCII");
    // A surrogate pair would break this bound: U+1F600 alone would give two units for a count of
    // 1.
    FuzzCheck(xqj::utf8ToWide(text).size() <= count, "one UTF-16 unit at most per character");
    std::string trimmed = text;
    // Text that trims to nothing passes too, since find locates an empty string at position 0.
    FuzzCheck(xqj::trimWhitespaceUtf8(trimmed) == 0 && xqj::isValidUtf8(trimmed) &&
                  text.find(trimmed) != std::string::npos,
              "trimming keeps valid text and cuts only its ends");
    for (const bool lineBreaks : {false, true})
    {
        std::string cleaned = text;
        FuzzCheck(xqj::removeControlCharacters(cleaned, lineBreaks, !lineBreaks) == 0 &&
                      xqj::isValidUtf8(cleaned) && cleaned.size() <= text.size(),
                  "removing control characters keeps valid text");
    }
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const std::string rest = in.Rest();
    switch (mode % 3)
    {
    case 0:
        PeerKey(rest);
        break;
    case 1:
        StoredKey(rest);
        break;
    default:
        Utf8Text(rest);
        break;
    }
}
