/*
 * Stores timed samples of growing byte counters in a ring of flat rows and computes a rate from
 * two of them. Both addSample() forms drop samples that come too early, let advance() pick the row
 * and then fill in the counters. The two getters only choose a column; rate() does the arithmetic.
 */
#include "xqjserver/common/BandwidthCalculator.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/Log.h"

namespace xqj
{

BandwidthCalculator::BandwidthCalculator(uint32_t historyLength, uint64_t time, uint64_t bytesReceived,
                                         uint64_t bytesSent)
    : BandwidthCalculator(historyLength, 1, time)
{
    // Every row starts with these counters, not just the newest. Otherwise a long span asked for
    // early on would count all bytes from before the start as fresh traffic.
    for (uint32_t row = 0; row < m_maxHistoryLog; ++row)
    {
        m_History[row * m_Stride + 1] = bytesReceived;
        m_History[row * m_Stride + 2] = bytesSent;
    }
}

// With a history length of 60 and 2 kinds this makes 61 rows of 5 values, 305 in all.
BandwidthCalculator::BandwidthCalculator(uint32_t historyLength, uint32_t kinds, uint64_t time)
    : m_maxHistoryLog(historyLength + 1), m_Kinds(kinds), m_Stride(1 + 2 * kinds),
      m_History(static_cast<size_t>(m_maxHistoryLog) * m_Stride, 0), m_NewestTime(time)
{
    XQJ_ASSERT(kinds >= 1, "BWCalc");
    for (uint32_t row = 0; row < m_maxHistoryLog; ++row)
        m_History[row * m_Stride] = time;
}

// Moves the newest index backwards, so older samples follow it. Adding the row count before taking
// 1 off keeps the unsigned index from wrapping below 0: with 4 rows, 0 becomes 3.
uint64_t* BandwidthCalculator::advance(uint64_t time)
{
    // The oldest sample's place takes the newest.
    m_Newest = (m_Newest + m_maxHistoryLog - 1) % m_maxHistoryLog;
    m_NewestTime = time;
    uint64_t* row = &m_History[static_cast<size_t>(m_Newest) * m_Stride];
    row[0] = time;
    return row;
}

void BandwidthCalculator::addSample(uint64_t time, uint64_t bytesReceived, uint64_t bytesSent, bool force)
{
    XQJ_ASSERT(m_Kinds == 1, "BWCalc");
    if (!force && !spanPassed(time, m_NewestTime, 1000))
        return;
    uint64_t* row = advance(time);
    row[1] = bytesReceived;
    row[2] = bytesSent;
}

void BandwidthCalculator::addSample(uint64_t time, std::span<const uint64_t> bytesReceived,
                                    std::span<const uint64_t> bytesSent, bool force)
{
    XQJ_ASSERT(bytesReceived.size() == m_Kinds && bytesSent.size() == m_Kinds, "BWCalc");
    if (!force && !spanPassed(time, m_NewestTime, 1000))
        return;
    uint64_t* row = advance(time);
    for (uint32_t kind = 0; kind < m_Kinds; ++kind)
    {
        row[1 + 2 * kind] = bytesReceived[kind];
        row[2 + 2 * kind] = bytesSent[kind];
    }
}

float BandwidthCalculator::getReceivedRate(uint32_t span, uint32_t kind) const
{
    XQJ_ASSERT(kind < m_Kinds, "BWCalc");
    return rate(span, 1 + 2 * kind);
}

float BandwidthCalculator::getSentRate(uint32_t span, uint32_t kind) const
{
    XQJ_ASSERT(kind < m_Kinds, "BWCalc");
    return rate(span, 2 + 2 * kind);
}

float BandwidthCalculator::rate(uint32_t timeSpan, uint32_t column) const
{
    XQJ_ASSERT(timeSpan >= 1 && timeSpan < m_maxHistoryLog, "BWCalc");
    const uint64_t* from = behindNewest(timeSpan);
    const uint64_t* to = behindNewest(0);
    // A span of half the clock's range or more is a clock set back between the samples.
    const uint64_t span = msSince(to[0], from[0]);
    // Also avoids a division by zero, for instance before the first sample, when all rows hold the
    // start time.
    if (span == 0 || span >= 0x8000'0000)
        return 0.0F;
    const uint64_t fromBytes = from[column];
    const uint64_t toBytes = to[column];
    XQJ_ASSERT(toBytes >= fromBytes, "BWCalc");
    // Divides by the time that really passed and not by the number of samples: 3000 bytes in 1500
    // ms give 2000 bytes per second.
    return static_cast<float>(toBytes - fromBytes) * 1000.0F / static_cast<float>(span);
}

} // namespace xqj
