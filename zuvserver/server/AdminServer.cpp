#include "zuvserver/server/AdminServer.h"

#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/net.h"
#include "zuvserver/platform/Clock.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/server/ZUVServers.h"

#include <algorithm>
#include <chrono>

namespace zuv {

namespace {

constexpr uint16_t MaxPacketSize = 1024;

// Compares without an early exit, so the time taken tells nothing about the secret.
bool SameSecret(const std::string& a, const std::string& b)
{
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b.empty() ? 0 : b[i % b.size()]);
    return diff == 0;
}

std::string Num(int value) { return std::to_string(value); }

} // namespace

TAdminClient::TAdminClient(std::unique_ptr<TCustomIpClient> tcpClient)
    : LastActivity(GetTickMs64()), FTCPClient(std::move(tcpClient))
{
}

TAdminClient::~TAdminClient()
{
    if (FTCPClient)
        FTCPClient->Disconnect();
}

std::string TAdminClient::PeerText() const { return FTCPClient->RemoteHost() + ":" + FTCPClient->RemotePort(); }

TAdminServer::TAdminServer(const std::string& localAddress, uint16_t port, const std::string& localPassword,
                           const std::string& remotePassword, TZUVServers& servers)
    : FLocalAddress(localAddress), FPort(port), FServers(servers), FLocalPassword(localPassword),
      FRemotePassword(remotePassword), readBuffer(std::make_unique<TPZQSocketBuffer>(nullptr, 2, MaxPacketSize))
{
    Log("Starting listening server on [" + FLocalAddress + ":" + Num(FPort) + "]...");
    tcpListener = std::make_unique<TTcpServer>();
    tcpListener->SetBlockMode(bmBlocking);
    tcpListener->SetLocalHost(FLocalAddress);
    tcpListener->SetLocalPort(std::to_string(FPort));
    tcpListener->SetActive(true);
    if (tcpListener->Listening())
        Log("Server started on TCP port: " + Num(FPort) + ", Max Connections: " + Num(MaxConnections) + "...");
    else
    {
        tcpListener->SetActive(false);
        Log("Failed to start server on TCP port: " + Num(FPort));
    }
    tcpListenerThread = std::make_unique<TAdminServerListenerThread>(*this);
    tcpListenerThread->Start();
    Start();
}

TAdminServer::~TAdminServer()
{
    Terminate();
    FNoClientIdleEvent.SetEvent();
    tcpListenerThread.reset();
    WaitFor();
    tcpListener->SetActive(false);
    Log("Disconnecting clients...");
    {
        std::lock_guard lock(clientsLock);
        clients.clear();
    }
    Log("Clients disconnected.");
}

uint16_t TAdminServer::BoundPort() const
{
    return tcpListener->Listening() ? ntohs(tcpListener->LocalAddr().sin_port) : 0;
}

size_t TAdminServer::ConnectionCount() const
{
    std::lock_guard lock(clientsLock);
    return clients.size();
}

std::string TAdminServer::GetAccessText() const { return FIsLocal ? "LOCAL" : "REMOTE"; }

void TAdminServer::Log(const std::string& msg, int level) { FServers.Log(GetAccessText() + " ADMIN: " + msg, level); }

void TAdminServerListenerThread::Execute()
{
    TTcpServer& listener = *srvObj.tcpListener;
    if (!listener.Listening())
        return;
    srvObj.Log("Waiting for connections...");
    while (!Terminated() && listener.Active())
    {
        try
        {
            bool readReady = false;
            if (!listener.Select(&readReady, nullptr, nullptr, 1000) || !readReady)
                continue;
            std::unique_ptr<TCustomIpClient> client;
            if (listener.Accept(client))
                srvObj.AcceptClient(std::move(client));
        }
        catch (const std::exception& e)
        {
            srvObj.Log(std::string("[ERROR] Unhandled exception in Server.TcpListenerThread.Execute(): [") + e.what() +
                           "]",
                       3);
            break;
        }
    }
    srvObj.Log("Server stopped.");
}

void TAdminServer::AcceptClient(std::unique_ptr<TCustomIpClient> tcpClient)
{
    const std::string peer = tcpClient->RemoteHost() + ":" + tcpClient->RemotePort();
    std::lock_guard lock(clientsLock);
    if (clients.size() >= static_cast<size_t>(MaxConnections))
    {
        // A flood of connections must not exhaust the server: refuse beyond the limit.
        Log("Connection from " + peer + " refused: too many connections.", 2);
        tcpClient->Disconnect();
        return;
    }
    Log("Connect from " + peer);
    auto client = std::make_unique<TAdminClient>(std::move(tcpClient));
    FSocketSet.AddSocket(client->TCPClient()->Handle());
    client->inSocketSet = true;
    clients.push_back(std::move(client));
    FNoClientIdleEvent.SetEvent();
}

void TAdminServer::DisconnectClient(TAdminClient* client)
{
    try
    {
        std::lock_guard lock(clientsLock);
        const auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.get() == client; });
        if (it == clients.end())
            return;
        Log("Disconnect from " + client->PeerText());
        if (client->inSocketSet)
            FSocketSet.RemoveSocket(client->TCPClient()->Handle());
        clients.erase(it);
    }
    catch (const std::exception& e)
    {
        Log(std::string("[ERROR] Unhandled exception in Server.TcpClientThread.DisconnectClient(): [") + e.what() + "]",
            3);
    }
}

void TAdminServer::Execute()
{
    Log("Listening for connections on port: [" + Num(FPort) + "]...");
    while (tcpListener->Listening() && !Terminated())
    {
        std::vector<TAdminClient*> snapshot;
        {
            std::lock_guard lock(clientsLock);
            for (const auto& c : clients)
                snapshot.push_back(c.get());
        }
        if (snapshot.empty())
        {
            FNoClientIdleEvent.ResetEvent();
            if (ConnectionCount() == 0)
                FNoClientIdleEvent.WaitFor(1000);
            continue;
        }
        int ready = 0;
        FSocketSet.Select(1000, ready);
        // Newest first, as the connections were handed to the set.
        for (auto it = snapshot.rbegin(); it != snapshot.rend() && !Terminated(); ++it)
        {
            TAdminClient* client = *it;
            if (!client->inSocketSet || !client->TCPClient())
                continue;
            if (ready > 0 && FSocketSet.SocketReady(client->TCPClient()->Handle()))
                ServeConnection(*client);
            else if (static_cast<int64_t>(GetTickMs64() - client->LastActivity) > FIdleTimeoutMs)
            {
                Log("Connection from " + client->PeerText() + " idle for " + std::to_string(FIdleTimeoutMs / 1000) + " seconds: closing it.", 2);
                DisconnectClient(client);
            }
        }
    }
}

void TAdminServer::ServeConnection(TAdminClient& client)
{
    TCustomIpClient* socket = client.TCPClient();
    try
    {
        client.LastActivity = GetTickMs64();
        readBuffer->Clear();
        const int peeked = readBuffer->PeekFromSocket(socket, PZQPacketHeaderSize);
        if (peeked <= 0)
        {
            DisconnectClient(&client);
            return;
        }
        // The read stops where the length field says the request ends; what is short
        // of a header is handed on as it is, for the request's check to refuse.
        int count = peeked;
        if (peeked >= PZQPacketHeaderSize)
            count = readBuffer->ReadFromSocket(
                socket, std::min<int>(GetLE16(readBuffer->Buffer() + 2), MaxPacketSize), false);
        if (count < 0)
        {
            Log("[ERROR] Packet size mismatch, bytes read=[" + Num(count) + "]", 2);
            DisconnectClient(&client);
            return;
        }
        const std::string reply = HandleRequest(readBuffer->Buffer(), static_cast<size_t>(count),
                                                IPv4ToStr(socket->RemoteAddr().sin_addr.s_addr));
        readBuffer->Clear();
        if (reply.empty())
        {
            DisconnectClient(&client);
            return;
        }
        (void)socket->SendBuf(reply.data(), static_cast<int>(reply.size()), 0);
        client.LastActivity = GetTickMs64();
    }
    catch (const std::exception& e)
    {
        Log(std::string("[ERROR] Unhandled exception in AdminServer.TcpClientThread.Execute(): [") + e.what() + "]",
            3);
        DisconnectClient(&client);
    }
}

std::string TAdminServer::HandleRequest(const uint8_t* packet, size_t size, const std::string& peerAddress)
{
    try
    {
        const std::string bytesRead = ", bytes read=[" + Num(static_cast<int>(size)) + "]";
        if (size >= PZQPacketHeaderSize && (size > MaxPacketSize || GetLE16(packet + 2) != size))
        {
            Log("[ERROR] Packet size mismatch" + bytesRead, 2);
            return {};
        }
        // Also a length field that leaves no room for the header and the trailer.
        if (size < PZQPacketHeaderSize + PZQCRCSize)
        {
            Log("[ERROR] Packet size < header size" + bytesRead, 2);
            return {};
        }
        if (!TrailerCRCPassed(packet, size))
        {
            Log("[ERROR] Packet CRC fail" + bytesRead, 2);
            return {};
        }
        // Only the payload counts as readable: the CRC trailer is not a field.
        TPZQBuffer request(MaxPacketSize);
        request.Write(packet, size - PZQCRCSize);
        request.SetPosition(0);
        const TPZQPacketHeader header = request.ReadHeader();
        TPZQSocketBuffer reply(nullptr, 2, MaxPacketSize);
        ProcessRequest(request, reply, header.MessageId, peerAddress);
        return reply.TakeFramed(true);
    }
    catch (const std::exception& e)
    {
        Log(std::string("[ERROR] Unhandled exception in AdminServer.TcpClientThread.Execute(): [") + e.what() + "]",
            3);
        return {};
    }
}

bool TAdminServer::Authenticate(const std::string& password, const std::string& peerAddress)
{
    Log("Authenticating...");
    const bool localPeer = peerAddress == "127.0.0.1" || (!FLocalAddress.empty() && peerAddress == FLocalAddress);
    const bool localMatch = !FLocalPassword.empty() && SameSecret(password, FLocalPassword);
    const bool remoteMatch = !FRemotePassword.empty() && SameSecret(password, FRemotePassword);
    FIsLocal = localPeer && localMatch;
    return remoteMatch || FIsLocal;
}

void TAdminServer::WriteReplyHeader(TPZQBuffer& reply, int16_t code, const std::string& serverId)
{
    TPZQPacketHeader header;
    header.MessageId = code;
    reply.WriteHeader(header);
    reply.WriteAnsiString(serverId);
}

void TAdminServer::LogMaxConnections(int oldTotal, int newTotal, int oldAudio, int newAudio)
{
    Log("Max connections updated: Server [" + Num(oldTotal) + " => " + Num(newTotal) + "], Audio Chat [" +
        Num(oldAudio) + " => " + Num(newAudio) + "]");
}

} // namespace zuv
