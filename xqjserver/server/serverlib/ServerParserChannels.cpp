// The channel commands: create, edit, move, delete, description and subscriptions.

#include "xqjserver/server/serverlib/ServerParser.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"

#include <vector>

namespace xqj
{

namespace
{

// "cid" of every group, zero included; the first reader error ends it.
ErrorCode readChannelIDs(ParamParser& params, std::vector<uint64_t>& ids)
{
    ParamParserList groups(params);
    while (ParamParser* group = groups.next())
    {
        // The value enters the list before its read is checked, so after an error the last entry
        // cannot be relied on; both callers return without using the list.
        ids.push_back(group->getUInt64("cid"));
        if (const ErrorCode error = group->getLastError())
            return error;
    }
    return ERROR_ok;
}

// A free function called through the command table, with the parser as its first argument. It
// reaches the server through getManager(), since findServer is private to the class.
ErrorCode handleChannelCreate(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                              PacketHandler&, uint64_t serverID)
{
    // Held for the whole call, so the server outlives the operation even if the manager drops it
    // meanwhile.
    const auto server = parser.getManager().getServer(serverID);
    // The dispatcher's budget, permission and fan-out checks all let a command pass when its
    // server is not found, so the sender gets its answer from here.
    if (!server)
        return ERROR_server_invalid_id;
    // Without "cpid" the creation goes on with parent 0; a "cpid" that is present but does not
    // read ends the command instead.
    uint64_t parent = 0;
    if (params.hasKey("cpid"))
    {
        size_t hint = 0;
        parent = params.findUInt64("cpid", hint);
        if (const ErrorCode error = params.getLastError())
            return error;
    }
    uint64_t created = 0; // the sender learns it from the notification
    return server->channelCreate(parent, params.getParamString(), packet.getClientID(), created);
}

// Reads only the channel and the split flag itself; the server gets the whole parameter text for
// the rest of the edit.
ErrorCode handleChannelEdit(ServerParser& parser, ParamParser& params, IncomingPacket& packet, PacketHandler&,
                            uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    const uint64_t channelID = params.getUInt64("cid");
    if (const ErrorCode error = params.getLastError())
        return error;
    // Absent means 0, and any other value counts as set: split=2 and split=1 both pass true.
    int32_t split = 0;
    if (params.hasKey("split"))
    {
        split = params.getInt("split");
        if (const ErrorCode error = params.getLastError())
            return error;
    }
    return server->channelEdit(channelID, params.getParamString(), packet.getClientID(), split != 0);
}

// Each parameter is checked before the next one is read, so the sender is answered with the code
// of the first that fails, in the order cid, cpid, order.
ErrorCode handleChannelMove(ServerParser& parser, ParamParser& params, IncomingPacket& packet, PacketHandler&,
                            uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    size_t hint = 0;
    const uint64_t channelID = params.findUInt64("cid", hint);
    if (const ErrorCode error = params.getLastError())
        return error;
    const uint64_t parent = params.findUInt64("cpid", hint);
    if (const ErrorCode error = params.getLastError())
        return error;
    // A move that names no order is passed on with 0, the same as one that says order=0.
    uint64_t order = 0;
    if (params.hasKey("order"))
    {
        order = params.findUInt64("order", hint);
        if (const ErrorCode error = params.getLastError())
            return error;
    }
    return server->channelMove(channelID, parent, order, packet.getClientID());
}

ErrorCode handleChannelDelete(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                              PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    size_t hint = 0;
    // admitsFanOut may already have converted "cid" loosely, just to count the notices of the
    // channel's tree. This read decides which channel is deleted, and its failure ends the
    // command.
    const uint64_t channelID = params.findUInt64("cid", hint);
    if (const ErrorCode error = params.getLastError())
        return error;
    uint16_t force = 0;
    if (params.hasKey("force"))
    {
        force = params.findUInt16("force", hint);
        if (const ErrorCode error = params.getLastError())
            return error;
    }
    return server->channelDelete(channelID, packet.getClientID(), force != 0);
}

ErrorCode handleChannelGetDescription(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                                      PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    const uint64_t channelID = params.getUInt64("cid");
    if (const ErrorCode error = params.getLastError())
        return error;
    return server->channelGetDescription(packet.getClientID(), channelID);
}

// All ids are read before the server is asked for anything. With groups 3, 4 and an unreadable
// third, the error is returned and neither 3 nor 4 is subscribed.
ErrorCode handleChannelSubscribe(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                                 PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    std::vector<uint64_t> ids;
    if (const ErrorCode error = readChannelIDs(params, ids))
        return error;
    return server->channelSubscribe(packet.getClientID(), ids);
}

// As with subscribing, one unreadable group leaves every subscription as it was.
ErrorCode handleChannelUnsubscribe(ServerParser& parser, ParamParser& params, IncomingPacket& packet,
                                   PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    std::vector<uint64_t> ids;
    if (const ErrorCode error = readChannelIDs(params, ids))
        return error;
    return server->channelUnsubscribe(packet.getClientID(), ids);
}

// Parameters in the text are ignored, so none can make this command fail.
ErrorCode handleChannelSubscribeAll(ServerParser& parser, ParamParser&, IncomingPacket& packet,
                                    PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    return server ? server->channelSubscribeAll(packet.getClientID()) : ERROR_server_invalid_id;
}

ErrorCode handleChannelUnsubscribeAll(ServerParser& parser, ParamParser&, IncomingPacket& packet,
                                      PacketHandler&, uint64_t serverID)
{
    const auto server = parser.getManager().getServer(serverID);
    return server ? server->channelUnsubscribeAll(packet.getClientID()) : ERROR_server_invalid_id;
}

// Whether a client's channel change is refused for its permissions, read as its handler reads
// it; one whose parameters do not read is left to its handler to answer.
template <VirtualServer::ChannelChange change>
bool refusesChannelChange(ServerParser& parser, ParamParser& params, const IncomingPacket& packet,
                          uint64_t serverID)
{
    using Change = VirtualServer::ChannelChange;
    const auto server = parser.getManager().getServer(serverID);
    // False means only that no refusal is known here: the command goes on to its handler, which
    // finds the server missing and answers that.
    if (!server)
        return false;
    uint64_t channelID = 0;
    uint64_t parent = 0;
    size_t hint = 0;
    if (change != Change::Create)
    {
        if (!params.hasKey("cid"))
            return false;
        // The reader matches the one in the corresponding handler, getUInt64 for an edit and
        // findUInt64 for a move or deletion. If one side changes, the check could judge another
        // channel than the command acts on.
        channelID = change == Change::Edit ? params.getUInt64("cid") : params.findUInt64("cid", hint);
        if (params.getLastError() != ERROR_ok)
            return false;
    }
    if (change == Change::Create || change == Change::Move)
    {
        if (params.hasKey("cpid"))
        {
            parent = params.findUInt64("cpid", hint);
            if (params.getLastError() != ERROR_ok)
                return false;
        }
        else if (change == Change::Move)
        {
            // A creation may leave out "cpid" and is judged with parent 0, as its handler runs it;
            // a move needs one, so its handler gives the answer.
            return false;
        }
    }
    // "order", "split" and "force" are not read separately here, so a move that is refused for
    // permissions and also has an unreadable order is answered with the permission error.
    return server->refusesChannelChange(packet.getClientID(), change, channelID, parent,
                                        params.getParamString());
}

} // namespace

void ServerParser::registerChannelCommands()
{
    registerCommand("channelcreate", &handleChannelCreate);
    registerCommand("channeledit", &handleChannelEdit);
    registerCommand("channelmove", &handleChannelMove);
    registerCommand("channeldelete", &handleChannelDelete);
    // This name and the four subscription names below also stand in answersOnlyTheSender, which
    // makes them cost one point and reserve no fan-out. Renaming one here alone would have it
    // charged by its size and held to the send queues.
    registerCommand("channelgetdescription", &handleChannelGetDescription);
    registerCommand("channelsubscribe", &handleChannelSubscribe);
    registerCommand("channelsubscribeall", &handleChannelSubscribeAll);
    registerCommand("channelunsubscribe", &handleChannelUnsubscribe);
    registerCommand("channelunsubscribeall", &handleChannelUnsubscribeAll);
    using Change = VirtualServer::ChannelChange;
    // A check is not told which command it judges, so each change gets its own instance of the
    // template. The name must equal the registered command's: under another name the check is
    // never consulted, and a refusal comes only once the handler runs, after room was made.
    registerPermissionCheck("channelcreate", &refusesChannelChange<Change::Create>);
    registerPermissionCheck("channeledit", &refusesChannelChange<Change::Edit>);
    registerPermissionCheck("channelmove", &refusesChannelChange<Change::Move>);
    registerPermissionCheck("channeldelete", &refusesChannelChange<Change::Delete>);
}

} // namespace xqj
