#include "xqjserver/common/UnseenClients.h"

#include <algorithm>

namespace xqj
{

UnseenClients::UnseenClients(std::vector<uint16_t> ids)
    : m_Ids(std::move(ids)), m_Shown(std::make_unique<std::atomic<bool>[]>(m_Ids.size()))
{
}

size_t UnseenClients::placeOf(uint16_t clientId) const
{
    const auto at = std::lower_bound(m_Ids.begin(), m_Ids.end(), clientId);
    return at != m_Ids.end() && *at == clientId ? static_cast<size_t>(at - m_Ids.begin()) : m_Ids.size();
}

bool UnseenClients::hides(uint16_t clientId) const
{
    const size_t place = placeOf(clientId);
    return place < m_Ids.size() && !m_Shown[place].load(std::memory_order_acquire);
}

void UnseenClients::show(uint16_t clientId)
{
    const size_t place = placeOf(clientId);
    if (place < m_Ids.size())
        m_Shown[place].store(true, std::memory_order_release);
}

} // namespace xqj
