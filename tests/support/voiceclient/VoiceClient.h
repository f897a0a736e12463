#pragma once

// An independent voice client for end-to-end tests of the voice server: its own datagram
// headers, key derivation, acknowledgements, ordering, joining and resends, written from the
// protocol and not from the server's packet or connection classes. It speaks over one
// loopback UDP socket (and a second one on request) and runs a receive thread (or is run by a
// VoiceClientPool); every wait is bounded.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace xqj
{
class KeyManager;
struct RandomGenerator;
} // namespace xqj

namespace xqjtest
{

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class VoiceClient
{
public:
    struct Options
    {
        std::string nickname = "tester";
        uint64_t buildNumber = 1'400'000'000; // both capabilities
        int32_t securityLevel = 8;            // a new server's level; solved through client_key_offset
        std::string extraKeys;                // appended to "clientinit"
        std::chrono::milliseconds resendAfter = 300ms;
        // False: no receive thread of its own; a VoiceClientPool (or the caller) runs
        // receiveAvailable and resendDue. For benchmarks with many clients, where a sleeping thread per
        // client would make every datagram the server sends wake a thread of this machine, which real clients
        // elsewhere do not cost it.
        bool ownReceiveThread = true;
        // The low 24 bits of the 127.x.y.z address the client sends from (1: 127.0.0.1).
        uint32_t localAddress = 1;
        // The client's identity, a private key text as the library stores its own; empty: a new key.
        std::string identity{};
        // The socket's receive buffer (0: the system's default), in what the kernel counts a
        // datagram to hold (its truesize: a datagram of 200-647 bytes holds 1,280 on loopback): room
        // for a whole window of the server's, for a client whose thread a loaded machine may keep
        // from reading for a while. The link (setLink, setLinkGap) holds what waits for a slow
        // reader to it as well (the system's default: Linux's 212,992), and drops what overruns it.
        int receiveBufferBytes = 0;
        // Each text received once the login has given the client its id is kept to its first
        // keepTextBytes characters (0: whole): for a benchmark's house of clients, which count
        // what they get by its head and would otherwise hold every long update the server fans
        // out to each of them.
        size_t keepTextBytes = 0;
    };

    struct Voice
    {
        uint8_t typeAndFlags = 0;
        Bytes payload; // after the 11-byte header
        std::chrono::steady_clock::time_point received;
        // The command texts received before it (texts()), in the order they were taken.
        size_t textsBefore = 0;
    };

    VoiceClient(uint16_t serverPort, Options options);
    explicit VoiceClient(uint16_t serverPort) : VoiceClient(serverPort, Options{}) {}
    ~VoiceClient();
    VoiceClient(const VoiceClient&) = delete;
    VoiceClient& operator=(const VoiceClient&) = delete;

    // The whole login: "clientinitiv", the checked "initivexpand", "clientinit", "initserver".
    // False when a step does not come within the timeout.
    bool connect(std::chrono::milliseconds timeout = 5s);
    // The login as a user's client waits for it: connect, then the channel list up to
    // "channellistfinished". False when a step does not come within the timeout.
    bool login(std::chrono::milliseconds timeout = 5s);
    // The steps on their own.
    void sendClientInitIv();
    bool awaitInitIvExpand(std::chrono::milliseconds timeout = 5s);
    void sendClientInit();
    bool awaitInitServer(std::chrono::milliseconds timeout = 5s);

    // Commands: resent until acknowledged. compress: one QuickLZ block (set 0x40); pieces
    // longer than the datagram limit are split.
    void sendCommand(const std::string& text, bool low = false, bool compress = false);
    // Voice: voice packet id, codec, the frames; unencrypted ones carry the fake MAC.
    void sendVoice(const Bytes& frames, uint8_t codec = 0, bool unencrypted = false);
    // A whisper to client ids (the list form).
    void sendWhisper(const Bytes& frames, const std::vector<uint16_t>& clients, uint8_t codec = 0);
    // The list form with channels too, and the short form (group type, target mode, target id).
    void sendWhisperList(const Bytes& frames, const std::vector<uint64_t>& channels,
                         const std::vector<uint16_t>& clients, uint8_t codec = 0);
    void sendWhisperShort(const Bytes& frames, uint8_t groupType, uint8_t mode, uint64_t targetID,
                          uint8_t codec = 0);
    // The voice packet id of the next voice or whisper packet (they count up from 0).
    void setNextVoicePacketID(uint16_t id);
    // The frames each later voice or whisper packet says it holds, in its frame-count byte
    // (0: no such byte, one frame).
    void setVoiceFrameCount(uint8_t frames) { m_VoiceFrameCount = frames; }
    void sendPing();
    // Raw bytes from the main socket, or from the second one.
    void sendRaw(const Bytes& datagram, bool fromSecondSocket = false);
    // The last datagram sent from the main socket, for replays.
    [[nodiscard]] Bytes lastSent() const;
    // A protected datagram as this client would send it (with the next id of the type), not sent.
    [[nodiscard]] Bytes build(uint8_t typeAndFlags, const Bytes& payload, bool unencrypted = false);

    // Fault knobs.
    void setStopAcknowledging(bool stop) { m_StopAcking = stop; }
    void setStopPonging(bool stop) { m_StopPonging = stop; }
    // The next new command (COMMAND) the server sends is never acknowledged, nor its resends; every
    // other one is, late copies of those taken before too.
    void leaveNextCommandUnacknowledged() { m_LeaveNextUnacked = true; }
    // Every copy of the next new command (COMMAND) is lost on the way, neither taken nor
    // acknowledged, until this is set false again; the rest come through.
    void loseNextCommand(bool lose) { m_LoseNext = lose; }
    // The copies of that command lost so far.
    [[nodiscard]] uint64_t lostCopies() const { return m_LostCopies; }
    // The socket is no longer read: nothing that arrives is seen, acknowledged or answered.
    void setStopReading(bool stop) { m_StopReading = stop; }
    // Every n-th datagram we would send is dropped (0: none); duplicated; the next one held back
    // and sent after the one that follows it.
    void setDropEvery(uint32_t n) { m_DropEvery = n; }
    void setDuplicate(bool duplicate) { m_Duplicate = duplicate; }
    void setReorder(bool reorder) { m_Reorder = reorder; }
    // A listener that only counts the voice and whisper datagrams it gets, neither checking nor
    // keeping them (for benchmarks, where it must not be the bottleneck). It drains its socket
    // every millisecond instead of waiting on it, so that the server's sends do not pay for
    // waking it.
    void setCountVoiceOnly(bool countOnly) { m_CountVoiceOnly = countOnly; }
    // The link from the server: what it sends comes in at most bytesPerSecond (0: no limit), each
    // datagram delay after it has passed the link, and is taken and acknowledged only then, as
    // a client far away or on a slow line takes it. Set before the traffic it is for; for a
    // client with a receive thread of its own.
    void setLink(uint64_t bytesPerSecond, std::chrono::milliseconds delay);
    // The link carries one datagram every gap at most (0: no such limit), whatever its size: a
    // client that takes, and acknowledges, only a trickle of what it is sent, or one on a slow
    // machine that spends gap decrypting each datagram.
    void setLinkGap(std::chrono::microseconds gap) { m_LinkGapUs = gap.count(); }
    // The same from the datagram after the first `datagrams` it read: a machine that turns slow
    // at a point of what it is sent, however the test's thread is scheduled.
    void setLinkGapAfter(uint64_t datagrams, std::chrono::microseconds gap)
    {
        m_LinkGapLaterUs = gap.count();
        m_LinkGapAfter = datagrams;
    }
    // The datagrams the link dropped: what came while what waited for the reader filled its
    // receive buffer (Options::receiveBufferBytes).
    [[nodiscard]] uint64_t linkDrops() const { return m_LinkDrops; }
    // Each datagram takes a further random part of spread beyond the link's delay (never passing
    // the one before it): a client whose lateness varies.
    void setLinkJitter(std::chrono::milliseconds spread) { m_LinkJitterMs = spread.count(); }
    // Each datagram from the server is lost on the way, once it passed the link, with this chance
    // in a million (0: none), drawn at random: a lossy line.
    void setLinkLoss(uint32_t perMillion) { m_LinkLossPerMillion = perMillion; }
    // The acknowledgements of the server's commands are held back instead of sent at once (both
    // 0: sent at once): the oldest one held is sent every oldestEvery (0: never on that count), and
    // each one once it has been held for upTo (0: never on that count). A client that keeps what it
    // was sent in flight for long, yet never lets a command reach the server's give-up.
    void setAckHold(std::chrono::milliseconds oldestEvery, std::chrono::milliseconds upTo);
    // Each acknowledgement held for upTo (setAckHold) is held a further random part of spread: a
    // client that acknowledges upTo to upTo + spread late.
    void setAckHoldSpread(std::chrono::milliseconds spread) { m_AckSpreadMs = spread.count(); }
    // The n acknowledgements held longest (setAckHold) are sent now.
    void releaseOldestAcks(size_t n);
    // The acknowledgements held now (setAckHold).
    [[nodiscard]] size_t heldAcks() const;
    // Every n-th ping of the server (the n-th, the 2n-th, ...) is answered delay late, the others
    // at once (n 0: all at once).
    void setLatePongs(uint32_t everyNth, std::chrono::milliseconds delay);
    // From the first received text that starts with the prefix on, nothing more is acknowledged
    // (that text's own datagram included), as setStopAcknowledging(true) then.
    void stopAcknowledgingFrom(const std::string& prefix);
    [[nodiscard]] uint64_t countedVoices() const { return m_CountedVoices; }

    // Waits for a received command text that starts with the prefix; the first such text.
    std::optional<std::string> waitForText(const std::string& prefix, std::chrono::milliseconds timeout = 5s);
    [[nodiscard]] std::vector<std::string> texts() const;
    [[nodiscard]] size_t countTexts(const std::string& prefix) const;
    // The last received text that starts with the prefix.
    [[nodiscard]] std::optional<std::string> lastText(const std::string& prefix) const;
    // A leave told alone or as an entry of a list (leaves that waited for the client come
    // joined): its client, what a notice of its own would say before "clid=" (an entry's keys,
    // then the list's first entry's it lacks: "notifyclientleftview cfid=1 ctid=0 reasonid=8
    // reasonmsg=bye "), and the leave notice it came in, counted from 0.
    struct Leave
    {
        uint16_t client = 0;
        std::string keys;
        size_t notice = 0;
        bool operator==(const Leave&) const = default;
    };
    // The leaves told in the texts from the from-th on, in order.
    [[nodiscard]] std::vector<Leave> leavesIn(size_t from = 0) const;
    // The leaves told whose keys start with these.
    [[nodiscard]] size_t countLeaves(const std::string& keys) const;
    // Whether the client's leave was told with keys that start with these.
    [[nodiscard]] bool toldLeaveOf(uint16_t clientID,
                                   const std::string& keys = "notifyclientleftview ") const;
    std::optional<Voice> waitForVoice(std::chrono::milliseconds timeout = 5s);
    // Every voice and whisper packet received so far, taken or not.
    [[nodiscard]] size_t voicesReceived() const;
    [[nodiscard]] std::vector<Voice> voices() const;
    // The talking client's id of a received voice or whisper packet.
    [[nodiscard]] static uint16_t talkerOf(const Voice& voice);
    // Waits until every command we sent was acknowledged.
    bool waitAllAcknowledged(std::chrono::milliseconds timeout = 5s);
    // The command datagrams that came again after one with their id (the server's resends).
    [[nodiscard]] uint64_t commandsReceivedAgain() const { return m_CommandsAgain; }
    // The acknowledgements of the server's commands sent so far (none held back).
    [[nodiscard]] uint64_t acknowledgementsSent() const { return m_AcksSent; }
    [[nodiscard]] uint32_t pongsReceived() const;
    // Pings of the server (answered or not); waits until at least n have come.
    [[nodiscard]] uint32_t pingsReceived() const;
    bool waitForPings(uint32_t n, std::chrono::milliseconds timeout = 5s);

    [[nodiscard]] uint16_t clientID() const { return m_ClientID; }
    [[nodiscard]] std::string serverPublicKey() const;
    // Our own public key text, as "clientinitiv" sends it.
    [[nodiscard]] std::string publicKey() const;
    // Our private key text, for a later client with the same identity.
    [[nodiscard]] std::string privateKey() const;
    [[nodiscard]] uint16_t localPort() const { return m_LocalPort; }

    // Without a receive thread of its own, the caller runs these, from one thread at a time:
    // receiveAvailable when the socket is readable (it takes a bounded number of datagrams), and
    // resendDue at least every 20 ms (which also takes what has come through the link by then,
    // and sends the held acknowledgements that are due).
    void receiveAvailable();
    void resendDue();
    [[nodiscard]] int socketDescriptor() const { return m_Socket; }

private:
    struct Pending
    {
        Bytes datagram;
        std::chrono::steady_clock::time_point sentAt;
    };

    [[nodiscard]] std::array<uint8_t, 32> keyNonce(uint8_t direction, uint8_t type, uint32_t generation,
                                                   uint16_t packetID) const;
    Bytes seal(uint8_t typeAndFlags, uint16_t packetID, uint32_t generation, const Bytes& payload,
               bool unencrypted);
    void sendDatagram(const Bytes& datagram);
    void transmit(const Bytes& datagram, int socket);
    void sendCommandPiece(uint8_t typeAndFlags, const Bytes& payload);
    // A voice or whisper payload's start (voice packet id, codec, frame count when set); the
    // type's flags as it needs them.
    Bytes voiceHeader(uint8_t codec, uint8_t& typeFlags);
    void receiveLoop();
    // Receive thread: whether a datagram that came now, whose reading begins at start, finds room
    // in the link's receive buffer; it holds it until then. A drop is counted.
    bool buffered(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point start,
                  size_t bytes);
    // Receive thread: takes the datagrams that have come through the link by now; the time until
    // the next one does (20 ms at most).
    std::chrono::milliseconds takeFromLink();
    void onDatagram(Bytes datagram);
    // Neither taken yet nor waiting to be: not a late copy.
    [[nodiscard]] bool isNewCommand(uint8_t type, uint16_t id) const;
    void onCommand(uint8_t type, uint16_t id, uint8_t flags, Bytes payload);
    void deliver(uint8_t type);
    // Under m_Lock: checks the key exchange's answer and makes the keys from it; false (and no
    // keys) when it does not fit what we sent.
    bool expandKeys(const std::string& answer);
    // The acknowledgement of a received command: sent, or held (setAckHold).
    void acknowledge(uint8_t type, uint16_t id);
    // Sends the held acknowledgements that are due.
    void releaseHeldAcks();
    // Under m_Lock: the held acknowledgement held longest, taken out of the hold (none: false).
    bool takeOldestHeldAck(std::vector<std::pair<uint8_t, uint16_t>>& due);
    // The acknowledgements, unless the client stopped acknowledging; sendAck: one, whatever.
    void sendAcks(const std::vector<std::pair<uint8_t, uint16_t>>& acks);
    void sendAck(uint8_t type, uint16_t id);
    uint32_t incomingGeneration(uint8_t type, uint16_t id);

    Options m_Options;
    uint16_t m_ServerPort;
    int m_Socket = -1;
    int m_SecondSocket = -1;
    uint16_t m_LocalPort = 0;
    std::unique_ptr<xqj::RandomGenerator> m_Random;
    std::unique_ptr<xqj::KeyManager> m_Key;
    std::array<uint8_t, 10> m_Alpha{};

    // Guards everything below; m_Changed is signalled on every received text, voice, ping, pong
    // and acknowledgement.
    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::array<uint8_t, 20> m_IV{};
    std::atomic<bool> m_CryptoReady{false}; // written under m_Lock, read without it
    std::array<uint8_t, 8> m_FakeMAC{};
    std::string m_ServerKey;
    std::atomic<uint16_t> m_ClientID{0};
    std::array<uint64_t, 8> m_NextID{};   // per type: generation << 16 | id of the next send
    std::array<int64_t, 8> m_HighestIn{}; // per type: generation << 16 | id received, -1 none
    std::map<std::pair<uint8_t, uint16_t>, Pending> m_Unacked;
    std::array<uint16_t, 2> m_NextExpected{};
    std::array<std::map<uint16_t, std::pair<uint8_t, Bytes>>, 2> m_Stored;
    std::vector<std::string> m_Texts;
    std::vector<Voice> m_Voices;
    size_t m_VoicesTaken = 0;
    uint32_t m_Pongs = 0;
    uint32_t m_Pings = 0;
    Bytes m_LastSent;
    std::optional<Bytes> m_Held;
    uint32_t m_SendCount = 0;
    uint16_t m_VoicePacketID = 0;
    std::atomic<uint8_t> m_VoiceFrameCount{0};

    std::atomic<bool> m_StopAcking{false};
    std::atomic<bool> m_StopPonging{false};
    std::atomic<bool> m_LeaveNextUnacked{false};
    std::atomic<bool> m_LoseNext{false};
    std::atomic<int32_t> m_LostCommand{-1};    // the command id whose copies are lost, -1 none
    std::atomic<uint64_t> m_LostCopies{0};     // the copies of it lost so far
    std::atomic<int32_t> m_UnackedCommand{-1}; // the command id left unacknowledged, -1 none
    std::atomic<bool> m_StopReading{false};
    std::atomic<uint32_t> m_DropEvery{0};
    std::atomic<bool> m_Duplicate{false};
    std::atomic<bool> m_Reorder{false};
    std::atomic<bool> m_CountVoiceOnly{false};
    std::atomic<uint64_t> m_CountedVoices{0};
    std::atomic<uint64_t> m_CommandsAgain{0};
    std::atomic<uint64_t> m_AcksSent{0};
    std::atomic<bool> m_Stop{false};
    // The acknowledgement hold (setAckHold), under m_Lock: the held ones by type and id, with
    // when each was first held, and when the oldest is sent next.
    std::atomic<bool> m_AckHold{false}; // written under m_Lock, read without it to skip the release
    std::chrono::milliseconds m_AckOldestEvery{0};
    std::chrono::milliseconds m_AckUpTo{0};
    std::chrono::steady_clock::time_point m_NextOldestAck{};
    std::map<std::pair<uint8_t, uint16_t>, std::chrono::steady_clock::time_point> m_HeldAcks;
    std::string m_StopAckingFrom; // under m_Lock
    std::atomic<int64_t> m_AckSpreadMs{0};
    // The late pongs (setLatePongs), under m_Lock: when each is due, and the ping's id.
    uint32_t m_LatePongEvery = 0;
    std::chrono::milliseconds m_LatePongDelay{0};
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint16_t>> m_LatePongs;
    std::atomic<bool> m_HasLatePongs{false}; // written under m_Lock, read without it to skip the release
    void sendLatePongs();
    // The link (setLink); its queue and the time the link is free again, receive thread only.
    std::atomic<uint64_t> m_LinkRate{0};
    std::atomic<int64_t> m_LinkDelayMs{0};
    std::atomic<int64_t> m_LinkGapUs{0};
    std::atomic<int64_t> m_LinkGapLaterUs{0};
    std::atomic<uint64_t> m_LinkGapAfter{0}; // 0: no later gap
    uint64_t m_DatagramsRead = 0;            // the receive thread's
    std::atomic<int64_t> m_LinkJitterMs{0};
    std::atomic<uint32_t> m_LinkLossPerMillion{0};
    std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> m_Link;
    std::chrono::steady_clock::time_point m_LinkFree{};
    // The receive buffer of the link: what waits for the reader, as when its reading begins and
    // the bytes it holds there, and their sum.
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint32_t>> m_Buffered;
    uint64_t m_BufferedBytes = 0;
    std::atomic<uint64_t> m_LinkDrops{0};
    std::thread m_Thread;
};

} // namespace xqjtest
