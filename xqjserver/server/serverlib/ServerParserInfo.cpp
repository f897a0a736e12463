// The commands of text messages, connection information and the server's properties.

#include "xqjserver/server/serverlib/ServerParser.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/EndpointKey.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"

namespace xqj
{

namespace
{

ErrorCode handleSendTextMessage(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                                PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    size_t hint = 0;
    // Read at 32 bits so that the range can be tested further down: 65537 cut to 16 bits would be
    // 1, the mode that needs a target, but goes on as 0.
    const uint32_t targetMode = params.findUInt("targetmode", hint);
    if (const ErrorCode error = params.getLastError())
        return error;
    const std::string message = params.findValue("msg", hint);
    if (const ErrorCode error = params.getLastError())
        return error;
    uint16_t target = 0;
    // Only mode 1 needs a target. In the other modes a "target" in the command is not read, so
    // even a malformed one causes no error, and 0 is passed.
    if (targetMode == 1)
    {
        target = params.findUInt16("target", hint);
        if (const ErrorCode error = params.getLastError())
            return error;
    }
    // A mode beyond 16 bits is no mode at all; it must not wrap onto a valid one.
    const uint16_t mode = targetMode > UINT16_MAX ? 0 : static_cast<uint16_t>(targetMode);
    return server->sendTextMessage(message, mode, target, packet.getClientID());
}

ErrorCode handleGetConnectionInfo(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                                  PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    const uint16_t target = params.getUInt16("clid");
    if (const ErrorCode error = params.getLastError())
        return error;
    // The last argument tells whether another client is asked about: client 5 passes false for 5
    // and true for 9.
    return server->getConnectionInfo(packet.getClientID(), target, target != packet.getClientID());
}

// The packet handler takes the values first, and the server is told only if that succeeded; the
// other order would announce values that may still be refused.
ErrorCode handleSetConnectionInfo(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                                  PacketHandler& handler, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    if (const ErrorCode error = handler.setConnectionInfo(packet.getClientID(), params))
        return error;
    (void)server->setConnectionInfo(packet.getClientID());
    // Returned whatever the server call gave, since its result is dropped. Success has its own
    // code here, not ERROR_ok.
    return ERROR_ok_answer_on_request;
}

ErrorCode handleConnectionInfoAutoUpdate(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                                         PacketHandler& handler, uint64_t serverID)
{
    // Only the server's existence matters: the report itself goes to the connection code and not
    // to the server.
    if (!parser.getManager().getServer(serverID))
        return ERROR_server_invalid_id;
    // A report whose sender has no connection any more is dropped without an error and before its
    // parameters are read.
    if (!handler.getConnection(packet.getClientID(), EndpointKey{}))
        return ERROR_ok;
    // A static call: the connection found above is only a condition and is not handed over.
    return Connection::setServerToClientPacketLoss(params);
}

// Reads no parameters: the sender's id is all the server gets, so a client can ask only on its own
// behalf.
ErrorCode handleServerGetVariables(ServerParser& parser, ParamParser&, IncomingPacket& packet, PacketHandler&,
                                   uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    return server ? server->serverGetVariables(packet.getClientID()) : ERROR_server_invalid_id;
}

ErrorCode handleServerRequestConnectionInfo(ServerParser& parser, ParamParser&, IncomingPacket& packet,
                                            PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    // An unknown server is answered here, since there is no object to pass the request to.
    return server ? server->serverRequestConnectionInfo(packet.getClientID()) : ERROR_server_invalid_id;
}

} // namespace

// The handlers are free functions without state of their own. They reach the server through the
// parser's manager by id at each call, so a server that has gone gives ERROR_server_invalid_id and
// no stale pointer.
void ServerParser::registerInfoCommands()
{
    registerCommand("sendtextmessage", &handleSendTextMessage);
    registerCommand("getconnectioninfo", &handleGetConnectionInfo);
    registerCommand("setconnectioninfo", &handleSetConnectionInfo);
    registerCommand("connectioninfoautoupdate", &handleConnectionInfoAutoUpdate);
    registerCommand("servergetvariables", &handleServerGetVariables);
    registerCommand("serverrequestconnectioninfo", &handleServerRequestConnectionInfo);
}

} // namespace xqj
