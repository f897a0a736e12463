#include "zuvserver/server/IPXRelay.h"

#include "zuvserver/server/IPXGameServerLink.h"

#include "zuvserver/audiochat/IXQJVirtualServer.h"
#include "zuvserver/foundation/ByteOrder.h"
#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/foundation/net.h"
#include "zuvserver/server/TcpClientThread.h"
#include "zuvserver/server/TcpListenerThread.h"
#include "zuvserver/server/zuvkjxserverclient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace zuv
{

namespace
{

uint64_t EndpointKey(const sockaddr_in& a)
{
    return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

std::string AddressText(const sockaddr_in& a)
{
    return IPv4ToStr(a.sin_addr.s_addr);
}

uint16_t PortOf(const sockaddr_in& a)
{
    return ntohs(a.sin_port);
}

// Read once per receive call: a monotonic clock without a system call (the vDSO).
uint64_t SteadyMicroseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The node the relay gives a player by the kind of IPX client it announced.
bool NodeForClientKind(uint32_t srcNetwork, const uint8_t* srcNode, const sockaddr_in& sender, TIPXNode& node,
                       const char*& kind)
{
    switch (srcNetwork)
    {
    case 0:
    case 1:
        kind = srcNetwork == 0 ? "DOSBox Client" : "IPXWrapper Client";
        std::memcpy(node.data(), &sender.sin_addr.s_addr, 4);
        std::memcpy(node.data() + 4, &sender.sin_port, 2);
        return true;
    case 129:
    case 149:
        kind = srcNetwork == 129 ? "Native DOS Client" : "Native Win9x/ME Client";
        std::memcpy(node.data(), srcNode, node.size());
        return true;
    default:
        return false;
    }
}

} // namespace

TIPXRelayServer::TIPXRelayServer(IZUVServerHost& host, const TZUVServerSettings& settings,
                                 IXQJVirtualServer* acServer)
    : TZUVServer(host, settings, acServer), FTuning(ResolveRelayTuning(settings.Relay, UsableCores())),
      FClock(SteadyMicroseconds)
{
}

TIPXRelayServer::~TIPXRelayServer()
{
    Stop();
}

bool TIPXRelayServer::GetActive()
{
    return ListenerOpen() && FUDPServer && FUDPServer->Active();
}

bool TIPXRelayServer::Start(std::unique_ptr<TZUVKJXServerClient> client)
{
    if (!Stopped())
        return true;
    // Only the IPX relay has a listener handshake and a relay thread to run.
    if (RelayType() != 1)
    {
        Log("Relay type " + std::to_string(RelayType()) + " is not supported; the server is not started.",
            nullptr, llMinimal);
        return false;
    }
    // What a failed start left behind goes first.
    if (FRelayServerThread || tcpListenerThread)
        Stop();
    // The relay socket and the sending threads are there before the client thread,
    // which waits on them when a player leaves.
    FUDPServer = std::make_unique<TUdpSocket>();
    FUDPServer->SetBlockMode(bmBlocking);
    FUDPServer->SetLocalHost(FSettings.LocalAddress);
    FUDPServer->SetLocalPort(std::to_string(FSettings.RelayPort));
    const size_t lists = static_cast<size_t>(std::max(FTuning.SendThreads, 1));
    FRouted.assign(lists, TDatagramSendList());
    FMembersPerSendThread.assign(lists, 0);
    FSendThreads.clear();
    for (int i = 0; i < FTuning.SendThreads; ++i)
    {
        FSendThreads.push_back(std::make_unique<TIPXRelaySendThread>(*FUDPServer));
        FSendThreads.back()->Start();
    }
    TZUVServer::Start(std::move(client));
    FRelayServerThread = std::make_unique<TIPXRelayServerThread>(*this);
    FRelayServerThread->Start();
    return WaitStarted();
}

bool TIPXRelayServer::OpenRelaySocket()
{
    FUDPServer->Open();
    // Open binds a socket without a peer; only a bound socket has read back its port.
    if (!FUDPServer->Active() || FUDPServer->LocalAddr().sin_port == 0)
    {
        FUDPServer->Close();
        return false;
    }
    int receiveInEffect = 0;
    SetSocketBufferSizes(*FUDPServer, FTuning.ReceiveBufferKiB * 1024, FTuning.SendBufferKiB * 1024,
                         &receiveInEffect);
    // The system reports twice what it grants (its bookkeeping included). A queue smaller
    // than asked for holds a flooding member's datagrams for less time before the
    // system drops everyone's.
    const int64_t grantedKiB = receiveInEffect / 2 / 1024;
    if (grantedKiB < FTuning.ReceiveBufferKiB)
        Log("The relay socket's receive buffer is " + std::to_string(grantedKiB) + " KiB of the " +
                std::to_string(FTuning.ReceiveBufferKiB) +
                " KiB asked for (RelayReceiveBufferKiB); the system caps it at net.core.rmem_max.",
            nullptr, llMinimal);
    const sockaddr_in local = FUDPServer->LocalAddr();
    std::memcpy(FUDPServerIP.data(), &local.sin_addr.s_addr, 4);
    std::memcpy(FUDPServerIP.data() + 4, &local.sin_port, 2);
    FBoundRelayPort = ntohs(local.sin_port);
    return true;
}

void TIPXRelayServer::Stop()
{
    if (Stopped() && !StartHadError() && !FRelayServerThread && !tcpListenerThread)
        return;
    const bool logIt = !StartHadError();
    if (logIt)
        Log("Stopping server...", nullptr, llMinimal);
    // Every thread that reaches the players, the networks or the relay socket ends
    // before any of them is freed: all are asked at once, then waited for.
    if (FRelayServerThread)
    {
        FRelayServerThread->Terminate();
        // A datagram to itself ends the relay thread's wait.
        if (FUDPServer && FUDPServer->Active() && FUDPServer->LocalAddr().sin_port != 0)
        {
            const uint8_t knock = 0;
            FUDPServer->SendTo(&knock, 1, LoopbackIfAny(FUDPServer->LocalAddr()));
        }
    }
    TerminateThreadsOfBase();
    FRelayServerThread.reset();
    StopThreadsOfBase();
    // Nothing hands them datagrams or waits on them any more.
    FSendThreads.clear();
    if (FUDPServer)
        FUDPServer->Close();
    if (logIt)
        Log("Stopping all networks...", nullptr, llMinimal);
    std::unique_ptr<TZUVNetworkList> stopping;
    {
        std::lock_guard membership(FMembershipLock);
        {
            std::lock_guard route(FRouteLock);
            FMembersByEndpoint.clear();
            std::fill(FMembersPerSendThread.begin(), FMembersPerSendThread.end(), 0);
        }
        std::lock_guard lock(FCS);
        stopping = std::move(networks);
    }
    // Freed without the server's lock, which packet servers log through while they end.
    stopping.reset();
    if (logIt)
        Log("Networks stopped.", nullptr, llMinimal);
    FUDPServer.reset();
    FreePartsOfBase();
}

std::unique_ptr<TIPXPacketServer> TIPXRelayServer::CreatePacketServer(TIPXNetwork& network,
                                                                      int32_t gameServerId, int16_t maxNodes)
{
    return CreateIPXGameServer(*this, network, gameServerId, maxNodes);
}

void TIPXRelayServerThread::Execute()
{
    TIPXRelayServer& srv = FSrvObj;
    srv.Log("Starting server...", nullptr, llMinimal);
    while (!srv.ListenerStarting().WaitFor(1000) && !Terminated())
    {
    }
    const std::string port = std::to_string(srv.RelayPort());
    if (srv.ListenerOpen())
    {
        if (srv.OpenRelaySocket())
            srv.Log("Server started on UDP port: " + std::to_string(srv.BoundRelayPort()), nullptr,
                    llMinimal);
        else
            srv.StartError();
    }
    else
        srv.Log("Not starting server on UDP port: " + port + " because its listener server failed to start.",
                nullptr, llMinimal);
    srv.ThreadStarted();

    SetTimeCriticalPriority();
    TUdpSocket& socket = srv.RelaySocket();
    const TRelayTuning& tuning = srv.Tuning();
    // One byte more than the largest datagram, so that an oversize one shows.
    TDatagramReceiveBatch batch(static_cast<size_t>(tuning.ReceiveBatch), IPXMaxPacketSize + 1);
    // Waking a sleeping thread costs more than a relayed datagram's whole way through
    // here: while datagrams come within the spin time of each other, the thread looks
    // on for the next one instead of sleeping (a game's ping-pong then meets no
    // sleeping relay). When the last wait was longer, it sleeps at once.
    const uint64_t spinUs = static_cast<uint64_t>(tuning.ReceiveSpinMicroseconds);
    // A stream is another matter: a thread that takes its datagrams one or two at a
    // time as they come spends several times what it does on full batches, and looking
    // on never ends, so a single sender at full speed keeps the core busy throughout.
    // A real-time thread that never lets its core go is then stopped by the system for
    // tens of milliseconds at a time (the share it keeps for ordinary threads), long
    // enough for the flood to fill the socket and the system to drop every member's
    // datagrams behind it. So while datagrams come at one or more per gather time (over
    // windows of ten), the thread sleeps that long each time it has emptied the socket
    // and then takes what came in one call: draining the same stream then takes a
    // fraction of the core, at the cost of at most a gather time's wait per datagram.
    const uint64_t gatherUs = static_cast<uint64_t>(tuning.ReceiveGatherMicroseconds);
    const bool clocked = spinUs != 0 || gatherUs != 0;
    uint64_t lastUs = 0;          // when the last datagrams were handled
    uint64_t windowUs = 0;        // when the current window began
    uint64_t windowDatagrams = 0; // received in it
    bool spin = false, gathering = false;
    while (socket.Active() && !Terminated())
    {
        // Drain what is queued before waiting again (Stop knocks to end the wait).
        const size_t got = batch.Receive(socket);
        if (got != 0)
        {
            srv.HandleDatagrams(batch);
            windowDatagrams += got;
            if (got == batch.Capacity())
                continue; // more is queued
        }
        const uint64_t nowUs = clocked ? SteadyMicroseconds() : 0;
        if (gatherUs != 0 && nowUs - windowUs >= 10 * gatherUs)
        {
            gathering = windowDatagrams * gatherUs >= nowUs - windowUs;
            windowUs = nowUs;
            windowDatagrams = 0;
        }
        if (gathering)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(gatherUs));
            continue;
        }
        if (got != 0)
        {
            lastUs = nowUs;
            continue;
        }
        if (spin && nowUs - lastUs < spinUs)
            continue;
        bool readable = false;
        socket.Select(&readable, nullptr, nullptr, 1000);
        // Would looking on have caught what woke it?
        spin = spinUs != 0 && readable && SteadyMicroseconds() - lastUs < spinUs;
    }
    if (!srv.StartHadError())
        srv.Log("Server stopped.", nullptr, llMinimal);
}

void TIPXRelayServer::HandleDatagrams(const TDatagramReceiveBatch& batch)
{
    std::unique_lock route(FRouteLock);
    FNowUs = FClock();
    for (size_t i = 0; i < batch.Count(); ++i)
        if (!batch.Truncated(i))
            HandleOne(route, batch.Data(i), batch.Size(i), batch.From(i));
    SendRouted(batch.Count() <= 2);
    CollectDropLines();
    route.unlock();
    LogDropLines();
}

void TIPXRelayServer::HandleDatagram(const uint8_t* data, size_t size, const sockaddr_in& sender)
{
    std::unique_lock route(FRouteLock);
    FNowUs = FClock();
    HandleOne(route, data, size, sender);
    SendRouted(true);
    CollectDropLines();
    route.unlock();
    LogDropLines();
}

void TIPXRelayServer::CollectDropLines()
{
    for (const uint64_t key : FDropping)
    {
        const auto it = FMembersByEndpoint.find(key);
        if (it == FMembersByEndpoint.end())
            continue;
        TRelayMember& m = it->second;
        m.dropping = false;
        // (A member synchronised anew on the same endpoint starts with nothing dropped.)
        if (m.droppedUnlogged == 0 || (m.everLogged && FNowUs - m.loggedUs < DropLogPeriodUs))
            continue;
        const std::string name = m.client->DisplayName();
        FDropLines.push_back(
            (name.empty() ? std::string() : "User=[" + name + "], ") + AddressText(m.client->sockAddr) + ":" +
            std::to_string(PortOf(m.client->sockAddr)) + " dropped " + std::to_string(m.droppedUnlogged) +
            " datagrams over its limit (" + std::to_string(m.dropped) + " since it joined).");
        m.droppedUnlogged = 0;
        m.loggedUs = FNowUs;
        m.everLogged = true;
    }
    FDropping.clear();
}

void TIPXRelayServer::LogDropLines()
{
    for (const std::string& line : FDropLines)
        Log(line, nullptr, llMinimal);
    FDropLines.clear();
}

void TIPXRelayServer::HandleOne(std::unique_lock<std::mutex>& route, const uint8_t* data, size_t size,
                                const sockaddr_in& sender)
{
    if (size < IPXHeaderSize || size > IPXMaxPacketSize || GetBE16(data + 2) != size)
        return;
    if (GetBE16(data + 16) == IPXSyncSocket && GetBE32(data + 6) == IPXSyncNetwork)
    {
        // Synchronising takes the membership lock, which comes before the route lock;
        // what was routed goes first, under the lock it was routed under.
        SendRouted(false);
        route.unlock();
        Synchronize(data, sender);
        route.lock();
    }
    else
        Route(data, size, sender);
}

void TIPXRelayServer::Synchronize(const uint8_t* data, const sockaddr_in& sender)
{
    const std::string senderText = AddressText(sender);
    const uint16_t senderPort = PortOf(sender);
    Log("Connect from " + senderText + ":" + std::to_string(senderPort), nullptr, llDebug);

    uint32_t namedAddress; // network order, as the datagram carries it
    std::memcpy(&namedAddress, data + IPXDestNodeOffset, 4);
    const uint16_t namedPort = static_cast<uint16_t>(data[14] | (data[15] << 8));

    // Only a logged-in connection is synchronised, and only from the address of its own
    // TCP connection: nobody ties their endpoint to another player's connection.
    TZUVServerClientPtr found;
    const auto snapshot = Clients().Snapshot();
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
    {
        TZUVServerClient* c = it->get();
        if (!c->tcpClient)
            continue;
        const std::string remote = c->RemoteHost();
        if (TIpSocket::HostStrToAddr(remote) == namedAddress && c->RemotePort() == std::to_string(namedPort))
        {
            found = *it;
            break;
        }
    }

    std::unique_lock membership(FMembershipLock);
    TZUVServerClient* client = found.get();
    if (!client || client->detached || !client->loggedIn || namedAddress != sender.sin_addr.s_addr)
    {
        Log("Unable to synchronize connection for " + senderText + ":" + std::to_string(senderPort), nullptr,
            llMinimal);
        return;
    }
    if (client->synced)
    {
        Log("Connection already synchronized.", client, llDebug);
        SendAcknowledgement(client->addr, sender);
        return;
    }

    TIPXNode node{};
    const char* kind = nullptr;
    if (NodeForClientKind(GetBE32(data + 18), data + IPXSrcNodeOffset, sender, node, kind))
        Log(kind, client, llMinimal);
    // A native client names its own node: it may not take one that reads as a broadcast
    // or one another member of its network already has, or it would receive (or send
    // as) that member's traffic.
    auto* network = static_cast<TIPXNetwork*>(Networks().GetNetworkById(client->networkId));
    if (IsBroadcastNode(node) || (network && network->NodeInUse(node, client)))
    {
        Log("Unable to synchronize connection for " + senderText + ":" + std::to_string(senderPort) +
                ": its IPX node is taken.",
            client, llMinimal);
        return;
    }
    {
        std::lock_guard route(FRouteLock);
        client->addr = node;
        client->sockAddr = sender;
        // A later sync of another connection from the same endpoint takes it over.
        TRelayMember& member = FMembersByEndpoint[EndpointKey(sender)];
        if (member.client)
            --FMembersPerSendThread[member.sendThread];
        // The sending thread with the fewest members takes the new one's datagrams.
        const auto least = std::min_element(FMembersPerSendThread.begin(), FMembersPerSendThread.end());
        member = {};
        member.client = client;
        member.sendThread = static_cast<size_t>(least - FMembersPerSendThread.begin());
        member.budget.Configure(FTuning.MemberDatagramsPerSecond, FTuning.MemberBytesPerSecond,
                                FTuning.MemberBurstMs, IPXMaxPacketSize, FNowUs);
        ++*least;
    }
    client->hostAddr = senderText;
    client->synced = true;
    client->relayPort = senderPort;
    Log("Connection synchronized. TCP(" + client->RemotePort() + ")->UDP(" + std::to_string(senderPort) +
            ") for " + senderText + ".",
        client, llMinimal);

    JoinNetwork(client);
    ReportConnectionCount(false, client->networkId, client->UserID);
    SendAcknowledgement(client->addr, sender);
    if (AudioChatServer() && client->audioChatOptions.enabled && client->networkPtr)
    {
        const uint64_t channelId = client->networkPtr->channelId;
        // The TCP send may wait for a slow reader: routing goes on meanwhile. The record
        // stays alive in found, and its connection is not closed during the send.
        membership.unlock();
        SendAudioChatInfo(client, channelId);
    }
}

void TIPXRelayServer::JoinNetwork(TZUVServerClient* client)
{
    const bool voice = AudioChatServer() != nullptr && client->audioChatOptions.enabled;
    TIPXNetwork* network = static_cast<TIPXNetwork*>(Networks().GetNetworkById(client->networkId));
    if (network)
    {
        Log("Network found.  Using network #" + std::to_string(network->idx) + ".", client, llMinimal);
        std::lock_guard route(FRouteLock);
        network->AddClient(client);
        if (voice)
            Log("Using audio chat channel #" + std::to_string(network->channelId) + ".", client, llMinimal);
    }
    else
    {
        Log("Network not found.  Creating new network #" + std::to_string(Networks().Count()) + ".", client,
            llMinimal);
        auto created = std::make_unique<TIPXNetwork>(*this, client->networkId);
        network = created.get();
        network->SetGameServer(CreatePacketServer(*network, client->gameServerId, client->maxNodes));
        {
            std::lock_guard route(FRouteLock);
            network->AddClient(client);
        }
        {
            std::lock_guard lock(FCS);
            network->idx = Networks().Add(std::move(created));
        }
        network->channelId = 0;
        if (voice)
        {
            Log("Creating audio chat channel...", client, llMinimal);
            uint64_t channelId = 0;
            if (AudioChatServer()->CreateSemiPermanentChannel(DefaultVoiceChannelId, channelId,
                                                              client->networkId, ""))
            {
                network->channelId = channelId;
                TServerAudioChatOptions& options = client->audioChatOptions;
                options.codec = std::min(options.codec, MaxCodec());
                options.codecQuality = std::min(options.codecQuality, MaxCodecQuality());
                AudioChatServer()->SetChannelCodec(channelId, options.codec, options.codecQuality);
                Log("Audio chat channel #" + std::to_string(channelId) + " created.", client, llMinimal);
            }
            else
                Log("Audio chat channel was not created.", client, llMinimal);
        }
    }
    if (TIPXPacketServer* packetServer = network->GameServer())
        packetServer->Init();
}

void TIPXRelayServer::Route(const uint8_t* data, size_t size, const sockaddr_in& sender)
{
    const auto it = FMembersByEndpoint.find(EndpointKey(sender));
    if (it == FMembersByEndpoint.end())
        return;
    // A member over its budget costs no more than this: its datagram goes no further.
    TRelayMember& member = it->second;
    if (!member.budget.Take(size, FNowUs))
    {
        ++member.dropped;
        ++member.droppedUnlogged;
        if (!std::exchange(member.dropping, true))
            FDropping.push_back(it->first);
        return;
    }
    const TZUVServerClient* from = member.client;
    // Only the member's own node may send from its endpoint.
    if (std::memcmp(from->addr.data(), data + IPXSrcNodeOffset, from->addr.size()) != 0)
        return;
    auto* network = static_cast<TIPXNetwork*>(from->networkPtr);
    if (!network)
        return;
    if (TIPXPacketServer* packetServer = network->GameServer())
    {
        TIPXHeader header;
        if (ReadIPXHeader(data, size, header))
            packetServer->ProcessPacket(header, data, size);
        return;
    }
    // The member list changes only under the route lock, which is held.
    network->CollectRecipientsUnlocked(data + IPXDestNodeOffset, data + IPXSrcNodeOffset, FRecipients);
    if (FRecipients.empty())
        return;
    TDatagramSendList& out = FRouted[member.sendThread];
    out.Add(data, size, FRecipients.front());
    for (size_t i = 1; i < FRecipients.size(); ++i)
        out.AddForLast(FRecipients[i]);
}

void TIPXRelayServer::SendRouted(bool fewDatagrams)
{
    for (size_t i = 0; i < FRouted.size(); ++i)
    {
        if (FRouted[i].Empty())
            continue;
        // A few datagrams for a sending thread that has nothing left to send go out from
        // here: still after its senders' earlier ones, without the hand-over's wake-up.
        if (FSendThreads.empty() || (fewDatagrams && FSendThreads[i]->Idle()))
        {
            FRouted[i].Send(*FUDPServer);
            FRouted[i].Clear();
        }
        else
            FSendThreads[i]->Hand(FRouted[i]);
    }
}

void TIPXRelayServer::sendIPXPacket(const TIPXHeader& ipxHeader, const uint8_t* data, size_t size,
                                    TIPXNetwork& network)
{
    std::vector<sockaddr_in> recipients;
    network.CollectRecipients(ipxHeader.dest.addr.data(), ipxHeader.src.addr.data(), recipients);
    for (const sockaddr_in& to : recipients)
        FUDPServer->SendTo(data, static_cast<int>(size), to, 0);
}

void TIPXRelayServer::SendAcknowledgement(const TIPXNode& node, const sockaddr_in& to)
{
    const auto bytes = MakeSyncAcknowledgement(node, FUDPServerIP);
    FUDPServer->SendTo(bytes.data(), static_cast<int>(bytes.size()), to, 0);
}

void TIPXRelayServer::RemoveGameClient(TZUVServerClient* client)
{
    std::lock_guard membership(FMembershipLock);
    Log("Disconnect from " + client->hostAddr + ":" + std::to_string(client->relayPort), client, llMinimal);
    TIPXNetwork* network = nullptr;
    std::vector<uint64_t> tickets;
    {
        std::lock_guard route(FRouteLock);
        const auto it = FMembersByEndpoint.find(EndpointKey(client->sockAddr));
        if (it != FMembersByEndpoint.end() && it->second.client == client)
        {
            --FMembersPerSendThread[it->second.sendThread];
            FMembersByEndpoint.erase(it);
        }
        network = static_cast<TIPXNetwork*>(client->networkPtr);
        client->networkPtr = nullptr;
        if (network)
            network->RemoveClient(client);
        for (const auto& thread : FSendThreads)
            tickets.push_back(thread->Handed());
    }
    // Copies routed to the player before it left may still wait in a sending thread:
    // once they are out, nothing is sent to it any more.
    for (size_t i = 0; i < tickets.size(); ++i)
        FSendThreads[i]->WaitSent(tickets[i]);
    if (!network)
        return;
    if (network->GetConnectionCount() != 0)
        return;
    // The channel goes with the network, whatever the leaving member had asked for.
    if (AudioChatServer() && network->channelId != 0)
    {
        const uint64_t channelId = network->channelId;
        if (AudioChatServer()->DeleteChannel(channelId, true))
            Log("Audio chat channel #" + std::to_string(channelId) + " removed.", client, llMinimal);
        else
            Log("Audio chat channel #" + std::to_string(channelId) + " could not be removed.", client,
                llMinimal);
    }
    const int idx = network->idx;
    // The list frees the network outside its own lock, and the server's lock is not
    // held either: the network's packet server logs through it while it ends.
    Networks().Remove(network);
    Log("Network #" + std::to_string(idx) + " has no more connections and has been removed.", client,
        llMinimal);
}

} // namespace zuv
