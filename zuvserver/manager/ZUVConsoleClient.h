#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zuv
{

class TPZQConsoleMenu;
class TPZQConsoleMenuItem;
class TPZQData;
class TZUVAdminClient;
class TZUVKJXServerClient;
class TZUVServers;

enum TReportType
{
    rtBug,
    rtFeature,
};

// The console manager: numbered text menus on the process's console (or the streams
// of a TConsoleMenuStreams) through which the operator changes the host's settings,
// lists, adds, edits, starts, stops and deletes game servers, follows the log and
// sends reports. It only talks to a host that runs elsewhere, through the admin client,
// or writes the configuration file while that host is down.
class TZUVConsoleClient
{
public:
    // The host object gives the configuration file, the version and the web service.
    explicit TZUVConsoleClient(TZUVServers& servers);
    ~TZUVConsoleClient();
    TZUVConsoleClient(const TZUVConsoleClient&) = delete;
    TZUVConsoleClient& operator=(const TZUVConsoleClient&) = delete;

    // Runs until the Main Menu is left. False when the configuration file cannot be
    // used (the reason is printed).
    bool Start();

    // How long admin requests wait; tests shorten them.
    void SetAdminWaits(int requestWaitMs, int reloadWaitMs, int pingWaitMs);

    // Shared by the menus.
    [[nodiscard]] static std::string ServerStatusLine(TPZQData& entry);
    static void PrintServerConfiguration(TPZQData& record);
    void ReloadAllServers();

private:
    // Main Menu
    void BuildMainMenu(TPZQConsoleMenu& menu);
    void MenuItemZUVCredentials();
    void MenuItemAudioChatSettings();
    void MenuItemRemoteAdminServerSettings();
    void MenuItemLogSettings();
    void WatchLog();
    // True when the console manager is to end for an update.
    bool CheckForUpdates();
    void MenuItemSubmitBugReport();
    void MenuItemSubmitFeatureRequest();
    void SubmitReport(TReportType type, TPZQData& report);
    bool LoginToService(TZUVKJXServerClient& client, std::string username, std::string password,
                        bool restrictToIP);
    void ReloadOffer();
    // A settings menu's "Save Changes": sends the record through update; on success the lines of
    // done, then the reload offer for settings the running servers read only at a reload.
    void AddSaveItem(TPZQConsoleMenu& menu, TPZQData& record, bool (TZUVAdminClient::*update)(TPZQData&),
                     const char* updating, std::vector<const char*> done, bool offerReload);

    // Game Servers
    void MenuItemGameServers();
    void GameServersMenuGetItems(TPZQConsoleMenu& menu);
    void MenuItemGameServersAddServer();
    void MenuItemGameServersServer(TPZQData& entry);
    // The fifteen field editors of a server record, keys "1" to "f".
    void AddServerFieldItems(TPZQConsoleMenu& menu, TPZQData& record);
    // Save Changes: true when the menu is to end.
    bool ServerSave(TPZQData& record);
    void ServerStop(TPZQData& record);
    void ServerStart(TPZQData& record);
    void ServerRestart(TPZQData& record);
    bool ServerDelete(TPZQData& record);

    TZUVServers& FServers;
    std::unique_ptr<TZUVAdminClient> FClient;
    TPZQConsoleMenu* FServerMenu = nullptr; // the Game Servers menu while shown
    std::string FHostLogFile;               // what Watch Log follows
    int FRequestWaitMs = 30000;
    int FReloadWaitMs = 120000;
    int FPingWaitMs = 100;
};

// The run mode "manage" without "gui": the console manager on the host object; the
// process's exit code.
int ConsoleClientStart(TZUVServers& servers);

} // namespace zuv
