/*
 * Receives and sends many datagrams per system call through Linux's recvmmsg and sendmmsg. The
 * receive batch sets up fixed slots once and refills them on each Receive. The send list gathers
 * payloads in one byte buffer, with items that hold offset, size and target, and Send builds the
 * kernel's headers from them in chunks. Send leaves the list as it is, so the caller empties it
 * with Clear before reusing it.
 */
#include "zuvserver/foundation/DatagramBatch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zuv
{

namespace
{

// sendmmsg and recvmmsg take at most this many messages a call (UIO_MAXIOV).
constexpr size_t MaxMessagesPerCall = 1024;

bool SetBufferOption(int handle, int option, int forceOption, int bytes)
{
    // A process allowed to (CAP_NET_ADMIN) may go past the system's cap; anyone else
    // gets the size up to the cap.
    if (::setsockopt(handle, SOL_SOCKET, forceOption, &bytes, sizeof bytes) == 0)
        return true;
    return ::setsockopt(handle, SOL_SOCKET, option, &bytes, sizeof bytes) == 0;
}

// Linux reports twice the size that was set, as it counts its own overhead, so the result can
// exceed the request. A failed query gives 0.
int BufferOption(int handle, int option)
{
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(handle, SOL_SOCKET, option, &value, &length) == 0 ? value : 0;
}

} // namespace

TDatagramReceiveBatch::TDatagramReceiveBatch(size_t slots, size_t slotSize)
    : FSlotSize(slotSize), FBytes(std::max<size_t>(slots, 1) * slotSize), FFrom(std::max<size_t>(slots, 1)),
      FVectors(std::max<size_t>(slots, 1)), FHeaders(std::max<size_t>(slots, 1))
{
    // Must come before the loop below takes addresses, since the headers point into these vectors
    // and a later resize could leave them dangling.
    if (FHeaders.size() > MaxMessagesPerCall)
    {
        FHeaders.resize(MaxMessagesPerCall);
        FVectors.resize(MaxMessagesPerCall);
        FFrom.resize(MaxMessagesPerCall);
        FBytes.resize(MaxMessagesPerCall * slotSize);
    }
    for (size_t i = 0; i < FHeaders.size(); ++i)
    {
        // Slot i starts at i * FSlotSize: with slots of 2048 bytes, slot 3 starts at 6144. The
        // kernel cuts a longer datagram to the slot.
        FVectors[i] = {FBytes.data() + i * FSlotSize, FSlotSize};
        FHeaders[i] = {};
        FHeaders[i].msg_hdr.msg_iov = &FVectors[i];
        FHeaders[i].msg_hdr.msg_iovlen = 1;
    }
}

size_t TDatagramReceiveBatch::Receive(TBaseSocket& socket)
{
    // Reset first, so a closed socket does not leave the previous call's count in place.
    FCount = 0;
    const int handle = socket.Handle();
    if (handle == INVALID_SOCKET_HANDLE)
        return 0;
    // The kernel writes back the address lengths and flags: set them anew each time.
    for (size_t i = 0; i < FHeaders.size(); ++i)
    {
        FHeaders[i].msg_hdr.msg_name = &FFrom[i];
        FHeaders[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        FHeaders[i].msg_hdr.msg_flags = 0;
    }
    int got;
    // MSG_DONTWAIT makes the call return at once when nothing is queued, and that case gives 0
    // just as an error does. Only an interruption by a signal is retried.
    do
        got = ::recvmmsg(handle, FHeaders.data(), static_cast<unsigned>(FHeaders.size()), MSG_DONTWAIT,
                         nullptr);
    while (got < 0 && errno == EINTR);
    FCount = got > 0 ? static_cast<size_t>(got) : 0;
    return FCount;
}

void TDatagramSendList::Add(const uint8_t* data, size_t size, const sockaddr_in& to)
{
    // An offset rather than a pointer, because a later insert may move the buffer.
    const size_t offset = FBytes.size();
    FBytes.insert(FBytes.end(), data, data + size);
    FItems.push_back({offset, size, to});
}

void TDatagramSendList::AddForLast(const sockaddr_in& to)
{
    if (FItems.empty())
        return;
    // The copy keeps offset and size, so one payload goes to several targets while its bytes are
    // stored once.
    TItem copy = FItems.back();
    copy.to = to;
    FItems.push_back(copy);
}

void TDatagramSendList::Append(const TDatagramSendList& other)
{
    // Offsets of the other list count from its own start: with 100 bytes already here, its offset
    // 20 becomes 120. The other list must not be this one, as the loop adds to FItems while
    // reading.
    const size_t base = FBytes.size();
    FBytes.insert(FBytes.end(), other.FBytes.begin(), other.FBytes.end());
    for (TItem item : other.FItems)
    {
        item.offset += base;
        FItems.push_back(item);
    }
}

void TDatagramSendList::Clear()
{
    FBytes.clear();
    FItems.clear();
}

// Leaves FHeaders and FVectors alone, since Send fills them anew before each system call.
void TDatagramSendList::Swap(TDatagramSendList& other) noexcept
{
    FBytes.swap(other.FBytes);
    FItems.swap(other.FItems);
}

size_t TDatagramSendList::Send(TBaseSocket& socket)
{
    const int handle = socket.Handle();
    if (handle == INVALID_SOCKET_HANDLE || FItems.empty())
        return 0;
    const size_t chunk = std::min(FItems.size(), MaxMessagesPerCall);
    if (FHeaders.size() < chunk)
    {
        FHeaders.resize(chunk);
        FVectors.resize(chunk);
    }
    size_t sent = 0;
    for (size_t first = 0; first < FItems.size();)
    {
        const size_t count = std::min(chunk, FItems.size() - first);
        for (size_t i = 0; i < count; ++i)
        {
            // A reference, because the header keeps the address of item.to until sendmmsg has run.
            TItem& item = FItems[first + i];
            FVectors[i] = {FBytes.data() + item.offset, item.size};
            FHeaders[i] = {};
            FHeaders[i].msg_hdr.msg_name = &item.to;
            FHeaders[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            FHeaders[i].msg_hdr.msg_iov = &FVectors[i];
            FHeaders[i].msg_hdr.msg_iovlen = 1;
        }
        int done;
        do
            done = ::sendmmsg(handle, FHeaders.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
        while (done < 0 && errno == EINTR);
        // The kernel may take fewer than offered: after 3 of 10 the next round starts at the
        // fourth. A datagram refused midway ends the count early, then comes first in the next
        // call and shows its error there.
        if (done > 0)
        {
            sent += static_cast<size_t>(done);
            first += static_cast<size_t>(done);
        }
        else if (errno == EBADF || errno == ENOTSOCK)
            break; // the socket is closed: nothing more can go
        else
            ++first; // the first one was refused: skip it, send the rest
    }
    return sent;
}

// A size of 0 or less leaves that buffer unchanged, and a failure on one does not keep the other
// from being set. The sizes in effect are reported even then, but not for a closed socket.
bool SetSocketBufferSizes(TBaseSocket& socket, int receiveBytes, int sendBytes, int* receiveInEffect,
                          int* sendInEffect)
{
    const int handle = socket.Handle();
    if (handle == INVALID_SOCKET_HANDLE)
        return false;
    bool ok = true;
    if (receiveBytes > 0)
        ok &= SetBufferOption(handle, SO_RCVBUF, SO_RCVBUFFORCE, receiveBytes);
    if (sendBytes > 0)
        ok &= SetBufferOption(handle, SO_SNDBUF, SO_SNDBUFFORCE, sendBytes);
    if (receiveInEffect)
        *receiveInEffect = BufferOption(handle, SO_RCVBUF);
    if (sendInEffect)
        *sendInEffect = BufferOption(handle, SO_SNDBUF);
    return ok;
}

} // namespace zuv
