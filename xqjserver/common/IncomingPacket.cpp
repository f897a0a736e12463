/*
 * Carries one datagram from the receive buffer to the fields the rest of the server reads.
 * completeReceive fixes the size and sender, decrypt turns the packet READABLE and checks voice,
 * and then decompress unpacks a single command while reassemble joins a split one into a new
 * packet. The bytes start with an 8-byte tag, the packet id, the client id and a byte shared by
 * type and flags, 13 in total, with the payload behind them. Accessors go by m_Size rather than
 * the buffer's length, and voice accessors go through the layout stored by checkVoice, so that
 * check has to come first.
 */
#include "xqjserver/common/IncomingPacket.h"

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/QuickLZ.h"

#include <tomcrypt.h>

#include <algorithm>
#include <cstring>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "InPacket";
constexpr uint16_t kFamilyIPv4 = 2;

// The command name as the dispatcher's parameter parser sees it: blanks and list separators
// before it skipped, up to the next of them, escapes resolved.
std::string commandName(const uint8_t* text, size_t length)
{
    // The name is cut out before escapes are resolved, so a separator that an escape stands for
    // does not end it. " | dummy_a b" gives "dummy_a"; text of separators alone gives an empty
    // name, since start and stop both land on end.
    const auto isSeparator = [](uint8_t c) { return c == ' ' || c == '|'; };
    const uint8_t* end = text + length;
    const uint8_t* start = std::find_if_not(text, end, isSeparator);
    const uint8_t* stop = std::find_if(start, end, isSeparator);
    return unescapeString(std::string(reinterpret_cast<const char*>(start), stop - start));
}

} // namespace

// m_Size stays 0 here although m_Data already has its full capacity, so the header accessors
// return 0 until completeReceive reports how much was filled.
IncomingPacket::IncomingPacket(size_t capacity, int32_t socketID, std::shared_ptr<SocketData> socket)
    : m_State(PacketState::ENCRYPTED), m_Data(capacity), m_Socket(std::move(socket)), m_SocketID(socketID),
      m_ArrivedAt(getTimeMs())
{
    std::memcpy(m_SenderAddress.data(), &kFamilyIPv4, sizeof kFamilyIPv4);
}

// The size is taken from m_Data, since the parameter has been moved from by then. This relies on
// m_Data being declared before m_Size in the class, because members are initialised in that order.
IncomingPacket::IncomingPacket(MappedBytes data, PacketState state, int32_t socketID,
                               const EndpointKey& endpoint)
    : m_State(state), m_Data(std::move(data)), m_Size(static_cast<uint32_t>(m_Data.size())),
      m_SocketID(socketID), m_Endpoint(endpoint), m_ArrivedAt(getTimeMs())
{
    std::memcpy(m_SenderAddress.data(), &kFamilyIPv4, sizeof kFamilyIPv4);
}

IncomingPacket::~IncomingPacket() = default;

std::unique_ptr<IncomingPacket> IncomingPacket::fromBytes(const uint8_t* data, size_t size, int32_t socketID,
                                                          const EndpointKey& endpoint)
{
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<IncomingPacket>(
        new IncomingPacket(MappedBytes(data, data + size), PacketState::ENCRYPTED, socketID, endpoint));
}

std::unique_ptr<IncomingPacket> IncomingPacket::makeLocalVoice(const uint8_t* voice, size_t length,
                                                               uint16_t voicePacketID, uint8_t codec)
{
    // The 16 bytes are the 13-byte header, two for the voice packet id and one for the codec. A
    // 60-byte frame thus makes a 76-byte packet.
    MappedBytes data(16 + length);
    data[CLIENT_TYPE_OFFSET] = VOICE;
    putBE16(data.data() + 13, voicePacketID);
    data[15] = codec;
    std::copy_n(voice, length, data.begin() + 16);
    std::unique_ptr<IncomingPacket> packet(new IncomingPacket(std::move(data), PacketState::READABLE, 0, {}));
    // The decoder passes a codec it knows; anything else leaves a packet whose voice cannot be read.
    (void)packet->checkVoice();
    return packet;
}

std::unique_ptr<IncomingPacket> IncomingPacket::makeInternalCommand(const std::string& text, int32_t socketID,
                                                                    const EndpointKey& endpoint,
                                                                    uint16_t clientID)
{
    MappedBytes data(CLIENT_HEADER_SIZE + text.size());
    putBE16(data.data() + 10, clientID);
    data[CLIENT_TYPE_OFFSET] = COMMAND;
    std::copy(text.begin(), text.end(), data.begin() + CLIENT_HEADER_SIZE);
    std::unique_ptr<IncomingPacket> packet(
        new IncomingPacket(std::move(data), PacketState::ENCRYPTED, socketID, endpoint));
    // This mark is what tells the packet from one a client sent under the same name:
    // isDummyCommand looks at the text alone and is true for both.
    packet->m_Internal = true;
    return packet;
}

std::unique_ptr<IncomingPacket>
IncomingPacket::reassemble(std::vector<std::unique_ptr<IncomingPacket>> fragments)
{
    // The joined packet takes its header from the first fragment, so that one must hold all 13
    // bytes. Later fragments of 13 bytes or fewer are let through and add nothing.
    if (fragments.empty() || fragments.front()->getPacketSize() < CLIENT_HEADER_SIZE)
        return nullptr;
    // The reference stays good to the end of the function, because the fragments were passed by
    // value and are released on return.
    const IncomingPacket& first = *fragments.front();
    size_t joinedLength = 0;
    for (const auto& fragment : fragments)
        joinedLength += fragment->getPacketSize() > CLIENT_HEADER_SIZE
                            ? fragment->getPacketSize() - CLIENT_HEADER_SIZE
                            : 0;

    // One header is kept and the others are dropped: fragments of 500, 500 and 113 bytes carry 487
    // + 487 + 100 = 1074 payload bytes and make a joined packet of 1087.
    MappedBytes joined(CLIENT_HEADER_SIZE + joinedLength);
    std::copy_n(first.m_Data.begin(), CLIENT_HEADER_SIZE, joined.begin());
    auto at = joined.begin() + CLIENT_HEADER_SIZE;
    for (const auto& fragment : fragments)
        if (fragment->getPacketSize() > CLIENT_HEADER_SIZE)
            at = std::copy(fragment->m_Data.begin() + CLIENT_HEADER_SIZE,
                           fragment->m_Data.begin() + fragment->getPacketSize(), at);

    if (first.isCompressed())
    {
        const uint8_t* block = joined.data() + CLIENT_HEADER_SIZE;
        // The block's own header is read before anything is unpacked, so a claim above the limit
        // is turned down before memory is allocated for it.
        const auto header = qlzReadHeader(block, joinedLength);
        if (header && header->uncompressedSize > MAX_REASSEMBLED_COMMAND_SIZE)
        {
            logMessage("Command Packet size limit exceeded, discarding packet", LogLevel_WARNING, kChannel,
                       0);
            return nullptr;
        }
        if (!header || header->totalSize != joinedLength)
            return nullptr;
        // A buffer of exactly the claimed size: the claim and the joined length are independent.
        MappedBytes text(CLIENT_HEADER_SIZE + header->uncompressedSize);
        // The header keeps its flags, so isCompressed still holds for the result although its
        // payload is now text. Running decompress on it would take that text for a block.
        std::copy_n(joined.begin(), CLIENT_HEADER_SIZE, text.begin());
        if (qlzDecompress(block, joinedLength, text.data() + CLIENT_HEADER_SIZE, header->uncompressedSize) ==
            0)
            return nullptr;
        // This releases the bytes that block points to, so block must not be used from here on.
        joined = std::move(text);
    }

    std::unique_ptr<IncomingPacket> packet(
        new IncomingPacket(std::move(joined), PacketState::READABLE, first.m_SocketID, first.m_Endpoint));
    packet->m_generationID = first.m_generationID;
    // For other types the connection stays null. The arrival time is not taken over either: it is
    // the moment of joining.
    if (first.getType() == COMMAND)
        packet->m_Connection = first.m_Connection;
    // A run of empty fragments, or a compressed command shorter than any block, is no command.
    if (!isValidPacket(*packet))
        return nullptr;
    return packet;
}

std::unique_ptr<IncomingPacket> IncomingPacket::copy() const
{
    // Just the m_Size bytes in use are copied, so a copy made from a large receive buffer has no
    // spare capacity. The voice layout can be copied along because it locates the data by offsets
    // from the start of the packet, not by pointers.
    std::unique_ptr<IncomingPacket> packet(new IncomingPacket(
        MappedBytes(m_Data.begin(), m_Data.begin() + m_Size), m_State, m_SocketID, m_Endpoint));
    packet->m_Connection = m_Connection;
    packet->m_generationID = m_generationID;
    packet->m_ArrivedAt = m_ArrivedAt;
    packet->m_Internal = m_Internal;
    packet->m_TooLong = m_TooLong;
    packet->m_Voice = m_Voice;
    return packet;
}

void IncomingPacket::completeReceive(size_t size, const void* senderAddress, size_t addressLength)
{
    XQJ_ASSERT(size <= m_Data.size(), kChannel);
    m_Size = static_cast<uint32_t>(size);
    const size_t copied = std::min(addressLength, m_SenderAddress.size());
    // Cleared first, so that an address shorter than the array leaves zeros behind it and not
    // bytes of the former content.
    m_SenderAddress.fill(0);
    std::memcpy(m_SenderAddress.data(), senderAddress, copied);
    m_Endpoint = EndpointKey(senderAddress, copied);
    m_ArrivedAt = getTimeMs();
}

uint16_t IncomingPacket::getPacketID() const
{
    // Ids are big-endian: the bytes 01 2C read as 300. A result of 0 does not prove a short
    // datagram, since internal commands carry id 0 as well.
    return m_Size >= CLIENT_HEADER_SIZE ? getBE16(m_Data.data() + 8) : 0;
}

uint16_t IncomingPacket::getClientID() const
{
    return m_Size >= CLIENT_HEADER_SIZE ? getBE16(m_Data.data() + 10) : 0;
}

uint8_t IncomingPacket::getType() const
{
    return m_Size >= CLIENT_HEADER_SIZE ? m_Data[CLIENT_TYPE_OFFSET] & PACKET_TYPE_MASK : 0;
}

uint8_t IncomingPacket::getFlags() const
{
    return m_Size >= CLIENT_HEADER_SIZE ? m_Data[CLIENT_TYPE_OFFSET] & PACKET_FLAG_MASK : 0;
}

void IncomingPacket::setGenerationID(int32_t generation)
{
    XQJ_ASSERT(m_generationID == -1, kChannel);
    m_generationID = generation;
}

std::string IncomingPacket::getCommandText() const
{
    return std::string(getCommandView());
}

std::string_view IncomingPacket::getCommandView() const
{
    if (m_Size <= CLIENT_HEADER_SIZE)
        return std::string_view();
    // The view has no terminating zero, so its length must be used. On a packet still encrypted it
    // shows the ciphertext.
    return std::string_view(reinterpret_cast<const char*>(m_Data.data()) + CLIENT_HEADER_SIZE,
                            m_Size - CLIENT_HEADER_SIZE);
}

bool IncomingPacket::isDummyCommand() const
{
    if (m_Size <= CLIENT_HEADER_SIZE)
        return false;
    return commandName(m_Data.data() + CLIENT_HEADER_SIZE, m_Size - CLIENT_HEADER_SIZE).starts_with("dummy_");
}

bool IncomingPacket::matchesTag(const uint8_t* tag) const
{
    return m_Size >= TAG_LENGTH && std::equal(tag, tag + TAG_LENGTH, m_Data.begin());
}

bool IncomingPacket::decrypt(const PacketKeyNonce& keyNonce)
{
    using enum PacketState;
    // Decryption works in place, so a second run would garble the text; the state guards against
    // that.
    XQJ_ASSERT(m_State == ENCRYPTED, kChannel);
    if (m_Size < CLIENT_HEADER_SIZE)
        return false;
    bool authentic = false;
    const int result = eaxDecryptPacket(keyNonce, m_Data.data(), m_Size, CLIENT_HEADER_SIZE, authentic);
    // A cipher error is logged and does not return by itself. The outcome rests on authentic,
    // which starts out false.
    if (result != CRYPT_OK)
        logMessage("Received Error (2) " + std::to_string(result), LogLevel_CRITICAL, kChannel, 0);
    if (!authentic)
        return false;
    // Set once the tag has matched, so a packet that failed stays ENCRYPTED, though its payload
    // may already have been overwritten.
    m_State = PacketState::READABLE;
    // The header travels unencrypted, so the type could be read earlier, but it is the matching
    // tag that vouches for it.
    const uint8_t type = getType();
    if (type == VOICE || type == VOICE_WHISPER)
        return checkVoice();
    return true;
}

bool IncomingPacket::checkVoice()
{
    // The former layout is replaced even when the check fails, so a packet that no longer passes
    // loses its voice accessors.
    m_Voice = checkClientVoice(m_Data.data(), m_Size);
    return m_Voice.has_value();
}

void IncomingPacket::setPayload(const uint8_t* data, size_t size)
{
    // The resize may move the buffer, so data must not point into m_Data; decompress passes a
    // buffer of its own. With size 0 data may be null, and the copy is skipped.
    m_Data.resize(CLIENT_HEADER_SIZE + size);
    if (size > 0)
        std::memmove(m_Data.data() + CLIENT_HEADER_SIZE, data, size);
    m_Size = static_cast<uint32_t>(m_Data.size());
}

void IncomingPacket::decompress()
{
    if (!isCompressed() || m_Size < CLIENT_HEADER_SIZE)
        return;
    const uint8_t* block = m_Data.data() + CLIENT_HEADER_SIZE;
    const size_t blockLength = m_Size - CLIENT_HEADER_SIZE;
    const auto header = qlzReadHeader(block, blockLength);
    // Checked before the text buffer is allocated. A packet of 113 bytes has a 100-byte payload,
    // so its block must state a total size of exactly 100.
    if (!header || header->uncompressedSize > MAX_SINGLE_COMMAND_SIZE || header->totalSize != blockLength)
    {
        setPayload(nullptr, 0);
        return;
    }
    MappedBytes text(header->uncompressedSize);
    const size_t size = qlzDecompress(block, blockLength, text.data(), text.size());
    // A failed decompression returns 0, which leaves an empty command here, just like the refusals
    // above.
    setPayload(text.data(), size);
}

const VoiceLayout& IncomingPacket::voice() const
{
    // The voice and whisper getters come through here, so none of them reads a layout that was not
    // set.
    XQJ_ASSERT(m_Voice.has_value(), kChannel);
    return *m_Voice;
}

const VoiceLayout& IncomingPacket::whisper(bool listForm) const
{
    const VoiceLayout& v = voice();
    if (listForm)
        XQJ_ASSERT(isChannelClientTarget(), kChannel);
    else
        XQJ_ASSERT(!isChannelClientTarget(), kChannel);
    return v;
}

uint16_t IncomingPacket::getVoicePacketID() const
{
    return voice().voicePacketID;
}

uint8_t IncomingPacket::getCodec() const
{
    return voice().codec;
}

uint8_t IncomingPacket::getCodecExtra() const
{
    return voice().codecExtra;
}

uint8_t IncomingPacket::getNumberVoicePackets() const
{
    return voice().frameCount;
}

uint8_t IncomingPacket::getVoiceTrailerByte() const
{
    return voice().trailer;
}

const uint8_t* IncomingPacket::getVoiceData() const
{
    return m_Data.data() + voice().dataOffset;
}

size_t IncomingPacket::getVoiceDataSize() const
{
    return voice().dataSize;
}

bool IncomingPacket::isChannelClientTarget() const
{
    // This one flag picks the form: set, the target is a type, a mode and an id; clear, it is a
    // list of channels and clients.
    return !(getFlags() & PACKET_FLAG_SHORT_WHISPER);
}

uint8_t IncomingPacket::getWhisperChannelCount() const
{
    return whisper(true).channelCount;
}

uint8_t IncomingPacket::getWhisperClientCount() const
{
    return whisper(true).clientCount;
}

void IncomingPacket::getWhisperChannelIDs(std::vector<uint64_t>& out) const
{
    const VoiceLayout& v = whisper(true);
    // Two count bytes come before the ids, hence the 2. Ids are appended to out, which is not
    // cleared.
    const uint8_t* p = m_Data.data() + v.targetsOffset + 2;
    for (size_t i = 0; i < v.channelCount; ++i)
        out.push_back(getBE64(p + 8 * i));
}

void IncomingPacket::getWhisperClientIDs(std::vector<uint16_t>& out) const
{
    const VoiceLayout& v = whisper(true);
    // Client ids follow the last channel id. With 2 channels and 3 clients, the channels are at 2
    // and 10 from targetsOffset and the clients at 18, 20 and 22.
    const uint8_t* p = m_Data.data() + v.targetsOffset + 2 + 8 * size_t{v.channelCount};
    for (size_t i = 0; i < v.clientCount; ++i)
        out.push_back(getBE16(p + 2 * i));
}

uint8_t IncomingPacket::getWhisperTargetType() const
{
    return whisper(false).targetType;
}

uint8_t IncomingPacket::getWhisperTargetMode() const
{
    return whisper(false).targetMode;
}

uint64_t IncomingPacket::getWhisperTargetID() const
{
    return whisper(false).targetID;
}

size_t IncomingPacket::getWhisperHeaderSize() const
{
    if (m_Voice)
        return m_Voice->headerSize;
    // Unchecked: computed from the bytes that are there, never past them.
    const size_t base = 16 + ((getFlags() & PACKET_FLAG_FRAME_COUNT) ? 1 : 0);
    // The 10 bytes are target type, target mode and an 8-byte id, so the header is 26 bytes, or 27
    // with a frame count. This is returned even if the packet is shorter; hasWhisperHeader makes
    // that comparison.
    if (!isChannelClientTarget())
        return base + 10;
    if (m_Size < base + 2)
        return 0;
    // For 2 channels, 3 clients and no frame count: 16 + 2 + 16 + 6 = 40.
    return base + 2 + 8 * size_t{m_Data[base]} + 2 * size_t{m_Data[base + 1]};
}

bool IncomingPacket::hasWhisperHeader() const
{
    const size_t headerSize = getWhisperHeaderSize();
    // The 0 must be ruled out by itself, as any packet size would pass the comparison with it.
    return headerSize != 0 && m_Size >= headerSize;
}

bool isValidPacket(const IncomingPacket& packet)
{
    return isValidPacketBytes(packet.getData(), packet.getPacketSize(),
                              packet.getState() == PacketState::READABLE);
}

} // namespace xqj
