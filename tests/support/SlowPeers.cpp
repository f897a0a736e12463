/*
 * Holds many loopback connections open to a server and feeds them bytes slowly or not at all, then
 * counts those the server has dropped. Open must finish before Trickle, whose thread walks
 * FSockets without guarding it against additions.
 */
#include "tests/support/SlowPeers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zuv::test
{

TSlowPeers::~TSlowPeers()
{
    {
        std::lock_guard lock(FLock);
        FStop = true;
    }
    // The thread is woken and joined before the sockets close, otherwise it could send on a
    // descriptor that is closed or reused.
    FStopped.notify_all();
    if (FTrickler.joinable())
        FTrickler.join();
    for (const int fd : FSockets)
        ::close(fd);
}

bool TSlowPeers::Open(int count)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(FPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        {
            ::close(fd);
            // Connections opened before the failure stay in FSockets and are closed by the
            // destructor.
            return false;
        }
        FSockets.push_back(fd);
    }
    return true;
}

void TSlowPeers::SendToAll(const std::vector<uint8_t>& bytes)
{
    // A connection the server has closed already fails its send: that is fine.
    for (const int fd : FSockets)
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void TSlowPeers::Trickle(const std::vector<uint8_t>& packet, int intervalMs)
{
    // Call this once per object, as assigning over a running thread ends the process. The packet
    // is copied, so the caller's may go away.
    FTrickler = std::thread(
        [this, packet, intervalMs]
        {
            std::unique_lock lock(FLock);
            for (size_t i = 0; i < packet.size() && !FStop; ++i)
            {
                SendToAll({packet[i]});
                FStopped.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return FStop; });
            }
        });
}

int TSlowPeers::ClosedByServer() const
{
    int closed = 0;
    for (const int fd : FSockets)
    {
        pollfd p{fd, POLLIN, 0};
        uint8_t byte = 0;
        // Peeking leaves unread bytes in place: 1 means data is waiting, 0 an orderly close, and a
        // negative result an error such as a reset.
        if (::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
            ++closed;
    }
    return closed;
}

int RaiseOpenFileLimit(int want)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < static_cast<rlim_t>(want))
    {
        // Only the soft limit moves: wanting 4096 under a hard limit of 1024 gives 1024. Reading
        // it back reports what is really in force.
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= static_cast<rlim_t>(want)
                             ? static_cast<rlim_t>(want)
                             : limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
        (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur > 1000000 ? 1000000 : static_cast<int>(limit.rlim_cur);
}

} // namespace zuv::test
