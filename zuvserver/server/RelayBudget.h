#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv
{

// A member's share of the relay: datagrams and bytes per second, each with a burst
// allowance (a token bucket per measure). Only the relay thread touches a member's
// budget, so it takes no lock; the caller passes the time, read once per receive call.
class TRelayBudget
{
public:
    // Rates of 0 mean no limit for that measure. burstMs is how many milliseconds of
    // each rate may arrive at once (at least one datagram of maxSize bytes). The
    // budget starts full.
    void Configure(int64_t datagramsPerSecond, int64_t bytesPerSecond, int64_t burstMs, size_t maxSize,
                   uint64_t nowUs);
    // Takes one datagram of size bytes out of the budget; false when the budget cannot
    // afford it (nothing is taken then).
    bool Take(size_t size, uint64_t nowUs);

private:
    // One measure's bucket; amounts are kept in millionths so that a refill per
    // microsecond is exact for whole rates per second.
    struct TBucket
    {
        int64_t rate = 0;     // per second; 0: unlimited
        int64_t capacity = 0; // in millionths
        int64_t tokens = 0;   // in millionths
        void Refill(uint64_t elapsedUs);
    };

    TBucket FDatagrams;
    TBucket FBytes;
    uint64_t FLastUs = 0;
};

} // namespace zuv
