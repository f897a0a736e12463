#pragma once

#include <string>
#include <vector>

namespace zuv
{

// The parent's process id.
[[nodiscard]] int GetParentProcessId();
// Full image path of the parent process (/proc/<ppid>/exe); empty when it cannot be read.
[[nodiscard]] std::string GetParentProcessPath();
// Started by the service manager: the parent is PID 1, systemd set INVOCATION_ID, or
// the parent cannot be read.
[[nodiscard]] bool IsStartedByServiceManager();
// Running with administrator rights (effective user root).
[[nodiscard]] bool IsElevated();

// The full path of a program: a name with a "/" is taken as it is; otherwise PATH is
// searched. Empty when there is no such executable.
[[nodiscard]] std::string FindProgram(const std::string& name);

// Splits a parameter text into arguments at blanks; double quotes group blanks into
// one argument and are removed. Nothing is interpreted as a shell would.
[[nodiscard]] std::vector<std::string> SplitParameters(const std::string& text);

// Starts argv[0] (searched in PATH) with the arguments in folder (empty: the current
// one), without a shell and without waiting for it; it is not left as a zombie.
// False with error set when it could not be started.
bool StartDetached(const std::vector<std::string>& argv, const std::string& folder,
                   std::string* error = nullptr);

struct TProcessResult
{
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 when killed by a signal or not started
    std::string output; // standard output and standard error together
    std::string error;  // why it could not be started
};

// Runs argv[0] (searched in PATH) without a shell, waits up to timeoutMs for it to end
// (then kills it) and collects what it printed. Standard input is /dev/null.
TProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs);

// Opens a document, folder or URL with the desktop's handler ("xdg-open", or
// $ZUV_OPEN_PROGRAM); with parameters, fileName is a program run with them. The
// outcome is not waited for. False when nothing could be started.
bool ShellOpen(const std::string& fileName, const std::string& parameters, const std::string& folder);

// Runs the program with administrator rights through "pkexec" (or $ZUV_PKEXEC_PROGRAM)
// without waiting for it to end. Throws std::runtime_error with a clear message when
// that cannot be done.
void RunElevated(const std::string& fileName, const std::string& parameters, const std::string& folder);
// The same with the command as separate arguments (argv[0] searched in PATH), so that
// no argument is split or unquoted on the way.
void RunElevated(const std::vector<std::string>& argv, const std::string& folder);

} // namespace zuv
