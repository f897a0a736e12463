/*
 * Manages systemd services by writing and deleting unit files and by running systemctl, whose text
 * output is parsed for a service's state. A name is checked before it becomes part of a path or an
 * argument. Starting and stopping first query the state, so that a service already in the wanted
 * state is answered without another command. The operations share one error text: each clears it
 * at its start, directly or through the query, and the systemctl runner fills it on failure.
 */
#include "zuvserver/foundation/PZQWinSrvMgr.h"

#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/platform/Process.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zuv {

namespace {

// Two minutes for each systemctl run, which also bounds how long a waiting start or stop can block
// the caller.
constexpr int SystemctlTimeoutMs = 120000;
constexpr const char* NotInstalledText = "The specified service does not exist as an installed service.";

// A service name becomes part of a file name and of systemctl's arguments.
bool ValidServiceName(const std::string& name)
{
    // With ".service" added, 200 characters make a file name of 208, within the 255-byte limit
    // usual on Linux file systems.
    if (name.empty() || name.size() > 200)
        return false;
    // "/" is not in the accepted set, so a name cannot lead out of the unit folder. The cast
    // matters because isalnum is undefined for negative char values.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@'))
            return false;
    return name.front() != '.';
}

// Unit files are read line by line, so a line break inside a value would start a new directive of
// its own.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// "Key=Value" lines of "systemctl show".
std::string ShowValue(const std::string& output, const std::string& key)
{
    std::istringstream in(output);
    std::string line;
    // The "=" is part of the compared prefix, so a longer key that merely begins with the same
    // letters does not match. From "LoadState=loaded" the key LoadState gives "loaded"; a key that
    // is absent gives empty text.
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return TrimText(line.substr(key.size() + 1));
    return {};
}

} // namespace

std::string TPZQWinSrvMgr::UnitFolder()
{
    const char* dir = std::getenv("ZUV_SYSTEMD_UNIT_DIR");
    // UnitFileName appends the service name directly to this result, so it relies on the folder
    // ending in "/". A variable that is set but empty counts as unset.
    return NormalizePath(dir && *dir ? dir : "/etc/systemd/system");
}

std::string TPZQWinSrvMgr::SystemctlProgram()
{
    const char* program = std::getenv("ZUV_SYSTEMCTL");
    return program && *program ? program : "systemctl";
}

std::string TPZQWinSrvMgr::UnitFileName(const std::string& serviceName)
{
    return UnitFolder() + serviceName + ".service";
}

// Success leaves FLastError as it was, so callers clear it beforehand. The output is handed over
// before the result is judged, which means a caller receives it after a failure too.
bool TPZQWinSrvMgr::Systemctl(const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> argv{SystemctlProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    const TProcessResult r = RunProcess(argv, SystemctlTimeoutMs);
    if (output)
        *output = r.output;
    if (!r.started)
        FLastError = r.error.empty() ? "Unable to run " + argv[0] + "." : r.error;
    else if (r.timedOut)
        FLastError = argv[0] + " did not answer in time.";
    else if (r.exitCode != 0)
    {
        FLastError = TrimText(r.output);
        if (FLastError.empty())
            FLastError = argv[0] + " failed with exit code " + std::to_string(r.exitCode) + ".";
    }
    else
        return true;
    return false;
}

// Writes the unit file, has systemd reload its units, then enables the service if it is to start
// at boot. The service is not started here, and the password and interactive flag are ignored.
bool TPZQWinSrvMgr::InstallService(const std::string& AServiceName, const std::string& ADisplayName,
                                   const std::string& AFileName, TServiceStartType AStartType,
                                   const std::string& AUser, const std::string& /*APassword*/,
                                   bool /*Interactive*/, bool IgnoreExisting)
{
    FLastError.clear();
    try
    {
        const std::string user = TrimText(AUser);
        if (!ValidServiceName(AServiceName) || HasLineBreak(ADisplayName) || HasLineBreak(AFileName) ||
            HasLineBreak(user) || TrimText(AFileName).empty())
        {
            FLastError = "The name, display name, command line or user of the service is not valid.";
            return false;
        }
        const std::string unitFile = UnitFileName(AServiceName);
        if (FileExists(unitFile))
        {
            if (!IgnoreExisting)
                FLastError = "The specified service already exists.";
            return false;
        }
        std::ostringstream unit;
        unit << "[Unit]\n"
             << "Description=" << ADisplayName << "\n"
             << "After=network-online.target\n"
             << "Wants=network-online.target\n\n"
             << "[Service]\n"
             << "Type=simple\n"
             << "ExecStart=" << AFileName << "\n"
             << "KillSignal=SIGTERM\n"
             << "TimeoutStopSec=120\n";
        if (!user.empty())
            unit << "User=" << user << "\n";
        unit << "\n[Install]\n"
             << "WantedBy=multi-user.target\n";
        {
            // The inner block closes the file before systemd is told to read it. Writes are
            // buffered, so a full disk may show only at the flush, which is why that result is
            // tested.
            std::ofstream out(unitFile, std::ios::binary | std::ios::trunc);
            out << unit.str();
            if (!out.flush())
            {
                FLastError = "Unable to write " + unitFile + ".";
                return false;
            }
        }
        // systemd works from its loaded copy of the units, so the new file has to be announced
        // before it is used.
        if (!Systemctl({"daemon-reload"}))
            return false;
        // systemd has no counterpart to the three separate boot-time start types, so all become
        // "enable". Demand start and disabled both leave the unit installed but not enabled.
        if (AStartType == stAutoStart || AStartType == stBootStart || AStartType == stSystemStart)
            return Systemctl({"enable", AServiceName + ".service"});
        return true;
    }
    catch (const std::exception& e)
    {
        FLastError = e.what();
        return false;
    }
}

bool TPZQWinSrvMgr::DeleteService(const std::string& serviceName)
{
    FLastError.clear();
    if (!ValidServiceName(serviceName) || !FileExists(UnitFileName(serviceName)))
    {
        FLastError = NotInstalledText;
        return false;
    }
    // A service that is not enabled makes "disable" complain; the unit goes all the same.
    std::string ignored;
    // This runs while the unit file still exists, because systemctl reads its [Install] section to
    // find the links to remove. It does not stop a running service.
    Systemctl({"disable", serviceName + ".service"}, &ignored);
    // Drops any complaint from "disable", so a successful deletion ends with an empty error text.
    FLastError.clear();
    if (!DeleteFileAt(UnitFileName(serviceName)))
    {
        FLastError = "Unable to delete " + UnitFileName(serviceName) + ".";
        return false;
    }
    return Systemctl({"daemon-reload"});
}

// Only ssRunning is turned away as already started; a service in a pending state still gets the
// start command. For ssNone the error text set by QueryService stands.
bool TPZQWinSrvMgr::StartService(const std::string& serviceName, bool wait, bool ignoreStarted)
{
    const TServiceState state = QueryService(serviceName);
    if (state == ssNone)
        return false;
    if (state == ssRunning)
    {
        FLastError = ignoreStarted ? "" : "An instance of the service is already running.";
        return false;
    }
    std::vector<std::string> args{"start"};
    // With --no-block systemctl returns once the job is queued, so true then means accepted, not
    // running.
    if (!wait)
        args.push_back("--no-block");
    args.push_back(serviceName + ".service");
    return Systemctl(args);
}

bool TPZQWinSrvMgr::StopService(const std::string& serviceName, bool wait, bool ignoreStopped)
{
    const TServiceState state = QueryService(serviceName);
    if (state == ssNone)
        return false;
    // QueryService reports a failed unit as ssStopped too, so stopping one ends here without
    // running "stop".
    if (state == ssStopped)
    {
        FLastError = ignoreStopped ? "" : "The service has not been started.";
        return false;
    }
    std::vector<std::string> args{"stop"};
    if (!wait)
        args.push_back("--no-block");
    args.push_back(serviceName + ".service");
    return Systemctl(args);
}

bool TPZQWinSrvMgr::ServiceExists(const std::string& serviceName)
{
    FLastError.clear();
    if (!ValidServiceName(serviceName))
        return false;
    std::string output;
    // An unknown unit does not make "show" fail; it answers LoadState=not-found. A false with a
    // text in LastError therefore means that systemctl itself failed.
    if (!Systemctl({"show", "--property=LoadState", serviceName + ".service"}, &output))
        return false;
    const std::string loadState = ShowValue(output, "LoadState");
    return !loadState.empty() && loadState != "not-found";
}

TServiceState TPZQWinSrvMgr::QueryService(const std::string& serviceName)
{
    FLastError.clear();
    if (!ValidServiceName(serviceName))
    {
        FLastError = NotInstalledText;
        return ssNone;
    }
    std::string output;
    // Both properties are asked for in one run, so they describe the same moment.
    if (!Systemctl({"show", "--property=LoadState", "--property=ActiveState", serviceName + ".service"}, &output))
        return ssNone;
    const std::string loadState = ShowValue(output, "LoadState");
    // This test has to come before the activity test, since a unit that is not found is reported
    // as inactive and would pass for a stopped service.
    if (loadState.empty() || loadState == "not-found")
    {
        FLastError = NotInstalledText;
        return ssNone;
    }
    const std::string active = ShowValue(output, "ActiveState");
    if (active == "active" || active == "reloading")
        return ssRunning;
    if (active == "activating")
        return ssStartPending;
    if (active == "deactivating")
        return ssStopPending;
    return ssStopped; // inactive, failed
}

std::string TPZQWinSrvMgr::ServiceStateToStr(int state)
{
    static const char* const names[] = {"None",    "Stopped",          "Start Pending",  "Stop Pending",
                                        "Running", "Continue Pending", "Pause Pending", "Paused"};
    // The index follows the numbers of TServiceState, so 4 gives "Running"; a new state needs its
    // name at the same position and a wider range check.
    return state >= 0 && state <= 7 ? names[state] : "";
}

} // namespace zuv
