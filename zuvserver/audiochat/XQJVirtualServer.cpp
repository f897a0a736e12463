/*
 * Runs one virtual server of the voice library: creates it in the constructor, stops it in the
 * destructor and creates, configures and deletes its channels in between. Settings are staged with
 * setters and take effect at a flush, so the public methods hold FStagingLock over the whole run,
 * and StageAndCreate and SetServerText expect it to be held already. The name of a semi-permanent
 * channel first passes through ChannelName, which filters, trims and shortens it as code points
 * and writes it back as UTF-8. A library error becomes an exception in the constructor and a false
 * result in the methods that return bool.
 */
#include "zuvserver/audiochat/XQJVirtualServer.h"

#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <algorithm>

namespace zuv
{

namespace
{

// Property indexes of the library's channel and virtual server tables.
constexpr int32_t ChannelNameProperty = 0;
constexpr int32_t ChannelPasswordProperty = 3;
constexpr int32_t ChannelCodecProperty = 4;
constexpr int32_t ChannelCodecQualityProperty = 5;
constexpr int32_t ChannelSemiPermanentProperty = 10;
constexpr int32_t ServerWelcomeMessageProperty = 2;
constexpr int32_t ServerPasswordProperty = 6;

// Tries of one channel creation whose name is taken: the name, then " #2" to " #100".
constexpr int MaxChannelNameAttempts = 100;

// The library's message of a code; the code alone when even that fails.
std::string ErrorMessage(uint32_t code)
{
    char* text = nullptr;
    if (xqjserver_getGlobalErrorMessage(code, &text) != XQJSERVER_ERROR_ok || text == nullptr)
        return "error " + std::to_string(code);
    // Copied before the free, because the buffer belongs to the library and the pointer is dead
    // after xqjserver_freeMemory.
    std::string message = text;
    xqjserver_freeMemory(text);
    return message;
}

// The code point of the UTF-8 character at text[i] and its length in bytes; 0 when no valid one
// starts there (strict: no overlong form, no surrogate, nothing above U+10FFFF).
size_t ReadUtf8Character(const std::string& text, size_t i, uint32_t& codePoint)
{
    const auto byteAt = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byteAt(i);
    size_t length = 1;
    // The lowest code point that needs this many bytes. A smaller result is an overlong form: C0
    // 80 decodes to 0, which is below 0x80, and is refused.
    uint32_t smallest = 0;
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0)
    {
        length = 2;
        codePoint = lead & 0x1Fu;
        smallest = 0x80;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        length = 3;
        codePoint = lead & 0x0Fu;
        smallest = 0x800;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        length = 4;
        codePoint = lead & 0x07u;
        smallest = 0x10000;
    }
    else
        return 0;
    // A sequence cut off by the end of the text is invalid. The caller keeps i inside the text, so
    // the subtraction cannot wrap.
    if (text.size() - i < length)
        return 0;
    for (size_t k = 1; k < length; ++k)
    {
        if ((byteAt(i + k) & 0xC0) != 0x80)
            return 0;
        // Six more bits per continuation byte: C3 A9 starts with 3, then (3 << 6) | 0x29 gives
        // 0xE9.
        codePoint = (codePoint << 6) | (byteAt(i + k) & 0x3Fu);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// The reverse of ReadUtf8Character: 0xE9 becomes C3 A9. It checks no range, so the caller must
// pass a code point of at most 0x10FFFF.
void AppendUtf8(std::string& text, uint32_t codePoint)
{
    const auto put = [&](uint32_t bits) { text.push_back(static_cast<char>(bits)); };
    if (codePoint < 0x80)
        put(codePoint);
    else if (codePoint < 0x800)
    {
        put(0xC0 | (codePoint >> 6));
        put(0x80 | (codePoint & 0x3F));
    }
    else if (codePoint < 0x10000)
    {
        put(0xE0 | (codePoint >> 12));
        put(0x80 | ((codePoint >> 6) & 0x3F));
        put(0x80 | (codePoint & 0x3F));
    }
    else
    {
        put(0xF0 | (codePoint >> 18));
        put(0x80 | ((codePoint >> 12) & 0x3F));
        put(0x80 | ((codePoint >> 6) & 0x3F));
        put(0x80 | (codePoint & 0x3F));
    }
}

// The characters that the library removes from a channel name: controls (line breaks and tabs
// included), direction marks and what lies at U+FFF9 and above.
bool IsRemovedFromNames(uint32_t c)
{
    // The last test also takes in all code points above the basic plane, so a four-byte character
    // such as U+1F600 is dropped whole.
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || c >= 0xFFF9;
}

// The blanks that the library trims from both ends of a channel name.
bool IsBlank(uint32_t c)
{
    switch (c)
    {
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x2060:
    case 0x2063:
    case 0x2800:
    case 0x3000:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
        return true;
    default:
        // The first range ends at 0x200D because IsRemovedFromNames has already dropped 0x200E and
        // 0x200F. Blanks inside a name are kept; only its ends are tested.
        return (c >= 0x2000 && c <= 0x200D) || (c >= 0x206A && c <= 0x206F);
    }
}

void TrimBlanks(std::u32string& name)
{
    // The back goes first, so a name made of blanks alone is empty before the front is scanned.
    while (!name.empty() && IsBlank(name.back()))
        name.pop_back();
    size_t first = 0;
    while (first < name.size() && IsBlank(name[first]))
        ++first;
    name.erase(0, first);
}

} // namespace

TXQJVirtualServer::TXQJVirtualServer(uint32_t serverPort, const std::string& serverIp,
                                     const std::string& serverName, uint32_t maxClients,
                                     const std::string& keyPair)
    : FServerPort(serverPort), FServerName(serverName), FServerIP(serverIp),
      FMaxClients(static_cast<int>(maxClients))
{
    if (FServerIP.size() < 7)
        FServerIP = "0.0.0.0";
    const uint32_t error = xqjserver_createVirtualServer(FServerPort, FServerIP.c_str(), FServerName.c_str(),
                                                         keyPair.c_str(), maxClients, &FServerID);
    if (error != XQJSERVER_ERROR_ok)
    {
        // The destructor does not run for an object whose constructor throws, so no Stop follows
        // for a server that the library refused.
        FServerID = 0;
        throw EXQJServerError("Error creating virtual server: " + ErrorMessage(error) + " (#" +
                              std::to_string(error) + ")");
    }
    // Tells the destructor that there is a server to stop; Stop clears it again, so a server
    // stopped by hand is not stopped twice.
    serverCreated = true;
}

TXQJVirtualServer::~TXQJVirtualServer()
{
    if (serverCreated)
        Stop();
}

void TXQJVirtualServer::Stop()
{
    // When the library refuses, the id and the flag stay as they are, so a later call or the
    // destructor can try again.
    if (xqjserver_stopVirtualServer(FServerID) == XQJSERVER_ERROR_ok)
    {
        FServerID = 0;
        serverCreated = false;
    }
}

std::string TXQJVirtualServer::ChannelName(const std::string& name, int attempt)
{
    // A network id is any 8-bit text: valid UTF-8 stays, any other byte reads as Latin-1.
    std::u32string characters;
    for (size_t i = 0; i < name.size();)
    {
        uint32_t codePoint = 0;
        // A failed read may leave a partial value in codePoint, which is why the fallback below
        // sets it again.
        size_t length = ReadUtf8Character(name, i, codePoint);
        if (length == 0)
        {
            // A lone E9 becomes U+00E9, while a stray byte from 80 to 9F becomes a control
            // character and is dropped by the filter below. Just one byte is consumed, so a valid
            // sequence right after it is still recognized.
            codePoint = static_cast<unsigned char>(name[i]);
            length = 1;
        }
        if (!IsRemovedFromNames(codePoint))
            characters.push_back(codePoint);
        i += length;
    }
    TrimBlanks(characters);
    if (characters.empty())
        characters.assign(BlankNetworkChannelName.begin(), BlankNetworkChannelName.end());

    // The suffix is plain ASCII, so its size in bytes is also its size in characters and can be
    // taken off the limit.
    const std::string suffix = attempt <= 1 ? std::string() : " #" + std::to_string(attempt);
    // Counted in code points, so the cut cannot split a UTF-8 sequence. A name of 45 characters on
    // attempt 2 is cut to 37, and " #2" brings it to 40.
    if (characters.size() > MaxChannelNameLength - suffix.size())
    {
        characters.resize(MaxChannelNameLength - suffix.size());
        // The cut may leave a blank at the new end. The name cannot become empty here, since its
        // first character is already known not to be a blank.
        TrimBlanks(characters);
    }
    std::string text;
    for (const char32_t codePoint : characters)
        AppendUtf8(text, codePoint);
    return text + suffix;
}

// Channel id 0 in the setters addresses the channel about to be created. The first refused setter
// ends the run and its code is returned.
uint32_t TXQJVirtualServer::StageAndCreate(uint64_t parentChannelID, uint64_t& newChannelID,
                                           const std::string& name, const std::string& password,
                                           bool semiPermanent)
{
    // A setter is refused only while another caller of the library has a different channel
    // staged; its flush is then refused too, so nothing is flushed here.
    uint32_t error = xqjserver_setChannelVariableAsString(FServerID, 0, ChannelNameProperty, name.c_str());
    if (error == XQJSERVER_ERROR_ok)
        error = xqjserver_setChannelVariableAsString(FServerID, 0, ChannelPasswordProperty, password.c_str());
    if (error == XQJSERVER_ERROR_ok && semiPermanent)
        error = xqjserver_setChannelVariableAsInt(FServerID, 0, ChannelSemiPermanentProperty, 1);
    if (error != XQJSERVER_ERROR_ok)
        return error;
    // The new id is written by this call alone, so after a refused setter newChannelID keeps the
    // caller's value.
    return xqjserver_flushChannelCreation(FServerID, parentChannelID, &newChannelID);
}

// Uses the name as given, without the clean-up of ChannelName and without further tries, so a name
// already in use gives false.
bool TXQJVirtualServer::CreateChannel(uint64_t parentChannelID, uint64_t& newChannelID,
                                      const std::string& name, const std::string& password)
{
    std::lock_guard lock(FStagingLock);
    return StageAndCreate(parentChannelID, newChannelID, name, password, false) == XQJSERVER_ERROR_ok;
}

bool TXQJVirtualServer::CreateSemiPermanentChannel(uint64_t parentChannelID, uint64_t& newChannelID,
                                                   const std::string& name, const std::string& password)
{
    // Held over all the tries, so no other creation through this object comes between a refused
    // name and the next suffix.
    std::lock_guard lock(FStagingLock);
    for (int attempt = 1; attempt <= MaxChannelNameAttempts; ++attempt)
    {
        const uint32_t error =
            StageAndCreate(parentChannelID, newChannelID, ChannelName(name, attempt), password, true);
        // Only a taken name is worth another try, which stages everything again under the next
        // suffix. Success and other errors end the loop at once.
        if (error != XQJSERVER_ERROR_channel_name_inuse)
            return error == XQJSERVER_ERROR_ok;
    }
    return false;
}

bool TXQJVirtualServer::SetChannelCodec(uint64_t channelId, int codec, int quality)
{
    // Values out of range move to the nearest limit instead of failing: codec 7 becomes 2, quality
    // -1 becomes 0.
    codec = std::clamp(codec, static_cast<int>(ctSpeexNarrowband), static_cast<int>(ctSpeexUltraWideband));
    quality = std::clamp(quality, 0, 10);
    std::lock_guard lock(FStagingLock);
    const uint32_t staged =
        xqjserver_setChannelVariableAsInt(FServerID, channelId, ChannelCodecProperty, codec);
    const uint32_t stagedQuality =
        xqjserver_setChannelVariableAsInt(FServerID, channelId, ChannelCodecQualityProperty, quality);
    // Flushed in any case, so that nothing stays staged for this channel.
    const uint32_t flushed = xqjserver_flushChannelVariable(FServerID, channelId);
    return staged == XQJSERVER_ERROR_ok && stagedQuality == XQJSERVER_ERROR_ok &&
           flushed == XQJSERVER_ERROR_ok;
}

// Takes no FStagingLock, because this is a single call with nothing staged and no flush.
bool TXQJVirtualServer::DeleteChannel(uint64_t channelId, bool force)
{
    return xqjserver_channelDelete(FServerID, channelId, force ? 1 : 0) == XQJSERVER_ERROR_ok;
}

// The caller holds FStagingLock. A refused setter returns before the flush.
bool TXQJVirtualServer::SetServerText(int32_t property, const std::string& text)
{
    if (xqjserver_setVirtualServerVariableAsString(FServerID, property, text.c_str()) != XQJSERVER_ERROR_ok)
        return false;
    return xqjserver_flushVirtualServerVariable(FServerID) == XQJSERVER_ERROR_ok;
}

bool TXQJVirtualServer::SetWelcomeMessage(const std::string& text)
{
    // The lock covers both the field and the library calls, so two concurrent callers cannot leave
    // one text here and the other in the server.
    std::lock_guard lock(FStagingLock);
    FWelcomeMessage = text;
    return SetServerText(ServerWelcomeMessageProperty, text);
}

bool TXQJVirtualServer::SetPassword(const std::string& text)
{
    std::lock_guard lock(FStagingLock);
    FPassword = text;
    return SetServerText(ServerPasswordProperty, text);
}

std::string TXQJVirtualServer::WelcomeMessage() const
{
    // The copy is made under the lock; a reference could be read while SetWelcomeMessage changes
    // the string.
    std::lock_guard lock(FStagingLock);
    return FWelcomeMessage;
}

std::string TXQJVirtualServer::Password() const
{
    std::lock_guard lock(FStagingLock);
    return FPassword;
}

} // namespace zuv
