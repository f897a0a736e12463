#pragma once

// Where key agreements run. Each "clientinitiv" costs a P-256 key agreement, a millisecond of
// a core or more, and it runs on a UDP worker: the same threads that read the sockets and relay
// voice. Were every worker in a key agreement at once, nobody would read the sockets, voice
// would wait behind the agreements and, on a busy machine, the socket's buffer would overflow
// and lose datagrams of every client.
//
// The lane lets at most a set number of workers run key agreements at once (half the pool, or
// half the machine's cores when it has fewer, at least one), so the rest of the pool, and a core
// for it, always reads the sockets. A key agreement that comes
// while all its places are taken waits in a bounded queue; the workers in the lane take the
// queue in turn before they go back to their sockets. One lane serves all the servers of a
// worker pool.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace xqj
{

class KeyExchangeLane
{
public:
    using Job = std::function<void()>;

    // The places of a pool of that many workers on a machine of that many cores (0: unknown):
    // half of the smaller, at least one.
    [[nodiscard]] static size_t placesForPool(uint64_t workers, uint64_t cores);

    KeyExchangeLane(size_t places, size_t maxQueued);
    KeyExchangeLane(const KeyExchangeLane&) = delete;
    KeyExchangeLane& operator=(const KeyExchangeLane&) = delete;

    // Runs the job on the calling thread when a place is free, and then whatever was queued
    // meanwhile; otherwise queues it for a worker in the lane. False when the queue is full:
    // the job is dropped without running.
    bool submit(Job job);

    [[nodiscard]] size_t places() const { return m_Places; }
    // The most workers ever in the lane at once.
    [[nodiscard]] size_t peakRunning() const { return m_PeakRunning.load(std::memory_order_relaxed); }
    [[nodiscard]] size_t queued() const;

private:
    const size_t m_Places;
    const size_t m_MaxQueued;

    // Guards m_Running and m_Queue: a worker leaves the lane only when it finds the queue empty
    // under this lock, so a queued job always has a worker to run it.
    mutable std::mutex m_Lock;
    size_t m_Running = 0;
    std::deque<Job> m_Queue;

    std::atomic<size_t> m_PeakRunning{0};
};

} // namespace xqj
