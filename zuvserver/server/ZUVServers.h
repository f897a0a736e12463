#pragma once

#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/platform/IniFile.h"
#include "zuvserver/server/HostedServer.h"
#include "zuvserver/server/ZUVServerConfig.h"
#include "zuvserver/server/ZUVServerHost.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv
{

class TAdminServer;
class TPZQUpdate;
class TPingServerThread;
class IXQJVirtualServer;
class TXQJServer;

// Where the host's folders come from: the "conf" and "log" options of the command line.
struct THostOptions
{
    std::string ConfOption;
    std::string LogOption;
};

enum TZUVServerPortErrorType
{
    peNone = 0,
    peTCP = 1,
    peRelay = 2,
};

struct TZUVServerPortError
{
    TZUVServerPortErrorType _type = peNone;
    int serverIndex = -1; // section number of the clashing server
};

// The one-time web-service login of Load: gives the access token for the account, or
// false with a line to log ("[ERROR] Connection failed." or "[ERROR] Login failed.").
using TWebServiceLogin =
    std::function<bool(const TLoginConfig& login, std::string& accessToken, std::string& errorLine)>;

// The server host: folders, configuration file, logger, the ping and admin servers
// and the set of game servers. Load brings everything up in a fixed order, Unload
// takes it down in the reverse one.
class TZUVServers : public IZUVServerHost
{
public:
    static constexpr uint16_t DefaultTotalMaxClients = 512;
    static constexpr uint16_t DefaultTotalMaxAudioChatClients = 32;

    explicit TZUVServers(const THostOptions& options, THostedServerFactory factory = {});
    // Does not unload: every owner calls Unload first.
    ~TZUVServers() override;
    TZUVServers(const TZUVServers&) = delete;
    TZUVServers& operator=(const TZUVServers&) = delete;

    // True when at least one game server runs afterwards. Whatever it started stays
    // up for Unload to take down.
    bool Load(bool serversOnly);
    void Unload(bool serversOnly);

    void Log(const std::string& msg, int level = llMinimal) override;
    // The voice library's log lines: "Audio Chat: " and the message, at level 1. Runs on the
    // library's threads.
    void ACServerUserLoggingMessage(const std::string& logMessage);
    // A fresh INI object on the configuration file.
    [[nodiscard]] std::unique_ptr<TIniFile> GetConfigFile() const;
    // One update check; prompts go to the console when fromCmdLine.
    void CheckForUpdates(bool fromCmdLine);

    // Server set. Servers are handed out as shared pointers taken under the host's
    // lock, so one in use by the admin thread or a client is never freed under it.
    [[nodiscard]] TZUVServerPortError CheckPorts(int port, int relayPort, int relayType,
                                                 const std::string& serverId);
    [[nodiscard]] std::shared_ptr<IHostedServer> CreateServer(const THostedServerParams& params);
    void AddServer(const std::shared_ptr<IHostedServer>& server);
    // Stops and removes the server, renumbers the sections above it; server is reset.
    void DeleteServer(std::shared_ptr<IHostedServer>& server);
    [[nodiscard]] std::shared_ptr<IHostedServer> GetServer(const std::string& id);
    // Re-reads the server's section into it before its next start.
    void ReloadServer(const std::shared_ptr<IHostedServer>& server);
    void SaveServerConfig(const std::shared_ptr<IHostedServer>& server, const TServerConfig& config,
                          bool isNew);
    void UpdateMaxConnections(const std::shared_ptr<IHostedServer>& server, int newMaxConnections,
                              bool allowAudioChat);
    // The section number a new server gets: one past the file's last section.
    [[nodiscard]] int NextServerIndex() const;
    [[nodiscard]] std::vector<std::shared_ptr<IHostedServer>> Servers() const;
    [[nodiscard]] int Count() const;

    // Held by Load and Unload, and by the admin server around each request, so a
    // request never sees a half-loaded host.
    [[nodiscard]] std::recursive_mutex& LoadLock() { return FLoadLock; }

    [[nodiscard]] const std::string& Version() const { return FVersion; }
    [[nodiscard]] const std::string& ConfPath() const { return FConfPath; }
    [[nodiscard]] const std::string& ConfFilename() const { return FConfFilename; }
    [[nodiscard]] const std::string& LogPath() const { return FLogPath; }
    // The log folder that an empty LogPath stands for: the "log" option, else "log/" in
    // the configuration folder.
    [[nodiscard]] const std::string& DefaultLogPath() const { return FDefaultLogPath; }
    [[nodiscard]] TPZQLogger& Logger() { return *FLogger; }
    [[nodiscard]] bool ServersLoaded() const { return FServersLoaded; }
    [[nodiscard]] int MaxConnections() const;
    [[nodiscard]] int MaxAudioChatConnections() const;
    [[nodiscard]] bool AudioChatEnabled() const override { return FAudioChatEnabled; }
    [[nodiscard]] IXQJVirtualServer* AudioChatServer() const { return FAudioChatServer; }
    [[nodiscard]] int AdminPort() const override { return FAdminPort; }
    [[nodiscard]] int PingPort() const override { return FPingPort; }
    [[nodiscard]] const std::string& LocalAddress() const { return FLocalAddress; }
    // [ZUVServer]'s relay tuning as read at the last load.
    [[nodiscard]] const TRelayTuning& RelayTuning() const { return FRelayTuning; }
    [[nodiscard]] std::string RemoteAdminPassword() const override { return FRemoteAdminPassword; }
    [[nodiscard]] std::string ZUVAccessToken() const override;
    [[nodiscard]] bool ZUVRestrictToIP() const override { return FZUVRestrictToIP; }
    [[nodiscard]] uint16_t TotalMaxClients() const { return FTotalMaxClients; }
    [[nodiscard]] uint16_t TotalMaxAudioChatClients() const { return FTotalMaxAudioChatClients; }
    [[nodiscard]] bool ExitForUpdate() const { return FExitForUpdate; }
    // Bound ports of the running ping and admin servers (0 when not running).
    [[nodiscard]] uint16_t BoundPingPort() const;
    [[nodiscard]] uint16_t BoundAdminPort() const;
    [[nodiscard]] TAdminServer* AdminServer() const { return FAdminServerThread.get(); }

    // The web-service login of Load; by default through the Orvalis client at
    // [ZUVServer] WebServiceURL.
    TWebServiceLogin WebServiceLogin;
    [[nodiscard]] TPZQUpdate& Updater() { return *FUpdater; }
    // [ZUVServer] WebServiceURL: the Orvalis web service; empty: not used.
    [[nodiscard]] const std::string& WebServiceURL() const { return FWebServiceURL; }

private:
    void LoadGameServers(TIniFile& ini);
    void StartAudioChat(TIniFile& ini, const TLoginConfig& login);
    void LoginToWebService(TIniFile& ini);
    // The update checker's events (prompts on the console, lines in the log).
    void UpdaterUpdateAvailable(bool& download);
    void UpdaterDownloadBegin(const std::string& fileName);
    void UpdaterUpdateMessage(int msg);
    // Prints the text when the check came from the command line, else logs it.
    void Say(const std::string& text);
    // A y/n prompt on the console: "y", "Y" or an empty line is yes; end-of-file is no,
    // so an unattended run never installs anything.
    bool AskYes(const std::string& prompt);

    THostedServerFactory FFactory;

    mutable std::recursive_mutex FCS; // guards FServers, FMaxConnections and FMaxAudioChatConnections
    std::recursive_mutex FLoadLock;
    std::vector<std::shared_ptr<IHostedServer>> FServers;
    int FMaxConnections = 0;
    int FMaxAudioChatConnections = 0;
    std::atomic<bool> FServersLoaded{false};

    std::string FVersion;
    std::string FLogPath;
    std::string FDefaultLogPath;
    std::string FConfPath;
    std::string FAppPath;
    std::string FConfFilename;
    std::unique_ptr<TPZQLogger> FLogger;
    std::unique_ptr<TPZQUpdate> FUpdater;
    std::string FUpdateFilename;
    std::string FWebServiceURL;

    std::unique_ptr<TPingServerThread> FPingServerThread;
    std::unique_ptr<TAdminServer> FAdminServerThread;
    // The voice library binding while audio chat runs (made by Load, freed by Unload after the
    // game servers, which use FAudioChatServer inside it).
    std::unique_ptr<TXQJServer> FACServer;
    IXQJVirtualServer* FAudioChatServer = nullptr;

    std::atomic<bool> FAudioChatEnabled{false};
    int FAdminPort = DefaultAdminPort;
    int FPingPort = DefaultPingPort;
    std::string FLocalAddress;
    TRelayTuning FRelayTuning;
    std::string FLocalAdminPassword;
    std::string FRemoteAdminPassword;
    mutable std::mutex FTokenLock; // guards FZUVAccessToken
    std::string FZUVAccessToken;
    std::atomic<bool> FZUVRestrictToIP{false};
    uint16_t FTotalMaxClients = DefaultTotalMaxClients;
    uint16_t FTotalMaxAudioChatClients = 0;
    bool FCommandLineUpdateCheck = false;
    std::atomic<bool> FExitForUpdate{false};
};

} // namespace zuv
