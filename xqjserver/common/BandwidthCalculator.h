#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace xqj
{

// Bytes per second over the last N one-second samples of pairs of growing byte counters
// (received and sent), one pair for each of a few kinds of traffic. The history always holds
// history length + 1 samples, newest first, so the rate over a span of k samples compares the
// newest with the one k places behind it. All kinds share one ring: a sample a second is one
// short write, not one for each kind.
class BandwidthCalculator
{
public:
    // One kind, starting from the given counters.
    BandwidthCalculator(uint32_t historyLength, uint64_t time, uint64_t bytesReceived, uint64_t bytesSent);
    // The given number of kinds, each starting from 0.
    BandwidthCalculator(uint32_t historyLength, uint32_t kinds, uint64_t time);

    // Records the counters at the given time. Unless forced, a sample less than 1000 ms after
    // the newest is ignored, so the history stays one sample per second.
    void addSample(uint64_t time, uint64_t bytesReceived, uint64_t bytesSent, bool force = false);
    // The counters of every kind, as many as the calculator has kinds.
    void addSample(uint64_t time, std::span<const uint64_t> bytesReceived,
                   std::span<const uint64_t> bytesSent, bool force = false);

    // 1 <= span < history length + 1; 0 when the samples are not in time order.
    [[nodiscard]] float getReceivedRate(uint32_t span, uint32_t kind = 0) const;
    [[nodiscard]] float getSentRate(uint32_t span, uint32_t kind = 0) const;

    [[nodiscard]] uint32_t kinds() const { return m_Kinds; }

private:
    // A sample is its time, then each kind's received and sent counters, in one flat row.
    [[nodiscard]] float rate(uint32_t span, uint32_t column) const;
    // The row of the sample k places behind the newest.
    [[nodiscard]] const uint64_t* behindNewest(uint32_t k) const
    {
        return &m_History[((m_Newest + k) % m_maxHistoryLog) * m_Stride];
    }
    // Makes the oldest row the newest and returns it; the caller fills it.
    [[nodiscard]] uint64_t* advance(uint64_t time);

    uint32_t m_maxHistoryLog;
    uint32_t m_Kinds;
    uint32_t m_Stride;
    // A ring of m_maxHistoryLog rows, made once: a sample a second for each of a full house's
    // connections allocates nothing. The newest at m_Newest, older ones at the places after it.
    std::vector<uint64_t> m_History;
    uint32_t m_Newest = 0;
    // The newest row's time, kept beside the ring: the test whether a second passed reads no row.
    uint64_t m_NewestTime;
};

} // namespace xqj
