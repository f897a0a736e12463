/*
 * Turns a "setwhisperlist" command into a list of channel ids and a list of client ids by reading
 * both counts and then one id from each group, and hands the lists to the server only once all of
 * them have read.
 */
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/server/serverlib/ServerParser.h"
#include "xqjserver/server/serverlib/VirtualServer.h"

#include <vector>

namespace xqj
{

namespace
{

// Applied to each count before any id is read, so the loop runs at most 510 times and its 16-bit
// index cannot wrap.
constexpr uint16_t kMaxWhisperListEntries = 255;

} // namespace

// The whisper list: "setwhisperlist".
void ServerParser::registerVoiceCommands()
{
    registerCommand("setwhisperlist", &ServerParser::handleSetWhisperList);
}

ErrorCode ServerParser::handleSetWhisperList(ParamParser& params, IncomingPacket& packet, PacketHandler&,
                                             uint64_t serverID)
{
    const auto server = findServer(serverID);
    if (!server)
        return ERROR_server_invalid_id;
    const uint16_t target = params.getUInt16("clid");
    if (const ErrorCode error = params.getLastError())
        return error;
    const uint16_t channelCount = params.getUInt16("cidc");
    if (const ErrorCode error = params.getLastError())
        return error;
    const uint16_t clientCount = params.getUInt16("clidc");
    if (const ErrorCode error = params.getLastError())
        return error;
    if (channelCount > kMaxWhisperListEntries || clientCount > kMaxWhisperListEntries)
        return ERROR_parameter_invalid;

    // One id a group: the channels first, then the clients; the first group also holds the counts.
    ParamParserList groups(params);
    std::vector<uint64_t> channels;
    std::vector<uint16_t> clients;
    // With 2 channels and 1 client, groups 0 and 1 give channels and group 2 the client. Two zero
    // counts skip the loop and pass empty lists on.
    for (uint16_t i = 0; i < channelCount + clientCount; ++i)
    {
        ParamParser* group = groups.next();
        // Fewer groups than the counts promise refuse the whole command; groups beyond them are
        // not read.
        if (group == nullptr)
            return ERROR_parameter_invalid;
        if (i < channelCount)
            channels.push_back(group->getUInt64("id"));
        else
            clients.push_back(group->getUInt16("id"));
        if (const ErrorCode error = group->getLastError())
            return error;
    }
    return server->setWhisperList(packet.getClientID(), target, channels, clients);
}

} // namespace xqj
