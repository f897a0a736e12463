#include "xqjserver/common/SocketData.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace xqj
{

SocketData::SocketData(int32_t socketID, int descriptor, TransmissionReceiveBase* receiver)
    : m_SocketID(socketID), m_Descriptor(descriptor), m_Receiver(receiver)
{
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

int SocketData::receiveBatch(mmsghdr* headers, unsigned count)
{
    std::shared_lock lock(m_SocketLock);
    if (m_Descriptor < 0)
        return -1;
    const int taken = ::recvmmsg(m_Descriptor, headers, count, MSG_DONTWAIT, nullptr);
    if (taken < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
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

void SocketData::close()
{
    std::unique_lock lock(m_SocketLock);
    if (m_Descriptor < 0)
        return;
    (void)::shutdown(m_Descriptor, SHUT_RDWR);
    (void)::close(m_Descriptor);
    m_Descriptor = -1;
}

} // namespace xqj
