/*
 * Connects the UDP client, rebuilding both buffers at the requested size on each attempt.
 */
#include "zuvserver/foundation/PZQUDPCli.h"

namespace zuv {

TPZQUDPCli::TPZQUDPCli(int headerSizePos, bool asynchronous, TThreadPriority threadPriority)
    : TPZQClientCore(headerSizePos, asynchronous, threadPriority)
{
}

TPZQUDPCli::~TPZQUDPCli()
{
    DisconnectQuietly();
}

bool TPZQUDPCli::Connect(uint16_t bufferSize)
{
    if (FConnected)
        return false;
    try
    {
        // The old buffer was built with the previous socket's raw pointer, so it goes before
        // NewSocket runs. If NewSocket throws, FBuffer stays null.
        FBuffer.reset();
        NewSocket();
        FBuffer = std::make_unique<TPZQSocketBuffer>(FClientSocket.get(), FHeaderSizePos, bufferSize);
        FReadBuffer = std::make_unique<TPZQSocketBuffer>(nullptr, FHeaderSizePos, bufferSize);
    }
    catch (...)
    {
        return false;
    }
    return DoConnect();
}

} // namespace zuv
