#pragma once

#include "zuvserver/server/HostedServer.h"

#include <functional>
#include <string>
#include <vector>

namespace zuv
{

class TPZQCommandLine;
class TZUVServers;

// The managers' entry points, handed in by the program: the manager library builds on
// this one, never the reverse. Each returns the process's exit code.
struct TManagerEntryPoints
{
    std::function<int(TZUVServers& servers)> ConsoleClientStart;
    // The window; it reads "winstart", "elevate" and "shutdown" itself.
    std::function<int(TZUVServers& servers, const TPZQCommandLine& cmd)> ConsoleClientGUIStart;
};

// The program body: picks the run mode from the command line (version, update,
// manage, console, else the service) and returns the process's exit code.
int ServerMain(const std::vector<std::string>& args, THostedServerFactory factory,
               TManagerEntryPoints managers = {});

// Run modes of the managers' family: 0 version, 1 update check, 2 console manager,
// 3 GUI manager.
int RunMode(int mode, const TPZQCommandLine& cmd, THostedServerFactory factory,
            const TManagerEntryPoints& managers = {});
// The game servers in a console until Enter, end-of-file or a stop signal.
int RunConsoleServer(const TPZQCommandLine& cmd, THostedServerFactory factory);

} // namespace zuv
