/*
 * Wraps the voice library's C interface in one object that starts and stops it, owns its virtual
 * servers and turns its log lines into an event. Initialize comes first and CreateVirtualServer
 * follows, which reads a key pair from the configuration file or writes the new one back. The
 * library's log calls carry no object pointer, so they find their target through the shared
 * Instance pointer. Log lines of the library and of the binding end in the same handler, which is
 * copied under FEventLock and called outside it.
 */
#include "zuvserver/audiochat/XQJServer.h"

#include "zuvserver/platform/IniFile.h"

#include <atomic>

namespace zuv
{

namespace
{

constexpr const char* KeyPairKey = "KeyPair";

// The object the library's logging callback reaches: the first TXQJServer made, until it is
// destroyed.
std::atomic<TXQJServer*> Instance{nullptr};

// Takes over a text the library allocated: the characters are copied before the memory goes back,
// so the pointer must not be used afterwards. Null gives an empty string.
std::string TakeLibraryText(char* text)
{
    std::string copy = text != nullptr ? text : "";
    xqjserver_freeMemory(text);
    return copy;
}

// A std::string must not be built from a null pointer, so null becomes empty. Unlike
// TakeLibraryText this frees nothing, as the callback's texts are only borrowed.
std::string Text(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

TXQJServer::TXQJServer(TIniFile* serverConfig, const char* logPath, std::initializer_list<int> usedLogTypes,
                       bool freeIni)
    : FServerConfig(serverConfig), FreeIni(freeIni)
{
    // FServerConfig is the pointer in use either way; FOwnedConfig only decides whether the file
    // is freed with it.
    if (FreeIni)
        FOwnedConfig.reset(serverConfig);
    FCallbacks.onUserLoggingMessageEvent = &TXQJServer::UserLoggingMessageCallback;
    // OR-ing makes a repeated type harmless: 1, 4 and 4 give 5.
    for (const int type : usedLogTypes)
        FUsedLogTypes |= type;
    if (logPath != nullptr)
    {
        FLogPath = logPath;
        FHasLogPath = true;
    }
    // The exchange succeeds only while Instance is null, so a second object leaves the first in
    // place. It needs a local variable because a failed exchange writes the current pointer into
    // it.
    TXQJServer* none = nullptr;
    Instance.compare_exchange_strong(none, this);
}

TXQJServer::~TXQJServer()
{
    // From the last to the first, each stopping its server, before the library ends.
    while (!FVirtualServers.empty())
        FVirtualServers.pop_back();
    // Another object's library is not ours to stop.
    if (FStarted)
        xqjserver_destroyServerLib();
    ReleaseServerConfig();
    // Clears Instance only if it still points here; destroying a second object does not cut the
    // first off from its log lines.
    TXQJServer* self = this;
    Instance.compare_exchange_strong(self, nullptr);
}

bool TXQJServer::Initialize()
{
    bool result = true;
    const uint32_t error =
        xqjserver_initServerLib(&FCallbacks, FUsedLogTypes, FHasLogPath ? FLogPath.c_str() : nullptr);
    if (error != XQJSERVER_ERROR_ok)
    {
        char* message = nullptr;
        if (xqjserver_getGlobalErrorMessage(error, &message) == XQJSERVER_ERROR_ok)
            FLastError = TakeLibraryText(message);
        else
            FLastError = "Unable to initialize server.";
        result = false;
    }
    else
        FStarted = true;

    // A failure here replaces the start's error text, and a success leaves result as the start set
    // it.
    char* version = nullptr;
    const uint32_t versionError = xqjserver_getServerLibVersion(&version);
    if (versionError != XQJSERVER_ERROR_ok)
    {
        FLastError = "Error querying server lib version: " + std::to_string(versionError);
        result = false;
    }
    else
        FVersion = TakeLibraryText(version);
    return result;
}

TXQJVirtualServer* TXQJServer::CreateVirtualServer(uint32_t serverPort, const std::string& serverIp,
                                                   const std::string& serverName,
                                                   const std::string& confKeySectionName, uint32_t maxClients)
{
    const std::string keyPair = ReadKeyPair(confKeySectionName);
    auto server = std::make_unique<TXQJVirtualServer>(serverPort, serverIp, serverName, maxClients, keyPair);
    // The index is the list's size before the insertion, so the first server gets 0, the same
    // number GetVirtualServer takes.
    server->SetServerIndex(static_cast<uint32_t>(FVirtualServers.size()));
    TXQJVirtualServer* const created = server.get();
    FVirtualServers.push_back(std::move(server));

    if (keyPair.empty())
    {
        // Without the key pair kept, the voice server would have another identity at each start.
        char* text = nullptr;
        const uint32_t error = xqjserver_getVirtualServerKeyPair(created->ServerID(), &text);
        if (error != XQJSERVER_ERROR_ok)
        {
            // Stays null if the lookup fails too; the log line then has an empty text but still
            // the error number.
            char* message = nullptr;
            (void)xqjserver_getGlobalErrorMessage(error, &message);
            RaiseLog("The voice server's new key pair could not be read from the library: " +
                         TakeLibraryText(message) + " (#" + std::to_string(error) + ")",
                     LogLevel_ERROR);
        }
        else
        {
            const std::string newKeyPair = TakeLibraryText(text);
            // WriteKeyPair answers false without a file, so the branch after it can use
            // FServerConfig unchecked. A failed write is only logged; the caller still gets the
            // running server.
            if (!WriteKeyPair(confKeySectionName, newKeyPair))
                RaiseLog(
                    "The voice server's new key pair could not be stored in [" + confKeySectionName +
                        "] KeyPair: " + (FServerConfig != nullptr ? FServerConfig->LastError() : "no file"),
                    LogLevel_ERROR);
            else if (const std::string notice = FServerConfig->TakeOwnerOnlyNotice(); !notice.empty())
                RaiseLog(notice, LogLevel_INFO);
        }
    }
    return created;
}

TXQJVirtualServer* TXQJServer::GetVirtualServer(int index) const
{
    if (index < 0 || index >= static_cast<int>(FVirtualServers.size()))
        return nullptr;
    return FVirtualServers[static_cast<size_t>(index)].get();
}

// From here on ReadKeyPair answers an empty text and WriteKeyPair false, so a server created later
// gets a new key pair that is not kept.
void TXQJServer::ReleaseServerConfig()
{
    FServerConfig = nullptr;
    FOwnedConfig.reset();
}

std::string TXQJServer::ReadKeyPair(const std::string& section) const
{
    if (FServerConfig == nullptr)
        return "";
    return FServerConfig->ReadString(section, KeyPairKey, "");
}

bool TXQJServer::WriteKeyPair(const std::string& section, const std::string& keyPair)
{
    if (FServerConfig == nullptr)
        return false;
    try
    {
        return FServerConfig->WriteSecret(section, KeyPairKey, keyPair);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void TXQJServer::SetLogLevel(TLogLevel level)
{
    FLogLevel = level;
    xqjserver_setLogVerbosity(level);
}

std::vector<std::string> TXQJServer::ServerList()
{
    std::vector<std::string> list;
    uint64_t* ids = nullptr;
    if (xqjserver_getVirtualServerList(&ids) != XQJSERVER_ERROR_ok || ids == nullptr)
        return list;
    // The id 0 ends the array: 1, 2, 0 gives "1" and "2".
    for (size_t i = 0; ids[i] != 0; ++i)
        list.push_back(std::to_string(ids[i]));
    xqjserver_freeMemory(ids);
    return list;
}

void TXQJServer::SetOnUserLoggingMessageEvent(TXQJServerUserLoggingMessageEvent handler)
{
    // A thread that copied the old handler before this may still call it after the return.
    std::lock_guard lock(FEventLock);
    FOnUserLoggingMessageEvent = std::move(handler);
}

void TXQJServer::RaiseLog(const std::string& message, TLogLevel level)
{
    // Calling the copy without the lock lets the handler itself set another one, which would
    // otherwise deadlock on the non-recursive mutex.
    TXQJServerUserLoggingMessageEvent handler;
    {
        std::lock_guard lock(FEventLock);
        handler = FOnUserLoggingMessageEvent;
    }
    if (handler)
        handler(*this, message, level, "AudioChat", 0, "", message);
}

void TXQJServer::UserLoggingMessageCallback(const char* logmessage, int32_t logLevel, const char* logChannel,
                                            uint64_t logID, const char* logTime,
                                            const char* completeLogString)
{
    TXQJServer* const self = Instance.load();
    if (self == nullptr)
        return;
    TXQJServerUserLoggingMessageEvent handler;
    {
        std::lock_guard lock(self->FEventLock);
        handler = self->FOnUserLoggingMessageEvent;
    }
    if (handler)
        handler(*self, Text(logmessage), static_cast<TLogLevel>(logLevel), Text(logChannel), logID,
                Text(logTime), Text(completeLogString));
}

} // namespace zuv
