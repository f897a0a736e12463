/*
 * Builds server datagrams in one buffer, edits them in place and encrypts them there. The
 * factories fill in type, payload and addressing; id, flags and payload must be settled while the
 * packet is READABLE. For an encrypted packet encrypt comes last: bytes 8 to 10, the id and the
 * type byte, are authenticated with the payload, so a later change to them would no longer match
 * the tag.
 */
#include "xqjserver/common/OutgoingPacket.h"

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/Log.h"

#include <tomcrypt.h>

#include <algorithm>
#include <cstring>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "OutPacket";
// The 11-byte header plus 2 payload bytes. A shorter payload is padded with zeros up to this, so
// payloadSize() can exceed the length asked for.
constexpr size_t kControlSize = 13;

} // namespace

OutgoingPacket::OutgoingPacket(size_t payloadLength, bool unencrypted)
    : m_Data(std::max(SERVER_HEADER_SIZE + payloadLength, kControlSize))
{
    if (unencrypted)
        m_Data[SERVER_TYPE_OFFSET] = PACKET_FLAG_UNENCRYPTED;
}

OutgoingPacket::~OutgoingPacket() = default;

std::unique_ptr<OutgoingPacket> OutgoingPacket::makeAnswer(PacketType type, uint16_t answeredID,
                                                           uint16_t clientID, bool unencrypted)
{
    XQJ_ASSERT(type == ACK || type == ACK_LOW || type == PONG, kChannel);
    auto packet = std::make_unique<OutgoingPacket>(2, unencrypted);
    packet->setType(type);
    putBE16(packet->payload(), answeredID);
    packet->setClientID(clientID);
    return packet;
}

std::unique_ptr<OutgoingPacket> OutgoingPacket::makeEndpointAck(uint16_t answeredID,
                                                                const EndpointKey& endpoint)
{
    auto packet = makeAnswer(ACK, answeredID, 0, false);
    packet->setEndpoint(endpoint);
    return packet;
}

std::unique_ptr<OutgoingPacket> OutgoingPacket::makePing(uint16_t clientID, bool unencrypted)
{
    auto packet = std::make_unique<OutgoingPacket>(2, unencrypted);
    packet->setType(PING);
    packet->setClientID(clientID);
    return packet;
}

std::unique_ptr<OutgoingPacket> OutgoingPacket::fromDatagram(const uint8_t* data, size_t size)
{
    XQJ_ASSERT(size >= SERVER_HEADER_SIZE, kChannel);
    auto packet = std::make_unique<OutgoingPacket>(0, false);
    // Replaces the 13-byte buffer whole, so an 11-byte datagram keeps its own size.
    packet->m_Data.assign(data, data + size);
    packet->m_State = PacketState::ENCRYPTED;
    return packet;
}

uint16_t OutgoingPacket::getPacketID() const
{
    return getBE16(m_Data.data() + 8);
}

void OutgoingPacket::setPacketID(uint16_t id)
{
    putBE16(m_Data.data() + 8, id);
}

void OutgoingPacket::setType(uint8_t type)
{
    uint8_t& typeByte = m_Data[SERVER_TYPE_OFFSET];
    // Type 2 set on a byte of 0x80 gives 0x82.
    typeByte = static_cast<uint8_t>((typeByte & PACKET_FLAG_MASK) | (type & PACKET_TYPE_MASK));
}

void OutgoingPacket::setFlag(uint8_t flag, bool on)
{
    uint8_t& typeByte = m_Data[SERVER_TYPE_OFFSET];
    typeByte = static_cast<uint8_t>(on ? (typeByte | flag) : (typeByte & ~flag));
}

// data must not point into this packet: the resize and the shrink may move the buffer before the
// copy.
void OutgoingPacket::setPayload(const uint8_t* data, size_t size)
{
    m_Data.resize(SERVER_HEADER_SIZE + size);
    // A text compressed to a fraction of its size gives the rest back: what waits in the send
    // queues is counted by its size, and must hold no more than that.
    if (m_Data.capacity() > m_Data.size())
        m_Data.shrink_to_fit();
    if (size > 0)
        std::memcpy(payload(), data, size);
}

void OutgoingPacket::replacePayload(const uint8_t* data, size_t size)
{
    // Filled before the swap, so data may point into the old payload. The header keeps its id and
    // flags; its old tag stays until encrypt writes a new one.
    std::vector<uint8_t> replaced(SERVER_HEADER_SIZE + size);
    std::copy_n(m_Data.begin(), SERVER_HEADER_SIZE, replaced.begin());
    std::copy_n(data, size, replaced.begin() + SERVER_HEADER_SIZE);
    m_Data.swap(replaced);
    m_State = PacketState::READABLE;
}

void OutgoingPacket::setTag(const uint8_t* tag)
{
    std::copy_n(tag, TAG_LENGTH, m_Data.begin());
}

void OutgoingPacket::stripVoiceTrailer()
{
    if (!(getFlags() & PACKET_FLAG_VOICE_TRAILER))
        return;
    // With the flag cleared, a second call returns early and takes no further byte.
    setFlag(PACKET_FLAG_VOICE_TRAILER, false);
    m_Data.pop_back();
}

void OutgoingPacket::encrypt(const PacketKeyNonce& keyNonce)
{
    using enum PacketState;
    XQJ_ASSERT(m_State == READABLE, kChannel);
    // An oversized packet is logged and still encrypted; whispers are exempt.
    if (getType() != VOICE_WHISPER && getPacketSize() > PACKET_MTU)
        logMessage(
            "Assertion \"m_DataSize <= PACKET_MTU\" failed; We tried to make a packet >= MTU, bad idea",
            LogLevel_CRITICAL, kChannel, 0);
    const int result = eaxEncryptPacket(keyNonce, m_Data.data(), m_Data.size(), SERVER_HEADER_SIZE);
    if (result != CRYPT_OK)
        logMessage("Received Error (1) " + std::to_string(result), LogLevel_CRITICAL, kChannel, 0);
    m_State = ENCRYPTED;
}

} // namespace xqj
