#pragma once

// The program's socket layer: thin classes over POSIX sockets, IPv4 only. This is
// the one place that talks to the operating system's network interface.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace zuv {

using TSocket = int;
constexpr TSocket INVALID_SOCKET_HANDLE = -1;

enum TSocketDomain
{
    pfUnspec = 0,
    pfUnix = 1,
    pfInet = 2,
    pfInet6 = 23,
};

enum TSocketType
{
    stStream = 1,
    stDgram = 2,
    stRaw = 3,
    stRdm = 4,
    stSeqPacket = 5,
};

enum TServerSocketBlockMode
{
    bmBlocking = 0,
    bmNonBlocking = 1,
};
using TSocketBlockMode = TServerSocketBlockMode;

using TSocketHost = std::string;
using TSocketPort = std::string;

class TBaseSocket;
class TCustomIpClient;

using TSocketNotifyEvent = std::function<void(TBaseSocket* sender)>;
using TSocketErrorEvent = std::function<void(TBaseSocket* sender, int socketError)>;
using TSocketAcceptEvent = std::function<void(TBaseSocket* sender, TCustomIpClient* clientSocket)>;

class ESocketError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A socket handle with its family, type and protocol. Closed (handle -1) until
// Open; every system call's failure passes through CheckResult and OnError.
// The handle may be closed from another thread to end a wait on it.
class TBaseSocket
{
public:
    TBaseSocket();
    virtual ~TBaseSocket();
    TBaseSocket(const TBaseSocket&) = delete;
    TBaseSocket& operator=(const TBaseSocket&) = delete;

    // Returns rc; a -1 result is reported through HandleError first.
    virtual int CheckResult(int rc);
    virtual void Open();
    virtual void Close();
    // Shuts the connection down in both directions without closing the handle: a
    // thread waiting on it wakes and sees end-of-file. Safe from any thread.
    void Interrupt();

    // Receive with MSG_PEEK: bytes copied, 0 when the peer closed, -1 on error.
    int PeekBuf(void* buf, int bufSize);
    // One receive or send call. A datagram longer than bufSize is not handed on
    // truncated: the receive fails with EMSGSIZE.
    int ReceiveBuf(void* buf, int bufSize, int flags = 0);
    int SendBuf(const void* buf, int bufSize, int flags = 0);
    // Waits on this socket for each condition whose flag is given, at most timeOut ms
    // (negative: no limit). "Exceptional" is urgent data, as with select.
    bool Select(bool* readReady, bool* writeReady, bool* exceptFlag, int timeOut);
    // True when a stream peer has shut down its sending side (no more bytes will come
    // after those already queued).
    [[nodiscard]] bool PeerClosed() const;
    // The thread's last socket error, passed to OnError.
    int HandleError();
    // Bounds how long one blocking send may wait for room (0: no limit), so that a
    // peer that never reads cannot hold the sending thread.
    bool SetSendTimeout(int ms);
    // Fixes the kernel's send buffer (SO_SNDBUF) instead of letting it grow with the
    // connection: bounds what a peer that does not read can leave queued.
    bool SetSendBufferSize(int bytes);

    [[nodiscard]] bool Active() const { return FActive.load(); }
    void SetActive(bool value);
    [[nodiscard]] TSocketBlockMode BlockMode() const { return FBlockMode; }
    virtual void SetBlockMode(TSocketBlockMode value);
    [[nodiscard]] TSocketDomain Domain() const { return FDomain; }
    void SetDomain(TSocketDomain value);
    [[nodiscard]] TSocket Handle() const { return FSocket.load(); }
    [[nodiscard]] uint16_t Protocol() const { return FProtocol; }
    void SetProtocol(uint16_t value);
    [[nodiscard]] TSocketType SockType() const { return FSockType; }
    void SetSockType(TSocketType value);

    TSocketNotifyEvent OnCreateHandle;
    TSocketNotifyEvent OnDestroyHandle;
    TSocketErrorEvent OnError;

protected:
    void NotifyCreateHandle();
    void NotifyDestroyHandle();
    // Destructors close without events: the owner's handlers may already be gone.
    void ClearBaseEvents();
    // Adopts an accepted handle.
    void AttachHandle(TSocket handle);

    std::atomic<bool> FActive{false};
    TSocketBlockMode FBlockMode = bmBlocking;
    TSocketDomain FDomain = pfUnspec;
    uint16_t FProtocol = 0;
    std::atomic<TSocket> FSocket{INVALID_SOCKET_HANDLE};
    TSocketType FSockType = stStream;
};

// An IPv4 socket with its local and remote host and port texts and addresses.
class TIpSocket : public TBaseSocket
{
public:
    TIpSocket();

    [[nodiscard]] sockaddr_in GetSocketAddr(const TSocketHost& host, const TSocketPort& port);
    // "0.0.0.0" for empty text; a dotted address as given when valid; else the first
    // IPv4 address of the host name; empty text when nothing fits.
    [[nodiscard]] static TSocketHost LookupHostAddr(const TSocketHost& hn);
    // 0 for empty text, then a service name, then a number 0..65535; anything else
    // raises std::invalid_argument.
    [[nodiscard]] static uint16_t LookupPort(const TSocketPort& sn);
    // Network byte order; all ones for text that is no address.
    [[nodiscard]] static uint32_t HostStrToAddr(const TSocketHost& host);
    [[nodiscard]] static TSocketHost HostToStr(uint32_t addr);
    [[nodiscard]] static TSocketHost LocalHostName();
    [[nodiscard]] static TSocketHost LocalHostAddr();

    // Binds an open socket to LocalHost:LocalPort and reads back what it got.
    bool Bind();
    // One datagram with its sender's address. Oversized datagrams fail with EMSGSIZE.
    int ReceiveFrom(void* buf, int bufSize, sockaddr_in& fromAddr, socklen_t& len, int flags = 0);
    int SendTo(const void* buf, int bufSize, const sockaddr_in& toAddr, int flags = 0);

    [[nodiscard]] const TSocketHost& LocalHost() const { return FLocalHost; }
    void SetLocalHost(const TSocketHost& value);
    [[nodiscard]] const TSocketPort& LocalPort() const { return FLocalPort; }
    void SetLocalPort(const TSocketPort& value);
    [[nodiscard]] const TSocketHost& RemoteHost() const { return FRemoteHost; }
    void SetRemoteHost(const TSocketHost& value);
    [[nodiscard]] const TSocketPort& RemotePort() const { return FRemotePort; }
    void SetRemotePort(const TSocketPort& value);
    [[nodiscard]] const sockaddr_in& LocalAddr() const { return FLocalAddr; }
    [[nodiscard]] const sockaddr_in& RemoteAddr() const { return FRemoteAddr; }

protected:
    void ReadLocalAddr();

    TSocketHost FLocalHost;
    TSocketPort FLocalPort;
    TSocketHost FRemoteHost;
    TSocketPort FRemotePort;
    sockaddr_in FLocalAddr{};
    sockaddr_in FRemoteAddr{};
};

// A client socket: connects when RemoteHost and RemotePort are set, else binds.
class TCustomIpClient : public TIpSocket
{
public:
    TCustomIpClient();
    ~TCustomIpClient() override;

    void Open() override;
    void Close() override;
    void Disconnect() { Close(); }

    [[nodiscard]] bool Connected() const { return FConnected.load(); }

    TSocketNotifyEvent OnConnect;
    TSocketNotifyEvent OnDisconnect;

protected:
    virtual void NotifyConnect();
    virtual void NotifyDisconnect();

    std::atomic<bool> FConnected{false};

    friend class TCustomTcpServer;
};

class TTcpClient : public TCustomIpClient
{
};

class TUdpSocket : public TCustomIpClient
{
public:
    TUdpSocket();
};

// A datagram socket on a free loopback port through which a thread waiting on a socket set
// is woken: Ring sends it one byte, Drain empties it. Bound() is false when no port could be
// had; the thread then wakes only on its own time-outs.
class TWakeSocket : public TUdpSocket
{
public:
    TWakeSocket();

    [[nodiscard]] bool Bound() const;
    void Ring();
    void Drain();
};

// A listening TCP socket (SO_REUSEADDR, never SO_REUSEPORT).
class TCustomTcpServer : public TIpSocket
{
public:
    TCustomTcpServer();
    ~TCustomTcpServer() override;

    void Open() override;
    void Close() override;
    bool Listen(int backlog);
    // Accepts one pending connection; creates a TTcpClient when clientSocket is empty.
    // On failure clientSocket is left alone.
    bool Accept(std::unique_ptr<TCustomIpClient>& clientSocket);
    bool Accept(TCustomIpClient& clientSocket);

    [[nodiscard]] bool Listening() const { return FListening.load(); }
    void SetBlockMode(TSocketBlockMode value) override;

    TSocketAcceptEvent OnAccept;
    TSocketNotifyEvent OnListening;

protected:
    virtual void NotifyAccept(TCustomIpClient* clientSocket);

    TServerSocketBlockMode FServerBlockMode = bmBlocking;
    std::atomic<bool> FListening{false};
};

class TTcpServer : public TCustomTcpServer
{
};

// Sockets that one thread waits on for readability while other threads add and
// remove them. One set holds any number of sockets (poll has no descriptor limit),
// so a set index other than 0 is never needed; the index arguments stay for callers.
class TSocketSet
{
public:
    explicit TSocketSet(uint32_t maxSockets);
    TSocketSet(const TSocketSet&) = delete;
    TSocketSet& operator=(const TSocketSet&) = delete;

    void AddSocket(TSocket socket);
    void RemoveSocket(TSocket socket, int idx = 0);
    // Waits until a socket of set idx is readable, has a pending connection or was
    // closed by the peer, at most timeOut ms (negative: no limit). False at once for
    // an empty set, on a time-out and on a failed wait.
    bool Select(int timeOut, int& socketsReady, int idx = 0);
    // Whether the socket was ready in the last Select on set idx.
    [[nodiscard]] bool SocketReady(TSocket socket, int idx = 0) const;

    [[nodiscard]] int NumSets() const { return 1; }
    [[nodiscard]] int CurrentSetIndex() const { return 0; }
    [[nodiscard]] size_t Count(int idx = 0) const;

private:
    mutable std::mutex cs;        // guards ReadFds
    std::vector<TSocket> ReadFds; // the sockets to wait on
    // Ready sockets of the last Select, sorted; touched only by the waiting thread.
    std::vector<TSocket> fds;
};

// Whether the text is a dotted IPv4 address the socket library accepts.
[[nodiscard]] bool IsValidIPv4Address(const std::string& text);

} // namespace zuv
