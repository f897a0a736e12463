#pragma once

#include "zuvserver/server/ZUVServerHost.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zuv::test
{

// A server host for tests: keeps every log line (with its level) so tests can wait
// for a line and check the exact texts, and holds the host-wide settings.
class TTestServerHost : public IZUVServerHost
{
public:
    void Log(const std::string& msg, int level) override;
    [[nodiscard]] std::string ZUVAccessToken() const override { return AccessToken; }
    [[nodiscard]] bool ZUVRestrictToIP() const override { return RestrictToIP; }
    [[nodiscard]] int AdminPort() const override { return FAdminPort; }
    [[nodiscard]] int PingPort() const override { return FPingPort; }
    [[nodiscard]] std::string RemoteAdminPassword() const override { return AdminPassword; }
    [[nodiscard]] bool AudioChatEnabled() const override { return AudioChat; }

    // Waits until a line holding text has been logged; true when it has.
    bool WaitForLine(const std::string& text, int timeoutMs = 5000);
    [[nodiscard]] bool HasLine(const std::string& text) const;
    [[nodiscard]] int CountLines(const std::string& text) const;
    [[nodiscard]] std::vector<std::string> Lines() const;
    // The level a line holding text was logged at; -1 when none.
    [[nodiscard]] int LevelOf(const std::string& text) const;

    std::string AccessToken = "test-access-token";
    bool RestrictToIP = false;
    int FAdminPort = 9660;
    int FPingPort = 9666;
    std::string AdminPassword = "remote-secret";
    bool AudioChat = true;
    // Print lines as they come (for debugging a test).
    bool Echo = false;

private:
    mutable std::mutex FLock; // guards FLines and FLevels
    std::condition_variable FChanged;
    std::vector<std::string> FLines;
    std::vector<int> FLevels;
};

} // namespace zuv::test
