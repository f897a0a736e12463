#pragma once

#include "xqjserver/common/CustomTime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace xqj
{

// A connection's round-trip measurement: the pings sent and not yet answered, the last 20
// samples with their mean and standard deviation, and the count of pings lost since the last
// answered one; the smoothed round trip of its commands and its variation, and the back-off of
// its resend time-out. No lock of its own: the connection calls it under its lock.
class PingStatistics
{
public:
    static constexpr uint32_t MAXPINGS = 20;
    // A ping not answered within this span counts as lost.
    static constexpr uint64_t PING_LOST_AFTER_MS = 10000;
    // Back-offs beyond this count change nothing: the time-out is at its cap long before.
    static constexpr uint32_t MAX_BACKOFF = 32;

    void addPendingPing(uint16_t pingID);
    // The pending ping went out only now (sent later than it was made, with others): its sample
    // runs from now.
    void notePingSent(uint16_t pingID);
    // Removes the pings pending for 10 s or longer, counting each as lost. heldAgainst: of a
    // ping's wait, the part the server may hold against the client (Connection::heldAgainstMs):
    // a pong may wait unread, or the server may have lost it.
    using HeldAgainst = std::function<uint64_t(uint64_t waited)>;
    void expireLostPings() { expireLostPings(getTimeMs(), [](uint64_t waited) { return waited; }); }
    void expireLostPings(uint64_t now, const HeldAgainst& heldAgainst);
    // Takes the sample of the pending ping with this id, up to the pong's arrival (getTimeMs; a
    // pong read late counts when it came). Pings sent before it stay pending; a pong for an id
    // that is not pending is ignored.
    void pongReceived(uint16_t pingID) { pongReceived(pingID, getTimeMs()); }
    void pongReceived(uint16_t pingID, uint64_t arrivedAt);
    void addPingSample(uint32_t milliseconds);

    [[nodiscard]] int32_t getPing() const { return m_Ping; }
    [[nodiscard]] float getPingDeviation() const { return m_PingDeviation; }
    // More than 5 samples held.
    [[nodiscard]] bool isPingValid() const { return m_PingValid; }
    // A round trip has been measured: a pong came, or a command sent once was acknowledged. Till
    // then the resend time-out is a guess (500 ms).
    [[nodiscard]] bool hasRoundTrip() const { return m_PingDataCount != 0 || m_CommandSampled; }
    [[nodiscard]] uint32_t getLostPingCount() const { return m_LostPingCount; }
    [[nodiscard]] size_t getPendingPingCount() const { return m_PendingPings.size(); }

    // A command's round trip, from its send to its acknowledgement's arrival, for a command sent
    // once (the acknowledgement of a resent one may be of any of its sends). The first sets the
    // smoothed round trip and half of it its variation; each later one moves the variation a
    // quarter and the round trip an eighth of the way. It ends the back-off.
    void addCommandSample(uint32_t milliseconds);
    // The smoothed round trip of commands, 0 before the first sample.
    [[nodiscard]] uint64_t getCommandRoundTrip() const { return m_CommandRoundTrip; }
    // The last command's round trip is within half again the least of all (and 5 ms): no queue that
    // the window made waits on the client's path. The least is never forgotten: a queue that stands
    // cannot become its measure.
    [[nodiscard]] bool showsNoQueue() const
    {
        return m_CommandSampled && m_LastCommandSample <= m_LeastCommandSample * 3 / 2 + 5;
    }
    // A command's resend time-out passed after its exponent-th back-off: the commands sent from
    // now on begin at that back-off (the highest so far) until the next command sample.
    void backOff(uint32_t exponent);
    [[nodiscard]] uint32_t getBackoff() const { return m_Backoff; }

    // The retransmission time-out of a command after n back-offs: the larger of the pings' (500
    // ms without a valid ping, or three times the mean of the fewer than six samples so far when
    // that is more; else ping + 3 deviations + 50 ms) and, once a command was sampled,
    // the commands' own (round trip + 4 variations); times 1.4^n, and 19000 once it passes 15000.
    [[nodiscard]] int32_t getResendTimeout(int32_t resendCount) const;
    static constexpr int32_t MAX_RESEND_TIMEOUT_MS = 19000;
    // The same of the pings' alone, without back-off.
    [[nodiscard]] int32_t getPingResendTimeout() const;

private:
    struct PendingPing
    {
        uint16_t id;
        uint64_t sentAt; // getTimeMs
    };

    int32_t m_Ping = 0;
    float m_PingDeviation = 0.0F;
    uint32_t m_LostPingCount = 0;
    bool m_PingValid = false;
    // Oldest first; some ten at a ping a second, so its room, once made, is kept.
    std::vector<PendingPing> m_PendingPings;
    // The last MAXPINGS samples, a ring: the oldest of a full ring at m_PingDataNext, where the
    // next one goes. A pong a second allocates nothing.
    std::array<uint32_t, MAXPINGS> m_PingData{};
    uint32_t m_PingDataCount = 0;
    uint32_t m_PingDataNext = 0;
    // 64 bits: 20 squares of samples near 65 s would not fit 32.
    uint64_t m_PingDataSum = 0;
    uint64_t m_PingDataSquareSum = 0;
    uint64_t m_CommandRoundTrip = 0;
    uint64_t m_CommandVariation = 0;
    bool m_CommandSampled = false;
    uint64_t m_LastCommandSample = 0;
    uint64_t m_LeastCommandSample = 0;
    uint32_t m_Backoff = 0;
};

} // namespace xqj
