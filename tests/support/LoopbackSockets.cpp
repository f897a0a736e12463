#include "tests/support/LoopbackSockets.h"

#include <gtest/gtest.h>

namespace zuv::test {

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

} // namespace zuv::test
