/*
 * Keeps a sliding receive history and folds the ids that drop out of it into two loss averages.
 * markReceived sets the bits of arrivals; advance shifts them and reads an id's bit only as it
 * leaves.
 */
#include "xqjserver/common/LossWindow.h"

#include <algorithm>
#include <cmath>

namespace xqj
{

void LossWindow::advance(uint32_t steps, float& kindLoss, float& totalLoss)
{
    const uint32_t exact = std::min(steps, SIZE);
    for (uint32_t i = 0; i < exact; ++i)
    {
        const bool lost = (m_Received & (1U << (SIZE - 1))) == 0;
        m_Received = static_cast<uint16_t>((m_Received << 1U) & ((1U << SIZE) - 1));
        kindLoss = kindLoss * 0.995F + (lost ? 0.005F : 0.0F);
        totalLoss = totalLoss * 0.995F + (lost ? 0.005F : 0.0F);
    }
    if (steps > exact)
    {
        // From an estimate of 0, 100 such lost ids give 1 - 0.995^100, about 0.39.
        const double keep = std::pow(0.995, static_cast<double>(steps - exact));
        kindLoss = static_cast<float>(kindLoss * keep + (1.0 - keep));
        totalLoss = static_cast<float>(totalLoss * keep + (1.0 - keep));
    }
}

void LossWindow::markReceived(uint32_t placesBehindNewest)
{
    if (placesBehindNewest < SIZE)
        m_Received = static_cast<uint16_t>(m_Received | (1U << placesBehindNewest));
}

} // namespace xqj
