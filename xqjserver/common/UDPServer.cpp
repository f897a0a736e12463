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
#include <array>
#include <cerrno>
#include <chrono>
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

// Whether the calling thread is one of the pool's workers.
thread_local bool t_IsWorker = false;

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
    int readiness = -1;
    int stopEvent = -1;
    {
        std::lock_guard lock(m_ServerLock);
        sockets.swap(m_Sockets);
        workers.swap(m_Workers);
        readiness = m_Readiness;
        m_Readiness = -1;
        stopEvent = m_StopEvent;
        m_StopEvent = -1;
    }
    {
        std::lock_guard lock(m_PoolLock);
        m_Stopping = true;
    }
    m_Stopped = true;
    m_Called.notify_all();
    // A worker waiting on a socket is woken by its shutdown.
    for (auto& entry : sockets)
        entry.second->shutdownReceive();
    if (stopEvent >= 0)
    {
        // Never read: it stays signalled and wakes every waiting worker, now and on each later wait.
        const uint64_t one = 1;
        (void)!::write(stopEvent, &one, sizeof one);
    }
    for (std::thread& worker : workers)
        worker.join();
    // No worker runs any more.
    if (readiness >= 0)
        ::close(readiness);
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
        std::shared_ptr<SocketData> first;
        int32_t socketID = 0;
        {
            std::lock_guard lock(m_ServerLock);
            socketID = m_SocketIdCounter + 1;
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
            if (m_Sockets.size() == 2)
                for (auto& entry : m_Sockets)
                    if (entry.first != socketID)
                        first = entry.second;
        }
        // A worker may wait on the first socket alone: it is woken (again, should another worker
        // take the empty datagram) until none does, and then waits on both.
        for (int tries = 0; first && m_SoleWaiting.load() > 0 && tries < 1000; ++tries)
        {
            (void)first->wakeReceiver();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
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
    // The stop event and the readiness set are made first and kept only together, so that a
    // failure (out of descriptors) leaves nothing behind and a later socket tries again.
    const int stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0)
        throw std::runtime_error("eventfd");
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.u64 = kStopTag;
    if (set < 0 || ::epoll_ctl(set, EPOLL_CTL_ADD, stopEvent, &entry) != 0)
    {
        if (set >= 0)
            ::close(set);
        ::close(stopEvent);
        throw std::runtime_error("epoll");
    }
    m_StopEvent = stopEvent;
    m_Readiness = set;
    {
        std::lock_guard lock(m_PoolLock);
        m_AtWork = m_Thread_pool_size;
    }
    for (uint64_t i = 0; i < m_Thread_pool_size; ++i)
        m_Workers.emplace_back([this, set] { workerBody(set); });
    m_PoolRunning = true;
    // The caller reads the worker ids as soon as its socket is added.
    std::unique_lock lock(m_ThreadListLock);
    m_WorkerStarted.wait(lock, [this] { return m_WorkerThreadIDs.size() >= m_Thread_pool_size; });
}

void UDPServer::watchSocket(const SocketData& socketData)
{
    epoll_event entry{};
    // Level-triggered: a worker that comes back while datagrams are queued takes them at once.
    entry.events = EPOLLIN;
    entry.data.u64 = static_cast<uint64_t>(socketData.getSocketID());
    if (::epoll_ctl(m_Readiness, EPOLL_CTL_ADD, socketData.descriptor(), &entry) != 0)
        throw std::runtime_error("epoll_ctl");
}

void UDPServer::unwatchSocket(const SocketData& socketData)
{
    const int descriptor = socketData.descriptor();
    if (descriptor >= 0 && m_Readiness >= 0)
        (void)::epoll_ctl(m_Readiness, EPOLL_CTL_DEL, descriptor, nullptr);
}

void UDPServer::workerBody(int readiness)
{
    ThreadHelper::markLibraryThread();
    ThreadHelper::setTimeCriticalPriority();
    t_IsWorker = true;
    {
        std::lock_guard lock(m_ThreadListLock);
        m_WorkerThreadIDs.push_back(ThreadHelper::getThreadID());
    }
    m_WorkerStarted.notify_all();

    std::vector<std::unique_ptr<IncomingPacket>> spares(RECEIVE_BATCH);
    constexpr int kEvents = 16;
    epoll_event events[kEvents];
    for (;;)
    {
        if (m_BurstPosted.load())
            runBurst(spares);
        // One worker waits at the sockets, the place taken in one step: two that come back at
        // once would both wait and split what comes between them. With the place taken, this
        // one only takes what is there and stands by when there is nothing.
        int nobody = 0;
        const bool probe = !m_Waiting.compare_exchange_strong(nobody, 1);
        int ready = 0;
        if (!probe)
        {
            m_SoleWaiting.fetch_add(1);
            if (const int32_t sole = soleSocket(); sole != 0)
            {
                receiveBatch(sole, spares, true); // gives the place up and counts m_SoleWaiting down
                if (m_Stopped.load())
                    return;
                continue;
            }
            m_SoleWaiting.fetch_sub(1);
        }
        if (probe)
        {
            ready = ::epoll_wait(readiness, events, kEvents, 0);
        }
        else
        {
            ready = ::epoll_wait(readiness, events, kEvents, -1);
            m_Waiting.fetch_sub(1);
        }
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            logMessage(std::string("Waiting for datagrams failed: ") + std::strerror(errno), LogLevel_ERROR,
                       kChannel);
            return;
        }
        if (ready == 0)
        {
            if (!standBy())
                return;
            continue;
        }
        for (int i = 0; i < ready; ++i)
        {
            if (events[i].data.u64 == kStopTag)
                return;
            receiveBatch(static_cast<int32_t>(events[i].data.u64), spares);
        }
    }
}

int32_t UDPServer::soleSocket() const
{
    std::lock_guard lock(m_ServerLock);
    return m_Sockets.size() == 1 ? m_Sockets.begin()->first : 0;
}

void UDPServer::callListener()
{
    if (m_Waiting.load() > 0)
        return;
    {
        std::lock_guard lock(m_PoolLock);
        if (m_Calls > 0 || m_StandingBy == 0)
            return;
        ++m_Calls;
        ++m_AtWork;
    }
    m_Called.notify_one();
}

bool UDPServer::standBy()
{
    std::unique_lock lock(m_PoolLock);
    if (m_Stopping)
        return false;
    // The last worker at work never stands by: it goes back to wait at the sockets, where no
    // other waits then.
    if (m_AtWork <= 1)
        return true;
    --m_AtWork;
    ++m_StandingBy;
    m_Called.wait(lock, [this] { return m_Stopping || m_Calls > 0; });
    --m_StandingBy;
    if (m_Stopping)
        return false;
    --m_Calls;
    return true;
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

int UDPServer::receiveBatch(int32_t socketID, std::vector<std::unique_ptr<IncomingPacket>>& spares, bool wait,
                            bool inBurst)
{
    // A wake-up for a socket removed meanwhile finds nothing; one for a socket that took its id
    // since finds the new one and at worst nothing waiting on it.
    const std::shared_ptr<SocketData> socketData = getSocketData(socketID);
    if (!socketData)
    {
        if (wait)
        {
            m_Waiting.fetch_sub(1);
            m_SoleWaiting.fetch_sub(1);
        }
        return 0;
    }
    // Every datagram lands in a fresh buffer that its packet then owns, so nothing is copied
    // between socket and receiver; a buffer that got nothing or a dropped datagram is used again.
    std::array<mmsghdr, RECEIVE_BATCH> headers{};
    std::array<iovec, RECEIVE_BATCH> pieces{};
    std::array<sockaddr_storage, RECEIVE_BATCH> senders{};
    for (unsigned k = 0; k < RECEIVE_BATCH; ++k)
    {
        std::unique_ptr<IncomingPacket>& spare = spares[k];
        if (!spare || spare->getSocketID() != socketID || spare->getSocket() != socketData)
            spare = std::make_unique<IncomingPacket>(RECEIVE_BUFFER_SIZE, socketID, socketData);
        pieces[k] = {spare->receiveBuffer(), spare->receiveCapacity()};
        headers[k].msg_hdr.msg_name = &senders[k];
        headers[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        headers[k].msg_hdr.msg_iov = &pieces[k];
        headers[k].msg_hdr.msg_iovlen = 1;
    }
    std::array<uint64_t, RECEIVE_BATCH> arrivals{};
    const int taken = socketData->receiveBatch(headers.data(), RECEIVE_BATCH, arrivals.data(), wait);
    if (wait)
    {
        m_Waiting.fetch_sub(1);
        m_SoleWaiting.fetch_sub(1);
    }
    // A full call: more may be waiting than this worker takes in while it hands these on. Not so
    // in a burst, whose worker takes what waits again right after.
    if (taken == static_cast<int>(RECEIVE_BATCH) && !inBurst)
        callListener();
    std::array<std::unique_ptr<IncomingPacket>, RECEIVE_BATCH> received;
    size_t count = 0;
    for (int k = 0; k < taken; ++k)
    {
        // An empty datagram or one longer than MAX_DATAGRAM_SIZE: dropped, and receiving goes on.
        const size_t size = headers[k].msg_len;
        if (size == 0 || size >= RECEIVE_BUFFER_SIZE)
            continue;
        std::unique_ptr<IncomingPacket> packet = std::move(spares[k]);
        size_t bytes = size;
        if (m_DecryptHook != nullptr)
        {
            char* data = reinterpret_cast<char*>(packet->receiveBuffer());
            auto hooked = static_cast<uint32_t>(bytes);
            m_DecryptHook(&data, &hooked);
            // The hook's memory stays the host's: what it leaves is copied into our buffer.
            if (data == nullptr || hooked == 0 || hooked > MAX_DATAGRAM_SIZE)
            {
                spares[k] = std::move(packet);
                continue;
            }
            if (data != reinterpret_cast<char*>(packet->receiveBuffer()))
                std::memcpy(packet->receiveBuffer(), data, hooked);
            bytes = hooked;
        }
        packet->completeReceive(bytes, &senders[k],
                                std::min<size_t>(headers[k].msg_hdr.msg_namelen, sizeof(sockaddr_storage)));
        packet->setArrivedAt(arrivals[k]);
        received[count++] = std::move(packet);
    }
    if (count == 0)
        return std::max(taken, 0);
    // The quick ones first (acknowledgements, pings, voice): none waits behind a command of the
    // same call, which may hold this worker for a key agreement or a lock.
    std::array<bool, RECEIVE_BATCH> quick{};
    {
        TransmissionReceiveBase* receiver = socketData->enterReceiver();
        if (receiver == nullptr)
            return 0;
        for (size_t i = 0; i < count; ++i)
            quick[i] = receiver->isQuick(*received[i]);
        socketData->leaveReceiver();
    }
    for (const bool pass : {true, false})
        for (size_t i = 0; i < count; ++i)
            if (quick[i] == pass)
                deliver(socketData, std::move(received[i]));
    return taken;
}

void UDPServer::deliver(const std::shared_ptr<SocketData>& socketData, std::unique_ptr<IncomingPacket> packet)
{
    TransmissionReceiveBase* receiver = socketData->enterReceiver();
    if (receiver == nullptr)
        return;
    if (!receiver->isQuick(*packet))
        callListener();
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

void UDPServer::sendBurst(SocketData* socketData, std::span<const OutgoingDatagram> datagrams,
                          const BurstSent& sent)
{
    XQJ_ASSERT(socketData != 0, kChannel);
    if (datagrams.empty())
        return;
    // A worker itself, a host hook or more than one socket (no worker waits on this one alone):
    // sent here.
    std::shared_ptr<SocketData> socket;
    if (m_EncryptHook == nullptr && !t_IsWorker && soleSocket() == socketData->getSocketID())
        socket = getSocketData(socketData->getSocketID());
    std::unique_lock lock(m_BurstLock);
    // One burst at a time: one that comes while another is posted or sent goes out here.
    if (!socket || socket.get() != socketData || m_Burst || m_BurstRunning)
    {
        lock.unlock();
        Transmission::sendBurst(socketData, datagrams, sent);
        return;
    }
    // The worker sends copies: the caller goes on as soon as the burst is taken up.
    auto burst = std::make_unique<Burst>();
    burst->socket = std::move(socket);
    size_t bytes = 0;
    for (const OutgoingDatagram& datagram : datagrams)
        bytes += datagram.size;
    burst->bytes.reserve(bytes);
    burst->destinations.reserve(datagrams.size());
    for (const OutgoingDatagram& datagram : datagrams)
    {
        burst->bytes.insert(burst->bytes.end(), datagram.data, datagram.data + datagram.size);
        burst->destinations.push_back(*datagram.destination);
    }
    burst->datagrams.reserve(datagrams.size());
    const uint8_t* data = burst->bytes.data();
    for (size_t i = 0; i < datagrams.size(); ++i)
    {
        burst->datagrams.push_back({data, datagrams[i].size, &burst->destinations[i]});
        data += datagrams[i].size;
    }
    burst->sent = sent;
    m_Burst = std::move(burst);
    m_BurstPosted.store(true);
    lock.unlock();
    // The worker that waits on the socket comes back for it.
    (void)socketData->wakeReceiver();
    lock.lock();
    if (m_BurstChanged.wait_for(lock, BURST_TAKE_UP, [this] { return !m_BurstPosted.load(); }))
        return;
    // No worker came (all busy, or stopping): taken back and sent here.
    const std::unique_ptr<Burst> back = std::move(m_Burst);
    m_BurstPosted.store(false);
    lock.unlock();
    Transmission::sendBurst(socketData, back->datagrams, back->sent);
}

void UDPServer::runBurst(std::vector<std::unique_ptr<IncomingPacket>>& spares)
{
    std::unique_ptr<Burst> burst;
    {
        std::lock_guard lock(m_BurstLock);
        if (!m_BurstPosted.load() || !m_Burst)
            return;
        m_BurstPosted.store(false);
        burst = std::move(m_Burst);
        m_BurstRunning = true;
    }
    m_BurstChanged.notify_all();
    const std::span<const OutgoingDatagram> datagrams = burst->datagrams;
    const int32_t socketID = burst->socket->getSocketID();
    for (size_t first = 0; first < datagrams.size(); first += BURST_BATCH)
    {
        const size_t count = std::min(BURST_BATCH, datagrams.size() - first);
        sendDatagrams(burst->socket.get(), datagrams.subspan(first, count));
        if (burst->sent)
            burst->sent(first, count);
        // What came meanwhile (the answers to the calls before) is taken now, while this worker
        // is up: no worker waits on the socket during the burst.
        while (receiveBatch(socketID, spares, false, true) == static_cast<int>(RECEIVE_BATCH))
        {
        }
    }
    std::lock_guard lock(m_BurstLock);
    m_BurstRunning = false;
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
