#pragma once

#include "xqjserver/common/Log.h"

#include <mutex>

namespace xqj
{

// Writes each line to standard output, CRITICAL lines to standard error.
class LogConsole : public LogBase
{
public:
    LogConsole() = default;

    void setOptionString(const std::string&) override {}
    void flush() override {}
    void closeLog(uint64_t) override {}
    void log(const std::string& message, TLogLevel level, const std::string& channel, uint64_t logId,
             const std::string& timestamp, const std::string& line) override;
    [[nodiscard]] bool writesCriticalToStderr() const override { return true; }

private:
    std::recursive_mutex m_mutex; // keeps lines of concurrent entries whole
};

} // namespace xqj
