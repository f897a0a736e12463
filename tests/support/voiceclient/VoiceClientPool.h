#pragma once

// A few threads that run many voice test clients without receive threads of their own
// (VoiceClient::Options::ownReceiveThread false), as a benchmark's house of clients: each
// thread waits for the sockets of its share of the clients and takes what arrives, so that
// the datagrams the server sends wake this machine about as rarely as remote clients would,
// and resends what is due every 20 ms.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace xqjtest
{

class VoiceClient;

class VoiceClientPool
{
public:
    explicit VoiceClientPool(size_t threads);
    // Stops and joins the threads; the clients may go after that.
    ~VoiceClientPool();
    VoiceClientPool(const VoiceClientPool&) = delete;
    VoiceClientPool& operator=(const VoiceClientPool&) = delete;

    // The client is run from now on, until the pool ends; it must outlive the pool.
    void add(VoiceClient& client);

private:
    struct Share
    {
        int readiness = -1;
        std::mutex lock; // guards clients
        std::vector<VoiceClient*> clients;
        std::thread thread;
    };

    void run(Share& share);

    std::vector<Share> m_Shares;
    std::atomic<size_t> m_Next{0};
    std::atomic<bool> m_Stop{false};
};

} // namespace xqjtest
