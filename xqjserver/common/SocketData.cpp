#include "xqjserver/common/SocketData.h"

#include "xqjserver/common/CustomTime.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

namespace xqj
{

namespace
{

// A stamp above the 32-bit clock, so that 0 is "never" at any time.
constexpr uint64_t kStampSet = uint64_t{1} << 32;
constexpr uint64_t kClockMask = 0xFFFFFFFFu;

// Room for a receive stamp in either form and the count of datagrams dropped.
constexpr size_t kStampControlSize =
    std::max(CMSG_SPACE(sizeof(timespec)), CMSG_SPACE(sizeof(timeval))) + CMSG_SPACE(sizeof(uint32_t));
struct StampControl
{
    alignas(cmsghdr) std::array<uint8_t, kStampControlSize> bytes;
};

int64_t realNowNs()
{
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The system's count of datagrams the socket dropped when the message came; none without one.
std::optional<uint32_t> droppedOf(msghdr& message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
        {
            uint32_t dropped = 0;
            std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
            return dropped;
        }
    return std::nullopt;
}

// The system's receive stamp of a message, nanoseconds of the calendar clock; -1 without one.
int64_t stampOf(msghdr& message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
    {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec)))
        {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
        }
        if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval)))
        {
            timeval stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + int64_t{stamp.tv_usec} * 1000;
        }
    }
    return -1;
}

void useStampControl(msghdr& message, StampControl& control)
{
    message.msg_control = control.bytes.data();
    message.msg_controllen = control.bytes.size();
    message.msg_flags = 0;
}

} // namespace

SocketData::SocketData(int32_t socketID, int descriptor, TransmissionReceiveBase* receiver)
    : m_SocketID(socketID), m_Descriptor(descriptor), m_Receiver(receiver)
{
    // Every datagram is stamped by the system as it arrives: a peer is judged by when what it
    // sent came, not by when a busy server got round to reading it.
    // And each carries the count of those the system dropped for a full buffer before it: what
    // a peer sent then is lost, through no fault of its own.
    const int on = 1;
    if (m_Descriptor < 0)
        return;
    if (::setsockopt(m_Descriptor, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        (void)::setsockopt(m_Descriptor, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    (void)::setsockopt(m_Descriptor, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

uint64_t SocketData::sinceLossMs(uint64_t now) const
{
    const uint64_t loss = m_LossAt.load(std::memory_order_acquire);
    if (loss == 0)
        return UINT64_MAX;
    const uint64_t since = msSince(now & kClockMask, loss & kClockMask);
    if (since <= LOSS_HORIZON_MS)
        return since;
    // A loss dated by a read with a later clock than the caller's is of now; one further ahead is
    // one the clock went round since.
    const uint64_t ahead = msSince(loss & kClockMask, now & kClockMask);
    return ahead <= LOSS_HORIZON_MS ? 0 : UINT64_MAX;
}

uint64_t SocketData::arrivalOnClock(int64_t stampNs, int64_t realNowNs, uint64_t now)
{
    if (stampNs < 0 || realNowNs <= stampNs)
        return now & kClockMask;
    const uint64_t ageMs = std::min<uint64_t>(static_cast<uint64_t>(realNowNs - stampNs) / 1'000'000,
                                              MAX_ARRIVAL_AGE_MS);
    return (now - ageMs) & kClockMask;
}

uint64_t SocketData::behindMs(uint64_t now)
{
    now &= kClockMask;
    // Looked at again once the span passed on the library's clock or on the system's, by which
    // the workers read: a test's clock may stand still while they read what waits.
    const int64_t real = realNowNs();
    const uint64_t looked = m_BehindLookedAt.load(std::memory_order_acquire);
    const int64_t lookedReal = m_BehindLookedAtReal.load(std::memory_order_acquire);
    if (looked == 0 || spanPassed(now, looked & kClockMask, RECHECK_BEHIND_MS) ||
        real - lookedReal >= static_cast<int64_t>(RECHECK_BEHIND_MS) * 1'000'000 || real < lookedReal)
    {
        // One look at a time: a caller that finds another looking takes what the last look found.
        std::unique_lock lookLock(m_BehindLock, std::try_to_lock);
        if (lookLock.owns_lock())
        {
            std::shared_lock lock(m_SocketLock);
            uint64_t head = 0;
            if (m_Descriptor >= 0)
            {
                uint8_t byte = 0;
                iovec piece{&byte, 1};
                StampControl control;
                msghdr message{};
                message.msg_iov = &piece;
                message.msg_iovlen = 1;
                useStampControl(message, control);
                // A look at the first datagram waiting: it stays there for the workers.
                const ssize_t size = ::recvmsg(m_Descriptor, &message, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
                // Without a stamp nothing tells how long it waited, nor that it is the one seen
                // before rather than a new one of the same size: no stamp, no discount.
                const int64_t stamp = size >= 0 ? stampOf(message) : -1;
                if (stamp >= 0)
                {
                    const uint64_t before = m_HeadArrival.load(std::memory_order_relaxed);
                    if (before != 0 && stamp == m_HeadStampNs && static_cast<uint64_t>(size) == m_HeadSize)
                        head = before;
                    else
                        head = arrivalOnClock(stamp, realNowNs(), now) | kStampSet;
                    m_HeadStampNs = stamp;
                    m_HeadSize = static_cast<uint64_t>(size);
                }
            }
            m_HeadArrival.store(head, std::memory_order_release);
            m_BehindLookedAtReal.store(real, std::memory_order_release);
            m_BehindLookedAt.store(now | kStampSet, std::memory_order_release);
        }
    }
    const uint64_t head = m_HeadArrival.load(std::memory_order_acquire);
    if (head == 0)
        return 0;
    const uint64_t behind = msSince(now, head & kClockMask);
    // An arrival given by a look with a later now than the caller's: nothing to discount yet.
    if (behind >= uint64_t{1} << 31)
        return 0;
    return std::min(behind, MAX_ARRIVAL_AGE_MS);
}

SocketData::~SocketData()
{
    close();
}

namespace
{

// The length of the destination's address for its family; 0 for a family we do not send to.
socklen_t addressLength(const SocketAddress& destination)
{
    sa_family_t family = 0;
    std::memcpy(&family, destination.data(), sizeof family);
    if (family == AF_INET)
        return sizeof(sockaddr_in);
    if (family == AF_INET6)
        return sizeof(sockaddr_in6);
    return 0;
}

} // namespace

bool SocketData::sendTo(const uint8_t* data, size_t size, const SocketAddress& destination)
{
    const socklen_t length = addressLength(destination);
    if (length == 0)
        return false;
    std::shared_lock lock(m_SocketLock);
    if (m_Descriptor < 0)
        return false;
    return ::sendto(m_Descriptor, data, size, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(destination.data()),
                    length) == static_cast<ssize_t>(size);
}

size_t SocketData::sendBatch(std::span<const OutgoingDatagram> datagrams)
{
    // Headers for this many datagrams a call live on the stack: a batch costs no allocation.
    constexpr size_t kChunk = 64;
    std::array<mmsghdr, kChunk> headers;
    std::array<iovec, kChunk> vectors;

    std::shared_lock lock(m_SocketLock);
    if (m_Descriptor < 0)
        return 0;
    const int fd = m_Descriptor;
    size_t sent = 0;
    size_t next = 0;
    while (next < datagrams.size())
    {
        size_t count = 0;
        for (; next < datagrams.size() && count < kChunk; ++next)
        {
            const OutgoingDatagram& datagram = datagrams[next];
            const socklen_t length = addressLength(*datagram.destination);
            if (length == 0)
                continue;
            vectors[count] = {const_cast<uint8_t*>(datagram.data), datagram.size};
            mmsghdr& header = headers[count];
            header = {};
            header.msg_hdr.msg_name = const_cast<uint8_t*>(datagram.destination->data());
            header.msg_hdr.msg_namelen = length;
            header.msg_hdr.msg_iov = &vectors[count];
            header.msg_hdr.msg_iovlen = 1;
            ++count;
        }
        size_t done = 0;
        while (done < count)
        {
            const int result =
                ::sendmmsg(fd, &headers[done], static_cast<unsigned>(count - done), MSG_NOSIGNAL);
            if (result > 0)
            {
                done += static_cast<size_t>(result);
                sent += static_cast<size_t>(result);
            }
            else if (result < 0 && errno == EINTR)
            {
                continue;
            }
            else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                // The socket's send buffer is full: waits for room, as a single send does.
                pollfd writable{fd, POLLOUT, 0};
                (void)::poll(&writable, 1, -1);
            }
            else
            {
                // The system stops a batch at the first datagram it refuses; the others still go.
                ++done;
            }
        }
    }
    return sent;
}

int SocketData::receiveBatch(mmsghdr* headers, unsigned count, uint64_t* arrivals, bool wait)
{
    count = std::min(count, MAX_RECEIVE_BATCH);
    std::array<StampControl, MAX_RECEIVE_BATCH> controls;
    for (unsigned k = 0; k < count; ++k)
        useStampControl(headers[k].msg_hdr, controls[k]);
    int taken = 0;
    {
        std::shared_lock lock(m_SocketLock);
        if (m_Descriptor < 0)
            return -1;
        taken = ::recvmmsg(m_Descriptor, headers, count, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
        if (taken < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    }
    // Each stamp's age against the calendar clock it is on, taken off the library's clock, which
    // a test may have replaced.
    const int64_t realNow = realNowNs();
    const uint64_t now = getTimeMs();
    for (int k = 0; k < taken; ++k)
    {
        arrivals[k] = arrivalOnClock(stampOf(headers[k].msg_hdr), realNow, now);
        if (const std::optional<uint32_t> dropped = droppedOf(headers[k].msg_hdr))
        {
            // The count only grows (and wraps): a rise since the last one read is a loss.
            const uint32_t before = m_Dropped.exchange(*dropped, std::memory_order_acq_rel);
            if (static_cast<int32_t>(*dropped - before) > 0)
                m_LossAt.store(arrivals[k] | kStampSet, std::memory_order_release);
        }
        headers[k].msg_hdr.msg_control = nullptr;
        headers[k].msg_hdr.msg_controllen = 0;
    }
    return taken;
}

int SocketData::descriptor() const
{
    std::shared_lock lock(m_SocketLock);
    return m_Descriptor;
}

uint16_t SocketData::getLocalPort() const
{
    std::shared_lock lock(m_SocketLock);
    if (m_Descriptor < 0)
        return 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_Descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    if (local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    return 0;
}

bool SocketData::isOpen() const
{
    std::shared_lock lock(m_SocketLock);
    return m_Descriptor >= 0;
}

TransmissionReceiveBase* SocketData::enterReceiver()
{
    std::lock_guard lock(m_ReceiverLock);
    if (m_Receiver != nullptr)
        ++m_Inside;
    return m_Receiver;
}

void SocketData::leaveReceiver()
{
    std::lock_guard lock(m_ReceiverLock);
    if (--m_Inside == 0)
        m_Left.notify_all();
}

TransmissionReceiveBase* SocketData::getReceiver()
{
    std::lock_guard lock(m_ReceiverLock);
    return m_Receiver;
}

void SocketData::closeAndDetach()
{
    {
        std::lock_guard lock(m_ReceiverLock);
        m_Receiver = nullptr;
    }
    close();
    std::unique_lock lock(m_ReceiverLock);
    m_Left.wait(lock, [this] { return m_Inside == 0; });
}

void SocketData::shutdownReceive()
{
    std::shared_lock lock(m_SocketLock);
    if (m_Descriptor >= 0)
        (void)::shutdown(m_Descriptor, SHUT_RD);
}

bool SocketData::wakeReceiver()
{
    std::shared_lock lock(m_SocketLock);
    if (m_Descriptor < 0)
        return false;
    sockaddr_storage self{};
    socklen_t length = sizeof self;
    if (::getsockname(m_Descriptor, reinterpret_cast<sockaddr*>(&self), &length) != 0)
        return false;
    if (self.ss_family == AF_INET)
    {
        auto& v4 = reinterpret_cast<sockaddr_in&>(self);
        if (v4.sin_addr.s_addr == htonl(INADDR_ANY))
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    else if (self.ss_family == AF_INET6)
    {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(self);
        if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr))
            v6.sin6_addr = in6addr_loopback;
    }
    else
    {
        return false;
    }
    const uint8_t none = 0;
    return ::sendto(m_Descriptor, &none, 0, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&self),
                    length) == 0;
}

void SocketData::close()
{
    // A worker may wait in a receive on the socket, with the lock shared: the receive is ended
    // first, so that it lets the lock go.
    shutdownReceive();
    std::unique_lock lock(m_SocketLock);
    if (m_Descriptor < 0)
        return;
    (void)::shutdown(m_Descriptor, SHUT_RDWR);
    (void)::close(m_Descriptor);
    m_Descriptor = -1;
}

} // namespace xqj
