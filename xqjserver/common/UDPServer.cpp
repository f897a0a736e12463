#include "xqjserver/common/UDPServer.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/OutgoingPacket.h"
#include "xqjserver/common/ThreadHelper.h"
#include "xqjserver/common/TransmissionReceiveBase.h"

#include <boost/asio/ip/udp.hpp>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "UDPSockets";

// The readiness entry of the stop event; sockets are entered under their (positive) ids.
constexpr uint64_t kStopTag = 0;

// The socket whose receiver the calling worker is in, if any: removing that receiver from
// inside it would wait for itself.
thread_local const SocketData* t_InsideReceiverOf = nullptr;

// A bound UDP socket, or -1.
int openBound(const std::string& ip, uint16_t port)
{
    const boost::asio::ip::udp::endpoint local(boost::asio::ip::make_address(ip), port);
    const int family = local.address().is_v6() ? AF_INET6 : AF_INET;
    const int descriptor = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    // Without it, "::" would take IPv4 peers as mapped addresses, which endpoint keys do not
    // tell apart from the IPv4 ones.
    const int on = 1;
    if ((family == AF_INET6 && ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        ::bind(descriptor, local.data(), static_cast<socklen_t>(local.size())) != 0)
    {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

} // namespace

UDPServer::UDPServer(uint64_t poolSize, PacketHook decryptHook, PacketHook encryptHook,
                     uint32_t receiveBufferBytes)
    : m_Thread_pool_size(poolSize), m_ReceiveBufferBytes(receiveBufferBytes), m_DecryptHook(decryptHook),
      m_EncryptHook(encryptHook)
{
    XQJ_ASSERT(m_Thread_pool_size > 0 && m_Thread_pool_size < 31, kChannel);
}

UDPServer::~UDPServer()
{
    std::map<int32_t, std::shared_ptr<SocketData>> sockets;
    std::vector<std::thread> workers;
    std::vector<int> readiness;
    int stopEvent = -1;
    {
        std::lock_guard lock(m_ServerLock);
        sockets.swap(m_Sockets);
        workers.swap(m_Workers);
        readiness.swap(m_Readiness);
        stopEvent = m_StopEvent;
        m_StopEvent = -1;
    }
    if (stopEvent >= 0)
    {
        // Never read: it stays signalled and wakes every worker, now and on each later wait.
        const uint64_t one = 1;
        (void)!::write(stopEvent, &one, sizeof one);
    }
    for (std::thread& worker : workers)
        worker.join();
    // No worker runs any more.
    for (int set : readiness)
        ::close(set);
    if (stopEvent >= 0)
        ::close(stopEvent);
    for (auto& entry : sockets)
        entry.second->close();
}

int32_t UDPServer::addSocket(TransmissionReceiveBase* receiver, const std::string& ip, uint16_t port,
                             bool checkOnly)
{
    try
    {
        const int descriptor = openBound(ip, port);
        if (descriptor < 0)
            return -1;
        if (checkOnly)
        {
            ::close(descriptor);
            return 1;
        }
        sizeReceiveBuffer(descriptor);
        std::lock_guard lock(m_ServerLock);
        const int32_t socketID = m_SocketIdCounter + 1;
        std::shared_ptr<SocketData> socketData;
        try
        {
            socketData = std::make_shared<SocketData>(socketID, descriptor, receiver);
        }
        catch (...)
        {
            ::close(descriptor);
            throw;
        }
        // Decided here, in the step that inserts the socket: two first sockets added at once
        // must not both start (or both skip) the pool.
        if (!m_PoolRunning)
            startPool();
        try
        {
            watchSocket(*socketData);
        }
        catch (...)
        {
            // Not kept: the record closes its socket as it goes.
            unwatchSocket(*socketData);
            throw;
        }
        // A worker woken for it meanwhile waits for this lock and then finds it.
        m_Sockets.emplace(socketID, socketData);
        m_SocketIdCounter = socketID;
        return socketID;
    }
    catch (...)
    {
        return -1;
    }
}

void UDPServer::sizeReceiveBuffer(int descriptor) const
{
    if (m_ReceiveBufferBytes == 0)
        return;
    const int asked = static_cast<int>(std::min<uint32_t>(m_ReceiveBufferBytes, INT32_MAX / 2));
    // Past net.core.rmem_max only with the right to (SO_RCVBUFFORCE); otherwise up to it.
    if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
        (void)::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    int granted = 0;
    socklen_t length = sizeof granted;
    // The system reports twice the room it grants for data, its bookkeeping included.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted / 2 < asked)
        logMessage("Receive buffer of " + std::to_string(granted / 2) + " bytes in place of " +
                       std::to_string(asked) + " (the system's limit net.core.rmem_max)",
                   LogLevel_WARNING, kChannel);
}

// Under m_ServerLock. The pool runs until destruction, so the worker ids (which the recipient
// caches are keyed by) never change.
void UDPServer::startPool()
{
    // The stop event and the readiness sets are made first and kept only all together, so that
    // a failure (out of descriptors) leaves nothing behind and a later socket tries again.
    std::vector<int> made;
    made.reserve(m_Thread_pool_size + 1);
    const auto discard = [&made]
    {
        for (const int descriptor : made)
            ::close(descriptor);
    };
    const int stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0)
        throw std::runtime_error("eventfd");
    made.push_back(stopEvent);
    std::vector<int> readiness;
    readiness.reserve(m_Thread_pool_size);
    for (uint64_t i = 0; i < m_Thread_pool_size; ++i)
    {
        const int set = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event entry{};
        entry.events = EPOLLIN;
        entry.data.u64 = kStopTag;
        if (set >= 0)
            made.push_back(set);
        if (set < 0 || ::epoll_ctl(set, EPOLL_CTL_ADD, stopEvent, &entry) != 0)
        {
            discard();
            throw std::runtime_error("epoll");
        }
        readiness.push_back(set);
    }
    m_StopEvent = stopEvent;
    m_Readiness = std::move(readiness);
    for (const int set : m_Readiness)
        m_Workers.emplace_back([this, set] { workerBody(set); });
    m_PoolRunning = true;
    // The caller reads the worker ids as soon as its socket is added.
    std::unique_lock lock(m_ThreadListLock);
    m_WorkerStarted.wait(lock, [this] { return m_WorkerThreadIDs.size() >= m_Thread_pool_size; });
}

void UDPServer::watchSocket(const SocketData& socketData)
{
    epoll_event entry{};
    // Level-triggered: a worker that comes back while datagrams are queued takes the next at
    // once. Exclusive: an arrival wakes one waiting worker, not all of them.
    entry.events = EPOLLIN | EPOLLEXCLUSIVE;
    entry.data.u64 = static_cast<uint64_t>(socketData.getSocketID());
    const int descriptor = socketData.descriptor();
    for (const int set : m_Readiness)
        if (::epoll_ctl(set, EPOLL_CTL_ADD, descriptor, &entry) != 0)
            throw std::runtime_error("epoll_ctl");
}

void UDPServer::unwatchSocket(const SocketData& socketData)
{
    const int descriptor = socketData.descriptor();
    if (descriptor < 0)
        return;
    for (const int set : m_Readiness)
        (void)::epoll_ctl(set, EPOLL_CTL_DEL, descriptor, nullptr);
}

void UDPServer::workerBody(int readiness)
{
    ThreadHelper::markLibraryThread();
    ThreadHelper::setTimeCriticalPriority();
    {
        std::lock_guard lock(m_ThreadListLock);
        m_WorkerThreadIDs.push_back(ThreadHelper::getThreadID());
    }
    m_WorkerStarted.notify_all();

    std::unique_ptr<IncomingPacket> spare;
    constexpr int kEvents = 16;
    epoll_event events[kEvents];
    for (;;)
    {
        const int ready = ::epoll_wait(readiness, events, kEvents, -1);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            logMessage(std::string("Waiting for datagrams failed: ") + std::strerror(errno), LogLevel_ERROR,
                       kChannel);
            return;
        }
        for (int i = 0; i < ready; ++i)
        {
            if (events[i].data.u64 == kStopTag)
                return;
            receiveOne(static_cast<int32_t>(events[i].data.u64), spare);
        }
    }
}

void UDPServer::getWorkerThreadIDs(std::vector<uint32_t>& ids) const
{
    std::lock_guard lock(m_ThreadListLock);
    ids.insert(ids.end(), m_WorkerThreadIDs.begin(), m_WorkerThreadIDs.end());
}

uint16_t UDPServer::getLocalPort(int32_t socketID) const
{
    const auto socketData = getSocketData(socketID);
    return socketData ? socketData->getLocalPort() : 0;
}

std::shared_ptr<SocketData> UDPServer::getSocketData(int32_t socketID) const
{
    std::lock_guard lock(m_ServerLock);
    const auto it = m_Sockets.find(socketID);
    return it == m_Sockets.end() ? nullptr : it->second;
}

void UDPServer::removeReceiver(TransmissionReceiveBase* receiver)
{
    std::vector<std::shared_ptr<SocketData>> removed;
    {
        std::lock_guard lock(m_ServerLock);
        for (auto it = m_Sockets.begin(); it != m_Sockets.end();)
        {
            if (it->second->getReceiver() == receiver)
            {
                // Out of the readiness sets first: a socket that is no longer looked up must
                // not keep waking the workers with what is queued on it.
                unwatchSocket(*it->second);
                removed.push_back(it->second);
                it = m_Sockets.erase(it);
            }
            else
            {
                ++it;
            }
        }
        if (m_Sockets.empty())
            m_SocketIdCounter = 0;
    }
    // Outside the server lock: a receiver may be adding a socket while we wait for it.
    for (const auto& socketData : removed)
    {
        XQJ_ASSERT(t_InsideReceiverOf != socketData.get(), kChannel);
        socketData->closeAndDetach();
    }
}

void UDPServer::receiveOne(int32_t socketID, std::unique_ptr<IncomingPacket>& spare)
{
    // A wake-up for a socket removed meanwhile finds nothing; one for a socket that took its id
    // since finds the new one and at worst nothing waiting on it.
    const std::shared_ptr<SocketData> socketData = getSocketData(socketID);
    if (!socketData)
        return;
    // Every datagram lands in a fresh buffer that its packet then owns, so nothing is copied
    // between socket and receiver; a buffer that got nothing (another worker was quicker) or
    // a dropped datagram is used again.
    if (!spare || spare->getSocketID() != socketID || spare->getSocket() != socketData)
        spare = std::make_unique<IncomingPacket>(RECEIVE_BUFFER_SIZE, socketID, socketData);
    uint8_t sender[sizeof(sockaddr_storage)];
    size_t senderLength = sizeof sender;
    const ssize_t received =
        socketData->receiveFrom(spare->receiveBuffer(), spare->receiveCapacity(), sender, senderLength);
    // Nothing waiting, an error the system reports on the socket (such as a port-unreachable
    // report), an empty datagram or one longer than MAX_DATAGRAM_SIZE: dropped, and receiving
    // goes on.
    if (received <= 0 || static_cast<size_t>(received) >= RECEIVE_BUFFER_SIZE)
        return;
    std::unique_ptr<IncomingPacket> packet = std::move(spare);
    auto bytes = static_cast<size_t>(received);
    if (m_DecryptHook != nullptr)
    {
        char* data = reinterpret_cast<char*>(packet->receiveBuffer());
        auto size = static_cast<uint32_t>(bytes);
        m_DecryptHook(&data, &size);
        // The hook's memory stays the host's: what it leaves is copied into our buffer.
        if (data == nullptr || size == 0 || size > MAX_DATAGRAM_SIZE)
            return;
        if (data != reinterpret_cast<char*>(packet->receiveBuffer()))
            std::memcpy(packet->receiveBuffer(), data, size);
        bytes = size;
    }
    packet->completeReceive(bytes, sender, std::min(senderLength, sizeof sender));

    TransmissionReceiveBase* receiver = socketData->enterReceiver();
    if (receiver == nullptr)
        return;
    t_InsideReceiverOf = socketData.get();
    try
    {
        receiver->receivePacket(std::move(packet));
    }
    catch (const std::exception& e)
    {
        logMessage(std::string("Receiver failed: ") + e.what(), LogLevel_ERROR, kChannel);
    }
    catch (...)
    {
        logMessage("Receiver failed", LogLevel_ERROR, kChannel);
    }
    t_InsideReceiverOf = nullptr;
    socketData->leaveReceiver();
}

void UDPServer::send(std::unique_ptr<OutgoingPacket> packet, SocketData* socketData,
                     const SocketAddress& destination)
{
    XQJ_ASSERT(socketData != 0, kChannel);
    sendHooked(packet->getData(), packet->getPacketSize(), socketData, destination);
}

void UDPServer::sendDatagrams(SocketData* socketData, std::span<const OutgoingDatagram> datagrams)
{
    XQJ_ASSERT(socketData != 0, kChannel);
    if (m_EncryptHook == nullptr)
    {
        (void)socketData->sendBatch(datagrams);
        return;
    }
    for (const OutgoingDatagram& datagram : datagrams)
        sendHooked(datagram.data, datagram.size, socketData, *datagram.destination);
}

void UDPServer::sendHooked(const uint8_t* data, uint32_t size, SocketData* socketData,
                           const SocketAddress& destination)
{
    std::vector<uint8_t> hooked;
    if (m_EncryptHook != nullptr)
    {
        // The hook works on a copy: what it leaves (in place or elsewhere) is the host's.
        hooked.assign(data, data + size);
        char* hookData = reinterpret_cast<char*>(hooked.data());
        m_EncryptHook(&hookData, &size);
        if (hookData == nullptr)
            return;
        data = reinterpret_cast<const uint8_t*>(hookData);
    }
    socketData->sendTo(data, size, destination);
}

} // namespace xqj
