#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace xqj
{

class Connection;

// The bytes of commands that wait in the voice connections' send queues for room in their
// congestion windows, counted for one virtual server and for the whole process. Each connection
// bounds its own queue (Connection::MAX_QUEUED_BYTES); this bounds their sum, which would
// otherwise grow with the number of clients behind: a few hundred slow readers, each with a
// full queue, would hold gigabytes. Over a bound, the packet handler gives up the connections
// furthest behind first.
//
// Shared by a packet handler and its connections (a connection may outlive its handler); a
// connection takes its bytes off the counts as it goes, so nothing is counted once all have gone.
// Lock-free: the counts are atomics, and a bound crossed for a moment by a few packets that
// raced past the check is harmless.
class SendQueueBudget
{
public:
    // Sixty-four connections with full queues, or all of a thousand clients a login's answer
    // behind at once: far beyond what a server's real clients wait for together.
    static constexpr uint64_t MAX_PER_SERVER = 64ULL * 1024 * 1024;
    // Twice a server's bound: a few servers busy at once, and still a small part of any machine.
    static constexpr uint64_t MAX_PER_PROCESS = 128ULL * 1024 * 1024;

    explicit SendQueueBudget(uint64_t serverLimit = MAX_PER_SERVER) : m_ServerLimit(serverLimit) {}
    ~SendQueueBudget() = default;
    SendQueueBudget(const SendQueueBudget&) = delete;
    SendQueueBudget& operator=(const SendQueueBudget&) = delete;

    void add(uint64_t bytes);
    void remove(uint64_t bytes);

    [[nodiscard]] uint64_t queued() const { return m_Queued.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t serverLimit() const { return m_ServerLimit; }
    [[nodiscard]] bool isServerOver() const { return queued() > m_ServerLimit; }

    // The connections with more than Connection::BACKLOG_BYTES of others' commands waiting;
    // a connection lists and unlists itself under its own lock.
    void addBacklogged(const Connection& connection);
    void removeBacklogged(const Connection& connection);
    // Whether a listed connection still takes what it is sent (it took something within
    // Connection::TAKING_WITHIN_MS) and has not held the others back for
    // Connection::BACKLOG_HOLD_MS: then the server's clients' commands wait, refused, until it
    // has taken its backlog. One that takes nothing, or too slowly, holds no one back.
    [[nodiscard]] bool holdsSendersBack(uint64_t nowMs) const;

    [[nodiscard]] static uint64_t processQueued() { return s_ProcessQueued.load(std::memory_order_relaxed); }
    [[nodiscard]] static uint64_t processLimit() { return s_ProcessLimit.load(std::memory_order_relaxed); }
    [[nodiscard]] static bool isProcessOver() { return processQueued() > processLimit(); }
    // Tests: a smaller process bound; 0 goes back to MAX_PER_PROCESS.
    static void setProcessLimitForTest(uint64_t limit);

private:
    const uint64_t m_ServerLimit;
    std::atomic<uint64_t> m_Queued{0};
    std::atomic<size_t> m_BackloggedCount{0};
    // Guards m_Backlogged. Taken after a connection's lock, never before it.
    mutable std::mutex m_BackloggedLock;
    std::vector<const Connection*> m_Backlogged;

    static std::atomic<uint64_t> s_ProcessQueued;
    static std::atomic<uint64_t> s_ProcessLimit;
};

} // namespace xqj
