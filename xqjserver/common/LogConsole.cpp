/*
 * Writes each finished line and its line feed under one lock and flushes at once, so the class's
 * own flush() has nothing left to do.
 */
#include "xqjserver/common/LogConsole.h"

#include <cstdio>

namespace xqj
{

void LogConsole::log(const std::string&, TLogLevel level, const std::string&, uint64_t, const std::string&,
                     const std::string& line)
{
    std::lock_guard lock(m_mutex);
    std::FILE* stream = level == LogLevel_CRITICAL ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace xqj
