#pragma once

#include "xqjserver/common/SocketData.h"
#include "xqjserver/common/Transmission.h"

#include <atomic>
#include <chrono>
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
// One readiness set (epoll) holds every socket. As a rule one worker waits in it: the others
// stand by, so a quiet house wakes one thread, and a burst is taken by a worker already at work,
// several datagrams a call, instead of waking the pool one by one.
// While the server has a single socket, the worker that waits waits in the receive on it rather
// than in the readiness set: a wake-up then costs one system call, not two. A second socket wakes
// it (SocketData::wakeReceiver), and it waits in the readiness set from then on.
// Another worker is called to the sockets when that is not enough: when a call comes back
// full (more may be waiting than one worker keeps up with), and before a datagram its receiver
// does not take in a moment (a command) goes in, so that voice never waits behind a key
// agreement or a lock. A worker that finds nothing while another waits stands by again; the
// last worker at work never does.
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
    // The most datagrams one call takes from a socket.
    static constexpr unsigned RECEIVE_BATCH = 8;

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
    // With a single socket and no host hook, a copy of the burst is handed to the worker that
    // waits on the socket: it sends BURST_BATCH datagrams a call and takes what came meanwhile
    // after each, so that the answers come in a few calls, not a wake-up each. The caller waits
    // until a worker takes it up, at most BURST_TAKE_UP (all of them busy), and otherwise sends
    // it itself, as it does while another burst is under way.
    void sendBurst(SocketData* socketData, std::span<const OutgoingDatagram> datagrams,
                   const BurstSent& sent = {}) override;
    static constexpr size_t BURST_BATCH = 64;
    static constexpr std::chrono::milliseconds BURST_TAKE_UP{5};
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
    // readiness: the readiness set, which outlives the workers.
    void workerBody(int readiness);
    // Takes what waits on the socket, up to RECEIVE_BATCH datagrams, each with the time the
    // system stamped it as arrived, and hands them to the receiver: the quick ones first, in
    // turn, then the others in turn. spares: packets of earlier calls that got nothing, reused;
    // a packet handed on is replaced.
    // wait: the call waits on the socket for the first datagram, by the worker that took the
    // place at the sockets (m_Waiting), which it gives up when the call returns.
    // inBurst: taken by the worker of a burst between its calls, which calls no other worker
    // for a full call (it takes what waits again itself). Returns how many datagrams the call
    // took (0 when none or the socket is gone).
    int receiveBatch(int32_t socketID, std::vector<std::unique_ptr<IncomingPacket>>& spares, bool wait = false,
                     bool inBurst = false);
    // Sends the burst handed over by sendBurst, if one waits for a worker, taking what comes on
    // the socket after each call.
    void runBurst(std::vector<std::unique_ptr<IncomingPacket>>& spares);
    // The id of the server's only socket, or 0 when it has none or several.
    [[nodiscard]] int32_t soleSocket() const;
    void deliver(const std::shared_ptr<SocketData>& socketData, std::unique_ptr<IncomingPacket> packet);
    // Makes sure a worker waits in the readiness set, or is on its way there: wakes one that
    // stands by when none waits and none was called yet.
    void callListener();
    // Stands the calling worker by until it is called (true) or the pool stops (false); true at
    // once for the last worker at work.
    bool standBy();
    // Enters or removes the socket in the readiness set. Under m_ServerLock.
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
    // before m_ThreadListLock and m_PoolLock.
    mutable std::recursive_mutex m_ServerLock;
    std::map<int32_t, std::shared_ptr<SocketData>> m_Sockets;
    int32_t m_SocketIdCounter = 0;
    bool m_PoolRunning = false;
    std::vector<std::thread> m_Workers;
    int m_Readiness = -1; // the readiness set (epoll), made with the pool
    int m_StopEvent = -1; // in the set; signalled once, at destruction

    // A burst handed to the workers (sendBurst): copies of its datagrams, sent by the worker
    // that takes it up.
    struct Burst
    {
        std::shared_ptr<SocketData> socket;
        std::vector<uint8_t> bytes;
        std::vector<SocketAddress> destinations;
        std::vector<OutgoingDatagram> datagrams;
        BurstSent sent;
    };
    // Guards m_Burst and m_BurstRunning; m_BurstChanged is signalled when a burst is taken up.
    std::mutex m_BurstLock;
    std::condition_variable m_BurstChanged;
    std::unique_ptr<Burst> m_Burst; // posted, not yet taken up
    bool m_BurstRunning = false;    // a worker sends one
    std::atomic<bool> m_BurstPosted{false}; // m_Burst is set, read without the lock

    // The worker that waits at the sockets (1), or none (0): taken before it goes to wait.
    std::atomic<int> m_Waiting{0};
    // Guards the standing-by workers: m_Called is signalled when one is called or at stop.
    // m_AtWork counts the workers not standing by (the called ones included) and never drops
    // below one, so some worker always comes back to the sockets.
    std::mutex m_PoolLock;
    std::condition_variable m_Called;
    size_t m_AtWork = 0;
    size_t m_StandingBy = 0;
    size_t m_Calls = 0; // called and not yet up
    bool m_Stopping = false;
    // m_Stopping, read without the lock by a worker back from a wait on a socket.
    std::atomic<bool> m_Stopped{false};
    // Workers that wait, or are about to wait, on the only socket: counted before they look
    // whether there is only one, so that a second socket added meanwhile finds them.
    std::atomic<int> m_SoleWaiting{0};

    // Guards m_WorkerThreadIDs; m_WorkerStarted is signalled as each worker registers.
    mutable std::mutex m_ThreadListLock;
    std::condition_variable m_WorkerStarted;
    std::vector<uint32_t> m_WorkerThreadIDs;
};

} // namespace xqj
