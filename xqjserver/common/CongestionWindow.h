#pragma once

#include <cstdint>

namespace xqj
{

// How many bytes of commands may be unacknowledged at once on one connection: slow start below the
// threshold, then the larger of a packet a round trip and a cubic curve (below); a loss (a packet
// to resend, the window not overfull; the connection reports none whose time-out was guessed before
// any round trip was measured) sets the threshold at 0.7 of the window (CUBIC's decrease, not half)
// and drops the window to LOSS_WINDOW, once for each round of losses: a resend of a packet last
// sent before the last reduction is of the same round and changes nothing; one already resent for a
// loss and lost again drops the window so but keeps the threshold. A loss that acknowledgements
// show (TCP's fast recovery) has the window at the threshold, 0.7 of its size, not at two packets,
// whose slow start takes a client 2 s away a dozen seconds to regain it: the client acknowledged a
// packet sent after the lost one since its last send (it takes the rest: new packets go on beside
// the resend), or acknowledges one sent before the reduction and not resent since but after a hold
// for room (a pause that overran its socket, a burst that overran a queue). Such a loss with no
// queue on the path is the line's, and reduces nothing while it is a rare one (onResend). A
// reduction shown needless is undone: from a reduction on, the resends are counted until every one
// of them is shown to have reached the client beside the send before it (the client acknowledged
// the packet twice), and then the window goes back to what it was before them. The threshold goes
// back to what it was before them if the window was less than half full at the first (the time-out
// was the client's lateness, a client turned late or paused, not a queue the window made on its
// path: a slow start is given back where there was one); else up to that window, which grows on
// from there. Once a resend may have been needed, the reductions stand. A packet whose time-out
// came is presumed lost: it no longer counts as in flight and goes again only when the window has
// room for it (or nothing else is in flight), before any new packet, so that what a reduction left
// in flight is sent again at the window's pace, not in a burst that overruns the client again. The
// cubic curve of the time since the last reduction (as CUBIC's) is back at the window before it
// within cbrt(0.3 of that window in packets / CUBIC_C) seconds, whatever the round trip. No lock of
// its own: the connection calls it under its lock.
class CongestionWindow
{
public:
    static constexpr uint32_t INITIAL_WINDOW = 500;
    // Two packets: the resend and a new one, whose acknowledgement shows a client that takes what
    // goes after a packet its link loses, however rarely packets go to it.
    static constexpr uint32_t LOSS_WINDOW = 2 * INITIAL_WINDOW;
    static constexpr uint32_t MAX_WINDOW = 1048576;
    // The cubic curve's packet and its scale, in packets a second cubed.
    static constexpr uint32_t CUBIC_PACKET_BYTES = 500;
    static constexpr double CUBIC_C = 0.4;
    // The threshold a loss sets, in tenths of the window: CUBIC's decrease (RFC 9438).
    static constexpr uint32_t CUBIC_BETA_TENTHS = 7;
    // What a line's loss costs in packets acknowledged, and the most saved up (onResend).
    static constexpr uint32_t LINE_LOSS_ACKS = 8;
    static constexpr uint32_t LINE_LOSS_CREDIT = 3 * LINE_LOSS_ACKS;

    // Whether a new packet of this size may go out now: none presumed lost waits to go again.
    [[nodiscard]] bool admits(uint32_t packetSize) const;
    void onSent(uint32_t packetSize) { m_BytesInFlight += packetSize; }
    // A packet in flight is presumed lost (its time-out came).
    void onLost(uint32_t packetSize);
    // Whether a packet presumed lost may go again now; then onResent.
    [[nodiscard]] bool admitsResend(uint32_t packetSize) const;
    void onResent(uint32_t packetSize);
    // A packet to resend (told as it is presumed lost, or as it goes again), whose last send was when
    // getReductions() said lastSentRound; with no round given, one sent since the last reduction.
    // resentBefore: its time-out came before, and it was resent then (lost again, or a client still
    // paused): the window drops to two packets again, but its threshold and the curve's aim stay where
    // the first loss set them, as TCP holds its threshold for a segment that times out again.
    // tookAfter: since its last send the client took one sent after it: the window drops to the
    // threshold (two packets at least). With mayBeLines too (the round trips show no queue on the
    // client's path, PingStatistics::showsNoQueue, the server's socket dropped nothing since the
    // packet's last send, and the server has room to spare) a first loss is the line's, not the
    // window's, and changes nothing while LINE_LOSS_ACKS packets acknowledged since the last
    // reduction pay for each, three at most saved up: a line that loses a few in a hundred is
    // carried at its pace, and a burst of losses (a buffer overrun) cuts at its fourth.
    void onResend(uint64_t lastSentRound, bool resentBefore = false, bool tookAfter = false,
                  bool mayBeLines = false);
    void onResend() { onResend(m_Reductions); }
    // The reductions that may still be undone, named by the number of the first of them (0:
    // none): a resend counted in them is stamped with it.
    [[nodiscard]] uint64_t getUndoPeriod() const { return m_UndoArmed ? m_UndoFrom : 0; }
    // A resend counted in that period reached the client needlessly; when it is the last of the
    // period's resends to be shown so, the threshold is restored.
    void onNeedlessResend(uint64_t period);
    // A resend counted in that period may have been needed: its reductions stand.
    void endUndo(uint64_t period);
    // lost: it was presumed lost and not sent again since. nowMs on the 32-bit clock, and the
    // smoothed round trip; a clock that stands leaves only the growth of a packet a round trip.
    // sentRound: getReductions() at the packet's last send (none: no sign of a packet sent before
    // the last reduction).
    void onAck(uint32_t packetSize, bool lost = false, uint64_t nowMs = 0, uint64_t roundTripMs = 0,
               uint64_t sentRound = UINT64_MAX);
    // Nothing counts as in flight any more (the waits were dropped).
    void clearInFlight()
    {
        m_BytesInFlight = 0;
        m_BytesLost = 0;
    }

    [[nodiscard]] uint32_t getSendWindow() const { return m_SendWindow; }
    [[nodiscard]] uint32_t getBytesInFlight() const { return m_BytesInFlight; }
    [[nodiscard]] uint32_t getBytesLost() const { return m_BytesLost; }
    [[nodiscard]] uint32_t getSlowStartThreshold() const { return m_SlowStartThreshold; }
    // The reductions so far: a send stamped with it belongs to the round of losses after them.
    [[nodiscard]] uint64_t getReductions() const { return m_Reductions; }

private:
    // What the cubic curve adds to the window for an acknowledgement of packetSize.
    [[nodiscard]] uint64_t cubicIncrement(uint32_t packetSize, uint64_t nowMs, uint64_t roundTripMs);

    uint32_t m_SendWindow = INITIAL_WINDOW;
    uint32_t m_BytesInFlight = 0;
    uint32_t m_BytesLost = 0; // presumed lost, not sent again yet
    uint32_t m_SlowStartThreshold = 0xFFFFFFFF;
    uint64_t m_Reductions = 0;
    bool m_AtLossWindow = false; // the last reduction dropped the window to LOSS_WINDOW
    bool m_UndoArmed = false;
    uint64_t m_UndoFrom = 0;
    uint32_t m_PriorWindow = INITIAL_WINDOW;
    uint32_t m_PriorThreshold = 0xFFFFFFFF;
    uint64_t m_UndoResends = 0;
    uint64_t m_NeedlessResends = 0;
    // The cubic curve: the window at the last reduction, and from the first acknowledgement past
    // the threshold since, when the curve began, where it began and when it reaches that window.
    uint32_t m_WindowAtCut = 0;
    bool m_CurveBegun = false;
    uint64_t m_CurveStart = 0;
    uint64_t m_CurveFrom = 0;
    double m_CurveReachesCutSeconds = 0;
    uint64_t m_PacketARoundTrip = 0; // the window as a packet a round trip would have grown it
    uint64_t m_LastAckAt = 0;
    // Packets acknowledged since the last reduction, less LINE_LOSS_ACKS for each loss of the
    // line's since, LINE_LOSS_CREDIT at most.
    uint32_t m_LineLossCredit = 0;
};

} // namespace xqj
