#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/server/serverlib/ServerParser.h"
#include "xqjserver/server/serverlib/VirtualServer.h"

namespace xqj
{

// The login: "clientinitiv" and "clientinit", the two commands a sender without client id may send.
void ServerParser::registerLoginCommands()
{
    registerCommand("clientinitiv", &ServerParser::handleClientInitIv);
    registerCommand("clientinit", &ServerParser::handleClientInit);
}

ErrorCode ServerParser::handleClientInitIv(ParamParser& params, IncomingPacket& packet,
                                           PacketHandler& handler, uint64_t serverID)
{
    const auto server = findServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    // A logged-in client has its keys: a repeat is ignored before anything is read.
    if (packet.getClientID() != 0)
        return ERROR_ok;
    size_t hint = 0;
    const std::string alpha = params.findValue("alpha", hint);
    if (const ErrorCode error = params.getLastError())
        return error;
    const std::string omega = params.findValue("omega", hint);
    if (const ErrorCode error = params.getLastError())
        return error;
    // A failed exchange is not answered: the client learns of it by the silence.
    (void)server->clientInitIv(alpha, omega, packet.getEndpoint(), packet.getConnection(), handler);
    return ERROR_ok;
}

ErrorCode ServerParser::handleClientInit(ParamParser& params, IncomingPacket& packet, PacketHandler& handler,
                                         uint64_t serverID)
{
    const auto server = findServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    // Refused before anything changes: the connection has its client id already.
    if (packet.getClientID() != 0)
        return ERROR_currently_not_possible;
    return server->clientInit(params, packet.getEndpoint(), packet.getConnection(), handler);
}

} // namespace xqj
