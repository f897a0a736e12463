#include "zuvserver/server/RelayBudget.h"

#include <algorithm>

namespace zuv
{

namespace
{

constexpr int64_t Millionths = 1000000;

} // namespace

void TRelayBudget::TBucket::Refill(uint64_t elapsedUs)
{
    if (rate <= 0)
        return;
    // Past the time that fills the bucket, more time adds nothing (and cannot overflow).
    const uint64_t fillUs = static_cast<uint64_t>(capacity / rate) + 1;
    tokens = std::min(capacity, tokens + static_cast<int64_t>(std::min(elapsedUs, fillUs)) * rate);
}

void TRelayBudget::Configure(int64_t datagramsPerSecond, int64_t bytesPerSecond, int64_t burstMs,
                             size_t maxSize, uint64_t nowUs)
{
    const auto setUp = [burstMs](TBucket& b, int64_t rate, int64_t least)
    {
        b.rate = std::max<int64_t>(rate, 0);
        // rate * burstMs / 1000 whole units, in millionths.
        b.capacity = std::max(b.rate * burstMs * (Millionths / 1000), least * Millionths);
        b.tokens = b.capacity; // a new member may send its burst at once
    };
    setUp(FDatagrams, datagramsPerSecond, 1);
    setUp(FBytes, bytesPerSecond, static_cast<int64_t>(maxSize));
    FLastUs = nowUs;
}

bool TRelayBudget::Take(size_t size, uint64_t nowUs)
{
    // A clock that steps back refills nothing.
    if (nowUs > FLastUs)
    {
        FDatagrams.Refill(nowUs - FLastUs);
        FBytes.Refill(nowUs - FLastUs);
        FLastUs = nowUs;
    }
    const int64_t bytes = static_cast<int64_t>(size) * Millionths;
    const bool datagramsLeft = FDatagrams.rate == 0 || FDatagrams.tokens >= Millionths;
    const bool bytesLeft = FBytes.rate == 0 || FBytes.tokens >= bytes;
    if (!datagramsLeft || !bytesLeft)
        return false;
    if (FDatagrams.rate != 0)
        FDatagrams.tokens -= Millionths;
    if (FBytes.rate != 0)
        FBytes.tokens -= bytes;
    return true;
}

} // namespace zuv
