/*
 * Runs the host that loads game servers from the configuration file and keeps the services around
 * them: logger, updater, ping server, admin server, voice server and web-service login. The
 * constructor settles paths, logger and callbacks; Load starts the services and game servers, and
 * Unload stops them, where serversOnly leaves the admin server untouched for a reload. FLoadLock
 * keeps a load and an unload from overlapping, FCS guards the server list and its totals, and
 * FTokenLock guards the access token. Accepting an update's installer sets FExitForUpdate, which
 * ends a full load early and makes Unload return at once.
 */
#include "zuvserver/server/ZUVServers.h"

#include "zuvserver/audiochat/XQJServer.h"
#include "zuvserver/foundation/PZQUpdate.h"
#include "zuvserver/platform/Console.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/platform/Process.h"
#include "zuvserver/platform/Version.h"
#include "zuvserver/server/AdminServer.h"
#include "zuvserver/server/PingServer.h"
#include "zuvserver/server/zuvkjxserverclient.h"

#include <cstdio>
#include <random>

namespace zuv
{

namespace
{

constexpr const char* ModeName = "Service";
constexpr const char* Bitness = "64-bit";
// The voice library's limit for a server name, in characters.
constexpr size_t MaxVoiceServerNameLength = 64;

// The first characters of a UTF-8 text, never cutting one apart.
std::string CutToCharacters(const std::string& text, size_t characters)
{
    size_t count = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. Cutting "aéb" to 2
    // characters counts the bytes at 0 and 1, skips the one at 2, and stops at b with the count at
    // 2, so the first 3 bytes come back.
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == characters)
            return text.substr(0, i);
    return text;
}

// The arguments go straight to snprintf, so their types must fit the format and a std::string
// needs c_str(). Text beyond 1023 bytes is cut off.
std::string Format(const char* fmt, auto... args)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// 32 upper-case hexadecimal digits of a new version-4 UUID.
std::string NewLocalPassword()
{
    std::random_device rd;
    uint8_t bytes[16];
    for (size_t i = 0; i < sizeof bytes; i += 4)
    {
        // One call yields 32 bits, so four rounds fill the 16 bytes.
        const uint32_t r = rd();
        for (int k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    // The version goes into the high half of byte 6 and the variant into the top two bits of byte
    // 8: 0xE3 becomes 0x43 in the first and 0xA3 in the second. The other 122 bits stay random.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    for (uint8_t b : bytes)
        text += Format("%02X", b);
    return text;
}

} // namespace

TZUVServers::TZUVServers(const THostOptions& options, THostedServerFactory factory)
    : FFactory(std::move(factory))
{
    // The order matters: the configuration folder gives the file, the file and folder give the log
    // folder, and that folder must exist before the logger opens its file in it.
    FConfPath = ResolveConfigFolder(options.ConfOption);
    FConfFilename = FConfPath + ConfFileName;
    FAppPath = ExtractFilePath(GetModuleFilePath());
    const TIniFile ini(FConfFilename);
    FLogPath = ResolveLogFolder(options.LogOption, ini, FConfPath);
    FDefaultLogPath = DefaultLogFolder(options.LogOption, FConfPath);
    ForceDirectories(FLogPath);
    ForceDirectories(FConfPath + "updates/");
    FLogger =
        std::make_unique<TPZQLogger>(TPZQLogger::ltFile | TPZQLogger::ltConsole, FLogPath + "zuvserver.log",
                                     static_cast<TPZQLoggerLogLevel>(ReadLogLevel(ini)), true);
    FLogger->Start();

    FUpdater = std::make_unique<TPZQUpdate>();
    FUpdater->SetVendorID("7e3c1a9b5d0f2846e7c9a1b3d5f70824");
    FUpdater->SetSoftwareID("4d8b2f6e0a9c3175b8e4d2a6f0c93157");
    FUpdater->SetVersion(StrToVersion(ProgramVersion()));
    FUpdater->SetUpdatePath(FConfPath + "updates/");
    FUpdater->SetServiceHost(TrimText(ini.ReadString(SectionZUVServer, "UpdateServiceHost", "")));
    // The callbacks hold a plain pointer to this host, which owns the updater. They run during
    // DoUpdateCheck and steer it through their arguments and the FUpdateFilename and
    // FExitForUpdate members.
    FUpdater->OnUpdateAvailable = [this](TPZQUpdate&, bool& download) { UpdaterUpdateAvailable(download); };
    FUpdater->OnDownloadBegin = [this](TPZQUpdate&, const std::string& fileName, int32_t)
    { UpdaterDownloadBegin(fileName); };
    FUpdater->OnUpdateMessage = [this](TPZQUpdate&, TUpdateMessage msg) { UpdaterUpdateMessage(msg); };
    FUpdater->OnLog = [this](const std::string& line) { Say(line); };
    FVersion = FUpdater->VersionStr();

    // The web-service address is read here and copied into the login function below; Load does not
    // read it again, so a changed address needs a new host object.
    FWebServiceURL = TrimText(ini.ReadString(SectionZUVServer, "WebServiceURL", ""));
    WebServiceLogin =
        [this, site = FWebServiceURL](const TLoginConfig& login, std::string& token, std::string& errorLine)
    {
        TZUVKJXServerClient client(site, FVersion, false);
        client.SetLogger(FLogger.get());
        Log("Connecting to Orvalis [" + site + "]...");
        // Three outcomes reach the caller: success with the token filled in, a refused login with
        // its own error line, and a failed session, which leaves the caller's preset error line as
        // it was. The token is fetched before the logout, and the logout runs in each case.
        bool ok = false;
        if (client.getSession())
        {
            Log("Connection established.");
            Log("Logging in...");
            ok = client.login(login.Username, login.Password, login.RestrictToIP);
            if (ok)
                token = client.AccessToken();
            else
                errorLine = "[ERROR] Login failed.";
        }
        client.logout();
        return ok;
    };
}

// Does not call Unload, so the owner has to do that first, as TZUVServerService does, for the
// servers to be stopped in order.
TZUVServers::~TZUVServers() = default;

// An update check asked for on the command line talks to the console; otherwise the same text goes
// to the log.
void TZUVServers::Say(const std::string& text)
{
    if (FCommandLineUpdateCheck)
        ConsoleWrite(text + "\n");
    else
        Log(text);
}

// Blocks until a line is read. End of input counts as no, so a closed console cannot accept a
// download or an install.
bool TZUVServers::AskYes(const std::string& prompt)
{
    ConsoleWrite(prompt);
    std::string answer;
    if (!ConsoleReadLine(answer))
    {
        ConsoleWrite("\n");
        return false;
    }
    answer = TrimText(answer);
    // An empty line takes the default, yes. Anything other than a single y or Y is a no, including
    // the full word "yes".
    return answer.empty() || answer == "y" || answer == "Y";
}

// The answer goes back to the updater through download. Without a console nobody can be asked, so
// the update is only logged and download stays false, and the start of a service does not wait for
// an answer.
void TZUVServers::UpdaterUpdateAvailable(bool& download)
{
    FUpdateFilename.clear();
    download = false;
    const std::string text =
        "Update is available!  You must update so your servers will be available to other players.";
    if (!HasConsole())
    {
        Log("WARNING: " + text);
        return;
    }
    Say(text);
    download = AskYes("Would you like to download the update now? (y/n) [y]: ");
    if (!download)
    {
        if (FCommandLineUpdateCheck)
            ConsoleWrite("Update skipped.\n");
        else
            Log("Updated skipped.");
    }
}

void TZUVServers::UpdaterDownloadBegin(const std::string& fileName)
{
    // Remembered for the install step, in case the updater itself reports no file name by then.
    FUpdateFilename = fileName;
    Say("Update will be saved to [" + fileName + "]");
    Say("Downloading update...");
}

// Handles two messages, no update and download complete; others are ignored.
void TZUVServers::UpdaterUpdateMessage(int msg)
{
    if (msg == umNoUpdate)
    {
        if (HasConsole())
            ConsoleWrite("No updates available.\n");
        else
            Log("No updates available.");
    }
    else if (msg == umDownloadComplete)
    {
        Say("Download complete!");
        if (AskYes("Would you like to install this update now? (y/n) [y]: "))
        {
            // Set on the answer itself, before the installer is opened and whether or not it
            // opens. Load then returns false and Unload does nothing until the next
            // CheckForUpdates clears the flag.
            FExitForUpdate = true;
            Say("Running installer...");
            const std::string file =
                FUpdater->UpdateFileName().empty() ? FUpdateFilename : FUpdater->UpdateFileName();
            if (!ShellOpen(file, "", ""))
                Say("[ERROR] Unable to run the installer [" + file + "].");
        }
        else
            Say("Install skipped.");
    }
}

void TZUVServers::Log(const std::string& msg, int level)
{
    FLogger->Log(msg, level);
}

// Gives the caller a file object of its own, so nothing is shared between an admin request and a
// running load except the file itself.
std::unique_ptr<TIniFile> TZUVServers::GetConfigFile() const
{
    return std::make_unique<TIniFile>(FConfFilename);
}

// Returns a copy made under the lock, because a login during a load can replace the token while
// another thread asks for it.
std::string TZUVServers::ZUVAccessToken() const
{
    std::lock_guard lock(FTokenLock);
    return FZUVAccessToken;
}

// Gives 0 when there is no ping server, as before the first load or after an unload.
uint16_t TZUVServers::BoundPingPort() const
{
    return FPingServerThread ? FPingServerThread->BoundPort() : 0;
}
uint16_t TZUVServers::BoundAdminPort() const
{
    return FAdminServerThread ? FAdminServerThread->BoundPort() : 0;
}

// Both flags are set before the check starts, since the updater's callbacks read the one and may
// set the other. Load looks at FExitForUpdate right after this returns.
void TZUVServers::CheckForUpdates(bool fromCmdLine)
{
    FExitForUpdate = false;
    FCommandLineUpdateCheck = fromCmdLine;
    if (fromCmdLine)
        ConsoleWrite("Checking for updates...\n");
    else
        Log("Checking for updates...");
    FUpdater->DoUpdateCheck(false);
}

// True means that at least one game server runs. On false or an exception, services started so far
// stay up, and the caller must call Unload. With serversOnly, the update check and the admin
// settings are skipped. Unload(true) must come before such a reload: the new ping server is
// constructed before the assignment would free an old one, and clearing the list does not call
// Stop on the servers in it.
bool TZUVServers::Load(bool serversOnly)
{
    std::lock_guard loadLock(FLoadLock);
    if (!serversOnly)
    {
        Log(Format("ZUV Server %s is starting...", ModeName));
        Log(Format("Server version: [%s], %s", FVersion.c_str(), Bitness));
        Log("Log Level: " + FLogger->LogLevelString());
        CheckForUpdates(false);
        if (FExitForUpdate)
            return false;
    }
    const auto ini = GetConfigFile();
    // A write of a password or key that made the file owner-only is told once.
    const auto tellOwnerOnly = [&]
    {
        if (const std::string notice = ini->TakeOwnerOnlyNotice(); !notice.empty())
            Log(notice);
    };
    // A write cut short (the process killed before its rename) leaves its temporary file.
    if (const std::vector<std::string> leftovers = ini->RemoveLeftoverTempFiles(); !leftovers.empty())
    {
        std::string names;
        for (const std::string& name : leftovers)
            names += (names.empty() ? "" : ", ") + name;
        Log("Removed temporary files of an interrupted write of the configuration file: " + names);
    }

    ConvertPingPortLayout(*ini);
    FPingPort = ReadPingPort(*ini);
    FLocalAddress = ReadLocalAddress(*ini);
    FRelayTuning = ReadRelayTuning(*ini);
    FPingServerThread =
        std::make_unique<TPingServerThread>(FLocalAddress, static_cast<uint16_t>(FPingPort), *this);
    Log(Format("Ping server started on UDP port: %d", FPingPort));

    if (!serversOnly)
    {
        ConvertAdminPortLayout(*ini);
        FAdminPort = ReadAdminPort(*ini);
        FRemoteAdminPassword = ini->ReadString(SectionZUVServer, "Password", "");
        Log(FRemoteAdminPassword.empty() ? "Server can NOT be remote administered."
                                         : "Server can be remote administered.");
        // The local password is made once, on the first full load that finds none, and stored, so
        // later starts use the same one. It has to exist before the admin server is constructed
        // with it.
        FLocalAdminPassword = ini->ReadString(SectionZUVServer, "LocalPassword", "");
        if (FLocalAdminPassword.empty())
        {
            FLocalAdminPassword = NewLocalPassword();
            ini->WriteSecret(SectionZUVServer, "LocalPassword", FLocalAdminPassword);
            tellOwnerOnly();
        }
        // Requests can arrive while the game servers below are still loading; GetServer returns
        // null until they are done.
        FAdminServerThread = std::make_unique<TAdminServer>(FLocalAddress, static_cast<uint16_t>(FAdminPort),
                                                            FLocalAdminPassword, FRemoteAdminPassword, *this);
        Log(Format("Admin server started on TCP port: %d", FAdminPort));
    }

    {
        std::lock_guard lock(FCS);
        FServers.clear();
    }
    // The user name as the file holds it before a login clears it: it names the voice server.
    const TLoginConfig login = ReadLoginConfig(*ini);
    // The login and the voice server come before the game servers, which read the token from this
    // host for their registration and are handed the voice server when they are created.
    LoginToWebService(*ini);
    ConvertAudioChatLayout(*ini);
    tellOwnerOnly();
    StartAudioChat(*ini, login);

    LoadGameServers(*ini);
    if (Count() >= 1)
    {
        Log(Format("ZUV Server %s is listening...", ModeName));
        return true;
    }
    return false;
}

// Voice is optional: when it is disabled or fails to initialize, FAudioChatServer stays null and
// the voice limit stays 0, and the game servers load without it. A refused virtual server is
// different, because its exception leaves Load.
void TZUVServers::StartAudioChat(TIniFile& ini, const TLoginConfig& login)
{
    const TAudioChatConfig ac = ReadAudioChatConfig(ini);
    FAudioChatEnabled = ac.Enabled;
    FTotalMaxClients = DefaultTotalMaxClients;
    FTotalMaxAudioChatClients = 0;
    FACServer.reset();
    FAudioChatServer = nullptr;
    if (!FAudioChatEnabled)
    {
        Log("Audio chat server is disabled.");
        return;
    }
    if (ac.Port > 65535)
    {
        Log(Format("Audio chat port %d is outside 1 to 65535.", ac.Port));
        FAudioChatEnabled = false;
        Log("Audio chat server failed to initialize!");
        return;
    }

    // The binding keeps the key pair in this load's file object, and lets go of it at the end of
    // this step, whatever happens.
    FACServer =
        std::make_unique<TXQJServer>(&ini, nullptr, std::initializer_list<int>{LogType_USERLOGGING}, false);
    // The file object belongs to Load and is gone when Load returns, while FACServer lives on.
    // Doing the release in a destructor covers the early return and a throw from
    // CreateVirtualServer as well.
    struct TReleaseConfig
    {
        TXQJServer& server;
        ~TReleaseConfig() { server.ReleaseServerConfig(); }
    } release{*FACServer};
    FACServer->SetOnUserLoggingMessageEvent(
        [this](TXQJServer&, const std::string& logMessage, TLogLevel, const std::string&, uint64_t,
               const std::string&, const std::string&) { ACServerUserLoggingMessage(logMessage); });
    if (!FACServer->Initialize())
    {
        // The binding stays until Unload, as a failed start leaves it.
        FAudioChatEnabled = false;
        Log("Audio chat server failed to initialize!");
        return;
    }
    // Raised from 0 only once the library is up, so the returns above leave no voice connections
    // to hand out.
    FTotalMaxAudioChatClients = DefaultTotalMaxAudioChatClients;
    // The library takes at most 64 characters; a long user name would refuse the whole server.
    const std::string name = CutToCharacters(
        "ZUVAudioChatServer-" + login.Username + "-" + std::to_string(ac.Port), MaxVoiceServerNameLength);
    // A refusal (the port in use, a key pair that does not import) ends the load here.
    FAudioChatServer = FACServer->CreateVirtualServer(static_cast<uint32_t>(ac.Port), FLocalAddress, name,
                                                      SectionAudioChat, DefaultTotalMaxAudioChatClients);
    Log(Format("Audio chat server is initialized on port: %d.", ac.Port));
    Log(Format("Audio chat server max connections: %d.", static_cast<int>(DefaultTotalMaxAudioChatClients)));
}

// The library's own log level is not passed on; its messages are logged at the minimal level.
void TZUVServers::ACServerUserLoggingMessage(const std::string& logMessage)
{
    Log("Audio Chat: " + logMessage, llMinimal);
}

// A stored token is used as it is, without asking the web service. Without one, the user name and
// password are exchanged for a token. Missing credentials or a failed login are only logged, and
// the game servers load anyway.
void TZUVServers::LoginToWebService(TIniFile& ini)
{
    const TLoginConfig login = ReadLoginConfig(ini);
    FZUVRestrictToIP = login.RestrictToIP;
    {
        std::lock_guard lock(FTokenLock);
        FZUVAccessToken = login.AccessToken;
    }
    // A file without the Username key gets the three login keys written with the values just read.
    if (!ini.ValueExists(SectionLogin, "Username"))
    {
        ini.WriteString(SectionLogin, "Username", login.Username);
        ini.WriteSecret(SectionLogin, "Password", login.Password);
        ini.WriteBool(SectionLogin, "RestrictToIP", login.RestrictToIP);
    }
    if (!login.AccessToken.empty())
    {
        Log("Access token present.");
        return;
    }
    if (login.Username.empty() || login.Password.empty())
    {
        Log("WARNING: ZUV credentials are not configured.  Servers will not be registered and will not be "
            "available to players.");
        return;
    }
    Log("No access token present.  Validating ZUV credentials and obtaining access token...");
    std::string token;
    // Stands unless the login function replaces it, so it also covers a session that never opened
    // and an unset WebServiceLogin.
    std::string errorLine = "[ERROR] Connection failed.";
    if (WebServiceLogin && WebServiceLogin(login, token, errorLine))
    {
        Log("Login successful!");
        Log("Saving access token...");
        {
            std::lock_guard lock(FTokenLock);
            FZUVAccessToken = token;
        }
        // Once the token is there, the credentials are blanked in the file. The next load finds
        // the token and skips the login, and an operator who wants a new login has to enter them
        // again.
        ini.WriteString(SectionLogin, "Username", "");
        ini.WriteString(SectionLogin, "Password", "");
        ini.WriteSecret(SectionLogin, "AccessToken", token);
        Log("Access token saved.");
    }
    else
        Log(errorLine);
}

// Goes through the sections in file order, so earlier servers get their connections and ports
// first. Each section is either loaded, loaded with a lower limit, or skipped; a skipped one keeps
// its number, so the indexes in the list can have gaps.
void TZUVServers::LoadGameServers(TIniFile& ini)
{
    int total = 0;
    int audioTotal = 0;
    int loaded = 0;
    const int numServers = ini.ReadInteger(SectionZUVServer, "NumServers", 0);
    Log(Format("# Servers to load: %d", numServers));
    for (int i = 1; i <= numServers; ++i)
    {
        const std::string section = ServerSectionName(i);
        ConvertServerSection(ini, section);
        TServerConfig config = ReadServerConfig(ini, section);
        // m is the limit granted so far and may shrink below. The reduced value goes to the
        // server, but this method does not write it to the file.
        int m = config.MaxConnections;
        IXQJVirtualServer* v = (FAudioChatEnabled && config.AudioChat) ? FAudioChatServer : nullptr;

        // With a limit of 100 and 80 already given out, a server asking for 30 gets 20. With 99
        // given out it would get 1, which the check for at least 2 then rejects; at exactly 100 it
        // is skipped here.
        if (total + m > FTotalMaxClients)
        {
            if (total == FTotalMaxClients)
            {
                Log(Format("Server #%d will not be loaded.  Total combined connection limit reached.", i));
                continue;
            }
            Log(Format(
                "Maximum connections (%d) for server #%d exceeds total combined connection limit of %d.", m,
                i, static_cast<int>(FTotalMaxClients)));
            m = FTotalMaxClients - total;
            Log(Format("Reducing maximum connections to %d.", m));
        }
        if (m < 2)
        {
            Log(Format("Server #%d will not be loaded.  Server must allow at least 2 connections.", i));
            continue;
        }
        // The voice limit cuts the whole server, not just its voice users: with 40 allowed and 30
        // given out, a server asking for 20 loads with 10. Once the limit is used up, the server
        // keeps its full m but loses voice. That is also the path when voice is not running, as
        // the limit is then 0.
        if (config.AudioChat && audioTotal + m > FTotalMaxAudioChatClients)
        {
            if (audioTotal == FTotalMaxAudioChatClients)
            {
                v = nullptr;
                Log(Format(
                    "Server #%d will not be loaded with audio chat enabled.  Total combined audio chat "
                    "connection limit reached.",
                    i));
            }
            else
            {
                Log(Format(
                    "Maximum connections (%d) for server #%d exceeds total combined audio chat connection "
                    "limit of %d.",
                    m, i, static_cast<int>(FTotalMaxAudioChatClients)));
                m = FTotalMaxAudioChatClients - audioTotal;
                Log(Format("Reducing maximum connections to %d.", m));
                if (m < 2)
                {
                    Log(Format("Server #%d will not be loaded.  Server must allow at least 2 connections.",
                               i));
                    continue;
                }
            }
        }
        // A port of 0 or less skips the section without a log line.
        if (config.TCPPort < 1 || config.RelayPort < 1)
            continue;
        if (config.TCPPort > 65535 || config.RelayPort > 65535)
        {
            Log(Format(
                "Server #%d will not be loaded.  Its TCP port (%d) and relay port (%d) must be between 1 "
                "and 65535.",
                i, config.TCPPort, config.RelayPort));
            continue;
        }
        // Compares with the servers already started in this load, so a section that was skipped
        // holds no port against later ones.
        const TZUVServerPortError clash = CheckPorts(config.TCPPort, config.RelayPort, 1, "");
        if (clash._type == peTCP)
        {
            Log(Format("Server #%d will not be loaded.  TCP Port %d is already in use by server #%d.", i,
                       config.TCPPort, clash.serverIndex));
            continue;
        }
        if (clash._type == peRelay)
        {
            Log(Format("Server #%d will not be loaded.  Relay Port %d (%s) is already in use by server #%d.",
                       i, config.RelayPort, "UDP", clash.serverIndex));
            continue;
        }
        Log(Format("Server %d: %s Relay Server. Name=\"%s\", TCP=%d, RelayPort(%s)=%d, MaxConnections=%d", i,
                   "IPXNet", config.Name.c_str(), config.TCPPort, "UDP", config.RelayPort, m));
        config.MaxConnections = m;
        // The host pointer is not set here; CreateServer fills it in on its own copy.
        THostedServerParams params{config, i, 1, FLocalAddress, v};
        std::shared_ptr<IHostedServer> server = CreateServer(params);
        if (!server)
        {
            Log(Format("Server #%d will not be loaded.  Its relay server could not be created.", i));
            continue;
        }
        // Only a server that has started is listed and counted, so a failed one uses up none of
        // the connection limits and holds no ports in CheckPorts.
        if (server->Start())
        {
            ++loaded;
            {
                std::lock_guard lock(FCS);
                FServers.push_back(server);
            }
            total += m;
            if (v)
                audioTotal += m;
            Log(Format("Server %d: Loaded!", i));
            if (server->Registered())
            {
                // Storing the ID lets the next load read the same registration. For a server that
                // was registered before, the host, name and room setting it now holds also replace
                // the file's.
                ini.WriteString(section, "ID", server->ID());
                if (server->AlreadyRegistered())
                {
                    ini.WriteString(section, "Host", server->Host());
                    ini.WriteString(section, "Name", server->Name());
                    ini.WriteBool(section, "NoPlayerRooms", server->NoPlayerRooms());
                }
            }
        }
        else
        {
            Log(Format("Server #%d will not be loaded because one or more of its ports are in use by another "
                       "running process.",
                       i));
            // Start may have opened one port before another failed; stopping gives back what it
            // took. The server object itself goes at the end of this round.
            server->Stop();
        }
    }
    {
        std::lock_guard lock(FCS);
        FMaxConnections = total;
        FMaxAudioChatConnections = audioTotal;
    }
    // From here on GetServer finds servers, even if none was loaded.
    FServersLoaded = true;
    Log(Format("Total combined connection limit: %d", total));
    Log(Format("Total combined audio chat connection limit: %d", audioTotal));
    Log(Format("Servers loaded: %d", loaded));
}

// Stops things in the reverse order of their use: game servers, then the voice server they point
// to, then the ping server and, on a full unload, the admin server. Calling it again is harmless,
// since the list is empty and the pointers are null by then.
void TZUVServers::Unload(bool serversOnly)
{
    // A full load that ended for an update had not started any service yet, so there is nothing to
    // stop.
    if (FExitForUpdate)
        return;
    {
        std::lock_guard loadLock(FLoadLock);
        Log(Format(serversOnly ? "ZUV Server %s is reloading servers..."
                               : "ZUV Server %s is shutting down...",
                   ModeName));
        // The list is emptied under FCS but the servers are stopped outside it, so other threads
        // can take the lock meanwhile and already see no servers and totals of 0.
        std::vector<std::shared_ptr<IHostedServer>> servers;
        {
            std::lock_guard lock(FCS);
            servers.swap(FServers);
            FServersLoaded = false;
            FMaxConnections = 0;
            FMaxAudioChatConnections = 0;
        }
        // Stopped here, not when the last holder lets go: a server a ping is looking at
        // must not keep its players.
        for (const auto& server : servers)
            server->Stop();
        servers.clear();
        // Only now that no game server can reach it: its virtual server stops, then the library.
        FAudioChatServer = nullptr;
        FACServer.reset();
        // A reload drops the ping server too, and the next Load makes a new one with the port and
        // address then in the file.
        if (FPingServerThread)
        {
            FPingServerThread.reset();
            Log("Ping server stopped.");
        }
    }
    // Outside the load lock: the admin thread may be waiting for it and must be able
    // to see that it is being stopped.
    if (!serversOnly && FAdminServerThread)
    {
        FAdminServerThread.reset();
        Log("Admin server stopped.");
    }
    Log(Format("ZUV Server %s has been shutdown.", ModeName));
}

} // namespace zuv
