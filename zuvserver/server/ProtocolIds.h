#pragma once

#include <cstdint>

namespace zuv
{

class TPZQBuffer;

// Message ids of the client protocol between a player's game program and a game server.
inline constexpr int16_t MsgClientType = 104;      // player: client type byte
inline constexpr int16_t MsgSendCredentials = 100; // server: type accepted, send credentials
inline constexpr int16_t MsgServerFull = 300;      // server: no room
inline constexpr int16_t MsgCredentials = 103;     // player: network, credentials, options
inline constexpr int16_t MsgLoginAccepted = 200;   // server: relay port, address, welcome
inline constexpr int16_t MsgLoginRefused = 201;    // server: login refused
inline constexpr int16_t MsgPing = -1;             // both: ping and its answer
inline constexpr int16_t MsgAudioChat = 400;       // server: voice channel and port

// Framed packets: 12-byte header (id, total size, client id), payload, CRC-32 trailer.
inline constexpr int ProtocolHeaderSize = 12;
inline constexpr int ProtocolSizeFieldPos = 2;
inline constexpr int ProtocolBufferSize = 1024;

struct TProtocolHeader
{
    int16_t msgId = 0;
    uint16_t size = 0;
    int64_t clientId = 0;
};

// Writes the header at the buffer's position; the size field is left 0 for Send to fill.
void WriteProtocolHeader(TPZQBuffer& buffer, int16_t msgId, int64_t clientId);
// Reads the header from the buffer's position.
[[nodiscard]] TProtocolHeader ReadProtocolHeader(TPZQBuffer& buffer);
// Decodes a header from 12 raw bytes.
[[nodiscard]] TProtocolHeader DecodeProtocolHeader(const uint8_t* bytes);

} // namespace zuv
