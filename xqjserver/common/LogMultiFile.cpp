#include "xqjserver/common/LogMultiFile.h"

#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/StringHelpers.h"

#include <cstdio>

namespace xqj
{

LogMultiFile::~LogMultiFile()
{
    std::lock_guard lock(m_mutex);
    m_LogMap.clear();
}

void LogMultiFile::setOptionString(const std::string& options)
{
    bool ok;
    ParamParser parser(options, ok);
    if (!ok)
    {
        // Logged without our own lock held: a log entry takes the sink list's lock,
        // and a normal entry takes the two in the other order.
        logMessage("setOptionString() invalid Parameters", LogLevel_ERROR, "LogMultiFile", 0);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        if (parser.hasKey("append"))
        {
            const bool append = parser.getBool("append");
            if (parser.getLastError() == ERROR_ok)
                m_append = append;
        }
    }
    // Named with our lock released, as setBaseFilename asserts without it.
    if (parser.hasKey("filename"))
        setBaseFilename(parser.getValue("filename"));
}

void LogMultiFile::setBaseFilename(const std::string& name)
{
    std::string nameBefore;
    {
        std::lock_guard lock(m_mutex);
        nameBefore = m_baseFilename;
        if (nameBefore.empty())
            m_baseFilename = name;
    }
    // Asserted without our own lock held: the failure's log entry takes the sink list's lock,
    // and a normal entry takes the two in the other order.
    XQJ_ASSERT(nameBefore == "", "LogMultiFile");
}

bool LogMultiFile::openFile(LogItem& item)
{
    // Always at the end: an existing file is never cut, whatever the append option says.
    item.stream.clear();
    item.stream.open(item.fileName, std::ios::out | std::ios::app);
    if (!item.stream.is_open())
    {
        std::printf("ERROR: openFile( file:%s) failed\n", item.fileName.c_str());
        std::fflush(stdout);
        return false;
    }
    return true;
}

void LogMultiFile::writeEntry(uint64_t key, const std::string& line)
{
    auto found = m_LogMap.find(key);
    if (found == m_LogMap.end())
    {
        auto item = std::make_unique<LogItem>();
        item->fileName = m_baseFilename + "_" + uint64ToString(key) + ".log";
        found = m_LogMap.emplace(key, std::move(item)).first;
    }
    LogItem& item = *found->second;
    if (!item.stream.is_open() && !openFile(item))
        return;
    if (m_append && !item.headerWritten)
    {
        item.headerWritten = true;
        // The header goes to the file it heads, even for a CRITICAL entry filed under key 0.
        for (const std::string& headerLine :
             {std::string(), std::string(), std::string(130, '='), std::string()})
            writeEntry(key, headerLine);
    }
    item.stream << line << '\n';
    item.stream.flush();
}

void LogMultiFile::log(const std::string&, TLogLevel level, const std::string&, uint64_t logId,
                       const std::string&, const std::string& line)
{
    std::lock_guard lock(m_mutex);
    writeEntry(level == LogLevel_CRITICAL ? 0 : logId, line);
}

void LogMultiFile::flush()
{
    std::lock_guard lock(m_mutex);
    for (auto& [key, item] : m_LogMap)
        if (item->stream.is_open() && item->stream.good())
            item->stream.flush();
}

void LogMultiFile::closeLog(uint64_t logId)
{
    std::lock_guard lock(m_mutex);
    // A log id that never reached the verbosity has no record; nothing to close then.
    m_LogMap.erase(logId);
}

} // namespace xqj
