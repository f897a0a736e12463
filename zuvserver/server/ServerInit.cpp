#include "zuvserver/server/ServerInit.h"

#include "zuvserver/foundation/PZQCommandLine.h"
#include "zuvserver/platform/Console.h"
#include "zuvserver/platform/Process.h"
#include "zuvserver/platform/StopSignal.h"
#include "zuvserver/server/ZUVServerService.h"
#include "zuvserver/server/ZUVServers.h"

namespace zuv
{

namespace
{

constexpr const char* OptionsLine =
    "Options: --version | --update | --manage [--gui] | --console, with --conf <folder> and --log <folder>";

THostOptions HostOptions(const TPZQCommandLine& cmd)
{
    return {cmd.GetValue("C", "conf"), cmd.GetValue("l", "log")};
}

} // namespace

int RunMode(int mode, const TPZQCommandLine& cmd, THostedServerFactory factory,
            const TManagerEntryPoints& managers)
{
    if (mode == 1 || mode == 2)
        InitConsole(false);
    int rc = 0;
    TZUVServers servers(HostOptions(cmd), std::move(factory));
    switch (mode)
    {
    case 0:
        ConsoleWrite("ZUV Server Service - Version " + servers.Version() + " (64-bit)\n");
        break;
    case 1:
    {
        servers.CheckForUpdates(true);
        ConsoleWrite("Press enter to exit...\n");
        std::string line;
        ConsoleReadLine(line);
        break;
    }
    case 2:
        if (managers.ConsoleClientStart)
            rc = managers.ConsoleClientStart(servers);
        else
        {
            ConsoleWriteError("The console manager is not part of this build.\n");
            rc = 1;
        }
        break;
    default:
        ConsoleWriteError("The GUI manager is not part of this build yet.\n");
        rc = 1;
        break;
    }
    return rc;
}

int RunConsoleServer(const TPZQCommandLine& cmd, THostedServerFactory factory)
{
    InitConsole(false);
    ConsoleWrite("ZUV Server (Console Mode)\n");
    int rc = 1;
    {
        TZUVServers servers(HostOptions(cmd), std::move(factory));
        bool loaded = false;
        try
        {
            loaded = servers.Load(false);
        }
        catch (const std::exception& e)
        {
            servers.Log(std::string("[ERROR] ") + e.what(), 1);
        }
        if (loaded)
        {
            ConsoleWrite("Running (press enter to quit)...\n");
            WaitForStop(true);
            ConsoleWrite("Shutting down...\n");
            rc = 0;
        }
        // Also after a failed load: whatever it started is stopped.
        servers.Unload(false);
    }
    ConsoleWrite("Shutdown.\n");
    return rc;
}

int ServerMain(const std::vector<std::string>& args, THostedServerFactory factory,
               TManagerEntryPoints managers)
{
    // Before any thread starts, so that only the waiting thread takes stop signals.
    BlockStopSignals();
    const TPZQCommandLine cmd(args);
    if (cmd.GetOption("v", "version"))
        return RunMode(0, cmd, std::move(factory));
    if (cmd.GetOption("u", "update"))
        return RunMode(1, cmd, std::move(factory));
    if (cmd.GetOption("m", "manage"))
        return RunMode(cmd.GetOption("g", "gui") ? 3 : 2, cmd, std::move(factory), managers);
    if (cmd.GetOption("c", "console"))
        return RunConsoleServer(cmd, std::move(factory));
    if (!IsStartedByServiceManager())
    {
        ConsoleWrite("Services must be started from the Windows Service Manager.\n");
        ConsoleWrite(std::string(OptionsLine) + "\n");
        return 1;
    }
    SetHasConsole(false);
    TZUVServerService service(HostOptions(cmd), std::move(factory));
    return service.Run();
}

} // namespace zuv
