#pragma once

#include "zuvserver/foundation/PZQSockets.h"

#include <memory>

namespace zuv::test {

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

} // namespace zuv::test
