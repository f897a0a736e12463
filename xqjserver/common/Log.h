#pragma once

#include <cstdint>
#include <string>

namespace xqj
{

// DEBUG is 3 and INFO 4: a verbosity of 3 shows DEBUG entries but not INFO entries.
enum TLogLevel : int32_t
{
    LogLevel_CRITICAL = 0,
    LogLevel_ERROR = 1,
    LogLevel_WARNING = 2,
    LogLevel_DEBUG = 3,
    LogLevel_INFO = 4,
    LogLevel_DEVEL = 5,
};

// The library's one logging entry, callable on any thread. An entry whose level is above the
// verbosity reaches no sink. A CRITICAL entry reaches and flushes every sink and then ends the
// process with exit code 1: it never returns. Its line also goes to standard error unless a sink
// already put it there, so the reason for the ending is never lost with a host's queued log.
void logMessage(const std::string& message, TLogLevel level, const std::string& channel, uint64_t logId = 0);

// Process-wide; a negative value suppresses every entry (CRITICAL still ends the process).
void setLogVerbosity(int32_t level);
[[nodiscard]] int32_t getLogVerbosity();
// "CRITICAL" ... "DEVELOP"; empty for a value outside the six levels.
[[nodiscard]] const char* getLogLevelName(int32_t level);
// Every sink closes what it keeps open for this log id.
void closeLog(uint64_t logId);

// The fatal path of a failed consistency check: a CRITICAL entry on channel
// 'Assertion "<expression>" failed at <folder>/<file>:<line>; '. Never returns.
// The builtins give the caller's place like std::source_location, which clang 14 lacks
// over this standard library.
[[noreturn]] void assertionFailed(const char* expression, const std::string& channel,
                                  const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

// Replaces how a CRITICAL entry ends the process, for tests. The hook runs after every sink is
// flushed; if it returns, the process still ends. Pass nullptr to restore the default.
using CriticalExitHook = void (*)();
void setCriticalExitHook(CriticalExitHook hook);

// Abstract log sink. Constructing one appends it to the process-wide sink list, destroying it
// unlinks it; sinks are made and destroyed while no other library thread logs.
class LogBase
{
public:
    LogBase();
    virtual ~LogBase();
    LogBase(const LogBase&) = delete;
    LogBase& operator=(const LogBase&) = delete;

    virtual void setOptionString(const std::string& options) = 0;
    virtual void flush() = 0;
    virtual void closeLog(uint64_t logId) = 0;
    // message: as the caller gave it; line: the formatted line (prefix and converted message).
    virtual void log(const std::string& message, TLogLevel level, const std::string& channel, uint64_t logId,
                     const std::string& timestamp, const std::string& line) = 0;
    virtual void setBaseFilename(const std::string& name);
    // True for a sink that already shows CRITICAL lines on standard error.
    [[nodiscard]] virtual bool writesCriticalToStderr() const { return false; }
};

} // namespace xqj

// A consistency check that ends the process through the CRITICAL log entry when it fails.
// A macro only because the expression's own text is part of the entry.
#define XQJ_ASSERT(expression, channel)                                                                      \
    do                                                                                                       \
    {                                                                                                        \
        if (!(expression))                                                                                   \
            ::xqj::assertionFailed(#expression, (channel));                                                  \
    } while (false)
