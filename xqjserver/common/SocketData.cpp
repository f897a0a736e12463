#include "xqjserver/common/SocketData.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace xqj
{

namespace
{

// The destination as an endpoint of its own family; false for a family we do not send to.
bool toEndpoint(const SocketAddress& address, boost::asio::ip::udp::endpoint& endpoint)
{
    sa_family_t family = 0;
    std::memcpy(&family, address.data(), sizeof family);
    size_t length = 0;
    if (family == AF_INET)
        length = sizeof(sockaddr_in);
    else if (family == AF_INET6)
        length = sizeof(sockaddr_in6);
    else
        return false;
    std::memcpy(endpoint.data(), address.data(), length);
    endpoint.resize(length);
    return true;
}

// The length of the destination's socket address, 0 for a family we do not send to.
socklen_t addressLength(const SocketAddress& address)
{
    sa_family_t family = 0;
    std::memcpy(&family, address.data(), sizeof family);
    if (family == AF_INET)
        return sizeof(sockaddr_in);
    if (family == AF_INET6)
        return sizeof(sockaddr_in6);
    return 0;
}

} // namespace

SocketData::SocketData(int32_t socketID, std::unique_ptr<boost::asio::ip::udp::socket> socket,
                       TransmissionReceiveBase* receiver)
    : m_SocketID(socketID), m_Socket(std::move(socket)), m_Receiver(receiver)
{
}

SocketData::~SocketData() = default;

bool SocketData::sendTo(const uint8_t* data, size_t size, const SocketAddress& destination)
{
    boost::asio::ip::udp::endpoint endpoint;
    if (!toEndpoint(destination, endpoint))
        return false;
    std::shared_lock lock(m_SocketLock);
    if (!m_Socket)
        return false;
    boost::system::error_code error;
    m_Socket->send_to(boost::asio::buffer(data, size), endpoint, 0, error);
    return !error;
}

size_t SocketData::sendBatch(std::span<const OutgoingDatagram> datagrams)
{
    // Headers for this many datagrams a call live on the stack: a batch costs no allocation.
    constexpr size_t kChunk = 64;
    std::array<mmsghdr, kChunk> headers;
    std::array<iovec, kChunk> vectors;

    std::shared_lock lock(m_SocketLock);
    if (!m_Socket)
        return 0;
    const int fd = m_Socket->native_handle();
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
            const int result = ::sendmmsg(fd, &headers[done], static_cast<unsigned>(count - done), 0);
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

uint16_t SocketData::getLocalPort() const
{
    std::shared_lock lock(m_SocketLock);
    if (!m_Socket)
        return 0;
    boost::system::error_code error;
    const auto endpoint = m_Socket->local_endpoint(error);
    return error ? 0 : endpoint.port();
}

bool SocketData::isOpen() const
{
    std::shared_lock lock(m_SocketLock);
    return m_Socket != nullptr;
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

bool SocketData::hasReceiver()
{
    std::lock_guard lock(m_ReceiverLock);
    return m_Receiver != nullptr;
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
    if (!m_Socket)
        return;
    boost::system::error_code ignored;
    m_Socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    m_Socket->close(ignored);
    m_Socket.reset();
}

} // namespace xqj
