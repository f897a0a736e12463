/*
 * Keeps log lines and their levels in two parallel vectors under one lock, so the same index in
 * both belongs to the same call. Log appends to both and then wakes WaitForLine, which searches
 * again. Searches match part of a line, respect case and cover what was logged since construction,
 * as nothing clears the lines.
 */
#include "tests/support/TestServerHost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "zuvserver/platform/Clock.h"

namespace zuv::test
{

void TTestServerHost::Log(const std::string& msg, int level)
{
    {
        std::lock_guard lock(FLock);
        FLines.push_back(msg);
        FLevels.push_back(level);
    }
    // The tick count is cut to its last five digits: 1234567 prints as 34567.
    if (Echo || std::getenv("ZUV_TEST_ECHO"))
        std::printf("%llu [%d] %s\n", static_cast<unsigned long long>(GetTickMs64() % 100000), level,
                    msg.c_str());
    FChanged.notify_all();
}

bool TTestServerHost::WaitForLine(const std::string& text, int timeoutMs)
{
    // The condition is tested before the first wait, so a line logged earlier returns true at
    // once.
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&]
                             {
                                 return std::any_of(FLines.begin(), FLines.end(),
                                                    [&](const std::string& l)
                                                    { return l.find(text) != std::string::npos; });
                             });
}

bool TTestServerHost::HasLine(const std::string& text) const
{
    return CountLines(text) > 0;
}

int TTestServerHost::CountLines(const std::string& text) const
{
    std::lock_guard lock(FLock);
    return static_cast<int>(std::count_if(FLines.begin(), FLines.end(),
                                          [&](const std::string& l)
                                          { return l.find(text) != std::string::npos; }));
}

std::vector<std::string> TTestServerHost::Lines() const
{
    std::lock_guard lock(FLock);
    return FLines;
}

// With several matches, the level of the earliest line counts.
int TTestServerHost::LevelOf(const std::string& text) const
{
    std::lock_guard lock(FLock);
    for (size_t i = 0; i < FLines.size(); ++i)
        if (FLines[i].find(text) != std::string::npos)
            return FLevels[i];
    return -1;
}

} // namespace zuv::test
