#pragma once

#include <cstdint>

namespace xqj
{

// The receive flags of the last 15 packet ids of one type, newest first, and the loss
// estimate they feed: an id counts as lost when it has not arrived by the time an id 15
// higher is received. At the start all 15 flags are set: they stand for ids before the first
// packet. No lock of its own: the connection calls it under its lock.
class LossWindow
{
public:
    static constexpr uint32_t SIZE = 15;

    // Moves the window forward by steps ids, every new id not (yet) received. Each id leaving
    // the window decays both estimates by 0.995 and adds 0.005 when it was lost. After the
    // first 15 steps every id leaving is one of the new ones, so the rest is done in closed
    // form: a client jumping far ahead costs at most 15 steps.
    void advance(uint32_t steps, float& kindLoss, float& totalLoss);
    // Marks the id that many places behind the newest as received (ignored from 15 on).
    void markReceived(uint32_t placesBehindNewest);

private:
    uint16_t m_Received = (1U << SIZE) - 1; // bit i: the id i places behind the newest
};

} // namespace xqj
