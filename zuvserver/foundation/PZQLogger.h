#pragma once

#include "zuvserver/platform/Thread.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace zuv
{

enum TPZQLoggerLogLevel : int
{
    llNone = 0,
    llMinimal = 1,
    llError = 2,
    llDebug = 3,
};

class TPZQLogger;
// Called on the logger's thread for every line it takes from the queue, before the
// line goes to the file.
using TPZQLoggerEvent = std::function<void(TPZQLogger* sender, const std::string& msg)>;

// The program's log. Producers on any thread hand in a message and a level; the line
// is formatted and printed to the console at once and queued; the logger's thread
// appends the queued lines to the file, opening and closing it for each batch so the
// manager can follow it. Lines look like "[yyyy-mm-dd hh:mm:ss.zzz]: message" and end
// in CR LF; control characters of a message are escaped so one message is one line.
// Failing writes (folder gone, disk full) drop the line and logging goes on.
class TPZQLogger : public TThread
{
public:
    static constexpr int ltFile = 1;
    static constexpr int ltConsole = 2;

    TPZQLogger(int logTypes, std::string fileName, TPZQLoggerLogLevel logLevel, bool timeStamp);
    // Writes every line queued before, then ends the thread.
    ~TPZQLogger() override;

    // Logs msg when level is not above LogLevel and the logger is not stopping;
    // returns the formatted line, or empty text when nothing was logged.
    std::string Log(const std::string& msg, TPZQLoggerLogLevel level = llMinimal);
    std::string Log(const std::string& msg, int level)
    {
        return Log(msg, static_cast<TPZQLoggerLogLevel>(level));
    }

    [[nodiscard]] TPZQLoggerLogLevel LogLevel() const { return FLogLevel.load(); }
    void SetLogLevel(TPZQLoggerLogLevel level) { FLogLevel = level; }
    [[nodiscard]] std::string LogLevelString() const { return LogLevelToString(LogLevel()); }

    // The folder of the log file, with a trailing "/".
    [[nodiscard]] std::string FilePath() const;
    // Moves the log to another folder, keeping the file name; the next line goes there.
    void SetFilePath(const std::string& folder);
    [[nodiscard]] std::string FileName() const;

    void SetOnLog(TPZQLoggerEvent handler);

    // "None", "Minimal", "Error", "Debug"; empty for any other value.
    [[nodiscard]] static std::string LogLevelToString(int level);

    // The line for msg, time-stamped with local time t when timeStamp is set.
    [[nodiscard]] static std::string FormatLine(const std::string& msg, bool timeStamp,
                                                std::chrono::system_clock::time_point t);

protected:
    void Execute() override;

private:
    void Flush();

    const int FLogTypes;
    const bool FTimeStamp;
    std::atomic<TPZQLoggerLogLevel> FLogLevel;

    mutable std::mutex FCriticalSection; // guards FQueue, FFileName, FStopping and FOnLog
    std::deque<std::string> FQueue;
    std::string FFileName;
    bool FStopping = false;
    TPZQLoggerEvent FOnLog;

    TEvent FEvent{true, false}; // set by producers after queuing, reset by the writer
};

} // namespace zuv
