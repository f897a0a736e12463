#pragma once

#include <string>

namespace zuv
{

// What a game server reads of the server host that created it: its logger and the
// host-wide settings that go into the web-service registration. The host object
// implements it; tests pass a small stand-in.
class IZUVServerHost
{
public:
    virtual ~IZUVServerHost() = default;

    // One line through the host's logger at the given level (1 minimal, 2 error, 3 debug).
    virtual void Log(const std::string& msg, int level) = 0;

    // The stored web-service access token and whether logins restrict it to this IP.
    [[nodiscard]] virtual std::string ZUVAccessToken() const = 0;
    [[nodiscard]] virtual bool ZUVRestrictToIP() const = 0;

    [[nodiscard]] virtual int AdminPort() const = 0;
    [[nodiscard]] virtual int PingPort() const = 0;
    [[nodiscard]] virtual std::string RemoteAdminPassword() const = 0;
    // Audio chat is enabled and the voice library runs.
    [[nodiscard]] virtual bool AudioChatEnabled() const = 0;
};

} // namespace zuv
