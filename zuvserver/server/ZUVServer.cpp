/*
 * Carries one game server from start to stop: its settings, its threads, its player and network
 * lists, and its session with the web service. Start() builds the parts and starts the listener
 * thread, which in turn creates the client thread; WaitStarted() then judges the start and
 * registers or updates the server online. Stop() ends the threads first, then frees the networks,
 * and last the players and the session. FCS guards the settings and the network list, and web
 * calls work on a copy of the settings so that they run without it.
 */
#include "zuvserver/server/ZUVServer.h"

#include "zuvserver/audiochat/IXQJVirtualServer.h"
#include "zuvserver/foundation/PZQBuffer.h"
#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/platform/Clock.h"
#include "zuvserver/server/ConnectionCountReporter.h"
#include "zuvserver/server/ProtocolIds.h"
#include "zuvserver/server/TcpClientThread.h"
#include "zuvserver/server/TcpListenerThread.h"
#include "zuvserver/server/zuvkjxserverclient.h"

#include <algorithm>
#include <thread>

namespace zuv
{

TZUVServer::TZUVServer(IZUVServerHost& host, const TZUVServerSettings& settings, IXQJVirtualServer* acServer)
    : FServers(host), FSettings(settings), FAudioChatServer(acServer)
{
    // Values out of range move to the nearest limit: a codec of 5 becomes 2 and a quality of -1
    // becomes 0.
    FSettings.MaxCodec = std::clamp(FSettings.MaxCodec, 0, 2);
    FSettings.MaxCodecQuality = std::clamp(FSettings.MaxCodecQuality, 0, 10);
}

TZUVServer::~TZUVServer() = default;

void TZUVServer::Update(const TZUVServerSettings& settings, IXQJVirtualServer* acServer)
{
    std::lock_guard lock(FCS);
    // The id, index, relay type, web-service address and version are not settings of an update.
    const TZUVServerSettings old = FSettings;
    // The whole record is replaced and the fixed fields are put back, so a new setting is updated
    // by default; one that must not change has to be restored here too. The lock spans both steps,
    // so no reader that takes it sees the state in between.
    FSettings = settings;
    FSettings.ID = old.ID;
    FSettings.ServerIndex = old.ServerIndex;
    FSettings.RelayType = old.RelayType;
    FSettings.APIHost = old.APIHost;
    FSettings.ClientVersion = old.ClientVersion;
    FAudioChatServer = acServer;
}

std::string TZUVServer::ID() const
{
    std::lock_guard lock(FCS);
    return FSettings.ID;
}

std::string TZUVServer::Name() const
{
    std::lock_guard lock(FCS);
    return FSettings.Name;
}

std::string TZUVServer::Host() const
{
    std::lock_guard lock(FCS);
    return FSettings.Host;
}

bool TZUVServer::NoPlayerRooms() const
{
    std::lock_guard lock(FCS);
    return FSettings.NoPlayerRooms;
}

int TZUVServer::ServerIndex() const
{
    std::lock_guard lock(FCS);
    return FSettings.ServerIndex;
}

void TZUVServer::SetServerIndex(int index)
{
    std::lock_guard lock(FCS);
    FSettings.ServerIndex = index;
}

int TZUVServer::ConnectionCount() const
{
    // Before Start() and after Stop() there is no player list, and the count is 0.
    return clients ? clients->ZUVClientCount() : 0;
}

int TZUVServer::NetworkCount() const
{
    std::lock_guard lock(FCS);
    return networks ? networks->Count() : 0;
}

bool TZUVServer::ListenerOpen() const
{
    return tcpListener && tcpListener->Active();
}

void TZUVServer::Log(const std::string& msg, const std::string& source, const TZUVServerClient* client,
                     int level)
{
    // An index of 2 with source "S" and a user "P1" gives "Server 2: S: User=[P1], " before the
    // message. With an index of 0 or less the line starts with plain "Server: ".
    const int index = ServerIndex();
    std::string line = index > 0 ? "Server " + std::to_string(index) + ": " : std::string("Server: ");
    line += source + ": ";
    if (client)
    {
        const std::string name = client->DisplayName();
        if (!name.empty())
            line += "User=[" + name + "], ";
    }
    line += msg;
    FServers.Log(line, level);
}

int TZUVServer::GetNetworkConnectionCount(const std::string& networkId)
{
    // The membership lock is taken before FCS; code that needs both must keep this order, or two
    // threads can block each other. FCS stays held while the count is read, so Stop(), which frees
    // the networks under it, cannot free the one just found.
    std::lock_guard membership(FMembershipLock);
    std::lock_guard lock(FCS);
    if (!networks)
        return 0;
    TZUVNetwork* network = networks->GetNetworkById(networkId);
    return network ? network->GetConnectionCount() : 0;
}

void TZUVServer::ReportConnectionCount(bool isDisconnect, const std::string& networkId, int userId)
{
    // Counts go to the web service only: without its address there is nobody to tell.
    if (networkId.empty() || userId <= 0 || !FReporter || FSettings.APIHost.empty())
        return;
    // Both counts are taken now and travel with the queued entry, so a report that goes out later
    // still tells the numbers of this event.
    const int serverCount = clients ? clients->ZUVClientCount() : 0;
    const int networkCount = GetNetworkConnectionCount(networkId);
    FReporter->Queue({isDisconnect, networkId, userId, serverCount, networkCount});
}

void TZUVServer::SendConnectionCount(bool isDisconnect, const std::string& networkId, int userId,
                                     int serverCount, int networkCount)
{
    Log("Updating server connection count to [" + std::to_string(serverCount) +
            "] and network connection count to [" + std::to_string(networkCount) + "]...",
        ListenerSource, nullptr, llMinimal);
    // With no session the call is skipped and the failure line is logged with an empty reason.
    if (FClient && FClient->updateServerConnectionCount(ID(), serverCount, isDisconnect, networkId,
                                                        networkCount, userId))
        Log("Connection count updated.", ListenerSource, nullptr, llMinimal);
    else
        Log("Failed to update connection count!  Reason=[" + (FClient ? FClient->Status().description : "") +
                "]",
            ListenerSource, nullptr, llMinimal);
}

bool TZUVServer::SendAudioChatInfo(TZUVServerClient* client, uint64_t channelId)
{
    if (!client || !FAudioChatServer)
        return false;
    {
        // Held only to read the option and released before the send, so a player who is slow to
        // read does not keep others waiting for this lock.
        std::lock_guard membership(FMembershipLock);
        if (!client->audioChatOptions.enabled)
            return false;
    }
    TPZQSocketBuffer buffer(nullptr, ProtocolSizeFieldPos, ProtocolBufferSize);
    WriteProtocolHeader(buffer, MsgAudioChat, client->id);
    // The payload is the channel id in 8 bytes followed by the voice port in 2.
    buffer.WriteUInt64(channelId);
    buffer.WriteUInt16(static_cast<uint16_t>(FAudioChatServer->ServerPort() & 0xFFFF));
    // When it fails, the client thread drops the connection on its next round (within
    // a second).
    return client->SendPacket(buffer);
}

bool TZUVServer::Start(std::unique_ptr<TZUVKJXServerClient> client)
{
    // Reset before the listener thread exists, because WaitStarted() judges the start by these
    // counters and a value left from an earlier run would end its wait too early. FStopped stays
    // true until WaitStarted() has seen the start succeed.
    FStopped = true;
    FThreadCount = 0;
    FStartErrorCount = 0;
    FRegistered = false;
    FAlreadyRegistered = false;

    {
        std::lock_guard lock(FCS);
        networks = std::make_unique<TZUVNetworkList>();
    }
    listenerStarting = std::make_unique<TEvent>(true, false);
    // The lower limit of 1 matters because of the cast: a setting of -1 would otherwise become
    // 4294967295.
    FSocketSet = std::make_unique<TSocketSet>(static_cast<uint32_t>(std::max(FSettings.MaxConnections, 1)));
    clients = std::make_unique<TClients>();

    Log("Logins are being accepted.", ListenerSource, nullptr, llMinimal);

    // A session handed in by the caller is used as it is; a new one is made below only when there
    // is none and an address is set.
    FClient = std::move(client);
    // Without a web service address there is nothing to connect to: one plain line says
    // so, instead of a failed connection now and a failed status update at the stop.
    if (!FClient && FSettings.APIHost.empty())
        Log("No web service address is set: this server is not listed online.", ListenerSource, nullptr,
            llMinimal);
    else if (!FClient)
    {
        FClient = std::make_unique<TZUVKJXServerClient>(FSettings.APIHost, FSettings.ClientVersion, false);
        Log("Connecting to Orvalis [" + FSettings.APIHost + "]...", ListenerSource, nullptr, llMinimal);
        // A failed connection is only logged. The server still starts and serves players, and
        // WaitStarted() then leaves out the online steps.
        if (FClient->getSession())
            Log("Connection established.", ListenerSource, nullptr, llMinimal);
        else
            Log("[ERROR] Connection failed!  This server will not be able to update its online status.",
                ListenerSource, nullptr, llMinimal);
    }
    FReporter = std::make_unique<TConnectionCountReporter>(*this);

    tcpListener = std::make_unique<TTcpServer>();
    tcpListener->SetBlockMode(bmBlocking);
    tcpListener->SetLocalHost(FSettings.LocalAddress);
    tcpListener->SetLocalPort(std::to_string(FSettings.TCPPort));
    tcpListenerThread = std::make_unique<TTcpListenerThread>(*this);
    // The new thread uses the listener, the player list and the socket set straight away, so they
    // are all built before this point. The port is opened on that thread, so the true returned
    // here does not mean that the server is listening; WaitStarted() tells.
    tcpListenerThread->Start();
    FReloadConfig = false;
    return true;
}

void TZUVServer::ReadBoundTCPPort()
{
    // Call this only once the listener is bound, as std::stoi throws on text without a number.
    // With a configured port of 0 the system picks the port, and this is how the real one becomes
    // known.
    FBoundTCPPort = static_cast<uint16_t>(std::stoi(tcpListener->LocalPort()));
}

void TZUVServer::CreateClientThread()
{
    tcpClientThread = std::make_unique<TTcpClientThread>(*this);
    tcpClientThread->Start();
}

bool TZUVServer::WaitStarted()
{
    // A listener that cannot open its port still reports in as a thread but never creates the
    // client thread, so the count alone would stay at one. The error count ends the wait in that
    // case.
    while (FThreadCount < 2 && FStartErrorCount == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (FStartErrorCount != 0 || FThreadCount != 2)
        return false;

    FStopped = false;
    Log(FAudioChatServer ? "Using audio chat server." : "NOT using audio chat server.", ListenerSource,
        nullptr, llMinimal);

    // The server counts as started from here on: a failed login, registration or status update is
    // logged, but the result stays true.
    if (FClient && FClient->Connected())
    {
        if (!FClient->LoggedIn())
            LoginWithToken(FServers.ZUVAccessToken(), FServers.ZUVRestrictToIP());
        if (FClient->LoggedIn())
        {
            // An empty id means that the service has not registered this server yet. Registration
            // fills the id in, and SetOnlineStatus() needs it, so the status goes out only after a
            // registration or update that worked.
            if (ID().empty())
            {
                FRegistered = RegisterWithService();
                if (FRegistered)
                    SetOnlineStatus(true);
            }
            else if (UpdateRegistration())
                SetOnlineStatus(true);
        }
    }
    return true;
}

sockaddr_in LoopbackIfAny(sockaddr_in address)
{
    if (address.sin_addr.s_addr == 0)
        address.sin_addr.s_addr = TIpSocket::HostStrToAddr("127.0.0.1");
    return address;
}

void TZUVServer::WakeListener()
{
    // A connection ends the listener's wait; it sees the stop request and accepts nothing.
    if (!tcpListener || !tcpListener->Listening())
        return;
    const sockaddr_in address = LoopbackIfAny(tcpListener->LocalAddr());
    TTcpClient knock;
    knock.SetRemoteHost(TIpSocket::HostToStr(address.sin_addr.s_addr));
    // The port is stored in network byte order; without ntohs, port 80 would read as 20480 on a
    // little-endian machine.
    knock.SetRemotePort(std::to_string(ntohs(address.sin_port)));
    knock.Open();
}

void TZUVServer::TerminateThreadsOfBase()
{
    // Sockets are closed only once no thread waits on them any more: each thread is
    // woken instead. The listener goes first, as it creates the client thread.
    if (tcpListenerThread)
    {
        // The stop request has to come before the wake. In the other order the listener could take
        // the waking connection for a player and accept it.
        tcpListenerThread->Terminate();
        WakeListener();
        tcpListenerThread.reset();
    }
    if (tcpClientThread)
    {
        // The client thread is only told to end here; StopThreadsOfBase() frees it afterwards,
        // before it closes the listener.
        tcpClientThread->Terminate();
        tcpClientThread->Wake();
    }
}

void TZUVServer::StopThreadsOfBase()
{
    // After a failed start there was no running server, so the stop lines are left out of the log
    // here and in FreePartsOfBase().
    if (!StartHadError())
        Log("Stopping server...", ListenerSource, nullptr, llMinimal);
    TerminateThreadsOfBase();
    tcpClientThread.reset();
    if (tcpListener)
        tcpListener->Close();
}

void TZUVServer::FreePartsOfBase()
{
    const bool logIt = !StartHadError();
    tcpListener.reset();
    // Queued reports still go out; nothing else reaches the session afterwards.
    FReporter.reset();
    if (logIt)
        Log("Disconnecting clients...", ListenerSource, nullptr, llMinimal);
    clients.reset();
    if (logIt)
        Log("Clients disconnected.", ListenerSource, nullptr, llMinimal);
    if (FClient)
    {
        // The offline status has to go out before the logout, while there is still a session to
        // send it on. If it fails, the stop goes on all the same.
        SetOnlineStatus(false);
        FClient->logout();
        FClient.reset();
    }
    FSocketSet.reset();
    listenerStarting.reset();
    FStopped = true;
}

void TZUVServer::Stop()
{
    StopThreadsOfBase();
    {
        // The networks go after the threads that work with them and before the player list, which
        // FreePartsOfBase() frees. The lock keeps NetworkCount() and GetNetworkConnectionCount()
        // off the list meanwhile; later calls find no list and give 0.
        std::lock_guard lock(FCS);
        networks.reset();
    }
    FreePartsOfBase();
}

namespace
{

std::string LocalAddressOrHost(const std::string& localAddress)
{
    // With no address configured, the record carries the one from LocalHostAddr() instead of an
    // empty string.
    return localAddress.empty() ? TIpSocket::LocalHostAddr() : localAddress;
}

} // namespace

// Fills the server record of the registration calls, member by member.
static void FillServerRecord(TPZQData& body, const TZUVServerSettings& s, IZUVServerHost& host, bool hasVoice,
                             const std::string& version)
{
    body.SetStringValue("Name", s.Name);
    body.SetStringValue("Host", s.Host);
    body.SetIntValue("TCPPort", s.TCPPort);
    body.SetIntValue("RelayPort", s.RelayPort);
    body.SetIntValue("RelayType", s.RelayType);
    body.SetIntValue("MaxConnections", s.MaxConnections);
    body.SetStringValue("Password", s.Password);
    body.SetBoolValue("AudioChatEnabled", host.AudioChatEnabled());
    // The settings count from 0 and the record from 1: a codec of 2 is sent as 3, and a quality of
    // 10 as 11.
    body.SetIntValue("MaxCodec", s.MaxCodec + 1);
    body.SetIntValue("MaxCodecQuality", s.MaxCodecQuality + 1);
    body.SetBoolValue("NoPlayerRooms", s.NoPlayerRooms);
    body.SetBoolValue("FriendPrivateAccess", s.FriendPrivateAccess);
    body.SetBoolValue("FriendRooms", s.FriendRooms);
    body.SetBoolValue("HidePings", s.HidePings);
    // AudioChatEnabled above is the host's setting, whereas this tells whether this server was
    // given an audio chat server.
    body.SetBoolValue("AllowAudioChat", hasVoice);
    body.SetStringValue("LocalAddress", LocalAddressOrHost(s.LocalAddress));
    body.SetIntValue("OS", 1);
    body.SetStringValue("Version", version);
    body.SetIntValue("AdminPort", host.AdminPort());
    body.SetIntValue("PingPort", host.PingPort());
    body.SetStringValue("AdminPassword", host.RemoteAdminPassword());
    body.SetStringValue("WelcomeMessage", s.WelcomeMessage);
}

bool TZUVServer::RegisterWithService()
{
    Log("Registering server with Orvalis...", ListenerSource, nullptr, llMinimal);
    TZUVServerSettings s;
    {
        // The copy lets the web call below run without the lock, so that a slow answer does not
        // hold up threads that read the settings.
        std::lock_guard lock(FCS);
        s = FSettings;
    }
    TPZQData body;
    FillServerRecord(body, s, FServers, FAudioChatServer != nullptr, FClient->Version());
    TPZQData answer;
    if (!FClient->registerServer(body, answer))
    {
        Log("Registration failed! Reason=[" + FClient->Status().description + "]", ListenerSource, nullptr,
            llMinimal);
        return false;
    }
    {
        std::lock_guard lock(FCS);
        // Once the id is stored, a later WaitStarted() on this object updates the record instead
        // of registering again.
        FSettings.ID = answer.GetStringValue("ID");
        FAlreadyRegistered = answer.GetBoolValue("AlreadyRegistered");
        // For a server that the service already knows, its stored host, name and room flag replace
        // the local ones.
        if (FAlreadyRegistered)
        {
            FSettings.Host = answer.GetStringValue("Host");
            FSettings.NoPlayerRooms = answer.GetBoolValue("NoPlayerRooms");
            FSettings.Name = answer.GetStringValue("Name");
        }
    }
    Log("Registration successful. ID=[" + ID() + "]", ListenerSource, nullptr, llMinimal);
    return true;
}

bool TZUVServer::UpdateRegistration()
{
    Log("Updating server with Orvalis...", ListenerSource, nullptr, llMinimal);
    TZUVServerSettings s;
    {
        std::lock_guard lock(FCS);
        s = FSettings;
    }
    TPZQData body;
    // The id selects the record to change; the other members are the same as at registration.
    body.SetStringValue("ID", s.ID);
    FillServerRecord(body, s, FServers, FAudioChatServer != nullptr, FClient->Version());
    if (FClient->updateServer(body))
    {
        Log("Update successful.", ListenerSource, nullptr, llMinimal);
        return true;
    }
    Log("Update failed! Reason=[" + FClient->Status().description + "]", ListenerSource, nullptr, llMinimal);
    return false;
}

bool TZUVServer::UpdateHost()
{
    // A server without a web service address has no session, so this is an ordinary case and is
    // not logged.
    if (!FClient)
        return false;
    Log("Updating server host with Orvalis...", ListenerSource, nullptr, llMinimal);
    if (FClient->updateServerHost(ID()))
    {
        Log("Host updated.", ListenerSource, nullptr, llMinimal);
        return true;
    }
    Log("Failed to update host! Reason=[" + FClient->Status().description + "]", ListenerSource, nullptr,
        llMinimal);
    return false;
}

bool TZUVServer::SetOnlineStatus(bool online)
{
    Log(std::string("Updating online status to [") + (online ? "ONLINE" : "OFFLINE") + "]...", ListenerSource,
        nullptr, llMinimal);
    // FClient must be set here: unlike UpdateHost(), this does not check it, and WaitStarted() and
    // FreePartsOfBase() do so before they call.
    if (FClient->updateServerOnlineStatus(ID(), online))
    {
        Log("Online status updated.", ListenerSource, nullptr, llMinimal);
        return true;
    }
    Log("Failed to update online status!  Reason=[" + FClient->Status().description + "]", ListenerSource,
        nullptr, llMinimal);
    return false;
}

bool TZUVServer::LoginWithToken(const std::string& accessToken, bool restrictToIP)
{
    Log("Logging into Orvalis...", ListenerSource, nullptr, llMinimal);
    // WaitStarted() does not use the result; it asks the session's LoggedIn() afterwards.
    if (FClient->login(accessToken, restrictToIP))
    {
        Log("Login successful.", ListenerSource, nullptr, llMinimal);
        return true;
    }
    Log("Login failed!  Check your configuration.", ListenerSource, nullptr, llMinimal);
    return false;
}

bool TZUVServer::ZUVDelete()
{
    Log("Deleting server from Orvalis...", ListenerSource, nullptr, llMinimal);
    // Declared outside the branch so that a session made there lives until the request and the log
    // lines that read its status are done.
    std::unique_ptr<TZUVKJXServerClient> own;
    TZUVKJXServerClient* client = FClient.get();
    if (!client)
    {
        // A stopped server has no session of its own; the delete request still needs one.
        own = std::make_unique<TZUVKJXServerClient>(FSettings.APIHost, FSettings.ClientVersion, false);
        // A failure here does not end the call: the delete request is still sent, and its status
        // supplies the reason for the log.
        if (own->getSession())
            own->login(FServers.ZUVAccessToken(), FServers.ZUVRestrictToIP());
        client = own.get();
    }
    if (client->deleteServer(ID()))
    {
        Log("Deleted server from Orvalis.", ListenerSource, nullptr, llMinimal);
        return true;
    }
    Log("Failed to delete server from Orvalis!  Reason=[" + client->Status().description + "]",
        ListenerSource, nullptr, llMinimal);
    return false;
}

} // namespace zuv
