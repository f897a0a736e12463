#pragma once

// How fast a virtual server opens new connections. Every "clientinitiv" costs a P-256 key
// agreement on a UDP worker, the same threads that relay voice; a stream of openings from many
// addresses must not keep them from it. Two token buckets decide: one per source address and one
// for the whole server. An address's bucket holds one second's worth of its rate, so that the
// players behind one shared router can join together; the server's holds a fifth of a second's
// worth (40 at 200 a second, more than a room of 32 joining at once): a full second's worth of
// key agreements at once would hold the workers, and the voice queued behind them, too long.
//
// When openings outrun the server's budget, those from addresses that hold fewer pending
// connection places go first: an opening from an address that holds n of them takes a token only
// while the server's bucket holds more than n (at most half the bucket), so the part below is
// left to addresses that hold fewer. Connections that come back as soon as they lose their place
// cannot then take the key exchanges of the addresses that have none.
//
// The limiter has a lock of its own, taken only by the key exchange, never by the voice path.
// Its table of addresses is bounded: a sender can spoof as many addresses as it likes, and past
// the bound an address is held to the server's bucket alone.

#include "xqjserver/common/EndpointKey.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace xqj
{

// Dropped openings of one kind, counted for a log line: the first drop is reported at once, the
// rest of a period of REPORT_PERIOD_US together, with the first drop after the period or, when
// none follows, with the first flush after it. Not thread-safe: its owner's lock guards it.
class DropTally
{
public:
    static constexpr uint64_t REPORT_PERIOD_US = 10'000'000;

    // Counts a drop; the count to report now, or 0.
    [[nodiscard]] uint64_t count(uint64_t nowUs);
    // The count held back, once its period is over; else 0.
    [[nodiscard]] uint64_t flush(uint64_t nowUs);
    [[nodiscard]] uint64_t total() const { return m_Total; }

private:
    uint64_t take(uint64_t nowUs);

    bool m_Reported = false;
    uint64_t m_LastReportUs = 0;
    uint64_t m_Since = 0;
    uint64_t m_Total = 0;
};

class HandshakeLimiter
{
public:
    struct Settings
    {
        uint32_t perAddressPerSecond = 8;  // 0: no limit per address
        uint32_t perServerPerSecond = 200; // 0: no limit for the server
        size_t maxAddresses = 4096;        // addresses tracked at once
    };
    // Microseconds of a monotonic clock.
    using Clock = std::function<uint64_t()>;
    // Called at most once per REPORT_PERIOD_US with the openings dropped since the last report
    // and since the start, and within a period of the last drop; called without the limiter's
    // lock.
    using DropReport = std::function<void(uint64_t droppedSinceReport, uint64_t droppedTotal)>;

    static constexpr uint64_t REPORT_PERIOD_US = DropTally::REPORT_PERIOD_US;

    // report: the openings dropped over the rates; refusedReport: the admitted openings that
    // found no pending connection place (refuseAdmitted), each kind on its own.
    explicit HandshakeLimiter(Settings settings, Clock clock = {}, DropReport report = {},
                              DropReport refusedReport = {});

    // Whether an opening from the sender may run its key agreement now; takes a token from both
    // buckets when it may, and counts the drop when it may not. heldPlaces: the pending connection
    // places the sender's address holds already.
    bool admit(const EndpointKey& sender, size_t heldPlaces = 0);
    // An admitted opening that could not run its key agreement after all (no room to wait for
    // one): counted and reported as dropped, no longer as admitted. Its tokens stay spent.
    void dropAdmitted();
    // An admitted opening that found every pending connection place taken: counted and reported
    // apart from the drops over the rates, no longer as admitted.
    void refuseAdmitted();
    // Reports the drops and refusals held back whose period is over; the server calls it often
    // (every tick of its timer), so that the count of a period comes out when no drop follows.
    void flushReports();

    [[nodiscard]] uint64_t admittedCount() const { return m_Admitted.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t droppedCount() const { return m_Dropped.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t refusedCount() const { return m_Refused.load(std::memory_order_relaxed); }
    [[nodiscard]] size_t trackedAddresses() const;
    [[nodiscard]] const Settings& settings() const { return m_Settings; }

private:
    // Tokens in millionths, so that a refill of less than one token per microsecond stays exact.
    static constexpr uint64_t UNIT = 1'000'000;

    struct Bucket
    {
        uint64_t tokens = 0; // in UNITs
        uint64_t updatedUs = 0;
    };

    static constexpr uint32_t SERVER_BURST_FRACTION = 5;

    [[nodiscard]] uint64_t serverCapacity() const;
    // The server's tokens an opening from an address with that many pending places leaves to
    // addresses with fewer, in UNITs.
    [[nodiscard]] uint64_t serverReserve(size_t heldPlaces) const;
    static void refill(Bucket& bucket, uint32_t perSecond, uint64_t capacity, uint64_t nowUs);
    // The address's bucket, or null when the table is full of addresses still within their second.
    Bucket* addressBucket(uint64_t address, uint64_t nowUs);
    // Under m_Lock: counts a drop; the figures to report when a report is due, else 0.
    uint64_t countDrop(uint64_t nowUs, uint64_t& total);
    static void report(const DropReport& to, uint64_t since, uint64_t total);

    const Settings m_Settings;
    const Clock m_Clock;
    const DropReport m_Report;
    const DropReport m_RefusedReport;

    // Guards the buckets, the address table and the tallies.
    mutable std::mutex m_Lock;
    Bucket m_Server;
    std::unordered_map<uint64_t, Bucket> m_Addresses;
    uint64_t m_LastSweepUs = 0;
    DropTally m_DropTally;
    DropTally m_RefusedTally;

    std::atomic<uint64_t> m_Admitted{0};
    std::atomic<uint64_t> m_Dropped{0};
    std::atomic<uint64_t> m_Refused{0};
};

} // namespace xqj
