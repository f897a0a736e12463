/*
 * Turns the command line into one run of the program and gives back its exit code. ServerMain
 * blocks the stop signals, refuses unknown options and then tests the mode options in a fixed
 * order, where the first match wins: version, update, manage, console. The first three go through
 * RunMode, which builds a TZUVServers for a single job and does not call Load itself;
 * RunConsoleServer loads the servers, waits for a stop and unloads them. With no mode option the
 * process has to come from the service manager, and then TZUVServerService takes over.
 */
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

constexpr const char* Usage =
    "Usage: zuvserver [option]...\n"
    "  --console          run the game servers in this console (Enter, Ctrl+C or SIGTERM stop them)\n"
    "  --conf <folder>    the folder of zuvserver.conf\n"
    "  --log <folder>     the folder of the log files\n"
    "  --version          print the version\n"
    "  --update           look for an update of the program\n"
    "  --manage [--gui]   the server manager, in this console or in a window\n"
    "                     (window: --winstart starts it hidden, --shutdown closes a running one)\n"
    "  --help             print this text\n"
    "Without --console, --version, --update or --manage the program runs as the systemd\n"
    "service ZUVServerService.\n";

// Every key the program reads, short and long; anything else is a mistake worth saying.
bool IsKnownKey(const std::string& key)
{
    // Short and long spellings share one list, so a new option has to be added here as well, or
    // ServerMain refuses it before any mode is looked at.
    static const char* const known[] = {"c", "console",  "C", "conf",    "l", "log",     "v", "version",
                                        "u", "update",   "m", "manage",  "g", "gui",     "h", "help",
                                        "w", "winstart", "e", "elevate", "s", "shutdown"};
    for (const char* k : known)
        if (key == k)
            return true;
    return false;
}

// The first argument that is a key the program does not know; empty when there is none.
std::string UnknownOption(const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
    {
        // Bare words, such as the folder that follows --conf, are not keys and are passed over,
        // and so is a lone dash.
        if (arg.size() < 2 || arg[0] != '-')
            continue;
        // One or two dashes are stripped and the rest is compared whole: "--conf" gives "conf" and
        // "-C" gives "C", while "--" gives an empty key, which is not in the list and is reported.
        const std::string key = arg.substr(arg[1] == '-' ? 2 : 1);
        if (!IsKnownKey(key))
            return arg;
    }
    return {};
}

THostOptions HostOptions(const TPZQCommandLine& cmd)
{
    // The configuration folder comes first and the log folder second. Its short key is a capital C
    // because the small one already selects the console mode.
    return {cmd.GetValue("C", "conf"), cmd.GetValue("l", "log")};
}

} // namespace

// A mode other than 0, 1 or 2 ends in the window branch. The exit code stays 0 for the version and
// the update check, whatever the check finds; the manager modes return what their entry point
// returns.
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
        // Calling an empty std::function would throw, so a program that hands in no managers gets
        // a message and exit code 1 instead.
        if (managers.ConsoleClientStart)
            rc = managers.ConsoleClientStart(servers);
        else
        {
            ConsoleWriteError("The console manager is not part of this build.\n");
            rc = 1;
        }
        break;
    default:
        if (managers.ConsoleClientGUIStart)
            rc = managers.ConsoleClientGUIStart(servers, cmd);
        else
        {
            ConsoleWriteError("The GUI manager is not part of this build.\n");
            rc = 1;
        }
        break;
    }
    return rc;
}

int RunConsoleServer(const TPZQCommandLine& cmd, THostedServerFactory factory)
{
    InitConsole(false);
    ConsoleWrite("ZUV Server (Console Mode)\n");
    // Stays 1 unless Load returns true, so a plain failure and an exception both end in a failing
    // exit code.
    int rc = 1;
    {
        // The inner block ends the servers' life before the last message, so "Shutdown." is
        // printed once their destructor has run.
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
    // Tested before the check for unknown options, so --help beside a misspelt option still prints
    // the text and returns 0.
    if (cmd.GetOption("h", "help"))
    {
        ConsoleWrite(Usage);
        return 0;
    }
    if (const std::string unknown = UnknownOption(args); !unknown.empty())
    {
        ConsoleWriteError("zuvserver: unknown option " + unknown + "\n" + Usage);
        // 2 stands for a mistake on the command line, apart from the 1 used for a run that could
        // not be done.
        return 2;
    }
    if (cmd.GetOption("v", "version"))
        return RunMode(0, cmd, std::move(factory));
    if (cmd.GetOption("u", "update"))
        return RunMode(1, cmd, std::move(factory));
    // --gui counts only together with --manage. Alone it is a known key but picks no mode, so the
    // run goes on to the service manager test below.
    if (cmd.GetOption("m", "manage"))
        return RunMode(cmd.GetOption("g", "gui") ? 3 : 2, cmd, std::move(factory), managers);
    if (cmd.GetOption("c", "console"))
        return RunConsoleServer(cmd, std::move(factory));
    if (!IsStartedByServiceManager())
    {
        // Started by hand: say how the service is started on this system instead.
        ConsoleWrite("ZUV Server runs as a systemd service: start it with\n"
                     "  systemctl start ZUVServerService\n"
                     "or run it in this console with --console.\n\n" +
                     std::string(Usage));
        return 1;
    }
    SetHasConsole(false);
    TZUVServerService service(HostOptions(cmd), std::move(factory));
    return service.Run();
}

} // namespace zuv
