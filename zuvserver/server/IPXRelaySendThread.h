#pragma once

#include "zuvserver/foundation/DatagramBatch.h"
#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/platform/Thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zuv
{

// One of the relay's sending threads. The receiving thread routes each datagram and
// hands the copies to the sending thread of its sender, so that the sending, which
// costs the most, runs on several cores while every sender's datagrams still leave in
// the order they came.
class TIPXRelaySendThread : public TThread
{
public:
    explicit TIPXRelaySendThread(TUdpSocket& socket) : FSocket(socket) {}
    ~TIPXRelaySendThread() override;

    // Takes the datagrams of list to send them after those handed before; list is left
    // empty. Waits while the thread is far behind, as a full socket would. Called under
    // the relay's route lock, by one thread at a time.
    void Hand(TDatagramSendList& list);
    // True when everything handed so far has been sent.
    [[nodiscard]] bool Idle() const { return FSent.load() == FHanded.load(); }
    // How many datagrams were handed so far: a ticket for WaitSent.
    [[nodiscard]] uint64_t Handed() const { return FHanded.load(); }
    // Waits until the datagrams handed up to ticket have gone out (or the thread ended).
    void WaitSent(uint64_t ticket);
    // Ends the thread; what was not sent yet is dropped.
    void Finish();

protected:
    void Execute() override;

private:
    TUdpSocket& FSocket;
    std::mutex FLock;                  // guards FPending, FFinished and the changes of FHanded and FSent
    std::condition_variable FWork;     // FPending has datagrams, or the thread is to end
    std::condition_variable FProgress; // FSent grew, or the thread ended
    TDatagramSendList FPending;
    TDatagramSendList FSending; // the thread's own
    bool FEnded = false;
    std::atomic<uint64_t> FHanded{0};
    std::atomic<uint64_t> FSent{0}; // sent or refused by the system
};

} // namespace zuv
