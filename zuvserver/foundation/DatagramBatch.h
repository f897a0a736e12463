#pragma once

// Datagrams in batches: one system call receives or sends many of them, where a
// thread that moves a busy stream of small datagrams would otherwise spend most of
// its time entering and leaving the kernel.

#include "zuvserver/foundation/PZQSockets.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <vector>

namespace zuv
{

// Slots for up to Capacity() datagrams of at most slotSize bytes each, filled by one
// Receive. A longer datagram shows as Truncated (its Size is then the slot size).
class TDatagramReceiveBatch
{
public:
    TDatagramReceiveBatch(size_t slots, size_t slotSize);
    TDatagramReceiveBatch(const TDatagramReceiveBatch&) = delete;
    TDatagramReceiveBatch& operator=(const TDatagramReceiveBatch&) = delete;

    // Receives what is queued, up to Capacity() datagrams, without waiting. Returns the
    // number received: 0 when none is queued or the socket is closed or failed.
    size_t Receive(TBaseSocket& socket);

    [[nodiscard]] size_t Capacity() const { return FHeaders.size(); }
    [[nodiscard]] size_t Count() const { return FCount; }
    [[nodiscard]] const uint8_t* Data(size_t i) const { return FBytes.data() + i * FSlotSize; }
    [[nodiscard]] size_t Size(size_t i) const { return FHeaders[i].msg_len; }
    [[nodiscard]] bool Truncated(size_t i) const { return (FHeaders[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
    [[nodiscard]] const sockaddr_in& From(size_t i) const { return FFrom[i]; }

private:
    size_t FSlotSize;
    size_t FCount = 0;
    std::vector<uint8_t> FBytes;
    std::vector<sockaddr_in> FFrom;
    std::vector<iovec> FVectors;
    std::vector<mmsghdr> FHeaders;
};

// Datagrams to send, each with its destination, in the order added. The bytes are
// copied in, so the list owns everything it sends; clearing it keeps its storage.
class TDatagramSendList
{
public:
    // Adds a datagram for one destination.
    void Add(const uint8_t* data, size_t size, const sockaddr_in& to);
    // Adds the last datagram added once more, for another destination, without
    // copying its bytes again (one datagram to many members).
    void AddForLast(const sockaddr_in& to);
    // Appends another list's datagrams after this list's.
    void Append(const TDatagramSendList& other);
    void Clear();
    void Swap(TDatagramSendList& other) noexcept;
    [[nodiscard]] bool Empty() const { return FItems.empty(); }
    [[nodiscard]] size_t Count() const { return FItems.size(); }

    // Sends every datagram in order, as many per system call as the system takes. A
    // datagram the system refuses is skipped: one bad destination never holds up the
    // others. Returns the number the system took.
    size_t Send(TBaseSocket& socket);

private:
    struct TItem
    {
        size_t offset;
        size_t size;
        sockaddr_in to;
    };
    std::vector<uint8_t> FBytes;
    std::vector<TItem> FItems;
    // Built by Send over FBytes once nothing more is added.
    std::vector<iovec> FVectors;
    std::vector<mmsghdr> FHeaders;
};

// Asks for a socket's receive and send buffer sizes in bytes (0 leaves one as it is).
// The system may cap a request at its own limit; the sizes in effect are returned
// through the optional out-parameters (the system's figures, which count its own
// bookkeeping too). False when the socket refused a request.
bool SetSocketBufferSizes(TBaseSocket& socket, int receiveBytes, int sendBytes,
                          int* receiveInEffect = nullptr, int* sendInEffect = nullptr);

} // namespace zuv
