// The client commands: moves, mutes, kicks, leaving, updates and reads of another client.

#include "xqjserver/server/serverlib/ServerParser.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/Utf8Helpers.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"

#include <vector>

namespace xqj
{

namespace
{

// A move passes 0 with an empty text, a kick picks its scope by 4 or 5, and a leave is always
// reduced to 0 or 8.
constexpr uint16_t REASON_NONE = 0;
constexpr uint16_t REASON_KICKED_FROM_CHANNEL = 4;
constexpr uint16_t REASON_KICKED_FROM_SERVER = 5;
constexpr uint16_t REASON_CLIENTDISCONNECT = 8;
// Counted in characters, not bytes: a leave text within 80 bytes cannot hold more characters than
// that and is kept uncut.
constexpr size_t kMaxLeaveMessageCharacters = 80;

// "clid" of every group, in group order; the first reader error ends it.
ErrorCode readClientIDs(ParamParser& params, std::vector<uint16_t>& ids, bool keepZero)
{
    // Makes its own list over the groups, so the walk starts at the first group even after
    // readKick has taken that group from another list.
    ParamParserList groups(params);
    while (ParamParser* group = groups.next())
    {
        const uint16_t id = group->getUInt16("clid");
        // Tested before the id is kept, so a value that failed to read never enters the list. Ids
        // of earlier groups stay in it, so a caller must drop the list on an error.
        if (const ErrorCode error = group->getLastError())
            return error;
        // With the ids 0, 5 and 5 the list becomes 5, 5, or 0, 5, 5 when keepZero is set;
        // duplicates are kept either way.
        if (id != 0 || keepZero)
            ids.push_back(id);
    }
    return ERROR_ok;
}

// Reads the channel first, then the password, then the clients, and the first reader error is the
// answer. The server is called once with the complete list, so an unreadable id in a late group
// moves nobody.
ErrorCode handleClientMove(ServerParser& parser, ParamParser& params, IncomingPacket& packet, PacketHandler&,
                           uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    size_t hint = 0;
    const uint64_t channelID = params.findUInt64("cid", hint);
    if (const ErrorCode error = params.getLastError())
        return error;
    std::string password;
    // The password is optional: without the key it stays empty and the move still goes to the
    // server.
    if (params.hasKey("cpw"))
        password = params.findValue("cpw", hint);
    std::vector<uint16_t> ids;
    if (const ErrorCode error = readClientIDs(params, ids, false))
        return error;
    const uint16_t sender = packet.getClientID();
    // Naming only oneself is the same as naming nobody: from client 7, the list {7} goes on empty,
    // while {7, 9} goes on unchanged.
    if (ids.size() == 1 && ids.front() == sender)
        ids.clear();
    return server->clientMove(sender, channelID, password, ids, REASON_NONE, "");
}

// "clientmute" and "clientunmute": the same list of clients, read alike, for op.
template <ErrorCode (VirtualServer::*op)(uint16_t, const std::vector<uint16_t>&)>
ErrorCode handleClientMuting(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                             PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    std::vector<uint16_t> ids;
    if (const ErrorCode error = readClientIDs(params, ids, false))
        return error;
    // The method is fixed at registration, so each command gets its own instance of this handler
    // and needs no branch on its name here. An empty list is passed on as well.
    return ((*server).*op)(packet.getClientID(), ids);
}

// A client leaves without a reason (0) or with its own (8). Any other reason counts as 8: a
// leave is never refused, and a client cannot show the others it was kicked or lost.
ErrorCode handleClientDisconnect(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                                 PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    uint16_t reason = REASON_NONE;
    size_t hint = 0;
    if (params.hasKeyFrom("reasonid", hint))
    {
        bool failed = false;
        // Converted outside the parser's own number readers, so text that is no number only raises
        // the local flag: "abc" gives 8, as does "5", and just a readable 0 or a missing key
        // leaves 0.
        const uint16_t value = stringToUInt16(params.getValue("reasonid"), failed);
        reason = !failed && value == REASON_NONE ? REASON_NONE : REASON_CLIENTDISCONNECT;
    }
    std::string message;
    // A leave with reason 0 drops its text, even if the client sent one.
    if (reason == REASON_CLIENTDISCONNECT && params.hasKey("reasonmsg"))
    {
        size_t from = 0;
        message = params.findValue("reasonmsg", from);
        if (message.size() > kMaxLeaveMessageCharacters)
            message = utf8Substr(message, kMaxLeaveMessageCharacters);
    }
    // Built anew from the shortened text, so no other key of the client's command travels on with
    // the reason.
    ParamBuilder reasonParams;
    reasonParams.addString("reasonmsg", message);
    return server->clientDisconnect(reason, reasonParams.toString(), packet.getClientID());
}

ErrorCode handleClientUpdate(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                             PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    // The parameter text goes on whole and unread, together with the sender's id, so a client
    // names no target here.
    return server->clientUpdate(packet.getClientID(), params.getParamString(), false);
}

// A kick as its handler reads it: the reason and message of the first group, and every group's
// "clid", zero included; the first reader error ends it.
struct Kick
{
    // Kept at 32 bits so that 65540 is not cut down to 4 and taken for a channel kick. Without a
    // "reasonid" it stays 0, which is neither kick code, and the kick is answered with
    // ERROR_parameter_invalid.
    uint32_t reason = 0;
    std::string message;
    std::vector<uint16_t> ids;
};

// Shared by the kick's handler and its permission check, which keeps both judging the same reason
// and ids; a change to the reading belongs here and not in one of the two.
ErrorCode readKick(ParamParser& params, Kick& kick)
{
    ParamParserList groups(params);
    if (ParamParser* first = groups.next())
    {
        size_t hint = 0;
        if (first->hasKey("reasonid"))
        {
            kick.reason = first->findUInt("reasonid", hint);
            if (const ErrorCode error = first->getLastError())
                return error;
        }
        if (first->hasKey("reasonmsg"))
            kick.message = first->findValue("reasonmsg", hint);
    }
    // Starts over at the first group, since that one carries a "clid" beside the reason. Zeros are
    // kept, unlike in a move, and reach the server.
    return readClientIDs(params, kick.ids, true);
}

// The reason alone decides between leaving the channel and leaving the server. Reader errors come
// first: an unreadable "clid" is answered with its own error even if the reason is wrong too.
ErrorCode handleClientKick(ServerParser& parser, ParamParser& params, IncomingPacket& packet, PacketHandler&,
                           uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    Kick kick;
    if (const ErrorCode error = readKick(params, kick))
        return error;
    if (kick.reason == REASON_KICKED_FROM_CHANNEL)
        return server->clientKickFromChannel(packet.getClientID(), kick.ids, kick.message);
    if (kick.reason == REASON_KICKED_FROM_SERVER)
        return server->clientKickFromServer(packet.getClientID(), kick.ids, kick.message);
    return ERROR_parameter_invalid;
}

ErrorCode handleClientGetVariables(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                                   PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    const uint16_t target = params.getUInt16("clid");
    if (const ErrorCode error = params.getLastError())
        return error;
    return server->clientGetVariables(packet.getClientID(), target);
}

// Whether a client's move or kick names another client, read as its handler reads it; one whose
// parameters do not read is left to its handler to answer.
bool refusesClientMove(ServerParser& parser, ParamParser& params, const IncomingPacket& packet,
                       uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    // False means only that nothing is refused here; the handler then runs and gives the proper
    // error for an unknown server or a missing channel.
    if (!server || !params.hasKey("cid"))
        return false;
    // The value is not needed, only whether it reads: the error it may leave is tested below,
    // before the ids are read.
    size_t hint = 0;
    (void)params.findUInt64("cid", hint);
    std::vector<uint16_t> ids;
    return params.getLastError() == ERROR_ok && readClientIDs(params, ids, false) == ERROR_ok &&
           server->refusesClientList(packet.getClientID(), ids);
}

bool refusesClientKick(ServerParser& parser, ParamParser& params, const IncomingPacket& packet,
                       uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    Kick kick;
    // The order matters: the server is tested before it is used, and the kick is read before its
    // reason is judged. A kick with reason 8, say, is not refused here, so its handler answers
    // with ERROR_parameter_invalid.
    return server && readKick(params, kick) == ERROR_ok &&
           (kick.reason == REASON_KICKED_FROM_CHANNEL || kick.reason == REASON_KICKED_FROM_SERVER) &&
           server->refusesClientList(packet.getClientID(), kick.ids);
}

} // namespace

void ServerParser::registerClientCommands()
{
    registerCommand("clientmove", &handleClientMove);
    registerCommand("clientmute", &handleClientMuting<&VirtualServer::clientMute>);
    registerCommand("clientunmute", &handleClientMuting<&VirtualServer::clientUnmute>);
    registerCommand("clientdisconnect", &handleClientDisconnect);
    registerCommand("clientupdate", &handleClientUpdate);
    registerCommand("clientkick", &handleClientKick);
    registerCommand("clientgetvariables", &handleClientGetVariables);
    // Only the move and the kick have a check beside their handler. Both sides read the parameters
    // separately, so a change to how one reads must be made in the other too.
    registerPermissionCheck("clientmove", &refusesClientMove);
    registerPermissionCheck("clientkick", &refusesClientKick);
}

} // namespace xqj
