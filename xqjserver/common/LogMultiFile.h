#pragma once

#include "xqjserver/common/Log.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace xqj
{

// One file per log id, named <base>_<log id>.log; CRITICAL entries go to <base>_0.log.
// Options: "filename" (the base, set once) and "append" (0 or 1; with 1 every newly opened
// record starts with a separator header).
class LogMultiFile : public LogBase
{
public:
    LogMultiFile() = default;
    ~LogMultiFile() override;

    void setOptionString(const std::string& options) override;
    void flush() override;
    void closeLog(uint64_t logId) override;
    void log(const std::string& message, TLogLevel level, const std::string& channel, uint64_t logId,
             const std::string& timestamp, const std::string& line) override;
    void setBaseFilename(const std::string& name) override;

private:
    struct LogItem
    {
        std::string fileName;
        std::ofstream stream;
        bool headerWritten = false;
    };

    bool openFile(LogItem& item);
    void writeEntry(uint64_t key, const std::string& line);

    std::recursive_mutex m_mutex; // guards everything below
    bool m_append = true;
    std::string m_baseFilename;
    std::map<uint64_t, std::unique_ptr<LogItem>> m_LogMap;
};

} // namespace xqj
