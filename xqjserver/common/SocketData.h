#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

struct mmsghdr;

namespace xqj
{

class TransmissionReceiveBase;

// A peer's whole socket address as the receive filled it in (IPv4 or IPv6 form), the
// destination of everything sent back to it.
using SocketAddress = std::array<uint8_t, 128>;

// One datagram of a batch: bytes and destination stay the caller's until the send returns.
struct OutgoingDatagram
{
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    const SocketAddress* destination = nullptr;
};

// One bound UDP socket of the UDP server and the receiver its datagrams go to. Shared by
// the server, the packets received on it and the connections opened from them, which all
// send through it: once the socket is closed, their sends fail quietly, so a late send can
// never reach a descriptor number the system has given to another socket since.
class SocketData
{
public:
    // Takes over the bound socket descriptor.
    SocketData(int32_t socketID, int descriptor, TransmissionReceiveBase* receiver);
    ~SocketData();
    SocketData(const SocketData&) = delete;
    SocketData& operator=(const SocketData&) = delete;

    [[nodiscard]] int32_t getSocketID() const { return m_SocketID; }
    // One datagram, synchronously. False when the socket is closed, the address cannot be
    // used or the system refused the send.
    bool sendTo(const uint8_t* data, size_t size, const SocketAddress& destination);
    // Each datagram on its own, as few system calls as the system allows: one that cannot be
    // sent (closed socket aside) is skipped and the rest still go. How many the system took.
    size_t sendBatch(std::span<const OutgoingDatagram> datagrams);
    // The bound port; 0 once closed.
    [[nodiscard]] uint16_t getLocalPort() const;
    [[nodiscard]] bool isOpen() const;

    // How far behind its reader is at now (getTimeMs): how long the oldest datagram that waits
    // unread in the socket has been there, 0 when none waits (or once closed). What waits there
    // is what the server has not heard yet: whoever judges a peer by what it has heard discounts
    // this. The arrival is the system's own stamp, so no peer can make it say more than the
    // truth; a datagram without one counts as none. The socket is looked at once in
    // RECHECK_BEHIND_MS at most, however often asked (of the library's clock, or of the system's,
    // whichever moved it first).
    [[nodiscard]] uint64_t behindMs(uint64_t now);
    static constexpr uint64_t RECHECK_BEHIND_MS = 20;
    // How long ago (at now, getTimeMs) the system last dropped datagrams that came to the socket
    // because its receive buffer was full: what a peer sent then may never be heard. UINT64_MAX
    // when it never did, or longer ago than LOSS_HORIZON_MS (no judgement looks back that far). A
    // drop is known once a datagram that came after it is read, and dates from its arrival.
    [[nodiscard]] uint64_t sinceLossMs(uint64_t now) const;
    static constexpr uint64_t LOSS_HORIZON_MS = 10 * 60 * 1000;

    // The receive time a system stamp stands for on the library's clock: the stamp's age on the
    // system's calendar clock (realNow), taken off now. A stamp ahead of realNow is of now; an
    // age is counted up to MAX_ARRIVAL_AGE_MS (a calendar clock set forward meanwhile).
    static constexpr uint64_t MAX_ARRIVAL_AGE_MS = 60000;
    [[nodiscard]] static uint64_t arrivalOnClock(int64_t stampNs, int64_t realNowNs, uint64_t now);

private:
    friend class UDPServer;

    // Takes up to count (at most MAX_RECEIVE_BATCH) waiting datagrams in one call (recvmmsg):
    // the number taken, 0 when none waits, -1 on an error or once closed. wait: the call waits
    // for the first datagram (then takes what else is there without waiting), and ends with 0
    // when a signal interrupts it; shutdownReceive, close and wakeReceiver end the wait.
    // arrivals: the time each one taken arrived, on the library's clock (arrivalOnClock of the
    // system's receive stamp; now for one without a stamp). The headers' control buffers are
    // its own.
    static constexpr unsigned MAX_RECEIVE_BATCH = 64;
    int receiveBatch(::mmsghdr* headers, unsigned count, uint64_t* arrivals, bool wait = false);
    // Ends every receive that waits on the socket, and all later ones at once: the socket takes
    // no more datagrams. Its sends still go.
    void shutdownReceive();
    // Ends a receive that waits on the socket now, or the next one: an empty datagram to the
    // socket itself (the loopback address for a socket bound to every address), which the
    // receiver drops as any empty datagram. False when it could not be sent.
    bool wakeReceiver();
    // The descriptor, for the server's readiness sets; -1 once closed.
    [[nodiscard]] int descriptor() const;

    // Receive side, for the UDP server. enterReceiver gives the receiver and counts the
    // calling worker in, or null once the receiver was removed; leaveReceiver counts it out.
    TransmissionReceiveBase* enterReceiver();
    void leaveReceiver();
    [[nodiscard]] TransmissionReceiveBase* getReceiver();
    // Clears the receiver, closes the socket and waits until no worker is inside the receiver
    // any more. Must not be called from inside that receiver.
    void closeAndDetach();
    // Closes and releases the socket; the receiver stays (destruction of the server).
    void close();

    const int32_t m_SocketID;

    // Guards m_Descriptor: sends and receives use it shared, closing takes it alone, so no
    // call ever reaches a descriptor number that was closed and handed out again.
    mutable std::shared_mutex m_SocketLock;
    int m_Descriptor; // -1 once closed

    // Guards m_Receiver and m_Inside; m_Left is signalled when m_Inside drops.
    std::mutex m_ReceiverLock;
    std::condition_variable m_Left;
    TransmissionReceiveBase* m_Receiver;
    int m_Inside = 0; // workers inside the receiver right now

    // behindMs: one look at a time; what the last one found. A head that is still the one seen
    // before keeps the arrival given to it then, so that a test's clock, moved while the
    // datagram waited, sees it waiting for as long as it was moved.
    std::mutex m_BehindLock;
    std::atomic<uint64_t> m_BehindLookedAt{0};  // getTimeMs | kStampSet, 0: never
    std::atomic<int64_t> m_BehindLookedAtReal{0}; // the calendar clock's nanoseconds
    std::atomic<uint64_t> m_HeadArrival{0};    // getTimeMs | kStampSet, 0: nothing waits
    int64_t m_HeadStampNs = 0;                 // under m_BehindLock
    uint64_t m_HeadSize = 0;                   // under m_BehindLock

    // The system's count of datagrams dropped, as the last datagram read said, and the arrival
    // of the first datagram read after a rise of it (getTimeMs | kStampSet, 0: none).
    std::atomic<uint32_t> m_Dropped{0};
    std::atomic<uint64_t> m_LossAt{0};
};

} // namespace xqj
