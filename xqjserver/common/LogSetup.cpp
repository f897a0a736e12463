/*
 * Creates the log sinks chosen by the bits of usedLogTypes and hands them over as one set that
 * owns them. Each sink joins the process-wide list when constructed, so messages logged during the
 * set-up reach only the sinks made before them.
 */
#include "xqjserver/common/LogSetup.h"

#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/PathHelpers.h"
#include "xqjserver/common/StringHelpers.h"

namespace xqj
{

namespace
{

// "2026-01-05 10:15:30.250000" -> "2026-01-05__10_15_30.250000"
std::string fileTimestamp()
{
    std::string stamp = getTimestampText();
    // Relies on the fixed layout of the timestamp: index 10 is the blank, 13 and 16 are the
    // colons.
    stamp[10] = '_';
    stamp[13] = '_';
    stamp[16] = '_';
    // The underscore at 10 twice.
    return stamp.substr(0, 11).append(stamp, 10);
}

} // namespace

// Replaces the old sinks one at a time in the destructor's order; a defaulted assignment would
// follow the member order and start with the console.
LogSinks& LogSinks::operator=(LogSinks&& other) noexcept
{
    if (this != &other)
    {
        file = std::move(other.file);
        console = std::move(other.console);
        user = std::move(other.user);
    }
    return *this;
}

LogSinks::~LogSinks()
{
    // Reset by hand because members are otherwise destroyed in reverse order of declaration, user
    // first.
    file.reset();
    console.reset();
    user.reset();
}

LogSinks createLogSinks(int32_t usedLogTypes, const char* logFolder, UserLoggingMessageCallback userCallback)
{
    setLogVerbosity(LogLevel_DEVEL);
    LogSinks sinks;
    // The bits combine: 5 asks for the file and user sinks without the console.
    if (usedLogTypes & LogType_CONSOLE)
        sinks.console = std::make_unique<LogConsole>();
    if (usedLogTypes & LogType_FILE)
    {
        const std::string folder = logFolder != nullptr ? logFolder : "logs";
        if (!directoryExists(folder))
        {
            const ErrorCode error = createDirectory(folder);
            // The folder may have appeared since the check above, so finding it already there is
            // no error.
            if (error != ERROR_ok && error != ERROR_file_already_exists)
                logMessage("Failed to create \"" + folder + "\" directory", LogLevel_ERROR, "ServerLibPriv",
                           0);
        }
        sinks.file = std::make_unique<LogMultiFile>();
        ParamBuilder options;
        options.addString("filename", folder + getPathSeparator() + "xqjserver_" + fileTimestamp());
        options.addInt("append", 0);
        // The base name must be in place before the first entry, since each record's file name is
        // built from it once.
        sinks.file->setOptionString(options.toString());
    }
    if (usedLogTypes & LogType_USERLOGGING)
    {
        if (userCallback != nullptr)
            sinks.user = std::make_unique<LogUser>(userCallback);
        else
            logMessage(
                "User-Logging enabled but onUserLoggingMessageEvent callback is NULL. No User-Logging will "
                "take place",
                LogLevel_WARNING, "ServerLibPriv", 0);
    }
    return sinks;
}

} // namespace xqj
