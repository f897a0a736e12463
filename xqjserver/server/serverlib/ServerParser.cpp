#include "xqjserver/server/serverlib/ServerParser.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/ParamText.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/VirtualServerState.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace xqj
{

namespace
{

// Whether the command moves its sender to another channel: a move, or a kick from its channel (a
// kick from the server, reason 5, is a leave). A client moves no one else: a move or kick that
// names another client is refused for its permissions first.
bool movesSender(const std::string& name, ParamParser& params)
{
    return name == "clientmove" ||
           (name == "clientkick" && !(params.hasKey("reasonid") && params.getValue("reasonid") == "5"));
}

} // namespace

ServerParser::ServerParser(VirtualServerManager& manager) : m_pManager(manager)
{
    registerTransportCommands();
    registerLoginCommands();
    registerVoiceCommands();
    registerClientCommands();
    registerChannelCommands();
    registerInfoCommands();
}

ServerParser::~ServerParser() = default;

void ServerParser::registerCommand(const std::string& name, CommandHandler handler)
{
    m_CommandMap[name] = std::move(handler);
}

void ServerParser::registerPermissionCheck(const std::string& name, PermissionCheck check)
{
    m_PermissionChecks[name] = std::move(check);
}

std::vector<std::string> ServerParser::permissionCheckedCommands() const
{
    std::vector<std::string> names;
    for (const auto& [name, check] : m_PermissionChecks)
        names.push_back(name);
    return names;
}

void ServerParser::setCommandHandlerForTest(const std::string& name, CommandHandler handler)
{
    registerCommand(name, std::move(handler));
}

std::shared_ptr<VirtualServer> ServerParser::findServer(uint64_t serverID) const
{
    return m_pManager.getServer(serverID);
}

bool ServerParser::acceptsConnection(const EndpointKey&, int32_t, uint64_t serverID)
{
    return getVirtualServerState(serverID) == VirtualServerState_Running;
}

bool ServerParser::admitsOpening(const EndpointKey& endpoint, size_t heldPlaces, uint64_t serverID)
{
    const auto server = findServer(serverID);
    return server && server->admitOpening(endpoint, heldPlaces);
}

void ServerParser::openingRefused(const EndpointKey&, uint64_t serverID)
{
    if (const auto server = findServer(serverID))
        server->refuseAdmittedOpening();
}

void ServerParser::handleVoice(std::unique_ptr<IncomingPacket> packet, PacketHandler*, uint64_t serverID,
                               bool)
{
    // No command parsing on this path: one look-up, then the routing.
    if (const auto server = findServer(serverID))
        server->relayVoice(*packet);
}

void ServerParser::handleVoiceWhisper(std::unique_ptr<IncomingPacket> packet, PacketHandler*,
                                      uint64_t serverID, bool)
{
    if (const auto server = findServer(serverID))
        server->relayWhisperVoice(*packet);
}

void ServerParser::handleCommand(std::unique_ptr<IncomingPacket> packet, PacketHandler* handler,
                                 uint64_t serverID, bool answerAlways)
{
    if (packet->isTooLong())
    {
        // A split command longer than the transport can reassemble: refused whole.
        sendError(packet->getClientID(), serverID, packet->getEndpoint(), packet->getSocketID(),
                  ERROR_parameter_invalid_size, *handler, {}, false);
        return;
    }
    const std::string_view text = packet->getCommandView();
    bool acceptable = false;
    ParamParser params(text, acceptable);
    if (acceptable && params.getParamCount() == 0)
        return;
    // A text with a NUL is refused, but answered as the command it names: the part before the
    // NUL gives the name that the size and sender rules go by.
    std::string name;
    if (acceptable)
    {
        name = params.getParamAt(0);
    }
    else
    {
        bool ignored = false;
        const ParamParser head(text.substr(0, text.find('\0')), ignored);
        if (head.getParamCount() != 0)
            name = head.getParamAt(0);
    }
    const uint16_t clientID = packet->getClientID();

    if (packet->getPacketSize() > MAX_COMMAND_PACKET_SIZE && name != "serversnapshotdeploy" &&
        name != "channeledit" && name.find("addperm") == std::string::npos &&
        name.find("delperm") == std::string::npos)
    {
        sendError(clientID, serverID, packet->getEndpoint(), packet->getSocketID(),
                  ERROR_parameter_invalid_size, *handler, {}, false);
        return;
    }

    // A sender without a client id may only log in.
    if (clientID == 0 && handler->isServerRole() && name != "clientinit" && name != "clientinitiv")
        return;

    ErrorCode code = ERROR_ok;
    std::string returnCode;
    const auto entry = acceptable ? m_CommandMap.find(name) : m_CommandMap.end();
    // A leave is carried out whatever the budget: refused, the others would learn of it only
    // when its connection times out, as a lost one.
    const bool leave = acceptable && name == "clientdisconnect";
    FanOutReservation fanOut; // while the command runs
    // The budget first, then whether the command is one at all and may run for its sender: only
    // such a command has room made for what it sends, and a refusal for the send queues costs its
    // points too.
    const auto keepReturnCode = [&]
    {
        if (acceptable && params.hasKey("return_code"))
            returnCode = params.getValue("return_code");
    };
    if (!leave && !takesCommandTurn(*packet, *handler, serverID, name, entry != m_CommandMap.end()))
    {
        code = ERROR_client_is_flooding;
        keepReturnCode();
    }
    else if (!acceptable)
    {
        code = ERROR_parameter_invalid;
    }
    else if (entry == m_CommandMap.end())
    {
        code = ERROR_command_not_found;
    }
    else if (refusedForPermission(params, *packet, *handler, serverID, name))
    {
        code = ERROR_permissions_client_insufficient;
        keepReturnCode();
    }
    else if (!leave && !admitsFanOut(*packet, params, *handler, serverID, name, fanOut))
    {
        code = ERROR_client_is_flooding;
        keepReturnCode();
    }
    else
    {
        const VirtualServer::CommandSenderScope sender(clientID);
        code = entry->second(*this, params, *packet, *handler, serverID);
        keepReturnCode();
    }
    sendError(clientID, serverID, packet->getEndpoint(), packet->getSocketID(), code, *handler, returnCode,
              answerAlways);
}

bool ServerParser::answersOnlyTheSender(const std::string& name)
{
    // Questions, and settings of the sender's own view: what they send goes to the sender alone,
    // as the answer to its own command.
    static const std::set<std::string> kOwn{
        "channelgetdescription", "clientgetvariables",  "servergetvariables",    "setconnectioninfo",
        "connectioninfoautoupdate", "serverrequestconnectioninfo", "channelsubscribe", "channelsubscribeall",
        "channelunsubscribe",    "channelunsubscribeall", "clientmute",          "clientunmute",
        "setwhisperlist"};
    return kOwn.count(name) != 0;
}

uint32_t ServerParser::commandPoints(const std::string& name, std::string_view command)
{
    if (answersOnlyTheSender(name))
        return 1;
    const uint64_t least = name == "sendtextmessage" ? TEXT_FLOOR_POINTS : 1;
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(reescapedSize(command) / COMMAND_POINT_BYTES, least, UINT32_MAX));
}

bool ServerParser::takesCommandTurn(const IncomingPacket& packet, PacketHandler& handler, uint64_t serverID,
                                    const std::string& name, bool known)
{
    // The commands the transport makes up, and those of senders not logged in (their login is
    // limited by the key exchange's own rates), are not counted.
    const uint16_t clientID = packet.getClientID();
    if (clientID == 0 || packet.isInternalCommand() || !handler.isServerRole())
        return true;
    const auto connection = handler.getConnection(clientID, packet.getEndpoint());
    const auto server = connection ? findServer(serverID) : nullptr;
    if (!server)
        return true;
    // What is no command sends nothing but its answer: it costs a point.
    const uint32_t points = known ? commandPoints(name, packet.getCommandView()) : 1;
    return server->takeCommandTurn(clientID, *connection, points);
}

bool ServerParser::refusedForPermission(ParamParser& params, const IncomingPacket& packet,
                                        PacketHandler& handler, uint64_t serverID, const std::string& name)
{
    if (packet.getClientID() == 0 || packet.isInternalCommand() || !handler.isServerRole())
        return false;
    const auto check = m_PermissionChecks.find(name);
    return check != m_PermissionChecks.end() && check->second(*this, params, packet, serverID);
}

bool ServerParser::admitsFanOut(const IncomingPacket& packet, ParamParser& params, PacketHandler& handler,
                                uint64_t serverID, const std::string& name, FanOutReservation& reservation)
{
    const uint16_t clientID = packet.getClientID();
    if (clientID == 0 || packet.isInternalCommand() || !handler.isServerRole() || answersOnlyTheSender(name))
        return true;
    const auto connection = handler.getConnection(clientID, packet.getEndpoint());
    const auto server = connection ? findServer(serverID) : nullptr;
    if (!server)
        return true;
    const std::string_view command = packet.getCommandView();
    // The notice of a client's move of itself tells those that did not see the channel it left its
    // whole view: the move is counted as that notice, ordinary or not as an update of the view is.
    const uint64_t view = movesSender(name, params) ? server->clientViewBytes(clientID) : 0;
    const bool ordinary = escapedSizeBound(command) + view <= SendQueuePolicy::ORDINARY_COMMAND_BYTES;
    // Refused before it runs when what it may send does not fit: a text to one client is that
    // client's share; a channel's deletion tells every client of each channel of its tree; the
    // rest may reach every client of the server.
    const bool toOne = name == "getconnectioninfo" || (name == "sendtextmessage" && params.hasKey("targetmode") &&
                                                       params.getValue("targetmode") == "1");
    uint64_t notices = 1;
    if (name == "channeldelete" && params.hasKey("cid"))
    {
        const uint64_t channelID = std::strtoull(params.getValue("cid").c_str(), nullptr, 10);
        notices = std::max<uint64_t>(1, server->channelTreeSize(channelID));
    }
    const uint64_t readers = toOne ? 1 : handler.getAcceptedCount();
    const uint64_t fanOut = notices * SendQueuePolicy::commandFanOut(command, readers, view);
    if (handler.makeRoomFor(fanOut, !ordinary, reservation))
        return true;
    server->noteCommandHeldBack(clientID);
    return false;
}

void ServerParser::sendError(uint16_t clientID, uint64_t serverID, const EndpointKey& endpoint,
                             int32_t socketID, ErrorCode code, PacketHandler& handler,
                             const std::string& returnCode, bool answerAlways)
{
    if (code == ERROR_ok_no_answer)
        return;
    if ((code == ERROR_ok || code == ERROR_ok_answer_on_request) && returnCode.empty() && !answerAlways)
        return;

    ParamBuilder answer = makeCommand("error");
    answer.addUInt("id", code);
    answer.addString("msg", errorCodeToString(code));
    if (!returnCode.empty())
        answer.addString("return_code", returnCode);

    std::unique_ptr<OutgoingResendingPacket> packet;
    if (clientID != 0)
    {
        packet = std::make_unique<OutgoingResendingPacket>(answer.toString(), clientID);
        packet->setOwnAnswer();
    }
    else
    {
        // The last word to a sender that never logged in: its connection ends with it.
        packet = std::make_unique<OutgoingResendingPacket>(answer.toString(), endpoint);
        packet->setClosesConnection();
    }
    packet->setSocketID(socketID);
    (void)serverID; // the handler is the server's own: it knows the id
    handler.sendPacket(std::move(packet));
}

// ---------------------------------------------------------------------------------------------
// The commands the packet handler makes up. They are never answered: the server may be gone,
// and the connection they speak of is.

void ServerParser::registerTransportCommands()
{
    registerCommand("dummy_connectionlost", &ServerParser::handleConnectionLost);
    registerCommand("dummy_connectfailed", &ServerParser::handleConnectFailed);
    registerCommand("dummy_newip", &ServerParser::handleNewIp);
}

ErrorCode ServerParser::handleConnectionLost(ParamParser&, IncomingPacket& packet, PacketHandler&,
                                             uint64_t serverID)
{
    if (const auto server = findServer(serverID))
        server->connectionLost(packet.getClientID());
    return ERROR_ok;
}

ErrorCode ServerParser::handleConnectFailed(ParamParser&, IncomingPacket&, PacketHandler&, uint64_t)
{
    return ERROR_ok;
}

ErrorCode ServerParser::handleNewIp(ParamParser&, IncomingPacket&, PacketHandler&, uint64_t)
{
    return ERROR_ok;
}

uint16_t stringToUInt16(const std::string& text, bool& failed)
{
    // The same formatted read as the parameter parser's 16-bit readers.
    return static_cast<uint16_t>(readBoundedUnsigned(text, UINT16_MAX, failed));
}

} // namespace xqj
