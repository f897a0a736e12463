#pragma once

// A server's UDP socket on loopback, read by a UDP server's one worker, whose receive buffer a
// test makes overflow at will, as a flood of the port does: the worker is held while a burst
// comes, most of it is dropped, and the worker learns of the drop from the next datagram it reads.

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingPacket.h"
#include "xqjserver/common/SocketData.h"
#include "xqjserver/common/TransmissionReceiveBase.h"
#include "xqjserver/common/UDPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace xqjtest
{

class OverflowingSocket
{
public:
    OverflowingSocket()
    {
        id = m_Server.addSocket(&m_Receiver, "127.0.0.1", 0, false);
        EXPECT_GT(id, 0);
        socket = m_Server.getSocketData(id);
        m_To.sin_family = AF_INET;
        m_To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_To.sin_port = htons(m_Server.getLocalPort(id));
        m_Sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~OverflowingSocket()
    {
        m_Receiver.open();
        m_Server.removeReceiver(&m_Receiver);
        ::close(m_Sender);
    }
    OverflowingSocket(const OverflowingSocket&) = delete;
    OverflowingSocket& operator=(const OverflowingSocket&) = delete;

    // A burst overflows the buffer while the worker is held; then the worker reads what was kept
    // and a one-byte datagram after it. True once the socket knows of a loss at about now
    // (SocketData::sinceLossMs): a test that moves its clock on a second between overflows sees
    // each one.
    bool overflow()
    {
        m_Receiver.close();
        send(2, 1);
        if (!m_Receiver.waitInside())
            return false;
        send(500, 200);
        m_Receiver.open();
        for (int attempt = 0; attempt < 400; ++attempt)
        {
            send(1, 1);
            if (m_Receiver.waitForMarker())
                break;
        }
        return socket->sinceLossMs(xqj::getTimeMs()) < 1000;
    }

    int32_t id = 0;
    std::shared_ptr<xqj::SocketData> socket;

private:
    // Takes every datagram; holds the worker inside on a two-byte one while closed. Counts the
    // one-byte datagrams taken since it was last closed.
    class Receiver : public xqj::TransmissionReceiveBase
    {
    public:
        Receiver() : TransmissionReceiveBase(true, false) {}
        void receivePacket(std::unique_ptr<xqj::IncomingPacket> packet) override
        {
            std::unique_lock lock(m_Mutex);
            if (packet->getPacketSize() == 1)
            {
                ++m_Markers;
                m_Changed.notify_all();
            }
            if (packet->getPacketSize() != 2)
                return;
            ++m_Inside;
            m_Changed.notify_all();
            m_Changed.wait(lock, [this] { return m_Open; });
            --m_Inside;
        }
        void removeClient(uint16_t) override {}
        void sendPacket(std::unique_ptr<xqj::OutgoingPacket>) override {}
        void close()
        {
            std::lock_guard lock(m_Mutex);
            m_Open = false;
            m_Markers = 0;
        }
        void open()
        {
            std::lock_guard lock(m_Mutex);
            m_Open = true;
            m_Changed.notify_all();
        }
        bool waitInside()
        {
            std::unique_lock lock(m_Mutex);
            return m_Changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_Inside > 0; });
        }
        bool waitForMarker()
        {
            std::unique_lock lock(m_Mutex);
            return m_Changed.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_Markers > 0; });
        }

    private:
        // Guards all below; m_Changed is signalled when the worker comes in, a marker is taken or the
        // gate opens.
        std::mutex m_Mutex;
        std::condition_variable m_Changed;
        int m_Inside = 0;
        int m_Markers = 0;
        bool m_Open = true;
    };

    void send(size_t size, int count)
    {
        const std::vector<uint8_t> bytes(size, 7);
        for (int i = 0; i < count; ++i)
            (void)::sendto(m_Sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_To),
                           sizeof m_To);
    }

    // A small receive buffer and one worker: a burst of 100 KB overflows it.
    xqj::UDPServer m_Server{1, nullptr, nullptr, 4096};
    Receiver m_Receiver;
    sockaddr_in m_To{};
    int m_Sender = -1;
};

} // namespace xqjtest
