#pragma once

#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/SCBody.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xqj
{

class FanOutReservation;
class IncomingPacket;
class PacketHandler;
class ParamParser;
class VirtualServer;
class VirtualServerManager;

// The library's one command dispatcher: every packet handler hands it the commands, voice and
// whispers of its virtual server. For each call it finds the server through the manager and
// holds it for the call's duration; commands go to their handler, which reads the parameters and
// runs one operation of the server, and the handler's code becomes the "error" answer.
//
// Entered at once by every UDP worker and by the timer thread; it has no lock, as its table is
// only read once the constructor has returned.
class ServerParser : public SCBody
{
public:
    // A command's handler: the parser of its text (token 0 is the name), the packet that carried
    // it (its client id is the sender and the invoker), the packet handler that received it and
    // the server id. Returns the code the dispatcher answers.
    using CommandHandler =
        std::function<ErrorCode(ServerParser&, ParamParser&, IncomingPacket&, PacketHandler&, uint64_t)>;

    // Whether a command would be refused for its sender's permissions as the server stands now
    // (the parameters that do not read are left to the command to answer).
    using PermissionCheck = std::function<bool(ServerParser&, ParamParser&, const IncomingPacket&, uint64_t)>;

    // Command packets above this size are refused, but for the few commands that carry much.
    static constexpr uint32_t MAX_COMMAND_PACKET_SIZE = 9000;

    explicit ServerParser(VirtualServerManager& manager);
    ~ServerParser() override;

    void handleVoiceWhisper(std::unique_ptr<IncomingPacket> packet, PacketHandler* handler, uint64_t serverID,
                            bool flag) override;
    void handleVoice(std::unique_ptr<IncomingPacket> packet, PacketHandler* handler, uint64_t serverID,
                     bool flag) override;
    void handleCommand(std::unique_ptr<IncomingPacket> packet, PacketHandler* handler, uint64_t serverID,
                       bool answerAlways) override;
    // True exactly while the server is running with its socket.
    [[nodiscard]] bool acceptsConnection(const EndpointKey& endpoint, int32_t socketID,
                                         uint64_t serverID) override;
    // The server's limits on new connections and their key exchanges (HandshakeLimiter).
    [[nodiscard]] bool admitsOpening(const EndpointKey& endpoint, size_t heldPlaces,
                                     uint64_t serverID) override;
    void openingRefused(const EndpointKey& endpoint, uint64_t serverID) override;

    // Adds or replaces an entry, for tests that stand in for an operation. Only before any
    // server is added: the table is read without a lock.
    void setCommandHandlerForTest(const std::string& name, CommandHandler handler);

    [[nodiscard]] VirtualServerManager& getManager() const { return m_pManager; }
    // What a known command costs of its sender's budget: a point for each whole
    // COMMAND_POINT_BYTES of its text as its notice escapes it (reescapedSize), one at least and a
    // text TEXT_FLOOR_POINTS at least, so that one sender puts into any reader's queue a block's
    // worth at once and then its rate. One that answers only its sender costs one.
    static constexpr uint64_t COMMAND_POINT_BYTES = 64;
    // A text costs as one of 320 bytes at least: at the default 150 points and 5 a second, one
    // sender's burst of 30 short texts (some 6 KB of notices in a reader's queue, not 150 of
    // them), then one a second. A chatter's text every 2 s, 300 characters (5 or 6 points) or,
    // every fifth, 1,024 (19), and a short one to the whole server every 30 s take 134 of the
    // 150 points that 30 s drain; a floor of 8 would refuse them.
    static constexpr uint32_t TEXT_FLOOR_POINTS = 5;
    [[nodiscard]] static uint32_t commandPoints(const std::string& name, std::string_view command);
    // The commands checked for their sender's permissions before room is made for what they send.
    [[nodiscard]] std::vector<std::string> permissionCheckedCommands() const;

private:
    // Whether the sender's command takes its points of its budget (VirtualServer::takeCommandTurn):
    // every command but a leave does, refused for the send queues later or not; commandPoints of
    // a known command, one of what is none.
    bool takesCommandTurn(const IncomingPacket& packet, PacketHandler& handler, uint64_t serverID,
                          const std::string& name, bool known);
    // Whether what a known command may send to others fits the send queues now (SendQueuePolicy,
    // rule 3); if so it runs with its fan-out reserved in `reservation`. One that answers
    // only its sender reserves none and is never refused for them.
    bool admitsFanOut(const IncomingPacket& packet, ParamParser& params, PacketHandler& handler,
                      uint64_t serverID, const std::string& name, FanOutReservation& reservation);
    [[nodiscard]] static bool answersOnlyTheSender(const std::string& name);
    // Whether a client's command is refused for its permissions before room is made for what it
    // would send; the command judges again as it runs, as the server may change in between.
    bool refusedForPermission(ParamParser& params, const IncomingPacket& packet, PacketHandler& handler,
                              uint64_t serverID, const std::string& name);
    void sendError(uint16_t clientID, uint64_t serverID, const EndpointKey& endpoint, int32_t socketID,
                   ErrorCode code, PacketHandler& handler, const std::string& returnCode, bool answerAlways);
    [[nodiscard]] std::shared_ptr<VirtualServer> findServer(uint64_t serverID) const;

    // The table, one group per kind of operation, each registered beside its handlers.
    void registerCommand(const std::string& name, CommandHandler handler);
    // For a command a client may be refused for its permissions.
    void registerPermissionCheck(const std::string& name, PermissionCheck check);
    void registerTransportCommands(); // the "dummy_" commands, ServerParser.cpp
    void registerLoginCommands();     // ServerParserLogin.cpp
    void registerVoiceCommands();     // ServerParserVoice.cpp
    void registerClientCommands();    // ServerParserClients.cpp
    void registerChannelCommands();   // ServerParserChannels.cpp
    void registerInfoCommands();      // ServerParserInfo.cpp: text, connection info, server

    // The commands the packet handler makes up.
    ErrorCode handleConnectionLost(ParamParser& params, IncomingPacket& packet, PacketHandler& handler,
                                   uint64_t serverID);
    ErrorCode handleConnectFailed(ParamParser& params, IncomingPacket& packet, PacketHandler& handler,
                                  uint64_t serverID);
    ErrorCode handleNewIp(ParamParser& params, IncomingPacket& packet, PacketHandler& handler,
                          uint64_t serverID);

    // The login ("clientinitiv", "clientinit"), ServerParserLogin.cpp.
    ErrorCode handleClientInitIv(ParamParser& params, IncomingPacket& packet, PacketHandler& handler,
                                 uint64_t serverID);
    ErrorCode handleClientInit(ParamParser& params, IncomingPacket& packet, PacketHandler& handler,
                               uint64_t serverID);
    // "setwhisperlist", ServerParserVoice.cpp.
    ErrorCode handleSetWhisperList(ParamParser& params, IncomingPacket& packet, PacketHandler& handler,
                                   uint64_t serverID);

    VirtualServerManager& m_pManager;
    // Name (compared byte for byte) to handler; complete when the constructor returns.
    std::map<std::string, CommandHandler> m_CommandMap;
    std::map<std::string, PermissionCheck> m_PermissionChecks;
};

// A decimal text read as an unsigned 16-bit number the way a stream extraction reads it; failed
// when the extraction fails.
[[nodiscard]] uint16_t stringToUInt16(const std::string& text, bool& failed);

} // namespace xqj
