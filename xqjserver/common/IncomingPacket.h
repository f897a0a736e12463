#pragma once

#include "xqjserver/common/EndpointKey.h"
#include "xqjserver/common/MappedAllocator.h"
#include "xqjserver/common/PacketCipher.h"
#include "xqjserver/common/PacketFormat.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xqj
{

class SocketData;
class Connection;

enum class PacketState
{
    ENCRYPTED, // as received
    READABLE,  // decrypted, or built inside the server
};

// One datagram from a voice client, or a command the transport builds for the dispatcher.
// It owns its bytes. Every accessor reads only bytes the packet holds: header fields read 0 on
// a datagram shorter than the header, and voice fields are read only after the well-formedness
// check passed (a consistency check otherwise).
class IncomingPacket
{
public:
    static constexpr size_t SOCKET_ADDRESS_SIZE = 128;
    // Reassembled commands are dropped above this uncompressed size, single ones emptied above
    // the smaller one.
    static constexpr uint32_t MAX_REASSEMBLED_COMMAND_SIZE = 1048576;
    static constexpr uint32_t MAX_SINGLE_COMMAND_SIZE = 262144;

    // A receive buffer of the given capacity: ENCRYPTED, size 0 until completeReceive, sender
    // IPv4 0.0.0.0 port 0, no connection, generation -1.
    IncomingPacket(size_t capacity, int32_t socketID, std::shared_ptr<SocketData> socket);
    IncomingPacket(const IncomingPacket&) = delete;
    IncomingPacket& operator=(const IncomingPacket&) = delete;
    ~IncomingPacket();

    // A packet with exactly these bytes, as received (ENCRYPTED).
    [[nodiscard]] static std::unique_ptr<IncomingPacket>
    fromBytes(const uint8_t* data, size_t size, int32_t socketID, const EndpointKey& endpoint);
    // One frame of a local voice packet for the decoder: READABLE, a VOICE datagram with packet
    // and client id 0, no flags, the voice packet id and codec, then the data unchanged.
    [[nodiscard]] static std::unique_ptr<IncomingPacket>
    makeLocalVoice(const uint8_t* voice, size_t length, uint16_t voicePacketID, uint8_t codec);
    // A command the transport hands to the dispatcher ("dummy_connectionlost" and its kind): a
    // COMMAND with packet id 0, no flags, ENCRYPTED and generation -1 since it is never
    // decrypted, and marked internal.
    [[nodiscard]] static std::unique_ptr<IncomingPacket> makeInternalCommand(const std::string& text,
                                                                             int32_t socketID,
                                                                             const EndpointKey& endpoint,
                                                                             uint16_t clientID);
    // Joins the ordered fragments of one split command (first and last carry the fragment flag)
    // and decompresses the result when the first one is compressed. READABLE, with the first
    // fragment's header, generation and (for a COMMAND) connection. Null when the command is to
    // be dropped: empty list, a compressed size claim above the limit or not matching the joined
    // length, a block that does not decompress, or a result that is no valid command.
    [[nodiscard]] static std::unique_ptr<IncomingPacket>
    reassemble(std::vector<std::unique_ptr<IncomingPacket>> fragments);

    // A copy to hand voice on to the decoder: bytes, state, size, socket id, endpoint,
    // connection and generation; not the sender address nor the socket record.
    [[nodiscard]] std::unique_ptr<IncomingPacket> copy() const;

    // Receive side: the buffer to fill and its capacity, then the byte count and the sender's
    // socket address (its first 16 bytes become the endpoint key).
    [[nodiscard]] uint8_t* receiveBuffer() { return m_Data.data(); }
    [[nodiscard]] size_t receiveCapacity() const { return m_Data.size(); }
    // The arrival is taken as now until setArrivedAt.
    void completeReceive(size_t size, const void* senderAddress, size_t addressLength);
    // When the datagram arrived, on the library's clock (getTimeMs): the system's receive stamp,
    // which may lie well before the server got round to reading it. A packet built by the
    // library, or received without a stamp, arrived when it was made.
    [[nodiscard]] uint64_t getArrivedAt() const { return m_ArrivedAt; }
    void setArrivedAt(uint64_t arrivedAt) { m_ArrivedAt = arrivedAt & 0xFFFFFFFFu; }

    [[nodiscard]] PacketState getState() const { return m_State; }
    [[nodiscard]] const uint8_t* getData() const { return m_Data.data(); }
    [[nodiscard]] uint32_t getPacketSize() const { return m_Size; }
    [[nodiscard]] uint16_t getPacketID() const;
    [[nodiscard]] uint16_t getClientID() const;
    [[nodiscard]] uint8_t getType() const;
    [[nodiscard]] uint8_t getFlags() const;
    [[nodiscard]] bool isUnencrypted() const { return (getFlags() & PACKET_FLAG_UNENCRYPTED) != 0; }
    [[nodiscard]] bool hasFragmentFlag() const { return (getFlags() & PACKET_FLAG_FRAGMENT) != 0; }
    [[nodiscard]] bool isCompressed() const { return (getFlags() & PACKET_FLAG_COMPRESSED) != 0; }
    [[nodiscard]] int32_t getSocketID() const { return m_SocketID; }
    [[nodiscard]] const std::shared_ptr<SocketData>& getSocket() const { return m_Socket; }
    [[nodiscard]] const EndpointKey& getEndpoint() const { return m_Endpoint; }
    [[nodiscard]] const uint8_t* getSenderAddress() const { return m_SenderAddress.data(); }
    [[nodiscard]] int32_t getGenerationID() const { return m_generationID; }
    // Set once by the receive path; a second call is a consistency failure.
    void setGenerationID(int32_t generation);
    [[nodiscard]] Connection* getConnection() const { return m_Connection; }
    void setConnection(Connection* connection) { m_Connection = connection; }

    // Bytes 13 to the end.
    [[nodiscard]] std::string getCommandText() const;
    // The same, read in place: valid while the packet lives and is not changed.
    [[nodiscard]] std::string_view getCommandView() const;
    // Whether the command name, read as the dispatcher reads it (first token after blanks and
    // list separators, unescaped), starts with "dummy_": such names belong to the transport and
    // are dropped when a client sends them.
    [[nodiscard]] bool isDummyCommand() const;
    // Built by the transport itself, never received.
    [[nodiscard]] bool isInternalCommand() const { return m_Internal; }
    // The first piece of a split command too long to reassemble, which stands for it: the
    // dispatcher answers it with an error and runs nothing.
    void markTooLong() { m_TooLong = true; }
    [[nodiscard]] bool isTooLong() const { return m_TooLong; }
    // Whether the 8 tag bytes equal the value (the fake MAC of an unencrypted packet).
    [[nodiscard]] bool matchesTag(const uint8_t* tag) const;

    // Decrypts an ENCRYPTED packet in place with bytes 8-12 as associated data, then checks a
    // voice packet's form. False when the tag does not match (the payload is then undefined) or
    // the voice is malformed; the packet is to be dropped either way. A tag mismatch is a
    // result, never a cipher failure. Without a key: the default key and nonce.
    [[nodiscard]] bool decrypt(const PacketKeyNonce& keyNonce);
    [[nodiscard]] bool decrypt() { return decrypt(defaultPacketKeyNonce()); }

    // The well-formedness check of a VOICE or VOICE_WHISPER packet (decrypt runs it; the
    // receive path runs it on unencrypted voice). Only after it passed may the voice
    // accessors below be called.
    [[nodiscard]] bool checkVoice();
    [[nodiscard]] bool isCheckedVoice() const { return m_Voice.has_value(); }

    // Replaces a single compressed command's payload by its decompressed text; the header,
    // flag 0x40 included, stays as received. A block claiming more than 262,144 bytes, not
    // matching the payload length, or not decompressing leaves an empty text. No change when
    // the packet is not compressed. Called once: the flag stays, so a second call would take
    // the text for a block.
    void decompress();

    // Voice (after checkVoice).
    [[nodiscard]] uint16_t getVoicePacketID() const;
    [[nodiscard]] uint8_t getCodec() const;
    [[nodiscard]] uint8_t getCodecExtra() const;
    [[nodiscard]] uint8_t getNumberVoicePackets() const;
    // 255 without a trailer byte.
    [[nodiscard]] uint8_t getVoiceTrailerByte() const;
    [[nodiscard]] const uint8_t* getVoiceData() const;
    [[nodiscard]] size_t getVoiceDataSize() const;

    // Whisper (after checkVoice). Each accessor of one target form is a consistency failure on
    // a packet of the other form: callers test isChannelClientTarget first.
    [[nodiscard]] bool isChannelClientTarget() const;
    [[nodiscard]] uint8_t getWhisperChannelCount() const;
    [[nodiscard]] uint8_t getWhisperClientCount() const;
    void getWhisperChannelIDs(std::vector<uint64_t>& out) const;
    void getWhisperClientIDs(std::vector<uint16_t>& out) const;
    [[nodiscard]] uint8_t getWhisperTargetType() const;
    [[nodiscard]] uint8_t getWhisperTargetMode() const;
    [[nodiscard]] uint64_t getWhisperTargetID() const;
    // Everything before the voice frames; 0 when the packet is too short to say.
    [[nodiscard]] size_t getWhisperHeaderSize() const;
    [[nodiscard]] bool hasWhisperHeader() const;
    [[nodiscard]] const uint8_t* getWhisperVoiceData() const { return getVoiceData(); }
    [[nodiscard]] size_t getWhisperVoiceDataSize() const { return getVoiceDataSize(); }

private:
    IncomingPacket(MappedBytes data, PacketState state, int32_t socketID, const EndpointKey& endpoint);
    const VoiceLayout& voice() const;
    const VoiceLayout& whisper(bool listForm) const;
    void setPayload(const uint8_t* data, size_t size);

    PacketState m_State;
    // The datagram, longer than m_Size while it is a receive buffer; a reassembled command's
    // megabyte in a block of its own.
    MappedBytes m_Data;
    uint32_t m_Size = 0;
    std::array<uint8_t, SOCKET_ADDRESS_SIZE> m_SenderAddress{};
    std::shared_ptr<SocketData> m_Socket; // the socket it arrived on; replies and its connection use it
    Connection* m_Connection = nullptr;   // the handshake's connection, not owned
    int32_t m_SocketID = 0;
    EndpointKey m_Endpoint;
    int32_t m_generationID = -1;
    uint64_t m_ArrivedAt = 0; // getTimeMs
    bool m_Internal = false;
    bool m_TooLong = false;
    std::optional<VoiceLayout> m_Voice; // set once the voice check passed
};

// The size rules every received datagram must meet (a READABLE one may exceed PACKET_MTU).
[[nodiscard]] bool isValidPacket(const IncomingPacket& packet);

} // namespace xqj
