#pragma once

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PingStatistics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace xqj
{

// One sent command waiting for its acknowledgement. It knows its own connection only weakly
// and never looks a connection up by client id or endpoint: a client that comes back from the
// same endpoint after a time-out must not inherit the old connection's resends, nor be removed
// by their give-up.
struct ResendEntry
{
    std::unique_ptr<OutgoingResendingPacket> packet; // as first sent, encrypted
    uint32_t resendCount = 0;
    // The back-offs of its resend time-out: the connection's when it was first sent, and one more
    // for each resend (PingStatistics::MAX_BACKOFF at most).
    uint32_t backoff = 0;
    bool closesConnection = false;
    uint64_t firstSendTime = 0;
    // When its resend is due (on the queue's clock): its last send and the time-out; sooner once
    // an acknowledgement shows its last copy lost (ResendQueue::acknowledge).
    uint64_t due = 0;
    // Its first time-out came past the limit (a round trip that long): it is not judged until it
    // was sent again, which clears this.
    bool awaitsFirstResend = false;
    std::weak_ptr<Connection> connection;

    // Counts this resend and says whether the command is still worth sending: 18 s after its
    // first send, 5 s for a closing command; one whose first time-out came past that, once it was
    // sent again (the last of a burst, lost once, with nothing after it to show that the client
    // takes, would else be given up never resent). The clock is steady: a resend long after its
    // due (a timer held up) is judged as any other. unheardMs: of the time since the first send,
    // the part not held against the client (Connection::ackHeldAgainstMs, 60 s at most): its
    // acknowledgement may wait unread, or have been lost by a busy server.
    [[nodiscard]] bool stillAlive(uint64_t now, uint64_t unheardMs = 0);
    // The same limit, with no resend counted: a resend held back for room in the window.
    [[nodiscard]] bool overdue(uint64_t now, uint64_t unheardMs) const;
    [[nodiscard]] uint64_t limit() const; // 18 s, or 5 s for a closing command
};

// The commands of one packet handler that await acknowledgement, earliest due first within each
// of its shards. A connection's commands all live in one shard, chosen by the connection: the
// workers that send to and hear acknowledgements from different clients take different locks, where
// one lock for the whole queue made every datagram of a busy channel's fan-out wait on the others.
class ResendQueue
{
public:
    static constexpr uint64_t GIVE_UP_MS = 18000;
    // A command whose client takes what is sent after it (Connection::tookAfter) is sent again,
    // not given up, until this long after its first send: its copies may be lost on the way
    // while the rest come through. One left unacknowledged for good is given up by then.
    static constexpr uint64_t GIVE_UP_TAKING_MS = 60000;
    static constexpr uint64_t GIVE_UP_CLOSING_MS = 5000;
    // A command first sent again past its limit (its time-out was longer) is judged this long
    // after the limit at the latest, as any other command is: the longest time-out.
    static constexpr uint64_t FIRST_RESEND_JUDGED_MS = PingStatistics::MAX_RESEND_TIMEOUT_MS;
    static constexpr uint64_t FAR_DUE_MS = 20000;
    static constexpr uint32_t MAX_RESENDS = 255;
    // A command presumed lost by an acknowledgement (Connection::LOST_BEFORE_ACKED_MS) is due this
    // long after it.
    static constexpr uint64_t SETTLE_MS = 20;
    static_assert(
        (GIVE_UP_TAKING_MS + Connection::MAX_UNHEARD_MS) / Connection::LOST_BEFORE_ACKED_MS < MAX_RESENDS,
        "a command lost for good and presumed lost at every later acknowledgement is given up by time");
    static constexpr size_t SHARDS = 64;

    // What nextResend found: a copy to send again on its connection, or a connection given up
    // (the caller tells the dispatcher and removes it, without the queue's lock), or neither.
    struct Resend
    {
        std::unique_ptr<OutgoingPacket> packet;
        std::shared_ptr<Connection> connection;
        bool gaveUp = false;
    };

    ResendQueue();
    ResendQueue(const ResendQueue&) = delete;
    ResendQueue& operator=(const ResendQueue&) = delete;

    // Keeps a copy of a command just sent, due after the connection's resend time-out at its
    // present back-off, and registers the connection's wait for it.
    void add(const std::shared_ptr<Connection>& connection, const OutgoingResendingPacket& packet,
             bool closesConnection);
    // Takes an acknowledged command's entry away. False when the connection was not waiting.
    // arrivedAt (getTimeMs): when the acknowledgement came. The command it shows lost
    // (Connection::ackReceived's lostBefore) is due SETTLE_MS from now, if not sooner.
    bool acknowledge(Connection& connection, uint8_t packetType, uint16_t packetID, uint64_t arrivedAt);
    bool acknowledge(Connection& connection, uint8_t packetType, uint16_t packetID)
    {
        return acknowledge(connection, packetType, packetID, getTimeMs());
    }
    // A command due at clockNow (getTimeMs), or a give-up; none once nothing is due. A time-out
    // counts as a loss only on what the server has read: while a datagram that came before the
    // command's due waits unread in the connection's socket (Connection::behindMs), its
    // acknowledgement may wait there too, and the command is sent again without a loss response
    // (no window cut, no back-off). A command lost goes again only when its window has room
    // (CongestionWindow::admitsResend), else once an acknowledgement makes it (takeHeldResends) or
    // on a later pass, or it is given up meanwhile as its resend would be.
    [[nodiscard]] Resend nextResend(uint64_t clockNow);
    // Copies of the connection's held resends that its window now has room for, oldest first; one
    // to be given up is left to the next pass.
    [[nodiscard]] std::vector<std::unique_ptr<OutgoingPacket>> takeHeldResends(Connection& connection);
    // Drops every wait of the connection and its entry (a connection removed): what it had in
    // flight is freed now, not when each entry comes due.
    void forget(Connection& connection);

    [[nodiscard]] size_t size() const;

private:
    struct Shard
    {
        // Guards entries, now and every entry in it, and the waits of its connections that point
        // into it. Taken before any connection's lock (an acknowledgement takes it around
        // Connection::ackReceived, so that the wait and its entry change together).
        mutable std::recursive_mutex lock;
        ResendEntries entries;
        uint64_t now = 0; // extend's count, started 2^32 up so that a clock set back stays above 0

        // The 32-bit clock's now as a 64-bit count that goes on past its wrap: the due times of
        // the entries and their first sends are on it, so the earliest due stays first across
        // the wrap. Every pass of the timer extends every shard, so no step is ever a half range.
        uint64_t extend(uint64_t clock);
        Resend next(uint64_t clockNow);
        // ResendEntry::stillAlive's unheardMs of the entry.
        static uint64_t unheardMs(const ResendEntry& entry, Connection& connection, uint64_t now,
                                  uint64_t clockNow);
        // A copy of the entry's command to send again, its next due set; null (the entry gone)
        // when its connection no longer waits for it.
        std::unique_ptr<OutgoingPacket> sendAgain(ResendEntries::iterator it, Connection& connection,
                                                  uint64_t now, bool loss);
        // The entry due again at `due`, its wait re-pointed; the entry gone when its connection no
        // longer waits for it.
        void putOff(ResendEntries::iterator it, Connection& connection, uint64_t due);
    };

    [[nodiscard]] Shard& shardOf(const Connection& connection);

    std::array<Shard, SHARDS> m_Shards;
    std::atomic<size_t> m_NextShard{0}; // where nextResend looks first
};

} // namespace xqj
