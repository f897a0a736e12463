#pragma once

#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/platform/Thread.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zuv {

class TZUVServers;
class TPZQSocketBuffer;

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

    struct TAnswer
    {
        std::string Pong;    // framed; empty: the datagram is no ping and gets no answer
        bool Logged = false; // the ping was logged, so the pong's sending is logged too
    };
    // The host's answer to one received datagram from the given sender; the server's
    // thread sends what this gives.
    [[nodiscard]] static TAnswer Answer(TZUVServers& servers, const uint8_t* datagram, size_t size,
                                        const sockaddr_in& from);

protected:
    void Execute() override;

private:
    static void Log(TZUVServers& servers, const std::string& msg, int level = 1);

    std::unique_ptr<TUdpSocket> FUDPServer;
    // Made with the server, not on its thread: the buffer belongs to the object.
    std::unique_ptr<TPZQSocketBuffer> FReadBuffer;
    TZUVServers& FServers;
};

} // namespace zuv
