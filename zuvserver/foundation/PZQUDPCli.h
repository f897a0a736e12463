#pragma once

#include "zuvserver/foundation/PZQClientCore.h"

namespace zuv {

class TPZQUDPCli;

using TPZQUDPClientError = TPZQClientError;
using TPZQUDPClientEvent = TPZQClientCore<TUdpSocket, TPZQUDPCli>::TClientEvent;
using TPZQUDPClientErrorEvent = TPZQClientCore<TUdpSocket, TPZQUDPCli>::TClientErrorEvent;
using TPZQUDPClientReadEvent = TPZQClientCore<TUdpSocket, TPZQUDPCli>::TClientReadEvent;
using TPZQUDPClientReadEventRef = TPZQUDPClientReadEvent;

// The client end of a datagram exchange with one server. Connecting only fixes the
// peer address; the buffers exist from the first Connect on, sized by it.
class TPZQUDPCli : public TPZQClientCore<TUdpSocket, TPZQUDPCli>
{
public:
    TPZQUDPCli(int headerSizePos, bool asynchronous, TThreadPriority threadPriority);
    ~TPZQUDPCli() override;

    bool Connect(uint16_t bufferSize);

protected:
    // A reply starts in an empty read buffer.
    void ReadyToRead() override { FReadBuffer->Clear(); }
};

} // namespace zuv
