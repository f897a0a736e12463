#pragma once

#include <string>

namespace zuv
{

// The process's console, in place of allocating or attaching a Windows console.
//
// InitConsole sets the process-wide console flag: true when standard output is an
// open descriptor (a terminal, a pipe or a file), so a console run started from a
// script or a service wrapper still shows its output. attachToParent changes nothing
// on Linux: the process already shares its parent's terminal.
bool InitConsole(bool attachToParent);
// The console flag: whether console output is wanted. False until InitConsole.
[[nodiscard]] bool HasConsole();
// For tests and for run modes that decide themselves.
void SetHasConsole(bool value);

// True when standard input is a terminal (a person can answer a prompt).
[[nodiscard]] bool StdinIsTerminal();
// True when standard output is a terminal.
[[nodiscard]] bool StdoutIsTerminal();

// While alive, a terminal on standard input does not echo what is typed (passwords).
// Nothing happens when standard input is no terminal.
class TConsoleEchoOff
{
public:
    TConsoleEchoOff();
    ~TConsoleEchoOff();
    TConsoleEchoOff(const TConsoleEchoOff&) = delete;
    TConsoleEchoOff& operator=(const TConsoleEchoOff&) = delete;
    // True when echo was switched off.
    [[nodiscard]] bool Active() const { return FActive; }

private:
    bool FActive = false;
    unsigned FOldLocalFlags = 0;
};

// Writes text to standard output or standard error at once (unbuffered).
void ConsoleWrite(const std::string& text);
void ConsoleWriteError(const std::string& text);

// Reads one line from standard input without its line break. False at end-of-file
// or on error, which callers treat as Enter or as leaving a menu so scripted runs
// never hang.
bool ConsoleReadLine(std::string& line);

} // namespace zuv
