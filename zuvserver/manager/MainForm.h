#pragma once

#include "zuvserver/foundation/PZQWinSrvMgr.h"
#include "zuvserver/manager/ManagerPrompts.h"
#include "zuvserver/manager/ZUVAdminClient.h"
#include "zuvserver/manager/ZUVConsoleClient.h"

#include <QMainWindow>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QSystemTrayIcon;

namespace zuv
{

class TGameServersForm;
class TPZQUpdate;
class TZUVKJXServerClient;
class TTailProcessor;
class TUpdateProgressForm;

// What the manager window is started with. The run mode fills it from the command line
// and the host object; tests point it at their own folders and fakes.
struct TMainFormOptions
{
    std::string ConfPath;               // the program's configuration folder
    std::string LogPath;                // the host's log folder; empty: as the configuration file says
    std::string DefaultLogPath;         // what an empty log path stands for; empty: "log" beside the file
    std::string AppPath;                // the program's folder: changes.txt and license.txt
    std::string ProgramFile;            // the program, for the service and for restarts
    std::string Version;                // "a.b.c.d"
    IManagerPrompts* Prompts = nullptr; // nullptr: message boxes
    std::optional<bool> Elevated;       // default: whether the process runs as root
    std::optional<bool> TrayAvailable;  // default: whether the desktop has a tray
    int PingWaitMs = TZUVAdminClient::DefaultPingWaitMs; // per ping attempt at start-up
    std::function<void()> OnClosed;                      // the window closed for good: the program ends
};

// The graphical server manager: the host's log, whether the host runs, the service,
// updates, and the way to the settings and game-server dialogs.
class TMainForm : public QMainWindow
{
public:
    static constexpr int MaxLogLines = 10000;

    explicit TMainForm(TMainFormOptions options);
    ~TMainForm() override;

    // Appends the entry, trailing blanks and control characters removed. Main thread.
    void Log(const std::string& entry);
    // Reloads every game server of the host on a worker thread; the Edit menu stays
    // off until it is done.
    void ReloadServers();
    void EnableEditMenu(bool enable);
    void OpenRegisterNewAccount() {}
    [[nodiscard]] TZUVAdminClient& Client() { return *FClient; }
    // The questions and message boxes of the window and its dialogs.
    [[nodiscard]] IManagerPrompts& Prompts() { return *FPrompts; }
    [[nodiscard]] bool IsOnline() const { return FIsOnline; }
    // Null when the log could not be followed.
    [[nodiscard]] TTailProcessor* TailProc() const { return FTailProc.get(); }

    // "E&xit": closes for good.
    void CloseFromMenu();
    // The tray click and a second start: the window comes back to the front.
    void ShowFromOutside(bool foreground);
    // A message from another start of the manager: "1" closes, anything else shows.
    void InstanceMessage(const std::string& message);
    // The what's-new window; automatic: only when this version has not shown it yet.
    void CheckWhatsNew(bool automatic);

    // "&Bug Report" and "&Feature Request": the report dialog, then the login at
    // Orvalis, the report and the logout.
    void SubmitReport(TReportType reportType);
    // The connection and the login, with the login dialog while the credentials are
    // missing or refused; false when it cannot connect or the operator gives up.
    bool LoginToService(TZUVKJXServerClient& client, std::string username, std::string password,
                        bool restrictToIP);

    // The open Game Servers list, whose "Reload All" comes back when a reload ends.
    void SetGameServersForm(TGameServersForm* form);

    [[nodiscard]] bool ReloadRunning() const { return FReloadThread.joinable(); }
    [[nodiscard]] const std::string& ConfFilename() const { return FConfFilename; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildWindow();
    void BuildMenus();
    void StartUp();
    void SetOnline(bool online);
    void ServerLogEventHandler(const std::string& text);
    void EditMenuEnableEventHandler(const std::string& message);
    void Balloon(const std::string& text);

    bool RequireElevation();
    void ServiceInstall();
    void ServiceStart();
    void ServiceStop();
    void ServiceDelete();
    void ServiceStatus();
    void StartAsConsoleService();

    void CheckForUpdates(bool force);
    void UpdaterDownloadBegin(const std::string& fileName, int64_t size);
    void UpdaterDownloadData(int64_t received);
    void UpdaterUpdateMessage(int msg);

    // Opens a dialog of the Edit menu modally.
    template <class TForm> void ShowEditDialog();
    void ShowGameServers();
    void ShowAbout();
    void ShowChangeHistory();
    void ShowEULA();
    // The lines of a file beside the program; an error box naming it when unreadable.
    bool ReadProgramFile(const std::string& name, std::vector<std::string>& lines);
    QAction* AddAction(QMenu* menu, const char* name, const QString& caption,
                       std::function<void()> onClick = {});

    TMainFormOptions FOptions;
    std::unique_ptr<IManagerPrompts> FOwnPrompts;
    IManagerPrompts* FPrompts;
    TPZQWinSrvMgr FServiceManager{"ZUVServerService"};
    std::unique_ptr<TZUVAdminClient> FClient;
    std::unique_ptr<TPZQUpdate> FUpdater;
    std::string FUpdateFilename;
    QPointer<TUpdateProgressForm> FUpdateProgressForm;
    // While it is open: the end of a reload gives its "Reload All" back.
    QPointer<TGameServersForm> FGameServersForm;
    std::string FAppPath;
    std::string FConfPath;
    std::string FLogPath;
    std::string FConfFilename;
    std::unique_ptr<TTailProcessor> FTailProc;
    // Read by the GUI event queue's thread when an event is posted.
    std::shared_ptr<std::atomic<bool>> FShuttingDown = std::make_shared<std::atomic<bool>>(false);
    bool FIsOnline = false;
    bool FIsElevated = false;
    bool FTrayAvailable = false;
    TServiceState FServiceState = ssNone;
    bool FCloseFromMenu = false;

    // The reload worker and its own admin client (the window's may be in use by a
    // dialog, and is freed with the window).
    std::unique_ptr<TZUVAdminClient> FReloadClient;
    std::thread FReloadThread;

    QPlainTextEdit* FLogView = nullptr;
    QLabel* FStatusImage = nullptr;
    QLabel* FStatusLabel = nullptr;
    QSystemTrayIcon* FTrayIcon = nullptr;
    QMenu* FEditMenu = nullptr;
    QAction* FInstall = nullptr;
    QAction* FStart = nullptr;
    QAction* FStop = nullptr;
    QAction* FDelete = nullptr;
    QAction* FConsole = nullptr;
};

} // namespace zuv
