#pragma once

#include "xqjserver/common/EndpointKey.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/PacketCipher.h"
#include "xqjserver/common/PacketFormat.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace xqj
{

// A datagram the server sends: 11-byte header (tag, packet id, type/flags) and payload. It
// owns its bytes; the send path gives it its id, generation and tag, then encrypts it.
class OutgoingPacket
{
public:
    // Size 11 + payload length, but at least 13; packet id 0, type 0, flag 0x80 when unencrypted.
    OutgoingPacket(size_t payloadLength, bool unencrypted);
    virtual ~OutgoingPacket();
    OutgoingPacket& operator=(const OutgoingPacket&) = delete;

    // ACK, ACK_LOW or PONG for a client: the answered id as payload.
    [[nodiscard]] static std::unique_ptr<OutgoingPacket> makeAnswer(PacketType type, uint16_t answeredID,
                                                                    uint16_t clientID, bool unencrypted);
    // The ACK for a connection without client id yet: never unencrypted, since that connection
    // has no fake MAC to tag it with.
    [[nodiscard]] static std::unique_ptr<OutgoingPacket> makeEndpointAck(uint16_t answeredID,
                                                                         const EndpointKey& endpoint);
    // A PING for a client: two zero payload bytes.
    [[nodiscard]] static std::unique_ptr<OutgoingPacket> makePing(uint16_t clientID, bool unencrypted);
    // A datagram finished elsewhere (numbered, encrypted), as it stands; at least a header long.
    // Its client id, endpoint and generation are not known: 0.
    [[nodiscard]] static std::unique_ptr<OutgoingPacket> fromDatagram(const uint8_t* data, size_t size);

    [[nodiscard]] uint16_t getPacketID() const;
    void setPacketID(uint16_t id);
    [[nodiscard]] uint32_t getGeneration() const { return m_Generation; }
    void setGeneration(uint32_t generation) { m_Generation = generation; }
    [[nodiscard]] uint8_t getType() const { return m_Data[SERVER_TYPE_OFFSET] & PACKET_TYPE_MASK; }
    // Replaces the low 4 bits and keeps the flags.
    void setType(uint8_t type);
    [[nodiscard]] uint8_t getFlags() const { return m_Data[SERVER_TYPE_OFFSET] & PACKET_FLAG_MASK; }
    [[nodiscard]] bool isUnencrypted() const { return (getFlags() & PACKET_FLAG_UNENCRYPTED) != 0; }
    [[nodiscard]] bool hasFragmentFlag() const { return (getFlags() & PACKET_FLAG_FRAGMENT) != 0; }
    [[nodiscard]] bool isCompressed() const { return (getFlags() & PACKET_FLAG_COMPRESSED) != 0; }
    [[nodiscard]] uint16_t getClientID() const { return m_ClientID; }
    void setClientID(uint16_t id) { m_ClientID = id; }
    [[nodiscard]] int32_t getSocketID() const { return m_SocketID; }
    void setSocketID(int32_t id) { m_SocketID = id; }
    [[nodiscard]] const EndpointKey& getEndpoint() const { return m_Endpoint; }
    void setEndpoint(const EndpointKey& endpoint) { m_Endpoint = endpoint; }
    [[nodiscard]] PacketState getState() const { return m_State; }
    [[nodiscard]] const uint8_t* getData() const { return m_Data.data(); }
    [[nodiscard]] uint32_t getPacketSize() const { return static_cast<uint32_t>(m_Data.size()); }
    // The bytes its buffer holds, which may be more than its size.
    [[nodiscard]] size_t getHeldBytes() const { return m_Data.capacity(); }

    // Copies 8 bytes into the tag field (the fake MAC of an unencrypted packet).
    void setTag(const uint8_t* tag);
    [[nodiscard]] bool needsSplitting() const { return getPacketSize() > PACKET_MTU; }
    // Clears 0x40 and drops the last byte when 0x40 is set: for a client that reads no trailer.
    void stripVoiceTrailer();

    // EAX over bytes 11 to the end with bytes 8-10 as associated data, tag into bytes 0-7;
    // READABLE to ENCRYPTED. Without a key: the default key and nonce.
    void encrypt(const PacketKeyNonce& keyNonce);
    void encrypt() { encrypt(defaultPacketKeyNonce()); }

protected:
    OutgoingPacket(const OutgoingPacket& other) = default;
    [[nodiscard]] uint8_t* data() { return m_Data.data(); }
    [[nodiscard]] uint8_t* payload() { return m_Data.data() + SERVER_HEADER_SIZE; }
    [[nodiscard]] const uint8_t* payload() const { return m_Data.data() + SERVER_HEADER_SIZE; }
    [[nodiscard]] size_t payloadSize() const { return m_Data.size() - SERVER_HEADER_SIZE; }
    void setFlag(uint8_t flag, bool on);
    void setPayload(const uint8_t* data, size_t size);
    // A new payload for a packet numbered and encrypted but never sent, in a buffer of its exact
    // size, readable again: the caller encrypts it under its id once more.
    void replacePayload(const uint8_t* data, size_t size);

private:
    std::vector<uint8_t> m_Data;
    uint32_t m_Generation = 0;
    PacketState m_State = PacketState::READABLE;
    int32_t m_SocketID = 0;
    EndpointKey m_Endpoint;
    uint16_t m_ClientID = 0;
};

} // namespace xqj
