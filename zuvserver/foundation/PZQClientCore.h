#pragma once

// What the TCP and the UDP client share: a socket to one server, a send and a read
// packet buffer, the connect step and the wait for a reply. Both work entirely on
// the caller's thread, and all their events run there.

#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/PZQSockets.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zuv {

enum TPZQClientError
{
    ceNone = 0,
    ceConnect = 1, // the connect failed
    ceRead = 2,    // an exceptional condition on the socket while waiting to read
    ceWrite = 3,
};

enum TThreadPriority
{
    tpIdle,
    tpLowest,
    tpLower,
    tpNormal,
    tpHigher,
    tpHighest,
    tpTimeCritical,
};

template <class TSocketT, class TSelf> class TPZQClientCore
{
public:
    using TClientEvent = std::function<void(TSelf* sender, TSocketT* socket)>;
    using TClientErrorEvent = std::function<void(TSelf* sender, TSocketT* socket, TPZQClientError& errorCode)>;
    // The handler receives the reply itself (one ReadFromSocket into readBuffer) and may
    // ask for the connection to be dropped.
    using TClientReadEvent =
        std::function<void(TSelf* sender, TSocketT* socket, TPZQSocketBuffer* readBuffer, bool& disconnect)>;

    TPZQClientCore(int headerSizePos, bool asynchronous, TThreadPriority threadPriority)
        : FHeaderSizePos(headerSizePos), FAsync(asynchronous), FThreadPriority(threadPriority)
    {
    }
    virtual ~TPZQClientCore() = default;
    TPZQClientCore(const TPZQClientCore&) = delete;
    TPZQClientCore& operator=(const TPZQClientCore&) = delete;

    // Waits up to timeout ms (-1: ReadTimeout) for the socket to become readable, then
    // runs OnRead and onRead. True when it became readable without an exceptional
    // condition. A handler's exception reaches the caller.
    bool WaitForResponse(int timeout = -1, const TClientReadEvent& onRead = {}, bool clearBuffer = true)
    {
        TSocketT* socket = FClientSocket.get();
        bool ready = false;
        if (socket != nullptr && socket->Active())
        {
            bool readable = false;
            bool exceptional = false;
            const int wait = timeout == -1 ? static_cast<int>(std::min<uint32_t>(FReadTimeout, INT_MAX)) : timeout;
            if (socket->Select(&readable, nullptr, &exceptional, wait))
            {
                if (exceptional && OnError)
                {
                    FLastError = ceRead;
                    OnError(Self(), socket, FLastError);
                }
                ready = readable && !exceptional;
            }
        }
        if (ready)
        {
            FIdleTime = 0;
            ReadyToRead();
        }
        bool disconnect = false;
        Fire(OnBeforeRead);
        if (ready && OnRead)
        {
            OnRead(Self(), socket, FReadBuffer.get(), disconnect);
            if (clearBuffer && !onRead)
                FReadBuffer->Clear();
        }
        if (ready && onRead && !disconnect)
        {
            onRead(Self(), socket, FReadBuffer.get(), disconnect);
            if (clearBuffer)
                FReadBuffer->Clear();
        }
        Fire(OnAfterRead);
        if (disconnect)
        {
            // The socket object stays until the next Connect or the destructor.
            Fire(OnDisconnecting);
            socket->Disconnect();
            FConnected = false;
            Fire(OnDisconnect);
            ClearBuffers();
        }
        return ready;
    }

    // Drops the connection and frees the socket; nothing when not connected.
    void Disconnect()
    {
        if (!FConnected)
            return;
        Fire(OnDisconnecting);
        FClientSocket->Disconnect();
        FConnected = false;
        Fire(OnDisconnect);
        ClearBuffers();
        if (FBuffer)
            FBuffer->SetSocket(nullptr);
        FClientSocket.reset();
    }

    [[nodiscard]] const std::string& Host() const { return FHost; }
    void SetHost(const std::string& value) { FHost = value; }
    [[nodiscard]] uint16_t Port() const { return FPort; }
    void SetPort(uint16_t value) { FPort = value; }
    [[nodiscard]] uint32_t ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(uint32_t value) { FReadTimeout = value; }
    [[nodiscard]] bool Connected() const { return FConnected; }
    [[nodiscard]] TPZQClientError LastError() const { return FLastError; }
    [[nodiscard]] TPZQSocketBuffer* Buffer() const { return FBuffer.get(); }
    [[nodiscard]] TPZQSocketBuffer* ReadBuffer() const { return FReadBuffer.get(); }
    [[nodiscard]] TSocketT* ClientSocket() const { return FClientSocket.get(); }
    [[nodiscard]] const std::string& Address() const { return FAddress; }
    void SetAddress(const std::string& value) { FAddress = value; }
    [[nodiscard]] void* Data() const { return FData; }
    void SetData(void* value) { FData = value; }
    [[nodiscard]] uint32_t IdleTime() const { return FIdleTime; }

    TClientEvent OnConnecting;
    TClientEvent OnConnect;
    TClientEvent OnReady;
    TClientEvent OnBeforeRead;
    TClientEvent OnAfterRead;
    TClientEvent OnDisconnecting;
    TClientEvent OnDisconnect;
    TClientErrorEvent OnError;
    TClientReadEvent OnRead;

protected:
    // A fresh socket aimed at Host and Port, bound to the send buffer.
    void NewSocket()
    {
        if (FBuffer)
            FBuffer->SetSocket(nullptr);
        FClientSocket.reset();
        FIdleTime = 0;
        FClientSocket = std::make_unique<TSocketT>();
        FClientSocket->SetRemoteHost(FHost);
        FClientSocket->SetRemotePort(std::to_string(FPort));
        FClientSocket->SetBlockMode(bmBlocking);
        if (FBuffer)
            FBuffer->SetSocket(FClientSocket.get());
    }

    bool DoConnect()
    {
        try
        {
            FConnected = false;
            FLastError = ceNone;
            Fire(OnConnecting);
            FClientSocket->Open();
            if (FClientSocket->Connected())
            {
                FConnected = true;
                Fire(OnConnect);
                Fire(OnReady);
                return true;
            }
            if (OnError)
            {
                FLastError = ceConnect;
                OnError(Self(), FClientSocket.get(), FLastError);
            }
            ConnectFailed();
            return false;
        }
        catch (...)
        {
            return false;
        }
    }

    // For the destructors: the owner's handlers may already be gone, so no event fires.
    void DisconnectQuietly()
    {
        OnDisconnecting = nullptr;
        OnDisconnect = nullptr;
        Disconnect();
    }

    virtual void ConnectFailed() {}
    virtual void ReadyToRead() {}

    void ClearBuffers()
    {
        if (FBuffer)
            FBuffer->Clear();
        if (FReadBuffer)
            FReadBuffer->Clear();
    }

    void Fire(const TClientEvent& event)
    {
        if (event)
            event(Self(), FClientSocket.get());
    }

    TSelf* Self() { return static_cast<TSelf*>(this); }

    // Declared before the buffers: the send buffer points at it and goes first.
    std::unique_ptr<TSocketT> FClientSocket;
    int FHeaderSizePos;
    bool FAsync; // kept for the owner; the client always works on the caller's thread
    uint16_t FPort = 0;
    std::string FHost;
    std::string FAddress;
    bool FConnected = false;
    TPZQClientError FLastError = ceNone;
    uint32_t FReadTimeout = 30000;
    uint32_t FIdleTime = 0;
    std::unique_ptr<TPZQSocketBuffer> FBuffer;
    std::unique_ptr<TPZQSocketBuffer> FReadBuffer;
    void* FData = nullptr;
    TThreadPriority FThreadPriority;
};

} // namespace zuv
