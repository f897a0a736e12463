// Packets the server sends: control packets and voice layouts byte for byte, and encryption
// against the oracle's datagrams.

#include "xqjserver/common/OutgoingPacket.h"

#include "PacketVectors.h"
#include "xqjserver/common/CryptoState.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/OutgoingVoicePacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using xqj::OutgoingPacket;
using xqj::OutgoingResendingPacket;
using xqj::OutgoingVoicePacket;
using xqjtest::fromHex;
using xqjtest::toHex;

// Everything after the tag.
Bytes afterTag(const OutgoingPacket& p)
{
    // The tag fills the first 8 bytes; what is left starts with a two-byte packet ID and one byte
    // of type and flags.
    return Bytes(p.getData() + 8, p.getData() + p.getPacketSize());
}

TEST(OutgoingPacket, ControlPackets)
{
    // The last argument sets bit 0x80, which marks the packet unencrypted: type 6 becomes 0x86.
    // The answered ID goes in the body, high byte first, while the packet's own ID stays 0.
    const auto ack = OutgoingPacket::makeAnswer(xqj::ACK, 0x0102, 7, true);
    EXPECT_EQ(afterTag(*ack), (Bytes{0, 0, 0x86, 0x01, 0x02}));
    EXPECT_EQ(ack->getClientID(), 7);
    const auto ackLow = OutgoingPacket::makeAnswer(xqj::ACK_LOW, 9, 7, false);
    EXPECT_EQ(afterTag(*ackLow), (Bytes{0, 0, 0x07, 0, 9}));
    const auto pong = OutgoingPacket::makeAnswer(xqj::PONG, 0xFFFE, 7, true);
    EXPECT_EQ(afterTag(*pong), (Bytes{0, 0, 0x85, 0xFF, 0xFE}));
    // A ping answers nothing, so its two body bytes stay 0 and it has the same length as the
    // answers.
    const auto ping = OutgoingPacket::makePing(7, true);
    EXPECT_EQ(afterTag(*ping), (Bytes{0, 0, 0x84, 0, 0}));

    // This answer is addressed by endpoint and not by client, hence client ID 0.
    const xqj::EndpointKey endpoint = xqj::EndpointKey::fromIPv4({192, 168, 1, 2}, 5000);
    const auto endpointAck = OutgoingPacket::makeEndpointAck(3, endpoint);
    EXPECT_EQ(afterTag(*endpointAck), (Bytes{0, 0, 0x06, 0, 3}));
    EXPECT_EQ(endpointAck->getClientID(), 0);
    EXPECT_EQ(endpointAck->getEndpoint(), endpoint);
    for (const OutgoingPacket* p : {ack.get(), ackLow.get(), pong.get(), ping.get(), endpointAck.get()})
        EXPECT_EQ(p->getPacketSize(), 13u);
}

TEST(OutgoingPacket, HeaderSettersKeepTheirNeighbours)
{
    OutgoingPacket p(1, true);
    EXPECT_EQ(p.getPacketSize(), 13u); // never shorter than a control packet
    // The type shares its byte with the flags, so setType must replace only the type bits: 3 gives
    // 0x83 with the unencrypted bit kept, and the later change to PONG must keep it as well.
    p.setType(xqj::COMMAND_LOW);
    p.setPacketID(0xBEEF);
    EXPECT_EQ(afterTag(p), (Bytes{0xBE, 0xEF, 0x83, 0, 0}));
    p.setType(xqj::PONG);
    EXPECT_TRUE(p.isUnencrypted());
    const Bytes tag{1, 2, 3, 4, 5, 6, 7, 8};
    p.setTag(tag.data());
    EXPECT_EQ(Bytes(p.getData(), p.getData() + 8), tag);
    EXPECT_EQ(p.getPacketID(), 0xBEEF);
}

// The three server voice layouts: one frame, several frames, CELT with a codec extra.
TEST(OutgoingPacket, ServerVoiceLayouts)
{
    const Bytes data{0xD1, 0xD2, 0xD3, 0xD4};
    // After packet ID and flags come 9 and 5 as two-byte numbers, in the opposite order to the
    // constructor's arguments, then the codec. Client ID 12 is not in the bytes. Flag 0x10
    // announces one more byte after the codec, holding the frame count in the low bits and the
    // extra above them: extra 5 with one frame is 5 * 8 + 1 = 41. One frame with no extra leaves
    // that byte out.
    const struct
    {
        const char* name;
        uint8_t codec, extra;
        uint32_t frames;
        // 255 means no trailer. Another value is appended as the last byte and sets flag 0x40, so
        // the last case has 0x40 + 0x10 + whisper type 1 = 0x51.
        uint8_t trailer;
        bool whisper;
        Bytes expected; // after the tag
    } cases[] = {
        {"one frame", 2, 0, 1, 255, false, {0, 0, 0x00, 0x00, 0x09, 0x00, 0x05, 2, 0xD1, 0xD2, 0xD3, 0xD4}},
        {"three frames",
         2,
         0,
         3,
         255,
         false,
         {0, 0, 0x10, 0x00, 0x09, 0x00, 0x05, 2, 3, 0xD1, 0xD2, 0xD3, 0xD4}},
        {"CELT extra 5",
         3,
         5,
         1,
         255,
         false,
         {0, 0, 0x10, 0x00, 0x09, 0x00, 0x05, 3, 41, 0xD1, 0xD2, 0xD3, 0xD4}},
        {"CELT, no extra",
         3,
         0,
         1,
         255,
         true,
         {0, 0, 0x01, 0x00, 0x09, 0x00, 0x05, 3, 0xD1, 0xD2, 0xD3, 0xD4}},
        {"trailer",
         0,
         0,
         2,
         0x66,
         true,
         {0, 0, 0x51, 0x00, 0x09, 0x00, 0x05, 0, 2, 0xD1, 0xD2, 0xD3, 0xD4, 0x66}},
    };
    for (const auto& c : cases)
    {
        OutgoingVoicePacket p(data.data(), data.size(), 5, 9, 12, c.codec, c.extra, c.frames, false,
                              c.trailer, c.whisper);
        EXPECT_EQ(afterTag(p), c.expected) << c.name;
        EXPECT_EQ(p.getClientID(), 12) << c.name;
    }

    // The 16 bytes are 8 of tag, 2 of packet ID, 1 of flags, 2 + 2 for the two numbers and 1 for
    // the codec.
    OutgoingVoicePacket plain(data.data(), data.size(), 5, 9, 12, 2, 0, 1, true, 255, false);
    EXPECT_EQ(plain.getPacketSize(), 16u + data.size());
    EXPECT_TRUE(plain.isUnencrypted());
    OutgoingVoicePacket trailed(data.data(), data.size(), 5, 9, 12, 2, 0, 1, false, 0x66, false);
    // Stripping has to remove the last byte and clear flag 0x40 together, which gives the same
    // bytes as the "one frame" case.
    trailed.stripVoiceTrailer();
    EXPECT_EQ(afterTag(trailed), (Bytes{0, 0, 0x00, 0x00, 0x09, 0x00, 0x05, 2, 0xD1, 0xD2, 0xD3, 0xD4}));
    trailed.stripVoiceTrailer(); // nothing more to strip
    EXPECT_EQ(trailed.getPacketSize(), 16u + data.size());
}

TEST(OutgoingPacket, EncryptsToTheOracleDatagrams)
{
    // Encrypted without a given key and nonce, unlike the rows below; the comparison covers the
    // whole datagram, tag included.
    OutgoingResendingPacket answer(xqjtest::kAnswerText, xqj::EndpointKey{});
    answer.encrypt();
    EXPECT_EQ(answer.getState(), xqj::PacketState::ENCRYPTED);
    EXPECT_EQ(toHex(answer.getData(), answer.getPacketSize()), xqjtest::kAnswerDatagramHex);

    int checked = 0;
    for (const auto& row : xqjtest::kDerived)
    {
        // The table also has rows of other directions, which this test does not build.
        if (row.direction != static_cast<uint8_t>(xqj::CryptoDirection::ServerToClient))
            continue;
        ++checked;
        xqj::PacketKeyNonce keyNonce;
        const Bytes key = fromHex(row.keyHex), nonce = fromHex(row.nonceHex);
        std::copy(key.begin(), key.end(), keyNonce.key.begin());
        std::copy(nonce.begin(), nonce.end(), keyNonce.nonce.begin());
        const Bytes plain = fromHex(row.plainHex);
        std::unique_ptr<OutgoingPacket> p;
        // A whisper row's plaintext already holds the five bytes the voice constructor writes
        // itself: 00 07 00 05 02, from the arguments 7, 5 and codec 2. They are skipped here so
        // that they do not appear twice.
        if (row.type == xqj::VOICE_WHISPER)
            p = std::make_unique<OutgoingVoicePacket>(plain.data() + 5, plain.size() - 5, 5, 7, 3, 2, 0, 1,
                                                      false, 255, true);
        else
            p = std::make_unique<OutgoingResendingPacket>(std::string(plain.begin(), plain.end()), 3,
                                                          static_cast<xqj::PacketType>(row.type));
        // The ID has to be in the header before encrypt(), since it is part of the datagram
        // compared.
        p->setPacketID(row.packetID);
        p->setGeneration(row.generation);
        p->encrypt(keyNonce);
        EXPECT_EQ(toHex(p->getData(), p->getPacketSize()), row.datagramHex) << row.packetID;
    }
    // Keeps the test from passing with nothing compared if the table or the direction filter
    // changes.
    EXPECT_EQ(checked, 3);
}

TEST(OutgoingPacket, EncryptingTwiceOrAnOversizedCommandIsAConsistencyFailure)
{
    OutgoingResendingPacket p("clientupdate", 1);
    p.encrypt();
    // The first encrypt() moved the state on from READABLE. The death check runs its statement in
    // a child process, so p itself is unchanged here.
    EXPECT_DEATH(p.encrypt(), "m_State == READABLE");
    OutgoingResendingPacket big(std::string(600, 'x'), 1);
    EXPECT_DEATH(big.encrypt(), "We tried to make a packet >= MTU, bad idea");
    // The temporary vector is gone after this declaration, so the packet must hold its own copy of
    // the 600 bytes by the time encrypt() runs.
    OutgoingVoicePacket whisper(Bytes(600, 1).data(), 600, 1, 1, 1, 2, 0, 1, false, 255, true);
    whisper.encrypt(); // whispers may exceed it
    EXPECT_EQ(whisper.getState(), xqj::PacketState::ENCRYPTED);
}

} // namespace
