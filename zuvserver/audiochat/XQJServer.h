#pragma once

#include "xqjserver/server/serverlib/xqjserver_api.h"
#include "zuvserver/audiochat/XQJVirtualServer.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv
{

class TIniFile;
class TXQJServer;

// One line the voice library logs: sender, message, level, log channel, log id (a virtual server
// id or 0), time and the complete line. Raised on the library's threads, several at once.
using TXQJServerUserLoggingMessageEvent = std::function<void(
    TXQJServer& sender, const std::string& logMessage, TLogLevel logLevel, const std::string& logChannel,
    uint64_t logID, const std::string& logTime, const std::string& completeLogString)>;

// The voice library as the main program uses it: start and stop, its version, its log lines as an
// event, and the virtual servers, whose key pairs are kept in the host's configuration file. One
// per process: only the first object made reaches the library's callbacks, and only the object
// whose start succeeded stops the library again.
class TXQJServer
{
public:
    // serverConfig: the configuration file that keeps the key pairs; the object uses it until
    // ReleaseServerConfig (and frees it then when freeIni). logPath: the library's log folder or
    // null. usedLogTypes: the library's log types (LogType_...), OR-ed.
    TXQJServer(TIniFile* serverConfig, const char* logPath, std::initializer_list<int> usedLogTypes,
               bool freeIni);
    // Stops every virtual server, then the library when this object started it.
    ~TXQJServer();
    TXQJServer(const TXQJServer&) = delete;
    TXQJServer& operator=(const TXQJServer&) = delete;

    // Starts the library and reads its version (also after a failed start). False with LastError
    // when either failed.
    bool Initialize();
    // A virtual server with the key pair kept in the section's "KeyPair"; a server that got a new
    // key pair has it written there. EXQJServerError when the library refuses the server.
    TXQJVirtualServer* CreateVirtualServer(uint32_t serverPort, const std::string& serverIp,
                                           const std::string& serverName,
                                           const std::string& confKeySectionName, uint32_t maxClients);
    // Null for an index outside the list.
    [[nodiscard]] TXQJVirtualServer* GetVirtualServer(int index) const;
    [[nodiscard]] int VirtualServerCount() const { return static_cast<int>(FVirtualServers.size()); }

    // The end of the load that lent the configuration file: the object no longer touches it.
    void ReleaseServerConfig();

    [[nodiscard]] std::string ReadKeyPair(const std::string& section) const;
    bool WriteKeyPair(const std::string& section, const std::string& keyPair);

    [[nodiscard]] const std::string& LastError() const { return FLastError; }
    [[nodiscard]] const std::string& Version() const { return FVersion; }
    [[nodiscard]] TLogLevel LogLevel() const { return FLogLevel; }
    void SetLogLevel(TLogLevel level);
    // The ids of the library's running virtual servers, as decimal texts.
    [[nodiscard]] std::vector<std::string> ServerList();

    // Set before Initialize, or at any time: the library's threads read it under a lock.
    void SetOnUserLoggingMessageEvent(TXQJServerUserLoggingMessageEvent handler);

    // The library's logging callback (slot onUserLoggingMessageEvent).
    static void UserLoggingMessageCallback(const char* logmessage, int32_t logLevel, const char* logChannel,
                                           uint64_t logID, const char* logTime,
                                           const char* completeLogString);

private:
    // A line of the binding itself through the same event, as the library's lines go.
    void RaiseLog(const std::string& message, TLogLevel level);

    ServerLibFunctions FCallbacks{};
    std::string FVersion;
    TIniFile* FServerConfig;
    std::unique_ptr<TIniFile> FOwnedConfig; // FServerConfig when the object frees it
    std::vector<std::unique_ptr<TXQJVirtualServer>> FVirtualServers;
    TLogLevel FLogLevel = LogLevel_DEVEL;
    const bool FreeIni;
    int32_t FUsedLogTypes = 0;
    std::string FLogPath;
    bool FHasLogPath = false;
    std::string FLastError;
    // Whether this object's Initialize started the library.
    bool FStarted = false;
    mutable std::mutex FEventLock; // guards FOnUserLoggingMessageEvent
    TXQJServerUserLoggingMessageEvent FOnUserLoggingMessageEvent;
};

} // namespace zuv
