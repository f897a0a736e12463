#pragma once

#include <cstdint>
#include <memory>

namespace xqj
{

class IncomingPacket;
class OutgoingPacket;

// What receives the datagrams of a socket: the virtual server's packet handler. The transport
// calls receivePacket on its worker threads, several at once, so an implementation must be
// safe for concurrent calls.
class TransmissionReceiveBase
{
public:
    // serverRole: commands of a sender without client id other than the login ones are
    // dropped by the dispatcher. missingServer: the lost-connection handler answers 4 when the
    // virtual server is gone.
    TransmissionReceiveBase(bool serverRole, bool missingServer)
        : m_ServerRole(serverRole), m_MissingServer(missingServer)
    {
    }
    TransmissionReceiveBase(const TransmissionReceiveBase&) = delete;
    TransmissionReceiveBase& operator=(const TransmissionReceiveBase&) = delete;
    virtual ~TransmissionReceiveBase() = default;

    virtual void receivePacket(std::unique_ptr<IncomingPacket> packet) = 0;
    // Whether receivePacket takes this datagram in a moment, without waiting for any lock that
    // is held for long or doing long work. For any other datagram the transport first makes
    // sure that another worker reads the sockets meanwhile.
    [[nodiscard]] virtual bool isQuick(const IncomingPacket& packet) const
    {
        (void)packet;
        return false;
    }
    virtual void removeClient(uint16_t clientID) = 0;
    virtual void sendPacket(std::unique_ptr<OutgoingPacket> packet) = 0;

    [[nodiscard]] bool isServerRole() const { return m_ServerRole; }
    [[nodiscard]] bool isMissingServer() const { return m_MissingServer; }

private:
    const bool m_ServerRole;
    const bool m_MissingServer;
};

} // namespace xqj
