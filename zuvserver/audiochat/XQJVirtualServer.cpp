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
    std::string message = text;
    xqjserver_freeMemory(text);
    return message;
}

// The first characters of a UTF-8 text, never cutting one apart. A byte that does not continue
// a character counts as one.
std::string CutToCharacters(const std::string& text, size_t characters)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        if (!continuation && count++ == characters)
            return text.substr(0, i);
    }
    return text;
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
        FServerID = 0;
        throw EXQJServerError("Error creating virtual server: " + ErrorMessage(error) + " (#" +
                              std::to_string(error) + ")");
    }
    serverCreated = true;
}

TXQJVirtualServer::~TXQJVirtualServer()
{
    if (serverCreated)
        Stop();
}

void TXQJVirtualServer::Stop()
{
    if (xqjserver_stopVirtualServer(FServerID) == XQJSERVER_ERROR_ok)
    {
        FServerID = 0;
        serverCreated = false;
    }
}

std::string TXQJVirtualServer::ChannelName(const std::string& name, int attempt)
{
    if (attempt <= 1)
        return CutToCharacters(name, MaxChannelNameLength);
    const std::string suffix = " #" + std::to_string(attempt);
    return CutToCharacters(name, MaxChannelNameLength - suffix.size()) + suffix;
}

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
    return xqjserver_flushChannelCreation(FServerID, parentChannelID, &newChannelID);
}

bool TXQJVirtualServer::CreateChannel(uint64_t parentChannelID, uint64_t& newChannelID,
                                      const std::string& name, const std::string& password)
{
    std::lock_guard lock(FStagingLock);
    return StageAndCreate(parentChannelID, newChannelID, name, password, false) == XQJSERVER_ERROR_ok;
}

bool TXQJVirtualServer::CreateSemiPermanentChannel(uint64_t parentChannelID, uint64_t& newChannelID,
                                                   const std::string& name, const std::string& password)
{
    std::lock_guard lock(FStagingLock);
    for (int attempt = 1; attempt <= MaxChannelNameAttempts; ++attempt)
    {
        const uint32_t error =
            StageAndCreate(parentChannelID, newChannelID, ChannelName(name, attempt), password, true);
        if (error != XQJSERVER_ERROR_channel_name_inuse)
            return error == XQJSERVER_ERROR_ok;
    }
    return false;
}

bool TXQJVirtualServer::SetChannelCodec(uint64_t channelId, int codec, int quality)
{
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

bool TXQJVirtualServer::DeleteChannel(uint64_t channelId, bool force)
{
    return xqjserver_channelDelete(FServerID, channelId, force ? 1 : 0) == XQJSERVER_ERROR_ok;
}

bool TXQJVirtualServer::SetServerText(int32_t property, const std::string& text)
{
    if (xqjserver_setVirtualServerVariableAsString(FServerID, property, text.c_str()) != XQJSERVER_ERROR_ok)
        return false;
    return xqjserver_flushVirtualServerVariable(FServerID) == XQJSERVER_ERROR_ok;
}

bool TXQJVirtualServer::SetWelcomeMessage(const std::string& text)
{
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
    std::lock_guard lock(FStagingLock);
    return FWelcomeMessage;
}

std::string TXQJVirtualServer::Password() const
{
    std::lock_guard lock(FStagingLock);
    return FPassword;
}

} // namespace zuv
