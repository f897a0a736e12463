#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace xqj
{

class Connection;
class EndpointKey;

// What one sender made the server queue for other clients: the bytes of its commands' fan-out
// (or, for the logins of an address, of what their logins told the others) that wait in the
// others' send queues for room in their windows. Every queued packet of its making holds the
// account, so it lives as long as anything of its making waits. Lock-free.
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
    // Readers whose backlog this sender is among the heaviest parts of (Connection::reviewBacklog).
    [[nodiscard]] bool isHeld() const { return m_HeldBy.load(std::memory_order_relaxed) != 0; }
    // reader: the client id of the reader that holds it, for the log.
    void hold(uint16_t reader)
    {
        m_HeldBy.fetch_add(1, std::memory_order_relaxed);
        m_LastHolder.store(reader, std::memory_order_relaxed);
    }
    void release() { m_HeldBy.fetch_sub(1, std::memory_order_relaxed); }
    [[nodiscard]] uint16_t lastHolder() const { return m_LastHolder.load(std::memory_order_relaxed); }

private:
    const std::string m_Name;
    std::atomic<uint64_t> m_Waiting{0};
    std::atomic<uint32_t> m_HeldBy{0};
    std::atomic<uint16_t> m_LastHolder{0};
};

// The send queues' policy: who pays for what a command makes the server send, who is held back,
// who is given up and in what order. One per virtual server, shared by its packet handler and
// its connections (a connection may outlive its handler).
//
// Each voice connection queues the commands it is sent until its congestion window has room.
// What waits there is one of three kinds: the answer to the client's own login, answers to its
// own commands and packets, and what others made the server send it (their commands' fan-out,
// the host's calls). The rules:
//
// 1. The sender pays for its fan-out. What a client's command queues for others is charged to
//    the client's FanOutAccount while it waits; what a login tells the others, to its address's.
//    A client with more than SENDER_WAITING_BYTES waiting is refused (524) until its readers take
//    it, so that it goes at their pace; an address whose logins have that much waiting gets no
//    key exchange (its openings are dropped, and the client sends them again) until it is taken.
// 2. A reader's backlog holds back only those who made it. A reader with more than BACKLOG_BYTES
//    of others' commands waiting while it takes them refuses, until it is under half of that, the
//    commands of the senders with the largest shares of its backlog that make half of it
//    together, and of every sender with HELD_SHARE_BYTES or more in it. A sender with a small
//    share, and every client that sent it nothing, goes on.
// 3. A slow reader holds senders back HOLD_CREDIT_MS at most in all. The time it holds someone
//    back while it takes less than SLOW_TAKE_BYTES_PER_SECOND (a backlog in the credit's time) is
//    taken from its credit, which comes back at a twentieth of the time it holds no one; one that
//    still holds senders back with its credit spent is given up (it does not take what it is sent
//    as fast as it comes). A reader that takes faster holds the heaviest senders to its pace.
// 4. One client's queue holds Connection::MAX_QUEUED_BYTES at most, its login's answer aside;
//    beyond that it is given up.
// 5. The queues of a server together hold MAX_PER_SERVER, of the process MAX_PER_PROCESS. Over
//    one of them, the commands of every sender with more than OVER_BOUND_SENDER_BYTES waiting are
//    refused, and the clients that take nothing of what waits for them are given up (those that
//    acknowledged nothing of it first, longest without taking anything first). A client that
//    takes is given up only over twice a bound, the one longest to take what waits for it at its
//    own recent rate first.
// 6. Answers to a client's own commands, its login and its packets (whisper errors, the
//    connection reports it asked for) charge no one and make no backlog; the host's calls charge
//    no one and are never refused.
//
// Every span on the 32-bit millisecond clock is taken with msSince, right across its wrap.
class SendQueuePolicy
{
public:
    static constexpr uint64_t MAX_PER_SERVER = 64ULL * 1024 * 1024;
    static constexpr uint64_t MAX_PER_PROCESS = 128ULL * 1024 * 1024;
    // A client update of 8,800 characters to a thousand clients is about 9 MB: the first such
    // command always runs, the next when the readers took most of it.
    static constexpr uint64_t SENDER_WAITING_BYTES = 1024 * 1024;
    static constexpr uint64_t OVER_BOUND_SENDER_BYTES = 64 * 1024;
    // A backlog: 4 s of a 1 Mbit/s link.
    static constexpr uint64_t BACKLOG_BYTES = 512 * 1024;
    // A sender with this much in a backlog is held back with its heaviest parts: one long client
    // update is about 9 KB, an ordinary text or away message a few hundred bytes.
    static constexpr uint64_t HELD_SHARE_BYTES = 8 * 1024;
    static constexpr uint64_t HOLD_CREDIT_MS = 5000;
    static constexpr uint64_t HOLD_CREDIT_REGAIN_DIVISOR = 20;
    // About 0.84 Mbit/s: a reader on a 1 Mbit/s link takes faster.
    static constexpr uint64_t SLOW_TAKE_BYTES_PER_SECOND = BACKLOG_BYTES * 1000 / HOLD_CREDIT_MS;
    // A client that acknowledged nothing for this long does not take what waits for it.
    static constexpr uint64_t TAKING_WITHIN_MS = 2000;

    // Why a sender's command is refused.
    enum class Refusal
    {
        None,
        OwnFanOut, // what it sent others waits: SENDER_WAITING_BYTES
        Backlog,   // it is among the heaviest parts of a reader's backlog
        OverBound, // the server's or the process's queues are over their bound
    };

    explicit SendQueuePolicy(uint64_t serverLimit = MAX_PER_SERVER) : m_ServerLimit(serverLimit) {}
    SendQueuePolicy(const SendQueuePolicy&) = delete;
    SendQueuePolicy& operator=(const SendQueuePolicy&) = delete;

    // Rules 1, 2 and 5 for a sender's next command or login.
    [[nodiscard]] Refusal refusalOf(const FanOutAccount& sender) const;
    // The account of the logins from the endpoint's IPv4 address; made on first use, kept while
    // anything of its making waits.
    [[nodiscard]] std::shared_ptr<FanOutAccount> loginAccount(const EndpointKey& endpoint);
    // Whether the logins from the endpoint's address may have their key exchange now (rule 1).
    [[nodiscard]] bool admitsLogin(const EndpointKey& endpoint) const;

    // The bytes queued, counted by the connections as they queue and send.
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

    // The connections with a backlog; a connection lists and unlists itself under its own lock.
    void addBacklogged(const Connection& connection, std::weak_ptr<Connection> handle);
    void removeBacklogged(const Connection& connection);
    [[nodiscard]] std::vector<std::shared_ptr<Connection>> backloggedConnections() const;
    // Whether any reader holds senders back now.
    [[nodiscard]] bool holdsSendersBack() const;

    // Rule 5's order of giving up: a connection with queued commands as it stands now.
    struct Standing
    {
        uint64_t queued = 0;
        bool taking = false;         // it acknowledged something of what waits, within TAKING_WITHIN_MS
        uint64_t takenNothingMs = 0; // since it last took anything of what waits (or it began to wait)
        uint64_t drainMs = 0;        // to take what waits at its recent rate (takers)
    };
    // Whether a goes before b.
    [[nodiscard]] static bool givesUpBefore(const Standing& a, const Standing& b);
    // Whether a connection in this standing is given up while the queues hold `queued` of `limit`.
    [[nodiscard]] static bool isGivenUpOver(const Standing& standing, uint64_t queued, uint64_t limit);
    // Where the shedding stops: seven eighths of the bound.
    [[nodiscard]] static uint64_t shedTarget(uint64_t limit) { return limit - limit / 8; }

private:
    const uint64_t m_ServerLimit;
    std::atomic<uint64_t> m_Queued{0};

    std::atomic<size_t> m_BackloggedCount{0};
    // Guards m_Backlogged. Taken after a connection's lock, never before it.
    mutable std::mutex m_BackloggedLock;
    std::vector<std::pair<const Connection*, std::weak_ptr<Connection>>> m_Backlogged;

    // Guards m_LoginAccounts: the accounts of addresses whose logins' fan-out waits somewhere.
    mutable std::mutex m_LoginLock;
    std::map<uint32_t, std::weak_ptr<FanOutAccount>> m_LoginAccounts;
    size_t m_LoginSweepAt = 64;

    // Defined here, so that what reads the process's count (the memory release) needs no more.
    static inline std::atomic<uint64_t> s_ProcessQueued{0};
    static inline std::atomic<uint64_t> s_ProcessLimit{MAX_PER_PROCESS};
};

} // namespace xqj
