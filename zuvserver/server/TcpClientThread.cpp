/*
 * Serves the players' TCP connections from one thread that waits on a shared socket set and takes
 * in whatever bytes have come. A whole packet passes the size, CRC and client id checks in
 * HandlePacket, and Dispatch hands it to its handler. A login runs from client type to credentials
 * to the accepted reply, which carries the relay port; after that the connection must get its own
 * relay port in time and then keep pinging. CheckTimeouts enforces those limits after each round
 * that has clients, and DisconnectClient undoes a connection's membership, its socket set entry
 * and its list entry.
 */
#include "zuvserver/server/TcpClientThread.h"

#include "zuvserver/foundation/PZQBuffer.h"
#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/foundation/base64.h"
#include "zuvserver/foundation/zuvconsts.h"
#include "zuvserver/platform/Clock.h"
#include "zuvserver/server/CredentialsCipher.h"
#include "zuvserver/server/ProtocolIds.h"
#include "zuvserver/server/ZUVServer.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace zuv
{

namespace
{

// Room for the Base64 welcome message in reply 200: the buffer less the header, the
// relay port, address and port, the string's NUL and the CRC trailer.
constexpr size_t WelcomeRoom = ProtocolBufferSize - ProtocolHeaderSize - 2 - 4 - 2 - 1 - 4;

// The Base64 form of the longest leading part of the message (cut between UTF-8
// characters) that fits the reply.
std::string FitWelcomeMessage(std::string message)
{
    // Base64 turns 3 bytes into 4 characters, so the excess is scaled by 3/4 and one byte is
    // added. With 40 characters too many, 40 * 3 / 4 + 1 = 31 bytes go. The added byte makes each
    // pass shorten the message even when the excess rounds down to 0, so the loop ends, and min
    // keeps the subtraction from wrapping.
    for (;;)
    {
        std::string encoded = EncodeBase64(message);
        if (encoded.size() <= WelcomeRoom)
            return encoded;
        // Cut about as much as is over, then back to a character boundary.
        size_t cut = message.size() - std::min(message.size(), (encoded.size() - WelcomeRoom) * 3 / 4 + 1);
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character sits at 9
        // and 10 and the cut falls on 10, it moves back to 9 and the whole character goes.
        while (cut > 0 && (static_cast<uint8_t>(message[cut]) & 0xC0) == 0x80)
            --cut;
        message.resize(cut);
    }
}

std::string OSName(int os)
{
    switch (os)
    {
    case 1:
        return "Windows";
    case 2:
        return "Linux";
    case 3:
        return "MacOS";
    default:
        return "";
    }
}

// Fractions are dropped, so 1999 ms count as 1 second. A start that is not in the past gives 0;
// the unsigned subtraction would otherwise wrap to a huge age and drop the client at once.
uint64_t WholeSecondsSince(uint64_t startMs)
{
    const uint64_t now = GetTickMs64();
    return now > startMs ? (now - startMs) / 1000 : 0;
}

} // namespace

// The wake socket sits in the same set as the players' sockets, so that ringing it ends a running
// Select. If it could not be bound it stays out of the set, and a waiting Select then runs to its
// time limit. The send buffer has no socket of its own, because one buffer serves the replies to
// every client.
TTcpClientThread::TTcpClientThread(TZUVServer& server)
    : FServer(server),
      sendBuffer(std::make_unique<TPZQSocketBuffer>(nullptr, ProtocolSizeFieldPos, ProtocolBufferSize))
{
    FWakeSocket = std::make_unique<TWakeSocket>();
    if (FWakeSocket->Bound())
        FServer.SocketSet().AddSocket(FWakeSocket->Handle());
}

// The order matters: the flag is set first so that the woken loop sees it, and the wake socket
// leaves the set only after the thread has ended, since Execute uses both until then.
TTcpClientThread::~TTcpClientThread()
{
    Terminate();
    Wake();
    WaitFor();
    if (FWakeSocket->Active())
        FServer.SocketSet().RemoveSocket(FWakeSocket->Handle(), 0);
}

// The loop sleeps on the event while there are no clients and in Select otherwise. The caller
// cannot tell which, so both are signalled.
void TTcpClientThread::Wake()
{
    FNoClientIdleEvent.SetEvent();
    FWakeSocket->Ring();
}

void TTcpClientThread::Log(const std::string& msg, const TZUVServerClient* client, int level)
{
    FServer.Log(msg, ListenerSource, client, level);
}

// A null client is allowed and gets llError, like a connection without a positive UserID.
int TTcpClientThread::ErrorLogLevel(const TZUVServerClient* client)
{
    return client && client->UserID > 0 ? llMinimal : llError;
}

void TTcpClientThread::Execute()
{
    TClients& clients = FServer.Clients();
    TSocketSet& sockets = FServer.SocketSet();
    int waitMs = MaxWaitMs;
    while (!Terminated() && FServer.ListenerOpen())
    {
        if (clients.Count() == 0)
        {
            FWakeSocket->Drain();
            // The reset may clear a signal that came just before it; the limit of one second on
            // the wait bounds the delay this causes.
            FNoClientIdleEvent.ResetEvent();
            FNoClientIdleEvent.WaitFor(1000);
            // Idle time is counted in passes, a full second for each, and starts again from 0 once
            // there is a client. The host is looked up only while it is still empty.
            FIdleMs += 1000;
            if (!Terminated() && FServer.ListenerOpen() && FServer.Host().empty() &&
                FIdleMs >= UpdateHostIdleMs)
            {
                FServer.UpdateHost();
                FIdleMs = 0;
            }
            continue;
        }
        FIdleMs = 0;

        int ready = 0;
        if (sockets.Select(waitMs, ready, 0) && ready > 0)
        {
            // Counts the ready sockets dealt with, so the walk can stop early. The wake socket is
            // part of Select's number too: with ready = 2, the wake socket and one client end the
            // walk.
            int served = 0;
            if (sockets.SocketReady(FWakeSocket->Handle(), 0))
            {
                FWakeSocket->Drain();
                ++served;
            }
            // Handlers may take clients off the list during this walk, even others than their own,
            // as DropExistingConnection does. Walking a snapshot keeps the iteration valid, and
            // the detached flag skips those already gone.
            const auto snapshot = clients.Snapshot();
            for (auto it = snapshot.rbegin(); it != snapshot.rend() && served < ready && !Terminated(); ++it)
            {
                TZUVServerClient* client = it->get();
                if (client->detached || !client->tcpClient || !client->inSocketSet ||
                    !sockets.SocketReady(client->tcpClient->Handle(), 0))
                    continue;
                ++served;
                // A malformed packet raises from the payload reads or from HandlePacket. Catching
                // it here costs that one connection and leaves the thread and the other players
                // running.
                try
                {
                    ServeClient(client);
                    if (client->sendFailed)
                        DisconnectClient(client);
                }
                catch (const std::exception& e)
                {
                    Log(std::string("[ERROR] Unhandled exception in Server.TcpClientThread.Execute(): [") +
                            e.what() + "]",
                        client, llDebug);
                    DisconnectClient(client);
                }
            }
        }
        else if (!Terminated())
        {
            // Select fails at once on an empty set (a connection is half added); do not spin.
            SleepOrTerminated(1);
        }
        // The next wait is shortened when a half-received packet runs out of time sooner.
        waitMs = CheckTimeouts();
    }
}

void TTcpClientThread::ServeClient(TZUVServerClient* client)
{
    // CheckTimeouts applies the same two limits after the round. Testing them before the read as
    // well keeps an overdue connection from having one more packet handled.
    const uint64_t connected = WholeSecondsSince(client->dtConnected);
    if (client->softwareId == 0 && connected >= NoClientTypeTimeoutSec)
    {
        Log("Dropping invalid client...", client, llDebug);
        DisconnectClient(client);
        return;
    }
    if (client->softwareId != 0 && client->relayPort == 0 && connected >= UnsynchronizedTimeoutSec)
    {
        Log("Dropping unsychronized client...", client, llDebug);
        DisconnectClient(client);
        return;
    }

    // Only the bytes that have come are taken: a packet split over segments is handled
    // once it is whole, and meanwhile every other connection is served.
    TPZQSocketBuffer& in = *client->inBuffer;
    switch (in.GatherFromSocket(client->tcpClient.get(), ProtocolBufferSize, true))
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
    HandlePacket(client, in);
    // The next packet must start in an empty buffer, and HandlePacket has shortened this one by
    // its trailer. When HandlePacket throws this is skipped, which does no harm because Execute
    // then disconnects the client.
    in.Clear();
}

// Reached when the peer closes, when the read fails and when a packet's gather deadline passes.
// With no bytes waiting it is an ordinary close and nothing is logged as an error.
void TTcpClientThread::DropUnfinished(TZUVServerClient* client)
{
    const int got = client->inBuffer->Size();
    if (got > 0 && got < ProtocolHeaderSize)
        Log("[ERROR] Packet size < header size, bytes read=[" + std::to_string(got) + "]", client,
            ErrorLogLevel(client));
    else if (got > 0)
        Log("[ERROR] Packet size mismatch, bytes read=[" + std::to_string(got) + "]", client,
            ErrorLogLevel(client));
    client->inBuffer->Clear();
    DisconnectClient(client);
}

void TTcpClientThread::HandlePacket(TZUVServerClient* client, TPZQSocketBuffer& packet)
{
    const int count = packet.Size();
    const TProtocolHeader announced = DecodeProtocolHeader(packet.Buffer());
    const bool crc = packet.CRCPassed();
    if (count == announced.size && crc)
    {
        // The framing holds at least the header and the trailer; anything shorter is malformed.
        if (count < ProtocolHeaderSize + 4)
            throw std::runtime_error("Packet shorter than its header and trailer: " + std::to_string(count));
        // Reading the header through the packet moves the read position past it, so the handlers
        // start at the first payload field.
        const TProtocolHeader header = ReadProtocolHeader(packet);
        // A packet must carry the id of its connection. The client type message may carry 0
        // instead, because the client first learns its id from the header of the reply. An id of 0
        // on the connection itself never counts as a match.
        if ((client->id != 0 && client->id == header.clientId) ||
            (header.msgId == MsgClientType && header.clientId == 0))
        {
            // Payload reads stop before the trailer: a field missing from a short packet
            // raises instead of reading the CRC.
            packet.SetSize(static_cast<uint16_t>(count - 4));
            Dispatch(client, header, packet);
        }
        else
        {
            // A packet with id 0 that is not a client type message is dropped without a log line.
            if (header.clientId != 0)
                Log("[ERROR] Packet client id mismatch, id=[" + std::to_string(header.clientId) + "]", client,
                    ErrorLogLevel(client));
            DisconnectClient(client);
        }
        return;
    }
    // Size and CRC are reported separately, so one damaged packet can log both.
    if (count != announced.size)
        Log("[ERROR] Packet size mismatch, bytes read=[" + std::to_string(count) + "]", client,
            ErrorLogLevel(client));
    if (!crc)
        Log("[ERROR] Packet CRC fail, bytes read=[" + std::to_string(count) + "]", client,
            ErrorLogLevel(client));
    DisconnectClient(client);
}

void TTcpClientThread::Dispatch(TZUVServerClient* client, const TProtocolHeader& header, TPZQBuffer& payload)
{
    switch (header.msgId)
    {
    case MsgCredentials:
        HandleCredentials(client, payload);
        break;
    case MsgClientType:
        HandleClientType(client, payload);
        break;
    case MsgPing:
        HandlePing(client);
        break;
    default:
        Log("[ERROR] Invalid message sent, id=[" + std::to_string(header.clientId) + "]", client,
            ErrorLogLevel(client));
        DisconnectClient(client);
        break;
    }
}

// For replies that consist of the header alone. The shared buffer still holds the previous reply,
// so it is cleared first.
void TTcpClientThread::SendAnswer(TZUVServerClient* client, int16_t msgId)
{
    sendBuffer->Clear();
    WriteProtocolHeader(*sendBuffer, msgId, client->id);
    SendToClient(client);
}

void TTcpClientThread::SendToClient(TZUVServerClient* client)
{
    // A send that fails or times out (a peer that stopped reading) drops the connection
    // once its packet has been handled, instead of stalling every other player.
    (void)client->SendPacket(*sendBuffer);
}

void TTcpClientThread::HandleClientType(TZUVServerClient* client, TPZQBuffer& payload)
{
    Log("Client sending client type...", client, llMinimal);
    // Any value but 0 moves the connection from the client type limit to the synchronisation limit
    // in the timeout checks.
    client->softwareId = payload.ReadUInt8();
    if (client->softwareId != PlayerSoftwareId)
    {
        Log("Invalid client.", client, llMinimal);
        DisconnectClient(client);
        return;
    }
    // A first check, made before the credentials are asked for; HandleCredentials checks again.
    // After the "server full" reply the connection stays open until the client leaves or the
    // synchronisation limit drops it.
    if (FServer.Clients().ZUVClientCount() >= FServer.MaxConnections())
    {
        Log("Server full", client, llMinimal);
        SendAnswer(client, MsgServerFull);
    }
    else
    {
        Log("Requesting login credentials...", client, llMinimal);
        SendAnswer(client, MsgSendCredentials);
    }
}

void TTcpClientThread::HandleCredentials(TZUVServerClient* client, TPZQBuffer& payload)
{
    // The reads must follow the order of the fields in the packet. All of them are done before the
    // client is changed, so a packet that is too short raises and leaves its fields as they were.
    const std::string networkId = payload.ReadAnsiString();
    const std::string credentials = payload.ReadAnsiString();
    uint8_t optionBytes[TServerAudioChatOptions::WireSize];
    payload.Read(optionBytes, sizeof(optionBytes));
    const TServerAudioChatOptions options =
        *TServerAudioChatOptions::FromWire(optionBytes, sizeof(optionBytes));
    const int32_t gameServerId = payload.ReadInt32();
    const int16_t maxNodes = payload.ReadInt16();

    // Players already authenticated besides this connection, before it counts itself.
    const bool countedBefore = client->softwareId == PlayerSoftwareId && client->UserID > 0;
    // A player who sends credentials again must not be refused because of their own place: with a
    // limit of 10 and 10 counted, this one among them, others is 9 and the login may go on. It has
    // to be worked out before UserID is overwritten below.
    const int others = FServer.Clients().ZUVClientCount() - (countedBefore ? 1 : 0);
    {
        // The login's fields change together under the lock, and loggedIn goes back to false, so a
        // repeated login counts as logged out until its credentials have been checked.
        std::lock_guard lock(FServer.MembershipLock());
        client->networkId = networkId;
        client->audioChatOptions = options;
        client->gameServerId = gameServerId;
        client->maxNodes = maxNodes;
        client->loggedIn = false;
    }

    const TCredentialsKeys& keys = FServer.CredentialsKeys();
    TPZQData json;
    json.SetAsJSON(DecryptCredentials(credentials, networkId, keys));
    client->SetDisplayName(json.GetStringValue("Name"));
    client->Country = json.GetStringValue("Country");
    client->UserID = json.GetIntValue("UserID");
    Log("Country=[" + client->Country + "], OS=[" + OSName(json.GetIntValue("OS")) + "], Game=[" +
            json.GetStringValue("Game") + "]",
        client, llMinimal);
    Log("Received client credentials.  Validating...", client, llMinimal);

    const bool valid = json.GetStringValue("User") == keys.PlayerUserName &&
                       json.GetStringValue("Password") == FServer.Password();
    if (!valid)
    {
        Log("Client authentication failed.", client, llMinimal);
        // The connection is not closed here; the client may send credentials again until a time
        // limit drops it.
        SendAnswer(client, MsgLoginRefused);
        return;
    }
    if (others >= FServer.MaxConnections())
    {
        // Logins that passed the client-type check together cannot exceed the limit.
        Log("Server full", client, llMinimal);
        // A positive UserID is what marks a connection as a counted player, so it is cleared to
        // give the place back.
        client->UserID = 0;
        SendAnswer(client, MsgLoginRefused);
        return;
    }

    Log("Client authenticated.", client, llMinimal);
    {
        std::lock_guard lock(FServer.MembershipLock());
        client->loggedIn = true;
    }
    // Done before the reply below, so the player's older membership is gone by the time this
    // client learns the relay port.
    DropExistingConnection(client);

    const uint32_t address = TIpSocket::HostStrToAddr(client->RemoteHost());
    uint8_t addressBytes[4];
    std::memcpy(addressBytes, &address, sizeof(addressBytes)); // network order: first octet first
    // WelcomeRoom subtracts exactly these fields: 2 bytes of relay port, 4 of address, 2 of port
    // and the string's NUL. A field added here must be subtracted there too, or a long welcome
    // message no longer fits the buffer.
    sendBuffer->Clear();
    WriteProtocolHeader(*sendBuffer, MsgLoginAccepted, client->id);
    sendBuffer->WriteUInt16(FServer.BoundRelayPort());
    sendBuffer->Write(addressBytes, sizeof(addressBytes));
    sendBuffer->WriteUInt16(static_cast<uint16_t>(std::stoi(client->RemotePort())));
    sendBuffer->WriteAnsiString(FitWelcomeMessage(FServer.WelcomeMessage()));
    SendToClient(client);
}

// Replaces the same user's earlier connection on the same network. Only a connection that already
// has a relay port is dropped; one still logging in is left to its time limit.
void TTcpClientThread::DropExistingConnection(TZUVServerClient* client)
{
    const auto snapshot = FServer.Clients().Snapshot();
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
    {
        TZUVServerClient* other = it->get();
        if (other == client || other->detached)
            continue;
        bool same;
        {
            // The lock covers just the comparison, because DisconnectClient takes it for itself.
            std::lock_guard lock(FServer.MembershipLock());
            same = other->UserID == client->UserID && other->networkId == client->networkId &&
                   other->relayPort != 0 && other->softwareId == PlayerSoftwareId;
        }
        if (same)
        {
            Log("Dropping existing client connection...", client, llMinimal);
            DisconnectClient(other);
        }
    }
}

void TTcpClientThread::HandlePing(TZUVServerClient* client)
{
    // CheckTimeouts measures the silence of a synchronised client from this moment. Hiding pings
    // only leaves out the log line; the reply is still sent.
    client->lastPing = GetTickMs64();
    if (!FServer.HidePings())
        Log("Sending PING response back to " + client->RemoteHost() + ":" + client->RemotePort() + ", " +
                client->DisplayName(),
            client, llMinimal);
    SendAnswer(client, MsgPing);
}

// Returns how long the next Select may wait: MaxWaitMs, or less when a half-received packet has a
// nearer deadline. With 120 ms left for such a packet and a larger MaxWaitMs, the result is 120.
// The limits counted in seconds do not shorten the wait, so they may be noticed up to about one
// wait late.
int TTcpClientThread::CheckTimeouts()
{
    int waitMs = MaxWaitMs;
    const uint64_t now = GetTickMs64();
    const auto snapshot = FServer.Clients().Snapshot();
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
    {
        TZUVServerClient* client = it->get();
        if (client->detached)
            continue;
        if (client->sendFailed)
        {
            // The relay thread could not send it a message whole.
            DisconnectClient(client);
            continue;
        }
        if (client->inBuffer->Gathering())
        {
            const uint64_t deadline = client->inBuffer->GatherDeadline();
            // Also keeps deadline - now below from wrapping, as both are unsigned.
            if (now >= deadline)
            {
                DropUnfinished(client);
                continue;
            }
            waitMs = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(waitMs), deadline - now));
        }
        // One limit applies at each stage: the client type must arrive in time, then a relay port
        // must be assigned, and from then on only the pings count.
        if (client->softwareId == 0)
        {
            if (WholeSecondsSince(client->dtConnected) >= NoClientTypeTimeoutSec)
            {
                Log("Dropping invalid client...", client, llDebug);
                DisconnectClient(client);
            }
        }
        else if (client->relayPort != 0)
        {
            if (WholeSecondsSince(client->lastPing) >= PingTimeoutSec)
            {
                Log("Dropping timed-out client...", client, llMinimal);
                DisconnectClient(client);
            }
        }
        else if (WholeSecondsSince(client->dtConnected) >= UnsynchronizedTimeoutSec)
        {
            Log("Dropping unsychronized client...", client, llDebug);
            DisconnectClient(client);
        }
    }
    return waitMs;
}

// May be called more than once for a client, and with null. The detached flag is tested and set
// under the lock, so the first call does the work and later ones return at once.
void TTcpClientThread::DisconnectClient(TZUVServerClient* client)
{
    if (!client)
    {
        Log("Client no longer exists", nullptr, llDebug);
        return;
    }
    // An exception ends here, so a failed clean-up does not stop the caller's walk over the other
    // clients. The client stays detached and is not tried again.
    try
    {
        std::string networkId;
        int userId = 0;
        {
            std::lock_guard lock(FServer.MembershipLock());
            if (client->detached)
                return;
            // From here on the relay never synchronises this connection.
            client->detached = true;
            // The relay port is read and the membership removed under one hold of the lock, so the
            // port cannot change between the two for code that takes the same lock.
            const uint16_t udpPort = client->relayPort;
            if (udpPort != 0)
            {
                Log("Disconnect from " + client->RemoteHost() + ":" + client->RemotePort() + " RelayPort(" +
                        std::to_string(udpPort) + ":" + RelayTypeToProtocolStr(FServer.RelayType()) + ")",
                    client, llMinimal);
                FServer.RemoveGameClient(client);
            }
            else
                Log("Disconnect from " + client->RemoteHost() + ":" + client->RemotePort(), client, llDebug);
            // Copied while the lock is held, for the report that follows once the client is off
            // the list.
            networkId = client->networkId;
            userId = client->UserID;
        }
        // The socket leaves the set before the client leaves the list, so Select does not report a
        // socket that no listed client answers for. Clearing inSocketSet marks the removal as
        // done.
        if (client->inSocketSet && client->tcpClient)
        {
            FServer.SocketSet().RemoveSocket(client->tcpClient->Handle(), 0);
            client->inSocketSet = false;
        }
        FServer.Clients().Remove(client);
        FServer.ReportConnectionCount(true, networkId, userId);
    }
    catch (const std::exception& e)
    {
        Log(std::string("[ERROR] Unhandled exception in Server.TcpClientThread.DisconnectClient(): [") +
                e.what() + "]",
            client, llDebug);
    }
}

} // namespace zuv
