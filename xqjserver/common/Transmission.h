#pragma once

#include "xqjserver/common/SocketData.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace xqj
{

class OutgoingPacket;
class TransmissionReceiveBase;

// The datagram transport as the packet handlers see it; the UDP server is its one
// implementation.
class Transmission
{
public:
    Transmission() = default;
    Transmission(const Transmission&) = delete;
    Transmission& operator=(const Transmission&) = delete;
    virtual ~Transmission() = default;

    // Sends one datagram on the socket to the destination and frees the packet. A failed send
    // is not reported: the protocol's acknowledgements deal with loss.
    virtual void send(std::unique_ptr<OutgoingPacket> packet, SocketData* socketData,
                      const SocketAddress& destination) = 0;
    // Several finished datagrams on one socket (the copies of one voice packet), each on its
    // own: one that fails does not keep the others back. This default hands each to send as a
    // packet of its own bytes; a transport that can do better overrides it.
    virtual void sendDatagrams(SocketData* socketData, std::span<const OutgoingDatagram> datagrams);
    // Told, as a burst goes out, which of its datagrams (from first, count of them) were just sent.
    using BurstSent = std::function<void(size_t first, size_t count)>;
    // The same for a burst that draws as many answers at once (a full-second pass's pings): a
    // transport may send it from the thread that takes the socket's datagrams, which then takes
    // the answers in between instead of being woken for each, and may send it later than the call.
    // sent (may be empty) is told of each part as it went out. This default is sendDatagrams.
    virtual void sendBurst(SocketData* socketData, std::span<const OutgoingDatagram> datagrams,
                           const BurstSent& sent = {})
    {
        sendDatagrams(socketData, datagrams);
        if (sent)
            sent(0, datagrams.size());
    }
    // The new socket's id (1, 2, ...), 1 after a successful check-only bind (which keeps
    // nothing), -1 on any failure.
    virtual int32_t addSocket(TransmissionReceiveBase* receiver, const std::string& ip, uint16_t port,
                              bool checkOnly) = 0;
    // Closes every socket of the receiver; when it returns, no datagram is being handed to it.
    virtual void removeReceiver(TransmissionReceiveBase* receiver) = 0;
    // Bytes the traffic statistics add to each datagram (IP and UDP headers).
    [[nodiscard]] virtual uint32_t getPacketOverhead() const = 0;
};

} // namespace xqj
