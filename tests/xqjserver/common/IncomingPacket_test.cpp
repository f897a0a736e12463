// Received packets: accessors over hand-built datagrams, decryption of the oracle's datagrams,
// dummy-command recognition, single-command decompression and reassembly with its limits.

#include "xqjserver/common/IncomingPacket.h"

#include "LogCapture.h"
#include "PacketVectors.h"
#include "xqjserver/common/CryptoState.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/QuickLZ.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using xqj::IncomingPacket;
using xqjtest::fromHex;

const xqj::EndpointKey kEndpoint = xqj::EndpointKey::fromIPv4({127, 0, 0, 1}, 9987);

// Lays out a client datagram: 8 tag bytes, packet id and client id with the high byte first, then
// one byte holding type and flags. The body starts at offset 13, a number many checks below rely
// on.
Bytes datagram(uint16_t packetID, uint16_t clientID, uint8_t typeFlags, const Bytes& body)
{
    // 0xEE is a filler tag: it does for accessor tests, but such a datagram would not decrypt.
    Bytes d(8, 0xEE);
    d.reserve(13 + body.size());
    for (uint8_t b : {static_cast<uint8_t>(packetID >> 8), static_cast<uint8_t>(packetID),
                      static_cast<uint8_t>(clientID >> 8), static_cast<uint8_t>(clientID), typeFlags})
        d.push_back(b);
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

Bytes textBody(const std::string& text)
{
    // No terminating zero is added; the command text ends where the datagram ends.
    return Bytes(text.begin(), text.end());
}

// Socket id 3 and kEndpoint are what the accessor tests expect to get back.
std::unique_ptr<IncomingPacket> packetOf(const Bytes& d)
{
    return IncomingPacket::fromBytes(d.data(), d.size(), 3, kEndpoint);
}

TEST(IncomingPacket, HeaderAccessors)
{
    // 0x90 is 0x80 (unencrypted) plus 0x10 (fragment). 0x40 (compressed) is left out, and getType
    // must return the type without these flags.
    auto p = packetOf(datagram(0xABCD, 0x1234, xqj::COMMAND | 0x90, textBody("hello")));
    EXPECT_EQ(p->getPacketID(), 0xABCD);
    EXPECT_EQ(p->getClientID(), 0x1234);
    EXPECT_EQ(p->getType(), xqj::COMMAND);
    EXPECT_TRUE(p->isUnencrypted());
    EXPECT_TRUE(p->hasFragmentFlag());
    EXPECT_FALSE(p->isCompressed());
    EXPECT_EQ(p->getCommandText(), "hello");
    EXPECT_EQ(p->getPacketSize(), 18u);
    EXPECT_EQ(p->getSocketID(), 3);
    EXPECT_EQ(p->getEndpoint(), kEndpoint);
    EXPECT_EQ(p->getState(), xqj::PacketState::ENCRYPTED);
    // -1 means that no generation has been set yet.
    EXPECT_EQ(p->getGenerationID(), -1);
    const Bytes tag(8, 0xEE);
    Bytes other = tag;
    // Only the last of the eight bytes differs, so a comparison that stops early would be noticed.
    other[7] = 0xEF;
    EXPECT_TRUE(p->matchesTag(tag.data()));
    EXPECT_FALSE(p->matchesTag(other.data()));

    // Shorter than the header: nothing is read past the bytes there are.
    auto shortOne = packetOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // Bytes 8 and 9 are present here, yet the id reads 0: below the full 13-byte header the fields
    // are not read piecemeal.
    EXPECT_EQ(shortOne->getPacketID(), 0);
    EXPECT_EQ(shortOne->getType(), 0);
    EXPECT_EQ(shortOne->getCommandText(), "");
    EXPECT_FALSE(xqj::isValidPacket(*shortOne));
}

TEST(IncomingPacket, ReceiveBufferTakesSizeAndSender)
{
    // Room for 600 bytes on socket 2 with no sender yet, hence size 0 and family 0.
    IncomingPacket p(600, 2, nullptr);
    EXPECT_EQ(p.getPacketSize(), 0u);
    EXPECT_EQ(p.getEndpoint().getFamily(), 0);
    const Bytes d = datagram(1, 2, xqj::PING, {});
    // Writing into the buffer does not change the packet's size; completeReceive sets size and
    // sender afterwards.
    std::copy(d.begin(), d.end(), p.receiveBuffer());
    // A socket address: family 2, port 0x1F40, address 10.0.0.7, then zeros.
    Bytes address{2, 0, 0x1F, 0x40, 10, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    p.completeReceive(d.size(), address.data(), address.size());
    EXPECT_EQ(p.getPacketSize(), 13u);
    EXPECT_EQ(p.getPacketID(), 1);
    // Port bytes 0x1F 0x40 are in network order and give 8000.
    EXPECT_EQ(p.getEndpoint(), xqj::EndpointKey::fromIPv4({10, 0, 0, 7}, 8000));
    EXPECT_EQ(p.getEndpoint().toString(), "10.0.0.7:8000");
    EXPECT_TRUE(xqj::isValidPacket(p));
}

TEST(IncomingPacket, GenerationIsSetOnce)
{
    auto p = packetOf(datagram(1, 0, xqj::COMMAND, textBody("x")));
    p->setGenerationID(4);
    EXPECT_EQ(p->getGenerationID(), 4);
    // gtest runs the statement in a child process, so the packet here keeps generation 4. The
    // second argument is a regular expression matched against what the dying process prints.
    EXPECT_DEATH(p->setGenerationID(5), "m_generationID == -1");
}

TEST(IncomingPacket, VoiceAccessorsAfterTheCheck)
{
    // After voice id and codec, the fourth byte holds two values: 18 is 2 in the upper five bits
    // (codec extra) and 2 in the lower three (packet count). The last byte, 0x99, is the trailer,
    // so 9 body bytes less 4 in front and 1 behind leave 4 of voice.
    auto p = packetOf(datagram(1, 5, xqj::VOICE | 0x50, {0x12, 0x34, 0x03, (2 << 3) | 2, 1, 2, 3, 4, 0x99}));
    // checkVoice has to succeed before the voice accessors are used; without it they abort, as the
    // end of this test shows.
    ASSERT_TRUE(p->checkVoice());
    EXPECT_EQ(p->getVoicePacketID(), 0x1234);
    EXPECT_EQ(p->getCodec(), xqj::CODEC_CELT_MONO);
    EXPECT_EQ(p->getCodecExtra(), 2);
    EXPECT_EQ(p->getNumberVoicePackets(), 2);
    EXPECT_EQ(p->getVoiceTrailerByte(), 0x99);
    EXPECT_EQ(Bytes(p->getVoiceData(), p->getVoiceData() + p->getVoiceDataSize()), (Bytes{1, 2, 3, 4}));

    auto copy = p->copy();
    // The copy carries the result of the check along and needs no checkVoice of its own.
    EXPECT_EQ(copy->getVoiceDataSize(), 4u);
    EXPECT_EQ(copy->getEndpoint(), kEndpoint);

    // The 16-byte VOICE with 0x10 and 0x40: refused, and its voice is never read.
    auto tooShort = packetOf(datagram(1, 5, xqj::VOICE | 0x50, {0, 1, 2}));
    // isValidPacket passing is not enough to read voice: the header is complete, but the 3-byte
    // body does not hold what the flags call for.
    EXPECT_TRUE(xqj::isValidPacket(*tooShort));
    EXPECT_FALSE(tooShort->checkVoice());
    EXPECT_DEATH((void)tooShort->getVoiceDataSize(), "m_Voice.has_value");
}

TEST(IncomingPacket, WhisperTargetsOfBothForms)
{
    // The list form: voice id 7, codec 2, then the counts, 2 channels and 1 client. Two 8-byte
    // channel ids and one 2-byte client id follow, high byte first. The header size counts from
    // the start of the datagram: 13 + 5 + 16 + 2 = 36.
    auto list =
        packetOf(datagram(1, 5, xqj::VOICE_WHISPER, {0, 7, 2, 2, 1, 0, 0, 0,    0,    0,    0,    0,   0x10,
                                                     0, 0, 0, 0, 0, 0, 0, 0x11, 0x12, 0x34, 0xAA, 0xBB}));
    ASSERT_TRUE(list->checkVoice());
    ASSERT_TRUE(list->isChannelClientTarget());
    EXPECT_TRUE(list->hasWhisperHeader());
    EXPECT_EQ(list->getWhisperHeaderSize(), 36u);
    // The 99 already in the vector shows that the getter appends and does not clear.
    std::vector<uint64_t> channels{99};
    std::vector<uint16_t> clients;
    list->getWhisperChannelIDs(channels);
    list->getWhisperClientIDs(clients);
    EXPECT_EQ(channels, (std::vector<uint64_t>{99, 0x10, 0x11}));
    EXPECT_EQ(clients, (std::vector<uint16_t>{0x1234}));
    EXPECT_EQ(
        Bytes(list->getWhisperVoiceData(), list->getWhisperVoiceData() + list->getWhisperVoiceDataSize()),
        (Bytes{0xAA, 0xBB}));
    EXPECT_DEATH((void)list->getWhisperTargetID(), "!isChannelClientTarget\\(\\)");

    // Flag 0x20 selects the brief form: target type 1, mode 5 and one 8-byte id, 0x3039 = 12345.
    // Nothing follows the id, and a voice size of 0 is still accepted.
    auto brief =
        packetOf(datagram(1, 5, xqj::VOICE_WHISPER | 0x20, {0, 7, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0x30, 0x39}));
    ASSERT_TRUE(brief->checkVoice());
    ASSERT_FALSE(brief->isChannelClientTarget());
    EXPECT_EQ(brief->getWhisperTargetType(), 1);
    EXPECT_EQ(brief->getWhisperTargetMode(), 5);
    EXPECT_EQ(brief->getWhisperTargetID(), 12345u);
    EXPECT_EQ(brief->getWhisperVoiceDataSize(), 0u);
    EXPECT_DEATH((void)brief->getWhisperChannelCount(), "isChannelClientTarget\\(\\)");

    // Unchecked short headers: the size is told without reading past the datagram.
    auto cut = packetOf(datagram(1, 5, xqj::VOICE_WHISPER, {0, 7, 2, 3, 0, 1, 2}));
    EXPECT_FALSE(cut->hasWhisperHeader());
    EXPECT_FALSE(cut->checkVoice());
    // Has 2 of the 8 bytes of the target id.
    auto cutShort = packetOf(datagram(1, 5, xqj::VOICE_WHISPER | 0x20, {0, 7, 2, 3, 0, 1, 2}));
    EXPECT_FALSE(cutShort->hasWhisperHeader());
}

TEST(IncomingPacket, LocalVoiceForTheDecoder)
{
    const Bytes frame{9, 8, 7};
    auto p = IncomingPacket::makeLocalVoice(frame.data(), frame.size(), 0x0203, xqj::CODEC_SPEEX_WIDEBAND);
    EXPECT_EQ(p->getState(), xqj::PacketState::READABLE);
    // The comparison starts after the tag. Packet id, client id and type byte are zero, then come
    // the voice id, codec 1 and the frame. The packet is READABLE at once and its voice accessors
    // work without checkVoice.
    EXPECT_EQ(Bytes(p->getData() + 8, p->getData() + p->getPacketSize()),
              (Bytes{0, 0, 0, 0, 0, 0x02, 0x03, 1, 9, 8, 7}));
    EXPECT_EQ(p->getVoicePacketID(), 0x0203);
    EXPECT_EQ(p->getVoiceDataSize(), 3u);
}

// The dispatcher reads the name as its parameter parser does: trimmed, first token, unescaped.
TEST(IncomingPacket, DummyCommandsAsTheDispatcherReadsThem)
{
    // The texts are C++ literals, so "\\y" is a backslash and a y on the wire. Unescaping drops
    // that backslash, which makes the name dummy_connectionlost, while "\\s" becomes a space and
    // breaks the prefix unless it comes after the underscore.
    const struct
    {
        const char* text;
        bool dummy;
    } cases[] = {
        {"dummy_connectionlost", true},
        {"dummy_newip", true},
        {" dummy_connectionlost", true},
        {"  |dummy_connectionlost clid=1", true},
        {"dumm\\y_connectionlost", true},
        {"dummy\\_connectionlost", true},
        {"dummy", false},
        {"dummy_", true},
        {"Dummy_connectionlost", false},
        {"clientinit dummy_connectionlost", false},
        {"dummy\\sconnectionlost", false},
        {"dummy_\\s", true},
    };
    for (const auto& c : cases)
    {
        auto p = packetOf(datagram(1, 0, xqj::COMMAND, textBody(c.text)));
        EXPECT_EQ(p->isDummyCommand(), c.dummy) << c.text;
        bool ok = false;
        // Runs the same text through the real parser, so isDummyCommand cannot drift from what the
        // dispatcher will see.
        xqj::ParamParser parser(c.text, ok);
        ASSERT_TRUE(ok && parser.getParamCount() > 0);
        EXPECT_EQ(parser.getParamAt(0).starts_with("dummy_"), c.dummy)
            << c.text << ": the dispatcher disagrees";
    }
}

TEST(IncomingPacket, InternalCommandsAreMarked)
{
    auto p = IncomingPacket::makeInternalCommand("dummy_connectionlost", 4, kEndpoint, 17);
    EXPECT_TRUE(p->isInternalCommand());
    EXPECT_TRUE(p->isDummyCommand());
    // 17 is the client id, stored in the header like a received one; the packet id is 0.
    EXPECT_EQ(Bytes(p->getData() + 8, p->getData() + 13), (Bytes{0, 0, 0, 17, xqj::COMMAND}));
    EXPECT_EQ(p->getCommandText(), "dummy_connectionlost");
    EXPECT_EQ(p->getState(), xqj::PacketState::ENCRYPTED);
    EXPECT_EQ(p->getGenerationID(), -1);
    EXPECT_EQ(p->getSocketID(), 4);
    EXPECT_EQ(p->getEndpoint(), kEndpoint);
    // The same text arriving as a datagram is not marked: the mark comes from how the packet was
    // made, not from its bytes.
    EXPECT_FALSE(
        packetOf(datagram(1, 0, xqj::COMMAND, textBody("dummy_connectionlost")))->isInternalCommand());
}

TEST(IncomingPacket, DecryptsTheOracleDatagrams)
{
    auto opening = packetOf(fromHex(xqjtest::kOpeningDatagramHex));
    // Without an argument decrypt uses the default key, which covers the opening command.
    ASSERT_TRUE(opening->decrypt());
    EXPECT_EQ(opening->getState(), xqj::PacketState::READABLE);
    EXPECT_EQ(opening->getCommandText(), xqjtest::kOpeningText);

    xqj::CryptoState state;
    ASSERT_EQ(state.setIVPart(fromHex(xqjtest::kAlphaHex).data(), xqj::CryptoState::IVHalf::First), 0u);
    ASSERT_EQ(state.setIVPart(fromHex(xqjtest::kBetaHex).data(), xqj::CryptoState::IVHalf::Second), 0u);
    const Bytes secret = fromHex(xqjtest::kSecretHex);
    ASSERT_EQ(state.initCrypto(secret.data(), secret.size(), "k"), 0u);
    // Counted so that a vector file without client rows cannot let the loop pass with nothing
    // tested.
    int checked = 0;
    for (const auto& row : xqjtest::kDerived)
    {
        if (row.direction != static_cast<uint8_t>(xqj::CryptoDirection::ClientToServer))
            continue;
        ++checked;
        auto p = packetOf(fromHex(row.datagramHex));
        const auto keyNonce = state.getPacketKeyNonce(xqj::CryptoDirection::ClientToServer, p->getPacketID(),
                                                      p->getType(), row.generation);
        ASSERT_TRUE(keyNonce);
        ASSERT_TRUE(p->decrypt(*keyNonce)) << row.packetID;
        EXPECT_EQ(p->getClientID(), row.clientID);
        EXPECT_EQ(xqjtest::toHex(p->getData() + 13, p->getPacketSize() - 13), row.plainHex);
        if (row.type == xqj::VOICE)
        {
            // Works without calling checkVoice, because decrypt runs that check on voice itself.
            EXPECT_EQ(p->getVoiceDataSize(), 10u);
        }

        // The same datagram under the default key, or with its client id changed, fails.
        auto wrongKey = packetOf(fromHex(row.datagramHex));
        EXPECT_FALSE(wrongKey->decrypt());
        Bytes changed = fromHex(row.datagramHex);
        // Offset 11 is the low byte of the client id. It takes no part in choosing the key, so the
        // refusal must come from the tag covering the header.
        changed[11] ^= 1;
        EXPECT_FALSE(packetOf(changed)->decrypt(*keyNonce));
    }
    EXPECT_EQ(checked, 3);
}

// Authentic but malformed voice fails decryption: the receive path drops it like a bad tag.
TEST(IncomingPacket, DecryptRefusesMalformedVoice)
{
    // Encrypts in place under the default key with the 13 header bytes left readable, so any
    // refusal below is due to the voice layout and not to the tag.
    const auto seal = [](const Bytes& plain)
    {
        Bytes d = plain;
        EXPECT_EQ(xqj::eaxEncryptPacket(xqj::defaultPacketKeyNonce(), d.data(), d.size(), 13), 0);
        return d;
    };
    // The fourth byte 43 splits into 5 and 3. It is refused with 2 bytes behind it and accepted
    // with 86 below, so the length is weighed against it.
    EXPECT_TRUE(packetOf(seal(datagram(0, 5, xqj::VOICE | 0x10, {0, 1, 2, 43, 1, 2})))->decrypt() == false);
    Bytes good = datagram(0, 5, xqj::VOICE | 0x10, {0, 1, 2, 43});
    good.resize(good.size() + 86, 7);
    EXPECT_TRUE(packetOf(seal(good))->decrypt());
    // 44 splits into 5 and 4, and is refused even with 88 bytes behind it.
    Bytes bad = datagram(0, 5, xqj::VOICE | 0x10, {0, 1, 2, 44});
    bad.resize(bad.size() + 88, 7);
    EXPECT_FALSE(packetOf(seal(bad))->decrypt());
}

Bytes compressedBody(const std::string& text)
{
    return xqj::qlzCompress(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Builds repeatable text of exactly the given length: entries are added until it is long enough,
// then the end is cut off, possibly in the middle of an entry. Equal lengths give equal texts, so
// callers can build the expected value again.
std::string commandText(size_t length)
{
    std::string text = "channellist";
    for (int i = 0; text.size() < length; ++i)
        text += " cid=" + std::to_string(i) + " channel_name=Room\\s" + std::to_string(i * 7) + "|";
    text.resize(length);
    return text;
}

TEST(IncomingPacket, SingleCommandDecompression)
{
    const std::string text = commandText(2000);
    auto p = packetOf(datagram(4, 5, xqj::COMMAND | 0x40, compressedBody(text)));
    // Replaces the payload with the unpacked text and keeps the 13 header bytes.
    p->decompress();
    EXPECT_EQ(p->getCommandText(), text);
    EXPECT_TRUE(p->isCompressed()); // the header stays as received
    EXPECT_EQ(p->getPacketID(), 4);

    auto plain = packetOf(datagram(4, 5, xqj::COMMAND, textBody("clientupdate")));
    // Without flag 0x40 the call leaves the packet as it is.
    plain->decompress();
    EXPECT_EQ(plain->getCommandText(), "clientupdate");

    // One extra byte makes the body longer than the size stored in its own header.
    Bytes mismatch = compressedBody(text);
    mismatch.push_back(0);
    // One byte over the 262144 allowed for a single command; the last check here shows the limit
    // itself passes.
    Bytes tooLarge = compressedBody(commandText(262145));
    Bytes broken = compressedBody(text);
    // The compression header takes 9 bytes, so the little-endian control word is in bytes 9 to 12
    // and its top bit in byte 12.
    broken[12] &= 0x7F; // the first control word without its marker bit
    for (const Bytes& body : {mismatch, tooLarge, broken})
    {
        auto bad = packetOf(datagram(4, 5, xqj::COMMAND | 0x40, body));
        bad->decompress();
        // Failure is not reported by a return value: the packet shrinks to its bare header and its
        // command is empty.
        EXPECT_EQ(bad->getCommandText(), "");
        EXPECT_EQ(bad->getPacketSize(), 13u);
    }
    auto atLimit = packetOf(datagram(4, 5, xqj::COMMAND | 0x40, compressedBody(commandText(262144))));
    atLimit->decompress();
    EXPECT_EQ(atLimit->getCommandText().size(), 262144u);
}

// Fragments as a client sends them: the body cut into pieces, 0x10 on the first and last,
// 0x40 on the first when compressed.
std::vector<std::unique_ptr<IncomingPacket>> fragmentsOf(const Bytes& body, bool compressed,
                                                         size_t piece = 487)
{
    std::vector<std::unique_ptr<IncomingPacket>> fragments;
    // The second condition makes an empty body still yield one fragment. A body of 5000 bytes
    // gives 11 fragments, ten of 487 and one of 130, with ids 100 to 110.
    for (size_t at = 0; at < body.size() || fragments.empty(); at += piece)
    {
        const Bytes part(body.begin() + std::min(at, body.size()),
                         body.begin() + std::min(at + piece, body.size()));
        const bool first = at == 0, last = at + piece >= body.size();
        // A body that fits one piece is both first and last and carries 0x10 once. Middle pieces
        // carry no flag at all.
        const uint8_t flags = (first || last ? 0x10 : 0) | (first && compressed ? 0x40 : 0);
        auto fragment =
            packetOf(datagram(static_cast<uint16_t>(100 + at / piece), 5, xqj::COMMAND | flags, part));
        fragment->setGenerationID(2);
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

TEST(IncomingPacket, ReassemblyJoinsAndDecompresses)
{
    const std::string text = commandText(5000);
    auto plain = IncomingPacket::reassemble(fragmentsOf(textBody(text), false));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getCommandText(), text);
    EXPECT_EQ(plain->getState(), xqj::PacketState::READABLE);
    // The joined packet takes the id of the first fragment.
    EXPECT_EQ(plain->getPacketID(), 100);
    EXPECT_EQ(plain->getGenerationID(), 2);
    EXPECT_EQ(plain->getEndpoint(), kEndpoint);

    auto packed = IncomingPacket::reassemble(fragmentsOf(compressedBody(text), true));
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->getCommandText(), text);

    // An empty list gives null rather than an abort.
    EXPECT_FALSE(IncomingPacket::reassemble({}));
    EXPECT_FALSE(IncomingPacket::reassemble(fragmentsOf({}, false))); // no payload at all
}

TEST(IncomingPacket, ReassemblyLimits)
{
    xqjtest::LogCapture log;
    // The limit for a joined command is 1048576 bytes of unpacked text, four times that of a
    // single one. Pieces of 60000 keep the number of fragments low.
    auto atLimit = IncomingPacket::reassemble(fragmentsOf(compressedBody(commandText(1048576)), true, 60000));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->getCommandText().size(), 1048576u);
    EXPECT_EQ(log.count("Command Packet size limit exceeded"), 0u);

    EXPECT_FALSE(IncomingPacket::reassemble(fragmentsOf(compressedBody(commandText(1048577)), true, 60000)));
    EXPECT_EQ(log.count("Command Packet size limit exceeded, discarding packet"), 1u);

    // A total size that differs from the joined length: dropped without a log entry.
    Bytes longer = compressedBody(commandText(3000));
    longer.push_back('x');
    EXPECT_FALSE(IncomingPacket::reassemble(fragmentsOf(longer, true)));
    // The count is cumulative, so 1 is still the entry from the oversized command above.
    EXPECT_EQ(log.count("Command Packet size limit exceeded"), 1u);

    // A small claimed size with a long body: the joined bytes must not overrun the output
    // (the claim and the joined length are independent).
    Bytes smallClaim = compressedBody(commandText(3000));
    // Bytes 5 to 8 hold the unpacked size, low byte first: 3000 becomes 20. The stored total size
    // still matches the joined length, so that check passes and the unpacking itself must stop at
    // 20 bytes.
    smallClaim[5] = 20;
    smallClaim[6] = smallClaim[7] = smallClaim[8] = 0;
    EXPECT_FALSE(IncomingPacket::reassemble(fragmentsOf(smallClaim, true)));
    // Decompressing to fewer bytes than a block: no valid command.
    const Bytes tiny = compressedBody("ab");
    EXPECT_FALSE(IncomingPacket::reassemble(fragmentsOf(tiny, true)));
}

} // namespace
