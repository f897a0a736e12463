/*
 * Runs the operator's text menus and turns each choice into a call on one admin client, which
 * either sends a request to the host or edits the configuration file. Start checks the file,
 * creates that client, hands it the waits and the default log folder, and then blocks in the main
 * menu until it is left. The menu handlers use FClient without testing it, so they may run only
 * inside that span. A settings handler loads a record, lets the menu items edit it in memory, and
 * writes it out only on Save Changes. Watching the log and sending reports go past the admin
 * protocol: one follows a file, the other logs in to the web service.
 */
#include "zuvserver/manager/ZUVConsoleClient.h"

#include "zuvserver/foundation/PZQConsoleMenu.h"
#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/foundation/TailProcessor.h"
#include "zuvserver/foundation/zuvconsts.h"
#include "zuvserver/manager/ManagerTexts.h"
#include "zuvserver/manager/ZUVAdminClient.h"
#include "zuvserver/manager/ZUVConsoleEdit.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/server/ZUVServers.h"
#include "zuvserver/server/zuvkjxserverclient.h"

#include <ostream>
#include <stdexcept>

namespace zuv
{

using namespace console;

namespace
{

// A must-answer choice among texts keyed "1".."5"; empty when the input ended.
std::string Choose(const std::string& title, const char* const (&choices)[5])
{
    // The item handlers write to this local by reference. That works because Display returns
    // before the function does, so no handler can run after the variable is gone.
    std::string chosen;
    TPZQConsoleMenu menu(title, "Selection");
    // Each handler captures its own choice pointer by value, since the loop variable changes with
    // every item. The returned text is the array entry itself, not its number: picking the second
    // entry returns choices[1].
    for (const char* choice : choices)
        menu.AddItem(choice,
                     [&chosen, choice](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool& exitMenu,
                                       std::string&, TPZQConsoleMenuItem*&)
                     {
                         chosen = choice;
                         exitMenu = true;
                     });
    // If Display returns without a handler having run, chosen is still empty, and the callers take
    // that as a cancelled report.
    menu.Display(true);
    return chosen;
}

} // namespace

// The exit code is 1 only when Start could not use the configuration file. Leaving the menu, also
// for an update, gives 0.
int ConsoleClientStart(TZUVServers& servers)
{
    TZUVConsoleClient client(servers);
    return client.Start() ? 0 : 1;
}

TZUVConsoleClient::TZUVConsoleClient(TZUVServers& servers) : FServers(servers) {}

// Defined here and not in the header because unique_ptr needs the complete TZUVAdminClient to
// delete it, and the header only declares that class.
TZUVConsoleClient::~TZUVConsoleClient() = default;

// Only stores the values. Start passes them on when it creates the client, so a call made after
// that has no effect on the running menus.
void TZUVConsoleClient::SetAdminWaits(int requestWaitMs, int reloadWaitMs, int pingWaitMs)
{
    FRequestWaitMs = requestWaitMs;
    FReloadWaitMs = reloadWaitMs;
    FPingWaitMs = pingWaitMs;
}

// The order matters: access check, client, waits, log folder, menu. Every menu item reaches the
// host or the file through FClient, so the client must be complete before Display and may be
// released only after it returns.
bool TZUVConsoleClient::Start()
{
    const std::string conf = FServers.ConfFilename();
    Line("ZUV Server Manager is starting...");
    Line("Using configuration file: [" + conf + "]");
    // The file is normally the service user's and 0600: without it the manager would run
    // on defaults with a local password the host never sees.
    std::string problem = TZUVAdminClient::CheckConfigFileAccess(conf);
    // Two checks share problem. The constructor cannot return a result, so its failure, such as a
    // password that could not be stored, is read from LastError. A client object may therefore
    // exist and still be unusable, which is why the failure branch resets it.
    if (problem.empty())
    {
        FClient = std::make_unique<TZUVAdminClient>(conf);
        problem = FClient->LastError();
    }
    if (!problem.empty())
    {
        Line("Unable to use the configuration file [" + conf + "]: " + problem);
        FClient.reset();
        return false;
    }
    FClient->SetWaits(FRequestWaitMs, FReloadWaitMs, FPingWaitMs);
    // Must be set before Log Settings can be saved: HostLogFile uses this folder when the saved
    // path is empty.
    FClient->SetDefaultLogFolder(FServers.DefaultLogPath());
    // The file the host writes, as the manager window follows it: where a host started
    // as this manager was begins its log, and where a saved log path moves it.
    FHostLogFile = FServers.LogPath() + "zuvserver.log";
    Line("Using port: [" + std::to_string(FClient->Port()) + "]");

    TPZQConsoleMenu mainMenu("Main Menu", "Selection");
    BuildMainMenu(mainMenu);
    Line("Started.");
    mainMenu.Display(false);
    FClient.reset();
    return true;
}

void TZUVConsoleClient::BuildMainMenu(TPZQConsoleMenu& menu)
{
    // Adapts a handler without arguments to the menu's callback signature. It drops the exit flag,
    // so items wrapped this way cannot close the main menu. f is copied into the returned callback
    // because run's own parameter is gone by the time the item is chosen.
    auto run = [](std::function<void()> f)
    {
        return [f](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool&, std::string&, TPZQConsoleMenuItem*&)
        { f(); };
    };
    menu.AddItem("ZUV Credentials", run([this] { MenuItemZUVCredentials(); }));
    menu.AddItem("Audio Chat Settings", run([this] { MenuItemAudioChatSettings(); }));
    menu.AddItem("Admin Server Settings", run([this] { MenuItemRemoteAdminServerSettings(); }));
    menu.AddItem("Game Servers", run([this] { MenuItemGameServers(); }));
    menu.AddItem("Log Settings", run([this] { MenuItemLogSettings(); }));
    menu.AddItem("Watch Log", run([this] { WatchLog(); }));
    // Written out instead of using run because it needs the exit flag: true ends Display in Start,
    // and with it the console manager.
    menu.AddItem("Check For Updates",
                 [this](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool& exitMenu, std::string&,
                        TPZQConsoleMenuItem*&) { exitMenu = CheckForUpdates(); });
    menu.AddItem("-");
    menu.AddItem("Submit Bug Report", run([this] { MenuItemSubmitBugReport(); }));
    menu.AddItem("Submit Feature Request", run([this] { MenuItemSubmitFeatureRequest(); }));
}

// ---------------------------------------------------------------------------------------
// Settings menus

void TZUVConsoleClient::ReloadOffer()
{
    // Only a yes goes on to the reload. The settings are already in the file at this point, so
    // declining loses nothing; they wait for a later reload.
    if (!AskYesUpper("Reload now? (Y/n) [n]"))
        return;
    Line("");
    Line(texts::ReloadingServers);
    if (!FClient->ReloadServers())
        Line("  ERROR: " + FClient->LastError());
    Line(texts::ReloadComplete);
}

// The item keeps a reference to record, so the caller's record must outlive the menu. The callers
// ensure this by declaring the record before the menu and staying in Display. The updating and
// done texts are kept as bare pointers and must be constants that live as long.
void TZUVConsoleClient::AddSaveItem(TPZQConsoleMenu& menu, TPZQData& record,
                                    bool (TZUVAdminClient::*update)(TPZQData&), const char* updating,
                                    std::vector<const char*> done, bool offerReload)
{
    menu.AddItem("Save Changes", SaveAction(
                                     [this, &record, update, updating, done = std::move(done), offerReload]
                                     {
                                         Line(updating);
                                         // The get() is needed because unique_ptr has no ->*
                                         // operator for calling through a member pointer. On
                                         // failure only LastError is printed: no success lines and
                                         // no reload offer, and the edits stay in record for
                                         // another try.
                                         if (!(FClient.get()->*update)(record))
                                             return Line(FClient->LastError());
                                         for (const char* text : done)
                                             Line(text);
                                         if (offerReload)
                                             ReloadOffer();
                                     }));
}

void TZUVConsoleClient::MenuItemZUVCredentials()
{
    std::unique_ptr<TPZQData> record = FClient->GetZUVCredentials();
    // The menu receives a separate copy for its heading, while the items edit record and Save
    // Changes sends record. Nothing here deletes the released copy; it is passed on together with
    // the true flag. The other settings menus are built the same way.
    TPZQData* saved = record->Clone().release();
    TPZQConsoleMenu menu(
        "ZUV Credentials", "Edit",
        [](TPZQConsoleMenu&, TPZQData* s)
        {
            Line(" Username       : " + s->GetStringValue("Username"));
            Line(" Password       : " + Masked(s->GetStringValue("Password")));
            Line(" Restrict to IP : " + OnOff(s->GetBoolValue("RestrictToIP")));
        },
        {}, saved, true);
    AddTextItem(menu, *record,
                {"Username", "Username", "ZUV Credentials / Edit Username", "Username", false, {}});
    // The true marks the text as secret; the heading likewise prints the password only through
    // Masked.
    AddTextItem(menu, *record,
                {"Password", "Password", "ZUV Credentials / Edit Password", "Password", true, {}});
    AddToggleItem(menu, *record, "Restrict to IP", "RestrictToIP", "Enable Restrict to IP");
    menu.AddItem("-");
    AddSaveItem(menu, *record, &TZUVAdminClient::UpdateZUVCredentials, texts::UpdatingCredentials,
                {texts::CredentialsUpdated, texts::ReloadWarning}, true);
    menu.Display(false);
}

void TZUVConsoleClient::MenuItemAudioChatSettings()
{
    std::unique_ptr<TPZQData> record = FClient->GetAudioChatSettings();
    TPZQData* saved = record->Clone().release();
    TPZQConsoleMenu menu(
        "Audio Chat Settings", "Edit",
        [](TPZQConsoleMenu&, TPZQData* s)
        {
            Line(" Enabled    : " + OnOff(s->GetBoolValue("Enabled")));
            Line(" Port (UDP) : " + std::to_string(s->GetIntValue("Port")));
        },
        {}, saved, true);
    AddToggleItem(menu, *record, "Enabled", "Enabled", "Enable Audio Chat");
    // The limits are those of a usable 16-bit port number: 0 is refused, 65535 is the highest
    // accepted.
    AddIntegerItem(menu, *record, "Port", "Port", "New Port", 1, 65535);
    menu.AddItem("-");
    AddSaveItem(menu, *record, &TZUVAdminClient::UpdateAudioChatSettings, texts::UpdatingAudioChat,
                {texts::AudioChatUpdated, texts::ReloadWarning}, true);
    menu.Display(false);
}

void TZUVConsoleClient::MenuItemRemoteAdminServerSettings()
{
    std::unique_ptr<TPZQData> record = FClient->GetRemoteAdminServerSettings();
    TPZQData* saved = record->Clone().release();
    TPZQConsoleMenu menu(
        "Admin Server Settings", "Edit",
        [](TPZQConsoleMenu&, TPZQData* s)
        {
            Line(" Port (TCP)      : " + std::to_string(s->GetIntValue("Port")));
            Line(" Remote Password : " + Masked(s->GetStringValue("Password")));
        },
        {}, saved, true);
    AddIntegerItem(menu, *record, "Port", "Port", "New Port", 1, 65535);
    TTextItem password{"Remote Password", "Password", "Edit Remote Password", "Remote Password", true, {}};
    password.header = {" You must set a password in order to remote administer the server."};
    AddTextItem(menu, *record, password);
    menu.AddItem("-");
    // No reload is offered here, unlike for credentials and audio chat: the closing text tells the
    // operator that the server must be restarted.
    AddSaveItem(menu, *record, &TZUVAdminClient::UpdateRemoteAdminServerSettings, texts::UpdatingAdminServer,
                {texts::AdminServerUpdated, texts::RestartServerWarning}, false);
    menu.Display(false);
}

void TZUVConsoleClient::MenuItemLogSettings()
{
    std::unique_ptr<TPZQData> record = FClient->GetLogSettings();
    TPZQData* saved = record->Clone().release();
    TPZQConsoleMenu menu(
        "Log Settings", "Edit",
        [](TPZQConsoleMenu&, TPZQData* s)
        {
            Line(" Path      : " + s->GetStringValue("LogPath"));
            Line(" Log Level : " + TPZQLogger::LogLevelToString(s->GetIntValue("LogLevel")));
        },
        {}, saved, true);
    AddTextItem(menu, *record, {"Path", "LogPath", "Edit Path", "Path", false, {}});
    TChoiceItem level;
    level.label = "Log Level";
    level.key = "LogLevel";
    level.title = "Log Level";
    level.prompt = "Selection";
    // Each pair is the value to store and the text to show, with the values "0" to "3". markText
    // returns the text of the record's current level from the same LogLevelToString, so the two
    // match exactly.
    level.choices = [](TPZQData&)
    {
        std::vector<std::pair<std::string, std::string>> levels;
        for (int n = 0; n <= 3; ++n)
            levels.emplace_back(std::to_string(n), TPZQLogger::LogLevelToString(n));
        return levels;
    };
    level.markText = [](TPZQData& r) { return TPZQLogger::LogLevelToString(r.GetIntValue("LogLevel")); };
    AddChoiceItem(menu, *record, level);
    menu.AddItem("-");
    // Does not use AddSaveItem because a successful save must also move FHostLogFile. A failed one
    // returns before that, so Watch Log keeps following the old file. With an empty LogPath the
    // new file lies in the default folder given to the client in Start.
    menu.AddItem("Save Changes", SaveAction(
                                     [this, &record]
                                     {
                                         Line(texts::UpdatingLogSettings);
                                         if (!FClient->UpdateLogSettings(*record))
                                             return Line(FClient->LastError());
                                         Line(texts::LogSettingsUpdated);
                                         FHostLogFile =
                                             FClient->HostLogFile(record->GetStringValue("LogPath"));
                                     }));
    menu.Display(false);
}

// Sends the same request as ReloadOffer, but first lists what is affected and asks for
// confirmation, since no settings change has led up to it.
void TZUVConsoleClient::ReloadAllServers()
{
    Line("");
    Line(" Reloadiong all servers includes:");
    Line("   - Audio chat server");
    Line("   - Game servers");
    if (!Confirm())
        return;
    Line("");
    Line(texts::ReloadingServers);
    if (!FClient->ReloadServers())
        Line("  ERROR: " + FClient->LastError());
    Line(texts::ReloadComplete);
}

// ---------------------------------------------------------------------------------------
// Updates and the log

bool TZUVConsoleClient::CheckForUpdates()
{
    Line("");
    // Must run before ExitForUpdate is read, as the result of this check decides whether the main
    // menu closes.
    FServers.CheckForUpdates(true);
    return FServers.ExitForUpdate();
}

void TZUVConsoleClient::WatchLog()
{
    // Start builds this name by joining LogPath and the file name directly, so LogPath has to end
    // in a separator: "/logs/" gives "/logs/zuvserver.log". No admin request is made, so the log
    // can be watched while the host is down.
    const std::string file = FHostLogFile;
    Line("");
    Line("Attempting to watch log at [" + file + "]...");
    std::unique_ptr<TTailProcessor> tail;
    try
    {
        tail = std::make_unique<TTailProcessor>(file, true);
    }
    catch (const std::exception& e)
    {
        Line(e.what());
        return;
    }
    // The follower writes only while the main thread waits for the empty line.
    tail->SetUseConsole(false);
    // Set before Start so that the follower has its output handler from the first text on. The
    // flush shows text at once even when it does not end in a newline.
    tail->SetOnData([](TTailProcessor&, const std::string& text) { ConsoleMenuOut() << text << std::flush; });
    Line("Watching (press enter to quit)...");
    tail->Start();
    std::string line;
    // Typed text is read and dropped: "abc" keeps the watch going, while an empty line, a line of
    // blanks or the end of the input stops it.
    while (ConsoleMenuReadLine(line) && !TrimText(line).empty())
    {
    }
    // Terminate asks the follower to stop and WaitFor waits until it has. Only then is the object
    // released and the console used again, so no log text can land after the closing line or
    // inside the next menu.
    tail->Terminate();
    tail->WaitFor();
    tail.reset();
    Line("Watching complete.");
}

// ---------------------------------------------------------------------------------------
// Reports

void TZUVConsoleClient::MenuItemSubmitBugReport()
{
    // The answers are collected before any connection is made. Leaving at any question returns at
    // once, and nothing has been sent.
    TPZQData report;
    std::string input;
    if (!TPZQConsoleMenuItem::ReadConsole("Summary", input))
        return;
    report.SetStringValue("Summary", input);
    if (!TPZQConsoleMenuItem::ReadConsole("Description", input))
        return;
    report.SetStringValue("Description", input);
    const std::string severity = Choose("Severity", texts::Severities);
    if (severity.empty())
        return;
    report.SetStringValue("Severity", severity);
    const std::string reproducibility = Choose("Reproducibility", texts::Reproducibilities);
    if (reproducibility.empty())
        return;
    report.SetStringValue("Reproducibility", reproducibility);
    if (!TPZQConsoleMenuItem::ReadConsole("Steps to Reproduce", input))
        return;
    report.SetStringValue("StepsToReproduce", input);
    SubmitReport(rtBug, report);
}

void TZUVConsoleClient::MenuItemSubmitFeatureRequest()
{
    TPZQData report;
    std::string input;
    if (!TPZQConsoleMenuItem::ReadConsole("Summary", input))
        return;
    report.SetStringValue("Summary", input);
    if (!TPZQConsoleMenuItem::ReadConsole("Description", input))
        return;
    report.SetStringValue("Description", input);
    // A feature request carries only these two texts; SubmitReport reads the bug-only keys just
    // for rtBug.
    SubmitReport(rtFeature, report);
}

void TZUVConsoleClient::SubmitReport(TReportType type, TPZQData& report)
{
    // Read anew for each report, so credentials saved earlier in this session are used without a
    // restart.
    std::unique_ptr<TPZQData> login = FClient->GetZUVCredentials();
    TZUVKJXServerClient client(FServers.WebServiceURL(), FServers.Version(), false);
    if (!LoginToService(client, login->GetStringValue("Username"), login->GetStringValue("Password"),
                        login->GetBoolValue("RestrictToIP")))
    {
        Line(std::string(" ") + texts::ReportCancelled);
        return;
    }
    // The type picks the call as well as the keys: five texts for a bug, two for a feature.
    const bool sent =
        type == rtBug
            ? client.reportBug(report.GetStringValue("Summary"), report.GetStringValue("Description"),
                               report.GetStringValue("Severity"), report.GetStringValue("Reproducibility"),
                               report.GetStringValue("StepsToReproduce"))
            : client.requestFeature(report.GetStringValue("Summary"), report.GetStringValue("Description"));
    if (sent)
        Line(std::string(" ") + (type == rtBug ? texts::BugReportSubmitted : texts::FeatureRequestSubmitted));
    else
        Line(std::string(" ") + texts::ReportFailed);
    Line(std::string(" ") + texts::LoggingOut);
    // Reached whether or not the report was accepted, so a session that logged in is also logged
    // out. A failed login has returned earlier and skips this.
    client.logout();
    Line(std::string(" ") + texts::LoggedOut);
}

// The name and password are taken by value: what the operator retypes here serves this login only
// and changes neither the caller's record nor the configuration file.
bool TZUVConsoleClient::LoginToService(TZUVKJXServerClient& client, std::string username,
                                       std::string password, bool restrictToIP)
{
    Line(std::string(" ") + texts::ConnectingToOrvalis);
    // The session is fetched once, before the loop; repeated login attempts reuse it.
    if (!client.getSession())
    {
        Line(std::string(" ") + texts::UnableToConnectToOrvalis);
        return false;
    }
    Line(std::string(" ") + texts::Connected);
    for (;;)
    {
        Line(std::string(" ") + texts::LoggingIn);
        // Stored credentials are tried first without a question. Suppose "ann" with a stored
        // password is refused: the password is cleared below, so the next pass comes in here,
        // offers "Username [ann]" and asks for a new password.
        if (username.empty() || password.empty())
        {
            std::string input;
            if (!username.empty())
            {
                // A false result keeps the name shown in brackets, so the operator need not type
                // it again.
                if (TPZQConsoleMenuItem::ReadConsole("Username [" + username + "]", input))
                    username = input;
            }
            else
            {
                TPZQConsoleMenuItem::ReadConsole("Username", input);
                username = input;
            }
            TPZQConsoleMenuItem::ReadConsoleSecret("Password", input);
            password = input;
        }
        if (client.login(username, password, restrictToIP))
        {
            Line(std::string(" ") + texts::LoginSuccessful);
            return true;
        }
        // Without this the next pass would skip the questions and send the same refused password
        // again.
        password.clear();
        Line(std::string(" ").append(client.Status().description));
        Line("");
        std::string input;
        bool again = true;
        TPZQConsoleMenuItem::ReadConsole("Try again?", input, true, "y", "n", again, true);
        // Without more input there is nobody to try again.
        if (!again || ConsoleMenuInputEnded())
            return false;
    }
}

} // namespace zuv
