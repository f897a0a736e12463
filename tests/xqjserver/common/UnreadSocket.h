#pragma once

// A server's UDP socket on loopback that no worker reads: what a test sends to it waits there
// unread, as it does in the socket of a server that has fallen behind.

#include "xqjserver/common/SocketData.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace xqjtest
{

class UnreadSocket
{
public:
    UnreadSocket()
    {
        const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        EXPECT_EQ(::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length), 0);
        m_Address = local;
        m_Descriptor = descriptor;
        // The record stamps what arrives, as the server's sockets do.
        socket = std::make_shared<xqj::SocketData>(1, descriptor, nullptr);
        m_Sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~UnreadSocket() { ::close(m_Sender); }
    UnreadSocket(const UnreadSocket&) = delete;
    UnreadSocket& operator=(const UnreadSocket&) = delete;

    // A datagram arrives and waits unread: the server is behind from now on.
    void arrive()
    {
        const uint8_t byte = 1;
        ASSERT_EQ(::sendto(m_Sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&m_Address), sizeof m_Address),
                  1);
        pollfd readable{m_Descriptor, POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 20000), 1);
    }
    // What arrives from now on carries no receive stamp, as on a system that gives none.
    void unstamp()
    {
        const int off = 0;
        EXPECT_EQ(::setsockopt(m_Descriptor, SOL_SOCKET, SO_TIMESTAMPNS, &off, sizeof off), 0);
        EXPECT_EQ(::setsockopt(m_Descriptor, SOL_SOCKET, SO_TIMESTAMP, &off, sizeof off), 0);
    }
    // Everything waiting is read: the server caught up.
    void catchUp()
    {
        std::array<uint8_t, 2048> buffer{};
        while (::recv(m_Descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0)
        {
        }
    }

    std::shared_ptr<xqj::SocketData> socket; // owns the descriptor

private:
    int m_Descriptor = -1;
    int m_Sender = -1;
    sockaddr_in m_Address{};
};

} // namespace xqjtest
