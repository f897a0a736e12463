#include "zuvserver/server/PingServer.h"

#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/net.h"
#include "zuvserver/server/ZUVServers.h"

#include <cstring>

namespace zuv {

namespace {
constexpr int MaxPingSize = 1024;
}

TPingServerThread::TPingServerThread(const std::string& localAddress, uint16_t port, TZUVServers& servers)
    : FUDPServer(std::make_unique<TUdpSocket>()), FServers(servers)
{
    FUDPServer->SetBlockMode(bmBlocking);
    FUDPServer->SetLocalHost(localAddress);
    FUDPServer->SetLocalPort(std::to_string(port));
    FUDPServer->SetActive(true);
    if (!FUDPServer->Active())
        Log("[ERROR] Unable to bind UDP port " + std::to_string(port) + ": pings will not be answered.", 2);
    Start();
}

TPingServerThread::~TPingServerThread()
{
    Terminate();
    FUDPServer->SetActive(false);
    WaitFor();
}

uint16_t TPingServerThread::BoundPort() const
{
    return FUDPServer->Active() ? ntohs(FUDPServer->LocalAddr().sin_port) : 0;
}

void TPingServerThread::Log(const std::string& msg, int level) { FServers.Log("PING: " + msg, level); }

void TPingServerThread::WriteHeader(TPZQBuffer& buffer, int16_t messageId, const std::string& serverId)
{
    TPZQPacketHeader header;
    header.MessageId = messageId;
    buffer.WriteHeader(header);
    buffer.WriteAnsiString(serverId);
}

void TPingServerThread::Execute()
{
    TPZQSocketBuffer readBuffer(nullptr, 2, MaxPingSize);
    TPZQSocketBuffer replyBuffer(FUDPServer.get(), 2, MaxPingSize);
    while (!Terminated() && FUDPServer->Active())
    {
        bool readReady = false;
        bool exceptFlag = false;
        if (!FUDPServer->Select(&readReady, nullptr, &exceptFlag, 1000) || !readReady || exceptFlag)
            continue;
        sockaddr_in from{};
        const int count = readBuffer.ReadFromSocket(FUDPServer.get(), from, MaxPingSize, true);
        if (count < PZQPacketHeaderSize || count > MaxPingSize || !readBuffer.CRCPassed())
            continue;
        try
        {
            const TPZQPacketHeader header = readBuffer.ReadHeader();
            if (header.Size != count || header.MessageId != PingMessageId)
                continue;
            // The id runs to the first NUL inside the payload, before the CRC trailer.
            const auto* payload = reinterpret_cast<const char*>(readBuffer.Buffer()) + PZQPacketHeaderSize;
            const size_t payloadSize = static_cast<size_t>(count) - PZQPacketHeaderSize -
                                       std::min<size_t>(PZQCRCSize, count - PZQPacketHeaderSize);
            const std::string serverId(payload, strnlen(payload, payloadSize));

            WriteHeader(replyBuffer, PongMessageId, serverId);
            const auto server = FServers.GetServer(serverId);
            const bool logged = server && !server->HidePings();
            const std::string peer = IPv4ToStr(from.sin_addr.s_addr) + ":" + std::to_string(ntohs(from.sin_port));
            if (logged)
                Log("Received PING from [" + peer + "].  Sending PONG...");
            replyBuffer.SendTo(from, true, true);
            if (logged)
                Log("PONG sent to [" + peer + "].");
        }
        catch (const std::exception& e)
        {
            replyBuffer.Clear();
            Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", 3);
        }
    }
}

} // namespace zuv
