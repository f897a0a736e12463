#pragma once

#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/foundation/zuvtypes.h"
#include "zuvserver/server/IPXHeader.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv
{

class TPZQSocketBuffer;
class TZUVNetwork;

// Client type of a player's game program (message 104).
inline constexpr uint8_t PlayerSoftwareId = 0x24;

// One player's TCP connection to a game server and, once synchronised, its UDP
// endpoint and IPX node. The fields marked "membership" are written and read under
// the game server's membership lock (TZUVServer::MembershipLock).
class TZUVServerClient
{
public:
    TZUVServerClient(int64_t connectionId, std::unique_ptr<TCustomIpClient> client, uint64_t nowMs);
    ~TZUVServerClient();
    TZUVServerClient(const TZUVServerClient&) = delete;
    TZUVServerClient& operator=(const TZUVServerClient&) = delete;

    const int64_t id; // a counter, unique among the server's connections, never 0
    std::atomic<uint8_t> softwareId{0};
    std::unique_ptr<TCustomIpClient> tcpClient;
    uint64_t dtConnected; // ms of GetTickMs64
    std::atomic<uint64_t> lastPing;

    // From message 103 (membership).
    std::string networkId;
    int16_t maxNodes = 0;
    int32_t gameServerId = 0;
    TServerAudioChatOptions audioChatOptions{};
    std::atomic<int> UserID{0};
    std::string Country;
    bool loggedIn = false; // the last message 103 was accepted (membership)

    // Synchronisation (membership). relayPort is also read by the time-outs.
    std::atomic<uint16_t> relayPort{0};
    TZUVNetwork* networkPtr = nullptr;
    TIPXNode addr{};
    std::string hostAddr;
    sockaddr_in sockAddr{};
    bool synced = false;
    bool detached = false; // dropped: never synchronised again (membership)

    bool inSocketSet = false; // client thread only
    // The packet being gathered from the TCP connection as its bytes arrive (client
    // thread only): one slow connection never holds up the others.
    const std::unique_ptr<TPZQSocketBuffer> inBuffer;
    // A packet could not be sent whole: the stream is torn, nothing more goes out on it
    // and the client thread drops the connection.
    std::atomic<bool> sendFailed{false};

    // Frames and sends the packet in buffer on the TCP connection, and clears the buffer.
    // The client thread's answers and the relay thread's messages go one at a time, each
    // whole: two threads' bytes never interleave on the stream. False, with sendFailed
    // set, when the packet did not go out whole (the connection is then dropped).
    bool SendPacket(TPZQSocketBuffer& buffer);
    // Closes the TCP connection, after a send in progress has ended.
    void CloseConnection();

    // Remote address and port of the TCP connection as texts; empty without one.
    [[nodiscard]] std::string RemoteHost() const;
    [[nodiscard]] std::string RemotePort() const;

    // The player's display name: written by the client thread, read by every
    // thread's log lines.
    [[nodiscard]] std::string DisplayName() const;
    void SetDisplayName(const std::string& name);

private:
    std::mutex FSendLock;         // guards writes to tcpClient and its closing
    mutable std::mutex FNameLock; // guards FDisplayName
    std::string FDisplayName;
};

using TZUVServerClientPtr = std::shared_ptr<TZUVServerClient>;

// The player list of a game server. Records are shared: a thread that walks a
// snapshot keeps the records it holds alive after they left the list.
class TClients
{
public:
    TClients() = default;
    ~TClients();
    TClients(const TClients&) = delete;
    TClients& operator=(const TClients&) = delete;

    void Add(TZUVServerClientPtr client);
    // Closes the connection and takes the record out of the list.
    void Remove(const TZUVServerClient* client);
    [[nodiscard]] int Count() const;
    // The authenticated players: id above 0, a player's program, a connection, a user id.
    [[nodiscard]] int ZUVClientCount() const;
    // The records, first to last.
    [[nodiscard]] std::vector<TZUVServerClientPtr> Snapshot() const;

private:
    mutable std::recursive_mutex FLock; // guards FItems
    std::vector<TZUVServerClientPtr> FItems;
};

} // namespace zuv
