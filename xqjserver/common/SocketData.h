#pragma once

#include <sys/types.h>

#include <array>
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

private:
    friend class UDPServer;

    // Takes up to count waiting datagrams in one call without waiting (recvmmsg): the number
    // taken, 0 when none waits, -1 on an error or once closed.
    int receiveBatch(::mmsghdr* headers, unsigned count);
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
};

} // namespace xqj
