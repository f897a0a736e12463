#pragma once

#include "zuvserver/platform/Thread.h"
#include "zuvserver/server/IPXHeader.h"
#include "zuvserver/server/IPXNetwork.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zuv
{

// What a packet server needs of the relay server and the network it sits in.
class IIPXGameServerLink
{
public:
    virtual ~IIPXGameServerLink() = default;
    // The relay server is running.
    [[nodiscard]] virtual bool RelayActive() = 0;
    // The number of players in the network.
    [[nodiscard]] virtual int MemberCount() = 0;
    // Sends a packet the packet server built to the members its header names.
    virtual void SendIPXPacket(const TIPXHeader& header, const uint8_t* data, size_t size) = 0;
};

// Calls OnTicEvent every interval. The packet server's clock: tests replace it with
// one they step by hand.
class TIPXGameServerTicSource
{
public:
    virtual ~TIPXGameServerTicSource() = default;
    virtual void StartTicks(int intervalMs) = 0;
    std::function<void()> OnTicEvent;
};

using TIPXGameServerTicFactory = std::function<std::unique_ptr<TIPXGameServerTicSource>()>;

// The tick thread: waits the interval on its event and ticks at every time-out; the
// event is set only to end it.
class TIPXGameServerTicThread : public TThread, public TIPXGameServerTicSource
{
public:
    TIPXGameServerTicThread() = default;
    ~TIPXGameServerTicThread() override;
    void StartTicks(int intervalMs) override;

protected:
    void Execute() override;

private:
    TEvent FTicEvent{true, false};
    std::atomic<int> FTicInterval{-1};
};

// Base of the per-network game servers that take part in a game as one more node of
// its IPX network: a thread with a name, a log event, a node count and a tick thread.
// The relay hands it its network's datagrams (Init, ProcessPacket); the creator calls
// Start once the object is complete.
class TIPXGameServer : public TThread, public TIPXPacketServer
{
public:
    TIPXGameServer(std::unique_ptr<IIPXGameServerLink> link, int16_t maxNodes, std::string name,
                   TIPXGameServerTicFactory ticFactory = {});
    ~TIPXGameServer() override;

    // Receives every log line as "<name>: <msg>".
    std::function<void(const std::string&)> OnLog;

    [[nodiscard]] int16_t MaxNodes() const { return FMaxNodes; }
    [[nodiscard]] std::string Name() const;

protected:
    void Log(const std::string& msg);
    void SetName(std::string name);
    void SetTicHandler(std::function<void()> handler) { FTicHandler = std::move(handler); }
    void StartTimer(int interval);
    void StopTimer();

    const std::unique_ptr<IIPXGameServerLink> FLink;
    const int16_t FMaxNodes;

private:
    mutable std::mutex FNameLock; // guards FName: the relay thread logs while the server thread renames
    std::string FName;
    TIPXGameServerTicFactory FTicFactory;
    std::function<void()> FTicHandler;
    std::unique_ptr<TIPXGameServerTicSource> FTicThread;
};

} // namespace zuv
