/*
 * Tracks which clients a viewer has yet to see, as a sorted id list with shown flags or as a
 * bitmap; a non-null m_Bits selects the bitmap in hides, show and hide. Writers store with release
 * and hides loads with acquire, so a reader that finds a client shown also sees what the writer
 * did before show.
 */
#include "xqjserver/common/UnseenClients.h"

#include <algorithm>

namespace xqj
{

// m_Ids is declared before m_Shown, so the flag count comes from the vector already moved in.
UnseenClients::UnseenClients(std::vector<uint16_t> ids)
    : m_Ids(std::move(ids)), m_Shown(std::make_unique<std::atomic<bool>[]>(m_Ids.size()))
{
}

// Capacity rounds up to whole words: 65 gives (65 + 63) / 64 = 2 words, so 128 ids. A list-form
// source has no words and leaves the new bitmap clear.
UnseenClients::UnseenClients(size_t capacity, const UnseenClients* from)
    : m_Words((capacity + 63) / 64), m_Bits(std::make_unique<std::atomic<uint64_t>[]>(m_Words))
{
    for (size_t index = 0; from != nullptr && index < std::min(m_Words, from->m_Words); ++index)
        m_Bits[index].store(from->word(index), std::memory_order_relaxed);
}

size_t UnseenClients::placeOf(uint16_t clientId) const
{
    const auto at = std::lower_bound(m_Ids.begin(), m_Ids.end(), clientId);
    return at != m_Ids.end() && *at == clientId ? static_cast<size_t>(at - m_Ids.begin()) : m_Ids.size();
}

bool UnseenClients::hides(uint16_t clientId) const
{
    if (m_Bits)
        return clientId / 64U < m_Words &&
               (m_Bits[clientId / 64U].load(std::memory_order_acquire) >> (clientId % 64U) & 1U) != 0;
    const size_t place = placeOf(clientId);
    return place < m_Ids.size() && !m_Shown[place].load(std::memory_order_acquire);
}

void UnseenClients::show(uint16_t clientId)
{
    if (m_Bits)
    {
        if (clientId / 64U < m_Words)
            m_Bits[clientId / 64U].fetch_and(~(uint64_t{1} << (clientId % 64U)), std::memory_order_release);
        return;
    }
    const size_t place = placeOf(clientId);
    if (place < m_Ids.size())
        m_Shown[place].store(true, std::memory_order_release);
}

bool UnseenClients::hide(uint16_t clientId)
{
    if (!m_Bits || clientId / 64U >= m_Words)
        return false;
    m_Bits[clientId / 64U].fetch_or(uint64_t{1} << (clientId % 64U), std::memory_order_release);
    return true;
}

} // namespace xqj
