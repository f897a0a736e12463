#pragma once

#include "xqjserver/common/EndpointKey.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace xqj
{

class IncomingPacket;
class PacketHandler;

// What a packet handler hands its server's traffic to: the command dispatcher. Every call
// runs on the thread that received (or, for the transport's own "dummy_" commands, timed)
// the packet, with none of the handler's locks held, and takes ownership of the packet.
class SCBody
{
public:
    SCBody() = default;
    SCBody(const SCBody&) = delete;
    SCBody& operator=(const SCBody&) = delete;
    virtual ~SCBody() = default;

    // flag: unused, kept for the dispatcher's call shape.
    virtual void handleVoiceWhisper(std::unique_ptr<IncomingPacket> packet, PacketHandler* handler,
                                    uint64_t serverID, bool flag) = 0;
    virtual void handleVoice(std::unique_ptr<IncomingPacket> packet, PacketHandler* handler,
                             uint64_t serverID, bool flag) = 0;
    // A complete, decompressed COMMAND or COMMAND_LOW. answerAlways: answer codes 0 and 3 even
    // without a "return_code" (the transport always passes false).
    virtual void handleCommand(std::unique_ptr<IncomingPacket> packet, PacketHandler* handler,
                               uint64_t serverID, bool answerAlways) = 0;
    // Whether a new sender may open a connection (the server is running).
    [[nodiscard]] virtual bool acceptsConnection(const EndpointKey& endpoint, int32_t socketID,
                                                 uint64_t serverID) = 0;
    // Whether a verified opening of a new sender may have its connection, and with it a key
    // exchange, now: a server bounds how fast they come. heldPlaces: the pending connection places
    // the sender's address holds already. Asked before the connection is made; when it is not made
    // after all (no pending place left), openingRefused follows.
    [[nodiscard]] virtual bool admitsOpening(const EndpointKey& /*endpoint*/, size_t /*heldPlaces*/,
                                             uint64_t /*serverID*/)
    {
        return true;
    }
    virtual void openingRefused(const EndpointKey& /*endpoint*/, uint64_t /*serverID*/) {}
};

} // namespace xqj
