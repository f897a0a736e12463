#include "xqjserver/common/Log.h"

#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/StringHelpers.h"
#include "xqjserver/common/Utf8Helpers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <shared_mutex>

namespace xqj
{

namespace
{

constexpr const char* kLogLevelTable[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};

std::atomic<int32_t> g_verbosity{LogLevel_DEVEL};
std::atomic<CriticalExitHook> g_criticalExitHook{nullptr};

// The sinks in construction order. Changed only at start-up and teardown; the lock keeps a sink
// from being destroyed under a thread that is writing to it.
std::shared_mutex& sinkListLock()
{
    static std::shared_mutex lock;
    return lock;
}
std::list<LogBase*>& sinkList() // guarded by sinkListLock()
{
    static std::list<LogBase*> list;
    return list;
}
// A sink's own work may log again (an assertion in a sink); the shared lock must not be taken twice.
thread_local bool t_dispatching = false;

// Escapes control characters other than TAB and line feed, so that one entry cannot pose as
// several; line feeds become indented continuation lines below.
std::string escapeControlCharacters(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r')
            out += "\\r";
        else if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F)
        {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02X", u);
            out += buf;
        }
        else
            out += c;
    }
    return out;
}

void dispatchLogEntry(const std::string& message, TLogLevel level, const std::string& channel, uint64_t logId,
                      const std::string& timestamp, const std::string& line)
{
    const auto toAll = [&]
    {
        bool onStderr = false;
        for (LogBase* sink : sinkList())
        {
            sink->log(message, level, channel, logId, timestamp, line);
            if (level == LogLevel_CRITICAL)
            {
                sink->flush();
                onStderr = onStderr || sink->writesCriticalToStderr();
            }
        }
        if (level == LogLevel_CRITICAL && !onStderr)
        {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fputc('\n', stderr);
        }
    };
    if (t_dispatching)
    {
        toAll();
        return;
    }
    std::shared_lock lock(sinkListLock());
    struct Reentry
    {
        Reentry() { t_dispatching = true; }
        ~Reentry() { t_dispatching = false; }
    } reentry;
    toAll();
}

[[noreturn]] void endProcess()
{
    std::fflush(nullptr);
    if (const CriticalExitHook hook = g_criticalExitHook.load())
        hook();
    // Not exit(): static destructors must not run on whichever worker thread failed.
    std::_Exit(1);
}

// "<folder>/<file>" of a source path.
std::string shortSourcePath(const char* path)
{
    const std::string full = path;
    const auto lastSep = full.find_last_of('/');
    if (lastSep == std::string::npos || lastSep == 0)
        return full;
    const auto folderSep = full.find_last_of('/', lastSep - 1);
    return folderSep == std::string::npos ? full : full.substr(folderSep + 1);
}

} // namespace

void setLogVerbosity(int32_t level)
{
    g_verbosity.store(level, std::memory_order_relaxed);
}

int32_t getLogVerbosity()
{
    return g_verbosity.load(std::memory_order_relaxed);
}

const char* getLogLevelName(int32_t level)
{
    return level >= LogLevel_CRITICAL && level <= LogLevel_DEVEL ? kLogLevelTable[level] : "";
}

void setCriticalExitHook(CriticalExitHook hook)
{
    g_criticalExitHook.store(hook);
}

void logMessage(const std::string& message, TLogLevel level, const std::string& channel, uint64_t logId)
{
    if (level < LogLevel_CRITICAL || level > LogLevel_DEVEL)
    {
        // Callers pass only the six constants; anything else is a build fault, not input.
        std::fputs("Assertion failed: lvl >= LogLevel_CRITICAL && lvl <= LogLevel_DEVEL\n", stderr);
        std::abort();
    }
    if (level <= g_verbosity.load(std::memory_order_relaxed))
    {
        const std::string timestamp = getTimestampText();
        const std::string prefix = timestamp + "|" + padRight(kLogLevelTable[level], " ", 8) + "|" +
                                   padRight(channel, " ", 14) + "|" +
                                   padLeft(logId != 0 ? uint64ToString(logId) : std::string(), " ", 3) + "| ";
        const std::string converted = escapeControlCharacters(utf8ToHtmlEntities(message));
        const std::string indent = std::string("\n").append(prefix.size(), ' ');
        const std::string line = prefix + replaceAll(converted, "\n", indent);
        dispatchLogEntry(message, level, channel, logId, timestamp, line);
    }
    if (level == LogLevel_CRITICAL)
        endProcess();
}

void closeLog(uint64_t logId)
{
    std::shared_lock lock(sinkListLock());
    for (LogBase* sink : sinkList())
        sink->closeLog(logId);
}

void assertionFailed(const char* expression, const std::string& channel, const char* file, unsigned line)
{
    logMessage("Assertion \"" + std::string(expression) + "\" failed at " +
                   shortSourcePath(file) + ":" + uintToString(line) + "; ",
               LogLevel_CRITICAL, channel, 0);
    endProcess(); // not reached: logMessage ends the process for CRITICAL
}

LogBase::LogBase()
{
    std::unique_lock lock(sinkListLock());
    sinkList().push_back(this);
}

LogBase::~LogBase()
{
    std::unique_lock lock(sinkListLock());
    sinkList().remove(this);
}

void LogBase::setBaseFilename(const std::string&) {}

} // namespace xqj
