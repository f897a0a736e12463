#pragma once

#include <cstdint>
#include <vector>

namespace xqj
{

// Bytes per second over the last N one-second samples of two growing byte counters
// (received and sent). The history always holds history length + 1 samples, newest first, so
// the rate over a span of k samples compares the newest with the one k places behind it.
class BandwidthCalculator
{
public:
    BandwidthCalculator(uint32_t historyLength, uint64_t time, uint64_t bytesReceived, uint64_t bytesSent);

    // Records the counters at the given time. Unless forced, a sample less than 1000 ms after
    // the newest is ignored, so the history stays one sample per second.
    void addSample(uint64_t time, uint64_t bytesReceived, uint64_t bytesSent, bool force = false);

    // 1 <= span < history length + 1; 0 when the samples are not in time order.
    [[nodiscard]] float getReceivedRate(uint32_t span) const;
    [[nodiscard]] float getSentRate(uint32_t span) const;

private:
    struct Sample
    {
        uint64_t time;
        uint64_t bytesReceived;
        uint64_t bytesSent;
    };

    [[nodiscard]] float rate(uint32_t span, uint64_t Sample::*counter) const;
    // The sample k places behind the newest.
    [[nodiscard]] const Sample& behindNewest(uint32_t k) const
    {
        return m_History[(m_Newest + k) % m_maxHistoryLog];
    }

    uint32_t m_maxHistoryLog;
    // A ring of m_maxHistoryLog samples, made once: a sample a second for each of a full house's
    // connections allocates nothing. The newest at m_Newest, older ones at the places after it.
    std::vector<Sample> m_History;
    uint32_t m_Newest = 0;
};

} // namespace xqj
