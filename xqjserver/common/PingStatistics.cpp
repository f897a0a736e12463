#include "xqjserver/common/PingStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace xqj
{

void PingStatistics::addPendingPing(uint16_t pingID)
{
    m_PendingPings.push_back(PendingPing{pingID, getTimeMs()});
}

void PingStatistics::notePingSent(uint16_t pingID)
{
    // The last pending is the one: a ping is sent before the next is made. The pings stay in the
    // order they were sent.
    if (!m_PendingPings.empty() && m_PendingPings.back().id == pingID)
        m_PendingPings.back().sentAt = getTimeMs();
}

void PingStatistics::expireLostPings(uint64_t now, const HeldAgainst& heldAgainst)
{
    size_t expired = 0;
    for (; expired < m_PendingPings.size(); ++expired)
    {
        if (heldAgainst(msSince(now, m_PendingPings[expired].sentAt)) < PING_LOST_AFTER_MS)
            break;
        ++m_LostPingCount;
    }
    m_PendingPings.erase(m_PendingPings.begin(), m_PendingPings.begin() + static_cast<std::ptrdiff_t>(expired));
}

void PingStatistics::pongReceived(uint16_t pingID, uint64_t arrivedAt)
{
    for (auto it = m_PendingPings.begin(); it != m_PendingPings.end(); ++it)
    {
        if (it->id == pingID)
        {
            const uint64_t elapsed = msBetween(it->sentAt, arrivedAt);
            if (elapsed < 65535)
                addPingSample(static_cast<uint32_t>(elapsed));
            m_LostPingCount = 0;
            m_PendingPings.erase(it);
            return;
        }
        // Pings go out with growing ids: a newer pending ping means this pong is stale.
        if (it->id > pingID)
            return;
    }
}

void PingStatistics::addPingSample(uint32_t milliseconds)
{
    if (m_PingDataCount == MAXPINGS)
    {
        const uint64_t oldest = m_PingData[m_PingDataNext];
        m_PingDataSum -= oldest;
        m_PingDataSquareSum -= oldest * oldest;
    }
    else
    {
        ++m_PingDataCount;
    }
    m_PingData[m_PingDataNext] = milliseconds;
    m_PingDataNext = (m_PingDataNext + 1) % MAXPINGS;
    m_PingDataSum += milliseconds;
    m_PingDataSquareSum += static_cast<uint64_t>(milliseconds) * milliseconds;
    const auto n = static_cast<double>(m_PingDataCount);
    m_PingValid = m_PingDataCount > 5;
    const auto sum = static_cast<double>(m_PingDataSum);
    m_Ping = static_cast<int32_t>(m_PingDataSum / m_PingDataCount);
    // In double and clamped: in single precision, steady pings of a few seconds make the
    // difference of two nearly equal sums come out slightly negative, and the root NaN.
    const double variance = (static_cast<double>(m_PingDataSquareSum) - sum * (sum / n)) / n;
    m_PingDeviation = static_cast<float>(std::sqrt(variance > 0.0 ? variance : 0.0));
}

void PingStatistics::addCommandSample(uint32_t milliseconds)
{
    const uint64_t sample = milliseconds;
    m_LastCommandSample = sample;
    if (!m_CommandSampled || sample < m_LeastCommandSample)
        m_LeastCommandSample = sample;
    if (!m_CommandSampled)
    {
        m_CommandRoundTrip = sample;
        m_CommandVariation = sample / 2;
        m_CommandSampled = true;
    }
    else
    {
        const uint64_t error = sample > m_CommandRoundTrip ? sample - m_CommandRoundTrip : m_CommandRoundTrip - sample;
        m_CommandVariation = (3 * m_CommandVariation + error) / 4;
        m_CommandRoundTrip = (7 * m_CommandRoundTrip + sample) / 8;
    }
    m_Backoff = 0;
}

void PingStatistics::backOff(uint32_t exponent)
{
    m_Backoff = std::max(m_Backoff, std::min(exponent, MAX_BACKOFF));
}

int32_t PingStatistics::getPingResendTimeout() const
{
    return m_PingValid ? static_cast<int32_t>(m_PingDeviation * 3.0F + static_cast<float>(m_Ping) + 50.0F) : 500;
}

int32_t PingStatistics::getResendTimeout(int32_t resendCount) const
{
    int64_t base = getPingResendTimeout();
    // Before the pings are valid, the ones answered so far count as a first sample does: their
    // round trip and twice its half.
    if (!m_PingValid && m_PingDataCount != 0)
        base = std::max<int64_t>(base, 3 * static_cast<int64_t>(m_Ping));
    if (m_CommandSampled)
        base = std::max<int64_t>(base, static_cast<int64_t>(m_CommandRoundTrip + 4 * m_CommandVariation));

    // 1.4^|n| by repeated squaring; a negative count divides.
    uint64_t exponent = static_cast<uint64_t>(std::llabs(static_cast<long long>(resendCount)));
    double factor = 1.0;
    double power = 1.4;
    while (exponent != 0)
    {
        if ((exponent & 1U) != 0)
            factor *= power;
        power *= power;
        exponent >>= 1U;
    }
    if (resendCount < 0)
        factor = 1.0 / factor;

    const double timeout = static_cast<double>(base) * factor;
    if (timeout > 15000.0)
        return MAX_RESEND_TIMEOUT_MS;
    return static_cast<int32_t>(timeout);
}

} // namespace xqj
