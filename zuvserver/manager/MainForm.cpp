/*
 * Runs the main window of the server manager: it shows the host's log, switches the service
 * commands to match the host's state, and opens the dialogs, reports and updates. The constructor
 * builds the widgets and menus first, because StartUp logs and enables menu items while it reads
 * the configuration and asks after the service. Afterwards the state is driven by the log: the
 * tail posts each new piece as a GUI event, and ServerLogEventHandler looks in it for the
 * listening and shutdown messages. A reload runs on its own thread and reports back through the
 * same event queue. Queued events share the FShuttingDown flag, which the destructor sets so that
 * none of them touches a window that is gone.
 */
#include "zuvserver/manager/MainForm.h"

#include "zuvserver/foundation/PZQGUIUtils.h"
#include "zuvserver/foundation/PZQUpdate.h"
#include "zuvserver/foundation/TailProcessor.h"
#include "zuvserver/manager/GameServerForms.h"
#include "zuvserver/manager/ManagerForms.h"
#include "zuvserver/manager/ManagerTexts.h"
#include "zuvserver/manager/ManagerWidgets.h"
#include "zuvserver/manager/ReportForms.h"
#include "zuvserver/manager/SettingsForms.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/IniFile.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/platform/Process.h"
#include "zuvserver/server/ZUVServerConfig.h"
#include "zuvserver/server/zuvkjxserverclient.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace zuv
{

namespace
{

// Only the status command uses this name directly; installing, starting, stopping and deleting go
// through FServiceManager.
constexpr const char* ServiceName = "ZUVServerService";
// Both markers are compared with a whole log message, so they must match the host's wording to the
// last character. If either text changes on one side only, the window keeps its old state.
constexpr const char* ListeningMarker = "ZUV Server Service is listening...";
constexpr const char* ShutdownMarker = "ZUV Server Service has been shutdown.";
constexpr const char* NeedCredentials = "You need to configure your ZUV username/password.";
// Given to the systemctl run of ServiceStatus, which is made on the window's own thread: 15000 ms
// is 15 seconds.
constexpr int ServiceStatusWaitMs = 15000;

// The web pages of the Help and tray menus.
constexpr const char* OnlineHelpUrl = "https://zuvserver.example/help";
constexpr const char* WebsiteUrl = "https://zuvserver.example/";
constexpr const char* DiscordUrl = "https://discord.example/zuvserver";
constexpr const char* HalvoxWebsiteUrl = "https://halvox.example/";
constexpr const char* HalvoxDiscordUrl = "https://discord.example/halvox";
constexpr const char* DonateUrl = "https://zuvserver.example/donate";

// Carries a piece of log text from a worker thread to the window's thread. The handler gets only
// the base class and casts it back, so a handler that casts to this type must be posted with this
// type. The tail uses it, and so does a failed reload for its error text.
class TZUVServerLogEvent : public TPZQGUIEvent
{
public:
    TZUVServerLogEvent(TPZQGUIEventHandler handler, std::string data)
        : TPZQGUIEvent(std::move(handler)), FData(std::move(data))
    {
    }
    [[nodiscard]] const std::string& Data() const { return FData; }

private:
    std::string FData;
};

// Tells the window that the reload worker is done; the message goes to the log and into a prompt.
// It is posted after a failed reload too, since it is what turns the Edit menu back on.
class TZUVEditMenuEnableEvent : public TPZQGUIEvent
{
public:
    TZUVEditMenuEnableEvent(TPZQGUIEventHandler handler, std::string message)
        : TPZQGUIEvent(std::move(handler)), FMessage(std::move(message))
    {
    }
    [[nodiscard]] const std::string& Message() const { return FMessage; }

private:
    std::string FMessage;
};

// The icon is painted at run time instead of loaded from a file. A QPixmap needs the application
// object, so this can't be called before QApplication exists.
QIcon ProgramIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(CaptionBarColour));
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(14);
    p.setFont(f);
    p.drawText(QRectF(0, 0, 32, 32), Qt::AlignCenter, "ZUV");
    return QIcon(pixmap);
}

// The message of a log line: the text after "[time stamp]: ", or the whole line when
// the host writes no time stamps.
std::string LogMessage(std::string line)
{
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there
    // and would be cut off as if they were blanks. A carriage return at the end goes as well.
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ')
        line.pop_back();
    if (!line.empty() && line[0] == '[')
    {
        // The first "]: " ends the time stamp. In "[12:00:01]: Hello" it is found at 9, and the
        // text from 12 on is "Hello". A later "]: " stays part of the message, and a line with a
        // bracket but no such end is returned whole.
        const auto end = line.find("]: ");
        if (end != std::string::npos)
            return line.substr(end + 3);
    }
    return line;
}

// A command-line argument of a unit file: quoted when it holds a blank.
std::string UnitArgument(const std::string& arg)
{
    // A quote or a backslash calls for quoting too, not just a blank. /opt/zuv/server is returned
    // as it is, /opt/my zuv/server gets quotes around it, and a"b becomes "a\"b".
    if (arg.find_first_of(" \t\"\\") == std::string::npos)
        return arg;
    std::string quoted = "\"";
    for (char c : arg)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

// The order counts: BuildMenus reads FTrayAvailable, and StartUp writes to the log view, changes
// the menu items and may show a prompt. Prompts passed in the options are only pointed to, so they
// have to outlive the window; the message box prompts made here belong to it.
TMainForm::TMainForm(TMainFormOptions options) : FOptions(std::move(options))
{
    if (FOptions.Prompts)
        FPrompts = FOptions.Prompts;
    else
    {
        FOwnPrompts = std::make_unique<TMessageBoxPrompts>(this);
        FPrompts = FOwnPrompts.get();
    }
    FTrayAvailable = FOptions.TrayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    BuildWindow();
    BuildMenus();
    StartUp();
}

TMainForm::~TMainForm()
{
    // No event of this window runs from here on, whatever is still queued.
    *FShuttingDown = true;
    // The abort comes before the join, which would otherwise wait for the reload request to run
    // its course. The join can't be left out: destroying a std::thread that is still joinable ends
    // the program.
    if (FReloadClient)
        FReloadClient->Abort();
    if (FReloadThread.joinable())
        FReloadThread.join();
    // The tail goes while the rest of the window still exists, as its callback holds a pointer to
    // the window. Events it has already queued find the flag set and do nothing.
    FTailProc.reset();
    FClient.reset();
    FUpdater.reset();
    if (FTrayIcon)
        FTrayIcon->hide();
}

void TMainForm::BuildWindow()
{
    setObjectName("MainForm");
    setWindowTitle(QApplication::applicationDisplayName().isEmpty() ? "ZUV Server Manager"
                                                                    : QApplication::applicationDisplayName());
    setWindowIcon(ProgramIcon());
    setMinimumSize(640, 480);
    resize(800, 560);
    // The available area leaves out panels and docks. rect() has to be the final size here, so the
    // move follows the resize.
    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* caption = new QLabel(" Server Log", central);
    caption->setObjectName("ServerLogCaptionPanel");
    caption->setStyleSheet(
        QString("QLabel { background: %1; color: white; font-weight: bold; padding: 4px; }")
            .arg(CaptionBarColour));
    layout->addWidget(caption);
    FLogView = new QPlainTextEdit(central);
    FLogView->setObjectName("ServerLogMemo");
    FLogView->setReadOnly(true);
    FLogView->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Once the limit is reached the view drops its oldest lines, so a manager left running for
    // weeks doesn't collect the log without end.
    FLogView->setMaximumBlockCount(MaxLogLines);
    FLogView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    FLogView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(FLogView);
    setCentralWidget(central);

    FStatusImage = new QLabel(this);
    FStatusImage->setObjectName("OnlineStatusImage");
    // Offline is only the starting picture; StartUp replaces it after the ping, or sets the label
    // to "Unknown" when the configuration can't be used.
    FStatusImage->setPixmap(StatusPixmap(false));
    FStatusLabel = new QLabel("Offline", this);
    FStatusLabel->setObjectName("OnlineStatusLabel");
    statusBar()->addWidget(FStatusImage);
    statusBar()->addWidget(FStatusLabel);
}

// The menu owns the returned action. The window is the context of the connection, so Qt drops the
// connection when the window goes. The inner lambda takes no argument and so discards the checked
// state that triggered() sends.
QAction* TMainForm::AddAction(QMenu* menu, const char* name, const QString& caption,
                              std::function<void()> onClick)
{
    QAction* action = menu->addAction(caption);
    action->setObjectName(name);
    if (onClick)
        connect(action, &QAction::triggered, this, [onClick = std::move(onClick)] { onClick(); });
    return action;
}

void TMainForm::BuildMenus()
{
    // Makes a click handler for a web page. It keeps only the pointer, which is enough for the
    // string constants above, as they live as long as the program; text from a temporary would not
    // do.
    auto open = [](const char* url) { return [url] { ShellOpen(url, "", ""); }; };

    QMenu* file = menuBar()->addMenu("&File");
    file->setObjectName("miFile");
    AddAction(file, "miCreateNewAccount", "Create New &Account", [this] { OpenRegisterNewAccount(); });
    file->addSeparator();
    AddAction(file, "miBugReport", "&Bug Report", [this] { SubmitReport(rtBug); });
    AddAction(file, "miFeatureRequest", "&Feature Request", [this] { SubmitReport(rtFeature); });
    file->addSeparator();
    AddAction(file, "miExit", "E&xit", [this] { CloseFromMenu(); });

    FEditMenu = menuBar()->addMenu("&Edit");
    FEditMenu->setObjectName("miEdit");
    AddAction(FEditMenu, "miZUVCredentials", "&ZUV Credentials", [this] { ShowEditDialog<TZUVCredsForm>(); });
    AddAction(FEditMenu, "miAudioChatSettings", "&Audio Chat Settings",
              [this] { ShowEditDialog<TAudioChatSettingsForm>(); });
    AddAction(FEditMenu, "miAdminServerSettings", "&Admin Server Settings",
              [this] { ShowEditDialog<TRemoteAdminServerSettingsForm>(); });
    AddAction(FEditMenu, "miGameServers", "&Game Servers", [this] { ShowGameServers(); });
    AddAction(FEditMenu, "miLogSettings", "&Log Settings", [this] { ShowEditDialog<TLogSettingsForm>(); });

    QMenu* service = menuBar()->addMenu("&Service");
    service->setObjectName("miService");
    FInstall = AddAction(service, "miServiceInstall", "&Install", [this] { ServiceInstall(); });
    service->addSeparator();
    FStart = AddAction(service, "miServiceStart", "Start", [this] { ServiceStart(); });
    FStop = AddAction(service, "miServiceStop", "Stop", [this] { ServiceStop(); });
    service->addSeparator();
    FDelete = AddAction(service, "miServiceDelete", "&Delete", [this] { ServiceDelete(); });
    service->addSeparator();
    AddAction(service, "miServiceStatus", "Service Status", [this] { ServiceStatus(); });
    FConsole = AddAction(service, "miStartAsConsoleService", "Start as &Console Service",
                         [this] { StartAsConsoleService(); });
    // These four stay off until StartUp knows the state of the service, and remain off if it can't
    // find out. The console item is left on, as it needs no installed service.
    for (QAction* a : {FInstall, FStart, FStop, FDelete})
        a->setEnabled(false);

    QMenu* help = menuBar()->addMenu("&Help");
    help->setObjectName("miHelp");
    AddAction(help, "miOnlineHelp", "Online Help", open(OnlineHelpUrl));
    AddAction(help, "miEULA", "End-User License Agreement", [this] { ShowEULA(); });
    AddAction(help, "miWebsite", "Website", open(WebsiteUrl));
    AddAction(help, "miDiscord", "Discord", open(DiscordUrl));
    help->addSeparator();
    AddAction(help, "miCheckForUpdates", "Check for Updates...", [this] { CheckForUpdates(false); });
    AddAction(help, "miReinstallLatest", "Reinstall Latest...", [this] { CheckForUpdates(true); });
    AddAction(help, "miWhatsNew", "What's New", [this] { CheckWhatsNew(false); });
    AddAction(help, "miChangeHistory", "Change History", [this] { ShowChangeHistory(); });
    help->addSeparator();
    AddAction(help, "miHalvoxWebsite", "Halvox Website", open(HalvoxWebsiteUrl));
    AddAction(help, "miJoinUsOnDiscord", "Join Us On Discord", open(HalvoxDiscordUrl));
    help->addSeparator();
    AddAction(help, "miDonate", "Donate...", open(DonateUrl));
    help->addSeparator();
    AddAction(help, "miAbout", "About Orvalis Server", [this] { ShowAbout(); });

    auto* tray = new QMenu(this);
    tray->setObjectName("pmTrayIcon");
    QAction* openItem = AddAction(tray, "miTrayOpen", "&Open", [this] { ShowFromOutside(false); });
    QFont bold = openItem->font();
    bold.setBold(true);
    openItem->setFont(bold);
    AddAction(tray, "miTrayCheckForUpdates", "Check for &Updates...", [this] { CheckForUpdates(false); });
    AddAction(tray, "miTrayReinstallLatest", "Reinstall Latest...", [this] { CheckForUpdates(true); });
    tray->addSeparator();
    AddAction(tray, "miTrayDonate", "Donate...", open(DonateUrl));
    AddAction(tray, "miTrayAbout", "&About Orvalis Server", [this] { ShowAbout(); });
    tray->addSeparator();
    AddAction(tray, "miTrayExit", "E&xit", [this] { CloseFromMenu(); });

    // Without a tray there is no icon object, so users of FTrayIcon test it for null first. The
    // tray menu is built either way and belongs to the window.
    if (FTrayAvailable && QSystemTrayIcon::isSystemTrayAvailable())
    {
        FTrayIcon = new QSystemTrayIcon(windowIcon(), this);
        FTrayIcon->setToolTip(windowTitle());
        FTrayIcon->setContextMenu(tray);
        connect(FTrayIcon, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason)
                {
                    // Only a click or a double click brings the window up. A right click arrives
                    // here as well, with the reason Context, and should just open the menu.
                    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                        ShowFromOutside(true);
                });
        FTrayIcon->show();
    }
}

// Works in two stages: configuration, service state and ping first, then the tail of the server
// log. The updater is set up ahead of the configuration check because the Help and tray menus use
// it even when the file can't be read. An exception is logged and leaves the window open with what
// was set up until then.
void TMainForm::StartUp()
{
    try
    {
        FIsElevated = FOptions.Elevated.value_or(IsElevated());
        // Events are refused once the window is going: none runs on a destroyed window.
        if (TPZQGUIEventQueue* queue = TPZQGUIEventQueue::Instance())
            queue->SetOnQueueEvent([flag = FShuttingDown](TPZQGUIEventQueue&, bool& doQueue)
                                   { doQueue = !*flag; });

        FUpdater = std::make_unique<TPZQUpdate>();
        FUpdater->OnUpdateAvailable = [this](TPZQUpdate&, bool& download)
        {
            // Accepts the download without asking the user; the progress window made here is the
            // first sign of it.
            download = true;
            delete FUpdateProgressForm;
            FUpdateProgressForm = new TUpdateProgressForm(this);
            FUpdateProgressForm->show();
        };
        FUpdater->OnDownloadBegin = [this](TPZQUpdate&, const std::string& fileName, int32_t size)
        { UpdaterDownloadBegin(fileName, size); };
        FUpdater->OnDownloadData = [this](TPZQUpdate&, int64_t received) { UpdaterDownloadData(received); };
        FUpdater->OnUpdateMessage = [this](TPZQUpdate&, TUpdateMessage msg) { UpdaterUpdateMessage(msg); };
        FUpdater->OnLog = [this](const std::string& line) { Log(line); };
        FUpdater->SetVendorID(TPZQUpdate::kVendorID);
        FUpdater->SetSoftwareID(TPZQUpdate::kSoftwareID);
        FUpdater->SetVersion(StrToVersion(FOptions.Version));

        // Paths are joined by plain concatenation from here on, as in FConfPath + "updates/", so
        // each folder must end in a slash. A path given in the options takes precedence over the
        // one worked out here.
        FAppPath =
            NormalizePath(FOptions.AppPath.empty() ? ExtractFilePath(GetModuleFilePath()) : FOptions.AppPath);
        FConfPath = NormalizePath(FOptions.ConfPath.empty() ? ResolveConfigFolder("") : FOptions.ConfPath);
        FUpdater->SetUpdatePath(FConfPath + "updates/");
        ForceDirectories(FUpdater->UpdatePath());
        FConfFilename = FConfPath + "zuvserver.conf";
        Log("Using configuration file: " + FConfFilename);
        // The file is normally the service user's and 0600: on its defaults the window
        // would ask the wrong ports and miss the credentials that are set.
        std::string problem = TZUVAdminClient::CheckConfigFileAccess(FConfFilename);
        if (problem.empty())
        {
            FClient = std::make_unique<TZUVAdminClient>(FConfFilename);
            // An error text left after construction counts the same as a failed access check: the
            // client is dropped below.
            problem = FClient->LastError();
        }
        if (!problem.empty())
        {
            // With no client the Edit menu is switched off, since its dialogs work through it.
            // Returning here also skips the service query and the log tail, so the service
            // commands stay as BuildMenus left them.
            FClient.reset();
            const std::string text =
                "Unable to use the configuration file [" + FConfFilename + "]: " + problem;
            Log(text);
            EnableEditMenu(false);
            FStatusLabel->setText("Unknown");
            FPrompts->Error(text);
            return;
        }
        FClient->SetWaits(TZUVAdminClient::DefaultRequestWaitMs, TZUVAdminClient::DefaultReloadWaitMs,
                          FOptions.PingWaitMs);
        FClient->SetDefaultLogFolder(FOptions.DefaultLogPath);

        TIniFile ini(FConfFilename);
        FUpdater->SetServiceHost(TrimText(ini.ReadString(SectionZUVServer, "UpdateServiceHost", "")));
        FLogPath =
            NormalizePath(FOptions.LogPath.empty() ? ResolveLogFolder("", ini, FConfPath) : FOptions.LogPath);
        // A missing log folder is only reported. The window goes on, and the tail further down has
        // its own error handling.
        if (!ForceDirectories(FLogPath))
            Log("Unable to create the log folder " + FLogPath + ".");

        if (FIsElevated)
            Log("Server Manager is running with elevated privileges.");
        else
        {
            Log("Server Manager is NOT running with elevated privileges.");
            const QIcon shield = style()->standardIcon(QStyle::SP_VistaShield);
            // The shield only marks the commands that need elevation. They can still be clicked,
            // and RequireElevation then offers the restart.
            for (QAction* a : {FInstall, FStart, FStop, FDelete})
                a->setIcon(shield);
        }

        Log("Checking status of Windows service...");
        if (FServiceManager.ServiceExists())
        {
            Log("Windows service is installed.");
            FInstall->setEnabled(false);
            FServiceState = FServiceManager.QueryService();
            Log("Windows service state: [" + TPZQWinSrvMgr::ServiceStateToStr(FServiceState) + "]");
            // In a state other than stopped, paused or running, Start and Stop both stay off as
            // BuildMenus set them; only Delete is turned on below.
            if (FServiceState == ssStopped || FServiceState == ssPaused)
            {
                FStart->setEnabled(true);
                FStop->setEnabled(false);
                FConsole->setEnabled(true);
            }
            else if (FServiceState == ssRunning)
            {
                FStart->setEnabled(false);
                FStop->setEnabled(true);
                FConsole->setEnabled(false);
            }
            FDelete->setEnabled(true);
        }
        else if (!FServiceManager.LastError().empty())
            Log("SCM Error: [" + FServiceManager.LastError() + "]");
        else
        {
            Log("Windows service is NOT installed.");
            FInstall->setEnabled(true);
            FStart->setEnabled(false);
            FStop->setEnabled(false);
            FDelete->setEnabled(false);
        }

        const bool answered = FClient->PingServer("");
        // Corrects what the service state suggested. With a stopped service Start was enabled
        // above, yet a host that answers is already running outside the service, so Start and the
        // console item go off to prevent a second one. Stop goes off because it acts on the
        // service alone.
        if (answered && FServiceState != ssRunning)
        {
            // The host runs as a console program.
            FStart->setEnabled(false);
            FStop->setEnabled(false);
            FConsole->setEnabled(false);
        }
        SetOnline(answered);

        const std::string user = TrimText(ini.ReadString(SectionLogin, "Username", ""));
        const std::string password = TrimText(ini.ReadString(SectionLogin, "Password", ""));
        const std::string token = TrimText(ini.ReadString(SectionLogin, "AccessToken", ""));
        // Either a complete pair or a token is enough. A user name without a password and without
        // a token brings up the reminder; a token alone does not.
        if ((user.empty() || password.empty()) && token.empty())
        {
            Balloon(NeedCredentials);
            Log(NeedCredentials);
        }
    }
    catch (const std::exception& e)
    {
        Log(std::string("ERROR: ") + e.what());
    }
    // An exception before the client was made ends up here too. The log folder is worked out only
    // after the client exists, so there would be nothing to follow.
    if (!FClient)
        return;

    try
    {
        FTailProc = std::make_unique<TTailProcessor>(FLogPath + "zuvserver.log", true);
        FTailProc->SetOnData(
            [this, flag = FShuttingDown](TTailProcessor&, const std::string& data)
            {
                // The callback doesn't touch the window itself: it wraps the text in an event and
                // leaves the display to the GUI queue. The text is copied into the event, as it is
                // needed after the callback has returned.
                TPZQGUIEvent::Post(std::make_unique<TZUVServerLogEvent>(
                    [this, flag](TPZQGUIEvent& e)
                    {
                        // The flag is tested when the event runs, not when it is posted, because
                        // the window may be destroyed in between. The lambda holds its own copy of
                        // the flag's pointer, so the test needs nothing from the window.
                        if (!*flag)
                            ServerLogEventHandler(static_cast<TZUVServerLogEvent&>(e).Data());
                    },
                    data));
            });
        FTailProc->Start();
    }
    catch (const std::exception& e)
    {
        // The window remains usable without the tail, but the online state and the service
        // commands then no longer follow the host's log.
        FTailProc.reset();
        Log("Unable to follow the server log " + FLogPath + "zuvserver.log: " + TrimText(e.what()));
    }
}

// Cleans the text for the view: trailing blanks and line ends go first, then every carriage
// return. "a\r\nb\r\n" becomes "a\nb" and shows as two lines. It writes to a widget, so it belongs
// on the window's thread; workers post an event instead.
void TMainForm::Log(const std::string& entry)
{
    std::string text = entry;
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.pop_back();
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r')
            clean += c;
    FLogView->appendPlainText(QString::fromStdString(clean));
    // A long line may have scrolled the view sideways: new lines show from their start.
    FLogView->horizontalScrollBar()->setValue(0);
}

// Does nothing without a tray icon, so a text that matters has to be logged or prompted as well.
void TMainForm::Balloon(const std::string& text)
{
    if (FTrayIcon)
        FTrayIcon->showMessage(windowTitle(), QString::fromStdString(text), QSystemTrayIcon::Information);
}

// The new state is stored before the game servers dialog is told, because its commands depend on
// it. The dialog is optional: FGameServersForm is null while none is open.
void TMainForm::SetOnline(bool online)
{
    FIsOnline = online;
    Log(online ? "Server is online." : "Server is offline.");
    FStatusImage->setPixmap(StatusPixmap(online));
    FStatusLabel->setText(online ? "Online" : "Offline");
    // Paints the label at once instead of on the next pass of the event loop, which may come late
    // if the caller goes on working.
    FStatusLabel->repaint();
    if (FGameServersForm)
    {
        // A reload stops the host for a moment only: its servers come back by themselves.
        if (!online && !ReloadRunning())
            FGameServersForm->HostWentOffline();
        FGameServersForm->UpdateCommands();
    }
}

// The piece may hold several lines. They are logged together, then checked one by one, and at most
// one change of state follows. A piece with the listening message followed by the shutdown message
// is handled as a shutdown only.
void TMainForm::ServerLogEventHandler(const std::string& text)
{
    Log(text);
    // Only a whole message counts, and the last one of the piece decides: a player's
    // text that merely contains a marker switches nothing.
    int marker = 0; // 1 listening, 2 shut down
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string message = LogMessage(text.substr(start, end - start));
        if (message == ListeningMarker)
            marker = 1;
        else if (message == ShutdownMarker)
            marker = 2;
        // Steps over the line break. If the last line has none, end is the size of the text, start
        // passes it and the loop ends.
        start = end + 1;
    }
    if (marker == 1)
    {
        SetOnline(true);
        const TServiceState state = FServiceManager.QueryService();
        if (state == ssRunning)
        {
            FServiceState = ssRunning;
            Log("Service started successfully!");
            FStop->setEnabled(true);
            FDelete->setEnabled(false);
        }
        else
        {
            // The host runs as a console program.
            FStop->setEnabled(false);
            // A console host may run while a service is installed. That service isn't the one
            // running, so it can be deleted, but there is nothing for Stop to act on.
            FDelete->setEnabled(state != ssNone);
        }
        FStart->setEnabled(false);
        FConsole->setEnabled(false);
    }
    else if (marker == 2)
    {
        SetOnline(false);
        const TServiceState state = FServiceManager.QueryService();
        // The service is reported as stopped only if it was known to be running. When a console
        // host shuts down, FServiceState and the log are left alone here.
        if (FServiceState == ssRunning && state == ssStopped)
        {
            FServiceState = ssStopped;
            Log("Service stopped successfully!");
        }
        // With the host down it can be started again in either way: as a console program, or
        // through the service if one is installed.
        FConsole->setEnabled(true);
        FStop->setEnabled(false);
        if (state != ssNone)
        {
            FStart->setEnabled(true);
            FDelete->setEnabled(true);
        }
    }
}

// Two switches are needed: the menu action greys the entry in the menu bar, the menu itself covers
// its contents.
void TMainForm::EnableEditMenu(bool enable)
{
    FEditMenu->menuAction()->setEnabled(enable);
    FEditMenu->setEnabled(enable);
}

// Starts the reload on a worker so that the window stays responsive. The thread counts as busy
// until EditMenuEnableEventHandler has joined it, so a second call is refused even when the work
// is done but its event is still waiting.
void TMainForm::ReloadServers()
{
    if (FReloadThread.joinable())
        return; // one at a time: the Edit menu is off until it is done
    EnableEditMenu(false);
    Log("Reloading servers...");
    // The worker gets a client of its own, so it doesn't share FClient with the window while a
    // request is under way. It also gives the destructor something to abort.
    FReloadClient = std::make_unique<TZUVAdminClient>(FConfFilename);
    FReloadThread = std::thread(
        [this, client = FReloadClient.get(), flag = FShuttingDown]
        {
            // Wraps a member call into an event handler that first looks at the shutdown flag.
            // Both events below go through it, so neither reaches a window that is being
            // destroyed.
            auto guarded = [this, flag](auto member)
            {
                return [this, flag, member](TPZQGUIEvent& e)
                {
                    if (!*flag)
                        member(*this, e);
                };
            };
            // On failure the error text is posted first and the completion event still follows.
            // Without the second event the menu would stay off and the thread would not be joined.
            if (!client->ReloadServers())
                TPZQGUIEvent::Post(std::make_unique<TZUVServerLogEvent>(
                    guarded([](TMainForm& w, TPZQGUIEvent& e)
                            { w.ServerLogEventHandler(static_cast<TZUVServerLogEvent&>(e).Data()); }),
                    "ERROR: " + client->LastError()));
            TPZQGUIEvent::Post(std::make_unique<TZUVEditMenuEnableEvent>(
                guarded(
                    [](TMainForm& w, TPZQGUIEvent& e)
                    { w.EditMenuEnableEventHandler(static_cast<TZUVEditMenuEnableEvent&>(e).Message()); }),
                "Reload complete."));
        });
}

// The order matters: the thread is joined before its client is destroyed, since the worker uses
// that client through a bare pointer. The menu and the dialog's commands are restored before the
// prompt, which may hold this function up until the user answers.
void TMainForm::EditMenuEnableEventHandler(const std::string& message)
{
    // The worker's last act was to post this event.
    if (FReloadThread.joinable())
        FReloadThread.join();
    FReloadClient.reset();
    Log(message);
    EnableEditMenu(true);
    if (FGameServersForm)
        FGameServersForm->UpdateCommands();
    FPrompts->Information(message);
}

// The flag makes closeEvent end the program instead of hiding the window. Every deliberate exit
// passes through here: the menus, an instance message, an elevated restart and an opened update.
void TMainForm::CloseFromMenu()
{
    FCloseFromMenu = true;
    close();
}

// showNormal brings back a hidden window as well as a minimised one. Raising and activating it is
// left to the caller's choice.
void TMainForm::ShowFromOutside(bool foreground)
{
    showNormal();
    if (foreground)
    {
        raise();
        activateWindow();
    }
}

// The message "1" closes the program; anything else, an empty text included, brings the window to
// the front.
void TMainForm::InstanceMessage(const std::string& message)
{
    if (message == "1")
        CloseFromMenu();
    else
        ShowFromOutside(true);
}

// Ends the program only after CloseFromMenu or where there is no tray. Otherwise the close button
// merely hides the window, and the tail and the tray icon carry on.
void TMainForm::closeEvent(QCloseEvent* event)
{
    if (FCloseFromMenu || !FTrayAvailable)
    {
        event->accept();
        if (FUpdateProgressForm)
            FUpdateProgressForm->close();
        if (FOptions.OnClosed)
            FOptions.OnClosed();
        return;
    }
    // The program keeps running in the tray.
    event->ignore();
    hide();
}

void TMainForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // A spontaneous event comes from the window system, for instance when a minimised window is
    // restored. Opening from the tray isn't spontaneous and does get here, but CheckWhatsNew
    // returns early once this version is on record.
    if (!event->spontaneous())
        CheckWhatsNew(true);
}

// Returns true only if this process is elevated already. A successful restart returns false as
// well: the command is not carried out here, and the user gives it again in the new window.
bool TMainForm::RequireElevation()
{
    if (FIsElevated)
        return true;
    if (!FPrompts->Confirm(
            "Service functions require elevated privileges.\nRestart Server Manager with elevated "
            "privileges?"))
        return false;
    // pkexec clears the environment: the display goes through env, and the folder
    // through --conf, so that the new window shows here and administers this file.
    std::vector<std::string> argv{"env"};
    // Unset and empty variables are left out. With DISPLAY set to :0, the argument "DISPLAY=:0" is
    // placed between env and the program's name, which is where env expects assignments.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
        if (const char* value = std::getenv(name); value && *value)
            argv.push_back(std::string(name) + "=" + value);
    argv.insert(argv.end(), {FOptions.ProgramFile, "--elevate", "--manage", "--gui", "--conf", FConfPath});
    try
    {
        RunElevated(argv, FAppPath);
    }
    catch (const std::exception& e)
    {
        FPrompts->Error(e.what());
        return false;
    }
    // Reached only if the elevated start didn't throw, so a failed start leaves this window open.
    CloseFromMenu();
    return false;
}

void TMainForm::ServiceInstall()
{
    if (!RequireElevation())
        return;
    Log("Installing Windows service...");
    // Both paths may contain blanks, so each is quoted on its own. For a folder /srv/my conf/ the
    // line ends in --conf "/srv/my conf/".
    const std::string commandLine = UnitArgument(FOptions.ProgramFile) + " --conf " + UnitArgument(FConfPath);
    if (FServiceManager.InstallService("ZUV Server", commandLine, stAutoStart, "", "", false, false))
    {
        Log("Service successfully installed!");
        FInstall->setEnabled(false);
        FStart->setEnabled(true);
        FStop->setEnabled(false);
        FDelete->setEnabled(true);
    }
    else
    {
        Log("Failed to install service.");
        Log("SCM Error: [" + FServiceManager.LastError() + "]");
    }
}

// Success isn't announced here. The host's listening message in the log does that:
// ServerLogEventHandler then sets the state and the menu items. Only a failure to start is dealt
// with on the spot.
void TMainForm::ServiceStart()
{
    if (!RequireElevation())
        return;
    Log("Starting Windows service...");
    if (!FServiceManager.StartService(false, false))
    {
        Log("Failed to start service.");
        Log("SCM Error: [" + FServiceManager.LastError() + "]");
        FStart->setEnabled(true);
        FStop->setEnabled(false);
    }
}

// As with starting, a successful stop shows up through the shutdown message in the log. Elevation
// is settled before the question, so the user isn't asked to confirm something this process can't
// do.
void TMainForm::ServiceStop()
{
    if (!RequireElevation())
        return;
    if (!FPrompts->Confirm("Are you sure you want to stop the service?"))
        return;
    Log("Stopping Windows service...");
    if (!FServiceManager.StopService(false, false))
    {
        Log("Failed to stop service.");
        Log("SCM Error: [" + FServiceManager.LastError() + "]");
        FStart->setEnabled(false);
        FStop->setEnabled(true);
    }
}

void TMainForm::ServiceDelete()
{
    if (!RequireElevation())
        return;
    if (!FPrompts->Confirm("Are you sure you want to delete the service?"))
        return;
    Log("Deleting Windows service...");
    // Deleting leaves no trace in the log that the window looks for, so the menu items are set
    // here directly. After a failure they stay as they were.
    if (FServiceManager.DeleteService())
    {
        Log("Service successfully deleted!");
        FInstall->setEnabled(true);
        FStart->setEnabled(false);
        FStop->setEnabled(false);
        FDelete->setEnabled(false);
    }
    else
    {
        Log("Failed to delete service.");
        Log("SCM Error: [" + FServiceManager.LastError() + "]");
    }
}

// Asks systemctl itself and logs its answer as it stands. The exit code is not looked at, because
// systemctl returns a non-zero one for a unit that is merely inactive, and its output is still
// what the user wants to see.
void TMainForm::ServiceStatus()
{
    const TProcessResult r = RunProcess(
        {TPZQWinSrvMgr::SystemctlProgram(), "status", std::string(ServiceName) + ".service", "--no-pager"},
        ServiceStatusWaitMs);
    if (!r.started)
        Log("SCM Error: [" +
            (r.error.empty() ? "Unable to run " + TPZQWinSrvMgr::SystemctlProgram() : r.error) + "]");
    else
        Log(r.output);
}

// The host is started detached in a terminal window of its own, with this window's configuration
// folder, so both work on the same file. The manager learns that it is up from the listening
// message in the log.
void TMainForm::StartAsConsoleService()
{
    const std::string terminal = FindProgram("x-terminal-emulator");
    if (terminal.empty())
    {
        FPrompts->Error(
            "No terminal program (x-terminal-emulator) is installed to run the console service in.");
        return;
    }
    std::string error;
    if (!StartDetached({terminal, "-e", FOptions.ProgramFile, "--console", "--conf", FConfPath}, FAppPath,
                       &error))
        FPrompts->Error("Unable to start the console service: " + error);
}

// Only starts the check; the outcome arrives through the callbacks set in StartUp. Exceptions are
// caught here because Qt doesn't support letting them leave a slot.
void TMainForm::CheckForUpdates(bool force)
{
    try
    {
        FUpdater->DoUpdateCheck(force);
    }
    catch (const std::exception& e)
    {
        Log(std::string("ERROR: ") + e.what());
    }
}

// The file name is kept because the completion message carries none, and UpdaterUpdateMessage
// needs it to open the download.
void TMainForm::UpdaterDownloadBegin(const std::string& fileName, int64_t size)
{
    FUpdateFilename = fileName;
    if (FUpdateProgressForm)
        FUpdateProgressForm->SetRange(size);
}

void TMainForm::UpdaterDownloadData(int64_t received)
{
    if (FUpdateProgressForm)
        FUpdateProgressForm->SetPosition(received);
}

void TMainForm::UpdaterUpdateMessage(int msg)
{
    switch (msg)
    {
    case umNoUpdate:
        FPrompts->Information("No updates available.");
        break;
    case umDownloadComplete:
        delete FUpdateProgressForm;
        // The manager closes only once the update has been opened. If that fails it stays, and the
        // prompt names the file so that the user can find it.
        if (!ShellOpen(FUpdateFilename, "", FAppPath))
        {
            FPrompts->Error("Unable to open the update " + FUpdateFilename + ".");
            break;
        }
        CloseFromMenu();
        break;
    case umDownloadNotVerified:
        delete FUpdateProgressForm;
        // The file stays where it was downloaded, and the user is told the place and the reason.
        // The manager keeps running.
        FPrompts->Information("The update was downloaded to " + FUpdater->UpdateFileName() +
                              " but is not opened: " + FUpdater->NotOpenedReason());
        break;
    default:
        delete FUpdateProgressForm;
        break;
    }
}

// On automatic calls the notes appear once for each version, with the last one shown kept in the
// user's profile. A call from the menu skips that record and neither reads nor writes it.
void TMainForm::CheckWhatsNew(bool automatic)
{
    if (automatic)
    {
        const std::string folder = NormalizePath(GetUserProfileDir() + ".zuvserver/conf/");
        ForceDirectories(folder);
        const std::string fileName = folder + "whatsnew.conf";
        if (const auto bytes = ReadFileBytes(fileName))
        {
            // With these arguments a damaged file gives a discarded value instead of an exception.
            // That is no object, so the version counts as not yet seen and the file is written
            // anew.
            const nlohmann::json json = nlohmann::json::parse(*bytes, nullptr, false);
            if (json.is_object() && json.contains("version") && json["version"].is_string() &&
                json["version"].get<std::string>() == FOptions.Version)
                return;
        }
        // The version is recorded before the notes are read. If changes.txt is missing or
        // incomplete, the user sees that error once and not each time the window is shown.
        const nlohmann::json json = {{"version", FOptions.Version}};
        std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
        out << json.dump(-1, ' ', true);
        // Flushing brings out write errors that would otherwise stay in the buffer. If the record
        // can't be written, the notes simply come up again next time.
        if (!out.flush())
            Log("Unable to write " + fileName + ".");
    }
    std::vector<std::string> lines;
    if (!ReadProgramFile("changes.txt", lines))
        return;
    TWhatsNew whatsNew;
    if (!ParseWhatsNew(lines, whatsNew))
    {
        FPrompts->Error("The file " + FAppPath + "changes.txt is incomplete.");
        return;
    }
    // Shown without waiting, as the automatic call comes from within showEvent. The form is made
    // on the heap because it has to outlive this function.
    auto* form = new TWhatsNewForm(this, whatsNew);
    form->show();
}

// Reports a failure to the user itself, so callers just return on false.
bool TMainForm::ReadProgramFile(const std::string& name, std::vector<std::string>& lines)
{
    std::string error;
    if (ReadTextLines(FAppPath + name, lines, error))
        return true;
    FPrompts->Error(error);
    return false;
}

// Creates the dialog for one use and waits until it is closed. The body stands in this source
// file, so the template can be used only from here.
template <class TForm> void TMainForm::ShowEditDialog()
{
    // A reload runs on the window's worker: the menu is off, and so is this way in.
    if (ReloadRunning())
        return;
    TForm form(*this);
    form.exec();
}

void TMainForm::ShowGameServers()
{
    if (ReloadRunning())
        return;
    TGameServersForm form(*this);
    form.exec();
}

// The pointer is not owned. It must be null again once the dialog is gone, because SetOnline and
// EditMenuEnableEventHandler call whatever it points to.
void TMainForm::SetGameServersForm(TGameServersForm* form)
{
    FGameServersForm = form;
}

// The report is written first and the service contacted afterwards, so cancelling the form makes
// no connection. The login data are read from the file at that moment, which picks up changes made
// since the window opened.
void TMainForm::SubmitReport(TReportType reportType)
{
    TReportForm report(this);
    report.SetReportType(reportType);
    if (report.exec() != QDialog::Accepted)
        return;
    std::string site, username, password;
    bool restrictToIP = false;
    {
        TIniFile ini(FConfFilename);
        site = TrimText(ini.ReadString(SectionZUVServer, "WebServiceURL", ""));
        username = TrimText(ini.ReadString(SectionLogin, "Username", ""));
        password = TrimText(ini.ReadString(SectionLogin, "Password", ""));
        restrictToIP = ini.ReadBool(SectionLogin, "RestrictToIP", false);
    }
    TZUVKJXServerClient client(site, FOptions.Version, false);
    if (!LoginToService(client, username, password, restrictToIP))
    {
        Log(texts::ReportCancelled);
        return;
    }
    const bool sent = reportType == rtBug
                          ? client.reportBug(report.Summary(), report.Description(), report.Severity(),
                                             report.Reproducibility(), report.StepsToReproduce())
                          : client.requestFeature(report.Summary(), report.Description());
    if (sent)
        FPrompts->Information(reportType == rtBug ? texts::BugReportSubmitted
                                                  : texts::FeatureRequestSubmitted);
    else
        FPrompts->Error(texts::ReportFailed);
    // Reached only after a successful login, and whether or not the report was accepted, so the
    // session is closed in both cases.
    Log(texts::LoggingOut);
    client.logout();
    Log(texts::LoggedOut);
}

// Tries the stored credentials first and asks the user only if one of them is empty or they are
// refused. Returns false when no session can be opened or the user cancels the login form. The
// parameters are copies: what the user types serves this login and isn't written to the
// configuration here.
bool TMainForm::LoginToService(TZUVKJXServerClient& client, std::string username, std::string password,
                               bool restrictToIP)
{
    Log(texts::ConnectingToOrvalis);
    if (!client.getSession())
    {
        FPrompts->Error(texts::UnableToConnectToOrvalis);
        return false;
    }
    Log(texts::Connected);
    TLoginForm login(*this);
    for (;;)
    {
        Log(texts::LoggingIn);
        login.SetUsername(username);
        login.SetPassword(password);
        if (username.empty() || password.empty())
        {
            if (login.exec() != QDialog::Accepted)
                return false;
            username = login.Username();
            password = login.Password();
        }
        if (client.login(username, password, restrictToIP))
        {
            Log(texts::LoginSuccessful);
            return true;
        }
        // Emptying the password is what brings up the form in the next round, with the user name
        // already filled in. Otherwise the same refused pair would be sent again and again.
        password.clear();
        FPrompts->Error(client.Status().description);
    }
}

void TMainForm::ShowAbout()
{
    TAboutForm form(this, FUpdater->VersionStr());
    form.exec();
}

void TMainForm::ShowChangeHistory()
{
    std::vector<std::string> lines;
    if (!ReadProgramFile("changes.txt", lines))
        return;
    // The first two lines are left out of the view. The minimum covers shorter files: with one
    // line just that one is removed, and with none nothing is.
    lines.erase(lines.begin(), lines.begin() + std::min<size_t>(2, lines.size()));
    TTextForm form(this, "Change History", "History", lines);
    form.exec();
}

void TMainForm::ShowEULA()
{
    std::vector<std::string> lines;
    if (!ReadProgramFile("license.txt", lines))
        return;
    TTextForm form(this, "End User License Agreement", "EULA", lines);
    form.exec();
}

} // namespace zuv
