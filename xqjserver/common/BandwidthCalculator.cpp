#include "xqjserver/common/BandwidthCalculator.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/Log.h"

namespace xqj
{

BandwidthCalculator::BandwidthCalculator(uint32_t historyLength, uint64_t time, uint64_t bytesReceived,
                                         uint64_t bytesSent)
    : m_maxHistoryLog(historyLength + 1), m_History(m_maxHistoryLog, Sample{time, bytesReceived, bytesSent})
{
}

void BandwidthCalculator::addSample(uint64_t time, uint64_t bytesReceived, uint64_t bytesSent, bool force)
{
    if (!force && !spanPassed(time, behindNewest(0).time, 1000))
        return;
    // The oldest sample's place takes the newest.
    m_Newest = (m_Newest + m_maxHistoryLog - 1) % m_maxHistoryLog;
    m_History[m_Newest] = Sample{time, bytesReceived, bytesSent};
}

float BandwidthCalculator::getReceivedRate(uint32_t span) const
{
    return rate(span, &Sample::bytesReceived);
}

float BandwidthCalculator::getSentRate(uint32_t span) const
{
    return rate(span, &Sample::bytesSent);
}

float BandwidthCalculator::rate(uint32_t timeSpan, uint64_t Sample::*counter) const
{
    XQJ_ASSERT(timeSpan >= 1 && timeSpan < m_maxHistoryLog, "BWCalc");
    const Sample& from = behindNewest(timeSpan);
    const Sample& to = behindNewest(0);
    // A span of half the clock's range or more is a clock set back between the samples.
    const uint64_t span = msSince(to.time, from.time);
    if (span == 0 || span >= 0x8000'0000)
        return 0.0F;
    const uint64_t fromBytes = from.*counter;
    const uint64_t toBytes = to.*counter;
    XQJ_ASSERT(toBytes >= fromBytes, "BWCalc");
    return static_cast<float>(toBytes - fromBytes) * 1000.0F / static_cast<float>(span);
}

} // namespace xqj
