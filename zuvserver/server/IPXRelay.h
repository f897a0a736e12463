#pragma once

#include "zuvserver/foundation/DatagramBatch.h"
#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/server/IPXHeader.h"
#include "zuvserver/server/IPXNetwork.h"
#include "zuvserver/server/IPXRelaySendThread.h"
#include "zuvserver/server/RelayBudget.h"
#include "zuvserver/server/ZUVServer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zuv
{

class TIPXRelayServer;

// Receives every datagram of the relay port, synchronises players and routes their IPX
// traffic; the sending threads (TIPXRelaySendThread) send most of the copies.
class TIPXRelayServerThread : public TThread
{
public:
    explicit TIPXRelayServerThread(TIPXRelayServer& server) : FSrvObj(server) {}
    ~TIPXRelayServerThread() override { Stop(); }

protected:
    void Execute() override;

private:
    TIPXRelayServer& FSrvObj;
};

// The game server of relay type 1: players' IPX traffic over UDP, relayed between
// the members of each IPX network.
class TIPXRelayServer : public TZUVServer
{
public:
    TIPXRelayServer(IZUVServerHost& host, const TZUVServerSettings& settings, IXQJVirtualServer* acServer);
    ~TIPXRelayServer() override;

    [[nodiscard]] bool GetActive() override;
    void RemoveGameClient(TZUVServerClient* client) override;
    bool Start(std::unique_ptr<TZUVKJXServerClient> client = nullptr) override;
    void Stop() override;

    // Sends a packet that a packet server built to the members its header names.
    void sendIPXPacket(const TIPXHeader& ipxHeader, const uint8_t* data, size_t size, TIPXNetwork& network);

    // The relay thread's work on the datagrams of one receive call.
    void HandleDatagrams(const TDatagramReceiveBatch& batch);
    // The same for one datagram from the given sender.
    void HandleDatagram(const uint8_t* data, size_t size, const sockaddr_in& sender);
    // The tuning in effect (every default resolved), fixed at construction.
    [[nodiscard]] const TRelayTuning& Tuning() const { return FTuning; }
    // Opens the relay socket (relay thread); false when it cannot be bound.
    bool OpenRelaySocket();
    [[nodiscard]] TUdpSocket& RelaySocket() { return *FUDPServer; }
    // Replaces the clock of the members' budgets (microseconds of a monotonic clock);
    // before Start only. Tests move time by hand with it.
    void SetRelayClock(std::function<uint64_t()> nowUs) { FClock = std::move(nowUs); }
    // How often a member's drops are logged at most.
    static constexpr uint64_t DropLogPeriodUs = 10000000;

protected:
    // The seam for games whose networks run a packet server: none by default.
    virtual std::unique_ptr<TIPXPacketServer> CreatePacketServer(TIPXNetwork& network, int32_t gameServerId,
                                                                 int16_t maxNodes);

private:
    friend class TIPXRelayServerThread;

    // A member of a network as routing sees it.
    struct TRelayMember
    {
        TZUVServerClient* client = nullptr;
        size_t sendThread = 0; // the sending thread of its datagrams (its list in FRouted)
        TRelayBudget budget;
        uint64_t dropped = 0; // over its budget since it joined
        uint64_t droppedUnlogged = 0;
        uint64_t loggedUs = 0; // when its drops were last logged
        bool everLogged = false;
        bool dropping = false; // in FDropping
    };

    // One datagram: synchronise or route (route lock held; released while synchronising).
    void HandleOne(std::unique_lock<std::mutex>& route, const uint8_t* data, size_t size,
                   const sockaddr_in& sender);
    void Synchronize(const uint8_t* data, const sockaddr_in& sender);
    void JoinNetwork(TZUVServerClient* client);
    // Routes one datagram into FRouted (route lock held).
    void Route(const uint8_t* data, size_t size, const sockaddr_in& sender);
    // Sends or hands on what Route collected (route lock held).
    void SendRouted(bool fewDatagrams);
    void SendAcknowledgement(const TIPXNode& node, const sockaddr_in& to);
    // The lines about members that went over their budget in this receive call and were
    // not logged for a period (route lock held); logged once the lock is released.
    void CollectDropLines();
    void LogDropLines();
    void Log(const std::string& msg, const TZUVServerClient* client, int level)
    {
        TZUVServer::Log(msg, RelaySource, client, level);
    }

    const TRelayTuning FTuning;
    std::unique_ptr<TUdpSocket> FUDPServer;
    std::unique_ptr<TIPXRelayServerThread> FRelayServerThread;
    // Made before the relay thread starts and freed after it and the client thread
    // ended: routing hands datagrams to them, a leaving player waits on them.
    std::vector<std::unique_ptr<TIPXRelaySendThread>> FSendThreads;
    TIPXNode FUDPServerIP{}; // the relay socket's address and port, network order

    // Guards what routing reads: FMembersByEndpoint, FMembersPerSendThread, the members'
    // addr, sockAddr and networkPtr, and every network's member list (which is changed
    // under both this lock and the network's own). The relay thread holds it while it
    // routes one receive call's datagrams and hands them on, so that a leaving player,
    // once taken out under it, is never routed to again. Lock order: the membership
    // lock, this lock, a packet server's locks, FCS, a network's lock; a sending
    // thread's lock comes last.
    std::mutex FRouteLock;
    std::unordered_map<uint64_t, TRelayMember> FMembersByEndpoint;
    std::vector<size_t> FMembersPerSendThread;
    // Relay thread's: the copies routed from the current receive call, one list per
    // sending thread (one list when there is none), and a scratch recipient list.
    std::vector<TDatagramSendList> FRouted;
    std::vector<sockaddr_in> FRecipients;
    // Relay thread's: the time of the current receive call, the members that dropped
    // datagrams in it, and the lines that tell of them.
    std::function<uint64_t()> FClock;
    uint64_t FNowUs = 0;
    std::vector<uint64_t> FDropping;
    std::vector<std::string> FDropLines;
};

} // namespace zuv
