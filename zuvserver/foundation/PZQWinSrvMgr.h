#pragma once

#include <string>
#include <vector>

namespace zuv {

// Service states with the names the managers show. Linux services have no paused
// states; those values stay so the names keep their numbers.
enum TServiceState
{
    ssNone = 0,
    ssStopped = 1,
    ssStartPending = 2,
    ssStopPending = 3,
    ssRunning = 4,
    ssContinuePending = 5,
    ssPausePending = 6,
    ssPaused = 7,
};

enum TServiceStartType
{
    stBootStart = 0,
    stSystemStart = 1,
    stAutoStart = 2,
    stDemandStart = 3,
    stDisabled = 4,
};

// Installs, deletes, starts, stops and queries one systemd service: a unit file
// "<name>.service" in the unit folder and "systemctl" run without a shell. The unit
// folder comes from $ZUV_SYSTEMD_UNIT_DIR (default /etc/systemd/system) and the
// program from $ZUV_SYSTEMCTL (default "systemctl"), so tests can use a fake.
// Every operation reports failure as false (or ssNone) with a text in LastError.
class TPZQWinSrvMgr
{
public:
    explicit TPZQWinSrvMgr(std::string serviceName) : FServiceName(std::move(serviceName)) {}

    // AFileName is the service's command line: the program and its arguments. A
    // user runs the service under that account; a password has no meaning here.
    // With IgnoreExisting an existing service gives false with an empty LastError.
    bool InstallService(const std::string& AServiceName, const std::string& ADisplayName,
                        const std::string& AFileName, TServiceStartType AStartType, const std::string& AUser,
                        const std::string& APassword, bool Interactive, bool IgnoreExisting);
    bool InstallService(const std::string& ADisplayName, const std::string& AFileName,
                        TServiceStartType AStartType, const std::string& AUser, const std::string& APassword,
                        bool Interactive, bool IgnoreExisting)
    {
        return InstallService(FServiceName, ADisplayName, AFileName, AStartType, AUser, APassword, Interactive,
                              IgnoreExisting);
    }

    bool DeleteService(const std::string& serviceName);
    bool DeleteService() { return DeleteService(FServiceName); }

    // With wait, returns once the service runs (or failed to). With ignoreStarted a
    // running service gives false with an empty LastError.
    bool StartService(const std::string& serviceName, bool wait, bool ignoreStarted);
    bool StartService(bool wait, bool ignoreStarted) { return StartService(FServiceName, wait, ignoreStarted); }

    bool StopService(const std::string& serviceName, bool wait, bool ignoreStopped);
    bool StopService(bool wait, bool ignoreStopped) { return StopService(FServiceName, wait, ignoreStopped); }

    // False with an empty LastError when the service is not installed.
    bool ServiceExists(const std::string& serviceName);
    bool ServiceExists() { return ServiceExists(FServiceName); }

    TServiceState QueryService(const std::string& serviceName);
    TServiceState QueryService() { return QueryService(FServiceName); }

    // The state's name; empty text for a value outside the enumeration.
    [[nodiscard]] static std::string ServiceStateToStr(int state);

    // The unit file of a service and the folder and program in use.
    [[nodiscard]] static std::string UnitFolder();
    [[nodiscard]] static std::string SystemctlProgram();
    [[nodiscard]] static std::string UnitFileName(const std::string& serviceName);

    [[nodiscard]] const std::string& ServiceName() const { return FServiceName; }
    void SetServiceName(const std::string& value) { FServiceName = value; }
    [[nodiscard]] const std::string& LastError() const { return FLastError; }

private:
    // Runs systemctl with the arguments; false with its output in LastError on failure.
    bool Systemctl(const std::vector<std::string>& args, std::string* output = nullptr);

    std::string FServiceName;
    std::string FLastError;
};

} // namespace zuv
