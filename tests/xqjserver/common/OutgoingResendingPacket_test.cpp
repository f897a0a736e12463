// Commands the server sends: the resend copy, compression and splitting into fragments.

#include "xqjserver/common/OutgoingResendingPacket.h"

#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/QuickLZ.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using xqj::OutgoingResendingPacket;

Bytes bytesAfterTag(const xqj::OutgoingPacket& p)
{
    return Bytes(p.getData() + 8, p.getData() + p.getPacketSize());
}

TEST(OutgoingResendingPacket, ConstructorsAndTheResendCopy)
{
    OutgoingResendingPacket low("notifytextmessage", 4, xqj::COMMAND_LOW);
    EXPECT_EQ(low.getType(), xqj::COMMAND_LOW);
    EXPECT_EQ(low.getClientID(), 4);
    EXPECT_EQ(std::string(low.getData() + 11, low.getData() + low.getPacketSize()), "notifytextmessage");

    const xqj::EndpointKey endpoint = xqj::EndpointKey::fromIPv4({10, 1, 1, 1}, 1234);
    OutgoingResendingPacket toEndpoint("initivexpand", endpoint);
    toEndpoint.setSocketID(6);
    toEndpoint.setClosesConnection();
    const OutgoingResendingPacket copy(toEndpoint);
    EXPECT_EQ(copy.getEndpoint(), endpoint);
    EXPECT_EQ(copy.getClientID(), 0);
    EXPECT_EQ(copy.getSocketID(), 6);
    EXPECT_FALSE(copy.closesConnection());
    EXPECT_EQ(bytesAfterTag(copy), bytesAfterTag(toEndpoint));
    EXPECT_DEATH(OutgoingResendingPacket("x", 1), "Command packet too short");
}

std::string textOf(size_t length)
{
    std::string text;
    for (size_t i = 0; text.size() < length; ++i)
        text += "client_nickname=Player" + std::to_string(i) + "|";
    text.resize(length);
    return text;
}

TEST(OutgoingResendingPacket, SplitTable)
{
    const struct
    {
        size_t payload;
        std::vector<size_t> pieces;
    } cases[] = {
        {490, {487, 3}}, {491, {487, 4}}, {492, {489, 3}}, {978, {489, 489}}, {979, {489, 487, 3}},
    };
    for (const auto& c : cases)
    {
        const std::string text = textOf(c.payload);
        OutgoingResendingPacket p(text, 8);
        p.setClosesConnection();
        const auto pieces = p.split();
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.payload;
        std::string joined;
        for (size_t i = 0; i < pieces.size(); ++i)
        {
            const OutgoingResendingPacket& piece = *pieces[i];
            EXPECT_EQ(piece.getPacketSize(), 11 + c.pieces[i]) << c.payload << " piece " << i;
            const bool edge = i == 0 || i + 1 == pieces.size();
            EXPECT_EQ(piece.hasFragmentFlag(), edge) << c.payload << " piece " << i;
            EXPECT_FALSE(piece.isCompressed());
            EXPECT_EQ(piece.getType(), xqj::COMMAND);
            EXPECT_EQ(piece.getClientID(), 8);
            // Only the last piece closes: the client gets the whole message first.
            EXPECT_EQ(piece.closesConnection(), i + 1 == pieces.size());
            joined.append(piece.getData() + 11, piece.getData() + piece.getPacketSize());
        }
        EXPECT_EQ(joined, text);
    }
    OutgoingResendingPacket fits(textOf(489), 8);
    EXPECT_FALSE(fits.needsSplitting());
    EXPECT_DEATH((void)fits.split(), "needsSplitting\\(\\)");
}

// A long text that compresses to a datagram waits in a send queue counted by its compressed size:
// its buffer must hold no more than that.
TEST(OutgoingResendingPacket, ACompressedTextHandsItsBufferBack)
{
    OutgoingResendingPacket update("clientupdate client_away_message=" + std::string(8800, 'a'), 8);
    ASSERT_TRUE(update.compress());
    EXPECT_LT(update.getPacketSize(), 500u);
    EXPECT_LE(update.getHeldBytes(), 2u * update.getPacketSize());
}

// A command for a client that accepts compression: compressed only above the MTU, and split
// only if it is still too long; the client rejoins and decompresses it.
TEST(OutgoingResendingPacket, CompressionThenSplitReachesTheClientWhole)
{
    OutgoingResendingPacket fits(textOf(489), 8);
    EXPECT_FALSE(fits.compress());
    EXPECT_EQ(fits.getPacketSize(), 500u);

    const std::string small = textOf(490);
    OutgoingResendingPacket compressible(small, 8);
    ASSERT_TRUE(compressible.compress());
    EXPECT_TRUE(compressible.isCompressed());
    EXPECT_EQ(Bytes(compressible.getData() + 11, compressible.getData() + compressible.getPacketSize()),
              xqj::qlzCompress(reinterpret_cast<const uint8_t*>(small.data()), small.size()));
    EXPECT_FALSE(compressible.needsSplitting());
    EXPECT_FALSE(compressible.compress()); // once only

    // Incompressible text: stored in the block, longer than before, then split.
    std::string noise;
    for (uint32_t x = 1; noise.size() < 3000; x = x * 1103515245 + 12345)
        noise.push_back(static_cast<char>(x >> 16));
    OutgoingResendingPacket large(noise, 8);
    ASSERT_TRUE(large.compress());
    const auto pieces = large.split();
    ASSERT_GT(pieces.size(), 2u);
    EXPECT_TRUE(pieces.front()->isCompressed());
    for (size_t i = 1; i < pieces.size(); ++i)
        EXPECT_FALSE(pieces[i]->isCompressed());

    // As the client would send them back: a 13-byte header with the client id.
    std::vector<std::unique_ptr<xqj::IncomingPacket>> fragments;
    for (const auto& piece : pieces)
    {
        Bytes d(piece->getData(), piece->getData() + 10);
        d.insert(d.end(), {0, 8});
        d.insert(d.end(), piece->getData() + 10, piece->getData() + piece->getPacketSize());
        fragments.push_back(xqj::IncomingPacket::fromBytes(d.data(), d.size(), 0, {}));
    }
    const auto rejoined = xqj::IncomingPacket::reassemble(std::move(fragments));
    ASSERT_TRUE(rejoined);
    EXPECT_EQ(rejoined->getCommandText(), noise);
}

} // namespace
