#pragma once

#include "xqjserver/common/ClientIdTable.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/EndpointKey.h"
#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/PacketFormat.h"
#include "xqjserver/common/ResendQueue.h"
#include "xqjserver/common/FanOutReservation.h"
#include "xqjserver/common/TimerThread.h"
#include "xqjserver/common/Transmission.h"
#include "xqjserver/common/TransmissionReceiveBase.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

namespace xqj
{

class ParamParser;
class SCBody;

// One virtual server's side of the voice transport: it receives the datagrams of the server's
// socket, owns the server's connections (pending ones by endpoint, accepted ones by client id
// too), checks, decrypts, acknowledges and orders what arrives and hands it to the dispatcher;
// it numbers, compresses, splits, encrypts and sends what the server sends, keeps the commands
// in flight in its resend queue, and once a second pings the clients and ends the silent ones.
//
// Lock order: the resend queue, then the client table or the endpoint map (never both), then a
// connection. The dispatcher and the transport's send are called with none of them held.
class PacketHandler : public TransmissionReceiveBase, public PeriodicTimedTimer
{
public:
    static constexpr uint64_t TIMER_PERIOD_MS = 100;
    // Connections opened and not yet accepted: per handler and per IPv4 address. Each costs a
    // little memory and a key exchange, and a spoofed flood must not crowd real clients out.
    static constexpr size_t MAX_PENDING = 1024;
    static constexpr size_t MAX_PENDING_PER_ADDRESS = 16;
    // A pending connection that has not acknowledged what we sent may give its place to a new
    // opening once it is this old: time for its key agreement, our answer and its acknowledgement
    // on a slow link, so that a stream of openings cannot push each new one out before it had
    // its chance.
    static constexpr uint64_t EVICTABLE_AFTER_MS = 1000;
    // Any pending connection this old may give its place, acknowledged or not: a real client
    // sends "clientinit" within a round trip of our answer, and one that lost our answer twice
    // (resent after 0.5 s and 1.2 s) still has most of a second for it. Shorter than the 5 s the
    // places take to fill at the server's 200 key exchanges a second, so that connections which
    // come back as soon as they lose their place cannot keep all of them younger.
    static constexpr uint64_t STALLED_AFTER_MS = 3000;
    static constexpr uint32_t MAX_LOST_PINGS = 18;
    static constexpr uint16_t CONNECT_FAILED_STATUS = 1797;
    // acceptConnection's refusal.
    static constexpr ErrorCode ACCEPT_REFUSED = 1793;

    // activateTimer: false leaves the timer with the timer thread inactive, for callers that run
    // onTimerEvent themselves (tests, with their own clock).
    PacketHandler(Transmission* transmission, SCBody* dispatcher, uint64_t serverID, int32_t expectedClients,
                  bool activateTimer = true);
    ~PacketHandler() override;

    // TransmissionReceiveBase.
    void receivePacket(std::unique_ptr<IncomingPacket> packet) override;
    // Everything but a command (which may run a key agreement, wait for the server's lock
    // or tell every client of a change): pings, answers, acknowledgements and voice.
    [[nodiscard]] bool isQuick(const IncomingPacket& packet) const override;
    void removeClient(uint16_t clientID) override { removeConnection(clientID); }
    void sendPacket(std::unique_ptr<OutgoingPacket> packet) override;
    // A voice or whisper packet, finished but for its number and encryption, to each of the
    // recipients: as sendPacket of a copy to each (numbered, counted and encrypted per
    // connection), but with one connection lock a copy, one look-up in the client table for
    // them all, no allocation once the calling thread's buffers have grown, and one call to
    // the transport. The packet's own client id is not read.
    void sendVoiceCopies(const OutgoingPacket& voice, std::span<const uint16_t> recipients);

    // The timer's work (every 100 ms); public so that a test can drive it.
    void onTimerEvent(uint64_t nowMs) override;
    // How many times that work began, and ran to its end: the work numbered after a reading of
    // the first count began after it, and worked by the clock of then or later.
    [[nodiscard]] uint64_t timerEventsBegun() const { return m_TimerEventsBegun.load(std::memory_order_acquire); }
    [[nodiscard]] uint64_t timerEventsDone() const { return m_TimerEventsDone.load(std::memory_order_acquire); }

    // For a client id other than 0 the client table, for 0 the endpoint map.
    [[nodiscard]] std::shared_ptr<Connection> getConnection(uint16_t clientID,
                                                            const EndpointKey& endpoint) const;
    // Binds the pending connection at the endpoint to the client id: 0, or 1793 when the
    // endpoint holds no connection or another one, the id is taken, or the connection has an
    // id already.
    [[nodiscard]] ErrorCode acceptConnection(const EndpointKey& endpoint, uint16_t clientID,
                                             const Connection* expected, bool voiceTrailerAccepted,
                                             bool compressionAccepted);
    void removeConnection(uint16_t clientID);
    void removeConnectionByEndpoint(const EndpointKey& endpoint);
    [[nodiscard]] bool isClientTableEmpty() const;
    void setMaxClients(int32_t clientLimit);
    // The pending places, MAX_PENDING and MAX_PENDING_PER_ADDRESS unless set (tests: a few).
    void setPendingLimits(size_t total, size_t perAddress);
    [[nodiscard]] Connection& getStatisticsConnection() const { return *m_StatisticsConnection; }
    [[nodiscard]] ErrorCode setConnectionInfo(uint16_t clientID, ParamParser& params);
    [[nodiscard]] ErrorCode getConnectionInfo(uint16_t clientID, uint32_t flagMask, bool& stale,
                                              std::string& text);

    [[nodiscard]] uint64_t getServerID() const { return m_ServerID; }
    [[nodiscard]] size_t getResendQueueSize() const { return m_ResendQueue.size(); }
    // The bytes of commands this server's connections hold queued for room in their windows.
    [[nodiscard]] uint64_t getQueuedBytes() const { return m_SendBudget->queued(); }
    // Rule 3 of SendQueuePolicy for a client command that may fan out this many bytes (heavy: not
    // an ordinary command): whether it fits under its admission lines, once
    // stalled readers were given up to make room; if so, the bytes are reserved for as long as the
    // reservation is kept. One that could never fit is refused with no one given up.
    [[nodiscard]] bool makeRoomFor(uint64_t fanOutBytes, bool heavy, FanOutReservation& reservation);
    // The send queues' policy of this server.
    [[nodiscard]] SendQueuePolicy& getSendPolicy() const { return *m_SendBudget; }
    [[nodiscard]] size_t getPendingCount() const;
    [[nodiscard]] size_t getEndpointMapSize() const;
    [[nodiscard]] size_t getAcceptedCount() const;
    [[nodiscard]] int32_t getClientTableCapacity() const;

    // The per-type counters since the last full-second pass (packets, bytes).
    [[nodiscard]] uint64_t peekPacketsReceived(uint8_t type) const { return m_PacketsReceived[type].load(); }
    [[nodiscard]] uint64_t peekBytesReceived(uint8_t type) const { return m_BytesReceived[type].load(); }

private:
    struct EndpointEntry
    {
        std::shared_ptr<Connection> connection;
        bool pending = true; // counted against the pending limits
    };

    // A packet sent and counted but held back to go out with others (the pings of a
    // full-second pass).
    struct HeldDatagram
    {
        std::unique_ptr<OutgoingPacket> packet;
        std::shared_ptr<SocketData> socket;
        SocketAddress destination;
        std::weak_ptr<Connection> pinged; // a ping's: its sample runs from when it went out
    };
    // Hands the held datagrams to the transport, a call per run on one socket, and empties the
    // list; burst: as a burst that draws as many answers (Transmission::sendBurst).
    void sendHeld(std::vector<HeldDatagram>& held, bool burst = false);

    // The send path. connection: the connection to use (resends know theirs); null looks it up.
    // batch: where a packet that is not a command goes instead of out at once (the pings of a
    // full-second pass), for the caller to send with the others.
    void sendPacketInternal(std::unique_ptr<OutgoingPacket> packet, uint8_t packetType,
                            bool skipPacketIDBranding, bool newPacketID,
                            std::shared_ptr<Connection> connection = nullptr,
                            std::vector<HeldDatagram>* batch = nullptr);
    void sendQueued(const std::shared_ptr<Connection>& connection);
    // arrivedAt: the acknowledgement's arrival (IncomingPacket::getArrivedAt).
    void onAck(const std::shared_ptr<Connection>& connection, uint8_t packetType, uint16_t packetID,
               uint64_t arrivedAt);
    void transmit(std::unique_ptr<OutgoingPacket> packet, Connection& connection,
                  std::vector<HeldDatagram>* batch = nullptr);
    // The full-second pass's ping to an accepted connection, held in `batch`: as
    // sendPacketInternal sends one, with the connection's part under one lock.
    void sendPing(const std::shared_ptr<Connection>& connection, uint16_t clientID,
                  std::vector<HeldDatagram>& batch);

    // A new pending connection at the packet's endpoint, or the one there already. When the
    // pending places (all, or the address's) are full, the oldest evictable pending connection
    // gives its place up: one that never acknowledged what we sent and had EVICTABLE_AFTER_MS to
    // do so (a spoofed opening never sees our answer; a real client acknowledges it within a
    // round trip), or any that is STALLED_AFTER_MS old (a real client has logged in by then). An
    // opening from an address that holds pending places already takes only a place of its own
    // address: connections that come back when they lose their place then take no other
    // address's, and the places that come free go to addresses that hold none. With none such,
    // null and refused.
    std::shared_ptr<Connection> openConnection(const IncomingPacket& packet, bool& refused);
    // Under m_EndpointLock.
    [[nodiscard]] size_t pendingAt(uint32_t ip) const;
    // The pending places the endpoint's address holds.
    [[nodiscard]] size_t pendingAtAddressOf(const EndpointKey& endpoint) const;
    // Under m_EndpointLock: the oldest evictable pending connection (of the address, if given),
    // or end.
    std::map<EndpointKey, EndpointEntry>::iterator findEvictable(std::optional<uint32_t> ip);
    void handleCommand(std::unique_ptr<IncomingPacket> packet, const std::shared_ptr<Connection>& connection,
                       uint8_t packetType, uint16_t packetID);
    // Removes exactly this connection from both tables (not whatever holds its id or endpoint now).
    void removeConnection(const std::shared_ptr<Connection>& connection);
    void dropEndpointEntry(std::map<EndpointKey, EndpointEntry>::iterator it);
    // "dummy_connectionlost" with the connection's client id, or "dummy_connectfailed" without.
    void injectLost(Connection& connection);
    void injectConnectFailed(Connection& connection);
    void inject(const std::string& text, Connection& connection, uint16_t clientID);
    // Why a connection is given up, for the log line of a client's.
    enum class GiveUpReason
    {
        QueueFull,      // it does not take what it is sent as fast as it comes
        FurthestBehind, // the send queues together are over their bound and it is furthest behind
        Stalled,        // it stopped acknowledging with more than its bound waiting for it
        Late,           // it takes less than it is sent (SendQueuePolicy, rule 2)
        IdsOutstanding, // it leaves one command unacknowledged while it takes the rest
        Unacknowledged, // a command went unacknowledged through all its resends
        Silent,         // it stopped answering pings
        Pending,        // it did not finish its login in time (not logged: no client yet)
    };
    // Marks the connection given up (once), empties its send queue and leaves the rest to
    // endGivenUp. A client's give-up is logged with its reason, once.
    void giveUp(const std::shared_ptr<Connection>& connection, GiveUpReason reason);
    // The same, but the client's log line is handed back (empty: none), for a caller that logs
    // it once its locks are released.
    [[nodiscard]] std::string markGivenUp(const std::shared_ptr<Connection>& connection, GiveUpReason reason);
    // Called after a command was queued with a send queue bound crossed (this server's, or the
    // process's when processWide), or to make room for a command's fan-out of `needed` bytes:
    // gives up the connections furthest behind, in the order and as far as SendQueuePolicy says.
    void shedFurthestBehind(bool processWide, uint64_t needed = 0, bool heavy = false);
    // The same for whichever bound, this server's or the process's, the queues are over now.
    void shedOverBounds();
    // On the timer: what waited LAG_MS is late, and the stalled and the late are given up
    // (SendQueuePolicy, rules 1 and 2).
    void reviewQueues(uint64_t now);
    // A copy of the client table's connections, taken under its lock.
    [[nodiscard]] std::vector<std::shared_ptr<Connection>> acceptedConnections() const;
    // The same into `out`, whose capacity is kept.
    void acceptedConnections(std::vector<std::shared_ptr<Connection>>& out) const;
    // A connection that holds commands, queued or in flight, and the handler that gives it up.
    struct HoldingConnection
    {
        SendQueuePolicy::Standing standing;
        std::shared_ptr<Connection> connection;
        PacketHandler* handler = nullptr;
    };
    // Adds the accepted connections that hold commands, not given up; under no lock of ours.
    void collectHolders(std::vector<HoldingConnection>& out, uint64_t now);
    // On the timer: tells the dispatcher of each connection given up since the last pass
    // ("dummy_connectionlost", or "dummy_connectfailed" without a client id; nothing for one
    // that was closing) and removes it.
    void endGivenUp();

    void countReceived(uint8_t type, uint32_t size);
    void countSent(uint8_t type, uint32_t size);
    void fullSecondPass(uint64_t now);

    Transmission* const m_Transmission;
    SCBody* const m_Dispatcher;
    const uint64_t m_ServerID;
    std::optional<uint64_t> m_LastFullSecond; // timer thread only; none before the first pass
    uint32_t m_Seconds = 0;                   // timer thread only
    // The timer passes' buffers (timer thread only), empty between passes: their capacity stays.
    std::vector<std::shared_ptr<Connection>> m_TimerConnections;
    std::vector<HeldDatagram> m_TimerPings;
    std::vector<std::shared_ptr<Connection>> m_TimerEndpoints; // the pending ones that end
    const std::shared_ptr<Connection> m_StatisticsConnection;

    // Since the last full-second pass, per packet type; relaxed atomics, never under a lock.
    std::array<std::atomic<uint64_t>, PACKET_TYPE_COUNT> m_PacketsSent{};
    std::array<std::atomic<uint64_t>, PACKET_TYPE_COUNT> m_PacketsReceived{};
    std::array<std::atomic<uint64_t>, PACKET_TYPE_COUNT> m_BytesSent{};
    std::array<std::atomic<uint64_t>, PACKET_TYPE_COUNT> m_BytesReceived{};

    // Guards m_AcceptedConnection: shared for the per-packet lookup, alone to change it.
    mutable std::shared_mutex m_ClientTableLock;
    ClientIdTable<std::shared_ptr<Connection>> m_AcceptedConnection;

    // Guards m_Endpoints, m_PendingCount, m_PendingPerAddress and the pending limits.
    mutable std::mutex m_EndpointLock;
    std::map<EndpointKey, EndpointEntry> m_Endpoints;
    size_t m_PendingCount = 0;
    std::map<uint32_t, size_t> m_PendingPerAddress;
    size_t m_MaxPending = MAX_PENDING;
    size_t m_MaxPendingPerAddress = MAX_PENDING_PER_ADDRESS;

    ResendQueue m_ResendQueue;
    const std::shared_ptr<SendQueuePolicy> m_SendBudget;
    std::atomic<uint64_t> m_TimerEventsBegun{0};
    std::atomic<uint64_t> m_TimerEventsDone{0};
    std::atomic<uint64_t> m_LastShedLook{0}; // the last look for connections to give up over the bound
    std::atomic<uint64_t> m_LastShedQueued{0}; // what the queues held at the last look over twice it

    // Guards m_GivenUp: the connections given up and not yet ended, in order.
    std::mutex m_GivenUpLock;
    std::vector<std::shared_ptr<Connection>> m_GivenUp;
};

} // namespace xqj
