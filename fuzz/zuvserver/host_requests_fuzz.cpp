// The host's own listeners as a manager reaches them: the UDP ping and the framed TCP
// requests of the admin server, sent over loopback to a real host whose game servers
// are scripted fakes (so an added server binds no port).

#include "fuzz/FuzzTarget.h"
#include "fuzz/zuvserver/FuzzHost.h"
#include "zuvserver/server/AdminServer.h"
#include "zuvserver/server/PingServer.h"
#include "zuvserver/foundation/crc32.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace zuv;
using test::THostFixture;

THostFixture& Host() { return fuzz::FuzzHost(); }

// Header, body and CRC trailer, with the length field set; or the bytes as they are.
std::string Frame(int16_t id, const std::string& body, bool raw)
{
    return raw ? body : fuzz::FramePacket(id, body);
}

// True when fd turned readable within timeoutMs. The fuzzer's own timer signal can
// interrupt the wait: that is no time-out, so the wait goes on for the time left.
bool WaitReadable(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n >= 0 || errno != EINTR)
            return n == 1;
    }
}

// A blocking TCP connection to the admin server, or -1.
int ConnectAdmin()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(Host().AdminPort);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        return fd;
    // Interrupted by a signal, the connection is still being made.
    if (errno == EINTR)
    {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        while (poll(&p, 1, 5000) < 0 && errno == EINTR)
        {
        }
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 && (p.revents & POLLOUT))
            return fd;
        errno = error;
    }
    std::fprintf(stderr, "connect to the admin server: %s\n", std::strerror(errno));
    close(fd);
    return -1;
}

void Ping(FuzzInput& in, bool raw)
{
    const std::string serverId = in.ShortText();
    const std::string packet = Frame(PingMessageId, raw ? in.Rest() : serverId + '\0' + in.Rest(), raw);
    TUdpSocket sock;
    sock.SetRemoteHost("127.0.0.1");
    sock.SetRemotePort(std::to_string(Host().PingPort));
    sock.SetActive(true);
    (void)sock.SendBuf(packet.data(), static_cast<int>(packet.size()));
    if (raw || packet.size() > 1024)
        return;
    // A well-framed ping gets its pong with the id up to the first NUL.
    FuzzCheck(WaitReadable(sock.Handle(), 5000), "a framed ping is answered");
    TPZQSocketBuffer pong(nullptr, 2, 1024);
    const int n = pong.ReadFromSocket(&sock, 1024, true);
    FuzzCheck(n >= PZQPacketHeaderSize && pong.CRCPassed(), "the pong is framed");
    pong.SetSize(static_cast<uint16_t>(n - PZQCRCSize));
    FuzzCheck(pong.ReadHeader().MessageId == PongMessageId, "the pong's id");
    FuzzCheck(pong.ReadAnsiString() == serverId.substr(0, serverId.find('\0')), "the pong carries the id back");
}

void Admin(FuzzInput& in, bool raw)
{
    static const int16_t ids[] = {arStartServer, arStopServer, arDeleteServer, arUpdateServer,
                                  arAddServer,   arServerStatus, arLogSettings, 0};
    const uint8_t choice = in.Byte();
    int16_t id = ids[choice % 8];
    if (id == 0)
        id = static_cast<int16_t>(in.UInt16());
    // Mostly a right password, so that the requests' own fields are reached.
    static const char* passwords[] = {THostFixture::LocalPassword, THostFixture::RemotePassword, nullptr};
    const char* password = passwords[(choice >> 3) % 3];
    std::string body = password ? std::string(password) + '\0' : in.ShortText();
    if (id == arLogSettings && password)
    {
        // An empty log path: the log stays in the host's own folder, whatever the input.
        std::string serverId = in.ShortText();
        std::erase(serverId, '\0');
        body += serverId + '\0' + '\0' + static_cast<char>(in.Byte());
    }
    else
        body += in.Rest();
    std::string packet = Frame(id, body, raw);
    // Unframed bytes that make a log settings request would move the log wherever their path says.
    if (raw && packet.size() >= 2 && GetLE16(reinterpret_cast<const uint8_t*>(packet.data())) == arLogSettings)
        packet[0] = 0;

    const int fd = ConnectAdmin();
    FuzzCheck(fd >= 0, "the admin server accepts");
    (void)send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    // Answered, or dropped, but never left hanging.
    char reply[2048];
    for (;;)
    {
        FuzzCheck(WaitReadable(fd, 20000), "the admin server answers or closes");
        if (recv(fd, reply, sizeof reply, 0) <= 0)
            break;
    }
    close(fd);
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    if (mode & 1)
        Ping(in, (mode & 2) != 0);
    else
        Admin(in, (mode & 2) != 0);
}
