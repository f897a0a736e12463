#pragma once

#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/server/CredentialsCipher.h"
#include "zuvserver/server/IPXHeader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zuv::test
{

// Who the simulated player is and how its game program speaks.
struct TPlayerOptions
{
    std::string host = "127.0.0.1";
    // The address the relay's socket is bound on, which its acknowledgement names
    // ("0.0.0.0" when it listens on every address); empty: host.
    std::string relayBoundAddress;
    uint16_t tcpPort = 0;
    std::string networkId = "room1";
    std::string user; // empty: the name that players' programs send
    std::string password;
    std::string name = "Alice";
    std::string country = "DE";
    int userId = 1;
    std::string game = "DOOM";
    int os = 2;
    bool audioChat = false;
    int32_t codec = 0;
    int32_t codecQuality = 0;
    int32_t gameServerId = 0;
    int16_t maxNodes = 4;
    // src.network of the sync datagram: 0 DOSBox, 1 IPXWrapper, 129 native DOS, 149 native Win9x.
    uint32_t clientKind = 0;
    // The node a native client announces.
    TIPXNode nativeNode{};
    TCredentialsKeys keys = DefaultCredentialsKeys();
};

// One framed message from the server.
struct TServerMessage
{
    int16_t msgId = 0;
    int64_t clientId = 0;
    std::vector<uint8_t> payload;
};

// A game client as the server sees it: the client protocol over TCP (client type,
// encrypted credentials, pings) and the IPX tunnel over UDP (synchronisation and
// raw IPX datagrams). Every wait is bounded.
class TPlayerSimulator
{
public:
    explicit TPlayerSimulator(TPlayerOptions options);
    ~TPlayerSimulator();

    bool Connect();
    // Sends message 104 and returns the answer's id (100, 300) or 0 when none came.
    int16_t SendClientType(uint8_t type = 0x24);
    // Sends message 103 and returns the answer's id (200, 201) or 0.
    int16_t Login();
    // Connect, client type and login in one; true when the login was accepted.
    bool ConnectAndLogin();
    // Sends the synchronisation datagram and waits for the relay's acknowledgement.
    bool Synchronize(int timeoutMs = 2000);
    // Sends a ping and waits for its answer.
    bool Ping();
    // Everything up to a synchronised member of its network.
    bool Join();

    // One IPX datagram from this player's node to dest with the payload.
    bool SendIPX(const TIPXNode& dest, const std::vector<uint8_t>& payload);
    bool Broadcast(const std::vector<uint8_t>& payload);
    // The next datagram that arrives on the player's UDP socket.
    std::optional<std::vector<uint8_t>> ReceiveDatagram(int timeoutMs);
    // The payload of the next IPX datagram (after its 30-byte header).
    std::optional<std::vector<uint8_t>> ReceiveIPX(int timeoutMs);
    // The next framed message on the TCP connection.
    std::optional<TServerMessage> ReadMessage(int timeoutMs);
    // Raw bytes on the TCP connection (malformed packets).
    bool SendRawTcp(const std::vector<uint8_t>& bytes);
    // Raw datagram to the relay from the player's UDP socket.
    bool SendRawUdp(const std::vector<uint8_t>& bytes);
    // A framed packet with any id and client id (the CRC right).
    bool SendFramed(int16_t msgId, int64_t clientId, const std::vector<uint8_t>& payload);
    // True when the server closed the TCP connection within the time.
    bool WaitClosed(int timeoutMs);
    void Close();
    // Closes only the TCP connection: the server drops the player while its UDP socket
    // still receives.
    void CloseTcp();

    // The synchronisation datagram as the game client sends it.
    [[nodiscard]] std::vector<uint8_t> SyncDatagram() const;
    // The relay's acknowledgement of SyncDatagram, byte for byte as the game client expects it.
    [[nodiscard]] std::vector<uint8_t> ExpectedAcknowledgement() const;
    // The IPX datagram SendIPX would send.
    [[nodiscard]] std::vector<uint8_t> IPXDatagram(const TIPXNode& dest,
                                                   const std::vector<uint8_t>& payload) const;
    // The credentials text of message 103.
    [[nodiscard]] std::string CredentialsText() const;

    [[nodiscard]] const TIPXNode& Node() const { return FNode; }
    [[nodiscard]] int64_t ClientId() const { return FClientId; }
    [[nodiscard]] uint16_t RelayPort() const { return FRelayPort; }
    [[nodiscard]] const std::string& Welcome() const { return FWelcome; }
    [[nodiscard]] uint16_t UdpPort() const;
    [[nodiscard]] uint16_t TcpLocalPort() const;
    [[nodiscard]] const std::vector<uint8_t>& PublicAddress() const { return FPublicAddress; }
    [[nodiscard]] const TIPXNode& RelayNode() const { return FRelayNode; }
    // The UDP socket the player synchronised from, connected to the relay port (load
    // generators send and receive on it themselves); null before Synchronize.
    [[nodiscard]] TUdpSocket* UdpSocket() { return FUdp.get(); }
    // Set the relay port by hand (a player that never logged in).
    void SetRelayPort(uint16_t port) { FRelayPort = port; }
    // The audio chat message (400) seen while waiting for other messages.
    std::optional<TServerMessage> audioChat;
    TPlayerOptions options;

private:
    bool OpenUdp();

    std::unique_ptr<TTcpClient> FTcp;
    std::unique_ptr<TUdpSocket> FUdp;
    std::unique_ptr<TPZQSocketBuffer> FSend;
    std::unique_ptr<TPZQSocketBuffer> FRead;
    int64_t FClientId = 0;
    uint16_t FRelayPort = 0;
    std::vector<uint8_t> FPublicAddress; // 4 address bytes and the TCP port, as reply 200 gave them
    std::string FWelcome;
    TIPXNode FNode{};
    TIPXNode FRelayNode{};
};

} // namespace zuv::test
