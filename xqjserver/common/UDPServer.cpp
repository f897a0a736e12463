#include "xqjserver/common/UDPServer.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/OutgoingPacket.h"
#include "xqjserver/common/ThreadHelper.h"
#include "xqjserver/common/TransmissionReceiveBase.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <string>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "UDPSockets";

// The socket whose receiver the calling worker is in, if any: removing that receiver from
// inside it would wait for itself.
thread_local const SocketData* t_InsideReceiverOf = nullptr;

} // namespace

// One pending receive: the packet whose buffer the datagram lands in and the sender's
// address. Shared with the completion handler, which takes the packet out.
struct UDPServer::ReceiveOperation
{
    std::shared_ptr<SocketData> socketData;
    std::unique_ptr<IncomingPacket> packet;
    boost::asio::ip::udp::endpoint sender;
};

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
    {
        std::lock_guard lock(m_ServerLock);
        m_WorkGuard.reset();
        sockets.swap(m_Sockets);
        workers.swap(m_Workers);
    }
    m_IoService.stop();
    for (std::thread& worker : workers)
        worker.join();
    // No worker runs any more: the sockets close before the service goes, and the aborted
    // receives are freed with the service's queue.
    for (auto& entry : sockets)
        entry.second->close();
}

int32_t UDPServer::addSocket(TransmissionReceiveBase* receiver, const std::string& ip, uint16_t port,
                             bool checkOnly)
{
    try
    {
        const boost::asio::ip::udp::endpoint local(boost::asio::ip::make_address(ip), port);
        auto socket = std::make_unique<boost::asio::ip::udp::socket>(m_IoService);
        socket->open(local.protocol());
        // Without it, "::" would take IPv4 peers as mapped addresses, which endpoint keys do not
        // tell apart from the IPv4 ones.
        if (local.address().is_v6())
            socket->set_option(boost::asio::ip::v6_only(true));
        socket->bind(local);
        if (checkOnly)
        {
            socket->close();
            return 1;
        }
        sizeReceiveBuffer(*socket);

        std::shared_ptr<SocketData> socketData;
        {
            std::lock_guard lock(m_ServerLock);
            const int32_t socketID = m_SocketIdCounter + 1;
            socketData = std::make_shared<SocketData>(socketID, std::move(socket), receiver);
            m_Sockets.emplace(socketID, socketData);
            m_SocketIdCounter = socketID;
            // Decided here, in the step that inserts the socket: two first sockets added at
            // once must not both start (or both skip) the pool.
            if (!m_PoolRunning)
                startPool();
        }
        postReceive(socketData);
        return socketData->getSocketID();
    }
    catch (...)
    {
        return -1;
    }
}

void UDPServer::sizeReceiveBuffer(boost::asio::ip::udp::socket& socket) const
{
    if (m_ReceiveBufferBytes == 0)
        return;
    const int handle = socket.native_handle();
    const int asked = static_cast<int>(std::min<uint32_t>(m_ReceiveBufferBytes, INT32_MAX / 2));
    // Past net.core.rmem_max only with the right to (SO_RCVBUFFORCE); otherwise up to it.
    if (::setsockopt(handle, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
        (void)::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    int granted = 0;
    socklen_t length = sizeof granted;
    // The system reports twice the room it grants for data, its bookkeeping included.
    if (::getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted / 2 < asked)
        logMessage("Receive buffer of " + std::to_string(granted / 2) + " bytes in place of " +
                       std::to_string(asked) + " (the system's limit net.core.rmem_max)",
                   LogLevel_WARNING, kChannel);
}

// Under m_ServerLock. The work guard keeps the workers until destruction, so their ids (which
// the recipient caches are keyed by) never change.
void UDPServer::startPool()
{
    m_WorkGuard.emplace(boost::asio::make_work_guard(m_IoService));
    for (uint64_t i = 0; i < m_Thread_pool_size; ++i)
        m_Workers.emplace_back([this] { workerBody(); });
    m_PoolRunning = true;
    // The caller reads the worker ids as soon as its socket is added.
    std::unique_lock lock(m_ThreadListLock);
    m_WorkerStarted.wait(lock, [this] { return m_WorkerThreadIDs.size() >= m_Thread_pool_size; });
}

void UDPServer::workerBody()
{
    ThreadHelper::markLibraryThread();
    ThreadHelper::setTimeCriticalPriority();
    {
        std::lock_guard lock(m_ThreadListLock);
        m_WorkerThreadIDs.push_back(ThreadHelper::getThreadID());
    }
    m_WorkerStarted.notify_all();
    m_IoService.run();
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

void UDPServer::postReceive(const std::shared_ptr<SocketData>& socketData)
{
    auto operation = std::make_shared<ReceiveOperation>();
    operation->socketData = socketData;
    operation->packet =
        std::make_unique<IncomingPacket>(RECEIVE_BUFFER_SIZE, socketData->getSocketID(), socketData);

    std::shared_lock lock(socketData->m_SocketLock);
    if (!socketData->m_Socket)
        return; // closed: the chain of this socket ends
    socketData->m_Socket->async_receive_from(
        boost::asio::buffer(operation->packet->receiveBuffer(), operation->packet->receiveCapacity()),
        operation->sender,
        [this, operation](const boost::system::error_code& error, size_t bytes)
        { onReceive(operation, error, bytes); });
}

void UDPServer::onReceive(const std::shared_ptr<ReceiveOperation>& operation,
                          const boost::system::error_code& error, size_t bytes)
{
    const std::shared_ptr<SocketData>& socketData = operation->socketData;
    XQJ_ASSERT(socketData != nullptr, kChannel);
    if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor)
        return;
    if (!socketData->hasReceiver())
        return;
    // The next receive goes first, so another worker can take the next datagram meanwhile.
    postReceive(socketData);
    if (error || bytes == 0 || bytes >= RECEIVE_BUFFER_SIZE)
        return;

    IncomingPacket& packet = *operation->packet;
    if (m_DecryptHook != nullptr)
    {
        char* data = reinterpret_cast<char*>(packet.receiveBuffer());
        auto size = static_cast<uint32_t>(bytes);
        m_DecryptHook(&data, &size);
        // The hook's memory stays the host's: what it leaves is copied into our buffer.
        if (data == nullptr || size == 0 || size > MAX_DATAGRAM_SIZE)
            return;
        if (data != reinterpret_cast<char*>(packet.receiveBuffer()))
            std::memcpy(packet.receiveBuffer(), data, size);
        bytes = size;
    }
    packet.completeReceive(bytes, operation->sender.data(), operation->sender.size());

    TransmissionReceiveBase* receiver = socketData->enterReceiver();
    if (receiver == nullptr)
        return;
    t_InsideReceiverOf = socketData.get();
    try
    {
        receiver->receivePacket(std::move(operation->packet));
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
