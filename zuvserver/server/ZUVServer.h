#pragma once

#include "zuvserver/platform/Thread.h"
#include "zuvserver/server/ZUVNetwork.h"
#include "zuvserver/server/ZUVServerClient.h"
#include "zuvserver/server/ZUVServerHost.h"
#include "zuvserver/server/ZUVServerSettings.h"
#include "zuvserver/server/zuvkjxserverclient.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace zuv
{

class IXQJVirtualServer;
class TConnectionCountReporter;
class TSocketSet;
class TTcpClientThread;
class TTcpListenerThread;
class TTcpServer;

// Sources of the game server's log lines.
inline constexpr const char* ListenerSource = "Listener";
inline constexpr const char* RelaySource = "IPXRelay";

// Base of every game server: settings, the TCP listener and client threads, the
// player and network lists, the web-service session and the log lines. The relay
// server (TIPXRelayServer) adds the UDP side.
// The address to reach a socket bound to it (0.0.0.0 reached over loopback).
[[nodiscard]] sockaddr_in LoopbackIfAny(sockaddr_in address);

class TZUVServer
{
public:
    // The settings' codec limits are clamped into 0..2 and 0..10. acServer may be null.
    TZUVServer(IZUVServerHost& host, const TZUVServerSettings& settings, IXQJVirtualServer* acServer);
    virtual ~TZUVServer();
    TZUVServer(const TZUVServer&) = delete;
    TZUVServer& operator=(const TZUVServer&) = delete;

    [[nodiscard]] virtual bool GetActive() { return false; }
    // Takes a synchronised player out of its network.
    virtual void RemoveGameClient(TZUVServerClient* client) = 0;
    // Starts the server; client is the web-service session to use (null: make one).
    virtual bool Start(std::unique_ptr<TZUVKJXServerClient> client = nullptr);
    virtual void Stop();

    // Replaces the settings as given (no clamping); takes effect at the next start.
    void Update(const TZUVServerSettings& settings, IXQJVirtualServer* acServer);
    // Deletes the registration at the web service.
    bool ZUVDelete();

    void Log(const std::string& msg, const std::string& source, const TZUVServerClient* client, int level);
    // Queues a report of the connection counts to the web service (nothing without a
    // network id or a user id); the counts are taken now.
    void ReportConnectionCount(bool isDisconnect, const std::string& networkId, int userId);
    [[nodiscard]] int GetNetworkConnectionCount(const std::string& networkId);
    // Client message 400: the network's voice channel and the voice port. False when it
    // was not sent whole (the connection is then dropped) or the player has no voice.
    bool SendAudioChatInfo(TZUVServerClient* client, uint64_t channelId);

    [[nodiscard]] std::string ID() const;
    [[nodiscard]] std::string Name() const;
    [[nodiscard]] std::string Host() const;
    [[nodiscard]] uint16_t TCPPort() const { return FSettings.TCPPort; }
    [[nodiscard]] uint16_t RelayPort() const { return FSettings.RelayPort; }
    [[nodiscard]] const std::string& Password() const { return FSettings.Password; }
    [[nodiscard]] int ConnectionCount() const;
    [[nodiscard]] int NetworkCount() const;
    [[nodiscard]] bool Active() { return GetActive(); }
    [[nodiscard]] int ServerIndex() const;
    void SetServerIndex(int index);
    [[nodiscard]] int8_t RelayType() const { return FSettings.RelayType; }
    [[nodiscard]] bool NoPlayerRooms() const;
    [[nodiscard]] bool FriendPrivateAccess() const { return FSettings.FriendPrivateAccess; }
    [[nodiscard]] bool FriendRooms() const { return FSettings.FriendRooms; }
    [[nodiscard]] bool HidePings() const { return FSettings.HidePings; }
    [[nodiscard]] int MaxConnections() const { return FSettings.MaxConnections; }
    [[nodiscard]] IXQJVirtualServer* AudioChatServer() const { return FAudioChatServer; }
    [[nodiscard]] int MaxCodec() const { return FSettings.MaxCodec; }
    [[nodiscard]] int MaxCodecQuality() const { return FSettings.MaxCodecQuality; }
    [[nodiscard]] bool Registered() const { return FRegistered; }
    [[nodiscard]] bool AlreadyRegistered() const { return FAlreadyRegistered; }
    [[nodiscard]] bool Stopped() const { return FStopped; }
    [[nodiscard]] bool ReloadConfig() const { return FReloadConfig; }
    void SetReloadConfig(bool value) { FReloadConfig = value; }
    [[nodiscard]] const std::string& WelcomeMessage() const { return FSettings.WelcomeMessage; }
    [[nodiscard]] const std::string& LocalAddress() const { return FSettings.LocalAddress; }
    // The bound ports once started (the settings' ports, or the system's choice for 0).
    [[nodiscard]] uint16_t BoundTCPPort() const { return FBoundTCPPort; }
    [[nodiscard]] uint16_t BoundRelayPort() const { return FBoundRelayPort; }
    [[nodiscard]] const TCredentialsKeys& CredentialsKeys() const { return FSettings.Credentials; }

    // Guards the players' synchronisation, their network membership and the network
    // list's changes: the relay thread holds it while it synchronises or routes, the
    // client thread while it drops a player. Lock order: this lock, FCS, the network
    // list, a network; the player list's lock is never held while taking this one. A
    // player's send lock (TZUVServerClient::SendPacket) comes after all of them, and no
    // other lock is taken while it is held.
    [[nodiscard]] std::recursive_mutex& MembershipLock() { return FMembershipLock; }

    // Parts the threads reach (valid between Start and Stop).
    [[nodiscard]] TClients& Clients() { return *clients; }
    [[nodiscard]] TZUVNetworkList& Networks() { return *networks; }
    [[nodiscard]] TSocketSet& SocketSet() { return *FSocketSet; }
    [[nodiscard]] TTcpServer& Listener() { return *tcpListener; }
    [[nodiscard]] bool ListenerOpen() const;
    [[nodiscard]] IZUVServerHost& ServerHost() { return FServers; }

    // Called by the client thread after a day without players and an empty Host.
    bool UpdateHost();

    // Start handshake of the server's threads.
    void ThreadStarted() { ++FThreadCount; }
    void StartError() { ++FStartErrorCount; }
    [[nodiscard]] bool StartHadError() const { return FStartErrorCount != 0; }
    TEvent& ListenerStarting() { return *listenerStarting; }
    // Takes the listener's port (the system's choice for port 0); called by the listener
    // thread before it counts its start, so the port is known once Start returns.
    void ReadBoundTCPPort();
    // Creates the client thread; called by the listener thread once it listens.
    void CreateClientThread();
    TTcpClientThread* ClientThread() { return tcpClientThread.get(); }

    // Sends the queued connection-count report (the reporter thread's work).
    void SendConnectionCount(bool isDisconnect, const std::string& networkId, int userId, int serverCount,
                             int networkCount);

protected:
    // Polls until both server threads have started or one failed; then goes online.
    bool WaitStarted();
    // Ends the listener thread and asks the client thread to end, waking both.
    void TerminateThreadsOfBase();
    void WakeListener();
    // Ends the listener and client threads (logs the stop line first).
    void StopThreadsOfBase();
    void FreePartsOfBase();

    bool RegisterWithService();
    bool UpdateRegistration();
    bool SetOnlineStatus(bool online);
    bool LoginWithToken(const std::string& accessToken, bool restrictToIP);

    IZUVServerHost& FServers;
    TZUVServerSettings FSettings;
    IXQJVirtualServer* FAudioChatServer;

    mutable std::recursive_mutex FCS; // guards ServerIndex, the registration results and network look-ups
    std::recursive_mutex FMembershipLock;

    std::unique_ptr<TZUVKJXServerClient> FClient;
    std::atomic<bool> FAlreadyRegistered{false};
    std::atomic<bool> FRegistered{false};
    std::atomic<bool> FStopped{true};
    std::atomic<bool> FReloadConfig{false};
    std::atomic<int> FThreadCount{0};
    std::atomic<int> FStartErrorCount{0};
    std::atomic<uint16_t> FBoundTCPPort{0};
    std::atomic<uint16_t> FBoundRelayPort{0};

    std::unique_ptr<TZUVNetworkList> networks;
    std::unique_ptr<TEvent> listenerStarting;
    std::unique_ptr<TSocketSet> FSocketSet;
    std::unique_ptr<TClients> clients;
    std::unique_ptr<TTcpServer> tcpListener;
    std::unique_ptr<TTcpListenerThread> tcpListenerThread;
    std::unique_ptr<TTcpClientThread> tcpClientThread;
    std::unique_ptr<TConnectionCountReporter> FReporter;
};

} // namespace zuv
