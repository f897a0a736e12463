#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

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
    SocketData(int32_t socketID, std::unique_ptr<boost::asio::ip::udp::socket> socket,
               TransmissionReceiveBase* receiver);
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

    // Receive side, for the UDP server. enterReceiver gives the receiver and counts the
    // calling completion in, or null once the receiver was removed; leaveReceiver counts it out.
    TransmissionReceiveBase* enterReceiver();
    void leaveReceiver();
    [[nodiscard]] bool hasReceiver();
    [[nodiscard]] TransmissionReceiveBase* getReceiver();
    // Closes the socket, so its pending receive ends, clears the receiver and waits until no
    // completion is inside it any more. Must not be called from inside that receiver.
    void closeAndDetach();
    // Closes and releases the socket; the receiver stays (destruction of the server).
    void close();

    const int32_t m_SocketID;

    // Guards m_Socket: sends and receive posts use it shared, closing takes it alone.
    mutable std::shared_mutex m_SocketLock;
    std::unique_ptr<boost::asio::ip::udp::socket> m_Socket; // null once closed

    // Guards m_Receiver and m_Inside; m_Left is signalled when m_Inside drops.
    std::mutex m_ReceiverLock;
    std::condition_variable m_Left;
    TransmissionReceiveBase* m_Receiver;
    int m_Inside = 0; // completions inside the receiver right now
};

} // namespace xqj
