/*
 * Answers UDP pings on a thread of its own. The constructor binds the socket and starts the
 * thread; Execute then waits for datagrams, hands each one to Answer and sends back the pong that
 * Answer built. Answer is static and keeps no state, so it needs neither the socket nor the
 * thread. The destructor has to stop the thread before the socket is closed.
 */
#include "zuvserver/server/PingServer.h"

#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/net.h"
#include "zuvserver/server/ZUVServers.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace zuv {

namespace {

constexpr size_t MaxPingSize = 1024;

std::string PeerText(const sockaddr_in& from)
{
    return IPv4ToStr(from.sin_addr.s_addr) + ":" + std::to_string(ntohs(from.sin_port));
}

} // namespace

TPingServerThread::TPingServerThread(const std::string& localAddress, uint16_t port, TZUVServers& servers)
    : FUDPServer(std::make_unique<TUdpSocket>()),
      FReadBuffer(std::make_unique<TPZQSocketBuffer>(nullptr, 2, static_cast<int>(MaxPingSize))), FServers(servers)
{
    FUDPServer->SetBlockMode(bmBlocking);
    FUDPServer->SetLocalHost(localAddress);
    FUDPServer->SetLocalPort(std::to_string(port));
    FUDPServer->SetActive(true);
    if (!FUDPServer->Active())
        Log(FServers, "[ERROR] Unable to bind UDP port " + std::to_string(port) + ": pings will not be answered.", 2);
    // Started last, because Execute uses the socket and the read buffer at once. After a failed
    // bind the thread still starts, finds the socket inactive and ends.
    Start();
}

TPingServerThread::~TPingServerThread()
{
    // Set before the shutdown, so that the woken thread finds the flag when it tests its loop
    // condition.
    Terminate();
    // Wake the thread, and close only once it has stopped: a handle closed under a
    // thread that is about to wait or read on it may already name another socket.
    if (FUDPServer->Active())
        (void)::shutdown(FUDPServer->Handle(), SHUT_RDWR);
    WaitFor();
    FUDPServer->SetActive(false);
}

uint16_t TPingServerThread::BoundPort() const
{
    return FUDPServer->Active() ? ntohs(FUDPServer->LocalAddr().sin_port) : 0;
}

void TPingServerThread::Log(TZUVServers& servers, const std::string& msg, int level)
{
    servers.Log("PING: " + msg, level);
}

TPingServerThread::TAnswer TPingServerThread::Answer(TZUVServers& servers, const uint8_t* datagram, size_t size,
                                                     const sockaddr_in& from)
{
    TAnswer answer;
    // The size is tested first: the header fields below may be read only once a whole header is
    // known to be there.
    if (size < PZQPacketHeaderSize || size > MaxPingSize || !TrailerCRCPassed(datagram, size))
        return answer;
    // The size field must match the datagram exactly, so a truncated or padded ping gets no
    // answer.
    if (GetLE16(datagram + 2) != size || static_cast<int16_t>(GetLE16(datagram)) != PingMessageId)
        return answer;
    try
    {
        // The id runs to the first NUL inside the payload, before the CRC trailer.
        const auto* payload = reinterpret_cast<const char*>(datagram) + PZQPacketHeaderSize;
        // The inner minimum keeps a datagram with less than a full trailer after its header at a
        // payload size of 0 instead of wrapping below zero.
        const size_t payloadSize =
            size - PZQPacketHeaderSize - std::min<size_t>(PZQCRCSize, size - PZQPacketHeaderSize);
        // strnlen stops at the payload's end when the id has no NUL.
        const std::string serverId(payload, strnlen(payload, payloadSize));

        TPZQSocketBuffer pong(nullptr, 2, MaxPingSize);
        TPZQPacketHeader header;
        header.MessageId = PongMessageId;
        pong.WriteHeader(header);
        pong.WriteAnsiString(serverId);
        const auto server = servers.GetServer(serverId);
        // Decides about logging only: a ping for an unknown server, or for one that hides its
        // pings, is still answered.
        answer.Logged = server && !server->HidePings();
        if (answer.Logged)
            Log(servers, "Received PING from [" + PeerText(from) + "].  Sending PONG...");
        answer.Pong = pong.TakeFramed(true);
    }
    catch (const std::exception& e)
    {
        // An empty pong tells Execute to send nothing.
        answer.Pong.clear();
        Log(servers, std::string("[ERROR] Unhandled exception: [") + e.what() + "]", 3);
    }
    return answer;
}

void TPingServerThread::Execute()
{
    TPZQSocketBuffer& readBuffer = *FReadBuffer;
    while (!Terminated() && FUDPServer->Active())
    {
        bool readReady = false;
        bool exceptFlag = false;
        // Every pass without a readable datagram returns to the loop condition, where a
        // termination request is noticed.
        if (!FUDPServer->Select(&readReady, nullptr, &exceptFlag, 1000) || !readReady || exceptFlag)
            continue;
        sockaddr_in from{};
        const int count = readBuffer.ReadFromSocket(FUDPServer.get(), from, MaxPingSize, false);
        if (count <= 0)
            continue;
        const TAnswer answer = Answer(FServers, readBuffer.Buffer(), static_cast<size_t>(count), from);
        if (answer.Pong.empty())
            continue;
        (void)FUDPServer->SendTo(answer.Pong.data(), static_cast<int>(answer.Pong.size()), from);
        if (answer.Logged)
            Log(FServers, "PONG sent to [" + PeerText(from) + "].");
    }
}

} // namespace zuv
