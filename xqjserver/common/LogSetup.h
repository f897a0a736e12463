#pragma once

#include "xqjserver/common/LogConsole.h"
#include "xqjserver/common/LogMultiFile.h"
#include "xqjserver/common/LogUser.h"

#include <memory>

namespace xqj
{

// Bits of the host's usedLogTypes.
constexpr int32_t LogType_FILE = 1;
constexpr int32_t LogType_CONSOLE = 2;
constexpr int32_t LogType_USERLOGGING = 4;

// The sinks the library start-up makes; destroying the set removes them in the teardown's order
// (file, console, user).
struct LogSinks
{
    std::unique_ptr<LogConsole> console;
    std::unique_ptr<LogMultiFile> file;
    std::unique_ptr<LogUser> user;

    LogSinks() = default;
    LogSinks(LogSinks&&) = default;
    LogSinks& operator=(LogSinks&& other) noexcept;
    ~LogSinks();
};

// Resets the verbosity to 5, then makes the sinks the bits ask for, in list order console, file,
// user. The file sink writes to logFolder (or "logs" when null), which it creates when missing,
// under the base name "xqjserver_<start time>" without a header. A user sink without a callback is
// skipped with a WARNING.
[[nodiscard]] LogSinks createLogSinks(int32_t usedLogTypes, const char* logFolder,
                                      UserLoggingMessageCallback userCallback);

} // namespace xqj
