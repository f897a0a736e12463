#pragma once

#include "zuvserver/foundation/PZQClientCore.h"

namespace zuv {

class TPZQTcpCli;

using TPZQClientEvent = TPZQClientCore<TTcpClient, TPZQTcpCli>::TClientEvent;
using TPZQClientErrorEvent = TPZQClientCore<TTcpClient, TPZQTcpCli>::TClientErrorEvent;
using TPZQClientReadEvent = TPZQClientCore<TTcpClient, TPZQTcpCli>::TClientReadEvent;
using TPZQTCPClientReadEventRef = TPZQClientReadEvent;

// The client end of a framed TCP protocol: one connection at a time, each Connect on
// a new socket. The owner writes a packet into Buffer, sends it, and waits for the
// reply with WaitForResponse.
class TPZQTcpCli : public TPZQClientCore<TTcpClient, TPZQTcpCli>
{
public:
    TPZQTcpCli(int headerSizePos, bool asynchronous, TThreadPriority threadPriority, int bufSize);
    ~TPZQTcpCli() override;

    // False when already connected (the connection is kept) or when the connect failed.
    bool Connect();

    TPZQClientEvent OnConnectFailed;

protected:
    void ConnectFailed() override { Fire(OnConnectFailed); }
};

} // namespace zuv
