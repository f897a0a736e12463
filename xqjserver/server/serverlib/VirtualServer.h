#pragma once

#include "xqjserver/common/CryptoState.h"
#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/SendQueuePolicy.h"
#include "xqjserver/common/UnseenClients.h"
#include "xqjserver/common/Variables.h"
#include "xqjserver/server/serverlib/ChanClientsCacheList.h"
#include "xqjserver/server/serverlib/ChanClientsCacheOwner.h"
#include "xqjserver/server/serverlib/HandshakeLimiter.h"
#include "xqjserver/server/serverlib/WhisperTargetKey.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xqj
{

class ChanClients;
class ChanClientsCache;
class Connection;
class EndpointKey;
class Channel;
class Client;
class DecodeManager;
class IncomingPacket;
class KeyManager;
class OutgoingPacket;
class OutgoingResendingPacket;
class PacketHandler;
class ParamBuilder;
class ParamParser;
class UDPServer;
class VirtualServerManager;

// One virtual voice server: its properties, channel tree and clients, its packet handler on the
// library's UDP server, its key pair, one recipient cache per UDP worker, the voice paths' talker
// and whisper-target state, and the property changes the host stages before it flushes them.
//
// Shared by reference count: the manager's map holds one reference, every export, command and
// timer tick that works on the server another. The manager stops it (shutdown) on the stopping
// thread; whoever drops the last reference afterwards only frees what is left.
//
// The server lock (recursive) guards every member but those marked otherwise. Under it the code
// may take the cache list's lock and the caches' own; the manager's map lock is never taken under
// it. Sending never needs it: sendPacketToClient hands packets on after releasing it.
class VirtualServer : public ChanClientsCacheOwner
{
public:
    static constexpr uint64_t MIN_CLIENT_VERSION = 12369;
    // How long a stop waits for the clients' connections to end: the transport gives up a
    // connection whose last words are not acknowledged after 5 s.
    static constexpr uint64_t STOP_WAIT_MS = 6000;
    static constexpr uint16_t REASON_SERVER_SHUTDOWN = 11;
    static constexpr const char* LOG_CHANNEL = "VirtualServer";

    // Builds and starts the server; error receives 0 or the first failure, after which the server
    // is only to be destroyed. maxClients 0 keeps the properties' value.
    VirtualServer(uint64_t serverID, const Variables& properties, ErrorCode& error, UDPServer* transmission,
                  VirtualServerManager* manager, int32_t port, const std::string& ip, bool noNetwork,
                  const std::string& keyPair, uint32_t maxClients);
    // Frees what shutdown left (everything, for a server that never ran) and removes the registry
    // entry. Never waits, so that it may run on any thread that held the last reference.
    ~VirtualServer() override;
    VirtualServer(const VirtualServer&) = delete;
    VirtualServer& operator=(const VirtualServer&) = delete;

    // The teardown, on the calling thread, once: tells every client the server shuts down, waits
    // (at most STOP_WAIT_MS) for their connections to end, then takes the packet handler off the
    // transport and deletes it. Never on a library thread: it waits for the UDP workers and the
    // timer thread.
    void shutdown();

    void setDecodeManager(DecodeManager* decodeManager);
    [[nodiscard]] DecodeManager* getDecodeManager();

    // Checks and cleans a virtualserver property set (not the server's own).
    [[nodiscard]] static ErrorCode validateServerVariables(const Variables& properties);
    static void normalizeServerVariables(Variables& properties);

    // -- Changes the host stages through the exports, applied by the flushes. ------------------
    ErrorCode setClientVariableAsInt(uint16_t clientID, uint64_t index, int32_t value);
    ErrorCode setClientVariableAsString(uint16_t clientID, uint64_t index, const std::string& value);
    ErrorCode setChannelVariableAsInt(uint64_t channelID, uint64_t index, int32_t value);
    ErrorCode setChannelVariableAsString(uint64_t channelID, uint64_t index, const std::string& value);
    ErrorCode setServerVariableAsInt(uint64_t index, int32_t value);
    ErrorCode setServerVariableAsString(uint64_t index, const std::string& value);
    ErrorCode flushClientVariable(uint16_t clientID);
    ErrorCode flushChannelCreation(uint64_t parentChannelID, uint64_t& newChannelID);
    ErrorCode flushChannelVariable(uint64_t channelID);
    ErrorCode flushServerVariable();

    // -- Accessors. ---------------------------------------------------------------------------
    std::recursive_mutex& getServerLock() override { return m_ServerMutex; }
    uint64_t getServerID() override;
    // Null without network, and once shutdown has run. The caller holds the server lock while it
    // uses the handler.
    [[nodiscard]] PacketHandler* getPacketHandler();
    // The port the socket is bound to (a bind to port 0 takes a free one); 0 without a socket.
    [[nodiscard]] uint16_t getLocalPort();
    // The caller holds the server lock.
    [[nodiscard]] Channel* findChannel(uint64_t channelID) const;
    [[nodiscard]] Client* findClient(uint16_t clientID) const;
    [[nodiscard]] ChanClients* getChanClients() const { return m_pChanClients.get(); }
    [[nodiscard]] Variables& getProperties() { return m_Properties; }
    ChanClientsCacheList& getChanClientsCacheList() override { return m_ChanClientsCacheList; }
    void getClientList(std::vector<uint16_t>& list);
    void getChannelList(std::vector<uint64_t>& list);
    // Takes the lock.
    [[nodiscard]] std::string getPropertyAsString(uint64_t index);
    [[nodiscard]] VirtualServerManager& getManager() const { return *m_pManager; }
    // The sizes of the tables that grow with the server's clients and connections, for the checks
    // that a server comes back to them once its clients have gone. Takes the lock.
    struct TableSizes
    {
        // The transport.
        size_t endpoints = 0;
        size_t pending = 0;
        size_t accepted = 0;
        size_t resendQueue = 0;
        // The model: live and dead client entries, nicknames, identity record entries.
        size_t clients = 0;
        size_t deadClients = 0;
        size_t nicknames = 0;
        size_t identityRecord = 0;
        // The voice paths and requests: talkers, connection-info requests, target sets, and the
        // changes noted for the workers' caches.
        size_t talkers = 0;
        size_t connectionInfoRequests = 0;
        size_t targetSets = 0;
        size_t notedChanges = 0;
        size_t handshakeAddresses = 0;
    };
    [[nodiscard]] TableSizes getTableSizes();

    // -- Services of the server's own operations. ---------------------------------------------
    // The builder's text as a COMMAND (COMMAND_LOW) packet to the client; null for an empty text.
    [[nodiscard]] static std::unique_ptr<OutgoingResendingPacket>
    makeCommandPacket(const ParamBuilder& builder, uint16_t clientID);
    [[nodiscard]] static std::unique_ptr<OutgoingResendingPacket>
    makeCommandLowPacket(const ParamBuilder& builder, uint16_t clientID);
    // To the client the packet is addressed to; dropped when it has left.
    void sendPacketToClient(std::unique_ptr<OutgoingPacket> packet);
    void resetClientIdleTime(uint16_t clientID);
    // The stored form of a server or channel password: salted with the server's key pair.
    [[nodiscard]] std::string hashWithServerKey(const std::string& text);
    // 'name'(id:N) for log lines.
    [[nodiscard]] static std::string getClientLogName(const Client* client);
    [[nodiscard]] static std::string getChannelLogName(const Channel* channel);
    [[nodiscard]] std::string getChannelLogName(uint64_t channelID);
    void updateServerCounters();
    // One line of this server's log.
    void log(const std::string& message, TLogLevel level) const;

    // -- Shared notification texts (ClientViews.cpp). -----------------------------------------
    // "notifycliententerview" cfid ctid reasonid, the extra parameters, then the entries (client
    // info strings joined by "|"); empty when there are no entries.
    [[nodiscard]] static std::string buildClientEnterView(uint64_t from, uint64_t to, uint32_t reason,
                                                          const std::string& extra,
                                                          const std::string& entries);
    // "invokerid", "invokername" and, for a client (id not 0), its "invokeruid". Id 0 is the host,
    // named "Server" by its callers. Takes the lock; the client must exist.
    [[nodiscard]] std::string buildInvokerParams(uint16_t invokerID, const std::string& invokerName);

    // -- Login (VirtualServerLogin.cpp). -------------------------------------------------------
    // The key exchange of the sender's pending connection ("clientinitiv"): 0 once its key
    // agreement is under way in the manager's key exchange lane, which answers "initivexpand"
    // (or nothing, when omega is unusable or the sender went meanwhile); answering nothing, 1538
    // (alpha unusable), 1793 (not the sender's pending connection), or 4 (no room left in the lane:
    // dropped, with the pending connection).
    // A connection whose keys are complete is left alone (0). Takes the server lock briefly.
    ErrorCode clientInitIv(const std::string& alpha, const std::string& omega, const EndpointKey& endpoint,
                           Connection* connection, PacketHandler& handler);
    // Whether a new sender's opening may have its connection, and with it a key agreement, now
    // (the rate limits of HandshakeLimiter). Asked by the transport before it makes the
    // connection, so that a dropped opening costs neither a connection nor a pending place.
    // Takes no server lock. heldPlaces: the pending connection places of the endpoint's address.
    bool admitOpening(const EndpointKey& endpoint, size_t heldPlaces)
    {
        return m_pHandshakeLimiter->admit(endpoint, heldPlaces);
    }
    // Whether a logged-in client's command of `points` may run now: its connection's command budget,
    // drained at virtualserver_antiflood_points_tick_reduce points a second, may reach
    // virtualserver_antiflood_points_needed_command_block points (Connection::takeCommandPoints).
    // A client that sends faster is refused (524, "client is flooding") until its points have
    // drained, so that one sender cannot make the server queue for any reader more than a block's
    // worth at once and then its rate. The first refusal of a connection is logged. Takes the
    // server lock briefly.
    [[nodiscard]] bool takeCommandTurn(uint16_t clientID, Connection& connection, uint32_t points);
    // A client's command refused because what it may send every client does not fit in the send
    // queues (SendQueuePolicy, rule 3): logged with the client at the first refusal and then
    // together at most every 10 s (flushHeldBackReport).
    void noteCommandHeldBack(uint16_t clientID);
    // The refusals not yet logged, once 10 s have passed since the last report (the manager's timer).
    void flushHeldBackReport();
    // An admitted opening that got no key agreement after all (no room in the lane): a drop.
    void dropAdmittedOpening() { m_pHandshakeLimiter->dropAdmitted(); }
    // An admitted opening for which the transport found no pending connection place.
    void refuseAdmittedOpening() { m_pHandshakeLimiter->refuseAdmitted(); }
    // The counts of dropped and refused openings whose report is due (the manager's timer).
    void flushOpeningReports() { m_pHandshakeLimiter->flushReports(); }
    [[nodiscard]] const HandshakeLimiter& getHandshakeLimiter() const { return *m_pHandshakeLimiter; }
    // Tests: the key exchange limits of servers made from now on, in place of the library's
    // settings; null goes back to the settings.
    static void overrideHandshakeLimitsForTest(const HandshakeLimiter::Settings* limits);
    // Tests: the clock those limits of servers made from now on read; empty goes back to the real one.
    static void overrideHandshakeClockForTest(HandshakeLimiter::Clock clock);
    // Tests: stops from now on end their clients' connections at once, without the wait for their
    // last words (a client that stopped answering on purpose would cost every stop 5 s).
    static void stopWithoutWaitForTest(bool without);
    // Tests: the entries of the viewer's catch-up (showLater, tellLater).
    [[nodiscard]] size_t catchUpEntriesForTest(uint16_t viewer);
    // Admits the sender ("clientinit") and sends it the server, its channels and its channel's
    // clients: 0, 4 when it was refused with a closing answer of its own, or the code to answer.
    // A connection without complete keys gets 1797, one with a client id 1796; both create nothing.
    ErrorCode clientInit(ParamParser& params, const EndpointKey& endpoint, Connection* connection,
                         PacketHandler& handler);
    // The login's channel list, as the login's answer, paced: "channellist" of the client's
    // channel path (top down, as revealChannel lists it) and the client list of its channel at
    // once, then the other channels in the tree's order (four a packet) in pieces of about
    // LIST_PIECE_BYTES, made as the client takes what it was sent (Connection::pacedAnswerDue),
    // and "channellistfinished" last. A piece lists the channels as they are when it is made; what
    // happens to a channel meanwhile is told the client only once the channel was listed to it
    // (knowsChannel). 512 for an unknown client, 1793 without its connection.
    ErrorCode sendChannelList(uint16_t clientID);
    static constexpr size_t LIST_PIECE_BYTES = 16 * 1024;
    // What a channel a subscription begins, or passes by, counts of its piece: a piece, and so a
    // point of the client's budget, begins 128 channels at most. A channel's subscription and its
    // undoing (its entries in the client's and the channel's lists and in the notices) are work of
    // their own, unlike a byte of views: the attack bench's subscribe-churn shows what 128 a point
    // costs the server.
    static constexpr size_t SUBSCRIBED_ENTRY_BYTES = 128;
    static constexpr size_t PIECES_PER_TURN = 4;
    // The next pieces of the client's paced answers (VirtualServerPacedAnswers.cpp: its login's
    // list first, then the views of the channels it subscribed to) while they are due,
    // PIECES_PER_TURN at most; the last one ends the answer. mayWait false: only when the server
    // lock is free now.
    void continuePacedAnswer(uint16_t clientID, bool mayWait);
    // The manager's timer: the pieces due of every paced answer being made (those an
    // acknowledgement found the lock taken for).
    void continuePacedAnswers();
    // Whether the client knows the channel: no list of its is being made, or the channel was
    // listed to it. The caller holds the lock.
    [[nodiscard]] bool knowsChannel(uint16_t clientID, uint64_t channelID) const;
    // Whether the client is told of a channel made just now, which counts as listed to it from
    // then on: yes, but while its list is being made only when it knows where the channel goes
    // (its parent and the channel before it); else the list lists it. The caller holds the lock.
    [[nodiscard]] bool announceChannel(uint16_t clientID, const Channel& channel);
    // Lists the channel and the channels above it that the client does not know yet to it now,
    // top down, before a notice that names it (a client moved there, a channel moved below it).
    // Each names as the channel it follows the nearest sibling before it that the client knows,
    // never one it does not (the walk lists those between later, each after the one it follows).
    // Nothing when no list of the client's is being made. The caller holds the lock.
    void revealChannel(uint16_t clientID, uint64_t channelID);
    // A channel was moved or reordered: lists being made go over the tree once more from the top,
    // so that no channel is passed by. The caller holds the lock.
    void noteChannelsReordered();
    // A part of the answer to a client's own login: a paced answer (sendPacedAnswer), held to the
    // connection's bound as all it queues, the channels a notice names to it among them.
    void sendLoginAnswer(std::unique_ptr<OutgoingResendingPacket> packet);
    // The client whose command runs on this thread, for its lifetime: what the server sends that
    // client meanwhile is the answer to its own command (OutgoingResendingPacket::isOwnAnswer).
    class CommandSenderScope
    {
    public:
        explicit CommandSenderScope(uint16_t clientID) : m_Previous(s_CommandSender) { s_CommandSender = clientID; }
        ~CommandSenderScope() { s_CommandSender = m_Previous; }
        CommandSenderScope(const CommandSenderScope&) = delete;
        CommandSenderScope& operator=(const CommandSenderScope&) = delete;

    private:
        const uint16_t m_Previous;
    };
    // Around a call of the host's callbacks: what the host sends from inside it is its own call,
    // never an answer to whatever command raised it.
    class HostCallScope
    {
    public:
        HostCallScope() : m_Sender(0) {}

    private:
        CommandSenderScope m_Sender;
    };
    // The enter view (reason 0) of a client that logged in, to the other subscribers of its
    // channel. 512 without a client, 768 when its channel is unknown.
    ErrorCode notifyClientLogin(const Client* client);

    // -- Client operations (VirtualServerClients.cpp). ----------------------------------------
    // Invoker 0 is the host; any other invoker is a logged-in client, which may act only on
    // itself: a client naming another one is refused with 2568.
    //
    // Moves the listed clients (the invoker itself for an empty list) into the channel; every
    // client is checked before any moves. A reason of 0 makes it 1 with the invoker's keys for a
    // list, 0 for the invoker moving itself. A mover that did not see the channel is subscribed
    // to it and hears of its move first; the views of those that were there (reason 2) follow as
    // its paced answer (as a subscription's). Moving away from a channel whose views its move into
    // it began and that are still to come drops them and unsubscribes it from that channel.
    ErrorCode clientMove(uint16_t invoker, uint64_t channelID, const std::string& password,
                         const std::vector<uint16_t>& clientIDs, uint16_t reasonID, const std::string& extra);
    ErrorCode clientKickFromChannel(uint16_t invoker, const std::vector<uint16_t>& clientIDs,
                                    const std::string& message);
    ErrorCode clientKickFromServer(uint16_t invoker, const std::vector<uint16_t>& clientIDs,
                                   const std::string& message);
    // A client leaves: the muters and its channel hear of it, then it is removed.
    ErrorCode clientDisconnect(uint16_t reasonID, const std::string& reasonParams, uint16_t clientID);
    // Logs a client's leave, tells the host and sends the leave notice: to the subscribers of
    // the channel, or to the leaving client alone; the leaving client's copy closes its
    // connection. Does not remove the client.
    ErrorCode clientDisconnected(uint16_t clientID, uint64_t channelID, uint16_t reasonID,
                                 const std::string& reasonParams, bool onlySelf);
    void connectionLost(uint16_t clientID);
    // internal: a change the server makes itself (talk power follow-ups), without the client
    // list's restrictions and without an idle-time reset.
    ErrorCode clientUpdate(uint16_t clientID, std::string_view params, bool internal);
    ErrorCode clientMute(uint16_t clientID, const std::vector<uint16_t>& clientIDs);
    ErrorCode clientUnmute(uint16_t clientID, const std::vector<uint16_t>& clientIDs);
    ErrorCode clientGetVariables(uint16_t requester, uint16_t target);
    // Whether a move or kick of these clients by the invoker is refused for naming another
    // client; false for an invoker that is not here (the command answers that).
    [[nodiscard]] bool refusesClientList(uint16_t invoker, const std::vector<uint16_t>& clientIDs);
    void noteExistingChannelChanged(uint64_t channelID);

    // -- Channel operations (VirtualServerChannels.cpp). --------------------------------------
    enum class ChannelChange
    {
        Create, // under parentChannelID, with the properties of params
        Edit,   // of channelID, with the properties of params
        Move,   // of channelID under parentChannelID
        Delete, // of channelID
    };
    // Whether a client's change is refused with "insufficient client permissions" as the server
    // stands; false where the command answers another error first (no such invoker or channel,
    // properties that do not read).
    [[nodiscard]] bool refusesChannelChange(uint16_t invoker, ChannelChange change, uint64_t channelID,
                                            uint64_t parentChannelID, std::string_view params);
    ErrorCode channelCreate(uint64_t parentChannelID, std::string_view params, uint16_t invoker,
                            uint64_t& newChannelID);
    ErrorCode channelEdit(uint64_t channelID, std::string_view params, uint16_t invoker, bool split);
    ErrorCode channelDelete(uint64_t channelID, uint16_t invoker, bool force);
    // The channels its deletion would delete: the channel and those below it (0: no such channel).
    [[nodiscard]] uint64_t channelTreeSize(uint64_t channelID);
    // The length of the client's view as a notice carries it, escaped (0: no such client).
    [[nodiscard]] uint64_t clientViewBytes(uint16_t clientID);
    ErrorCode channelMove(uint64_t channelID, uint64_t parentChannelID, uint64_t order, uint16_t invoker);
    ErrorCode channelGetDescription(uint16_t clientID, uint64_t channelID);
    ErrorCode notifyChannelDescriptionChanged(uint16_t clientID, uint64_t channelID);
    // Subscribes the client to the channels, the view of each one's clients (reason 2) before
    // "notifychannelsubscribed" names it, as an answer paced as the login's list is: in pieces of
    // about LIST_PIECE_BYTES (a crowded channel's views over several), made as the client takes
    // what it was sent. A channel is subscribed when its first piece is made, so that what the
    // client hears of it begins with its view as it is then; a client still to be shown is shown
    // as it is when its piece is made, and no notice of it reaches the client before (isUnseen);
    // its voice is heard from when the piece is handed to the connection, and may reach the
    // client before the piece does.
    // A client that stops taking holds its window and a piece, not every view. Channels subscribed
    // already or still to come are left out, and a channel that went or that the client went into
    // meanwhile is passed by. Each piece takes a point of the client's command budget while the
    // budget is at most half full (Connection::takePiecePoint), so that what its subscriptions make
    // the server do is its budget's: a point for 128 channels or a piece of views, at most. 768
    // when an id was unknown and no channel was left to subscribe.
    ErrorCode channelSubscribe(uint16_t clientID, const std::vector<uint64_t>& channelIDs);
    // The same for every channel there is now, walked by id as the pieces are made: the command
    // itself does no more than an ordinary one, however many channels the server has.
    ErrorCode channelSubscribeAll(uint16_t clientID);
    // Channels of the list still to come in a paced subscription are taken off it without a word:
    // the client never heard of them. The views still to come of a channel being shown (by a
    // subscription or a move) are dropped, and the channel unsubscribed with the others; the
    // client's own channel stays.
    ErrorCode channelUnsubscribe(uint16_t clientID, const std::vector<uint64_t>& channelIDs);
    // The same for the channels the client is subscribed to, and the whole of what is still to come:
    // no more than its subscriptions paid for.
    ErrorCode channelUnsubscribeAll(uint16_t clientID);
    // Deletes the empty temporary channels of the channel's family (0: of the whole server).
    ErrorCode deleteEmptyTemporaryChannels(uint64_t channelID);
    void deleteSemiPermanentChannels();
    void applyCodecEncryptionMode();

    // -- Text messages, connection information, server edit (VirtualServerInfo.cpp). ----------
    // targetMode 1 a client, 2 a channel (the invoker's own; for the host the target), 3 all.
    ErrorCode sendTextMessage(const std::string& message, uint16_t targetMode, uint64_t target,
                              uint16_t invoker);
    // After the client stored fresh figures: answers the requests that waited for them.
    ErrorCode setConnectionInfo(uint16_t clientID);
    ErrorCode getConnectionInfo(uint16_t requester, uint16_t target, bool other);
    ErrorCode serverRequestConnectionInfo(uint16_t clientID);
    ErrorCode updateClientIdleTime(uint16_t clientID);
    bool addConnectionInfoRequest(uint32_t kind, uint16_t requester, uint64_t target);
    void removeConnectionInfoRequests(uint16_t clientID, bool asTarget);
    ErrorCode serverGetVariables(uint16_t clientID);
    ErrorCode serverEdit(uint16_t invoker, const std::string& params);

    // -- Voice and whisper routing (VirtualServerVoice.cpp). ----------------------------------
    // On the receiving worker, without the server lock.
    void relayVoice(IncomingPacket& packet);
    void relayWhisperVoice(IncomingPacket& packet);
    // Step 6 of both relays, once the sender passed their checks: with voice output on, a copy of
    // the packet goes to the decode manager (VirtualServerVoiceOutput.cpp).
    void passVoiceToDecodeManager(const IncomingPacket& packet);
    // The talker state of one received voice or whisper packet: on about one packet in eight,
    // and only when the server lock is free (or already held), never waiting for it.
    void updateTalker(uint16_t clientID, uint16_t voicePacketID, uint32_t frameCount);
    // The host's start or stop event and the client's talking flag; nothing for an unknown client.
    void setClientTalking(bool talking, uint16_t clientID);
    // The manager's 100 ms tick, for a running server: talkers silent for TALKER_TIMEOUT_MS stop;
    // target sets noted as stale are dropped, at most once per TARGET_FLUSH_MS.
    void checkTalkerTimeouts(uint64_t nowMs);
    void flushTargetCache(uint64_t nowMs);
    // Every change of what routing reads of a client or channel is noted here, under the lock:
    // the caches refresh that snapshot before their next packet, and the target sets are dropped.
    void noteClientChanged(uint16_t clientID);
    void noteChannelChanged(uint64_t channelID);
    // Sends the target client the whisper list it is to use ("setwhisperlist"): 0, 512 for an
    // unknown invoker or listed client, 768 for an unknown listed channel, 2568 when a client
    // (invoker not 0, the host) names another client than itself. Nothing is sent on failure.
    ErrorCode setWhisperList(uint16_t invoker, uint16_t target, const std::vector<uint64_t>& channels,
                             const std::vector<uint16_t>& clients);
    static constexpr uint64_t TALKER_TIMEOUT_MS = 300;
    static constexpr uint64_t TALKER_CHECK_MS = 100;
    static constexpr uint64_t TARGET_FLUSH_MS = 500;
    RecipientSetMap& getServerTargetSets() override { return m_TargetSets; }
    bool clientMatchesWhisperType(uint16_t clientID, uint8_t groupType) override;
    void collectWhisperChannelClients(RecipientSet& out, uint8_t groupType, uint64_t targetID,
                                      const Channel& channel) override;
    void collectWhisperSubChannelClients(RecipientSet& out, uint8_t groupType, uint64_t targetID,
                                         const Channel& channel) override;

private:
    // The receiving worker's recipient cache; null on a thread that has none.
    [[nodiscard]] ChanClientsCache* getThreadCache() const;
    // Drops the target sets now, or marks them for the timer when the last drop is too recent.
    void noteTargetSetsChanged();
    void dropTargetSetsNow(uint64_t nowMs);
    // A whisper error answer to its sender, sent without the server lock.
    void sendWhisperError(uint16_t clientID, ErrorCode code, const std::string& extra);

    using IVHalfBytes = std::array<uint8_t, CryptoState::IV_HALF_LENGTH>;
    // The key agreement of an admitted "clientinitiv" and its "initivexpand" answer, unless the
    // sender's pending connection went or got its keys meanwhile (1793). Runs in the key
    // exchange lane.
    ErrorCode agreeKeys(const IVHalfBytes& alphaBytes, const std::string& alpha, const std::string& omega,
                        const EndpointKey& endpoint, Connection& connection, PacketHandler& handler);

    // A login's channel list being made (sendChannelList): its slot, by which the channels keep
    // whether they were listed to it (Channel::isListedTo), the channel where its walk of the
    // tree stands, and whether the walk starts over from the top.
    struct ChannelListing
    {
        std::weak_ptr<Connection> connection;
        uint32_t slot = 0;
        uint64_t cursor = 0; // 0: before the first channel
        bool restart = false;
    };
    std::map<uint16_t, ChannelListing> m_ChannelListings;
    std::vector<bool> m_ListingSlots; // taken slots
    // A view of a channel's clients being made for a client subscribed to it: the clients of the
    // channel still to be shown to it (ascending ids; those in the channel when the view began),
    // and whether its move into the channel began it (else its subscription).
    // A login's view of its own channel is made before the rest of its channel list, and ends with
    // no notice. The voice paths ask hidden, made when the view is published (publishUnseen), whether
    // a talker is still to be shown.
    struct ChannelView
    {
        uint64_t channel = 0;
        std::vector<uint16_t> unseen;
        std::shared_ptr<UnseenClients> hidden;
        bool byMove = false;
        bool atLogin = false;
    };
    // A client's channel views being made, in the order begun, and its subscriptions still to be
    // begun (channelSubscribe): the channels it named, in the order asked, then those of its
    // channelsubscribeall, walked by id from walkFrom up to walkTo (the highest id when it was
    // asked), those it unsubscribed from since (walkSkips) passed by: one paced answer after its
    // login's list.
    // Its catch-up goes with it: what is not queued for a reader over its margin
    // (Connection::isOverCatchUpMargin) is kept, and shown or told at the next paced turn once it
    // took what waited as the last was told (Connection::isBehind). A bit a client, whatever
    // channels it passed through or how often it changed, in one of two sets: toShow, a client that
    // came into its sight meanwhile, shown as it is then where it is; toTell, one it was shown
    // whose variables changed after the catch-up began (changesSince, the server's count of
    // changes), told their values then. The voice paths read toShow, and told: those shown, heard
    // once the reader took what waited as they were told. The sets' room is held by its connection
    // (catchUpHeld) until they go: 8 KiB each at most.
    struct Subscribing
    {
        Subscribing() = default;
        Subscribing(const Subscribing&) = delete;
        Subscribing& operator=(const Subscribing&) = delete;
        ~Subscribing();

        std::weak_ptr<Connection> connection;
        std::deque<uint64_t> channels;
        uint64_t walkFrom = 0; // 0: no walk
        uint64_t walkTo = 0;
        std::set<uint64_t> walkSkips;
        std::vector<ChannelView> views;
        // Each made anew, bigger, for an id past its capacity (keepIn).
        std::shared_ptr<UnseenClients> toShow;
        std::shared_ptr<UnseenClients> toTell;
        std::shared_ptr<UnseenClients> told; // shown by the catch-up, still hidden from the voice paths
        size_t catchUpCount = 0; // the ids in either
        uint64_t changesSince = 0;
        uint64_t catchUpHeld = 0; // what its connection holds for it (Connection::holdCatchUp)
        bool waitsForBudget = false; // its last piece found no point to take (makeSubscriptionPiece)
        bool waitsForReader = false; // only its catch-up is left, and the reader is behind

        // Whether the walk is still to come to the channel.
        [[nodiscard]] bool walks(uint64_t channelID) const
        {
            return walkFrom != 0 && channelID >= walkFrom && channelID <= walkTo &&
                   walkSkips.count(channelID) == 0;
        }
        [[nodiscard]] bool hasChannelsToBegin() const { return !channels.empty() || walkFrom != 0; }
        [[nodiscard]] bool isOver() const
        {
            return views.empty() && catchUpCount == 0 && !told && !hasChannelsToBegin();
        }
        [[nodiscard]] bool keepsToShow(uint16_t id) const { return toShow && toShow->hides(id); }
        [[nodiscard]] bool keepsToTell(uint16_t id) const { return toTell && toTell->hides(id); }
        // The id is kept in the set; true when it was made anew for it.
        static bool keepIn(std::shared_ptr<UnseenClients>& set, uint16_t id);
        // The client is kept to show, no longer to tell; true when toShow was made anew.
        bool keepToShow(uint16_t id);
        // The client is kept to tell, unless it is to be shown.
        void keepToTell(uint16_t id);
        // The client is no longer kept to show (toShow) or to tell (!toShow).
        void dropKept(uint16_t id, bool toShow);
        // The highest id below the given one kept in either set, or -1.
        [[nodiscard]] int32_t lastKept(int32_t below) const;
        // After its catch-up grew or shrank: what its connection holds for it follows its sets' room,
        // all given back when it has none left.
        void countCatchUp();
        // The walk ends, or is dropped with what it had still to pass by.
        void endWalk()
        {
            walkFrom = 0;
            walkTo = 0;
            walkSkips.clear();
        }
    };
    std::map<uint16_t, Subscribing> m_Subscribings;
    // The view of the channel's clients as they are now, all still to be shown.
    static ChannelView viewOf(const Channel& channel);
    // Under the lock: the client's paced views, begun (with its paced answer) when create is set
    // and it has a connection; null without.
    Subscribing* subscribingOf(uint16_t clientID, bool create);
    // Under the lock: the view of the channel's clients (but the client itself) begins for the
    // client, which was just subscribed to it; false when the client has no connection to pace.
    bool beginChannelView(uint16_t clientID, const Channel& channel, bool byMove);
    // Under the lock: the viewer's view of the channel being made, or its catch-up, has yet to show
    // the client there, so that nothing else of it may reach the viewer. The catch-up keeps no
    // channel: the client is there, or moving from there, as it is dropped when the client leaves
    // (dropUnseen) and shown now when it moves into another channel of the viewer's (clientMove).
    [[nodiscard]] bool isUnseen(uint16_t viewer, uint64_t channelID, uint16_t clientID) const;
    // Under the lock: the viewer has a catch-up going on, or begins one
    // (Connection::isOverCatchUpMargin): the client's coming into one of its channels, out of its
    // sight before, is not queued for it but kept in its catch-up, and shown as the client is then,
    // where it is, once the viewer took what waited as its last catch-up was told. False (the
    // caller sends the notice) without a catch-up or a connection to pace.
    bool showLater(uint16_t viewer, uint16_t clientID);
    // Under the lock: the same for a change of the variables of a client that the viewer was shown:
    // it is told those changed since the catch-up began, as they are then (nothing while it is
    // one to show, shown as it is).
    bool tellLater(uint16_t viewer, uint16_t clientID);
    // Under the lock: the viewer's paced views with a catch-up going on, or begun now; null when
    // it has none and is not behind, or has no connection to pace. What decides for both.
    Subscribing* catchUpOf(uint16_t viewer);
    // Under the lock: the changes of the client still to be told to the viewer (0: to any) are
    // dropped: it left, went out of sight, or was shown as it is.
    void forgetUpdates(uint16_t clientID, uint16_t viewer = 0);
    // Under the lock: the highest ids of the catch-up, about budget bytes of them (one at least,
    // an id passed by counting SUBSCRIBED_ENTRY_BYTES), taken off it: the clients to show as
    // they are now, in one enter view (reason 2) per channel, and one "notifyclientupdated" of the
    // values now of each changed client; nothing of a client gone, out of its sight or still to
    // be shown by a view. Their bytes.
    size_t tellCatchUp(uint16_t clientID, Subscribing& subscribing, size_t budget);
    // Whether a view of the channel being made has yet to show the client.
    [[nodiscard]] static bool viewHides(const Subscribing& subscribing, uint64_t channelID,
                                        uint16_t clientID);
    // The viewers whose catch-ups showLater made a set to show anew: their snapshots for the voice
    // paths are made again on the timer or with their next piece.
    std::set<uint16_t> m_UnseenToPublish;
    uint64_t m_ChangeTick = 0; // the changes of clients' variables made (Client::noteChanges)
    // Under the lock: the client left the channel, or came into it with every subscriber told: no
    // view of the channel being made shows it (but those of the viewers kept, shown it later).
    void dropUnseen(uint16_t clientID, uint64_t channelID, const std::set<uint16_t>* kept = nullptr);
    // Under the lock, after the client's views being made changed (begun, ended, dropped): its
    // snapshot's unseen clients are those of its views now, and the workers' caches refresh it.
    void publishUnseen(uint16_t clientID);
    // Under the lock: the client moved away from the channel whose view its move into it began
    // and is still being made: the rest is dropped and the client unsubscribed from the channel
    // ("notifychannelunsubscribed"), so its view stays the server's.
    void endMoveView(uint16_t clientID, uint64_t channelID);
    // Under the lock: the connection's paced answer begins (or goes on) with the client's.
    void beginPacedAnswer(uint16_t clientID, Connection& connection);
    // Under the lock: the client's pieces while they are due, its login's list first; an answer
    // ended with its last piece, and both when the client or its connection went.
    void makeDuePieces(uint16_t clientID);
    // Under the lock: one piece of the channel views and subscriptions (with loginViewOnly, of the
    // login's view of its own channel only, while it is the first); true when none is left. A
    // channel begun or passed by counts SUBSCRIBED_ENTRY_BYTES of the piece. A piece that begins
    // channels, or shows the clients of a subscribed one, takes a point of the payer's command
    // budget first (Connection::takePiecePoint); with none to take it ends there, and
    // waitsForBudget is set. Without a payer, nothing is taken.
    bool makeSubscriptionPiece(uint16_t clientID, Subscribing& subscribing, Connection* payer,
                               bool loginViewOnly = false);
    // Under the lock: the next channel of the subscriptions still to begin, taken off them; 0 when
    // none is left.
    uint64_t takeNextSubscription(Subscribing& subscribing);
    // Under the lock: the next clients of the view, as one enter view (reason 2) of about budget
    // bytes (one client at least): its bytes.
    size_t showClients(uint16_t clientID, ChannelView& view, size_t budget);
    // Under the lock: the text of the enter view (reason 2) of the view's next clients, about budget
    // bytes of them (one at least), and of the client also when it is still to be shown; they are
    // shown from then on (their ids added to shownIDs, when given).
    std::string takeViewPiece(ChannelView& view, size_t budget, uint16_t also = 0,
                              std::vector<uint16_t>* shownIDs = nullptr);
    // Under the lock: the login's view of its own channel: the client itself and the first of the
    // others with its answer, the rest paced before the rest of its channel list.
    void sendLoginChannelView(uint16_t clientID, const Channel& channel);
    // Under the lock: the channels (with all, every channel) are taken off the subscriptions still
    // to come; the client's own channel stays.
    void dropSubscriptions(uint16_t clientID, const std::vector<uint64_t>& channelIDs, bool all = false);
    // Under the lock: the client is unsubscribed from those of the channels it is subscribed to,
    // its own aside, and told so in one "notifychannelunsubscribed".
    void unsubscribeFrom(Client& client, const std::vector<uint64_t>& channelIDs);
    // Under the lock: the client's paced answers end, whatever is left of them.
    void endPacedAnswers(uint16_t clientID);
    // A part of a paced answer to the client's own command (OutgoingResendingPacket::isPaced).
    void sendPacedAnswer(std::unique_ptr<OutgoingResendingPacket> packet);
    // Under the lock: one piece of the listing's walk; true when the walk is over.
    bool makeListPiece(uint16_t clientID, ChannelListing& listing);
    [[nodiscard]] ChannelListing* listingOf(uint16_t clientID);
    [[nodiscard]] const ChannelListing* listingOf(uint16_t clientID) const;
    [[nodiscard]] bool isListed(const ChannelListing& listing, uint64_t channelID) const;
    // Under the lock: the client's list ends (if one is being made); its slot's bits are cleared
    // and the slot freed.
    void endChannelListing(uint16_t clientID);

    // The closing "error" answer of a refused login, to the sender's endpoint.
    static void sendLoginRefusal(ErrorCode code, const std::string& extra, const EndpointKey& endpoint,
                                 const Connection& connection, PacketHandler& handler);
    // Adds the client under its nickname, or the nickname followed by 1, 2, ... while taken.
    uint16_t addClientWithFreeNickname(Variables& properties, ErrorCode& error);
    // Moves a new client into the channel it asked for; 0 also when it stays where it is.
    ErrorCode joinRequestedChannel(uint16_t clientID, const Variables& properties);

    ErrorCode initKeyPair(const std::string& keyPair);
    ErrorCode start(int32_t port, const std::string& ip);
    // Deletes every client without a word (shutdown's late arrivals, the destructor's rest).
    void dropAllClients();
    // The invoker's name ("Server" for 0) after checking it exists; resets a client's idle time.
    ErrorCode takeInvoker(uint16_t invoker, std::string& name);
    // Whether a client other than the invoker is in the channel or below it.
    [[nodiscard]] bool hasOtherClientInFamily(const Channel& channel, uint16_t invoker) const;
    // The permission rule of a change by a client (invoker not 0), under the server's lock: the
    // channel changed (null for a creation), the new parent (null: none or the root) and the
    // properties set (null for a move or a deletion).
    [[nodiscard]] bool channelChangeRefused(uint16_t invoker, ChannelChange change, const Channel* channel,
                                            const Channel* parent, const Variables* request) const;
    // Sends the same text to each of the clients.
    void sendToClients(const ParamBuilder& text, const std::vector<uint16_t>& clientIDs);
    void sendToAllClients(const ParamBuilder& text);
    // Marks a command to the client whose command runs on this thread as its own answer.
    static void markOwnAnswer(OutgoingResendingPacket& command);
    // A channel deletion's walk; stops at the first failure and reports what it deleted.
    ErrorCode deleteChannelTree(uint64_t channelID, uint16_t invoker, const std::string& invokerName,
                                bool force);
    // A staged set's text, cleared; the flushes apply it without the lock.
    [[nodiscard]] static std::string takeStagedText(std::unique_ptr<Variables>& staged);

    Variables m_Properties;
    // Worker thread id to its recipient cache; filled once by start.
    std::map<uint32_t, std::unique_ptr<ChanClientsCache>> m_ChanClientCacheMap;
    ChanClientsCacheList m_ChanClientsCacheList;
    std::recursive_mutex m_ServerMutex; // the server lock
    std::unique_ptr<ChanClients> m_pChanClients;
    const uint64_t m_ServerID;
    int64_t m_CreatedTime = 0;
    int32_t m_Port = 0;
    int32_t m_SocketID = -1;
    // Read by the whisper path without the lock; written by atomic exchange.
    std::atomic<uint32_t> m_ForcedSilenceMinClients{0};
    // Shared only with the sends in flight (sendPacketToClient), so that shutdown deletes it on
    // its own thread once they are done.
    std::shared_ptr<PacketHandler> m_pPacketHandler;
    UDPServer* const m_pTransmission;
    std::unique_ptr<KeyManager> m_pKeyManager;
    std::unique_ptr<HandshakeLimiter> m_pHandshakeLimiter; // made by the constructor, never replaced
    static thread_local uint16_t s_CommandSender;          // CommandSenderScope; 0: none
    // The refused commands not yet logged, per client; a bounded number of clients is named.
    static constexpr size_t HELD_BACK_NAMED = 16;
    // Guards the held-back report.
    std::mutex m_HeldBackLock;
    std::map<uint16_t, uint64_t> m_HeldBackClients;
    uint64_t m_HeldBackUnnamed = 0;
    uint64_t m_HeldBackTotal = 0;
    uint64_t m_HeldBackReportAt = 0;
    bool m_HeldBackReported = false;
    // The report's line, and the tally emptied; under m_HeldBackLock.
    std::string takeHeldBackReport(uint64_t now);
    VirtualServerManager* const m_pManager;
    // Where a client too old for the server is sent: the instance setting when the server was made.
    const std::string m_ClientDownloadUrl;
    RecipientSetMap m_TargetSets;
    uint64_t m_LastTargetFlush = 0;
    bool m_TargetSetsDirty = false;
    // Pending connection-info requests per request kind: {requesting client id, target}.
    struct ConnectionInfoRequest
    {
        uint16_t requester = 0;
        uint64_t target = 0;
    };
    std::vector<std::vector<ConnectionInfoRequest>> m_ConnectionInfoRequests;
    std::map<uint16_t, uint64_t> m_Talkers;
    uint64_t m_LastTalkerCheck = 0;
    // Set once when the manager enters the server; read by the relays without the server lock.
    std::atomic<DecodeManager*> m_pDecodeManager{nullptr};
    uint32_t m_ConnectedQueryClients = 0;
    std::unique_ptr<Variables> m_pStagedClientVariables;
    std::unique_ptr<Variables> m_pStagedChannelVariables;
    std::unique_ptr<Variables> m_pStagedServerVariables;
    uint16_t m_StagedClientID = 0;
    uint64_t m_StagedChannelID = 0;
    bool m_ShutDown = false;
};

} // namespace xqj
