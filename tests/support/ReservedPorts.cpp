#include "tests/support/ReservedPorts.h"

#include "zuvserver/foundation/PZQSockets.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace zuv::test
{

namespace
{

// The claim on a port: a socket bound to an abstract name, which the system frees with
// the process however it ends. False when another process (or this one) holds it.
bool Claim(uint16_t port, int& fd)
{
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "zuv-test-port-" + std::to_string(port);
    std::memcpy(address.sun_path + 1, name.data(), name.size()); // sun_path[0] == 0: abstract
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0)
        return true;
    ::close(fd);
    fd = -1;
    return false;
}

bool Bindable(uint16_t port, bool udp)
{
    std::unique_ptr<TIpSocket> s;
    if (udp)
        s = std::make_unique<TUdpSocket>();
    else
        s = std::make_unique<TTcpServer>();
    s->SetLocalHost("127.0.0.1");
    s->SetLocalPort(std::to_string(port));
    s->SetActive(true);
    const bool bound = s->Active() && ntohs(s->LocalAddr().sin_port) == port;
    s->SetActive(false);
    return bound;
}

} // namespace

uint16_t ReservedPort()
{
    static std::mutex lock; // guards pick and the claims
    static std::mt19937 pick(std::random_device{}());
    static std::vector<int> claims; // held until the process ends
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
        range >> low;
    const int first = std::max(1024, low - 10000);
    if (first >= low)
        return 0;
    std::lock_guard hold(lock);
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(first, low - 1)(pick));
        int fd = -1;
        if (!Claim(port, fd))
            continue;
        if (Bindable(port, false) && Bindable(port, true))
        {
            claims.push_back(fd);
            return port;
        }
        ::close(fd);
    }
    return 0;
}

} // namespace zuv::test
