/*
 * Wraps the POSIX socket calls in objects that are configured first and opened later. Open creates
 * the handle; a client then connects, or binds when it has no remote end, while a server binds and
 * listens, and Accept fills a client object from a new handle. Setters of address, type or mode
 * close the socket when the value changes, so the new value counts from the next Open. Failures
 * mostly pass through CheckResult, which raises OnError and keeps errno for the caller. TSocketSet
 * polls many raw handles at once, and TWakeSocket makes itself readable by sending to its own
 * address.
 */
#include "zuvserver/foundation/PZQSockets.h"

#include "zuvserver/foundation/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zuv {

namespace {

// pfUnspec leaves the switch instead of returning, so a value outside the enum also ends as
// AF_UNSPEC.
int AddressFamily(TSocketDomain domain)
{
    switch (domain)
    {
    case pfUnix:
        return AF_UNIX;
    case pfInet:
        return AF_INET;
    case pfInet6:
        return AF_INET6;
    case pfUnspec:
        break;
    }
    return AF_UNSPEC;
}

// call must return -1 and set errno on failure, and it must be repeatable from the start. That
// holds for recv and send, which report EINTR only when nothing was transferred.
template <typename F> auto RetryOnSignal(F call)
{
    for (;;)
    {
        auto rc = call();
        if (rc != -1 || errno != EINTR)
            return rc;
    }
}

// A blocking connect. One that a signal interrupts is not undone: the handshake goes
// on, so its end is waited for and its outcome taken (a second connect would only
// answer that one is in progress).
int ConnectBlocking(int handle, const sockaddr_in& address)
{
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    pollfd pfd{handle, POLLOUT, 0};
    if (RetryOnSignal([&] { return ::poll(&pfd, 1, -1); }) == -1)
        return -1;
    // The socket turns writable whether the handshake succeeded or failed; SO_ERROR tells which.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) == -1)
        return -1;
    if (error == 0)
        return 0;
    // SO_ERROR gives the failure as a value, so it is put where CheckResult and OnError look for
    // it.
    errno = error;
    return -1;
}

// Folds every negative timeout into the -1 that poll takes as no limit.
int PollTimeout(int timeOut) { return timeOut < 0 ? -1 : timeOut; }

} // namespace

// ---- TBaseSocket ------------------------------------------------------------------

TBaseSocket::TBaseSocket() = default;

TBaseSocket::~TBaseSocket()
{
    // Handlers go first, so closing during destruction does not call into an owner that may be
    // going away itself.
    ClearBaseEvents();
    TBaseSocket::Close();
}

void TBaseSocket::ClearBaseEvents()
{
    OnCreateHandle = nullptr;
    OnDestroyHandle = nullptr;
    OnError = nullptr;
}

// The handler may make calls that change errno, so it is put back for callers that tell errors
// apart, such as GatherFromSocket. Results other than -1 pass through without a report.
int TBaseSocket::CheckResult(int rc)
{
    if (rc == -1)
    {
        const int saved = errno;
        HandleError();
        errno = saved;
    }
    return rc;
}

// A socket that is already open keeps its handle, but the non-blocking flag is applied and
// OnCreateHandle is called again.
void TBaseSocket::Open()
{
    if (!FActive)
    {
        // SOCK_CLOEXEC marks the handle in the same step that creates it, so a program started by
        // another thread in between cannot inherit it.
        const int handle = ::socket(AddressFamily(FDomain), static_cast<int>(FSockType) | SOCK_CLOEXEC, FProtocol);
        FSocket = CheckResult(handle);
        FActive = handle != INVALID_SOCKET_HANDLE;
    }
    if (FActive && FBlockMode == bmNonBlocking)
    {
        const int handle = FSocket;
        // The present flags are read first so that O_NONBLOCK is added to them rather than
        // replacing them. A failed read goes to CheckResult as -1.
        const int flags = ::fcntl(handle, F_GETFL);
        CheckResult(flags == -1 ? -1 : ::fcntl(handle, F_SETFL, flags | O_NONBLOCK));
    }
    NotifyCreateHandle();
}

void TBaseSocket::Close()
{
    if (!FActive)
        return;
    // Swapped out before the close: once closed, the number may be given to a new socket, and a
    // thread that loads FSocket after this point finds the invalid handle instead.
    const int handle = FSocket.exchange(INVALID_SOCKET_HANDLE);
    // Wakes a thread that still waits on this handle in poll, recv or accept.
    (void)::shutdown(handle, SHUT_RDWR);
    CheckResult(::close(handle));
    // Cleared even when close reported an error, because the handle has already left FSocket.
    FActive = false;
    NotifyDestroyHandle();
}

// Ends waits on the handle without closing it, so the number stays reserved and the later Close
// still releases it.
void TBaseSocket::Interrupt()
{
    const int handle = FSocket.load();
    if (handle != INVALID_SOCKET_HANDLE)
        (void)::shutdown(handle, SHUT_RDWR);
}

// Overwrites FSocket, so an earlier handle must be closed before; Accept does that. The
// non-blocking flag is set here because on Linux an accepted handle does not inherit it from the
// listener.
void TBaseSocket::AttachHandle(TSocket handle)
{
    FSocket = handle;
    FActive = true;
    if (FBlockMode == bmNonBlocking)
    {
        const int flags = ::fcntl(handle, F_GETFL);
        CheckResult(flags == -1 ? -1 : ::fcntl(handle, F_SETFL, flags | O_NONBLOCK));
    }
}

void TBaseSocket::NotifyCreateHandle()
{
    if (FActive && OnCreateHandle)
        OnCreateHandle(this);
}

void TBaseSocket::NotifyDestroyHandle()
{
    if (OnDestroyHandle)
        OnDestroyHandle(this);
}

int TBaseSocket::PeekBuf(void* buf, int bufSize)
{
    const int handle = FSocket;
    return CheckResult(
        static_cast<int>(RetryOnSignal([&] { return ::recv(handle, buf, static_cast<size_t>(bufSize), MSG_PEEK); })));
}

int TBaseSocket::ReceiveBuf(void* buf, int bufSize, int flags)
{
    const int handle = FSocket;
    // Streams must not get MSG_TRUNC: on Linux TCP it makes recv discard the data instead of
    // copying it.
    if (FSockType != stDgram)
        return CheckResult(
            static_cast<int>(RetryOnSignal([&] { return ::recv(handle, buf, static_cast<size_t>(bufSize), flags); })));
    // With MSG_TRUNC recv returns the datagram's full length: 1500 bytes arriving for a 512-byte
    // buffer give 1500, which becomes EMSGSIZE below.
    const auto rc = RetryOnSignal([&] { return ::recv(handle, buf, static_cast<size_t>(bufSize), flags | MSG_TRUNC); });
    if (rc > bufSize)
    {
        errno = EMSGSIZE;
        return CheckResult(-1);
    }
    return CheckResult(static_cast<int>(rc));
}

// Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which ends the process by
// default. A stream may take fewer bytes than asked; the count returned says how many.
int TBaseSocket::SendBuf(const void* buf, int bufSize, int flags)
{
    const int handle = FSocket;
    return CheckResult(static_cast<int>(
        RetryOnSignal([&] { return ::send(handle, buf, static_cast<size_t>(bufSize), flags | MSG_NOSIGNAL); })));
}

// 2500 ms becomes 2 s and 500000 µs. With 0 the system applies no timeout.
bool TBaseSocket::SetSendTimeout(int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return CheckResult(::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv)) == 0;
}

bool TBaseSocket::SetSendBufferSize(int bytes)
{
    return CheckResult(::setsockopt(FSocket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes)) == 0;
}

bool TBaseSocket::Select(bool* readReady, bool* writeReady, bool* exceptFlag, int timeOut)
{
    if (!FActive)
        return false;
    pollfd pfd{};
    pfd.fd = FSocket;
    pfd.events = static_cast<short>((readReady ? POLLIN : 0) | (writeReady ? POLLOUT : 0) | (exceptFlag ? POLLPRI : 0));
    // A timeout, a signal and a poll error all give false and leave the caller's flags unwritten.
    // The poll is not repeated after a signal, so a wait can end early.
    if (::poll(&pfd, 1, PollTimeout(timeOut)) <= 0 || (pfd.revents & POLLNVAL))
        return false;
    bool ready = false;
    // A socket with an error or a closed peer counts as readable and writable, as with select.
    if (readReady)
        ready |= *readReady = (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (writeReady)
        ready |= *writeReady = (pfd.revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    if (exceptFlag)
        ready |= *exceptFlag = (pfd.revents & POLLPRI) != 0;
    return ready;
}

// Does not wait. POLLRDHUP shows that the peer has finished sending even while its last bytes are
// still unread. Without a handle the answer is false, since poll skips a negative descriptor.
bool TBaseSocket::PeerClosed() const
{
    pollfd pfd{FSocket, POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int TBaseSocket::HandleError()
{
    const int error = errno;
    if (OnError)
        OnError(this, error);
    return error;
}

void TBaseSocket::SetActive(bool value)
{
    if (value)
        Open();
    else
        Close();
}

// Setting the value already in force returns early and so keeps an open connection; the setters
// below follow the same pattern.
void TBaseSocket::SetBlockMode(TSocketBlockMode value)
{
    if (value == FBlockMode)
        return;
    Close();
    FBlockMode = value;
}

void TBaseSocket::SetDomain(TSocketDomain value)
{
    if (value == FDomain)
        return;
    Close();
    FDomain = value;
}

void TBaseSocket::SetProtocol(uint16_t value)
{
    if (value == FProtocol)
        return;
    Close();
    FProtocol = value;
}

void TBaseSocket::SetSockType(TSocketType value)
{
    if (value == FSockType)
        return;
    Close();
    FSockType = value;
}

// ---- TIpSocket --------------------------------------------------------------------

TIpSocket::TIpSocket() { FDomain = pfInet; }

sockaddr_in TIpSocket::GetSocketAddr(const TSocketHost& host, const TSocketPort& port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // inet_addr already yields network byte order, so only the port needs htons. A bad port throws
    // std::invalid_argument from here through Bind or Open to their caller.
    addr.sin_addr.s_addr = ::inet_addr(LookupHostAddr(host).c_str());
    addr.sin_port = htons(LookupPort(port));
    return addr;
}

TSocketHost TIpSocket::LookupHostAddr(const TSocketHost& hn)
{
    if (hn.empty())
        return "0.0.0.0";
    // Text that begins with a digit is taken as an address and never looked up as a name; if a
    // part is above 255 the result is empty.
    if (std::isdigit(static_cast<unsigned char>(hn[0])))
        return ::inet_addr(hn.c_str()) != INADDR_NONE ? hn : TSocketHost();
    addrinfo hints{};
    // Restricts the results to IPv4, which the copy into a sockaddr_in below depends on.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hn.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return {};
    // Takes the first result, and copies it because freeaddrinfo releases the list.
    sockaddr_in addr{};
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    ::freeaddrinfo(found);
    return HostToStr(addr.sin_addr.s_addr);
}

uint16_t TIpSocket::LookupPort(const TSocketPort& sn)
{
    // Port 0 lets the system pick a free port when binding.
    if (sn.empty())
        return 0;
    servent entry{};
    servent* found = nullptr;
    // Storage for the entry's strings; the _r call uses it in place of static memory shared
    // between threads.
    char work[1024];
    // Service names are tried before numbers, so "http" gives 80 where the services database lists
    // it. s_port is in network byte order.
    if (::getservbyname_r(sn.c_str(), nullptr, &entry, work, sizeof work, &found) == 0 && found != nullptr)
        return ntohs(static_cast<uint16_t>(found->s_port));
    // A port is a whole number; a value that would wrap into another port is refused too.
    if (sn.size() > 5 || !std::all_of(sn.begin(), sn.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(sn) > 65535)
        throw std::invalid_argument("'" + sn + "' is not a valid port");
    // "65535" gets here. "99999" passes the length test but fails on its value, and "-1" fails the
    // digit test. The length test also keeps stoul from overflowing.
    return static_cast<uint16_t>(std::stoul(sn));
}

uint32_t TIpSocket::HostStrToAddr(const TSocketHost& host) { return ::inet_addr(host.c_str()); }

TSocketHost TIpSocket::HostToStr(uint32_t addr) { return IPv4ToStr(addr); }

TSocketHost TIpSocket::LocalHostName()
{
    // Zero-filled and one byte longer than the length passed on, so the name stays terminated even
    // when it is cut.
    char name[257] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

TSocketHost TIpSocket::LocalHostAddr() { return LookupHostAddr(LocalHostName()); }

bool TIpSocket::Bind()
{
    if (!FActive)
        return false;
    const sockaddr_in addr = GetSocketAddr(FLocalHost, FLocalPort);
    if (CheckResult(::bind(FSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) != 0)
        return false;
    // Needed when port 0 was asked for: only now is the chosen port known.
    ReadLocalAddr();
    return true;
}

void TIpSocket::ReadLocalAddr()
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    FLocalAddr = addr;
    // Replaces the configured host and port by those in force. After a bind to "0" that got 40312,
    // FLocalPort is "40312", and a later Bind asks for that port again.
    FLocalHost = HostToStr(addr.sin_addr.s_addr);
    FLocalPort = std::to_string(ntohs(addr.sin_port));
}

int TIpSocket::ReceiveFrom(void* buf, int bufSize, sockaddr_in& fromAddr, socklen_t& len, int flags)
{
    const int handle = FSocket;
    // Tells recvfrom the room in fromAddr, so whatever the caller had in len does not matter.
    len = sizeof fromAddr;
    const int truncFlag = FSockType == stDgram ? MSG_TRUNC : 0;
    const auto rc = RetryOnSignal([&] {
        return ::recvfrom(handle, buf, static_cast<size_t>(bufSize), flags | truncFlag,
                          reinterpret_cast<sockaddr*>(&fromAddr), &len);
    });
    // rc can exceed bufSize only for datagrams, where MSG_TRUNC makes it the full length; a cut
    // packet is reported as an error.
    if (rc > bufSize)
    {
        errno = EMSGSIZE;
        return CheckResult(-1);
    }
    return CheckResult(static_cast<int>(rc));
}

int TIpSocket::SendTo(const void* buf, int bufSize, const sockaddr_in& toAddr, int flags)
{
    const int handle = FSocket;
    return CheckResult(static_cast<int>(RetryOnSignal([&] {
        return ::sendto(handle, buf, static_cast<size_t>(bufSize), flags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&toAddr), sizeof toAddr);
    })));
}

void TIpSocket::SetLocalHost(const TSocketHost& value)
{
    if (value == FLocalHost)
        return;
    Close();
    FLocalHost = value;
}

void TIpSocket::SetLocalPort(const TSocketPort& value)
{
    // Compares with the port in force, not the one first asked for: after a bind to "0", setting
    // "0" again counts as a change and closes the socket.
    if (value == FLocalPort)
        return;
    Close();
    FLocalPort = value;
}

void TIpSocket::SetRemoteHost(const TSocketHost& value)
{
    if (value == FRemoteHost)
        return;
    Close();
    FRemoteHost = value;
}

void TIpSocket::SetRemotePort(const TSocketPort& value)
{
    if (value == FRemotePort)
        return;
    Close();
    FRemotePort = value;
}

// ---- TCustomIpClient --------------------------------------------------------------

TCustomIpClient::TCustomIpClient() = default;

TCustomIpClient::~TCustomIpClient()
{
    // Cleared ahead of the Close below, so destroying a connected client raises no OnDisconnect.
    // Closing has to happen here, as the base destructor runs only TBaseSocket::Close, which knows
    // nothing of FConnected.
    OnConnect = nullptr;
    OnDisconnect = nullptr;
    ClearBaseEvents();
    TCustomIpClient::Close();
}

void TCustomIpClient::Open()
{
    TBaseSocket::Open();
    if (!FActive || FConnected)
        return;
    // With no remote end the client is just a bound socket; TWakeSocket gets its port this way.
    if (FRemoteHost.empty() || FRemotePort.empty())
    {
        Bind();
        return;
    }
    FRemoteAddr = GetSocketAddr(FRemoteHost, FRemotePort);
    // A failed connect leaves the handle open with FConnected false, so the next Open tries to
    // connect on it again.
    if (CheckResult(ConnectBlocking(FSocket, FRemoteAddr)) != 0)
        return;
    FConnected = true;
    // State and local address are filled in before the handler runs, so OnConnect can read both.
    ReadLocalAddr();
    NotifyConnect();
}

void TCustomIpClient::Close()
{
    if (FConnected)
    {
        CheckResult(::shutdown(FSocket, SHUT_RDWR));
        // Cleared before the handler runs, so an OnDisconnect that calls Close again is not
        // notified a second time.
        FConnected = false;
        NotifyDisconnect();
    }
    TBaseSocket::Close();
}

void TCustomIpClient::NotifyConnect()
{
    if (OnConnect)
        OnConnect(this);
}

void TCustomIpClient::NotifyDisconnect()
{
    if (OnDisconnect)
        OnDisconnect(this);
}

TUdpSocket::TUdpSocket()
{
    FSockType = stDgram;
    FProtocol = IPPROTO_UDP;
}

// The loopback address keeps the socket reachable from this machine only, and port "0" avoids
// clashes between several instances.
TWakeSocket::TWakeSocket()
{
    SetLocalHost("127.0.0.1");
    SetLocalPort("0");
    Open();
}

// The port stays 0 until ReadLocalAddr has run after a successful bind, so this is how a caller
// learns whether the constructor worked.
bool TWakeSocket::Bound() const
{
    return LocalAddr().sin_port != 0;
}

// The datagram waits in the socket's own queue and makes it readable for a thread that polls it.
// Its value is irrelevant, as Drain looks at no byte.
void TWakeSocket::Ring()
{
    if (!Active())
        return;
    const uint8_t byte = 0;
    SendTo(&byte, 1, LocalAddr());
}

void TWakeSocket::Drain()
{
    uint8_t bytes[16];
    bool readable = true;
    // The zero timeout ends the loop once the queue is empty. Several rings before a drain thus
    // merge into one wake-up.
    while (Select(&readable, nullptr, nullptr, 0) && readable)
        ReceiveBuf(bytes, sizeof(bytes));
}

// ---- TCustomTcpServer -------------------------------------------------------------

TCustomTcpServer::TCustomTcpServer() = default;

TCustomTcpServer::~TCustomTcpServer()
{
    OnAccept = nullptr;
    OnListening = nullptr;
    ClearBaseEvents();
    TCustomTcpServer::Close();
}

void TCustomTcpServer::Open()
{
    TBaseSocket::Open();
    if (!FActive)
        return;
    // A restarted server must get its port back while old connections linger in TIME_WAIT.
    const int on = 1;
    // Must come before Bind, which is where the option takes effect.
    CheckResult(::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    // When Bind fails the server stays active without listening, so FListening and not FActive
    // tells whether connections can come in.
    if (Bind())
        Listen(SOMAXCONN);
}

// Repeated calls do nothing but return the current state, so OnListening is raised once for each
// successful start.
bool TCustomTcpServer::Listen(int backlog)
{
    if (FActive && !FListening)
    {
        FListening = CheckResult(::listen(FSocket, backlog)) == 0;
        if (FListening && OnListening)
            OnListening(this);
    }
    return FListening;
}

void TCustomTcpServer::Close()
{
    FListening = false;
    TBaseSocket::Close();
}

bool TCustomTcpServer::Accept(std::unique_ptr<TCustomIpClient>& clientSocket)
{
    if (!clientSocket)
    {
        // The new client is handed over only after success, so a null pointer stays null on
        // failure. A client passed in is reused.
        auto created = std::make_unique<TTcpClient>();
        if (!Accept(*created))
            return false;
        clientSocket = std::move(created);
        return true;
    }
    return Accept(*clientSocket);
}

bool TCustomTcpServer::Accept(TCustomIpClient& clientSocket)
{
    const int listener = FSocket;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int handle = CheckResult(RetryOnSignal(
        [&] { return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC); }));
    // Nothing was accepted, and clientSocket with any connection it holds is left alone.
    if (handle == INVALID_SOCKET_HANDLE)
        return false;
    try
    {
        // Ends the client's previous connection first, since AttachHandle would overwrite its
        // handle.
        clientSocket.Close();
        clientSocket.FDomain = FDomain;
        clientSocket.FSockType = FSockType;
        clientSocket.FProtocol = FProtocol;
        clientSocket.FBlockMode = FBlockMode;
        // Comes after the copy of FBlockMode, which AttachHandle reads to decide on the
        // non-blocking flag.
        clientSocket.AttachHandle(handle);
        clientSocket.FConnected = true;
        clientSocket.FRemoteAddr = peer;
        clientSocket.FRemoteHost = HostToStr(peer.sin_addr.s_addr);
        clientSocket.FRemotePort = std::to_string(ntohs(peer.sin_port));
        clientSocket.ReadLocalAddr();
        NotifyAccept(&clientSocket);
    }
    catch (...)
    {
        // An exception before AttachHandle leaves the new handle without an owner, so it is closed
        // here; once attached it belongs to clientSocket.
        if (clientSocket.Handle() != handle)
            ::close(handle);
        return false;
    }
    return true;
}

void TCustomTcpServer::NotifyAccept(TCustomIpClient* clientSocket)
{
    if (OnAccept)
        OnAccept(this, clientSocket);
}

void TCustomTcpServer::SetBlockMode(TSocketBlockMode value)
{
    if (value == FServerBlockMode)
        return;
    Close();
    FServerBlockMode = value;
    // TBaseSocket::Open applies this field to the listener and Accept copies it to each client, so
    // the mode covers both.
    FBlockMode = value;
}

// ---- TSocketSet -------------------------------------------------------------------

TSocketSet::TSocketSet(uint32_t maxSockets) { ReadFds.reserve(std::min<uint32_t>(maxSockets, 4096)); }

// Duplicates are kept, so a handle added twice must be removed twice. A Select already waiting
// works on its own copy and sees the handle from its next call on.
void TSocketSet::AddSocket(TSocket socket)
{
    std::lock_guard lock(cs);
    ReadFds.push_back(socket);
}

void TSocketSet::RemoveSocket(TSocket socket, int idx)
{
    if (idx != 0)
        return;
    std::lock_guard lock(cs);
    const auto it = std::find(ReadFds.begin(), ReadFds.end(), socket);
    if (it != ReadFds.end())
        ReadFds.erase(it);
}

// Writes fds outside the lock, so Select and SocketReady belong on one thread; adding and removing
// may happen on others.
bool TSocketSet::Select(int timeOut, int& socketsReady, int idx)
{
    socketsReady = 0;
    fds.clear();
    if (idx != 0)
        return false;
    try
    {
        // Polls a copy, so that cs is not held during the wait and AddSocket and RemoveSocket are
        // not blocked by it.
        std::vector<pollfd> polled;
        {
            std::lock_guard lock(cs);
            polled.reserve(ReadFds.size());
            for (const TSocket s : ReadFds)
                polled.push_back(pollfd{s, POLLIN | POLLRDHUP, 0});
        }
        // Returns at once whatever the timeout, so a caller that loops over an empty set has to
        // pause by itself.
        if (polled.empty())
            return false;
        if (::poll(polled.data(), polled.size(), PollTimeout(timeOut)) <= 0)
            return false;
        // A handle closed without being removed reports POLLNVAL: hand it on as ready
        // so that its owner reads, fails and drops it instead of it lingering for ever.
        for (const pollfd& p : polled)
            if (p.revents & (POLLIN | POLLPRI | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
                fds.push_back(p.fd);
        // SocketReady uses a binary search, which needs this order.
        std::sort(fds.begin(), fds.end());
        socketsReady = static_cast<int>(fds.size());
        return socketsReady > 0;
    }
    catch (...)
    {
        // Running out of memory is treated as a round with nothing ready; the registered handles
        // are untouched.
        fds.clear();
        return false;
    }
}

// Answers for the last Select only; a handle that became ready since then is not seen.
bool TSocketSet::SocketReady(TSocket socket, int idx) const
{
    return idx == 0 && std::binary_search(fds.begin(), fds.end(), socket);
}

// Counts the registered handles, duplicates included, not the ready ones.
size_t TSocketSet::Count(int idx) const
{
    if (idx != 0)
        return 0;
    std::lock_guard lock(cs);
    return ReadFds.size();
}

bool IsValidIPv4Address(const std::string& text) { return ::inet_addr(text.c_str()) != INADDR_NONE; }

} // namespace zuv
