#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zuv::test
{

// Hostile or broken peers of a TCP port on 127.0.0.1: connections that stay silent,
// send part of a packet and stop, or send a packet a byte at a time. Each socket is a
// plain one of its own, so the peers never wait for the server.
class TSlowPeers
{
public:
    explicit TSlowPeers(uint16_t port) : FPort(port) {}
    ~TSlowPeers();
    TSlowPeers(const TSlowPeers&) = delete;
    TSlowPeers& operator=(const TSlowPeers&) = delete;

    // Opens count connections; false when one could not connect.
    bool Open(int count);
    // Sends the bytes on every connection opened so far.
    void SendToAll(const std::vector<uint8_t>& bytes);
    // From now on sends the next byte of packet on every connection once every
    // intervalMs, until the packet has gone or the peers are destroyed.
    void Trickle(const std::vector<uint8_t>& packet, int intervalMs);
    // How many of the connections the server has closed by now.
    [[nodiscard]] int ClosedByServer() const;
    [[nodiscard]] int Count() const { return static_cast<int>(FSockets.size()); }

private:
    const uint16_t FPort;
    std::vector<int> FSockets;
    std::thread FTrickler;
    std::mutex FLock; // guards FStop
    std::condition_variable FStopped;
    bool FStop = false;
};

// Raises this process's limit of open files towards want (within the hard limit);
// gives the limit now in force.
int RaiseOpenFileLimit(int want);

} // namespace zuv::test
