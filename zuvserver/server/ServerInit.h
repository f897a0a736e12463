#pragma once

#include "zuvserver/server/HostedServer.h"

#include <string>
#include <vector>

namespace zuv {

class TPZQCommandLine;

// The program body: picks the run mode from the command line (version, update,
// manage, console, else the service) and returns the process's exit code.
int ServerMain(const std::vector<std::string>& args, THostedServerFactory factory);

// Run modes of the managers' family: 0 version, 1 update check, 2 console manager,
// 3 GUI manager.
int RunMode(int mode, const TPZQCommandLine& cmd, THostedServerFactory factory);
// The game servers in a console until Enter, end-of-file or a stop signal.
int RunConsoleServer(const TPZQCommandLine& cmd, THostedServerFactory factory);

} // namespace zuv
