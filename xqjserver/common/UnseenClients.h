#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace xqj
{

// The clients a view being made for a viewer has yet to show it, for the voice paths: a client
// is heard from the moment the piece that shows it is handed to the viewer's connection, so a
// worker that routes voice to the viewer asks here, without the server lock, whether the talker
// was shown yet. Voice does not wait in the connection's queue as the piece may: it can reach the
// viewer before the view does.
// A channel's view fixes its ids when it begins; each is marked shown, under the server lock, when
// its view is handed to the viewer's connection or a notice tells the viewer of it instead (its
// leave, its move into the channel), and is never hidden again.
// A catch-up's (made with a capacity) hides each client as it comes into the viewer's sight, a bit
// an id below its capacity, until it is shown; the catch-up keeps the clients to tell of in one
// too, which no voice path reads.
class UnseenClients
{
public:
    // ids: ascending, without repeats.
    explicit UnseenClients(std::vector<uint16_t> ids);
    // A catch-up's, for ids below capacity (rounded up to 64), hiding those of from.
    UnseenClients(size_t capacity, const UnseenClients* from);
    // The capacity of a catch-up's set made anew for an id past its capacity: twice that, or to
    // the id, and never past the 65,536 ids (8 KiB).
    [[nodiscard]] static size_t grownCapacity(size_t capacity, uint16_t clientId)
    {
        return std::min<size_t>(65536, std::max<size_t>(2 * capacity, clientId + 1U));
    }
    UnseenClients(const UnseenClients&) = delete;
    UnseenClients& operator=(const UnseenClients&) = delete;

    // Any thread. A channel's: O(log n) for the n clients the view had to show when it began.
    [[nodiscard]] bool hides(uint16_t clientId) const;
    // Under the server lock; nothing for an id it did not hide.
    void show(uint16_t clientId);
    // A catch-up's, under the server lock: false when the id is past its capacity.
    [[nodiscard]] bool hide(uint16_t clientId);
    // A catch-up's: the ids it can hold, and 64 of them (bit i: id 64 * word + i) under the lock.
    [[nodiscard]] size_t capacity() const { return m_Words * 64; }
    [[nodiscard]] uint64_t word(size_t index) const { return m_Bits[index].load(std::memory_order_relaxed); }

private:
    // The id's place, or the number of ids when the view did not hide it.
    [[nodiscard]] size_t placeOf(uint16_t clientId) const;

    const std::vector<uint16_t> m_Ids;
    // One flag per id: shown; read by the workers, set by the server.
    const std::unique_ptr<std::atomic<bool>[]> m_Shown;
    // A catch-up's: a bit an id, set while hidden; read by the workers, set by the server.
    const size_t m_Words = 0;
    const std::unique_ptr<std::atomic<uint64_t>[]> m_Bits;
};

} // namespace xqj
