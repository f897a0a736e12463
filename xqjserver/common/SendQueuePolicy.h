#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace xqj
{

// The send queues' policy, one per virtual server, shared by its packet handler and its
// connections (a connection may outlive its handler). A connection queues what it is sent until
// its congestion window has room: the answer to its own login, the answers to its own commands and
// packets, and what others made the server send it (their commands' fan-out, their logins, the
// host's calls). A reader is judged by what it cannot fake: it acknowledges what it was sent, soon.
//
// 1. Stalled: its oldest command in flight waited on it (Connection::waitedOnClientMs) longer
//    than stalledAfterMs. It is given up over Connection::MAX_QUEUED_BYTES.
// 2. Late: a reader that takes, but has over BACKLOG_BYTES of what it did not ask for (others'
//    commands and logins, the host's calls) waiting LAG_MS or longer, takes less than it is sent,
//    and is given up: no sender is held back for it, and a burst it takes within LAG_MS never
//    counts. Late too, for making room (rule 3), while its acknowledgements' lag (Standing) is
//    LAG_MS or more with any in flight: a window that large holds in flight what would queue. Any
//    reader is given up over twice MAX_QUEUED_BYTES.
//    A reader over its catchUpBytes of others' commands waiting (none over a bound, rule 3) is
//    not queued what can wait as state: logins and moves into its sight, and others' updates, are
//    kept as entries it holds, one a client, and shown as they are once it took what waited as the
//    last were told (Connection::isBehind; VirtualServer::showLater, tellLater). What is queued for
//    it is others' texts, moves, edits and leaves; leaves join into a list per channel
//    (Connection::joinLeave), held while the last leave sent it is unacknowledged.
// 3. Bounds: MAX_PER_SERVER and MAX_PER_PROCESS, with what is in flight and each packet's overhead
//    (QUEUED_PACKET_OVERHEAD_BYTES queued, PACKET_OVERHEAD_BYTES in flight). A client command takes
//    its budget points and is checked for what it is and its permissions first; then its fan-out
//    (commandFanOut) is reserved under its admissionLine while it runs, or it is refused (524). Room
//    is made of readers holding anything: stalled, and under twice the bound less a quarter late
//    (rule 2) for LAG_MS on end, which a pause is not; for the fan-out beside what the commands
//    running meanwhile reserved. Questions answered to the sender alone and settings of its own view
//    are never refused. Over a bound, stalled readers go, down to shedTarget; what is never refused
//    (leaves, the host's calls, answers) may pass twice a bound, then readers go in givesUpBefore's
//    order. A reader holding nothing is never given up. What a reader given up held counts no more.
//
// Answers to logins and subscriptions, and a move's views, are paced as the client takes them, queued as
// its own (VirtualServer::sendChannelList): it holds its window, Connection::PACED_AHEAD_BYTES and a piece
// (over a bound, a piece at a time). Spans on the 32-bit clock are taken with msSince, but the waits a
// connection is judged by, read against a now taken before its lock (the timer's pass takes one for all):
// what went out or was queued after it waited no time (msBetween), not the 49 days of a stamp ahead.
class SendQueuePolicy
{
public:
    static constexpr uint64_t MAX_PER_SERVER = 64ULL * 1024 * 1024;
    static constexpr uint64_t MAX_PER_PROCESS = 128ULL * 1024 * 1024;
    // A backlog: 2 s of a 1 Mbit/s link, late on top of LAG_MS (rule 2).
    static constexpr uint64_t BACKLOG_BYTES = 256 * 1024;
    // A real round trip, a lost datagram's resend and a client's busy moment together stay well
    // under this; on a long round trip, STALL_RESEND_TIMEOUTS times the time stalledAfterMs is given.
    static constexpr uint64_t STALL_FLOOR_MS = 6000;
    static constexpr uint64_t STALL_RESEND_TIMEOUTS = 6;
    // Whatever round trip its pings or commands claim, a reader whose oldest command in flight
    // waited on it this long is stalled: answering late stretches its hold no further.
    static constexpr uint64_t STALL_CEILING_MS = 20000;
    // A command of no more than this many bytes, escaped as the notice of it will be, is an
    // ordinary one: a text of a thousand characters, an away message.
    static constexpr uint64_t ORDINARY_COMMAND_BYTES = 4096;
    // How long a reader may take to take what it is sent (rule 2).
    static constexpr uint64_t LAG_MS = 4000;
    // What a packet costs of the heap besides its bytes: queued, its object and its entry in the
    // queue; in flight, also its resend copy, its resend queue's entry and its acknowledgement
    // wait. Measured on the system's heap (PacketHandlerHeap): 160-180 bytes queued, 460-480 in
    // flight, rounded up. A fan-out's estimate takes the larger: it may go into flight at once.
    static constexpr uint64_t QUEUED_PACKET_OVERHEAD_BYTES = 192;
    static constexpr uint64_t PACKET_OVERHEAD_BYTES = 480;

    explicit SendQueuePolicy(uint64_t serverLimit = MAX_PER_SERVER) : m_ServerLimit(serverLimit) {}
    SendQueuePolicy(const SendQueuePolicy&) = delete;
    SendQueuePolicy& operator=(const SendQueuePolicy&) = delete;

    // Rule 3: where the queues must stay with a fan-out of this many bytes: a large one (an eighth
    // of the bound or more), or any of a command that is not ordinary (heavy), under the bound;
    // the rest under twice the bound less a quarter.
    [[nodiscard]] static uint64_t admissionLine(uint64_t fanOutBytes, uint64_t limit, bool heavy = false)
    {
        return heavy || fanOutBytes >= limit / 8 ? limit : 2 * limit - limit / 4;
    }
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
    // sender's view, escaped, for a move or channel kick of itself), at most.
    [[nodiscard]] static uint64_t commandFanOut(std::string_view command, uint64_t readers,
                                                uint64_t viewBytes = 0);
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
    // What counts against an admission line: the bytes held, and what the commands running now
    // reserved and have not queued yet.
    [[nodiscard]] uint64_t committed() const;
    [[nodiscard]] uint64_t serverLimit() const { return m_ServerLimit; }
    // The server's and the process's committed bytes are a quarter of their bounds at most: room
    // to spare, in which a window keeps its size over a line's loss (Connection::resendAckWait).
    [[nodiscard]] bool hasRoomToSpare() const
    {
        return committed() <= m_ServerLimit / 4 && processCommitted() <= processLimit() / 4;
    }
    [[nodiscard]] bool isServerOver() const { return queued() > m_ServerLimit; }
    [[nodiscard]] static uint64_t processQueued() { return s_ProcessQueued.load(std::memory_order_relaxed); }
    [[nodiscard]] static uint64_t processCommitted();
    [[nodiscard]] static uint64_t processLimit() { return s_ProcessLimit.load(std::memory_order_relaxed); }
    [[nodiscard]] static bool isProcessOver() { return processQueued() > processLimit(); }
    // Tests: a smaller process bound; 0 goes back to MAX_PER_PROCESS.
    static void setProcessLimitForTest(uint64_t limit);

    // Readers late by the same number of these go by what they hold.
    static constexpr uint64_t LATE_STEP_MS = 1000;
    // Rule 3's order of giving up: a connection that holds commands, as it stands now, by what
    // the server heard of it. Its waits are Connection::waitedOnClientMs: what the server's socket
    // dropped or left unread is held against no one, as in the stall, and as boundedly.
    struct Standing
    {
        uint64_t stalledMs = 0;   // waitedMs when stalled; else 0
        uint64_t waitedMs = 0;    // how long its oldest command in flight waited on it (0: none)
        uint64_t ackLagMs = 0;    // how late its acknowledgements came (Connection::noteAckLag)
        uint64_t waiting = 0;     // what waits to go out to it of others' commands, its catch-up too
        uint64_t held = 0;        // all it holds: queued and in flight with overheads, its catch-up
        uint64_t lateForMs = 0;   // how long it has been late (rule 2) without a break
        [[nodiscard]] bool stalled() const { return stalledMs != 0; }
        // How late it is: the longer of its wait and its acknowledgements' lag, in whole LATE_STEP_MS.
        [[nodiscard]] uint64_t lateSteps() const { return std::max(waitedMs, ackLagMs) / LATE_STEP_MS; }
    };
    // Whether a goes before b: stalled first, the longest stalled first; then the later, by its
    // lateSteps; then the one more of others' commands wait for; then the one holding more (what is
    // in flight to a reader that takes goes within a round trip). A reader that acknowledges at once
    // is so never later than one that does not, whatever acknowledgements of it a flood made the
    // server miss.
    [[nodiscard]] static bool givesUpBefore(const Standing& a, const Standing& b);
    // Whether a connection in this standing is given up while the queues hold `queued` of `limit`
    // (and, to make room for a command, `needed` more under the line of a fan-out that heavy or
    // not: of stalled readers, and of readers late LAG_MS on end under a line over the bound). One
    // that holds nothing never is: it would free nothing.
    [[nodiscard]] static bool isGivenUpOver(const Standing& standing, uint64_t queued, uint64_t limit,
                                            uint64_t needed = 0, bool heavy = false);
    // Where the shedding stops: seven eighths of the bound.
    [[nodiscard]] static uint64_t shedTarget(uint64_t limit) { return limit - limit / 8; }

private:
    const uint64_t m_ServerLimit;
    std::atomic<uint64_t> m_Queued{0};
    std::atomic<uint64_t> m_Reserved{0};

    // Whether what is committed (with the fan-out's reservation) keeps the line of a fan-out this
    // large.
    [[nodiscard]] bool within(uint64_t fanOutBytes, bool heavy) const;

    // Defined here, so that what reads the process's count (the memory release) needs no more.
    static inline std::atomic<uint64_t> s_ProcessQueued{0};
    static inline std::atomic<uint64_t> s_ProcessReserved{0};
    static inline std::atomic<uint64_t> s_ProcessLimit{MAX_PER_PROCESS};
};

} // namespace xqj
