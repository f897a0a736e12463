/*
 * Hands the arguments without the program name, the game server factory and the two manager start
 * functions to ServerMain, whose result is the exit code.
 */
#include "zuvserver/manager/ManagerWindowMain.h"
#include "zuvserver/manager/ZUVConsoleClient.h"
#include "zuvserver/server/GameServerFactory.h"
#include "zuvserver/server/ServerInit.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    zuv::TManagerEntryPoints managers;
    managers.ConsoleClientStart = zuv::ConsoleClientStart;
    managers.ConsoleClientGUIStart = zuv::ConsoleClientGUIStart;
    return zuv::ServerMain(args, zuv::MakeGameServerFactory(), managers);
}
