#include "xqjserver/common/CongestionWindow.h"

namespace xqj
{

bool CongestionWindow::admits(uint32_t packetSize) const
{
    return static_cast<uint64_t>(m_BytesInFlight) + packetSize <= m_SendWindow;
}

void CongestionWindow::onResend(uint64_t lastSentRound)
{
    // A window already overfull says nothing new about the path, nor does the loss of a packet
    // sent before the last reduction: that reduction answered it.
    if (m_BytesInFlight > m_SendWindow || lastSentRound < m_Reductions)
        return;
    m_SlowStartThreshold = m_SendWindow / 2;
    m_SendWindow = INITIAL_WINDOW;
    ++m_Reductions;
}

void CongestionWindow::onAck(uint32_t packetSize)
{
    m_BytesInFlight = m_BytesInFlight < packetSize ? 0 : m_BytesInFlight - packetSize;
    uint64_t window = m_SendWindow;
    if (m_SendWindow < m_SlowStartThreshold)
    {
        window += packetSize;
    }
    else
    {
        const uint64_t increment = static_cast<uint64_t>(packetSize) * packetSize / m_SendWindow;
        window += increment == 0 ? 1 : increment;
    }
    m_SendWindow = static_cast<uint32_t>(window > MAX_WINDOW ? MAX_WINDOW : window);
}

} // namespace xqj
