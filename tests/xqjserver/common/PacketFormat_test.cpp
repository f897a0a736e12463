// Validity and voice well-formedness of client datagrams, as tables over hand-built bytes.

#include "xqjserver/common/PacketFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A client datagram: zero tag, packet id 0x0102, client id 5, the type/flags byte, then body.
Bytes datagram(uint8_t typeFlags, const Bytes& body)
{
    // Tag at 0 to 7, packet id at 8, client id at 10, type/flags at 12; the body starts at offset
    // 13.
    Bytes d{0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x00, 0x05, typeFlags};
    d.reserve(d.size() + body.size());
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// The size is that of the whole datagram, header included. A larger one is padded with 0x20; one
// below 13 cuts the header, so the 12-byte case has lost its type/flags byte.
Bytes sized(uint8_t typeFlags, size_t size)
{
    Bytes d = datagram(typeFlags, {});
    d.resize(size, 0x20);
    return d;
}

TEST(PacketFormat, StatisticsKindsAndResendingTypes)
{
    // Indexed by the type's number, 0 to 7, so the order of the entries matters.
    const xqj::StatisticsKind kinds[] = {xqj::STATISTICS_SPEECH,    xqj::STATISTICS_SPEECH,
                                         xqj::STATISTICS_CONTROL,   xqj::STATISTICS_CONTROL,
                                         xqj::STATISTICS_KEEPALIVE, xqj::STATISTICS_KEEPALIVE,
                                         xqj::STATISTICS_CONTROL,   xqj::STATISTICS_CONTROL};
    for (uint8_t type = 0; type < 8; ++type)
    {
        EXPECT_EQ(xqj::statisticsKindOf(type), kinds[type]) << int{type};
        EXPECT_EQ(xqj::isResendingPacketType(type), type == xqj::COMMAND || type == xqj::COMMAND_LOW);
    }
}

// Most rows stand in pairs on either side of a limit. A command needs one byte after the 13-byte
// header, so 14; with flag 0x40 it needs 8 more, so 22. A ping may carry up to 2 bytes, a pong
// exactly 2. Voice needs its id and codec, so 16, and a whisper 20. The 500-byte ceiling holds for
// commands and voice, while a whisper of 501 passes. The type is the low four bits: 0x8A is type
// 10 with flag 0x80, and is refused.
TEST(PacketFormat, ValidityBoundaries)
{
    struct Case
    {
        uint8_t typeFlags;
        size_t size;
        // Passed on as the last argument. When set, a command may exceed 500 bytes, but the
        // unknown type 0x0F is still refused.
        bool readable;
        bool valid;
    };
    const Case cases[] = {
        {xqj::COMMAND, 12, false, false},
        {xqj::COMMAND, 13, false, false},
        {xqj::COMMAND, 14, false, true},
        {xqj::COMMAND_LOW, 14, false, true},
        {xqj::COMMAND | 0x40, 21, false, false},
        {xqj::COMMAND | 0x40, 22, false, true},
        {xqj::COMMAND, 500, false, true},
        {xqj::COMMAND, 501, false, false},
        {xqj::COMMAND, 5000, true, true}, // a reassembled command
        {xqj::PING, 13, false, true},
        {xqj::PING, 15, false, true},
        {xqj::PING, 16, false, false},
        {xqj::PONG, 14, false, false},
        {xqj::PONG, 15, false, true},
        {xqj::PONG, 16, false, false},
        {xqj::ACK, 15, false, true},
        {xqj::ACK_LOW, 14, false, false},
        {xqj::ACK_LOW | 0x80, 15, false, true},
        {xqj::VOICE, 15, false, false},
        {xqj::VOICE, 16, false, true},
        {xqj::VOICE, 500, false, true},
        {xqj::VOICE, 501, false, false},
        {xqj::VOICE_WHISPER, 19, false, false},
        {xqj::VOICE_WHISPER, 20, false, true},
        {xqj::VOICE_WHISPER, 501, false, true},
        {0x08, 15, false, false},
        {0x0F, 15, true, false},
        {0x8A, 100, false, false},
    };
    for (const Case& c : cases)
    {
        const Bytes d = sized(c.typeFlags, c.size);
        EXPECT_EQ(xqj::isValidPacketBytes(d.data(), d.size(), c.readable), c.valid)
            << "type/flags 0x" << std::hex << int{c.typeFlags} << std::dec << " size " << c.size;
    }
}

// A refused case sets nothing after wellFormed, as there is no layout to compare with.
struct VoiceCase
{
    const char* name;
    Bytes datagram;
    bool wellFormed;
    uint8_t frames = 0;
    // Counted from the start of the datagram: 13 bytes of header, 2 of voice packet id and 1 of
    // codec make 16, and a frame count byte makes 17.
    size_t headerSize = 0;
    size_t dataSize = 0;
    // 255 is what the layout must report when flag 0x40 is not set, so rows without a trailer
    // check that too.
    uint8_t trailer = 255;
};

// Makes n bytes of voice data, not n frames: frames(12) with a frame count of 3 stands for three
// frames of 4 bytes.
Bytes frames(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(0xA0 + i);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Flag 0x10 adds a count byte after the codec, 0x40 makes the last byte a trailer, and 0x20
// selects the short whisper form. The data between header and trailer must divide evenly by the
// frame count: 12 bytes in 3 frames pass, 10 don't. The count also has a ceiling for each codec.
// The row of 44 frames has 88 bytes, which divide evenly, so only the ceiling can refuse it.
TEST(PacketFormat, VoiceWellFormedness)
{
    constexpr uint8_t V = xqj::VOICE, W = xqj::VOICE_WHISPER;
    // Voice packet id 7, high byte first; each accepted row must give it back.
    const Bytes vid{0x00, 0x07};
    // Whisper headers grow with their targets. One channel and two clients take 16 + 2 count bytes
    // + 8 + 2 * 2 = 30. The short form has type, mode and one 8-byte id instead: 16 + 2 + 8 = 26,
    // or 27 with a frame count. For CELT the count byte is shared: (5 << 3) | 2 means 2 frames and
    // an extra value of 5.
    const VoiceCase cases[] = {
        {"plain, one frame", datagram(V, join({vid, {2}, frames(10)})), true, 1, 16, 10},
        {"no frames at all", datagram(V, join({vid, {2}})), true, 1, 16, 0},
        {"frame count 3", datagram(V | 0x10, join({vid, {2, 3}, frames(12)})), true, 3, 17, 12},
        {"frames of unequal length", datagram(V | 0x10, join({vid, {2, 3}, frames(10)})), false},
        {"frame count 0", datagram(V | 0x10, join({vid, {2, 0}, frames(10)})), false},
        {"trailer", datagram(V | 0x40, join({vid, {1}, frames(5), {0x77}})), true, 1, 16, 5, 0x77},
        {"CELT count and extra", datagram(V | 0x50, join({vid, {3, (5 << 3) | 2}, frames(8), {9}})), true, 2,
         17, 8, 9},
        // 16 bytes with 0x10 and 0x40 would give a data size of -2.
        {"no room for count and trailer", datagram(V | 0x50, join({vid, {2}})), false},
        {"no room for the trailer", datagram(V | 0x50, join({vid, {2, 1}})), false},
        {"count and trailer only", datagram(V | 0x50, join({vid, {2, 1}, {4}})), true, 1, 17, 0, 4},
        {"Speex UWB 43 frames", datagram(V | 0x10, join({vid, {2, 43}, frames(86)})), true, 43, 17, 86},
        {"Speex UWB 43 frames, 100 bytes", datagram(V | 0x10, join({vid, {2, 43}, frames(100)})), false},
        {"Speex UWB 44 frames", datagram(V | 0x10, join({vid, {2, 44}, frames(88)})), false},
        {"Speex NB 80 frames", datagram(V | 0x10, join({vid, {0, 80}, frames(80)})), true, 80, 17, 80},
        {"Speex NB 81 frames", datagram(V | 0x10, join({vid, {0, 81}, frames(81)})), false},
        {"Speex WB 49 frames", datagram(V | 0x10, join({vid, {1, 49}, frames(49)})), false},
        {"CELT 6 frames", datagram(V | 0x10, join({vid, {3, 6}, frames(6)})), true, 6, 17, 6},
        {"CELT 7 frames", datagram(V | 0x10, join({vid, {3, 7}, frames(7)})), false},
        {"codec 4", datagram(V, join({vid, {4}, frames(4)})), false},
        {"codec 7", datagram(V, join({vid, {7}, frames(4)})), false},
        {"codec byte's high bits unread", datagram(V, join({vid, {0xFA}, frames(4)})), true, 1, 16, 4},
        {"whisper lists", datagram(W, join({vid, {2, 1, 2}, Bytes(8, 1), {0, 9, 0, 10}, frames(6)})), true, 1,
         30, 6},
        {"whisper lists with count", datagram(W | 0x10, join({vid, {2, 2, 1, 0}, Bytes(8, 1), frames(6)})),
         true, 2, 27, 6},
        {"whisper lists cut short", datagram(W, join({vid, {2, 2, 0}, Bytes(10, 1)})), false},
        {"whisper list header exactly", datagram(W, join({vid, {2, 0, 1}, {0, 9}})), true, 1, 20, 0},
        {"whisper short form", datagram(W | 0x20, join({vid, {2, 1, 4}, Bytes(8, 3), frames(4)})), true, 1,
         26, 4},
        {"whisper short form cut short", datagram(W | 0x20, join({vid, {2, 1, 4}, Bytes(7, 3)})), false},
        {"whisper short form, no room for the trailer",
         datagram(W | 0x60, join({vid, {2, 1, 4}, Bytes(8, 3)})), false},
        {"whisper short form with trailer",
         datagram(W | 0x70, join({vid, {2, 2, 1, 4}, Bytes(8, 3), frames(4), {8}})), true, 2, 27, 4, 8},
        {"not voice", datagram(xqj::COMMAND, join({vid, {2}, frames(4)})), false},
    };
    for (const VoiceCase& c : cases)
    {
        const auto layout = xqj::checkClientVoice(c.datagram.data(), c.datagram.size());
        ASSERT_EQ(layout.has_value(), c.wellFormed) << c.name;
        if (!layout)
            continue;
        EXPECT_EQ(layout->frameCount, c.frames) << c.name;
        EXPECT_EQ(layout->headerSize, c.headerSize) << c.name;
        // The data begins right after the header; the trailer, at the datagram's end, is part of
        // neither headerSize nor dataSize.
        EXPECT_EQ(layout->dataOffset, c.headerSize) << c.name;
        EXPECT_EQ(layout->dataSize, c.dataSize) << c.name;
        EXPECT_EQ(layout->trailer, c.trailer) << c.name;
        EXPECT_EQ(layout->voicePacketID, 7) << c.name;
    }
}

TEST(PacketFormat, WhisperTargetsAndCeltExtraAreRead)
{
    const Bytes list = datagram(
        xqj::VOICE_WHISPER, join({{0, 7, 2, 1, 2}, {0, 0, 0, 0, 0, 0, 1, 2}, {0, 9, 0x12, 0x34}, frames(3)}));
    const auto l = xqj::checkClientVoice(list.data(), list.size());
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->shortTargets);
    // Offset 16 is where the two count bytes are, right after the codec; the ids themselves begin
    // at 18.
    EXPECT_EQ(l->targetsOffset, 16u);
    EXPECT_EQ(l->channelCount, 1);
    EXPECT_EQ(l->clientCount, 2);

    // The datagram ends with the target id, so the header alone is well-formed. The id's eight
    // bytes all differ, which shows up a wrong byte order.
    const Bytes brief = datagram(xqj::VOICE_WHISPER | 0x20,
                                 join({{0, 7, 2, 3, 4}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}}));
    const auto s = xqj::checkClientVoice(brief.data(), brief.size());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->shortTargets);
    EXPECT_EQ(s->targetType, 3);
    EXPECT_EQ(s->targetMode, 4);
    EXPECT_EQ(s->targetID, 0x0102030405060708u);

    // Only the low three bits of 0xFB give the codec, 3. The next byte is 249: its upper five bits
    // are the extra value at its maximum, 31, and its low three the frame count, 1.
    const Bytes celt = datagram(xqj::VOICE | 0x10, join({{0, 7, 0xFB, (31 << 3) | 1}, frames(2)}));
    const auto c = xqj::checkClientVoice(celt.data(), celt.size());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->codec, xqj::CODEC_CELT_MONO);
    EXPECT_EQ(c->codecExtra, 31);
    EXPECT_EQ(c->frameCount, 1);
}

} // namespace
