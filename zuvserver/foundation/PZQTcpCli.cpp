/*
 * Sets up and connects the TCP client. The constructor makes both buffers once with a null socket,
 * so they do not depend on a connection, and Connect turns an exception from NewSocket into false.
 */
#include "zuvserver/foundation/PZQTcpCli.h"

namespace zuv {

TPZQTcpCli::TPZQTcpCli(int headerSizePos, bool asynchronous, TThreadPriority threadPriority, int bufSize)
    : TPZQClientCore(headerSizePos, asynchronous, threadPriority)
{
    FBuffer = std::make_unique<TPZQSocketBuffer>(nullptr, headerSizePos, bufSize);
    FReadBuffer = std::make_unique<TPZQSocketBuffer>(nullptr, headerSizePos, bufSize);
}

TPZQTcpCli::~TPZQTcpCli()
{
    DisconnectQuietly();
}

bool TPZQTcpCli::Connect()
{
    if (FConnected)
        return false;
    try
    {
        NewSocket();
    }
    catch (...)
    {
        return false;
    }
    return DoConnect();
}

} // namespace zuv
