#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace xqj
{

// The clients a view of one channel being made for a viewer has yet to show it, for the voice
// paths: a client is heard from the moment the piece that shows it is handed to the viewer's
// connection, so a worker that routes voice to the viewer asks here, without the server lock,
// whether the talker was shown yet. Voice does not wait in the connection's queue as the piece
// may: it can reach the viewer before the view does. The ids are fixed when the view begins; each
// is marked shown, under the server lock, when its view is handed to the viewer's connection or a
// notice tells the viewer of it instead (its leave, its move into the channel), and is never
// hidden again.
class UnseenClients
{
public:
    // ids: ascending, without repeats.
    explicit UnseenClients(std::vector<uint16_t> ids);
    UnseenClients(const UnseenClients&) = delete;
    UnseenClients& operator=(const UnseenClients&) = delete;

    // Any thread. O(log n) for the n clients the view had to show when it began.
    [[nodiscard]] bool hides(uint16_t clientId) const;
    // Under the server lock; nothing for an id the view did not hide.
    void show(uint16_t clientId);

private:
    // The id's place, or the number of ids when the view did not hide it.
    [[nodiscard]] size_t placeOf(uint16_t clientId) const;

    const std::vector<uint16_t> m_Ids;
    // One flag per id: shown; read by the workers, set by the server.
    const std::unique_ptr<std::atomic<bool>[]> m_Shown;
};

} // namespace xqj
