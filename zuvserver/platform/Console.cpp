/*
 * Wraps the standard descriptors for a terminal program: locked writes, line reads, terminal
 * checks and a scoped switch that hides typing. The console flag is only kept here for callers;
 * the write functions do not consult it.
 */
#include "zuvserver/platform/Console.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <termios.h>
#include <unistd.h>

namespace zuv
{

namespace
{

std::atomic<bool> GConsole{false};
std::mutex GWriteLock; // keeps lines from several threads whole on the terminal

void WriteFd(int fd, const std::string& text)
{
    std::lock_guard lock(GWriteLock);
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part: if 4 of 10 bytes go out, the next round sends the other 6.
    while (left > 0)
    {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a closed terminal or pipe must not stop the program
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

bool InitConsole(bool /*attachToParent*/)
{
    // Fails only for a closed descriptor, so output sent to a file or pipe counts as a console
    // too.
    const bool open = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
    GConsole = open;
    return open;
}

bool HasConsole()
{
    return GConsole.load();
}

void SetHasConsole(bool value)
{
    GConsole = value;
}

bool StdinIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

bool StdoutIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

TConsoleEchoOff::TConsoleEchoOff()
{
    termios t{};
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &t) != 0)
        return;
    FOldLocalFlags = t.c_lflag;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL; // the Enter still moves to the next line
    // The destructor restores the flags only if this succeeded. TCSAFLUSH also drops input typed
    // but not yet read.
    FActive = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
}

TConsoleEchoOff::~TConsoleEchoOff()
{
    termios t{};
    if (!FActive || ::tcgetattr(STDIN_FILENO, &t) != 0)
        return;
    t.c_lflag = static_cast<tcflag_t>(FOldLocalFlags);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
}

void ConsoleWrite(const std::string& text)
{
    WriteFd(STDOUT_FILENO, text);
}

void ConsoleWriteError(const std::string& text)
{
    WriteFd(STDERR_FILENO, text);
}

bool ConsoleReadLine(std::string& line)
{
    line.clear();
    for (;;)
    {
        char c;
        // Read byte by byte, so nothing after the newline is taken from the next reader.
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // A last line without a newline is still delivered; the call after it returns false.
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        line += c;
    }
}

} // namespace zuv
