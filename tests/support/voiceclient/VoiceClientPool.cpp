/*
 * Spreads clients over worker threads, each with its own epoll set and client list. add() enters a
 * client in both: run() receives through the set and resends through the list. A shared stop flag
 * ends the loops.
 */
#include "VoiceClientPool.h"

#include "VoiceClient.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace xqjtest
{

namespace
{
constexpr int kResendCheckMs = 20;
}

VoiceClientPool::VoiceClientPool(size_t threads) : m_Shares(threads == 0 ? 1 : threads)
{
    for (Share& share : m_Shares)
    {
        share.readiness = ::epoll_create1(EPOLL_CLOEXEC);
        if (share.readiness < 0)
            throw std::runtime_error("epoll_create1");
    }
    // Threads start only once every epoll set exists: a throw above with a thread running would
    // destroy a joinable std::thread and terminate the process.
    for (Share& share : m_Shares)
        share.thread = std::thread([this, &share] { run(share); });
}

VoiceClientPool::~VoiceClientPool()
{
    m_Stop = true;
    for (Share& share : m_Shares)
    {
        share.thread.join();
        ::close(share.readiness);
    }
}

void VoiceClientPool::add(VoiceClient& client)
{
    // Round robin: with 3 shares, successive clients go to 0, 1, 2, 0.
    Share& share = m_Shares[m_Next++ % m_Shares.size()];
    {
        std::lock_guard lock(share.lock);
        share.clients.push_back(&client);
    }
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.ptr = &client;
    if (::epoll_ctl(share.readiness, EPOLL_CTL_ADD, client.socketDescriptor(), &entry) != 0)
        throw std::runtime_error("epoll_ctl");
}

void VoiceClientPool::run(Share& share)
{
    using Clock = std::chrono::steady_clock;
    auto nextResendCheck = Clock::now() + std::chrono::milliseconds(kResendCheckMs);
    std::vector<VoiceClient*> clients;
    epoll_event events[64];
    while (!m_Stop)
    {
        // The timeout lets an idle thread still notice m_Stop and resend.
        const int ready = ::epoll_wait(share.readiness, events, 64, kResendCheckMs);
        for (int i = 0; i < ready; ++i)
            static_cast<VoiceClient*>(events[i].data.ptr)->receiveAvailable();
        if (Clock::now() < nextResendCheck)
            continue;
        nextResendCheck = Clock::now() + std::chrono::milliseconds(kResendCheckMs);
        {
            std::lock_guard lock(share.lock);
            // Copied so that resendDue() runs without the lock and add() need not wait for it.
            clients = share.clients;
        }
        for (VoiceClient* client : clients)
            client->resendDue();
    }
}

} // namespace xqjtest
