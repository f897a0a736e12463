// The ping server's answer to one received datagram, without the socket: the bytes go
// straight into TPingServerThread::Answer of a real host.
//
// Input: a mode byte (bit 0: the rest is the datagram as it is), then for a framed ping
// the server id (a length byte and the id) and what follows it in the payload.

#include "fuzz/FuzzTarget.h"
#include "fuzz/zuvserver/FuzzHost.h"
#include "zuvserver/foundation/crc32.h"
#include "zuvserver/server/PingServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

using namespace zuv;

constexpr size_t MaxPingSize = 1024;

bool Framed(const std::string& packet) { return fuzz::IsFramedPacket(packet, MaxPingSize); }

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    TZUVServers& host = *fuzz::FuzzHost().Host;
    FuzzInput in(data, size);
    const bool raw = (in.Byte() & 1) != 0;
    const std::string packet = raw ? in.Rest() : [&] {
        const std::string serverId = in.ShortText();
        return fuzz::FramePacket(PingMessageId, serverId + '\0' + in.Rest());
    }();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(40000);
    const auto answer =
        TPingServerThread::Answer(host, reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), from);

    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    const bool ping = Framed(packet) && static_cast<int16_t>(GetLE16(bytes)) == PingMessageId;
    if (!ping)
    {
        FuzzCheck(answer.Pong.empty(), "only a framed ping is answered");
        return;
    }
    // The id runs to the first NUL of the payload; one too long for a pong goes unanswered.
    const size_t payload = packet.size() - PZQPacketHeaderSize - std::min<size_t>(PZQCRCSize, packet.size() - PZQPacketHeaderSize);
    const std::string serverId(packet.data() + PZQPacketHeaderSize,
                               strnlen(packet.data() + PZQPacketHeaderSize, payload));
    if (PZQPacketHeaderSize + serverId.size() + 1 + PZQCRCSize > MaxPingSize)
    {
        FuzzCheck(answer.Pong.empty(), "a pong that cannot be framed is not sent");
        return;
    }
    FuzzCheck(Framed(answer.Pong), "a framed ping gets a framed pong");
    const auto* pong = reinterpret_cast<const uint8_t*>(answer.Pong.data());
    FuzzCheck(static_cast<int16_t>(GetLE16(pong)) == PongMessageId, "the pong's id");
    FuzzCheck(answer.Pong.size() == PZQPacketHeaderSize + serverId.size() + 1 + PZQCRCSize &&
                  answer.Pong.compare(PZQPacketHeaderSize, serverId.size() + 1, serverId + '\0') == 0,
              "the pong carries the id back");
}
