// What a connection's watches of needless resends cost each acknowledgement. A client that paused
// with a large window in flight has hundreds of commands time out and go again; the first
// acknowledgement of each starts a watch for the second, which would show the resend needless and
// give the window back. While they are watched, every acknowledgement the connection hears (a new
// command's, a repeated one's, or one of an id it never sent: anyone may send those) looks at them.
//
// Each run: a connection with kWatched resends watched (the most a connection keeps) hears
// acknowledgements of ids it does not await, then acknowledgements of new commands. The baseline is
// the same work on a connection with nothing watched, in the same run; the ratio is the time per
// acknowledgement with the watches / without.
//
//   bench_voice_repeat_watches [acknowledgements per measure, default 2000000]

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/PacketFormat.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace
{

constexpr uint16_t kWatched = 1024;
constexpr uint32_t kCommandBytes = 200;

uint64_t g_Now = 1'000'000;
uint64_t heldClock() { return g_Now; }

using Clock = std::chrono::steady_clock;

struct Subject
{
    std::shared_ptr<xqj::Connection> c = std::make_shared<xqj::Connection>(
        xqj::EndpointKey::fromIPv4({10, 0, 0, 5}, 50000), 1, nullptr, xqj::SocketAddress{});
    xqj::ResendEntries queue;
    xqj::ResendPosition position;
    uint16_t next = 0;

    uint16_t send()
    {
        const uint16_t id = next++;
        c->addAckWait(xqj::COMMAND, id, {queue.emplace(0, nullptr), kCommandBytes, 0});
        return id;
    }
    bool ack(uint16_t id) { return c->ackReceived(xqj::COMMAND, id, position); }

    // A round trip measured, then kWatched commands that time out together and go again (the first
    // resend cuts the window and begins the period its undo waits on), each acknowledged once.
    void watchResends()
    {
        (void)ack(send());
        const uint16_t first = next;
        for (uint16_t i = 0; i < kWatched; ++i)
            (void)send();
        g_Now += 3000;
        for (uint16_t i = 0; i < kWatched; ++i)
            (void)c->resendAckWait(xqj::COMMAND, static_cast<uint16_t>(first + i), queue.emplace(0, nullptr), 1);
        g_Now += 100;
        for (uint16_t i = 0; i < kWatched; ++i)
            (void)ack(static_cast<uint16_t>(first + i));
    }
};

// Nanoseconds per acknowledgement of an id never sent, and of a new command's.
std::pair<double, double> measure(Subject& s, uint64_t count)
{
    auto start = Clock::now();
    for (uint64_t i = 0; i < count; ++i)
        s.c->repeatedAck(xqj::COMMAND, static_cast<uint16_t>(40000 + i % 20000));
    const double strangers =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
    const uint64_t fresh = count / 8;
    start = Clock::now();
    for (uint64_t i = 0; i < fresh; ++i)
    {
        if (s.next >= 30000)
            s.next = 0;
        (void)s.ack(s.send());
    }
    const double news =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(fresh);
    return {strangers, news};
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
    xqj::setTimeMsSource(heldClock);
    Subject watched;
    watched.watchResends();
    Subject plain;
    (void)plain.ack(plain.send());
    // Measured in turn, twice, so that neither has the warm caches alone.
    std::pair<double, double> with{};
    std::pair<double, double> without{};
    for (int round = 0; round < 2; ++round)
    {
        without = measure(plain, count);
        with = measure(watched, count);
    }
    xqj::setTimeMsSource(nullptr);
    std::printf("%-36s | %12s | %12s | %6s\n", "acknowledgement", "ns watched", "ns none", "ratio");
    std::printf("%-36s | %12.1f | %12.1f | %6.2f\n", "of an id never sent", with.first, without.first,
                with.first / without.first);
    std::printf("%-36s | %12.1f | %12.1f | %6.2f\n", "of a new command", with.second, without.second,
                with.second / without.second);
    return 0;
}
