#pragma once

#include "zuvserver/server/ZUVServers.h"

#include <memory>

namespace zuv {

// The game servers as a systemd service: a foreground process that loads the host
// at start and unloads it when SIGTERM or SIGINT arrives. There is no pause.
class TZUVServerService
{
public:
    static constexpr const char* Name = "ZUVServerService";
    static constexpr const char* DisplayName = "ZUV Server";

    TZUVServerService(THostOptions options, THostedServerFactory factory);
    ~TZUVServerService();

    // Creates and loads the host; false (host unloaded and freed) when no game server runs.
    bool ServiceStart();
    // Waits until the service manager asks the service to stop.
    void ServiceExecute();
    bool ServiceStop();
    void ServiceShutdown() { ServiceStop(); }

    // Start, execute and stop: the process's exit code (0, or 1 when it did not start).
    int Run();

    std::unique_ptr<TZUVServers> Servers;

private:
    THostOptions FOptions;
    THostedServerFactory FFactory;
};

} // namespace zuv
