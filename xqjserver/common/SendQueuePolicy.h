#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xqj
{

class Connection;
class EndpointKey;

// What one sender made the server queue for other clients: the bytes of its commands' fan-out
// (or, for the logins of an address, of what their logins told the others) charged to it while
// they wait in the queues of readers that take them (SendQueuePolicy, rule 2). Every queued
// packet of its making holds the account, so it lives as long as anything of its making waits.
// Lock-free.
class FanOutAccount
{
public:
    explicit FanOutAccount(std::string name) : m_Name(std::move(name)) {}
    FanOutAccount(const FanOutAccount&) = delete;
    FanOutAccount& operator=(const FanOutAccount&) = delete;

    // "client 12", "the logins from 10.0.0.5": for the log.
    [[nodiscard]] const std::string& name() const { return m_Name; }
    [[nodiscard]] uint64_t waiting() const { return m_Waiting.load(std::memory_order_relaxed); }
    void add(uint64_t bytes) { m_Waiting.fetch_add(bytes, std::memory_order_relaxed); }
    void remove(uint64_t bytes) { m_Waiting.fetch_sub(bytes, std::memory_order_relaxed); }
    // Readers whose backlog this sender is among the heaviest parts of (Connection::reviewQueue).
    [[nodiscard]] bool isHeld() const { return m_HeldBy.load(std::memory_order_relaxed) != 0; }
    // reader: the client id of the reader that holds it, for the log.
    void hold(uint16_t reader)
    {
        m_HeldBy.fetch_add(1, std::memory_order_relaxed);
        m_LastHolder.store(reader, std::memory_order_relaxed);
    }
    void release() { m_HeldBy.fetch_sub(1, std::memory_order_relaxed); }
    [[nodiscard]] uint16_t lastHolder() const { return m_LastHolder.load(std::memory_order_relaxed); }
    // Among the heaviest senders of its server, as the last review found (SendQueuePolicy, rule 4).
    [[nodiscard]] bool isHeavy() const { return m_Heavy.load(std::memory_order_relaxed); }
    void setHeavy(bool heavy) { m_Heavy.store(heavy, std::memory_order_relaxed); }

private:
    const std::string m_Name;
    std::atomic<uint64_t> m_Waiting{0};
    std::atomic<uint32_t> m_HeldBy{0};
    std::atomic<uint16_t> m_LastHolder{0};
    std::atomic<bool> m_Heavy{false};
};

// The send queues' policy, one per virtual server, shared by its packet handler and its
// connections (a connection may outlive its handler). A connection queues what it is sent until
// its congestion window has room: the answer to its own login, the answers to its own commands and
// packets, and what others made the server send it (their commands' fan-out, their logins, the
// host's calls). A reader is judged by what it cannot fake: it acknowledges what it was sent, soon.
//
// 1. Stalled: its oldest command in flight waited on it (Connection::waitedOnClientMs) longer
//    than stalledAfterMs, or a login acknowledged nothing of its answer that long. What waits for it is its own: it charges no
//    one and holds no one back. It is given up over Connection::MAX_QUEUED_BYTES; a reader that
//    takes, over twice that.
// 2. The sender pays: what its command queues for a reader that takes is charged to its
//    FanOutAccount (a login's, to its address's) for LAG_MS. Over SENDER_WAITING_BYTES charged,
//    its commands that are not ordinary (over ORDINARY_COMMAND_BYTES escaped) are refused (524),
//    and its address's openings dropped.
// 3. A backlog holds back those who made it: a reader that takes, with over BACKLOG_BYTES of
//    others' commands, refuses (until under half) the commands of the senders with
//    HELD_SHARE_BYTES in it and of the heaviest making half of it, each with MIN_HELD_SHARE_BYTES
//    or more. A backlog mostly of the host's holds no one.
// 4. Bounds: MAX_PER_SERVER and MAX_PER_PROCESS, with what is in flight and PACKET_OVERHEAD_BYTES
//    a packet. A client command takes its budget point and is checked for what it is and for its
//    permissions first; then its fan-out (commandFanOut) is reserved under its admissionLine while
//    it runs, or it is refused (524). Room is made only of stalled readers. A question or a setting
//    of its sender's own view is never refused. A reader behind (Connection::isBehind) is shown
//    logins and moves into its sight, and others' updates, as they are when it takes again
//    (VirtualServer::showLater, tellLater). Over a bound, stalled readers are given up down to
//    shedTarget; what is never refused (leaves, the host's calls, answers) may pass twice a bound,
//    and then readers go in givesUpBefore's order, a reader that takes kept while it holds less
//    than its leave would queue (isGivenUpOver).
//    Leaves waiting for a reader join into a list per channel (Connection::joinLeave), held while
//    the last leave sent to it is unacknowledged. What a reader given up held counts no more.
// 5. The answers to a client's own commands, login and packets, and the host's calls, charge no
//    one; the host's calls are never refused.
//
// The answers to logins and subscriptions, and the views of a move, are paced apart from this
// (VirtualServer::sendChannelList): a client that stops taking holds its window and a piece.
// Every span on the 32-bit millisecond clock is taken with msSince, but the waits a connection is
// judged by: the caller read its now before the connection's lock (the timer's pass reads it once,
// as the workers go on sending), so what went out or was queued after it has waited no time yet
// (msBetween), not the 49 days msSince makes of a stamp ahead.
class SendQueuePolicy
{
public:
    static constexpr uint64_t MAX_PER_SERVER = 64ULL * 1024 * 1024;
    static constexpr uint64_t MAX_PER_PROCESS = 128ULL * 1024 * 1024;
    // A client update of 8,800 characters to a thousand clients is about 9 MB: one such command
    // runs while the queues have room for it, the next when the readers took most of it.
    static constexpr uint64_t SENDER_WAITING_BYTES = 1024 * 1024;
    // A backlog: 4 s of a 1 Mbit/s link.
    static constexpr uint64_t BACKLOG_BYTES = 512 * 1024;
    // One long client update is about 9 KB, an ordinary text or away message a few hundred bytes:
    // a chatty client has less than MIN_HELD_SHARE_BYTES charged in any reader.
    static constexpr uint64_t HELD_SHARE_BYTES = 8 * 1024;
    static constexpr uint64_t MIN_HELD_SHARE_BYTES = 2 * 1024;
    // A real round trip, a lost datagram's resend and a client's busy moment together stay well
    // under this; a long round trip adds STALL_RESEND_TIMEOUTS first resend time-outs.
    static constexpr uint64_t STALL_FLOOR_MS = 6000;
    static constexpr uint64_t STALL_RESEND_TIMEOUTS = 6;
    // Whatever round trip its pings claim, a reader that acknowledged nothing for this long is
    // stalled: a client that answers its pings late cannot stretch the time it holds its queue.
    static constexpr uint64_t STALL_CEILING_MS = 20000;
    // A command of no more than this many bytes, escaped as the notice of it will be, is an
    // ordinary one: a text of a thousand characters, an away message.
    static constexpr uint64_t ORDINARY_COMMAND_BYTES = 4096;
    static constexpr uint64_t LAG_MS = 4000;
    // What a queued or unacknowledged packet costs of the heap besides its bytes: its object, its
    // entry in the queue and, in flight, its resend copy, its resend queue's entry and its
    // acknowledgement wait. Measured on the system's heap (PacketHandlerHeap): some 200 bytes
    // queued, 420-430 in flight, rounded up.
    static constexpr uint64_t PACKET_OVERHEAD_BYTES = 448;

    // Why a sender's command is refused.
    enum class Refusal
    {
        None,
        OwnFanOut, // what it sent others waits: SENDER_WAITING_BYTES
        Backlog,   // it is among the heaviest parts of a reader's backlog
        OverBound, // its fan-out does not fit under the server's or the process's bound
    };

    explicit SendQueuePolicy(uint64_t serverLimit = MAX_PER_SERVER) : m_ServerLimit(serverLimit) {}
    SendQueuePolicy(const SendQueuePolicy&) = delete;
    SendQueuePolicy& operator=(const SendQueuePolicy&) = delete;

    // Rules 2 and 3 for a login's address.
    [[nodiscard]] static Refusal refusalOf(const FanOutAccount& sender);
    // Rules 2 and 3 for a sender's next command: an ordinary one is never refused for what the
    // sender's earlier commands left waiting, only for a backlog it is among the heaviest of.
    [[nodiscard]] static Refusal refusalOf(const FanOutAccount& sender, bool ordinary);
    // Rule 4: where the queues must stay with a fan-out of this many bytes: a large one (an eighth
    // of the bound or more), or any of a heavy sender or of a command that is not ordinary, under
    // the bound; the rest under twice the bound less a quarter.
    [[nodiscard]] static uint64_t admissionLine(uint64_t fanOutBytes, uint64_t limit, bool heavy = false)
    {
        return heavy || fanOutBytes >= limit / 8 ? limit : 2 * limit - limit / 4;
    }
    // Whether a fan-out of this many bytes fits under both admission lines now, with what the
    // commands running now reserved.
    [[nodiscard]] bool fits(uint64_t fanOutBytes, bool heavy = false) const;
    // Whether a fan-out of this many bytes could ever fit: with empty queues.
    [[nodiscard]] bool couldFit(uint64_t fanOutBytes, bool heavy) const
    {
        return fanOutBytes <= admissionLine(fanOutBytes, m_ServerLimit, heavy) &&
               fanOutBytes <= admissionLine(fanOutBytes, processLimit(), heavy);
    }
    // The same, and if so the bytes are reserved until release: commands that run at once on
    // several threads do not each find the room the others take.
    [[nodiscard]] bool reserve(uint64_t fanOutBytes, bool heavy = false);
    void release(uint64_t fanOutBytes);
    // What a notice of this many bytes, escaped, may make the server hold for each of `readers`
    // clients: with the notice's own parameters, in pieces of a datagram that each count their
    // overhead (the most: a client that takes no compressed commands).
    [[nodiscard]] static uint64_t fanOutOf(uint64_t escapedBytes, uint64_t readers)
    {
        const uint64_t text = escapedBytes + 256;
        return readers * (text + (text / 400 + 1) * PACKET_OVERHEAD_BYTES);
    }
    // What a client command's notice may hold for each of `readers` clients: the command's text
    // escaped as the notice will be, with what the notice carries besides (viewBytes: its
    // sender's view, escaped, for a move of itself), at most.
    [[nodiscard]] static uint64_t commandFanOut(std::string_view command, uint64_t readers,
                                                uint64_t viewBytes = 0);
    // Rule 4's heavy senders, at each review: of the senders with more than SENDER_WAITING_BYTES
    // charged, the heaviest that together make half of what all senders have charged.
    static void markHeaviest(std::vector<std::shared_ptr<FanOutAccount>>& senders);
    // The account of the logins from the endpoint's IPv4 address; made on first use, kept while
    // anything of its making is charged.
    [[nodiscard]] std::shared_ptr<FanOutAccount> loginAccount(const EndpointKey& endpoint);
    // Whether the logins from the endpoint's address may have their key exchange now (rule 2).
    [[nodiscard]] bool admitsLogin(const EndpointKey& endpoint) const;
    // An opening from the endpoint's address dropped as its logins wait: a log line to write now
    // (the addresses and their counts; at most every LOG_PERIOD_MS), or empty.
    [[nodiscard]] std::string noteLoginWaited(const EndpointKey& endpoint, uint64_t nowMs);
    // On the timer: the counts held back, once their period is over, or empty.
    [[nodiscard]] std::string flushLoginWaits(uint64_t nowMs);
    static constexpr uint64_t LOG_PERIOD_MS = 10000;
    // When a reader counts as stalled, for the larger of its pings' resend time-out and its
    // commands' smoothed round trip.
    [[nodiscard]] static uint64_t stalledAfterMs(uint64_t resendTimeoutMs)
    {
        return std::clamp(STALL_RESEND_TIMEOUTS * resendTimeoutMs, STALL_FLOOR_MS, STALL_CEILING_MS);
    }

    // The bytes held, counted by the connections as they queue, send and hear acknowledgements.
    // addQueued: a packet newly queued, taken off what the command running on this thread
    // reserved; add: anything else (a packet queued before going into flight).
    void addQueued(uint64_t bytes);
    void add(uint64_t bytes);
    void remove(uint64_t bytes);
    [[nodiscard]] uint64_t queued() const { return m_Queued.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t serverLimit() const { return m_ServerLimit; }
    [[nodiscard]] bool isServerOver() const { return queued() > m_ServerLimit; }
    [[nodiscard]] static uint64_t processQueued() { return s_ProcessQueued.load(std::memory_order_relaxed); }
    [[nodiscard]] static uint64_t processLimit() { return s_ProcessLimit.load(std::memory_order_relaxed); }
    [[nodiscard]] static bool isProcessOver() { return processQueued() > processLimit(); }
    // Tests: a smaller process bound; 0 goes back to MAX_PER_PROCESS.
    static void setProcessLimitForTest(uint64_t limit);

    // Rule 4's order of giving up: a connection with queued commands as it stands now.
    struct Standing
    {
        uint64_t queued = 0;
        uint64_t stalledMs = 0; // waitedMs when stalled; else 0
        uint64_t waitedMs = 0;  // how long its oldest command in flight waited on it (0: none)
        uint64_t lagBytes = 0;  // of what waits, queued longer than LAG_MS ago (takers)
        uint64_t drainMs = 0;   // to take what waits at its recent rate (takers)
        uint64_t held = 0;      // all it holds: queued and in flight, with the packets' overhead
        bool tookNothing = false; // it has acknowledged nothing it was sent since it connected
        [[nodiscard]] bool stalled() const { return stalledMs != 0; }
    };
    // Whether a goes before b.
    [[nodiscard]] static bool givesUpBefore(const Standing& a, const Standing& b);
    // Whether a connection in this standing is given up while the queues hold `queued` of `limit`
    // (and, to make room for a command, `needed` more under the line of a fan-out that heavy or
    // not). Room is made only of stalled readers. leaveBytes: what its leave would queue for the
    // others; over twice the bound, a reader that takes and holds no more than that is kept, as
    // giving it up would not bring the queues down.
    [[nodiscard]] static bool isGivenUpOver(const Standing& standing, uint64_t queued, uint64_t limit,
                                            uint64_t needed = 0, uint64_t leaveBytes = 0,
                                            bool heavy = false);
    // What a client's leave makes the server hold for each of `readers` clients, at most: where
    // it joins a leave that waits (Connection::joinLeave) it adds its entry only.
    [[nodiscard]] static uint64_t leaveOf(uint64_t readers)
    {
        return readers * (LEAVE_NOTICE_BYTES + PACKET_OVERHEAD_BYTES);
    }
    static constexpr uint64_t LEAVE_NOTICE_BYTES = 128;
    // Where the shedding stops: seven eighths of the bound.
    [[nodiscard]] static uint64_t shedTarget(uint64_t limit) { return limit - limit / 8; }

private:
    const uint64_t m_ServerLimit;
    std::atomic<uint64_t> m_Queued{0};
    std::atomic<uint64_t> m_Reserved{0};

    // Guards m_LoginAccounts: the accounts of addresses whose logins' fan-out is charged somewhere.
    mutable std::mutex m_LoginLock;
    std::map<uint32_t, std::weak_ptr<FanOutAccount>> m_LoginAccounts;
    size_t m_LoginSweepAt = 64;
    // The openings dropped since the last line, by address (a few named), and in all.
    std::map<uint32_t, uint64_t> m_LoginsWaited;
    uint64_t m_LoginsWaitedUnnamed = 0;
    uint64_t m_LoginsWaitedTotal = 0;
    bool m_LoginsWaitedReported = false;
    uint64_t m_LoginsWaitedReportAt = 0;
    [[nodiscard]] std::string takeLoginWaits(uint64_t nowMs);
    // Whether extra bytes more keep the queues, with what is reserved, within the line of a
    // fan-out of this many bytes.
    [[nodiscard]] bool within(uint64_t extra, uint64_t fanOutBytes, bool heavy) const;

    // Defined here, so that what reads the process's count (the memory release) needs no more.
    static inline std::atomic<uint64_t> s_ProcessQueued{0};
    static inline std::atomic<uint64_t> s_ProcessReserved{0};
    static inline std::atomic<uint64_t> s_ProcessLimit{MAX_PER_PROCESS};
};

// A command's fan-out reserved with its server's policy for as long as the command runs. What
// the command queues on its thread is taken off the reservation as it is counted, so that no byte
// counts twice. Kept where it was assigned: the thread's current reservation points to it.
class FanOutReservation
{
public:
    FanOutReservation() = default;
    FanOutReservation(std::shared_ptr<SendQueuePolicy> policy, uint64_t bytes)
        : m_Policy(std::move(policy)), m_Bytes(bytes)
    {
    }
    ~FanOutReservation()
    {
        if (s_Current == this)
            s_Current = nullptr;
        if (m_Policy)
            m_Policy->release(m_Bytes);
    }
    FanOutReservation(const FanOutReservation&) = delete;
    FanOutReservation& operator=(const FanOutReservation&) = delete;
    FanOutReservation& operator=(FanOutReservation&& other) noexcept
    {
        std::swap(m_Policy, other.m_Policy);
        std::swap(m_Bytes, other.m_Bytes);
        if (m_Policy && s_Current == nullptr)
            s_Current = this;
        return *this;
    }
    // Of `bytes` counted by the policy on this thread now, what the thread's reservation held
    // for them: released from it, and returned.
    [[nodiscard]] static uint64_t consume(const SendQueuePolicy* policy, uint64_t bytes)
    {
        FanOutReservation* current = s_Current;
        if (current == nullptr || current->m_Policy.get() != policy)
            return 0;
        const uint64_t taken = std::min(bytes, current->m_Bytes);
        current->m_Bytes -= taken;
        return taken;
    }

private:
    std::shared_ptr<SendQueuePolicy> m_Policy;
    uint64_t m_Bytes = 0;
    static inline thread_local FanOutReservation* s_Current = nullptr;
};

} // namespace xqj
