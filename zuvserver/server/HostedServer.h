#pragma once

#include "zuvserver/server/ZUVServerConfig.h"

#include <functional>
#include <memory>
#include <string>

namespace zuv {

class IXQJVirtualServer;
class TZUVServers;

// A game server as the server host sees it: what the load, the server set, the ping
// server and the admin server ask of it. The game server is wrapped behind it, so
// the host's logic and its tests do not depend on the relay's threads.
class IHostedServer
{
public:
    virtual ~IHostedServer() = default;

    [[nodiscard]] virtual std::string ID() const = 0;
    [[nodiscard]] virtual std::string Name() const = 0;
    [[nodiscard]] virtual std::string Host() const = 0;
    [[nodiscard]] virtual bool NoPlayerRooms() const = 0;
    [[nodiscard]] virtual int ServerIndex() const = 0;
    virtual void SetServerIndex(int index) = 0;
    [[nodiscard]] virtual int MaxConnections() const = 0;
    [[nodiscard]] virtual IXQJVirtualServer* AudioChatServer() const = 0;
    [[nodiscard]] virtual int TCPPort() const = 0;
    [[nodiscard]] virtual int RelayPort() const = 0;
    [[nodiscard]] virtual int RelayType() const = 0;
    [[nodiscard]] virtual bool HidePings() const = 0;
    [[nodiscard]] virtual bool Stopped() const = 0;
    [[nodiscard]] virtual bool ReloadConfig() const = 0;
    virtual void SetReloadConfig(bool value) = 0;
    [[nodiscard]] virtual bool Registered() const = 0;
    [[nodiscard]] virtual bool AlreadyRegistered() const = 0;
    [[nodiscard]] virtual int ConnectionCount() const = 0;
    [[nodiscard]] virtual int NetworkCount() const = 0;

    // Starts the server (it registers and goes online); false when it could not listen.
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    // Deletes the registration at the web service.
    virtual bool ZUVDelete() = 0;
    // New settings, used from the next start.
    virtual void Update(const TServerConfig& config, const std::string& localAddress,
                        IXQJVirtualServer* acServer) = 0;
};

// Everything a game server is made from.
struct THostedServerParams
{
    TServerConfig Config; // MaxConnections already within the host's limits
    int ServerIndex = 0;
    int RelayType = 1;
    std::string LocalAddress;
    IXQJVirtualServer* AudioChatServer = nullptr;
    TZUVServers* Host = nullptr; // set by the host's CreateServer
};

// Makes a stopped game server, or nothing for a relay type it cannot run.
using THostedServerFactory = std::function<std::shared_ptr<IHostedServer>(const THostedServerParams& params)>;

} // namespace zuv
