#pragma once

// A log sink for tests: keeps every entry it receives.

#include "xqjserver/common/Log.h"

#include <mutex>
#include <string>
#include <vector>

namespace xqjtest
{

struct LogEntry
{
    std::string message;
    xqj::TLogLevel level;
    std::string channel;
    uint64_t logId;
    std::string timestamp;
    std::string line;
};

class LogCapture : public xqj::LogBase
{
public:
    void setOptionString(const std::string&) override {}
    void flush() override { ++flushes; }
    void closeLog(uint64_t logId) override
    {
        std::lock_guard lock(mutex);
        closed.push_back(logId);
    }
    void log(const std::string& message, xqj::TLogLevel level, const std::string& channel, uint64_t logId,
             const std::string& timestamp, const std::string& line) override
    {
        std::lock_guard lock(mutex);
        entries.push_back({message, level, channel, logId, timestamp, line});
    }

    std::vector<LogEntry> snapshot()
    {
        std::lock_guard lock(mutex);
        return entries;
    }
    // Entries whose message contains the text.
    std::size_t count(const std::string& text)
    {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& e : entries)
            n += e.message.find(text) != std::string::npos;
        return n;
    }

    std::mutex mutex; // guards entries and closed
    std::vector<LogEntry> entries;
    std::vector<uint64_t> closed;
    int flushes = 0;
};

// Makes CRITICAL entries throw instead of ending the process, for the scope of the object.
struct CriticalThrows
{
    struct Ended
    {
    };
    CriticalThrows()
    {
        xqj::setCriticalExitHook([] { throw Ended{}; });
    }
    ~CriticalThrows() { xqj::setCriticalExitHook(nullptr); }
};

} // namespace xqjtest
