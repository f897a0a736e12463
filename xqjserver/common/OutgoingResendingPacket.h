#pragma once

#include "xqjserver/common/OutgoingPacket.h"

#include <memory>
#include <string>
#include <vector>

namespace xqj
{

// A COMMAND or COMMAND_LOW packet: kept and resent until acknowledged. A COMMAND may close
// the connection once it is acknowledged or given up.
class OutgoingResendingPacket : public OutgoingPacket
{
public:
    // For a client with an id; type COMMAND or COMMAND_LOW.
    OutgoingResendingPacket(const std::string& text, uint16_t clientID, PacketType type = COMMAND);
    // A COMMAND for a sender without client id yet, addressed by its endpoint.
    OutgoingResendingPacket(const std::string& text, const EndpointKey& endpoint);
    // The resend queue's copy: same bytes, socket id, endpoint, state and client id; it does not
    // close the connection.
    OutgoingResendingPacket(const OutgoingResendingPacket& original);

    [[nodiscard]] bool closesConnection() const { return m_ClosesConnection; }
    void setClosesConnection(bool closes = true) { m_ClosesConnection = closes; }
    // Sent to the client that asked for it, as the answer to its own command or packet: it
    // is never late for it (SendQueuePolicy). Its pieces keep the mark.
    [[nodiscard]] bool isOwnAnswer() const { return m_OwnAnswer; }
    void setOwnAnswer() { m_OwnAnswer = true; }
    // Part of a paced answer (PacedAnswer): the login's, or the views of the channels a client
    // subscribed to, an answer to its own command. What it holds, queued and in flight, decides
    // when its next piece is made. Its pieces keep the mark.
    [[nodiscard]] bool isPaced() const { return m_Paced; }
    void setPacedAnswer()
    {
        m_Paced = true;
        m_OwnAnswer = true;
    }

    // A notice of one client's leave, within one datagram, that may join a leave from the same
    // channel waiting in a queue (Connection::joinLeave): the first channelLength bytes of its
    // text name the channel (through "ctid=0 "), up to keysLength its reason's keys, the rest its
    // client ("clid=12"). Its text is kept, readable, for the queue (takeLeaveText).
    void markLeave(size_t channelLength, size_t keysLength);
    // The lengths of a leave so marked; 0 for any other packet.
    [[nodiscard]] size_t leaveChannelLength() const { return m_LeaveChannel; }
    [[nodiscard]] size_t leaveKeysLength() const { return m_LeaveKeys; }
    [[nodiscard]] const std::string& leaveText() const { return m_LeaveText; }
    [[nodiscard]] std::string takeLeaveText() { return std::move(m_LeaveText); }
    // The text of a packet numbered and encrypted but never sent replaced (a leave joined to it),
    // encrypted again under its own id.
    void replaceText(const std::string& text, const PacketKeyNonce& keyNonce);

    // Replaces the text by one compressed block and sets 0x40, for a packet longer than
    // PACKET_MTU that is neither compressed nor a fragment already; the block is used even when
    // it comes out longer than the text. The caller checks that the client accepts compression.
    // Returns whether the packet was compressed.
    bool compress();

    // The pieces of a packet longer than PACKET_MTU, in order: each with this packet's header
    // and at most 489 payload bytes; the first and the last carry 0x10, the first also 0x40
    // when this packet is compressed. Only the last piece of a closing COMMAND closes the
    // connection, so the client receives the whole message first.
    [[nodiscard]] std::vector<std::unique_ptr<OutgoingResendingPacket>> split() const;

private:
    OutgoingResendingPacket(const OutgoingResendingPacket& source, const uint8_t* piece, size_t length);

    bool m_ClosesConnection = false;
    bool m_OwnAnswer = false;
    bool m_Paced = false;
    size_t m_LeaveChannel = 0;
    size_t m_LeaveKeys = 0;
    std::string m_LeaveText;
};

} // namespace xqj
