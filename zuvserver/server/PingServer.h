#pragma once

#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/platform/Thread.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zuv {

class TZUVServers;
class TPZQBuffer;

inline constexpr int16_t PingMessageId = 255;
inline constexpr int16_t PongMessageId = 256;

// Answers the managers' UDP ping (message 255) with a pong (256) that carries the
// ping's server id back, so they can tell that the host runs.
class TPingServerThread : public TThread
{
public:
    // Binds at once and starts the thread.
    TPingServerThread(const std::string& localAddress, uint16_t port, TZUVServers& servers);
    ~TPingServerThread() override;

    // The bound port; 0 when the socket could not be bound.
    [[nodiscard]] uint16_t BoundPort() const;

protected:
    void Execute() override;

private:
    void WriteHeader(TPZQBuffer& buffer, int16_t messageId, const std::string& serverId);
    void Log(const std::string& msg, int level = 1);

    std::unique_ptr<TUdpSocket> FUDPServer;
    TZUVServers& FServers;
};

} // namespace zuv
