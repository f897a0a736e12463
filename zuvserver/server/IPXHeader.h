#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zuv
{

// An IPX node: 6 bytes. A node that carries an IPv4 endpoint holds the address and
// then the port, both in network byte order.
using TIPXNode = std::array<uint8_t, 6>;

struct TIPXTransport
{
    uint32_t network = 0;
    TIPXNode addr{};
    uint16_t socket = 0;
};

// The 30-byte IPX header; every multi-byte field is big-endian on the wire.
struct TIPXHeader
{
    uint16_t checkSum = 0;
    uint16_t length = 0;
    uint8_t transControl = 0;
    uint8_t pType = 0;
    TIPXTransport dest;
    TIPXTransport src;
};

inline constexpr size_t IPXHeaderSize = 30;
// Largest datagram the relay takes or sends.
inline constexpr size_t IPXMaxPacketSize = 1424;
// The synchronisation datagram is addressed to this network and socket.
inline constexpr uint32_t IPXSyncNetwork = 9999;
inline constexpr uint16_t IPXSyncSocket = 2;

// Reads a header from the first 30 bytes; false when fewer are given.
[[nodiscard]] bool ReadIPXHeader(const uint8_t* data, size_t size, TIPXHeader& header);
// Writes the 30 header bytes to out.
void WriteIPXHeader(const TIPXHeader& header, uint8_t* out);

// A node whose first four bytes are 0xFF addresses every member of the network.
[[nodiscard]] inline bool IsBroadcastNode(const TIPXNode& node)
{
    return node[0] == 0xFF && node[1] == 0xFF && node[2] == 0xFF && node[3] == 0xFF;
}

// The node made of an IPv4 address and a UDP port given in host byte order.
[[nodiscard]] TIPXNode MakeIPv4Node(uint32_t hostOrderAddress, uint16_t hostOrderPort);

// The relay's answer to a synchronisation datagram: a bare header from the relay's node
// (network 1) to the player's node (network 0), both on the synchronisation socket. The
// game client checks every field.
[[nodiscard]] std::array<uint8_t, IPXHeaderSize> MakeSyncAcknowledgement(const TIPXNode& playerNode,
                                                                         const TIPXNode& relayNode);

// Offsets of the header fields that the relay reads straight from a datagram.
inline constexpr size_t IPXDestNodeOffset = 10;
inline constexpr size_t IPXSrcNodeOffset = 22;

} // namespace zuv
