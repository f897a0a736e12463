/*
 * Decides by token buckets whether a connection opening may go on, and counts those that may not.
 * An opening goes through admit, which refills the sender's bucket and the server's for the time
 * passed and then takes a token from each limited one, or from none. dropAdmitted and
 * refuseAdmitted move an opening that admit has already counted to another count, so they may only
 * follow an admit that returned true. The figures for a report are worked out under the one lock
 * and handed to the callback after its release.
 */
#include "xqjserver/server/serverlib/HandshakeLimiter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace xqj
{

namespace
{

uint64_t steadyMicroseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The address bytes and the family: the port does not count, a sender picks it freely.
uint64_t addressOf(const EndpointKey& sender)
{
    uint32_t address = 0;
    std::memcpy(&address, sender.getAddressBytes(), sizeof address);
    // The family sits above the 32 address bits, so equal bytes of two families stay two keys.
    // Byte order does not matter for a map key.
    return static_cast<uint64_t>(sender.getFamily()) << 32 | address;
}

} // namespace

uint64_t DropTally::count(uint64_t nowUs)
{
    ++m_Since;
    ++m_Total;
    // m_Reported lets the very first drop through whatever the clock reads. Drops at 0, 3 and 12
    // seconds return 1, 0 and 2: the last one brings the held-back drop with it.
    if (m_Reported && nowUs - m_LastReportUs < REPORT_PERIOD_US)
        return 0;
    return take(nowUs);
}

uint64_t DropTally::flush(uint64_t nowUs)
{
    // A count above zero means that an earlier drop was reported, since count reports the first at
    // once; m_LastReportUs is therefore set here.
    if (m_Since == 0 || nowUs - m_LastReportUs < REPORT_PERIOD_US)
        return 0;
    return take(nowUs);
}

uint64_t DropTally::take(uint64_t nowUs)
{
    m_Reported = true;
    m_LastReportUs = nowUs;
    const uint64_t since = m_Since;
    m_Since = 0;
    return since;
}

HandshakeLimiter::HandshakeLimiter(Settings settings, Clock clock, DropReport report, DropReport refusedReport)
    : m_Settings(settings), m_Clock(clock ? std::move(clock) : Clock(&steadyMicroseconds)),
      m_Report(std::move(report)), m_RefusedReport(std::move(refusedReport))
{
    const uint64_t now = m_Clock();
    // The server's bucket starts full, so a burst right after the start is admitted up to the
    // capacity.
    m_Server = {serverCapacity(), now};
    m_LastSweepUs = now;
    m_Addresses.reserve(std::min<size_t>(m_Settings.maxAddresses, 1024));
}

uint64_t HandshakeLimiter::serverCapacity() const
{
    // The division rounds down: a rate of 4 would give a capacity of 0 and admit nothing, hence
    // the minimum of one token.
    return std::max<uint64_t>(m_Settings.perServerPerSecond / SERVER_BURST_FRACTION, 1) * UNIT;
}

uint64_t HandshakeLimiter::serverReserve(size_t heldPlaces) const
{
    // At 200 a second the capacity is 40 tokens and the reserve at most 20. An address holding 3
    // places needs 4 tokens in the bucket, one holding 50 needs 21, so even that one gets through
    // when the bucket is full.
    const uint64_t most = serverCapacity() / UNIT / 2;
    return std::min<uint64_t>(heldPlaces, most) * UNIT;
}

void HandshakeLimiter::refill(Bucket& bucket, uint32_t perSecond, uint64_t capacity, uint64_t nowUs)
{
    // A time that is not later changes nothing; the unsigned difference would otherwise wrap to a
    // huge refill. At 8 a second, 250,000 microseconds add 2,000,000, which is two tokens.
    if (nowUs > bucket.updatedUs)
    {
        // perSecond tokens a second are perSecond UNITs a microsecond; past a second the bucket
        // is full anyway, which also keeps the product from overflowing.
        const uint64_t elapsed = std::min<uint64_t>(nowUs - bucket.updatedUs, 1'000'000);
        bucket.tokens = std::min(capacity, bucket.tokens + elapsed * perSecond);
        bucket.updatedUs = nowUs;
    }
}

// The pointer stays valid only until the entry is erased, so it must be used under the same hold
// of m_Lock. Null means that the address goes untracked, not that it is refused.
HandshakeLimiter::Bucket* HandshakeLimiter::addressBucket(uint64_t address, uint64_t nowUs)
{
    if (const auto it = m_Addresses.find(address); it != m_Addresses.end())
        return &it->second;
    if (m_Addresses.size() >= m_Settings.maxAddresses)
    {
        // An address whose bucket has filled up again is as good as a new one: forget those, at
        // most once a second so that a full table of busy addresses costs no walk per opening.
        if (nowUs - m_LastSweepUs < 1'000'000)
            return nullptr;
        // Set before the walk and whatever it frees, so a sweep that finds nothing to forget also
        // holds off the next one for a second.
        m_LastSweepUs = nowUs;
        const uint64_t full = uint64_t{m_Settings.perAddressPerSecond} * UNIT;
        for (auto it = m_Addresses.begin(); it != m_Addresses.end();)
        {
            // Stored tokens date from the address's last opening; without this refill an idle
            // address would still look busy and never be forgotten.
            refill(it->second, m_Settings.perAddressPerSecond, full, nowUs);
            it = it->second.tokens >= full ? m_Addresses.erase(it) : std::next(it);
        }
        if (m_Addresses.size() >= m_Settings.maxAddresses)
            return nullptr;
    }
    // A new address starts with a full bucket, which is why forgetting a full one loses nothing.
    return &m_Addresses.emplace(address, Bucket{uint64_t{m_Settings.perAddressPerSecond} * UNIT, nowUs})
                .first->second;
}

bool HandshakeLimiter::admit(const EndpointKey& sender, size_t heldPlaces)
{
    uint64_t reportSince = 0;
    uint64_t reportTotal = 0;
    {
        std::lock_guard lock(m_Lock);
        const uint64_t now = m_Clock();

        Bucket* perAddress = nullptr;
        if (m_Settings.perAddressPerSecond != 0)
        {
            perAddress = addressBucket(addressOf(sender), now);
            if (perAddress != nullptr)
                refill(*perAddress, m_Settings.perAddressPerSecond,
                       uint64_t{m_Settings.perAddressPerSecond} * UNIT, now);
        }
        if (m_Settings.perServerPerSecond != 0)
            refill(m_Server, m_Settings.perServerPerSecond, serverCapacity(), now);

        // Both buckets must hold a token before either gives one: an address over its own rate
        // must not spend the server's tokens that other addresses need.
        const bool addressAllows = perAddress == nullptr || perAddress->tokens >= UNIT;
        // The reserve is only a threshold: an admitted opening still costs one token, however many
        // places its address holds.
        const bool serverAllows =
            m_Settings.perServerPerSecond == 0 || m_Server.tokens >= UNIT + serverReserve(heldPlaces);
        if (addressAllows && serverAllows)
        {
            if (perAddress != nullptr)
                perAddress->tokens -= UNIT;
            if (m_Settings.perServerPerSecond != 0)
                m_Server.tokens -= UNIT;
            m_Admitted.fetch_add(1, std::memory_order_relaxed);
            return true;
        }

        // Refusing spends no token on either side, so repeated attempts do not delay the moment at
        // which the sender is admitted again.
        reportSince = countDrop(now, reportTotal);
    }
    report(m_Report, reportSince, reportTotal);
    return false;
}

void HandshakeLimiter::dropAdmitted()
{
    uint64_t reportSince = 0;
    uint64_t reportTotal = 0;
    {
        std::lock_guard lock(m_Lock);
        // Takes back the count made by admit; without a matching admit the unsigned counter would
        // wrap below zero.
        m_Admitted.fetch_sub(1, std::memory_order_relaxed);
        reportSince = countDrop(m_Clock(), reportTotal);
    }
    report(m_Report, reportSince, reportTotal);
}

void HandshakeLimiter::refuseAdmitted()
{
    uint64_t reportSince = 0;
    uint64_t reportTotal = 0;
    {
        std::lock_guard lock(m_Lock);
        m_Admitted.fetch_sub(1, std::memory_order_relaxed);
        m_Refused.fetch_add(1, std::memory_order_relaxed);
        // Refusals have a tally and a period of their own, so a recent report of drops does not
        // hold back the first refusal.
        reportSince = m_RefusedTally.count(m_Clock());
        reportTotal = m_RefusedTally.total();
    }
    report(m_RefusedReport, reportSince, reportTotal);
}

void HandshakeLimiter::flushReports()
{
    uint64_t dropped = 0;
    uint64_t droppedTotal = 0;
    uint64_t refused = 0;
    uint64_t refusedTotal = 0;
    {
        std::lock_guard lock(m_Lock);
        const uint64_t now = m_Clock();
        // Either flush may give 0, and report then stays silent for that kind.
        dropped = m_DropTally.flush(now);
        droppedTotal = m_DropTally.total();
        refused = m_RefusedTally.flush(now);
        refusedTotal = m_RefusedTally.total();
    }
    report(m_Report, dropped, droppedTotal);
    report(m_RefusedReport, refused, refusedTotal);
}

uint64_t HandshakeLimiter::countDrop(uint64_t nowUs, uint64_t& total)
{
    // Atomic because droppedCount reads it without the lock; the tally beside it relies on the
    // lock.
    m_Dropped.fetch_add(1, std::memory_order_relaxed);
    const uint64_t since = m_DropTally.count(nowUs);
    total = m_DropTally.total();
    return since;
}

void HandshakeLimiter::report(const DropReport& to, uint64_t since, uint64_t total)
{
    // Outside the lock: the report logs.
    if (since != 0 && to)
        to(since, total);
}

size_t HandshakeLimiter::trackedAddresses() const
{
    std::lock_guard lock(m_Lock);
    return m_Addresses.size();
}

} // namespace xqj
