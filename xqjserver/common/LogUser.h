#pragma once

#include "xqjserver/common/Log.h"

namespace xqj
{

// The host's logging callback (slot onUserLoggingMessageEvent of the callback record). The texts
// are valid only during the call, which may run on several library threads at once.
using UserLoggingMessageCallback = void (*)(const char* logmessage, int32_t logLevel, const char* logChannel,
                                            uint64_t logID, const char* logTime,
                                            const char* completeLogString);

// Forwards every entry to the host, without a lock.
class LogUser : public LogBase
{
public:
    // A null callback is a consistency failure.
    explicit LogUser(UserLoggingMessageCallback callback);

    void setOptionString(const std::string&) override {}
    void flush() override {}
    void closeLog(uint64_t) override {}
    void log(const std::string& message, TLogLevel level, const std::string& channel, uint64_t logId,
             const std::string& timestamp, const std::string& line) override;

private:
    UserLoggingMessageCallback m_loggingCallback;
};

} // namespace xqj
