/*
 * Accepts TCP connections, gathers one framed request at a time from each, checks its framing and
 * answers it on the same connection. Two threads share the work: the listener thread accepts
 * sockets and queues them in accepted, and the request loop moves them into clients and
 * FSocketSet, then serves, times out and drops them. AcceptClient must queue before it calls Wake,
 * which ends the request loop's wait. clientsLock guards both lists, but only the request loop
 * erases clients, so that thread may keep raw client pointers after releasing the lock. The
 * constructor starts both threads and the destructor ends them before it clears the lists.
 */
#include "zuvserver/server/AdminServer.h"

#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/net.h"
#include "zuvserver/platform/Clock.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/server/ZUVServers.h"

#include <algorithm>
#include <chrono>
#include <sys/socket.h>

namespace zuv {

namespace {

constexpr uint16_t MaxPacketSize = 1024;
// The kernel's send buffer of a connection: replies are at most MaxPacketSize and a
// manager reads each before its next request.
constexpr int ReplyBufferBytes = 16 * MaxPacketSize;

// Compares without an early exit, so the time taken tells nothing about the secret.
bool SameSecret(const std::string& a, const std::string& b)
{
    // A difference in length is recorded up front because the loop wraps around b. With a "abab"
    // and b "ab" every XOR gives 0, and only this bit makes the result false.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    // The loop runs over a, so its length follows the password given by the peer. An empty b is
    // replaced by 0 before the modulo could divide by zero.
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b.empty() ? 0 : b[i % b.size()]);
    return diff == 0;
}

std::string NumText(int value) { return std::to_string(value); }

} // namespace

// Both times start when the request loop builds this object, so time spent queued in accepted does
// not count towards a limit. LastActivity may copy AcceptedAt because AcceptedAt is declared
// before it.
TAdminClient::TAdminClient(std::unique_ptr<TCustomIpClient> tcpClient, int maxPacketSize)
    : AcceptedAt(GetTickMs64()), LastActivity(AcceptedAt), FTCPClient(std::move(tcpClient)),
      FRequest(std::make_unique<TPZQSocketBuffer>(nullptr, 2, maxPacketSize))
{
}

// Erasing a client from the list closes its connection here, so its handle must leave the socket
// set before that.
TAdminClient::~TAdminClient()
{
    if (FTCPClient)
        FTCPClient->Disconnect();
}

std::string TAdminClient::PeerText() const { return FTCPClient->RemoteHost() + ":" + FTCPClient->RemotePort(); }

// Listening is settled before either thread starts, since both Execute methods test it first and
// return at once when it failed. The object still exists in that case, and BoundPort gives 0.
TAdminServer::TAdminServer(const std::string& localAddress, uint16_t port, const std::string& localPassword,
                           const std::string& remotePassword, TZUVServers& servers)
    : FLocalAddress(localAddress), FPort(port), FServers(servers), FLocalPassword(localPassword),
      FRemotePassword(remotePassword)
{
    FWakeSocket = std::make_unique<TWakeSocket>();
    // If the wake socket is not bound, the set can be empty, and the request loop then sleeps on
    // FNoClientIdleEvent instead.
    if (FWakeSocket->Bound())
        FSocketSet.AddSocket(FWakeSocket->Handle());
    Log("Starting listening server on [" + FLocalAddress + ":" + NumText(FPort) + "]...");
    tcpListener = std::make_unique<TTcpServer>();
    tcpListener->SetBlockMode(bmBlocking);
    tcpListener->SetLocalHost(FLocalAddress);
    tcpListener->SetLocalPort(std::to_string(FPort));
    tcpListener->SetActive(true);
    if (tcpListener->Listening())
        Log("Server started on TCP port: " + NumText(FPort) + ", Max Connections: " + NumText(MaxConnections) + "...");
    else
    {
        tcpListener->SetActive(false);
        Log("Failed to start server on TCP port: " + NumText(FPort));
    }
    // The listener may accept before the request loop runs; such connections wait in accepted
    // until the first AdmitAccepted.
    tcpListenerThread = std::make_unique<TAdminServerListenerThread>(*this);
    tcpListenerThread->Start();
    Start();
}

// Terminate comes before Wake so that the woken request loop finds the flag set. The listener
// object is closed only after both threads are done with it, as both read it in their loop
// conditions.
TAdminServer::~TAdminServer()
{
    Terminate();
    Wake();
    tcpListenerThread.reset();
    WaitFor();
    tcpListener->SetActive(false);
    Log("Disconnecting clients...");
    {
        std::lock_guard lock(clientsLock);
        clients.clear();
        accepted.clear();
    }
    Log("Clients disconnected.");
}

// Signals both kinds of wait: the event for a request loop with an empty socket set, the datagram
// for one inside Select.
void TAdminServer::Wake()
{
    FNoClientIdleEvent.SetEvent();
    FWakeSocket->Ring();
}

uint16_t TAdminServer::BoundPort() const
{
    // Asks the socket for its port rather than returning FPort; the address holds it in network
    // byte order.
    return tcpListener->Listening() ? ntohs(tcpListener->LocalAddr().sin_port) : 0;
}

size_t TAdminServer::ConnectionCount() const
{
    std::lock_guard lock(clientsLock);
    return clients.size();
}

// FIsLocal is one flag for the whole server, set by the latest Authenticate, so the text is REMOTE
// until a local login has succeeded. It is atomic because both threads log.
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
            // The wait is limited to 1000 ms so that Terminated is tested again even when nobody
            // connects.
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
    Log("Connect from " + tcpClient->RemoteHost() + ":" + tcpClient->RemotePort());
    {
        // At most 64 connections wait here; a 65th drops the front one, which is the oldest
        // because new ones go to the back.
        std::lock_guard lock(clientsLock);
        // The request loop may be busy with a long request (a reload): the oldest of
        // those waiting would be closed to make room anyway.
        if (accepted.size() >= static_cast<size_t>(MaxConnections))
        {
            Log("Connection from " + accepted.front()->RemoteHost() + ":" + accepted.front()->RemotePort() +
                    " closed unserved: too many new connections.",
                3);
            accepted.erase(accepted.begin());
        }
        accepted.push_back(std::move(tcpClient));
    }
    Wake();
}

void TAdminServer::AdmitAccepted()
{
    // Swapping the queue out keeps the lock short, so the listener can go on queuing while these
    // are admitted.
    std::vector<std::unique_ptr<TCustomIpClient>> fresh;
    {
        std::lock_guard lock(clientsLock);
        fresh.swap(accepted);
    }
    for (auto& tcpClient : fresh)
    {
        // Stays null while there is room. On equal times the strict comparison keeps the client
        // nearest the front of the list. The lock ends with the inner block because
        // DisconnectClient takes it again and std::mutex is not recursive.
        TAdminClient* idlest = nullptr;
        {
            std::lock_guard lock(clientsLock);
            if (clients.size() >= static_cast<size_t>(MaxConnections))
                for (const auto& c : clients)
                    if (!idlest || c->LastActivity < idlest->LastActivity)
                        idlest = c.get();
        }
        if (idlest)
        {
            // Full: the connection that has waited longest for nothing makes room, so
            // that idle or slow connections can never lock a manager out.
            Log("Connection from " + idlest->PeerText() + " closed after " +
                    std::to_string((GetTickMs64() - idlest->LastActivity) / 1000) +
                    " idle seconds: room for a new connection.",
                3);
            DisconnectClient(idlest);
        }
        // Room for many replies, yet a peer that never reads them is found out soon.
        (void)tcpClient->SetSendBufferSize(ReplyBufferBytes);
        auto client = std::make_unique<TAdminClient>(std::move(tcpClient), MaxPacketSize);
        FSocketSet.AddSocket(client->TCPClient()->Handle());
        client->inSocketSet = true;
        std::lock_guard lock(clientsLock);
        clients.push_back(std::move(client));
    }
}

// Looks the client up by address alone, so a pointer that has already left the list is not
// dereferenced and the call does nothing. When found, the client is destroyed here: callers must
// not touch it afterwards.
void TAdminServer::DisconnectClient(TAdminClient* client)
{
    try
    {
        std::lock_guard lock(clientsLock);
        const auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.get() == client; });
        if (it == clients.end())
            return;
        Log("Disconnect from " + client->PeerText());
        // Must precede the erase, which destroys the client and with it the handle to remove.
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
    Log("Listening for connections on port: [" + NumText(FPort) + "]...");
    int waitMs = 1000;
    while (tcpListener->Listening() && !Terminated())
    {
        AdmitAccepted();
        if (FSocketSet.Count() == 0)
        {
            // Without a wake socket: sleep until a connection is handed over.
            FNoClientIdleEvent.ResetEvent();
            // The event was reset before this check. A connection queued earlier is seen in
            // accepted, and one queued later sets the event again, so no hand-over is slept
            // through.
            std::unique_lock lock(clientsLock);
            if (accepted.empty())
            {
                // Released before the sleep, or AcceptClient could not queue the connection that
                // is to end it.
                lock.unlock();
                FNoClientIdleEvent.WaitFor(1000);
            }
            continue;
        }
        int ready = 0;
        if (!FSocketSet.Select(waitMs, ready) || ready <= 0)
            ready = 0;
        if (ready > 0 && FWakeSocket->Active() && FSocketSet.SocketReady(FWakeSocket->Handle()))
            FWakeSocket->Drain();
        // Serving may erase from clients, which would invalidate iterators over it, and needs
        // clientsLock itself; hence a copy of the pointers, walked without the lock.
        std::vector<TAdminClient*> snapshot;
        {
            std::lock_guard lock(clientsLock);
            for (const auto& c : clients)
                snapshot.push_back(c.get());
        }
        // Newest first, as the connections were handed to the set. Each is visited
        // once and only its own service may drop it.
        for (auto it = snapshot.rbegin(); ready > 0 && it != snapshot.rend() && !Terminated(); ++it)
        {
            TAdminClient* client = *it;
            if (client->inSocketSet && client->TCPClient() &&
                FSocketSet.SocketReady(client->TCPClient()->Handle()))
                ServeConnection(*client);
        }
        // Runs on every pass that waited on sockets, ready or not, so busy connections do not keep
        // silent ones past their limits.
        waitMs = CheckTimeouts();
    }
}

// The result is at most 1000 ms and shrinks to the nearest gather deadline: with requests due in
// 700 and 300 ms it is 300. The accept and idle limits do not shorten it, so they may be noticed
// up to a wait later.
int TAdminServer::CheckTimeouts()
{
    int waitMs = 1000;
    const uint64_t now = GetTickMs64();
    std::vector<TAdminClient*> snapshot;
    {
        std::lock_guard lock(clientsLock);
        for (const auto& c : clients)
            snapshot.push_back(c.get());
    }
    for (TAdminClient* client : snapshot)
    {
        const TPZQSocketBuffer& request = client->Request();
        if (request.Gathering())
        {
            if (now >= request.GatherDeadline())
            {
                DropUnfinished(*client);
                // Both client and request are gone after the drop, so the checks below must be
                // skipped.
                continue;
            }
            // The deadline lies ahead of now here, so the unsigned subtraction cannot wrap and
            // gives at least 1.
            waitMs = static_cast<int>(
                std::min<uint64_t>(static_cast<uint64_t>(waitMs), request.GatherDeadline() - now));
        }
        if (!client->Answered && static_cast<int64_t>(now - client->AcceptedAt) >= FFirstRequestTimeoutMs)
        {
            Log("Connection from " + client->PeerText() + " sent no request in " +
                    std::to_string(FFirstRequestTimeoutMs / 1000) + " seconds: closing it.",
                3);
            DisconnectClient(client);
        }
        else if (client->Answered && static_cast<int64_t>(now - client->LastActivity) > FIdleTimeoutMs)
        {
            Log("Connection from " + client->PeerText() + " idle for " +
                    std::to_string(FIdleTimeoutMs / 1000) + " seconds: closing it.",
                3);
            DisconnectClient(client);
        }
    }
    return waitMs;
}

// Runs the partial bytes through HandleRequest for its log line and discards the reply. With
// nothing gathered, as when a peer closes between requests, no framing error is logged.
void TAdminServer::DropUnfinished(TAdminClient& client)
{
    TPZQSocketBuffer& request = client.Request();
    // The framing check names what is wrong with the bytes that came.
    if (request.Size() > 0)
        (void)HandleRequest(request.Buffer(), request.Size(),
                            IPv4ToStr(client.TCPClient()->RemoteAddr().sin_addr.s_addr));
    request.Clear();
    DisconnectClient(&client);
}

void TAdminServer::ServeConnection(TAdminClient& client)
{
    TCustomIpClient* socket = client.TCPClient();
    try
    {
        TPZQSocketBuffer& request = client.Request();
        // Partial returns to the loop and leaves the bytes in the client's buffer for the next
        // readiness; CheckTimeouts enforces the deadline meanwhile.
        switch (request.GatherFromSocket(socket, MaxPacketSize, false))
        {
        case TPZQSocketBuffer::TGather::Partial:
            return;
        case TPZQSocketBuffer::TGather::Closed:
        case TPZQSocketBuffer::TGather::Failed:
            DropUnfinished(client);
            return;
        case TPZQSocketBuffer::TGather::Whole:
            break;
        }
        // From here on the idle limit applies to this connection instead of the first-request
        // limit.
        client.Answered = true;
        client.LastActivity = GetTickMs64();
        const std::string reply =
            HandleRequest(request.Buffer(), request.Size(), IPv4ToStr(socket->RemoteAddr().sin_addr.s_addr));
        // The buffer is emptied only after HandleRequest has read from it, and before the next
        // request is gathered into it.
        request.Clear();
        if (reply.empty())
        {
            DisconnectClient(&client);
            return;
        }
        // A manager reads each reply before it sends the next request; a peer whose
        // replies no longer fit the socket's buffer does not read them and would hold
        // this thread.
        const int size = static_cast<int>(reply.size());
        // A short send counts as failure too: the rest is not kept for later, and the peer would
        // be left with a broken frame.
        if (socket->SendBuf(reply.data(), size, MSG_DONTWAIT) != size)
        {
            Log("Connection from " + client.PeerText() + " does not read its replies: closing it.", 3);
            DisconnectClient(&client);
            return;
        }
        // Set again after the reply so that the time a long request took does not count as idle.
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
        const std::string bytesRead = ", bytes read=[" + NumText(static_cast<int>(size)) + "]";
        // The length field at offset 2 counts the whole packet and is read only once a full header
        // is present. A packet of 200 bytes whose field says 201 is refused, as is one above 1024
        // bytes.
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
        // The size check above guarantees that this subtraction does not go below the header size.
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

// The remote password is accepted from any address, the local one only from loopback or the
// server's own listening address. An empty configured password matches nothing, which turns that
// way in off. A loopback peer using only the remote password gets in but is not marked local.
bool TAdminServer::Authenticate(const std::string& password, const std::string& peerAddress)
{
    Log("Authenticating...");
    const bool localPeer = peerAddress == "127.0.0.1" || (!FLocalAddress.empty() && peerAddress == FLocalAddress);
    const bool localMatch = !FLocalPassword.empty() && SameSecret(password, FLocalPassword);
    const bool remoteMatch = !FRemotePassword.empty() && SameSecret(password, FRemotePassword);
    FIsLocal = localPeer && localMatch;
    return remoteMatch || FIsLocal;
}

// Puts the reply code in the header's message id, followed by the server id; further fields of a
// reply must be written after this call.
void TAdminServer::WriteReplyHeader(TPZQBuffer& reply, int16_t code, const std::string& serverId)
{
    TPZQPacketHeader header;
    header.MessageId = code;
    reply.WriteHeader(header);
    reply.WriteAnsiString(serverId);
}

// Logs both pairs even if just one changed: 100, 120, 50, 50 reads "Server [100 => 120], Audio
// Chat [50 => 50]".
void TAdminServer::LogMaxConnections(int oldTotal, int newTotal, int oldAudio, int newAudio)
{
    Log("Max connections updated: Server [" + NumText(oldTotal) + " => " + NumText(newTotal) + "], Audio Chat [" +
        NumText(oldAudio) + " => " + NumText(newAudio) + "]");
}

} // namespace zuv
