#include "zuvserver/foundation/PZQLogger.h"

#include "zuvserver/platform/Console.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/LogEscape.h"
#include "zuvserver/platform/Paths.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace zuv
{

TPZQLogger::TPZQLogger(int logTypes, std::string fileName, TPZQLoggerLogLevel logLevel, bool timeStamp)
    : FLogTypes(logTypes), FTimeStamp(timeStamp), FLogLevel(logLevel), FFileName(std::move(fileName))
{
    Start();
}

TPZQLogger::~TPZQLogger()
{
    {
        // From here on Log drops messages; the writer's last flush sees all before.
        std::lock_guard lock(FCriticalSection);
        FStopping = true;
    }
    Terminate();
    FEvent.SetEvent();
    WaitFor();
}

std::string TPZQLogger::FormatLine(const std::string& msg, bool timeStamp,
                                   std::chrono::system_clock::time_point t)
{
    std::string line;
    if (timeStamp)
    {
        const std::time_t secs = std::chrono::system_clock::to_time_t(t);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
        if (ms < 0)
            ms += 1000;
        std::tm tm{};
        localtime_r(&secs, &tm);
        char buf[80]; // room for any int fields the compiler cannot bound
        std::snprintf(buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d.%03d]: ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
        line = buf;
    }
    line += EscapeLogText(msg);
    return line;
}

std::string TPZQLogger::Log(const std::string& msg, TPZQLoggerLogLevel level)
{
    if (static_cast<int>(level) > static_cast<int>(FLogLevel.load()))
        return {};
    std::string line = FormatLine(msg, FTimeStamp, std::chrono::system_clock::now());
    {
        std::lock_guard lock(FCriticalSection);
        if (FStopping || Terminated())
            return {};
        if ((FLogTypes & ltConsole) && HasConsole())
            ConsoleWrite(line + "\n");
        FQueue.push_back(line);
    }
    FEvent.SetEvent();
    return line;
}

std::string TPZQLogger::FilePath() const
{
    std::lock_guard lock(FCriticalSection);
    return NormalizePath(ExtractFilePath(FFileName), true);
}

void TPZQLogger::SetFilePath(const std::string& folder)
{
    std::lock_guard lock(FCriticalSection);
    FFileName = NormalizePath(folder, true) + ExtractFileName(FFileName);
}

std::string TPZQLogger::FileName() const
{
    std::lock_guard lock(FCriticalSection);
    return FFileName;
}

void TPZQLogger::SetOnLog(TPZQLoggerEvent handler)
{
    std::lock_guard lock(FCriticalSection);
    FOnLog = std::move(handler);
}

std::string TPZQLogger::LogLevelToString(int level)
{
    switch (level)
    {
    case llNone:
        return "None";
    case llMinimal:
        return "Minimal";
    case llError:
        return "Error";
    case llDebug:
        return "Debug";
    default:
        return {};
    }
}

void TPZQLogger::Execute()
{
    while (!Terminated())
        if (FEvent.WaitFor(1000))
            Flush();
    Flush();
}

void TPZQLogger::Flush()
{
    std::deque<std::string> lines;
    std::string fileName;
    TPZQLoggerEvent onLog;
    {
        std::lock_guard lock(FCriticalSection);
        lines.swap(FQueue);
        fileName = FFileName;
        onLog = FOnLog;
        // Producers set the event only after leaving the lock, so no line is left without a wake-up.
        if (!FStopping)
            FEvent.ResetEvent();
    }
    // The file is written without the lock so producers never wait for the disk.
    std::string batch;
    for (const std::string& line : lines)
    {
        if (onLog)
        {
            try
            {
                onLog(this, line);
            }
            catch (...)
            {
                // A failing handler must not end the logger's thread.
            }
        }
        if (FLogTypes & ltFile)
            batch += line + "\r\n";
    }
    if (batch.empty() || fileName.empty())
        return;
    if (!FileExists(fileName))
    {
        const std::string folder = ExtractFilePath(fileName);
        if (!folder.empty() && !DirectoryExists(folder) && !ForceDirectories(folder))
            return; // no folder, no file line; console and OnLog have had it
    }
    // A write that fails (disk full, file locked away) loses these lines only.
    (void)AppendToFile(fileName, batch);
}

} // namespace zuv
