#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace xqj
{

// A table from 16-bit client ids to nullable pointers (raw, unique_ptr or shared_ptr).
// Ids below the capacity live in a plain array, so a hit is one index; ids at or
// above it live in an ordered overflow map. The recipient caches keep client
// snapshots in it, the transport keeps its connections.
template <typename Ptr> class ClientIdTable
{
public:
    using Element = typename std::pointer_traits<Ptr>::element_type;

    struct Slot
    {
        uint16_t id = 0;
        Ptr ptr{};
    };

    // The table keeps 8 slots per client and never more than one per 16-bit id.
    static constexpr int64_t SlotsPerClient = 8;
    static constexpr int64_t MaxCapacity = 65536;

    ClientIdTable() = default;
    ClientIdTable(const ClientIdTable&) = delete;
    ClientIdTable& operator=(const ClientIdTable&) = delete;

    // The stored pointer, or null.
    [[nodiscard]] Element* find(uint16_t id) const
    {
        if (id < m_Capacity)
            return std::to_address(m_Slots[id].ptr);
        auto it = m_Overflow.find(id);
        return it == m_Overflow.end() ? nullptr : std::to_address(it->second);
    }

    // The stored entry itself (for callers that copy a shared pointer), or null when empty.
    [[nodiscard]] const Ptr* findEntry(uint16_t id) const
    {
        if (id < m_Capacity)
            return m_Slots[id].ptr ? &m_Slots[id].ptr : nullptr;
        auto it = m_Overflow.find(id);
        return it == m_Overflow.end() ? nullptr : &it->second;
    }

    void set(uint16_t id, Ptr p)
    {
        Ptr& entry = id < m_Capacity ? m_Slots[id].ptr : m_Overflow[id];
        m_Size += static_cast<size_t>(p != nullptr) - static_cast<size_t>(entry != nullptr);
        entry = std::move(p);
        if (id < m_Capacity)
            m_MaxIndex = std::max<int32_t>(m_MaxIndex, id);
    }

    // Empties the id's slot or overflow entry and hands back what it held.
    Ptr erase(uint16_t id)
    {
        Ptr p{};
        if (id < m_Capacity)
        {
            p = std::exchange(m_Slots[id].ptr, Ptr{});
        }
        else if (auto it = m_Overflow.find(id); it != m_Overflow.end())
        {
            p = std::move(it->second);
            m_Overflow.erase(it);
        }
        m_Size -= static_cast<size_t>(p != nullptr);
        return p;
    }

    // The entries held, at once.
    [[nodiscard]] size_t size() const { return m_Size; }

    // Sizes the array for clientCount clients. Requests within half and double of the
    // current size keep the table as it is, so small changes do not rebuild it.
    void resize(int64_t clientCount)
    {
        const int64_t newCapacity64 = std::clamp<int64_t>(clientCount, 0, MaxCapacity) * SlotsPerClient;
        const int32_t newCapacity = static_cast<int32_t>(std::min<int64_t>(newCapacity64, MaxCapacity));
        if (m_Capacity / 2 < newCapacity && newCapacity < 2 * static_cast<int64_t>(m_Capacity))
            return;

        auto slots = std::make_unique<Slot[]>(static_cast<size_t>(newCapacity));
        for (int32_t i = 0; i < newCapacity; ++i)
            slots[i].id = static_cast<uint16_t>(i);

        if (newCapacity > m_Capacity)
        {
            const int32_t last = std::min(m_Capacity - 1, m_MaxIndex);
            for (int32_t i = 0; i <= last; ++i)
                slots[i].ptr = std::move(m_Slots[i].ptr);
            for (auto it = m_Overflow.begin(); it != m_Overflow.end() && it->first < newCapacity;)
            {
                slots[it->first].ptr = std::move(it->second);
                m_MaxIndex = std::max<int32_t>(m_MaxIndex, it->first);
                it = m_Overflow.erase(it);
            }
        }
        else
        {
            int32_t highest = -1;
            const int32_t last = std::min(m_Capacity - 1, m_MaxIndex);
            for (int32_t i = 0; i <= last; ++i)
            {
                if (!m_Slots[i].ptr)
                    continue;
                if (i < newCapacity)
                {
                    slots[i].ptr = std::move(m_Slots[i].ptr);
                    highest = i;
                }
                else
                {
                    m_Overflow[static_cast<uint16_t>(i)] = std::move(m_Slots[i].ptr);
                }
            }
            m_MaxIndex = highest;
        }
        m_Slots = std::move(slots);
        m_Capacity = newCapacity;
    }

    // Calls f(id, ptr) for every stored pointer: filled slots up to maxIndex, then the overflow.
    template <typename F> void forEach(F&& f) const
    {
        const int32_t last = std::min(m_Capacity - 1, m_MaxIndex);
        for (int32_t i = 0; i <= last; ++i)
            if (m_Slots[i].ptr)
                f(static_cast<uint16_t>(i), std::to_address(m_Slots[i].ptr));
        for (const auto& [id, p] : m_Overflow)
            if (p)
                f(id, std::to_address(p));
    }

    // Drops every entry; the capacity stays.
    void clear()
    {
        const int32_t last = std::min(m_Capacity - 1, m_MaxIndex);
        for (int32_t i = 0; i <= last; ++i)
            m_Slots[i].ptr = Ptr{};
        m_Overflow.clear();
        m_MaxIndex = -1;
        m_Size = 0;
    }

    [[nodiscard]] int32_t capacity() const { return m_Capacity; }
    // Highest slot index ever filled since the last rebuild; -1 when none.
    [[nodiscard]] int32_t maxIndex() const { return m_MaxIndex; }
    [[nodiscard]] size_t overflowSize() const { return m_Overflow.size(); }

private:
    std::unique_ptr<Slot[]> m_Slots;
    int32_t m_Capacity = 0;
    int32_t m_MaxIndex = -1;
    std::map<uint16_t, Ptr> m_Overflow;
    size_t m_Size = 0;
};

} // namespace xqj
