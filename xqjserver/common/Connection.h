#pragma once

#include "xqjserver/common/BandwidthCalculator.h"
#include "xqjserver/common/CongestionWindow.h"
#include "xqjserver/common/CryptoState.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/EndpointKey.h"
#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/LossWindow.h"
#include "xqjserver/common/PacketFormat.h"
#include "xqjserver/common/PacketIdCounter.h"
#include "xqjserver/common/PingStatistics.h"
#include "xqjserver/common/SendQueuePolicy.h"
#include "xqjserver/common/SocketData.h"
#include "xqjserver/common/Variables.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xqj
{

class IncomingPacket;
class OutgoingPacket;
class OutgoingResendingPacket;
class ParamParser;

// One command waiting in the packet handler's resend queue for its acknowledgement.
struct ResendEntry;

// The maker of a long answer sent in pieces as the client takes them (the login's channel list,
// the views of the channels a client subscribed to): one per connection at most. The packet
// handler asks for the next piece when the answer holds less than the connection's window, queued
// and in flight together.
class PacedAnswer
{
public:
    virtual ~PacedAnswer() = default;
    // Makes and sends the next pieces while the answer holds less than the window; its last piece
    // ends the answer (Connection::endPacedAnswer). mayWait false: only when the maker's lock is
    // free now, for a thread that must not wait for it (the receipt of an acknowledgement).
    virtual void makeNextPieces(bool mayWait) = 0;
};
using ResendEntries = std::multimap<uint64_t, std::shared_ptr<ResendEntry>>;
using ResendPosition = ResendEntries::iterator;

// Everything the transport knows of one voice client's UDP association with a virtual
// server: identity, packet ids and generations per type and direction, traffic counters,
// loss and ping statistics, the crypto state, the connection properties, and the reliability
// state (ordering of received commands, acknowledgement waits, send queues, congestion
// window). Shared by pointer between the packet handler's tables and whoever works on it.
//
// Every operation takes the connection's lock unless it says otherwise.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    // Received commands are stored from the last delivered id + 1 to + 256 only: further ahead
    // they are refused and not acknowledged, so the client sends them again later.
    static constexpr uint16_t ORDERING_WINDOW = 256;
    // Commands waiting for room in the send window beyond this many bytes mean a client that
    // stopped acknowledging, or does not take what it is sent as fast as it comes: the handler
    // gives it up. The answer to the client's own login counts here too, whatever the server's size:
    // it is paced (PacedAnswer), and what it holds is its window, PACED_AHEAD_BYTES and a piece.
    static constexpr uint64_t MAX_QUEUED_BYTES = 2 * 1024 * 1024;
    static constexpr uint64_t COMMAND_TIMEOUT_MS = 10000;
    // What a paced answer keeps made beyond the window, so that the window finds the next piece
    // ready when an acknowledgement opens it, whether the piece's maker was free then or not.
    static constexpr uint64_t PACED_AHEAD_BYTES = 16 * 1024;
    // A connection without a client id lives this long from its opening, whatever it sends: a
    // real client sends "clientinit" within a round trip of "initivexpand", and one that only
    // keeps itself alive must not hold a pending place for ever.
    static constexpr uint64_t PENDING_LIFETIME_MS = 15000;
    // The commands of a type that we sent or queued and that await their acknowledgement span
    // at most this many ids. An acknowledgement names the 16-bit id alone, so an id must never
    // come round to one that still waits: a client that acknowledges everything but one command
    // reaches this long before that command's resend give-up, and is given up then.
    static constexpr uint32_t MAX_COMMAND_IDS_OUTSTANDING = 32768;
    static constexpr uint64_t CLOSING_TIMEOUT_MS = 5000;
    static constexpr uint64_t CONNECTION_INFO_FRESH_MS = 700;
    // Of a wait for a client's answer, what the server may not have heard (heldAgainstMs) is not
    // held against it; but a flood can make the socket overflow and the server fall behind at
    // will, so overflows forgive MAX_LOSS_GRACE_MS of a wait at most, and they and the time behind
    // MAX_UNHEARD_MS (SocketData::MAX_ARRIVAL_AGE_MS, the most behindMs says). A client that
    // answers nothing is stalled, silent or given up at most that much later than on a server
    // that heard everything.
    static constexpr uint64_t MAX_LOSS_GRACE_MS = 20000;
    static constexpr uint64_t MAX_UNHEARD_MS = 60000;
    // The oldest command awaited (resent, or sent once while the client's acknowledgements came in
    // the order of the sends) whose last copy went this long before the first send of a command the
    // client acknowledged is due at that acknowledgement (ResendQueue::acknowledge), its time-out
    // come or not (as TCP's RACK): a copy lost on a full link goes again a round trip and this long
    // after, not at a time-out the link's queue stretched, while the client waits for it in order.
    // Long enough for datagrams that overtake each other on the way; and one lost for good, sent
    // again at most so often, stays within ResendQueue::MAX_RESENDS over the longest it is kept
    // (ResendQueue::GIVE_UP_TAKING_MS and MAX_UNHEARD_MS).
    static constexpr uint64_t LOST_BEFORE_ACKED_MS = 500;

    enum class StoreResult
    {
        Stored,
        AlreadyHad, // delivered or stored before: acknowledge it again
        Refused,    // beyond the ordering window: no acknowledgement
    };

    // An acknowledgement wait: the command's entry in the resend queue, its size (for the
    // window) and its generation.
    struct AckWait
    {
        ResendPosition position;
        uint32_t packetSize = 0;
        uint32_t generation = 0;
        uint64_t sentAt = 0;        // getTimeMs of its first send; set by addAckWait
        bool resent = false;        // its acknowledgement may be of any send: no round-trip sample
        bool resentForLoss = false; // resent before at a time-out taken as a sign of loss
        // getTimeMs of its last send, and of the first send since which the client has had every
        // chance to acknowledge it: the first send, or the first resend after the server's
        // socket lost datagrams (an acknowledgement of an earlier send may be among them). What
        // that forgives counts MAX_LOSS_GRACE_MS at most (heldAgainstMs).
        uint64_t lastSentAt = 0;
        uint64_t judgedFrom = 0;
        uint64_t lastSentRound = 0; // the window's reductions at its last send
        // The round its acknowledgement is judged by (CongestionWindow::onAck): its last send's,
        // but a resend held back for room keeps the send's before: an acknowledgement that comes
        // right after it (an ack made its room) may be of that earlier copy.
        uint64_t ackRound = 0;
        // Its time-out at its last send was a guess: no pong and no command's round trip had come
        // yet (PingStatistics::hasRoundTrip). Its resend says nothing of the path.
        bool guessedTimeout = false;
        // The window's undo period its resends were counted in (CongestionWindow::getUndoPeriod),
        // and how many were.
        uint64_t undoPeriod = 0;
        uint32_t undoResends = 0;
        // Presumed lost at its time-out and not sent again since (CongestionWindow::onLost).
        bool lost = false;
        // The window's loss response to its last time-out was given as it was presumed lost
        // (presumeLost), not to be given again as it goes.
        bool lossAnswered = false;
        // Its resend waits for room in the window, since heldSince (getTimeMs; m_AcksTaken then);
        // what such waits before made the server's (waitedOnClientMs). Its id and type (index as
        // m_AckWaitIterList), set by addAckWait.
        bool heldBack = false;
        uint64_t heldSince = 0;
        uint64_t acksAtHold = 0;
        uint64_t serversMs = 0;
        uint16_t packetID = 0;
        uint8_t typeIndex = 0;
    };

    Connection(const EndpointKey& endpoint, int32_t socketID, std::shared_ptr<SocketData> socket,
               const SocketAddress& fullAddress);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A statistics accumulator: zero endpoint, socket id 0, no socket, 0.0.0.0 port 0.
    [[nodiscard]] static std::shared_ptr<Connection> makeStatisticsConnection();
    // Lets the property definition tables make the process-wide accumulator; the library
    // start-up calls it before their first use.
    static void installStatisticsConnectionFactory();

    // The connection's lock, for callers that take several steps at once (the timer adding
    // counts to a statistics accumulator).
    [[nodiscard]] std::recursive_mutex& getLock() const { return m_Lock; }

    // Identity.
    [[nodiscard]] uint16_t getClientID() const;
    [[nodiscard]] bool hasClientID() const;
    // Sets the id once; false (and nothing changes) when the connection has one already.
    [[nodiscard]] bool setClientID(uint16_t clientID);
    [[nodiscard]] int32_t getSocketID() const;
    [[nodiscard]] EndpointKey getEndpoint() const;
    [[nodiscard]] SocketAddress getFullAddress() const;
    [[nodiscard]] const std::shared_ptr<SocketData>& getSocket() const { return m_Socket; }

    // Flags, without the lock.
    [[nodiscard]] static bool sendsControlUnencrypted() { return true; }
    [[nodiscard]] bool hasSeenFakeMAC() const { return m_SeenFakeMAC; }
    void setSeenFakeMAC() { m_SeenFakeMAC = true; }
    void setVoiceTrailerAccepted(bool accepted) { m_VoiceTrailerAccepted = accepted; }
    [[nodiscard]] bool isVoiceTrailerAccepted() const { return m_VoiceTrailerAccepted; }
    void setCompressionAccepted(bool accepted) { m_CompressionAccepted = accepted; }
    [[nodiscard]] bool isCompressionAccepted() const { return m_CompressionAccepted; }
    [[nodiscard]] bool isClosing() const { return m_Closing; }
    // Given up (the client stopped acknowledging, answering pings or finishing its login): set
    // once, before the dispatcher hears of it; from then on nothing is sent to the connection
    // and nothing it sends is taken. True only for the call that set it. Without the lock.
    bool markGivenUp() { return !m_GivenUp.exchange(true); }
    [[nodiscard]] bool isGivenUp() const { return m_GivenUp; }
    // A pending connection that acknowledged something we sent (the key exchange's answer): its
    // sender reads what we send to its address, so it is no spoofed opening. Without the lock.
    void markHandshakeAcknowledged() { m_HandshakeAcknowledged = true; }
    [[nodiscard]] bool isHandshakeAcknowledged() const { return m_HandshakeAcknowledged; }
    // The time of the opening, in getTimeMs.
    [[nodiscard]] uint64_t getOpenedAt() const;

    // Crypto state, under the lock.
    [[nodiscard]] ErrorCode setIVPart(const uint8_t* part, CryptoState::IVHalf half);
    [[nodiscard]] ErrorCode initCrypto(const uint8_t* sharedSecret, size_t length,
                                       const std::string& clientPublicKey);
    [[nodiscard]] std::optional<PacketKeyNonce>
    getPacketKeyNonce(CryptoDirection direction, uint16_t packetID, uint8_t packetType, uint32_t generation);
    [[nodiscard]] bool isCryptoInitComplete() const;
    [[nodiscard]] CryptoState::FakeMAC getFakeMAC() const;
    [[nodiscard]] std::string getClientPublicKey() const;

    // Packet ids of what we send, per type.
    [[nodiscard]] PacketIdCounter nextPacketID(uint8_t packetType);
    // count consecutive ids, unchecked; the first is returned. The send path takes its command
    // ids from reserveCommandIDs; tests move the counter with this.
    [[nodiscard]] PacketIdCounter reservePacketIDs(uint8_t packetType, uint32_t count);
    // The same for COMMAND or COMMAND_LOW, unless the last of them would lie
    // MAX_COMMAND_IDS_OUTSTANDING or more ids past the oldest command of the type still queued
    // or awaiting its acknowledgement: then nothing is reserved and the caller gives up.
    [[nodiscard]] std::optional<PacketIdCounter> reserveCommandIDs(uint8_t packetType, uint32_t count);

    // What one copy of a voice packet needs of the connection.
    struct VoiceCopy
    {
        PacketIdCounter id;
        PacketKeyNonce keyNonce;      // encrypted copies
        CryptoState::FakeMAC fakeMAC; // unencrypted copies
        SocketAddress destination;
    };
    // Under one lock, so that a copy to each of a channel's clients costs one lock a client:
    // numbers a copy of this type (VOICE or VOICE_WHISPER), takes its key and nonce (or the
    // fake MAC when unencrypted) and the destination, and counts bytes as sent. False while
    // closing (nothing numbered), and without complete keys (numbered, not counted), as the
    // single-packet send path does.
    [[nodiscard]] bool prepareVoiceCopy(uint8_t packetType, bool unencrypted, uint32_t bytes,
                                        VoiceCopy& copy);

    // The generation of a received packet id, or -1 to drop it: commands from 8191 ids behind
    // to 24575 ahead of the last delivered one, other types from 8192 behind to 24575 ahead of
    // the highest received id.
    [[nodiscard]] int32_t getIncomingGeneration(uint16_t packetID, uint8_t packetType);
    // Counts a packet that passed decryption and moves the type's highest id and loss window.
    // Only a packet that passed EAX (verified) and is newer than the highest id of its type
    // moves the destination of our sends to the sender (address and port together): the fake
    // MAC of unencrypted packets travels in clear. True when that move changed the IPv4
    // address. senderAddress, when given, is the sender's whole socket address.
    bool accountIncoming(uint8_t packetType, uint16_t packetID, uint32_t byteCount, const EndpointKey& sender,
                         bool verified, const SocketAddress* senderAddress = nullptr);

    // Traffic counters per statistics kind; kind 3 reads the total.
    void countSent(uint8_t packetType, uint64_t bytes, uint64_t packets);
    // Without the lock: the caller holds it (the timer feeding an accumulator).
    void addReceivedCounts(uint8_t packetType, uint64_t bytes, uint64_t packets);
    [[nodiscard]] uint64_t getPacketsSent(uint32_t kind) const;
    [[nodiscard]] uint64_t getBytesSent(uint32_t kind) const;
    [[nodiscard]] uint64_t getPacketsReceived(uint32_t kind) const;
    [[nodiscard]] uint64_t getBytesReceived(uint32_t kind) const;
    // Client-to-server loss estimate, 0 to 1, per kind (3: all).
    [[nodiscard]] float getClientToServerLoss(uint32_t kind) const;

    // Bandwidth: one sample a second; rates as (received, sent) bytes per second.
    void sampleBandwidth(uint64_t time);
    [[nodiscard]] std::pair<uint64_t, uint64_t> getBandwidthLastSecond(uint32_t kind) const;
    [[nodiscard]] std::pair<uint64_t, uint64_t> getBandwidthLastMinute(uint32_t kind) const;

    // Ping. A ping counts as lost once unanswered for PingStatistics::PING_LOST_AFTER_MS of the
    // time the server may hold against it (knownWaitMs); a pong's sample runs to its arrival.
    void addPendingPing(uint16_t pingID);
    // The ping went out only now (PingStatistics::notePingSent).
    void notePingSent(uint16_t pingID);
    void expireLostPings();
    [[nodiscard]] uint32_t getLostPingCount() const;

    // The full-second pass's turn of an accepted connection, under one lock: a bandwidth sample
    // at `time`, then the pings unanswered for too long counted as lost (as sampleBandwidth and
    // expireLostPings in turn). Returns the client id; 0, and nothing done, when not accepted.
    [[nodiscard]] uint16_t passSecond(uint64_t time);
    // What a ping needs of the connection.
    struct PingStamp
    {
        PacketIdCounter id;
        CryptoState::FakeMAC fakeMAC;
        EndpointKey endpoint;
        SocketAddress destination;
    };
    // Under one lock, so that the pass's ping costs one lock a client: numbers a ping, takes the
    // fake MAC, the endpoint and the destination, awaits its pong (addPendingPing) and counts
    // its bytes as sent. False while closing, with nothing numbered, as the single-packet send
    // path does.
    [[nodiscard]] bool preparePing(uint32_t bytes, PingStamp& stamp);
    void pongReceived(uint16_t pingID, uint64_t arrivedAt);
    void pongReceived(uint16_t pingID) { pongReceived(pingID, getTimeMs()); }
    void addPingSample(uint32_t milliseconds);
    [[nodiscard]] int32_t getPing() const;
    [[nodiscard]] float getPingDeviation() const;

    // Handshake timer and closing.
    void markCommandReceived();
    [[nodiscard]] bool isCommandTimeoutElapsed() const;
    // No client id yet, and PENDING_LIFETIME_MS since the opening.
    [[nodiscard]] bool isPendingLifetimeOver() const;
    // Closing, and now more than 5 s after closing began (or before it). Without the lock.
    [[nodiscard]] bool isClosingExpired(uint64_t now) const;

    // Properties. publishVariables writes our own figures (connected time, client address and
    // port, client-to-server loss) into the set and returns a copy; the text form selects the
    // set slots by the flag mask.
    [[nodiscard]] Variables publishVariables();
    [[nodiscard]] std::string publishVariablesAsParams(uint32_t flagMask);
    // Applies a "setconnectioninfo"; on success the report counts as fresh.
    [[nodiscard]] ErrorCode setConnectionInfo(ParamParser& params);
    [[nodiscard]] bool isConnectionInfoFresh() const;
    // Reads the four server-to-client loss figures of a "connectioninfoautoupdate": 0, or the
    // first read error (not found, convert error). The values are not kept.
    [[nodiscard]] static ErrorCode setServerToClientPacketLoss(ParamParser& params);
    // The client's command budget: a command costs `points` (one at least, the whole block at
    // most), and the points drain at reducePerSecond. False (and nothing taken) when the command
    // would bring them above block: the command is refused. firstRefusal is set for the
    // connection's first refusal, for a log line. Without a block (0), always true.
    [[nodiscard]] bool takeCommandPoints(uint64_t nowMs, uint32_t points, uint32_t reducePerSecond,
                                         uint32_t block, bool& firstRefusal);
    // A piece of the answer to the client's own subscriptions takes a point of the same budget, but
    // only while the points are at most half the block (or none at all, for a block under two):
    // its pieces wait for the budget to drain, and the client's commands keep the upper half
    // whatever its subscriptions cost. False, and nothing taken, when the piece must wait. Without
    // a block (0), always true.
    [[nodiscard]] bool takePiecePoint(uint64_t nowMs, uint32_t reducePerSecond, uint32_t block);
    // Whether a malformed whisper may be logged now: once a second per connection at most, so
    // a client sending them cannot fill the log. Without the lock.
    [[nodiscard]] bool takeInvalidVoiceLogTurn(uint64_t now);
    // "Accepted Connection(3), to: 10.0.0.5:50000, socketID: 1", with the closing state.
    [[nodiscard]] std::string toString() const;

    // Receiving commands in order (COMMAND and COMMAND_LOW each on their own).
    StoreResult addSortedPacket(std::unique_ptr<IncomingPacket> packet, uint8_t packetType,
                                uint16_t packetID);
    // The next command in id order (a split run joined, a compressed one expanded), or null.
    // A split run longer than the ordering window can never be joined: its first piece comes
    // marked too long (IncomingPacket::isTooLong) and the rest of the run is dropped.
    // Only one command of a type is handed out at a time: the caller must clearCommandInProgress.
    [[nodiscard]] std::unique_ptr<IncomingPacket> takeNextCommand(uint8_t packetType);
    void clearCommandInProgress(uint8_t packetType);
    [[nodiscard]] uint16_t getLastDeliveredID(uint8_t packetType) const;

    // What a queued packet is to the policy: the answer to the client's own login, command or
    // packet, or not; and whether it is part of a paced answer.
    struct QueuedKind
    {
        bool ownAnswer = false;
        bool paced = false;
    };

    // Sending commands: queued until the congestion window has room (the rules: SendQueuePolicy).
    // False when the queue holds more than its bound already (MAX_QUEUED_BYTES while the client
    // is stalled, twice that while it takes): the packet is dropped and the caller gives the
    // connection up. A connection given up already drops it.
    [[nodiscard]] bool queueOutgoing(std::unique_ptr<OutgoingPacket> packet);
    [[nodiscard]] std::unique_ptr<OutgoingPacket> takeSendablePacket();
    // A leave notice (OutgoingResendingPacket::markLeave) joined to the last leave of its channel
    // that waits, never sent, in the run of leaves the COMMAND queue ends with, as one more entry
    // of its list (LeaveList.h): many leaves at once make a datagram for each few of a channel.
    // Leaves of different channels may so pass each other, nothing else does. Joined only while
    // that packet stays within one datagram and the queue within its bound; that packet is
    // encrypted again under its own id. The bytes added count as that packet's, waiting as long as
    // it has. The bytes added, or 0 when it was not joined: the caller queues it.
    [[nodiscard]] uint32_t joinLeave(OutgoingResendingPacket& leave);
    // The policy of its server, where what it holds is counted besides the connection; set
    // once, before the first command is queued. Without one, only its own bound limits the
    // queue.
    void setSendBudget(std::shared_ptr<SendQueuePolicy> budget);
    [[nodiscard]] uint64_t getQueuedBytes() const;
    // Its standing for the order of giving up (SendQueuePolicy::Standing).
    [[nodiscard]] SendQueuePolicy::Standing standing(uint64_t nowMs) const;
    // How long its oldest command in flight has waited for its acknowledgement; 0 with none.
    [[nodiscard]] uint64_t oldestUnacknowledgedMs(uint64_t nowMs) const;
    // Whether it is stalled (SendQueuePolicy, rule 1), by the wait of its oldest command in flight
    // on the client (waitedOnClientMs).
    [[nodiscard]] bool isStalled(uint64_t nowMs) const;
    // How far behind the reader of its socket is (SocketData::behindMs); 0 without a socket.
    [[nodiscard]] uint64_t behindMs(uint64_t nowMs) const;
    // Of a wait for the client's answer that began waitedMs before now, to something last sent
    // sinceSentMs before now, the part the server may hold against the client: the wait less the
    // time the server is behind (behindMs) and less its first graceMs (up to AckWait::judgedFrom),
    // or all of it while the socket lost datagrams since that last send (SocketData::sinceLossMs:
    // the answer may be among them, and the client cannot answer again until it is sent again);
    // the overflows' part MAX_LOSS_GRACE_MS at most, both MAX_UNHEARD_MS. The whole wait without
    // a socket.
    [[nodiscard]] uint64_t heldAgainstMs(uint64_t nowMs, uint64_t waitedMs, uint64_t sinceSentMs,
                                         uint64_t graceMs = 0) const;
    // Under the lock: the pings unanswered for too long, of what is held against the client
    // (heldAgainstMs), counted as lost.
    void expireLostPingsLocked(uint64_t now);
    // How long the command has waited on the client (waitedOnClientMs); none when the connection
    // does not wait for it.
    [[nodiscard]] std::optional<uint64_t> ackHeldAgainstMs(uint8_t packetType, uint16_t packetID,
                                                           uint64_t nowMs) const;
    // Whether the client takes what was sent after the command: since its last send it
    // acknowledged something, and a newer command of its type on that one's first send, and its
    // last acknowledgement came within SendQueuePolicy::STALL_FLOOR_MS. The command's copies were
    // then lost on the way, not left unacknowledged.
    [[nodiscard]] bool tookAfter(uint8_t packetType, uint16_t packetID, uint64_t nowMs) const;
    // What the review of its queue found (SendQueuePolicy, rules 1 and 2): the caller gives a
    // client stalled over MAX_QUEUED_BYTES, or late, up.
    enum class QueueVerdict
    {
        Keep,
        Stalled,
        Late,
    };
    // On the handler's timer: what waited LAG_MS for it is counted as late, and the queue judged.
    [[nodiscard]] QueueVerdict reviewQueue(uint64_t nowMs);
    // Whether reviewQueue has anything to do with it: something queued or in flight. Without the
    // lock: false for a quiet connection, which the review may pass by.
    [[nodiscard]] bool wantsReview() const { return m_Reviewable.load(std::memory_order_relaxed); }
    // Whether any connection of the process holds anything. Without a lock: while none does, a
    // quiet house's review need look at no connection.
    [[nodiscard]] static bool anyReviewable() { return s_Reviewable.load(std::memory_order_relaxed) != 0; }
    // What waited LAG_MS or longer for it, of what it did not ask for (SendQueuePolicy, rule 2).
    [[nodiscard]] uint64_t getLateBytes() const;
    // The bytes of others' commands waiting for it.
    [[nodiscard]] uint64_t getOthersQueuedBytes() const;
    // More of others' commands wait for room in its window than its share of the margin
    // (catchUpBytes, for its server's `clients`; none while its server's or the process's queues
    // are over their bound, boundsOver): clients that come into its view, and others' updates, are
    // not queued for it but kept in its catch-up (VirtualServer::showLater, tellLater).
    [[nodiscard]] bool isOverCatchUpMargin(uint64_t clients) const;
    // Its catch-up was told (queued as its own answer): what of others' commands waits now, which
    // the catch-up went behind, is marked.
    void markCatchUpTold();
    // Behind on what it is sent: what waited for it when its last catch-up was told has not all
    // gone into flight yet, and its catch-up keeps what comes meanwhile. However much others send
    // it, it is behind no longer once it took that: a mark in the order of its queue, not a level
    // others set.
    [[nodiscard]] bool isBehind() const;
    // What of others' commands may wait for a reader before it is behind: CATCH_UP_BYTES, less on a
    // crowded server, so that the clients' margins together stay within a quarter of its bound
    // (about half with the overhead of notices of a hundred bytes), MIN_CATCH_UP_BYTES at least.
    // A paced answer keeps no more made ahead (pacedAnswerDue).
    static constexpr uint64_t CATCH_UP_BYTES = 64 * 1024;
    static constexpr uint64_t MIN_CATCH_UP_BYTES = 4 * 1024;
    [[nodiscard]] static uint64_t catchUpBytes(uint64_t serverLimit, uint64_t clients)
    {
        return std::clamp(serverLimit / 4 / std::max<uint64_t>(clients, 1), MIN_CATCH_UP_BYTES,
                          CATCH_UP_BYTES);
    }
    // What its catch-up keeps for it grew or shrank by this many bytes: counted as what it holds.
    void holdCatchUp(int64_t bytes);
    // Empties the send queues (a connection given up): the bytes they held. The paced answer
    // ends with them.
    uint64_t dropQueued();
    // The paced answer: set when it begins, ended with its last piece (or when the connection is
    // given up). Its maker is held by the connection meanwhile.
    void beginPacedAnswer(std::shared_ptr<PacedAnswer> maker);
    void endPacedAnswer();
    // The maker of the paced answer when its next piece is due: what the paced answers hold
    // (OutgoingResendingPacket::isPaced), queued and in flight, is under the window and
    // PACED_AHEAD_BYTES (no more than its share, catchUpBytes, of a server of that many clients;
    // nothing while a bound is passed, boundsOver: a piece at a time), and the connection is not
    // given up or closing. Null otherwise.
    [[nodiscard]] std::shared_ptr<PacedAnswer> pacedAnswerDue(uint64_t clients) const;
    // What the paced answers hold: their bytes queued and in flight.
    [[nodiscard]] uint64_t getPacedBytes() const;
    void addAckWait(uint8_t packetType, uint16_t packetID, const AckWait& wait);
    [[nodiscard]] bool isAwaitingAck(uint8_t packetType, uint16_t packetID) const;
    // Re-points a wait to the command's new resend-queue entry and, for a loss, applies the loss
    // response: the window's (unless presumeLost gave it), and the back-off of the resend time-out
    // (this resend's, backoff).
    // Without one (the acknowledgement may wait unread in the server's socket), the window and
    // the time-out stay as they are.
    bool resendAckWait(uint8_t packetType, uint16_t packetID, ResendPosition newPosition, uint32_t backoff,
                       bool loss = true);
    // The command's time-out came, a loss: it is presumed lost, and the window shrinks now if its
    // client took what went after it (else as it goes again). Whether the window has room to send
    // it again now (if not, its resend is held back till then); false too when it is no longer
    // awaited.
    [[nodiscard]] bool presumeLost(uint8_t packetType, uint16_t packetID);
    // Whether a command presumed lost waits to go again and the window may have room for it now.
    [[nodiscard]] bool mayResendHeld() const;
    // The resend-queue entries of the commands presumed lost and not sent again, oldest first
    // of each type. Under the lock of their shard of the resend queue.
    [[nodiscard]] std::vector<ResendPosition> heldResends() const;
    // Re-points a wait to the command's new resend-queue entry, its resend put off for room in the
    // window. False when it is no longer awaited.
    bool deferAckWait(uint8_t packetType, uint16_t packetID, ResendPosition newPosition);
    // Hands back the wait's resend-queue entry, removes the wait and grows the window. arrivedAt
    // (getTimeMs): when the acknowledgement came, which the round trip runs to. lostBefore: set to
    // the resend-queue entry of the oldest command of the type still awaited when it was resent or
    // the acknowledgements came in order (m_AcksReordered unset), not presumed lost since, its last
    // copy went LOST_BEFORE_ACKED_MS or more before this command's first send; else to none.
    bool ackReceived(uint8_t packetType, uint16_t packetID, ResendPosition& position, uint64_t arrivedAt,
                     std::optional<ResendPosition>* lostBefore = nullptr);
    bool ackReceived(uint8_t packetType, uint16_t packetID, ResendPosition& position)
    {
        return ackReceived(packetType, packetID, position, getTimeMs());
    }
    // An acknowledgement of a command no longer awaited: when it is a further one of a command
    // resend after a reduction of the window, the client had that resend needlessly, as well as
    // the send before it (CongestionWindow::onNeedlessResend).
    void repeatedAck(uint8_t packetType, uint16_t packetID);
    void clearAckWaits();
    // The same, handing back the waits' resend-queue entries; under the resend queue's lock.
    [[nodiscard]] std::vector<ResendPosition> takeAckWaits();
    // PingStatistics::getResendTimeout, and the back-off a command sent now begins at.
    [[nodiscard]] int32_t getResendTimeout(int32_t resendCount) const;
    [[nodiscard]] uint32_t getResendBackoff() const;
    [[nodiscard]] uint32_t getSlowStartThreshold() const;
    [[nodiscard]] uint32_t getSendWindow() const;
    [[nodiscard]] uint32_t getBytesInFlight() const;

    // Closing: only COMMAND waits count from now on.
    void beginClosing();
    // Closing, and no COMMAND waits any more, or only the very first one (id 0 of generation
    // 0, which a client that never finished its handshake does not acknowledge).
    [[nodiscard]] bool isClosingComplete() const;

private:
    struct FragmentScan
    {
        bool valid = false;
        uint16_t lastID = 0; // the last fragment found in unbroken order
    };

    [[nodiscard]] static size_t commandIndex(uint8_t packetType);
    [[nodiscard]] static uint32_t checkedKind(uint32_t kind);
    std::unique_ptr<IncomingPacket> takeCandidate(size_t index);
    std::unique_ptr<IncomingPacket> refuseLongRun(size_t index, uint16_t last);
    // Under the lock, after the held count, the shares or the stall mark changed.
    // Counted in s_Reviewable while set.
    void noteReviewable()
    {
        const bool reviewable = m_HeldCount != 0;
        if (m_Reviewable.load(std::memory_order_relaxed) == reviewable)
            return;
        m_Reviewable.store(reviewable, std::memory_order_relaxed);
        s_Reviewable.fetch_add(reviewable ? 1 : -1, std::memory_order_relaxed);
    }
    // Under the lock: the queued bytes of others' making (all but answers to its own commands and
    // packets).
    [[nodiscard]] uint64_t othersQueued() const { return m_QueuedBytes - m_OwnAnswerBytes; }
    // One command waiting for room in the window.
    struct QueuedPacket
    {
        std::unique_ptr<OutgoingPacket> packet;
        QueuedKind kind;
        uint32_t size = 0;
        uint64_t queuedAt = 0; // getTimeMs
        uint64_t serial = 0;   // in its queue, one more than the packet before it
    };
    // Under the lock: a packet enters the send queue (packets 1), or a queued one grows (0),
    // among those that waited LAG_MS already (late) or not; a packet leaves the send queue.
    void enqueueAccount(uint32_t size, const QueuedKind& kind, int64_t packets = 1, bool late = false);
    void unqueue(size_t index, const QueuedPacket& queued);
    // Under the lock: every queued packet that waited LAG_MS is late; the late stamp set or cleared.
    void markLate(uint64_t nowMs);
    // Under the lock: late (SendQueuePolicy, rule 2) are what others sent it that waited LAG_MS
    // queued, and what it has in flight once its acknowledgements' lag is LAG_MS or more: a window
    // as large as its lateness holds in flight what a smaller one would queue.
    [[nodiscard]] bool isLateUnlocked() const;
    // Under the lock: what it holds changed by this many bytes and packets, each packet with its
    // overhead there (queued or in flight), for the policy. reserved: a packet newly queued, which
    // the command running on this thread reserved room for.
    void countHeld(int64_t bytes, int64_t packets, uint64_t overhead, bool reserved = false);
    // Under the lock: the wait on the client of its oldest command in flight (waitedOnClientMs).
    [[nodiscard]] uint64_t oldestWaitMs(uint64_t nowMs) const;
    // Under the lock: how long a command has waited on the client, the one measure of the resend
    // give-up, the stall and the order of giving up: from its first send, less what the server has
    // not heard (heldAgainstMs), and less the time its resend was held back for room in the window
    // up to the client's last acknowledgement, once the client acknowledged a command sent after
    // it (its first send was lost; the rest was the server's pacing). A client that acknowledges
    // nothing, or takes what it is sent in order however slowly, is judged as if never held back.
    [[nodiscard]] uint64_t waitedOnClientMs(const AckWait& wait, uint64_t nowMs) const;
    // Under the lock: ackReceived's lostBefore, of the type (index) and the first send sentAt.
    [[nodiscard]] std::optional<ResendPosition> lostLongBefore(size_t index, uint64_t sentAt) const;
    // Under the lock: of the resend's present hold, the part that was the server's.
    [[nodiscard]] uint64_t heldForServerMs(const AckWait& wait, uint64_t nowMs) const;
    // Under the lock: of the time from the command's first send to untilMs, what was not the
    // server's holding its resend back (waitedOnClientMs before its discounts, noteAckLag).
    [[nodiscard]] uint64_t clientsPartMs(const AckWait& wait, uint64_t untilMs) const;
    // Under the lock: the bound of its server's queues (MAX_PER_SERVER without a budget).
    [[nodiscard]] uint64_t serverLimitUnlocked() const
    {
        return m_Budget ? m_Budget->serverLimit() : SendQueuePolicy::MAX_PER_SERVER;
    }
    // Its server's or the process's queues are over their bound: what can wait as state queues no
    // more than it must (pacedAnswerDue, isOverCatchUpMargin).
    [[nodiscard]] bool boundsOver() const
    {
        return (m_Budget && m_Budget->isServerOver()) || SendQueuePolicy::isProcessOver();
    }
    // Under the lock, for an acknowledgement of the wait's command as it arrived: m_AckLagMs.
    void noteAckLag(const AckWait& wait, size_t index, uint16_t packetID, uint64_t arrivedAt);
    // Under the lock: the acknowledgement wait of a command, or null.
    [[nodiscard]] AckWait* findWait(uint8_t packetType, uint16_t packetID);
    [[nodiscard]] const AckWait* findWait(uint8_t packetType, uint16_t packetID) const;
    // Under the lock: the oldest acknowledgement wait of a type (index as m_AckWaitIterList), or null.
    // Kept from one call to the next (m_OldestWait): a reader with a large window has a thousand
    // waits, and every command queued for it asks whether it is stalled.
    [[nodiscard]] const AckWait* oldestWait(size_t index) const;
    // Under the lock: the waits dropped and uncounted, their resend-queue entries handed out.
    void forgetWaits(std::map<uint16_t, AckWait>& waits, std::vector<ResendPosition>* positions);
    [[nodiscard]] bool stalledUnlocked(uint64_t nowMs) const;
    // Under the lock: whether a command of the wait's type sent after it was acknowledged on its
    // first send.
    [[nodiscard]] bool ackedOnceAfter(const AckWait& wait) const;
    // Under the lock: tookAfter of the wait.
    [[nodiscard]] bool tookAfterUnlocked(const AckWait& wait, uint64_t nowMs) const;
    // Under the lock: the server's socket dropped datagrams since the wait's last send.
    [[nodiscard]] bool serverLostSince(const AckWait& wait, uint64_t now) const;
    // Under the lock: the window's response to the loss of the wait's last copy
    // (CongestionWindow::onResend), before its last send moves to the resend; tookAfter as
    // tookAfterUnlocked.
    void answerLoss(AckWait& wait, uint64_t now, bool tookAfter);

    // Guards every field below except the atomics and the socket pointer (set once).
    mutable std::recursive_mutex m_Lock;

    PingStatistics m_Ping;
    std::array<uint64_t, 3> m_PacketsSent{};
    std::array<uint64_t, 3> m_BytesSent{};
    std::array<uint64_t, 3> m_PacketsReceived{};
    std::array<uint64_t, 3> m_BytesReceived{};
    std::array<float, 4> m_ClientToServerLoss{};

    uint16_t m_iClientID = 0;
    const int32_t m_SocketID;
    CryptoState m_Crypto;
    EndpointKey m_Endpoint;
    SocketAddress m_FullAddress;
    const std::shared_ptr<SocketData> m_Socket; // null for the statistics accumulators

    std::atomic<bool> m_Closing{false};
    std::atomic<uint64_t> m_ClosingStart{0};
    std::atomic<bool> m_SeenFakeMAC{false};
    std::atomic<bool> m_GivenUp{false};
    std::atomic<bool> m_HandshakeAcknowledged{false};
    std::atomic<bool> m_VoiceTrailerAccepted{false};
    std::atomic<bool> m_CompressionAccepted{false};
    std::atomic<uint64_t> m_LastInvalidVoiceLog{0}; // 0: never logged
    // The command budget, in thousandths of a point, as of m_CommandPointsAt.
    uint64_t m_CommandPoints = 0;
    uint64_t m_CommandPointsAt = 0;
    // Under m_Lock: the points drained since m_CommandPointsAt.
    void drainCommandPoints(uint64_t nowMs, uint32_t reducePerSecond);
    bool m_FloodingLogged = false;

    ElapsedTimer m_CommandTimer;
    ElapsedTimer m_ConnectedSince;
    Variables m_Properties;
    std::optional<uint64_t> m_LastReportTime; // of the last connection info, if any

    std::array<PacketIdCounter, PACKET_TYPE_COUNT> m_PacketID{};
    std::array<PacketIdCounter, PACKET_TYPE_COUNT> m_IncomingID{};
    std::array<LossWindow, PACKET_TYPE_COUNT> m_LossWindow{};
    // The three kinds' counters, sampled in one ring.
    BandwidthCalculator m_Bandwidth;
    std::optional<uint64_t> m_LastArrivalWarning; // the window warning is logged once a second at most

    // Reliability, per command type (index 0 COMMAND, 1 COMMAND_LOW).
    // Read before the lock to spare it when a command is in the dispatcher already.
    std::array<std::atomic<bool>, 2> m_CommandInProgress{};
    std::array<std::map<uint16_t, std::unique_ptr<IncomingPacket>>, 2> m_SortedPacketList;
    std::array<FragmentScan, 2> m_FragmentScan{};
    std::array<bool, 2> m_DiscardingRun{}; // the rest of a refused run is still to come
    std::array<uint16_t, 2> m_LastDeliveredID{0xFFFF, 0xFFFF};
    std::array<std::map<uint16_t, AckWait>, 2> m_AckWaitIterList;
    // Per type: the oldest wait when it is known, or its map's end. A newer command's wait leaves
    // it as it is; its own acknowledgement moves it to the next wait, going round, as the ids in
    // flight were sent in order and span less than half their space.
    mutable std::array<std::map<uint16_t, AckWait>::const_iterator, 2> m_OldestWait{
        m_AckWaitIterList[0].end(), m_AckWaitIterList[1].end()};
    std::array<std::deque<QueuedPacket>, 2> m_SendQueue;
    // The leaves a later one may join (joinLeave): of the run of leaves the COMMAND queue ends
    // with, the last of each channel, its text readable. A packet of any other kind queued ends
    // the run: leaves of different channels may pass each other, nothing else.
    struct OpenLeave
    {
        std::string text;
        size_t channel = 0; // the length of the keys that name its channel
        size_t keys = 0;    // the end of its first entry's keys, before its client
        uint64_t serial = 0;
    };
    static constexpr size_t MAX_OPEN_LEAVES = 128;
    std::vector<OpenLeave> m_OpenLeaves;
    uint64_t m_NextSerial = 0;
    // The id of the last leave sent that others could have joined: while it waits for its
    // acknowledgement, an open leave at the head of the queue waits to take more.
    std::optional<uint16_t> m_LeaveInFlight;
    // Under the lock: the open leave of this leave's channel, or the end.
    [[nodiscard]] std::vector<OpenLeave>::iterator findOpenLeave(std::string_view text, size_t channel);
    // The first this many of each queue waited LAG_MS or longer.
    std::array<size_t, 2> m_Late{};
    uint64_t m_QueuedBytes = 0;
    uint64_t m_PacedBytes = 0;    // of m_QueuedBytes: the paced answers', the login's included
    uint64_t m_PacedInFlight = 0; // the paced answers' in flight
    std::array<std::map<uint16_t, uint32_t>, 2> m_PacedWaits; // their ids in flight and sizes
    std::shared_ptr<PacedAnswer> m_PacedAnswer;
    uint64_t m_OwnAnswerBytes = 0; // of m_QueuedBytes, the paced answers' included
    uint64_t m_LateBytes = 0;      // of m_QueuedBytes: late, and not its own answers'
    uint64_t m_LateSince = 0;      // since it turned late (isLateUnlocked), bit 32 set; 0: not late
    uint64_t m_OthersTaken = 0;    // others' bytes that went from the queues into flight, ever
    uint64_t m_CatchUpMark = 0;    // m_OthersTaken once what waited when the catch-up was told went
    uint64_t m_HeldCount = 0;      // what the policy counts of it: bytes and overheads
    uint64_t m_CatchUpHeld = 0;    // of m_HeldCount: what its catch-up keeps (holdCatchUp)
    // Whether the review has anything to do with the queue: something queued or in flight. Set
    // under the lock as it changes, read without it (noteReviewable).
    std::atomic<bool> m_Reviewable{false};
    // The connections of the process whose m_Reviewable is set.
    static std::atomic<int64_t> s_Reviewable;
    uint64_t m_AcksTaken = 0; // acknowledgements of awaited commands, the last arrived at m_LastAckAt
    uint64_t m_LastAckAt = 0;
    // Per type, the last id acknowledged of a command sent once (ids in flight span less than half
    // their range).
    std::array<std::optional<uint16_t>, 2> m_LastAckedOnce;
    std::array<uint64_t, 2> m_LastAckedOnceSentAt{}; // that command's first send
    // Per type, the last id acknowledged of any command, sent once or again; and how late the
    // acknowledgements that took the client past such an id came (SendQueuePolicy::Standing's
    // ackLagMs), smoothed as a round trip is.
    std::array<std::optional<uint16_t>, 2> m_LastAcked;
    std::optional<uint64_t> m_AckLagMs;
    // An acknowledgement of a command sent once came after that of one first sent
    // LOST_BEFORE_ACKED_MS or more after it (not two that went together, read by two workers): the
    // path reorders what lostLongBefore would take for a loss, and a first loss is the time-out's
    // to find from then on.
    bool m_AcksReordered = false;
    std::shared_ptr<SendQueuePolicy> m_Budget;
    CongestionWindow m_Window;
    // Commands resent in the window's undo period (m_WatchPeriod) and acknowledged, by type and id
    // (watchKey): how many further acknowledgements of each would show its resends needless, until
    // when they may come. Only the period the window may still undo is watched.
    struct RepeatWatch
    {
        uint32_t left;
        uint64_t from;
        uint64_t span;
    };
    // A pause of a client far away times out a window of commands, and they go again as its
    // first acknowledgements come: hundreds of resends in one period, each watched.
    static constexpr size_t MAX_REPEAT_WATCHES = 1024;
    // How often the watches' times are looked at: they run for seconds, and an acknowledgement
    // (anyone may send one of any id) then costs the same however many are watched.
    static constexpr uint64_t WATCH_LOOK_MS = 100;
    std::map<uint32_t, RepeatWatch> m_RepeatWatches;
    [[nodiscard]] static uint32_t watchKey(size_t index, uint16_t packetID)
    {
        return static_cast<uint32_t>(index << 16 | packetID);
    }
    uint64_t m_WatchPeriod = 0;
    uint64_t m_WatchesLookedAt = 0; // bit 32 set; 0: never
    void expireRepeatWatches(uint64_t nowMs);
};

} // namespace xqj
