#include "xqjserver/common/CongestionWindow.h"

#include "xqjserver/common/CustomTime.h"

#include <algorithm>
#include <cmath>

namespace xqj
{

bool CongestionWindow::admits(uint32_t packetSize) const
{
    return m_BytesLost == 0 && static_cast<uint64_t>(m_BytesInFlight) + packetSize <= m_SendWindow;
}

void CongestionWindow::onLost(uint32_t packetSize)
{
    m_BytesInFlight -= std::min(m_BytesInFlight, packetSize);
    m_BytesLost += packetSize;
}

bool CongestionWindow::admitsResend(uint32_t packetSize) const
{
    return m_BytesInFlight == 0 || static_cast<uint64_t>(m_BytesInFlight) + packetSize <= m_SendWindow;
}

void CongestionWindow::onResent(uint32_t packetSize)
{
    m_BytesLost -= std::min(m_BytesLost, packetSize);
    m_BytesInFlight += packetSize;
}

void CongestionWindow::onResend(uint64_t lastSentRound, bool resentBefore, bool tookAfter, bool mayBeLines)
{
    const bool lineLoss = tookAfter && mayBeLines && !resentBefore && m_LineLossCredit >= LINE_LOSS_ACKS;
    if (lineLoss)
        m_LineLossCredit -= LINE_LOSS_ACKS;
    // A window already overfull says nothing new about the path, nor does the loss of a packet
    // sent before the last reduction: that reduction answered it.
    else if (m_BytesInFlight <= m_SendWindow && lastSentRound >= m_Reductions)
    {
        // Reductions in a row before the first could be undone are undone together, to the
        // window before the first.
        if (!m_UndoArmed)
        {
            m_UndoArmed = true;
            m_UndoFrom = m_Reductions + 1;
            m_PriorWindow = m_SendWindow;
            // A window less than half full made no queue on the path: the time-out was the
            // client's lateness alone (a client that turned late, a pause), and an undo gives
            // back the threshold too, a slow start where there was one.
            const bool full = m_SendWindow < 2 * static_cast<uint64_t>(m_BytesInFlight);
            m_PriorThreshold = full ? m_SendWindow : m_SlowStartThreshold;
            m_UndoResends = 0;
            m_NeedlessResends = 0;
        }
        m_CurveBegun = false;
        if (!resentBefore)
        {
            m_WindowAtCut = m_SendWindow;
            m_SlowStartThreshold =
                static_cast<uint32_t>(static_cast<uint64_t>(m_SendWindow) * CUBIC_BETA_TENTHS / 10);
        }
        // A client shown to take what went after the lost packet has its window at the
        // threshold at once; any other, two packets: the resend and a new one.
        m_SendWindow = tookAfter ? std::max(m_SlowStartThreshold, LOSS_WINDOW) : LOSS_WINDOW;
        m_AtLossWindow = !tookAfter;
        ++m_Reductions;
        m_LineLossCredit = 0;
    }
    if (m_UndoArmed)
        ++m_UndoResends;
}

void CongestionWindow::onNeedlessResend(uint64_t period)
{
    if (!m_UndoArmed || period != m_UndoFrom)
        return;
    if (++m_NeedlessResends < m_UndoResends)
        return;
    // Back to the window before the first reduction, growing from there by a packet a window:
    // a line that holds what it was sent in a queue of its own is not filled beyond where it was
    // at the pace of a slow start.
    m_SendWindow = std::max(m_SendWindow, m_PriorWindow);
    m_SlowStartThreshold = std::max({m_SlowStartThreshold, m_PriorWindow, m_PriorThreshold});
    m_WindowAtCut = std::max(m_WindowAtCut, m_PriorWindow);
    m_CurveBegun = false;
    m_UndoArmed = false;
    m_AtLossWindow = false;
}

void CongestionWindow::endUndo(uint64_t period)
{
    if (m_UndoArmed && period == m_UndoFrom)
        m_UndoArmed = false;
}

void CongestionWindow::onAck(uint32_t packetSize, bool lost, uint64_t nowMs, uint64_t roundTripMs,
                             uint64_t sentRound)
{
    uint32_t& counted = lost ? m_BytesLost : m_BytesInFlight;
    counted -= std::min(counted, packetSize);
    m_LineLossCredit = std::min(m_LineLossCredit + 1, LINE_LOSS_CREDIT);
    // The client took a packet sent before the cut: the acknowledgements run again.
    if (m_AtLossWindow && sentRound < m_Reductions)
    {
        m_AtLossWindow = false;
        m_SendWindow = std::max(m_SendWindow, m_SlowStartThreshold);
    }
    uint64_t window = m_SendWindow;
    if (m_SendWindow < m_SlowStartThreshold)
    {
        window += packetSize;
    }
    else
    {
        // A packet a round trip, from where the curve began, or the curve: the larger.
        const uint64_t increment = static_cast<uint64_t>(packetSize) * packetSize / m_SendWindow;
        const uint64_t onCurve = window + cubicIncrement(packetSize, nowMs, roundTripMs);
        m_PacketARoundTrip += std::max<uint64_t>(increment, 1);
        window = std::max(onCurve, m_PacketARoundTrip);
    }
    m_SendWindow = static_cast<uint32_t>(window > MAX_WINDOW ? MAX_WINDOW : window);
    m_LastAckAt = nowMs;
}

uint64_t CongestionWindow::cubicIncrement(uint32_t packetSize, uint64_t nowMs, uint64_t roundTripMs)
{
    const double window = m_SendWindow;
    if (!m_CurveBegun)
    {
        m_CurveBegun = true;
        m_CurveStart = nowMs;
        m_PacketARoundTrip = m_SendWindow;
        m_CurveFrom = std::max(m_SendWindow, m_WindowAtCut);
        m_CurveReachesCutSeconds =
            std::cbrt((static_cast<double>(m_CurveFrom) - window) / CUBIC_PACKET_BYTES / CUBIC_C);
    }
    else
    {
        // Time without acknowledgements (nothing was sent, or the client paused) is no time on the
        // curve: the window grows with what the client took, not with the clock alone.
        const uint64_t gap = msBetween(m_LastAckAt, nowMs);
        if (gap > roundTripMs)
            m_CurveStart = (m_CurveStart + gap - roundTripMs) & 0xFFFFFFFFu;
    }
    // Where the curve is a round trip from now, at most half again the window.
    const double seconds = static_cast<double>(msBetween(m_CurveStart, nowMs) + roundTripMs) / 1000.0 -
                           m_CurveReachesCutSeconds;
    const double target = std::min(
        static_cast<double>(m_CurveFrom) + CUBIC_C * CUBIC_PACKET_BYTES * seconds * seconds * seconds, 1.5 * window);
    if (target <= window)
        return 0;
    return static_cast<uint64_t>((target - window) * packetSize / window);
}

} // namespace xqj
