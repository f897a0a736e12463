#pragma once

#include "zuvserver/foundation/PZQSockets.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zuv::test
{

// A connected TCP pair on 127.0.0.1 with a port chosen by the system.
struct TLoopbackTcpPair
{
    TTcpServer server;
    TTcpClient client;
    std::unique_ptr<TCustomIpClient> accepted; // the server's end
};

// Fails the current test (and returns nullptr) when the pair cannot be made.
std::unique_ptr<TLoopbackTcpPair> MakeLoopbackTcpPair();

// Two UDP sockets on 127.0.0.1: receiver bound to a free port, sender connected to it.
struct TLoopbackUdpPair
{
    TUdpSocket receiver;
    TUdpSocket sender;
};

std::unique_ptr<TLoopbackUdpPair> MakeLoopbackUdpPair();

// The realtime clock in nanoseconds, which the kernel's receive time stamps use.
int64_t RealtimeNs();

// Asks the kernel to stamp each datagram's arrival on the socket (SO_TIMESTAMPNS).
bool StampArrivals(TBaseSocket& socket);

// One waiting datagram without blocking, with the kernel's arrival stamp (the time of the read
// when the socket has none); -1 when nothing waits.
ssize_t ReceiveStamped(TBaseSocket& socket, uint8_t* buffer, size_t size, int64_t& arrivedNs);

} // namespace zuv::test
