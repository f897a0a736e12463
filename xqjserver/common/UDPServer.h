#pragma once

#include "xqjserver/common/SocketData.h"
#include "xqjserver/common/Transmission.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace xqj
{

class IncomingPacket;

// The voice library's datagram transport: UDP sockets bound for the virtual servers, a pool
// of worker threads that takes the datagrams of all of them and hands each to its socket's
// receiver, and synchronous sends on the sending thread.
//
// Each worker waits in its own readiness set, which holds every socket as an exclusive
// entry: a datagram wakes one idle worker (not the whole pool, and no worker hands the
// waiting over to another), which takes it and goes back to waiting at once when more are
// queued, so a busy socket keeps several workers at work while an idle house costs one wake-up
// per datagram.
class UDPServer : public Transmission
{
public:
    // The host's hooks over every datagram: called with the address of the data pointer and of
    // the size, they may change the bytes in place or point to other memory, which stays the
    // host's.
    using PacketHook = void (*)(char** data, uint32_t* size);

    // The largest datagram delivered; a receive that fills the buffer one byte beyond it was cut
    // short by the system and is dropped.
    static constexpr uint32_t MAX_DATAGRAM_SIZE = 1024;
    static constexpr uint32_t RECEIVE_BUFFER_SIZE = MAX_DATAGRAM_SIZE + 1;
    static constexpr uint32_t PACKET_OVERHEAD = 28;

    // Each socket's receive buffer, unless the host sets another: room for some 20,000 small
    // datagrams, which a pool busy for a moment (a scheduler stall, a burst of openings) must
    // not lose. The system's limit (net.core.rmem_max) applies unless the process may exceed it.
    static constexpr uint32_t DEFAULT_RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

    // poolSize: 1 to 30 worker threads (a consistency check). receiveBufferBytes: of each socket,
    // 0 for the system's default. Makes neither socket nor thread.
    UDPServer(uint64_t poolSize, PacketHook decryptHook, PacketHook encryptHook,
              uint32_t receiveBufferBytes = DEFAULT_RECEIVE_BUFFER_BYTES);
    // Stops the workers and joins them, then closes every socket still bound.
    ~UDPServer() override;

    void send(std::unique_ptr<OutgoingPacket> packet, SocketData* socketData,
              const SocketAddress& destination) override;
    // One system call for the lot where no host hook is set (sendmmsg).
    void sendDatagrams(SocketData* socketData, std::span<const OutgoingDatagram> datagrams) override;
    // "0.0.0.0", "::" or any address text; IPv6 sockets take IPv6 peers only. The first socket
    // starts the worker pool, which then runs until destruction.
    int32_t addSocket(TransmissionReceiveBase* receiver, const std::string& ip, uint16_t port,
                      bool checkOnly) override;
    // Must not be called from inside that receiver: it waits for the completions in it.
    void removeReceiver(TransmissionReceiveBase* receiver) override;
    [[nodiscard]] uint32_t getPacketOverhead() const override { return PACKET_OVERHEAD; }

    [[nodiscard]] uint64_t getPoolSize() const { return m_Thread_pool_size; }
    // Appends the system thread ids of the workers (once the first socket was added).
    void getWorkerThreadIDs(std::vector<uint32_t>& ids) const;
    // The port a socket is bound to (a bind to port 0 takes a free one); 0 for an unknown id.
    [[nodiscard]] uint16_t getLocalPort(int32_t socketID) const;
    // The record of a bound socket, or null.
    [[nodiscard]] std::shared_ptr<SocketData> getSocketData(int32_t socketID) const;

private:
    void startPool();
    // Sizes a new socket's receive buffer; a system that gives less than asked is logged.
    void sizeReceiveBuffer(int descriptor) const;
    void workerBody(int readiness);
    // Takes one waiting datagram of the socket, if any, and hands it to the receiver. spare: a
    // packet of an earlier call that got nothing, reused; left set when this call got nothing.
    void receiveOne(int32_t socketID, std::unique_ptr<IncomingPacket>& spare);
    // Enters or removes the socket in every worker's readiness set. Under m_ServerLock.
    void watchSocket(const SocketData& socketData);
    void unwatchSocket(const SocketData& socketData);
    // One datagram through the host's encrypt hook, if set, then out.
    void sendHooked(const uint8_t* data, uint32_t size, SocketData* socketData,
                    const SocketAddress& destination);

    const uint64_t m_Thread_pool_size;
    const uint32_t m_ReceiveBufferBytes;
    const PacketHook m_DecryptHook;
    const PacketHook m_EncryptHook;

    // Guards m_Sockets, m_SocketIdCounter, m_PoolRunning, m_Workers and m_Readiness. Taken
    // before m_ThreadListLock.
    mutable std::recursive_mutex m_ServerLock;
    std::map<int32_t, std::shared_ptr<SocketData>> m_Sockets;
    int32_t m_SocketIdCounter = 0;
    bool m_PoolRunning = false;
    std::vector<std::thread> m_Workers;
    std::vector<int> m_Readiness; // one readiness set (epoll) per worker, made with the pool
    int m_StopEvent = -1;         // in every set; signalled once, at destruction

    // Guards m_WorkerThreadIDs; m_WorkerStarted is signalled as each worker registers.
    mutable std::mutex m_ThreadListLock;
    std::condition_variable m_WorkerStarted;
    std::vector<uint32_t> m_WorkerThreadIDs;
};

} // namespace xqj
