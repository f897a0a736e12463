/*
 * Carries command text through the steps before sending: an oversized packet may be compressed,
 * then is split if it is still over the MTU. That order matters, as compress refuses fragments and
 * split hands the compressed flag to its first piece. Both work on readable bytes, so they belong
 * before encryption; a marked leave keeps a copy of its text for a later rewrite.
 */
#include "xqjserver/common/OutgoingResendingPacket.h"

#include "xqjserver/common/Log.h"
#include "xqjserver/common/QuickLZ.h"

#include <algorithm>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "OutPacket";
constexpr size_t kMaxPiece = PACKET_MTU - SERVER_HEADER_SIZE; // 489
// A tail of 1 or 2 bytes is avoided: it would make a piece shorter than a valid command.
constexpr size_t kShortPiece = kMaxPiece - 2;

// Runs before the base allocates. A text under 2 bytes is only logged: the packet is still made,
// zero-padded to 13 bytes.
size_t checkedLength(const std::string& text)
{
    if (text.size() < 2)
        logMessage("Command packet too short", LogLevel_CRITICAL, kChannel, 0);
    return text.size();
}

} // namespace

OutgoingResendingPacket::OutgoingResendingPacket(const std::string& text, uint16_t clientID, PacketType type)
    : OutgoingPacket(checkedLength(text), false)
{
    XQJ_ASSERT(isResendingPacketType(type), kChannel);
    setType(type);
    setClientID(clientID);
    std::copy(text.begin(), text.end(), payload());
}

OutgoingResendingPacket::OutgoingResendingPacket(const std::string& text, const EndpointKey& endpoint)
    : OutgoingResendingPacket(text, 0, COMMAND)
{
    setEndpoint(endpoint);
}

// Only the base is copied; this class's own members start at their defaults, so the copy also
// lacks the answer and paced marks and the leave text.
OutgoingResendingPacket::OutgoingResendingPacket(const OutgoingResendingPacket& original)
    : OutgoingPacket(original)
{
    XQJ_ASSERT(original.getPacketSize() == getPacketSize(), kChannel);
}

OutgoingResendingPacket::OutgoingResendingPacket(const OutgoingResendingPacket& source, const uint8_t* piece,
                                                 size_t length)
    : OutgoingPacket(length, false)
{
    std::copy_n(source.getData(), SERVER_HEADER_SIZE, data());
    // The header came with its flags, but only the first piece may say compressed; split sets it
    // there again.
    setFlag(PACKET_FLAG_COMPRESSED, false);
    std::copy_n(piece, length, payload());
    setClientID(source.getClientID());
    setSocketID(source.getSocketID());
    setEndpoint(source.getEndpoint());
    m_OwnAnswer = source.m_OwnAnswer;
    m_Paced = source.m_Paced;
}

void OutgoingResendingPacket::markLeave(size_t channelLength, size_t keysLength)
{
    // The keys must leave at least one byte for the client part; otherwise nothing is changed.
    if (channelLength == 0 || channelLength > keysLength || keysLength >= payloadSize() || needsSplitting())
        return;
    m_LeaveChannel = channelLength;
    m_LeaveKeys = keysLength;
    m_LeaveText.assign(reinterpret_cast<const char*>(payload()), payloadSize());
}

void OutgoingResendingPacket::replaceText(const std::string& text, const PacketKeyNonce& keyNonce)
{
    // Makes the packet READABLE again, which encrypt asserts.
    replacePayload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    encrypt(keyNonce);
}

bool OutgoingResendingPacket::compress()
{
    if (!needsSplitting() || isCompressed() || hasFragmentFlag())
        return false;
    const std::vector<uint8_t> block = qlzCompress(payload(), payloadSize());
    setPayload(block.data(), block.size());
    setFlag(PACKET_FLAG_COMPRESSED, true);
    return true;
}

std::vector<std::unique_ptr<OutgoingResendingPacket>> OutgoingResendingPacket::split() const
{
    XQJ_ASSERT(needsSplitting(), kChannel);
    XQJ_ASSERT(!hasFragmentFlag(), kChannel);
    if (!isResendingPacketType(getType()))
        assertionFailed("getType() == COMMAND_LOW", kChannel);

    std::vector<std::unique_ptr<OutgoingResendingPacket>> pieces;
    const uint8_t* text = payload();
    size_t remaining = payloadSize();
    while (remaining > 0)
    {
        // A remainder of 490 is cut into 487 and 3, where a full piece would leave 1; 492 gives
        // 489 and 3.
        size_t length = kMaxPiece;
        if (remaining <= kMaxPiece)
            length = remaining;
        else if (remaining <= kMaxPiece + 2)
            length = kShortPiece;
        auto packet =
            std::unique_ptr<OutgoingResendingPacket>(new OutgoingResendingPacket(*this, text, length));
        XQJ_ASSERT(packet->getPacketSize() <= PACKET_MTU, kChannel);
        pieces.push_back(std::move(packet));
        text += length;
        remaining -= length;
    }
    // More than 489 payload bytes give at least two pieces, so front and back differ; those
    // between carry no fragment flag.
    pieces.front()->setFlag(PACKET_FLAG_FRAGMENT, true);
    pieces.front()->setFlag(PACKET_FLAG_COMPRESSED, isCompressed());
    pieces.back()->setFlag(PACKET_FLAG_FRAGMENT, true);
    if (getType() == COMMAND)
        pieces.back()->setClosesConnection(m_ClosesConnection);
    return pieces;
}

} // namespace xqj
