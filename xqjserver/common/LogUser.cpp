#include "xqjserver/common/LogUser.h"

namespace xqj
{

LogUser::LogUser(UserLoggingMessageCallback callback) : m_loggingCallback(callback)
{
    XQJ_ASSERT(m_loggingCallback != 0, "LogUser");
}

void LogUser::log(const std::string& message, TLogLevel level, const std::string& channel, uint64_t logId,
                  const std::string& timestamp, const std::string& line)
{
    // Not yet set while the constructor's own check reports a null callback.
    if (m_loggingCallback != nullptr)
        m_loggingCallback(message.c_str(), level, channel.c_str(), logId, timestamp.c_str(), line.c_str());
}

} // namespace xqj
