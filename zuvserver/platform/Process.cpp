/*
 * Finds programs, starts them without a shell and inspects the parent process. FindProgram turns a
 * name into a path for both ways of starting: StartDetached launches a program and lets go of it,
 * while RunProcess stays with it, gathers its output and enforces a time limit. ShellOpen and
 * RunElevated only build an argument list and hand it to StartDetached. Arguments travel as
 * separate strings, so blanks and quotes inside one need no escaping.
 */
#include "zuvserver/platform/Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zuv
{

namespace
{

// Folders usually carry the execute bit too, so access alone is not enough. stat follows symbolic
// links, so a link to a program counts as one.
bool IsExecutableFile(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers lead into the strings of args, which must stay alive and unchanged until the
// program has been started. The closing null is how exec finds the end of the list.
std::vector<char*> ArgvPointers(std::vector<std::string>& args)
{
    std::vector<char*> out;
    for (std::string& a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

std::string EnvProgram(const char* var, const char* fallback)
{
    const char* v = std::getenv(var);
    return v && *v ? v : fallback;
}

} // namespace

int GetParentProcessId()
{
    return static_cast<int>(::getppid());
}

std::string GetParentProcessPath()
{
    const std::string link = "/proc/" + std::to_string(::getppid()) + "/exe";
    char buf[4097];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool IsStartedByServiceManager()
{
    if (::getppid() == 1)
        return true;
    if (const char* id = std::getenv("INVOCATION_ID"); id && *id)
        return true;
    // The link of a process owned by another user is usually unreadable to an unprivileged one, so
    // an empty path is taken as a sign of a service.
    return GetParentProcessPath().empty();
}

bool IsElevated()
{
    return ::geteuid() == 0;
}

std::string FindProgram(const std::string& name)
{
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return IsExecutableFile(name) ? name : std::string();
    const char* pathEnv = std::getenv("PATH");
    const std::string path = pathEnv && *pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The "<=" lets an empty last entry be visited: for "/bin:" the second round starts at 5,
    // which equals the size.
    while (start <= path.size())
    {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        // An empty PATH entry stands for the current folder, as is customary on Unix.
        const std::string dir = end > start ? path.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        if (IsExecutableFile(candidate))
            return candidate;
        start = end + 1;
    }
    return {};
}

std::vector<std::string> SplitParameters(const std::string& text)
{
    std::vector<std::string> out;
    std::string cur;
    // have records that an argument has begun, even if it has no characters yet. So a "b c" ""
    // gives three arguments, the last one empty, while several blanks in a row give none. A quote
    // that is never closed takes the rest of the text into its argument.
    bool inQuotes = false, have = false;
    for (const char c : text)
    {
        if (c == '"')
        {
            inQuotes = !inQuotes;
            have = true;
        }
        else if (!inQuotes && (c == ' ' || c == '\t'))
        {
            if (have)
                out.push_back(cur);
            cur.clear();
            have = false;
        }
        else
        {
            cur += c;
            have = true;
        }
    }
    if (have)
        out.push_back(cur);
    return out;
}

bool StartDetached(const std::vector<std::string>& argv, const std::string& folder, std::string* error)
{
    auto fail = [&](const std::string& why)
    {
        if (error)
            *error = why;
        return false;
    };
    if (argv.empty())
        return fail("No program given");
    // Resolved before the fork, so a missing program gets a clear message and the child needs no
    // PATH search.
    const std::string program = FindProgram(argv[0]);
    if (program.empty())
        return fail("Program not found: " + argv[0]);
    if (!folder.empty() && ::access(folder.c_str(), X_OK) != 0)
        return fail("Folder not found: " + folder);

    // Everything the children need is prepared here: between fork and exec only
    // async-signal-safe calls are allowed in a process with threads.
    std::vector<std::string> args = argv;
    std::vector<char*> ptrs = ArgvPointers(args);
    const char* dir = folder.empty() ? nullptr : folder.c_str();
    int statusPipe[2];
    // Close-on-exec is what makes the pipe report success: a working execve closes the
    // grandchild's write end without a byte being written.
    if (::pipe2(statusPipe, O_CLOEXEC) != 0)
        return fail(std::strerror(errno));

    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close(statusPipe[0]);
        ::close(statusPipe[1]);
        return fail(std::strerror(errno));
    }
    if (child == 0)
    {
        // The middle child ends at once, so the program is adopted by init and never
        // becomes a zombie of ours.
        ::setsid();
        // The middle child leads the new session and the grandchild does not, so the program
        // cannot acquire a controlling terminal by opening one. If this fork fails, the middle
        // child exits with 1, which the parent checks below.
        const pid_t grandchild = ::fork();
        if (grandchild == 0)
        {
            // The program must not compete with this process for standard input. Standard output
            // and standard error stay inherited.
            const int devnull = ::open("/dev/null", O_RDONLY);
            if (devnull >= 0)
                ::dup2(devnull, STDIN_FILENO);
            if (dir && ::chdir(dir) != 0)
            {
                // Saved first, because write may change errno itself.
                const int e = errno;
                (void)!::write(statusPipe[1], &e, sizeof e);
                ::_exit(127);
            }
            ::execve(program.c_str(), ptrs.data(), environ);
            // Reached only when execve failed, since on success it does not return.
            const int e = errno;
            (void)!::write(statusPipe[1], &e, sizeof e);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(statusPipe[1]);
    // This wait is short, because the middle child exits right after its fork. Collecting it here
    // keeps it from staying a zombie.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    // The pipe closes on a successful exec; an errno arrives when it failed.
    int execErr = 0;
    ssize_t n;
    // Blocks until the grandchild has run execve or exited. The parent's own write end had to be
    // closed before this, or end-of-file would never come. n is 0 after a successful exec and the
    // size of an int when an errno was sent.
    while ((n = ::read(statusPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR)
    {
    }
    ::close(statusPipe[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("Could not start " + argv[0]);
    if (n == static_cast<ssize_t>(sizeof execErr))
        return fail("Could not start " + argv[0] + ": " + std::strerror(execErr));
    // True says that the program was executed, not that it went on to succeed.
    return true;
}

TProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs)
{
    TProcessResult r;
    if (argv.empty())
    {
        r.error = "No program given";
        return r;
    }
    const std::string program = FindProgram(argv[0]);
    if (program.empty())
    {
        r.error = "Program not found: " + argv[0];
        return r;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        r.error = std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Both streams share one pipe, so the output keeps the order in which the program wrote it.
    // The copies made by dup2 do not inherit close-on-exec, so they survive the exec while the
    // original pipe ends are closed.
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    std::vector<std::string> args = argv;
    std::vector<char*> ptrs = ArgvPointers(args);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0)
    {
        ::close(out[0]);
        r.error = "Could not start " + argv[0] + ": " + std::strerror(rc);
        return r;
    }
    r.started = true;
    // One deadline covers the whole run; output does not extend it. The steady clock is not moved
    // by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        // A timeout of 0 or less therefore kills the program in the first round. Output gathered
        // before a timeout is kept.
        if (left <= 0)
        {
            r.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // poll reports a hang-up without being asked, so a closed pipe also leads to the read
        // below, which then returns 0.
        pollfd p{out[0], POLLIN, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            continue; // loop re-checks the deadline
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End-of-file needs every copy of the write end closed, so a child of the program that
        // inherited its output keeps this loop going until the deadline.
        if (n <= 0)
            break; // the program closed its output: it is ending
        r.output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A program killed at the deadline ended by a signal, so it reports -1 together with timedOut.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool ShellOpen(const std::string& fileName, const std::string& parameters, const std::string& folder)
{
    std::vector<std::string> argv;
    if (parameters.empty())
        argv = {EnvProgram("ZUV_OPEN_PROGRAM", "xdg-open"), fileName};
    else
    {
        argv = {fileName};
        for (std::string& a : SplitParameters(parameters))
            argv.push_back(std::move(a));
    }
    return StartDetached(argv, folder);
}

void RunElevated(const std::string& fileName, const std::string& parameters, const std::string& folder)
{
    // fileName goes in whole and only parameters is split, so a program path with blanks stays one
    // argument.
    std::vector<std::string> argv{fileName};
    for (std::string& a : SplitParameters(parameters))
        argv.push_back(std::move(a));
    RunElevated(argv, folder);
}

void RunElevated(const std::vector<std::string>& command, const std::string& folder)
{
    // Checked before the command, so a missing pkexec is the first thing reported.
    const std::string pkexec = FindProgram(EnvProgram("ZUV_PKEXEC_PROGRAM", "pkexec"));
    if (pkexec.empty())
        throw std::runtime_error(
            "Administrator rights are needed, and pkexec is not installed: run the command "
            "as root (for example with sudo).");
    if (command.empty())
        throw std::runtime_error("No program to run.");
    // pkexec wants a full path and starts in the user's home; the folder is honoured by
    // starting pkexec there.
    std::string program = command[0];
    // A path with "/" is passed on unchecked; if it cannot be run, pkexec finds that out after
    // this function has returned.
    if (program.find('/') == std::string::npos)
        program = FindProgram(program);
    if (program.empty())
        throw std::runtime_error("Program not found: " + command[0]);
    std::vector<std::string> argv{pkexec, program};
    argv.insert(argv.end(), command.begin() + 1, command.end());
    std::string error;
    // Success here means that pkexec itself was started. A refused authorisation or a failing
    // program is not reported to the caller.
    if (!StartDetached(argv, folder, &error))
        throw std::runtime_error(error);
}

} // namespace zuv
