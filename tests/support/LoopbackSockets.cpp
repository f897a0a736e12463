#include "tests/support/LoopbackSockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <ctime>

namespace zuv::test
{

std::unique_ptr<TLoopbackTcpPair> MakeLoopbackTcpPair()
{
    auto pair = std::make_unique<TLoopbackTcpPair>();
    pair->server.SetLocalHost("127.0.0.1");
    pair->server.SetLocalPort("0");
    pair->server.Open();
    if (!pair->server.Listening())
    {
        ADD_FAILURE() << "loopback listener did not start";
        return nullptr;
    }
    pair->client.SetRemoteHost("127.0.0.1");
    pair->client.SetRemotePort(pair->server.LocalPort());
    pair->client.Open();
    // The kernel completes the handshake from the listen queue, so one thread can open the client
    // first and accept afterwards.
    if (!pair->client.Connected() || !pair->server.Accept(pair->accepted))
    {
        ADD_FAILURE() << "loopback connection failed";
        return nullptr;
    }
    return pair;
}

std::unique_ptr<TLoopbackUdpPair> MakeLoopbackUdpPair()
{
    auto pair = std::make_unique<TLoopbackUdpPair>();
    pair->receiver.SetLocalHost("127.0.0.1");
    pair->receiver.SetLocalPort("0");
    pair->receiver.Open();
    pair->sender.SetRemoteHost("127.0.0.1");
    pair->sender.SetRemotePort(pair->receiver.LocalPort());
    pair->sender.Open();
    if (!pair->receiver.Active() || !pair->sender.Connected())
    {
        ADD_FAILURE() << "loopback UDP pair failed";
        return nullptr;
    }
    return pair;
}

int64_t RealtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool StampArrivals(TBaseSocket& socket)
{
    const int on = 1;
    return ::setsockopt(socket.Handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

ssize_t ReceiveStamped(TBaseSocket& socket, uint8_t* buffer, size_t size, int64_t& arrivedNs)
{
    // The CMSG macros read this buffer as cmsghdr records, hence the alignment; it has room for
    // one timespec.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec v{buffer, size};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket.Handle(), &m, MSG_DONTWAIT);
    if (got < 0)
        return got;
    // Fallback for a datagram without a stamp; a kernel stamp found below replaces it. On a failed
    // read arrivedNs stays untouched.
    arrivedNs = RealtimeNs();
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
        {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            arrivedNs = static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
        }
    return got;
}

} // namespace zuv::test
