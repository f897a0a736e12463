#include "xqjserver/common/BandwidthCalculator.h"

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
    if (!force && time < m_History.front().time + 1000)
        return;
    m_History.pop_back();
    m_History.push_front(Sample{time, bytesReceived, bytesSent});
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
    const Sample& from = m_History[timeSpan];
    const Sample& to = m_History.front();
    if (from.time >= to.time)
        return 0.0F;
    const uint64_t fromBytes = from.*counter;
    const uint64_t toBytes = to.*counter;
    XQJ_ASSERT(toBytes >= fromBytes, "BWCalc");
    return static_cast<float>(toBytes - fromBytes) * 1000.0F / static_cast<float>(to.time - from.time);
}

} // namespace xqj
