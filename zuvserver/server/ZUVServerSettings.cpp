#include "zuvserver/server/ZUVServerSettings.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace zuv
{

namespace
{

constexpr int MaxSendThreads = 64;
constexpr int MaxReceiveBatch = 1024;
constexpr int MaxSpinMicroseconds = 10000;
constexpr int DefaultSpinMicroseconds = 50;
constexpr int MaxGatherMicroseconds = 10000;
constexpr int MaxBufferKiB = 1 << 20; // 1 GiB
constexpr int MaxMemberRate = 1 << 30;
constexpr int MaxBurstMs = 60000;

int WithinOr(int value, int low, int high, int fallback)
{
    return value < low || value > high ? fallback : value;
}

} // namespace

TRelayTuning ResolveRelayTuning(TRelayTuning tuning, unsigned cores)
{
    const TRelayTuning defaults;
    const int n = static_cast<int>(std::clamp(cores, 1u, 1024u));
    // On two cores or fewer, threads that hand datagrams to each other take the time
    // the receiving thread and the players' traffic need.
    const int threads = n <= 2 ? 0 : std::min(4, n / 2);
    tuning.SendThreads = WithinOr(tuning.SendThreads, 0, MaxSendThreads, threads);
    tuning.ReceiveBatch = WithinOr(tuning.ReceiveBatch, 1, MaxReceiveBatch, defaults.ReceiveBatch);
    // A receiving thread that looks on keeps its core: on two cores that core is half
    // of what the players' traffic and the other threads have.
    tuning.ReceiveSpinMicroseconds = WithinOr(tuning.ReceiveSpinMicroseconds, 0, MaxSpinMicroseconds,
                                              n <= 2 ? 0 : DefaultSpinMicroseconds);
    tuning.ReceiveGatherMicroseconds = WithinOr(tuning.ReceiveGatherMicroseconds, 0, MaxGatherMicroseconds,
                                                defaults.ReceiveGatherMicroseconds);
    tuning.ReceiveBufferKiB = WithinOr(tuning.ReceiveBufferKiB, 1, MaxBufferKiB, defaults.ReceiveBufferKiB);
    tuning.SendBufferKiB = WithinOr(tuning.SendBufferKiB, 1, MaxBufferKiB, defaults.SendBufferKiB);
    tuning.MemberDatagramsPerSecond =
        WithinOr(tuning.MemberDatagramsPerSecond, 0, MaxMemberRate, defaults.MemberDatagramsPerSecond);
    tuning.MemberBytesPerSecond =
        WithinOr(tuning.MemberBytesPerSecond, 0, MaxMemberRate, defaults.MemberBytesPerSecond);
    tuning.MemberBurstMs = WithinOr(tuning.MemberBurstMs, 1, MaxBurstMs, defaults.MemberBurstMs);
    return tuning;
}

unsigned UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace zuv
