/*
 * Runs the game-server host as a foreground process: it creates and loads a fresh host, waits for
 * the stop signal, then unloads and frees it, and a start that fails leaves no host behind.
 */
#include "zuvserver/server/ZUVServerService.h"

#include "zuvserver/platform/StopSignal.h"

namespace zuv {

TZUVServerService::TZUVServerService(THostOptions options, THostedServerFactory factory)
    : FOptions(std::move(options)), FFactory(std::move(factory))
{
}

TZUVServerService::~TZUVServerService() { ServiceStop(); }

bool TZUVServerService::ServiceStart()
{
    Servers = std::make_unique<TZUVServers>(FOptions, FFactory);
    bool started = false;
    try
    {
        started = Servers->Load(false);
    }
    catch (const std::exception& e)
    {
        // A throw from Load leaves started false, so it takes the same clean-up path as a load
        // that returns false.
        Servers->Log(std::string("[ERROR] ") + e.what(), 1);
    }
    if (!started)
    {
        // Whatever the load started is stopped before the service reports its failure.
        Servers->Unload(false);
        Servers.reset();
    }
    return started;
}

void TZUVServerService::ServiceExecute() { WaitForStop(false); }

bool TZUVServerService::ServiceStop()
{
    if (Servers)
    {
        Servers->Unload(false);
        Servers.reset();
    }
    return true;
}

int TZUVServerService::Run()
{
    if (!ServiceStart())
        return 1;
    ServiceExecute();
    ServiceStop();
    return 0;
}

} // namespace zuv
