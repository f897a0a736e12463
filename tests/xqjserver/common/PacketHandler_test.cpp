#include "LogCapture.h"
#include "ManualClock.h"
#include "OverflowingSocket.h"
#include "UnreadSocket.h"

#include "xqjserver/common/ByteOrder.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/CongestionWindow.h"
#include "xqjserver/common/CryptoState.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/OutgoingVoicePacket.h"
#include "xqjserver/common/PacketCipher.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/QuickLZ.h"
#include "xqjserver/common/ResendQueue.h"
#include "xqjserver/common/SCBody.h"
#include "xqjserver/common/SanitizerHeap.h"
#include "xqjserver/common/SendQueuePolicy.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The packet handler in-process: datagrams go in through receivePacket, what it sends is
// recorded instead of sent, and the clock is the test's. The client side here builds its
// datagrams by hand; the end-to-end tests use the independent voice client.

namespace
{

using Bytes = std::vector<uint8_t>;
using xqj::Connection;
using xqj::EndpointKey;
using xqj::PacketHandler;

struct Sent
{
    Bytes bytes;
    uint8_t type = 0;
    uint16_t clientID = 0;
    EndpointKey endpoint;
    uint32_t generation = 0;
    xqj::SocketAddress destination{}; // the batches' datagrams only
};

class RecordingTransmission : public xqj::Transmission
{
public:
    void send(std::unique_ptr<xqj::OutgoingPacket> packet, xqj::SocketData*,
              const xqj::SocketAddress&) override
    {
        std::lock_guard lock(mutex);
        sent.push_back({Bytes(packet->getData(), packet->getData() + packet->getPacketSize()),
                        packet->getType(), packet->getClientID(), packet->getEndpoint(),
                        packet->getGeneration()});
    }
    void sendDatagrams(xqj::SocketData*, std::span<const xqj::OutgoingDatagram> datagrams) override
    {
        std::lock_guard lock(mutex);
        ++batches;
        for (const auto& d : datagrams)
        {
            Sent s{Bytes(d.data, d.data + d.size),
                   static_cast<uint8_t>(d.data[10] & 0x0F),
                   0,
                   {},
                   0,
                   *d.destination};
            sent.push_back(std::move(s));
        }
    }
    // With holdBursts, a burst is recorded at once but goes out (is told sent) only when the test
    // lets it go, as a worker sends it after the pass that made it.
    void sendBurst(xqj::SocketData* socket, std::span<const xqj::OutgoingDatagram> datagrams,
                   const BurstSent& sent) override
    {
        if (!holdBursts)
        {
            Transmission::sendBurst(socket, datagrams, sent);
            return;
        }
        sendDatagrams(socket, datagrams);
        std::lock_guard lock(mutex);
        heldBursts.push_back([sent, count = datagrams.size()] { sent(0, count); });
    }
    void letBurstsGo()
    {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex);
            held.swap(heldBursts);
        }
        for (const auto& goes : held)
            goes();
    }
    int32_t addSocket(xqj::TransmissionReceiveBase*, const std::string&, uint16_t, bool) override
    {
        return -1;
    }
    void removeReceiver(xqj::TransmissionReceiveBase*) override {}
    [[nodiscard]] uint32_t getPacketOverhead() const override { return 28; }

    std::vector<Sent> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
    std::vector<Sent> take(uint8_t type)
    {
        std::vector<Sent> out;
        for (auto& s : take())
            if (s.type == type)
                out.push_back(std::move(s));
        return out;
    }

    std::mutex mutex; // guards sent, batches and heldBursts
    std::vector<Sent> sent;
    int batches = 0;
    bool holdBursts = false;
    std::vector<std::function<void()>> heldBursts;
};

// Fixed handshake values, the same on both sides.
const std::array<uint8_t, 10> kAlpha{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const std::array<uint8_t, 10> kBeta{11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const std::string kSecret = "a shared secret of the test";

struct Received
{
    std::string text;
    uint16_t clientID = 0;
    uint8_t type = 0;
};

// A dispatcher that completes "clientinitiv" with the fixed values and accepts "clientinit".
class FakeDispatcher : public xqj::SCBody
{
public:
    void handleVoiceWhisper(std::unique_ptr<xqj::IncomingPacket> p, PacketHandler*, uint64_t, bool) override
    {
        std::lock_guard lock(mutex);
        whispers.push_back(p->getClientID());
    }
    void handleVoice(std::unique_ptr<xqj::IncomingPacket> p, PacketHandler*, uint64_t, bool) override
    {
        std::lock_guard lock(mutex);
        voices.push_back(p->getClientID());
    }
    void handleCommand(std::unique_ptr<xqj::IncomingPacket> p, PacketHandler* handler, uint64_t,
                       bool) override
    {
        const std::string text = p->getCommandText();
        {
            std::lock_guard lock(mutex);
            commands.push_back({text, p->getClientID(), p->getType()});
        }
        if (text.rfind("clientinitiv", 0) == 0 && p->getConnection() != nullptr)
        {
            Connection* c = p->getConnection();
            EXPECT_EQ(c->setIVPart(kAlpha.data(), xqj::CryptoState::IVHalf::First), 0);
            EXPECT_EQ(c->setIVPart(kBeta.data(), xqj::CryptoState::IVHalf::Second), 0);
            EXPECT_EQ(c->initCrypto(reinterpret_cast<const uint8_t*>(kSecret.data()), kSecret.size(), "key"),
                      0);
            handler->sendPacket(
                std::make_unique<xqj::OutgoingResendingPacket>("initivexpand", p->getEndpoint()));
        }
        else if (text.rfind("clientinit ", 0) == 0 && p->getConnection() != nullptr)
        {
            acceptResults.push_back(handler->acceptConnection(p->getEndpoint(), nextID, p->getConnection(),
                                                              trailer, compression));
            handler->sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(
                "initserver aclid=" + std::to_string(nextID), nextID));
            ++nextID;
        }
    }
    bool acceptsConnection(const EndpointKey&, int32_t, uint64_t) override { return accepting; }

    std::vector<std::string> texts()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& c : commands)
            out.push_back(c.text);
        return out;
    }
    size_t count(const std::string& prefix)
    {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& c : commands)
            n += c.text.rfind(prefix, 0) == 0;
        return n;
    }

    std::mutex mutex; // guards commands, voices and whispers
    std::vector<Received> commands;
    std::vector<uint16_t> voices;
    std::vector<uint16_t> whispers;
    std::vector<xqj::ErrorCode> acceptResults;
    bool accepting = true;
    bool trailer = false;
    bool compression = false;
    uint16_t nextID = 1;
};

// The client side of one peer: its endpoint, its own copy of the keys, its id counters.
struct Peer
{
    explicit Peer(EndpointKey e) : endpoint(e) {}

    void completeCrypto()
    {
        ASSERT_EQ(crypto.setIVPart(kAlpha.data(), xqj::CryptoState::IVHalf::First), 0);
        ASSERT_EQ(crypto.setIVPart(kBeta.data(), xqj::CryptoState::IVHalf::Second), 0);
        ASSERT_EQ(crypto.initCrypto(reinterpret_cast<const uint8_t*>(kSecret.data()), kSecret.size(), "key"),
                  0);
    }

    Bytes datagram(uint8_t typeAndFlags, uint16_t id, const Bytes& payload, bool encrypt = true,
                   uint32_t gen = 0)
    {
        Bytes d(13 + payload.size());
        xqj::putBE16(d.data() + 8, id);
        xqj::putBE16(d.data() + 10, clientID);
        d[12] = typeAndFlags;
        std::copy(payload.begin(), payload.end(), d.begin() + 13);
        const uint8_t type = typeAndFlags & 0x0F;
        if (!encrypt)
        {
            const auto mac = crypto.getFakeMAC();
            std::copy(mac.begin(), mac.end(), d.begin());
            return d;
        }
        const auto keyNonce = crypto.getPacketKeyNonce(xqj::CryptoDirection::ClientToServer, id, type, gen);
        EXPECT_TRUE(keyNonce.has_value());
        EXPECT_EQ(xqj::eaxEncryptPacket(*keyNonce, d.data(), d.size(), 13), 0);
        return d;
    }
    Bytes command(const std::string& text, uint8_t type = xqj::COMMAND)
    {
        return datagram(type, ids[type]++, Bytes(text.begin(), text.end()));
    }

    std::unique_ptr<xqj::IncomingPacket> packet(const Bytes& d, const EndpointKey* from = nullptr) const
    {
        if (!socket)
            return xqj::IncomingPacket::fromBytes(d.data(), d.size(), 1, from ? *from : endpoint);
        // As received on the socket.
        const EndpointKey& sender = from ? *from : endpoint;
        auto p = std::make_unique<xqj::IncomingPacket>(d.size(), 1, socket);
        std::copy(d.begin(), d.end(), p->receiveBuffer());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(sender.getPort());
        std::memcpy(&address.sin_addr, sender.getAddressBytes(), 4);
        p->completeReceive(d.size(), &address, sizeof address);
        return p;
    }

    // Decrypts a datagram the server sent; its payload, or nothing when it does not verify.
    std::optional<Bytes> open(const Sent& s)
    {
        Bytes d = s.bytes;
        const uint16_t id = xqj::getBE16(d.data() + 8);
        if ((d[10] & 0x80) != 0)
        {
            const auto mac = crypto.getFakeMAC();
            if (!std::equal(mac.begin(), mac.end(), d.begin()))
                return std::nullopt;
            return Bytes(d.begin() + 11, d.end());
        }
        const auto keyNonce =
            crypto.getPacketKeyNonce(xqj::CryptoDirection::ServerToClient, id, d[10] & 0x0F, s.generation);
        if (!keyNonce)
            return std::nullopt;
        bool authentic = false;
        EXPECT_EQ(xqj::eaxDecryptPacket(*keyNonce, d.data(), d.size(), 11, authentic), 0);
        if (!authentic)
            return std::nullopt;
        return Bytes(d.begin() + 11, d.end());
    }
    std::string text(const Sent& s)
    {
        auto payload = open(s);
        EXPECT_TRUE(payload.has_value());
        return payload ? std::string(payload->begin(), payload->end()) : std::string();
    }

    EndpointKey endpoint;
    xqj::CryptoState crypto;
    uint16_t clientID = 0;
    std::array<uint16_t, 8> ids{};
    std::shared_ptr<xqj::SocketData> socket; // the server's socket its datagrams come in on, if any
};

EndpointKey local(uint8_t last, uint16_t port)
{
    return EndpointKey::fromIPv4({127, 0, 0, last}, port);
}

class PacketHandlerTest : public ::testing::Test
{
protected:
    PacketHandlerTest() { xqj::initCryptoLibrary(); }

    void receive(const Peer& peer, const Bytes& d, const EndpointKey* from = nullptr)
    {
        handler.receivePacket(peer.packet(d, from));
    }

    // Opens, completes the keys and accepts the peer; the sends so far are taken, and unless told
    // otherwise acknowledged.
    void login(Peer& peer, bool acknowledge = true)
    {
        receive(peer, peer.command("clientinitiv alpha=x omega=y"));
        peer.completeCrypto();
        const uint16_t id = dispatcher.nextID;
        receive(peer, peer.command("clientinit client_nickname=n"));
        ASSERT_NE(handler.getConnection(id, {}), nullptr);
        peer.clientID = id;
        // Acknowledge what the server sent during the login so no resends follow.
        if (acknowledge)
            for (const auto& s : transmission.take(xqj::COMMAND))
                receive(peer, peer.datagram(xqj::ACK, peer.ids[xqj::ACK]++, {s.bytes[8], s.bytes[9]}));
        transmission.take();
    }

    // The commands sent to the peer, each acknowledged as it comes so the window lets the next
    // one go.
    std::vector<Sent> drainCommands(Peer& peer)
    {
        std::vector<Sent> all;
        for (;;)
        {
            auto sent = transmission.take(xqj::COMMAND);
            if (sent.empty())
                return all;
            for (auto& s : sent)
            {
                receive(peer, peer.datagram(xqj::ACK, peer.ids[xqj::ACK]++, {s.bytes[8], s.bytes[9]}));
                all.push_back(std::move(s));
            }
        }
    }

    void tick(uint64_t advanceMs)
    {
        xqjtest::ManualClock::advanceMs(advanceMs);
        handler.onTimerEvent(0);
    }

    xqjtest::ManualClock clock;
    xqjtest::LogCapture log;
    RecordingTransmission transmission;
    FakeDispatcher dispatcher;
    PacketHandler handler{&transmission, &dispatcher, 7, 32, false};
};

TEST_F(PacketHandlerTest, HandshakeOpensAcceptsAndAcknowledgesAsTheLoginNeeds)
{
    Peer peer(local(1, 40000));
    dispatcher.accepting = false;
    receive(peer, peer.command("clientinitiv alpha=x omega=y"));
    EXPECT_EQ(handler.getEndpointMapSize(), 0U) << "a refusing server opens nothing";

    dispatcher.accepting = true;
    peer.ids = {};
    receive(peer, peer.command("clientinitiv alpha=x omega=y"));
    EXPECT_EQ(handler.getPendingCount(), 1U);
    EXPECT_EQ(dispatcher.texts(), std::vector<std::string>{"clientinitiv alpha=x omega=y"});
    // The opening command is answered, not acknowledged; the answer uses the default key.
    auto sent = transmission.take();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].type, xqj::COMMAND);
    EXPECT_EQ(peer.text(sent[0]), "initivexpand");

    peer.completeCrypto();
    receive(peer, peer.command("clientinit client_nickname=n"));
    sent = transmission.take();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].type, xqj::ACK);
    EXPECT_EQ(sent[0].endpoint, peer.endpoint);
    EXPECT_EQ(peer.open(sent[0]), (Bytes{0, 1}));
    EXPECT_EQ(peer.text(sent[1]), "initserver aclid=1");
    EXPECT_EQ(dispatcher.acceptResults, std::vector<xqj::ErrorCode>{0});
    EXPECT_EQ(handler.getPendingCount(), 0U);
    ASSERT_NE(handler.getConnection(1, {}), nullptr);
    EXPECT_EQ(handler.getConnection(1, {}), handler.getConnection(0, peer.endpoint));
}

TEST_F(PacketHandlerTest, CommandsAreAcknowledgedOrderedAndDispatchedOnce)
{
    Peer peer(local(1, 40000));
    login(peer);
    const Bytes c2 = peer.command("second");
    const Bytes c3 = peer.command("third");
    receive(peer, c3);
    EXPECT_EQ(dispatcher.count("third"), 0U) << "waits for its predecessor";
    receive(peer, c2);
    receive(peer, c2); // a duplicate
    const auto texts = dispatcher.texts();
    EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
              (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(dispatcher.count("second"), 1U);
    // Every copy is acknowledged, each carrying its id.
    std::vector<Bytes> acks;
    for (const auto& s : transmission.take(xqj::ACK))
        acks.push_back(*peer.open(s));
    EXPECT_EQ(acks, (std::vector<Bytes>{{0, 3}, {0, 2}, {0, 2}}));

    // COMMAND_LOW has its own ids, acknowledged with ACK_LOW.
    receive(peer, peer.command("low", xqj::COMMAND_LOW));
    EXPECT_EQ(dispatcher.count("low"), 1U);
    EXPECT_EQ(transmission.take(xqj::ACK_LOW).size(), 1U);

    // A client's "dummy_" command is acknowledged but never dispatched.
    receive(peer, peer.command("dummy_connectionlost"));
    EXPECT_EQ(dispatcher.count("dummy_"), 0U);
    EXPECT_EQ(transmission.take(xqj::ACK).size(), 1U);
}

TEST_F(PacketHandlerTest, CommandsFarAheadAreNeitherKeptNorAcknowledged)
{
    Peer peer(local(1, 40000));
    login(peer);
    peer.ids[xqj::COMMAND] = static_cast<uint16_t>(peer.ids[xqj::COMMAND] + 300);
    receive(peer, peer.command("far ahead"));
    EXPECT_TRUE(transmission.take().empty());
    EXPECT_EQ(dispatcher.count("far"), 0U);
}

TEST_F(PacketHandlerTest, SplitAndCompressedCommandsToTheClient)
{
    Peer peer(local(1, 40000));
    login(peer);
    std::string text = "notify";
    for (int i = 0; text.size() < 1200; ++i)
        text += " k" + std::to_string(i) + "=v" + std::to_string(i * 7919 % 1000);
    text.resize(1200);

    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(text, peer.clientID));
    auto sent = drainCommands(peer);
    ASSERT_EQ(sent.size(), 3U) << "1200 bytes without compression: three pieces";
    std::string joined;
    for (size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(xqj::getBE16(sent[i].bytes.data() + 8), 2 + i) << "consecutive ids after the login's two";
        EXPECT_EQ((sent[i].bytes[10] & 0x10) != 0, i != 1) << "first and last carry the fragment flag";
        const auto payload = peer.open(sent[i]);
        ASSERT_TRUE(payload);
        joined.append(payload->begin(), payload->end());
    }
    EXPECT_EQ(joined, text);

    // A repetitive text to a client that accepts compression goes out as one QuickLZ block.
    Peer other(local(2, 40000));
    dispatcher.compression = true;
    login(other);
    text = "notifyclientupdated";
    while (text.size() < 1200)
        text += " client_nickname=same";
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(text, other.clientID));
    sent = transmission.take(xqj::COMMAND);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_NE(sent[0].bytes[10] & 0x40, 0);
    const auto block = other.open(sent[0]);
    ASSERT_TRUE(block);
    const auto header = xqj::qlzReadHeader(block->data(), block->size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->totalSize, block->size());
    std::string plain(header->uncompressedSize, '\0');
    plain.resize(xqj::qlzDecompress(block->data(), block->size(), reinterpret_cast<uint8_t*>(plain.data()),
                                    plain.size()));
    EXPECT_EQ(plain, text);
}

TEST_F(PacketHandlerTest, SplitIdsCrossTheWrapIntoTheNextGeneration)
{
    Peer peer(local(1, 40000));
    login(peer);
    auto connection = handler.getConnection(peer.clientID, {});
    // Bring the next id to 65535 of generation 0.
    (void)connection->reservePacketIDs(xqj::COMMAND, 65535 - 2);
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(std::string(1200, 'x'), peer.clientID));
    const auto sent = drainCommands(peer);
    ASSERT_EQ(sent.size(), 3U);
    std::vector<std::pair<uint16_t, uint32_t>> ids;
    for (const auto& s : sent)
    {
        ids.emplace_back(xqj::getBE16(s.bytes.data() + 8), s.generation);
        EXPECT_TRUE(peer.open(s)) << "each piece is encrypted for its own generation";
    }
    EXPECT_EQ(ids, (std::vector<std::pair<uint16_t, uint32_t>>{{65535, 0}, {0, 1}, {1, 1}}));
}

TEST_F(PacketHandlerTest, PingVoiceTrailerAndStatistics)
{
    Peer peer(local(1, 40000));
    login(peer);
    peer.ids[xqj::PING] = 7;
    receive(peer, peer.datagram(xqj::PING, 7, {}));
    auto pongs = transmission.take(xqj::PONG);
    ASSERT_EQ(pongs.size(), 1U);
    EXPECT_EQ(peer.open(pongs[0]), (Bytes{0, 7}));
    EXPECT_NE(pongs[0].bytes[10] & 0x80, 0) << "control packets go unencrypted, tagged";

    // Voice to a client that reads no trailer leaves one byte shorter and without 0x40.
    const uint8_t frames[4] = {1, 2, 3, 4};
    handler.sendPacket(
        std::make_unique<xqj::OutgoingVoicePacket>(frames, 4, 9, 1, peer.clientID, 0, 0, 1, false, 5, false));
    auto voice = transmission.take(xqj::VOICE);
    ASSERT_EQ(voice.size(), 1U);
    xqj::OutgoingVoicePacket withTrailer(frames, 4, 9, 1, peer.clientID, 0, 0, 1, false, 5, false);
    EXPECT_EQ(voice[0].bytes.size(), withTrailer.getPacketSize() - 1);
    EXPECT_EQ(voice[0].bytes[10] & 0x40, 0);

    // Garbage counts as PING; a second's pass folds the counters into the statistics.
    const uint64_t pingsBefore = handler.peekPacketsReceived(xqj::PING);
    receive(peer, Bytes{1, 2, 3});
    EXPECT_EQ(handler.peekPacketsReceived(xqj::PING), pingsBefore + 1);
    EXPECT_EQ(handler.peekBytesReceived(xqj::PING) % 1, 0U);
    tick(1000);
    EXPECT_EQ(handler.peekPacketsReceived(xqj::PING), 0U);
    const auto& statistics = handler.getStatisticsConnection();
    EXPECT_EQ(statistics.getPacketsReceived(xqj::STATISTICS_KEEPALIVE), 2U);
    EXPECT_EQ(statistics.getBytesReceived(xqj::STATISTICS_KEEPALIVE), (13 + 28) + (3 + 28));
    EXPECT_GE(statistics.getPacketsReceived(xqj::STATISTICS_CONTROL), 4U);
    EXPECT_GE(statistics.getPacketsSent(xqj::STATISTICS_SPEECH), 1U);
}

TEST_F(PacketHandlerTest, VoiceCopiesAreNumberedEncryptedAndCountedPerConnection)
{
    Peer a(local(1, 40001)), b(local(2, 40002)), closing(local(3, 40003));
    login(a);
    dispatcher.trailer = true;
    login(b);
    login(closing);
    handler.getConnection(closing.clientID, {})->beginClosing();
    const uint8_t frames[4] = {1, 2, 3, 4};
    // a's voice ids are one ahead of b's: each connection numbers its own copies.
    handler.sendPacket(
        std::make_unique<xqj::OutgoingVoicePacket>(frames, 4, 9, 1, a.clientID, 0, 0, 1, false, 5, false));
    transmission.take();

    for (const bool unencrypted : {false, true})
    {
        SCOPED_TRACE(unencrypted ? "unencrypted" : "encrypted");
        const xqj::OutgoingVoicePacket voice(frames, 4, 9, 1, 0, 0, 0, 1, unencrypted, 5, false);
        const Bytes full(voice.getData() + 11, voice.getData() + voice.getPacketSize());
        const uint16_t recipients[] = {a.clientID, 999, closing.clientID, b.clientID};
        handler.sendVoiceCopies(voice, recipients);

        const auto sent = transmission.take();
        ASSERT_EQ(sent.size(), 2U) << "no copy for an unknown client or a closing connection";
        const struct
        {
            Peer& peer;
            const Sent& copy;
            Bytes payload;
            uint16_t id;
        } expected[] = {{a, sent[0], Bytes(full.begin(), full.end() - 1), uint16_t(unencrypted ? 2 : 1)},
                        {b, sent[1], full, uint16_t(unencrypted ? 1 : 0)}};
        for (const auto& e : expected)
        {
            EXPECT_EQ(e.copy.destination, handler.getConnection(e.peer.clientID, {})->getFullAddress());
            EXPECT_EQ(xqj::getBE16(e.copy.bytes.data() + 8), e.id);
            EXPECT_EQ(e.copy.bytes[10] & 0x40, e.payload.size() == full.size() ? 0x40 : 0)
                << "the trailer flag stays only for a client that reads the trailer";
            EXPECT_EQ(e.copy.bytes[10] & 0x80, unencrypted ? 0x80 : 0);
            EXPECT_EQ(e.peer.open(e.copy), e.payload);
        }
    }
    EXPECT_EQ(handler.getConnection(a.clientID, {})->getPacketsSent(xqj::STATISTICS_SPEECH), 3U);
    EXPECT_EQ(handler.getConnection(b.clientID, {})->getPacketsSent(xqj::STATISTICS_SPEECH), 2U);
    EXPECT_EQ(handler.getConnection(closing.clientID, {})->getPacketsSent(xqj::STATISTICS_SPEECH), 0U);
    EXPECT_EQ(transmission.batches, 2) << "one call to the transport per voice packet";
}

TEST_F(PacketHandlerTest, ResendsAtGrowingIntervalsAndGivesUpAfter18Seconds)
{
    Peer peer(local(1, 40000));
    login(peer);
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("unanswered", peer.clientID));
    const auto first = transmission.take(xqj::COMMAND);
    ASSERT_EQ(first.size(), 1U);

    // 500, then 700, then 979 ms (500 x 1.4 x 1.4, cut to whole ms).
    for (uint64_t interval : {500U, 700U, 979U})
    {
        tick(interval - 1);
        EXPECT_TRUE(transmission.take(xqj::COMMAND).empty()) << interval;
        tick(1);
        const auto resent = transmission.take(xqj::COMMAND);
        ASSERT_EQ(resent.size(), 1U) << interval;
        EXPECT_EQ(resent[0].bytes, first[0].bytes) << "a resend is the same datagram";
    }
    // Given up at the first resend check from 18 s after the first send on: the resend due at
    // 17,197 ms still goes out, the check at 24,576 ms gives up.
    const uint64_t start = 1'000'000;
    while (dispatcher.count("dummy_connectionlost") == 0 && xqjtest::ManualClock::ms() < start + 30'000)
    {
        tick(1);
        if (!transmission.take(xqj::COMMAND).empty())
        {
            EXPECT_LT(xqjtest::ManualClock::ms(), start + 18'000);
        }
    }
    EXPECT_GT(xqjtest::ManualClock::ms(), start + 18'000);
    EXPECT_LT(xqjtest::ManualClock::ms(), start + 25'000);
    EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 1U);
    EXPECT_EQ(handler.getConnection(peer.clientID, {}), nullptr);
    EXPECT_EQ(handler.getResendQueueSize(), 0U);
}

TEST_F(PacketHandlerTest, AClosingCommandGivesUpAfterFiveSecondsAndAnAckClosesAtOnce)
{
    Peer peer(local(1, 40000));
    login(peer);
    auto closing = std::make_unique<xqj::OutgoingResendingPacket>("error id=1 msg=bye", peer.clientID);
    closing->setClosesConnection();
    handler.sendPacket(std::move(closing));
    ASSERT_EQ(transmission.take(xqj::COMMAND).size(), 1U);
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("after", peer.clientID));
    EXPECT_TRUE(transmission.take(xqj::COMMAND).empty()) << "nothing new goes to a closing connection";
    for (int i = 0; i < 49; ++i)
        tick(100);
    EXPECT_NE(handler.getConnection(peer.clientID, {}), nullptr);
    tick(1100);
    EXPECT_EQ(handler.getConnection(peer.clientID, {}), nullptr);
    EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 0U) << "a closing connection ends quietly";

    Peer second(local(2, 40000));
    login(second);
    auto bye = std::make_unique<xqj::OutgoingResendingPacket>(std::string(700, 'b'), second.clientID);
    bye->setClosesConnection();
    handler.sendPacket(std::move(bye));
    const auto pieces = transmission.take(xqj::COMMAND);
    ASSERT_EQ(pieces.size(), 2U) << "a long closing command still goes out whole";
    receive(second,
            second.datagram(xqj::ACK, second.ids[xqj::ACK]++, {pieces[0].bytes[8], pieces[0].bytes[9]}));
    EXPECT_NE(handler.getConnection(second.clientID, {}), nullptr);
    receive(second,
            second.datagram(xqj::ACK, second.ids[xqj::ACK]++, {pieces[1].bytes[8], pieces[1].bytes[9]}));
    EXPECT_EQ(handler.getConnection(second.clientID, {}), nullptr);
    EXPECT_EQ(handler.getConnection(0, second.endpoint), nullptr);
}

TEST_F(PacketHandlerTest, ResendsAndTheOnceASecondPassKeepTimeAcrossTheClockWrap)
{
    Peer peer(local(1, 40000));
    login(peer);
    const auto sentNow = [&](uint8_t type)
    {
        std::vector<std::string> texts;
        for (const auto& s : transmission.take(type))
            texts.push_back(type == xqj::COMMAND ? peer.text(s) : std::string());
        return texts;
    };
    // The once-a-second pass (a ping) runs 500 ms before the 32-bit clock's wrap, a command goes
    // out 300 ms before it and another 50 ms after it.
    xqjtest::ManualClock::setBeforeWrap(500);
    tick(0);
    ASSERT_EQ(sentNow(xqj::PING).size(), 1U);
    tick(200);
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("before", peer.clientID));
    ASSERT_EQ(sentNow(xqj::COMMAND).size(), 1U);
    tick(350);
    EXPECT_TRUE(sentNow(xqj::PING).empty()) << "550 ms after the pass";
    EXPECT_TRUE(sentNow(xqj::COMMAND).empty()) << "350 ms after the first send";
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("after", peer.clientID));
    transmission.take();

    tick(200);
    EXPECT_EQ(sentNow(xqj::COMMAND), std::vector<std::string>{"before"})
        << "due first, though sent before the wrap";
    EXPECT_TRUE(sentNow(xqj::PING).empty());
    tick(250);
    EXPECT_EQ(sentNow(xqj::PING).size(), 1U) << "a second after the last pass";
}

TEST_F(PacketHandlerTest, TheCommandsOfManyClientsAreEachResentOnceAcrossTheClockWrapAndGoneWhenAcknowledged)
{
    // Enough clients that their commands wait all over the resend queue, whatever it keeps apart.
    constexpr size_t kPeers = 200;
    std::vector<std::unique_ptr<Peer>> peers;
    std::map<uint16_t, Peer*> byID;
    for (size_t i = 0; i < kPeers; ++i)
    {
        peers.push_back(std::make_unique<Peer>(
            local(static_cast<uint8_t>(1 + i % 100), static_cast<uint16_t>(40000 + i))));
        login(*peers.back());
        byID[peers.back()->clientID] = peers.back().get();
    }
    // Sent 300 ms before the 32-bit clock's wrap: the first resends are due 200 ms after it.
    xqjtest::ManualClock::setBeforeWrap(300);
    tick(0);
    transmission.take();
    for (const auto& peer : peers)
        handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("waiting", peer->clientID));
    ASSERT_EQ(transmission.take(xqj::COMMAND).size(), kPeers);
    tick(499);
    EXPECT_TRUE(transmission.take(xqj::COMMAND).empty());
    tick(1);
    const auto resent = transmission.take(xqj::COMMAND);
    std::map<uint16_t, size_t> perClient;
    for (const auto& s : resent)
        ++perClient[s.clientID];
    EXPECT_EQ(perClient.size(), kPeers);
    EXPECT_TRUE(std::all_of(perClient.begin(), perClient.end(), [](const auto& c) { return c.second == 1; }));
    EXPECT_EQ(handler.getResendQueueSize(), kPeers);
    for (const auto& s : resent)
    {
        Peer& peer = *byID.at(s.clientID);
        receive(peer, peer.datagram(xqj::ACK, peer.ids[xqj::ACK]++, {s.bytes[8], s.bytes[9]}));
    }
    EXPECT_EQ(handler.getResendQueueSize(), 0U);
    tick(2000);
    EXPECT_TRUE(transmission.take(xqj::COMMAND).empty());
    EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 0U);
}

TEST_F(PacketHandlerTest, SilentClientsEndByLostPingsAndPendingOnesAfterTenSeconds)
{
    Peer peer(local(1, 40000));
    login(peer);
    Peer pending(local(2, 40000));
    receive(pending, pending.command("clientinitiv alpha=x omega=y"));
    transmission.take();
    // Acknowledge the pending connection's answer so only its command timer ends it.
    pending.completeCrypto();

    int seconds = 0;
    while (dispatcher.count("dummy_connectfailed") == 0 && seconds < 15)
    {
        tick(1000);
        ++seconds;
    }
    EXPECT_EQ(seconds, 10);
    EXPECT_EQ(dispatcher.count("dummy_connectfailed status=1797"), 1U);
    EXPECT_EQ(handler.getConnection(0, pending.endpoint), nullptr);

    // No pong ever: a ping is lost after 10 s, the 19th lost one ends the client.
    while (dispatcher.count("dummy_connectionlost") == 0 && seconds < 60)
    {
        tick(1000);
        ++seconds;
    }
    EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 1U);
    EXPECT_EQ(seconds, 29) << "pings from second 1; the 19th is lost at second 29";
    EXPECT_EQ(handler.getConnection(peer.clientID, {}), nullptr);
}

// An acknowledgement and a pong read seconds after they came count when they came: the ping and
// the command round trip run to their arrival, so the reader is judged stalled after the floor,
// not after six round trips of the time the server took to read them.
TEST_F(PacketHandlerTest, AcknowledgementsAndPongsReadLateCountWhenTheyCame)
{
    Peer peer(local(1, 40000));
    login(peer);
    tick(0);
    const auto pings = transmission.take(xqj::PING);
    ASSERT_EQ(pings.size(), 1U);
    const uint64_t sent = xqj::getTimeMs();
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("first", peer.clientID));
    const auto commands = transmission.take(xqj::COMMAND);
    ASSERT_EQ(commands.size(), 1U);

    xqjtest::ManualClock::advanceMs(5000);
    auto pong =
        peer.packet(peer.datagram(xqj::PONG, peer.ids[xqj::PONG]++, {pings[0].bytes[8], pings[0].bytes[9]}));
    pong->setArrivedAt(sent + 120);
    handler.receivePacket(std::move(pong));
    auto ack = peer.packet(
        peer.datagram(xqj::ACK, peer.ids[xqj::ACK]++, {commands[0].bytes[8], commands[0].bytes[9]}));
    ack->setArrivedAt(sent + 150);
    handler.receivePacket(std::move(ack));
    const auto connection = handler.getConnection(peer.clientID, {});
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->getPing(), 120);
    EXPECT_EQ(connection->oldestUnacknowledgedMs(xqj::getTimeMs()), 0U);

    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("second", peer.clientID));
    transmission.take();
    xqjtest::ManualClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS + 1);
    EXPECT_TRUE(connection->isStalled(xqj::getTimeMs()));
}

// A full-second pass's pings may go out after the pass made them (a worker sends them, in parts):
// a ping's sample runs from when it went out, not from when it was made.
TEST_F(PacketHandlerTest, APingsSampleRunsFromWhenItWentOut)
{
    Peer peer(local(1, 40000));
    login(peer);
    transmission.holdBursts = true;
    tick(0);
    const auto pings = transmission.take(xqj::PING);
    ASSERT_EQ(pings.size(), 1U);
    xqjtest::ManualClock::advanceMs(40);
    transmission.letBurstsGo();
    const uint64_t wentOut = xqj::getTimeMs();
    auto pong =
        peer.packet(peer.datagram(xqj::PONG, peer.ids[xqj::PONG]++, {pings[0].bytes[8], pings[0].bytes[9]}));
    pong->setArrivedAt(wentOut + 10);
    handler.receivePacket(std::move(pong));
    const auto connection = handler.getConnection(peer.clientID, {});
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->getPing(), 10) << "not the 50 ms since the ping was made";
}

// While a datagram waits unread in the server's socket, the pongs and acknowledgements of a
// client may wait there too: it is neither given up as silent nor for a command unacknowledged
// through its resends, however long the server stays behind. Once the server has caught up, it is.
TEST_F(PacketHandlerTest, NobodyIsGivenUpForTheTimeTheServerIsBehind)
{
    xqjtest::UnreadSocket unread;
    Peer peer(local(1, 40000));
    peer.socket = unread.socket;
    login(peer);
    const auto connection = handler.getConnection(peer.clientID, {});
    ASSERT_NE(connection, nullptr);
    ASSERT_EQ(connection->getSocket(), unread.socket);
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("unanswered", peer.clientID));
    tick(1000);
    unread.arrive();
    // The server looks at its socket at once and sees the datagram there since about now.
    (void)connection->behindMs(xqj::getTimeMs());
    for (int step = 0; step < 400 && dispatcher.count("dummy_connectionlost") == 0; ++step)
        tick(100);
    EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 0U) << "given up while the server was 40 s behind";

    unread.catchUp();
    for (int step = 0; step < 20 && dispatcher.count("dummy_connectionlost") == 0; ++step)
        tick(100);
    EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 1U) << "caught up";
    EXPECT_EQ(handler.getConnection(peer.clientID, {}), nullptr);
}

// A client that answers its pings and acknowledges nothing is kept while the server is behind, up
// to the most the time behind counts, and given up once the server has caught up.
TEST_F(PacketHandlerTest,
       AClientThatAcknowledgesNothingIsGivenUpOnceTheServerHasCaughtUpHoweverLongItWasBehind)
{
    uint16_t port = 40000;
    for (const uint64_t behindMs : {40'000U, 55'000U})
    {
        SCOPED_TRACE(behindMs);
        xqjtest::UnreadSocket unread;
        Peer peer(local(1, port++));
        peer.socket = unread.socket;
        login(peer);
        const auto connection = handler.getConnection(peer.clientID, {});
        ASSERT_NE(connection, nullptr);
        const size_t lost = dispatcher.count("dummy_connectionlost");
        // Pongs a second after the ping: resends a second apart, as many as a minute takes.
        std::deque<std::pair<uint64_t, Sent>> pings;
        const auto step = [&]
        {
            tick(100);
            for (Sent& ping : transmission.take(xqj::PING))
                pings.emplace_back(xqjtest::ManualClock::ms() + 1000, std::move(ping));
            for (; !pings.empty() && pings.front().first <= xqjtest::ManualClock::ms(); pings.pop_front())
            {
                const Bytes& ping = pings.front().second.bytes;
                receive(peer, peer.datagram(xqj::PONG, peer.ids[xqj::PONG]++, {ping[8], ping[9]}));
            }
        };
        handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("unanswered", peer.clientID));
        const uint64_t sentAt = xqjtest::ManualClock::ms();
        step();
        unread.arrive();
        // The server looks at its socket at once and sees the datagram there since about now.
        (void)connection->behindMs(xqj::getTimeMs());
        while (xqjtest::ManualClock::ms() < sentAt + 100 + behindMs &&
               dispatcher.count("dummy_connectionlost") == lost)
            step();
        EXPECT_EQ(dispatcher.count("dummy_connectionlost"), lost) << "given up while the server was behind";

        unread.catchUp();
        for (int steps = 0; steps < 20 && dispatcher.count("dummy_connectionlost") == lost; ++steps)
            step();
        EXPECT_EQ(dispatcher.count("dummy_connectionlost"), lost + 1) << "caught up";
    }
}

// However often a flood makes the server's socket overflow, a client that answers its pings and
// acknowledges nothing is given up by its resends within a bound: at its first resend from 18 s
// after the first send on, counting no more than MAX_LOSS_GRACE_MS of the wait as what the server
// may have lost, and a resend is never more than 19 s after the one before.
TEST_F(PacketHandlerTest, OverflowsDelayTheGiveUpOfAClientThatAcknowledgesNothingByABoundedTime)
{
    xqjtest::OverflowingSocket flooded;
    Peer peer(local(1, 40000));
    peer.socket = flooded.socket;
    login(peer);
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("unanswered", peer.clientID));
    const uint64_t sentAt = xqjtest::ManualClock::ms();
    transmission.take(xqj::COMMAND);
    uint64_t lastOverflow = sentAt;
    while (dispatcher.count("dummy_connectionlost") == 0 && xqjtest::ManualClock::ms() < sentAt + 120'000)
    {
        tick(100);
        for (const Sent& sent : transmission.take())
        {
            if (sent.type == xqj::PING)
                receive(peer,
                        peer.datagram(xqj::PONG, peer.ids[xqj::PONG]++, {sent.bytes[8], sent.bytes[9]}));
            // A second after a resend, at most one overflow in 10 s.
            else if (sent.type == xqj::COMMAND && xqjtest::ManualClock::ms() - lastOverflow >= 10'000)
            {
                tick(1000);
                ASSERT_TRUE(flooded.overflow());
                lastOverflow = xqjtest::ManualClock::ms();
            }
        }
    }
    EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 1U);
    EXPECT_LE(xqjtest::ManualClock::ms() - sentAt,
              xqj::ResendQueue::GIVE_UP_MS + Connection::MAX_LOSS_GRACE_MS + 19'000 + 1000);
}

// A resend's time-out is a loss only on what the server has read. While a datagram that came
// before the command's due waits unread in the server's socket, the acknowledgement may wait there
// too: the command is sent again, but its window is not cut nor its time-out backed off, however
// long the server stays behind. One whose acknowledgement never came is resent once the server
// has caught up, with the cut; so is one due before the server fell behind.
TEST_F(PacketHandlerTest, AResendTimesOutOnlyOnWhatTheServerHasRead)
{
    struct Case
    {
        const char* what;
        bool behindBeforeDue; // else behind from just after the due on
        bool acknowledged;    // 50 ms after the send, the acknowledgement waiting unread
        bool resentAndCut;
    };
    const Case cases[] = {
        {"acknowledgement unread", true, true, false},
        {"acknowledgement lost", true, false, true},
        {"behind from after the due", false, false, true},
    };
    uint16_t port = 40000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        xqjtest::UnreadSocket unread;
        Peer peer(local(1, port++));
        peer.socket = unread.socket;
        login(peer);
        const auto connection = handler.getConnection(peer.clientID, {});
        ASSERT_NE(connection, nullptr);
        // A backlog acknowledged at once grows the window.
        for (int i = 0; i < 30; ++i)
            handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(
                "update " + std::to_string(i) + " " + std::string(300, 'x'), peer.clientID));
        drainCommands(peer);
        const uint32_t window = connection->getSendWindow();
        const uint32_t threshold = connection->getSlowStartThreshold();
        ASSERT_GT(window, 4 * xqj::CongestionWindow::INITIAL_WINDOW);
        const auto timeout = static_cast<uint64_t>(
            connection->getResendTimeout(static_cast<int32_t>(connection->getResendBackoff())));

        handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("unanswered", peer.clientID));
        const auto sent = transmission.take(xqj::COMMAND);
        ASSERT_EQ(sent.size(), 1U);
        const uint64_t sentAt = xqj::getTimeMs();
        xqjtest::ManualClock::advanceMs(c.behindBeforeDue ? 10 : timeout + 10);
        unread.arrive();
        // The server looks at its socket at once and sees the datagram there since about now.
        (void)connection->behindMs(xqj::getTimeMs());
        size_t resends = 0;
        const auto run = [&](uint64_t ms)
        {
            for (uint64_t t = 0; t < ms; t += 10)
            {
                tick(10);
                // Of this client: the clients of the cases before go on being resent to.
                for (const Sent& s : transmission.take(xqj::COMMAND))
                    resends += s.clientID == peer.clientID ? 1 : 0;
            }
        };
        run(5 * timeout);
        EXPECT_NE(resends, 0U) << "sent again while behind";
        EXPECT_EQ(connection->getSendWindow() < window, !c.behindBeforeDue) << "while behind";
        EXPECT_EQ(connection->getResendBackoff() != 0, !c.behindBeforeDue) << "while behind";
        resends = 0;

        unread.catchUp();
        if (c.acknowledged)
        {
            auto ack = peer.packet(
                peer.datagram(xqj::ACK, peer.ids[xqj::ACK]++, {sent[0].bytes[8], sent[0].bytes[9]}));
            ack->setArrivedAt(sentAt + 50);
            handler.receivePacket(std::move(ack));
        }
        run(2 * timeout);
        EXPECT_EQ(resends != 0, c.resentAndCut) << "once caught up";
        EXPECT_EQ(connection->getSendWindow() < window, c.resentAndCut)
            << connection->getSendWindow() << " of " << window;
        EXPECT_EQ(connection->getSlowStartThreshold() < threshold, c.resentAndCut);
        EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 0U);
    }
}

// A client that answers pings pongAfter late (at once unless set) and acknowledges commands late,
// on the test's clock in steps of 10 ms: each new command's acknowledgement comes ackAfter(n) after
// its first send (n: the how-many-th new command it is; none when it returns nothing). The resends
// of each command are counted.
class PacketHandlerLateAcks : public PacketHandlerTest
{
protected:
    using AckAfter = std::function<std::optional<uint64_t>(size_t)>;

    void run(Peer& peer, uint64_t ms, const AckAfter& ackAfter)
    {
        const size_t lost = dispatcher.count("dummy_connectionlost");
        for (uint64_t step = 0; step < ms && dispatcher.count("dummy_connectionlost") == lost; step += 10)
        {
            tick(10);
            const uint64_t now = xqjtest::ManualClock::ms();
            for (const Sent& s : transmission.take())
            {
                if (s.type == xqj::PING)
                    pongs.emplace(now + pongAfter, xqj::getBE16(s.bytes.data() + 8));
                if (s.type != xqj::COMMAND)
                    continue;
                const uint16_t id = xqj::getBE16(s.bytes.data() + 8);
                if (firstSent.count(id) != 0)
                {
                    ++resends[id];
                    longestGap = std::max(longestGap, now - lastSent[id]);
                    lastSent[id] = now;
                    continue;
                }
                firstSent[id] = now;
                lastSent[id] = now;
                order.push_back(id);
                if (const std::optional<uint64_t> after = ackAfter(order.size() - 1))
                    acks.emplace(now + *after, id);
            }
            for (; !pongs.empty() && pongs.begin()->first <= now; pongs.erase(pongs.begin()))
                receive(peer, peer.datagram(xqj::PONG, peer.ids[xqj::PONG]++,
                                            {static_cast<uint8_t>(pongs.begin()->second >> 8),
                                             static_cast<uint8_t>(pongs.begin()->second)}));
            while (!acks.empty() && acks.begin()->first <= now)
            {
                const uint16_t id = acks.begin()->second;
                acks.erase(acks.begin());
                receive(peer, peer.datagram(xqj::ACK, peer.ids[xqj::ACK]++,
                                            {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}));
            }
        }
    }
    void send(const Peer& peer, const std::string& text)
    {
        handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(text, peer.clientID));
    }
    uint32_t resendsOf(size_t n) const
    {
        const auto it = resends.find(order.at(n));
        return it == resends.end() ? 0 : it->second;
    }
    // 1 to 2 s, spread evenly over the commands.
    static uint64_t lateness(size_t n) { return 1000 + (n * 7919) % 1000; }
    // A case of a table begins with the peer's login: its connection, what the cases before it
    // recorded forgotten.
    std::shared_ptr<Connection> beginCase(Peer& peer)
    {
        login(peer);
        forgetSends();
        return handler.getConnection(peer.clientID, {});
    }
    void forgetSends()
    {
        firstSent.clear();
        lastSent.clear();
        longestGap = 0;
        order.clear();
        resends.clear();
        acks.clear();
    }

    std::map<uint16_t, uint64_t> firstSent; // by id: the clock at its first send
    std::map<uint16_t, uint64_t> lastSent;
    uint64_t longestGap = 0;     // between two sends of a command
    std::vector<uint16_t> order; // the ids in the order they were first sent
    std::map<uint16_t, uint32_t> resends;
    std::multimap<uint64_t, uint16_t> acks; // due at
    uint64_t pongAfter = 0;                 // how late it answers pings
    std::multimap<uint64_t, uint16_t> pongs; // due at
};

// The resend time-out learns from the commands themselves: a client whose pings are prompt but
// whose acknowledgements come 1-2 s late soon has a time-out beyond its lateness. The back-off
// of a time-out stays for the commands sent after it until one of them comes back unresent, and
// that one's round trip is learnt.
TEST_F(PacketHandlerLateAcks, AClientAcknowledgingLateIsSoonNoLongerResentTo)
{
    Peer peer(local(1, 40000));
    login(peer);
    const auto connection = handler.getConnection(peer.clientID, {});
    ASSERT_NE(connection, nullptr);
    run(peer, 6000, [](size_t) { return 0; });
    ASSERT_TRUE(connection->getResendTimeout(0) < 100) << "prompt pings: " << connection->getResendTimeout(0);

    constexpr size_t kCommands = 60;
    const auto late = [](size_t n) { return lateness(n); };
    for (size_t i = 0; i < kCommands; ++i)
    {
        send(peer, "update " + std::to_string(i));
        run(peer, 250, late);
    }
    run(peer, 3000, late);
    ASSERT_EQ(order.size(), kCommands);
    uint32_t all = 0;
    uint32_t later = 0;
    for (size_t n = 0; n < kCommands; ++n)
    {
        all += resendsOf(n);
        later += n >= kCommands - 20 ? resendsOf(n) : 0;
    }
    std::string each;
    for (size_t n = 0; n < kCommands; ++n)
        each.append(1, ' ').append(std::to_string(resendsOf(n)));
    EXPECT_EQ(later, 0U) << "the last 20, once its lateness was learnt; resends:" << each;
    EXPECT_LE(all, 60U) << each;
    EXPECT_GT(connection->getResendTimeout(0), 2000);
    EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 0U);
}

// However long the time-out a client's late acknowledgements taught, one that then stops
// acknowledging is given up as before: at the first resend from 18 s after the first send of its
// oldest command on, and a resend is never due more than 19 s after the one before.
TEST_F(PacketHandlerLateAcks, AClientThatStopsAcknowledgingIsGivenUpWithinTheSameBoundWhateverItTaught)
{
    struct Case
    {
        const char* what;
        std::function<uint64_t(size_t)> lateBy;
    };
    const Case cases[] = {
        {"prompt", [](size_t) { return 0; }},
        {"1-2 s late", lateness},
        {"9 s late", [](size_t) { return 9000; }},
        // A round trip of 9.5 s that varies by 7.5: four variations over it pass the cap.
        {"2 or 17 s late", [](size_t n) { return n % 2 == 0 ? 2000 : 17000; }},
    };
    uint16_t port = 40000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Peer peer(local(1, port++));
        login(peer);
        forgetSends();
        const size_t losses = dispatcher.count("dummy_connectionlost");
        // Late for 40 commands, one a second, then dead.
        constexpr size_t kLate = 40;
        const auto lateThenDead = [&](size_t n) -> std::optional<uint64_t>
        {
            if (n >= kLate)
                return std::nullopt;
            return c.lateBy(n);
        };
        for (size_t i = 0; i <= kLate; ++i)
        {
            send(peer, "update " + std::to_string(i));
            run(peer, 1000, lateThenDead);
        }
        run(peer, 60'000, lateThenDead);
        ASSERT_EQ(dispatcher.count("dummy_connectionlost"), losses + 1);
        ASSERT_GT(order.size(), kLate);
        const uint64_t now = xqjtest::ManualClock::ms();
        const uint64_t waited = now - firstSent[order[kLate]];
        EXPECT_GE(waited, xqj::ResendQueue::GIVE_UP_MS);
        EXPECT_LE(std::max(longestGap, now - lastSent[order[kLate]]), 19'000U + 10);
        EXPECT_LE(waited, xqj::ResendQueue::GIVE_UP_MS + 19'000 + 10);
        EXPECT_EQ(handler.getConnection(peer.clientID, {}), nullptr);
    }
}

// A client whose commands come back 16 s after their send (a slow link behind a long queue) has a
// time-out past 18 s. The last command of a burst is lost on the way: nothing sent after it comes
// back to show that the client still takes. It is sent again once before it is judged, and kept
// when that copy is acknowledged; the wait for that copy ends by 37 s, as any command's.
TEST_F(PacketHandlerLateAcks, ALastCommandLostOnALongRoundTripIsSentAgainBeforeItIsJudged)
{
    static constexpr uint64_t kLate = 16'000;
    constexpr size_t kTaught = 80;
    for (const bool answered : {false, true})
    {
        SCOPED_TRACE(answered ? "the copy acknowledged" : "nothing acknowledged");
        Peer peer(local(1, answered ? 40000 : 40001));
        const auto connection = beginCase(peer);
        ASSERT_NE(connection, nullptr);
        const size_t losses = dispatcher.count("dummy_connectionlost");
        // The first copy of the last command is lost.
        const auto ackAfter = [](size_t n) -> std::optional<uint64_t>
        {
            if (n < kTaught)
                return kLate;
            return std::nullopt;
        };
        for (size_t i = 0; i < kTaught; ++i)
        {
            send(peer, "update " + std::to_string(i));
            run(peer, 1000, ackAfter);
        }
        run(peer, kLate + 40'000, ackAfter);
        ASSERT_EQ(dispatcher.count("dummy_connectionlost"), losses);
        ASSERT_GT(connection->getResendTimeout(0), 18'000);

        send(peer, "last");
        run(peer, 1000, ackAfter);
        ASSERT_EQ(order.size(), kTaught + 1);
        const uint16_t last = order.back();
        for (uint64_t waited = 0; waited < 30'000 && resends.count(last) == 0 &&
                                  dispatcher.count("dummy_connectionlost") == losses;
             waited += 100)
            run(peer, 100, ackAfter);
        ASSERT_EQ(dispatcher.count("dummy_connectionlost"), losses) << "given up never sent again";
        ASSERT_EQ(resends[last], 1U);
        if (answered)
            acks.emplace(lastSent[last] + kLate, last);
        run(peer, 40'000, ackAfter);
        if (answered)
        {
            EXPECT_EQ(dispatcher.count("dummy_connectionlost"), losses);
            EXPECT_FALSE(connection->isAwaitingAck(xqj::COMMAND, last));
            EXPECT_NE(handler.getConnection(peer.clientID, {}), nullptr);
        }
        else
        {
            EXPECT_EQ(dispatcher.count("dummy_connectionlost"), losses + 1);
            EXPECT_LE(xqjtest::ManualClock::ms() - firstSent[last],
                      xqj::ResendQueue::GIVE_UP_MS + 19'000 + 10);
        }
    }
}

// A client that takes every command but one, every copy of which is lost on the way (a link that
// loses it for a while), is sent each new command as it comes while that one is sent again: eight
// a second, and one every 1.5 s, fewer than one a resend time-out, whose time-out finds nothing
// taken after the lost one (the cut window has room for a new command beside the resend, and its
// acknowledgement shows that the client takes the rest). It is given up once 60 s passed since that
// one's first send with no copy taken, and kept when a later copy is.
TEST_F(PacketHandlerLateAcks, ACommandWhoseCopiesAreLostHoldsBackNothingAndIsSentAgainFor60Seconds)
{
    constexpr size_t kLost = 20;
    constexpr uint64_t kCopyTakenAfter = 30'000;
    struct Case
    {
        const char* what;
        uint64_t everyMs; // a new command each
        bool copyTaken;   // one sent 30 s on
    };
    const Case cases[] = {
        {"eight a second, every copy lost", 125, false},
        {"eight a second, a copy taken 30 s on", 125, true},
        {"one every 1.5 s, every copy lost", 1500, false},
        {"one every 1.5 s, a copy taken 30 s on", 1500, true},
    };
    uint16_t port = 40000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Peer peer(local(1, port++));
        const auto connection = beginCase(peer);
        ASSERT_NE(connection, nullptr);
        const size_t losses = dispatcher.count("dummy_connectionlost");
        const auto ackAfter = [](size_t n) -> std::optional<uint64_t>
        {
            if (n == kLost)
                return std::nullopt;
            return 50;
        };
        std::vector<uint64_t> queuedAt; // each command's send to the handler
        std::optional<uint32_t> resendsBeforeCopy;
        const auto step = [&]
        {
            queuedAt.push_back(xqjtest::ManualClock::ms());
            // As large as a client's entry: no two fit in one datagram.
            send(peer, "update " + std::to_string(queuedAt.size()) + std::string(300, 'u'));
            run(peer, c.everyMs, ackAfter);
        };
        while (order.size() <= kLost)
            step();
        const uint16_t lost = order[kLost];
        const uint64_t lostAt = firstSent[lost];
        while (dispatcher.count("dummy_connectionlost") == losses &&
               xqjtest::ManualClock::ms() - lostAt < xqj::ResendQueue::GIVE_UP_TAKING_MS + 25'000)
        {
            step();
            if (!c.copyTaken || xqjtest::ManualClock::ms() - lostAt < kCopyTakenAfter)
                continue;
            if (!resendsBeforeCopy)
                resendsBeforeCopy = resends[lost];
            else if (resends[lost] == *resendsBeforeCopy + 1)
                acks.emplace(lastSent[lost] + 50, lost);
        }
        // Commands go in the order they came: each went to the client within a tick of the clock.
        uint64_t longestHeld = 0;
        for (size_t n = 0; n < order.size(); ++n)
            longestHeld = std::max(longestHeld, firstSent[order[n]] - queuedAt[n]);
        EXPECT_GE(order.size() + 1, queuedAt.size()) << "commands held back behind the lost one";
        EXPECT_LE(longestHeld, 10U) << "a command held back behind the lost one";
        EXPECT_GE(resends[lost], 5U);
        const uint64_t waited = xqjtest::ManualClock::ms() - lostAt;
        if (c.copyTaken)
        {
            EXPECT_EQ(dispatcher.count("dummy_connectionlost"), losses);
            EXPECT_FALSE(connection->isAwaitingAck(xqj::COMMAND, lost));
            EXPECT_NE(handler.getConnection(peer.clientID, {}), nullptr);
        }
        else
        {
            EXPECT_EQ(dispatcher.count("dummy_connectionlost"), losses + 1);
            EXPECT_GE(waited, xqj::ResendQueue::GIVE_UP_TAKING_MS);
            EXPECT_LE(waited, xqj::ResendQueue::GIVE_UP_TAKING_MS + 19'000 + c.everyMs);
        }
        // One kept leaves: its pings, unanswered from here on, would give it up during the next case.
        if (handler.getConnection(peer.clientID, {}) != nullptr)
            handler.removeClient(peer.clientID);
    }
}

// A client that paused with twenty commands in flight times them all out at once: the first goes
// again, the window drops to two datagrams, what they hold goes with it and the rest wait for room.
// The acknowledgement that makes room sends as many of them as the window holds then and there,
// not on the timer's next pass, and no more: a burst of resends would overrun the client again.
TEST_F(PacketHandlerLateAcks, ResendsHeldForRoomGoOnTheAcknowledgementThatMakesItAndOnlyAsItHolds)
{
    Peer peer(local(1, 40000));
    login(peer);
    const auto connection = handler.getConnection(peer.clientID, {});
    ASSERT_NE(connection, nullptr);
    run(peer, 3000, [](size_t) { return 0; });
    for (int i = 0; i < 40; ++i)
        send(peer, std::string(300, 'g'));
    run(peer, 1000, [](size_t) { return 0; });
    ASSERT_GE(connection->getSendWindow(), 20U * 320);

    const size_t paused = order.size();
    for (int i = 0; i < 20; ++i)
        send(peer, std::string(300, 'p'));
    const auto none = [](size_t) -> std::optional<uint64_t> { return std::nullopt; };
    for (int step = 0; step < 300 && resends.empty(); ++step)
        run(peer, 10, none);
    ASSERT_EQ(order.size(), paused + 20);
    ASSERT_EQ(connection->getSendWindow(), xqj::CongestionWindow::LOSS_WINDOW);
    ASSERT_LE(resends.size() * 300, xqj::CongestionWindow::LOSS_WINDOW) << "only what the window holds";
    const std::map<uint16_t, uint32_t> resentFirst = resends;
    const uint16_t first = resends.begin()->first;

    receive(peer, peer.datagram(xqj::ACK, peer.ids[xqj::ACK]++,
                                {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first)}));
    const std::vector<Sent> sent = transmission.take(xqj::COMMAND);
    const uint32_t window = connection->getSendWindow();
    EXPECT_FALSE(sent.empty()) << "held for the timer";
    EXPECT_LE(sent.size() * 300, window);
    for (const Sent& s : sent)
    {
        const uint16_t id = xqj::getBE16(s.bytes.data() + 8);
        EXPECT_TRUE(firstSent.count(id) != 0 && resentFirst.count(id) == 0)
            << "not one of the held resends: " << id;
    }
}

// A reader that acknowledges every command 5 s after its send, with a window large enough to hold
// all of that in flight, queues nothing and holds as much as one that queued it. It is late once
// its commands' round trip tells so, and after 4 s of that on end room for an ordinary command is
// made of it; a reader 2 s late never is.
TEST_F(PacketHandlerLateAcks, RoomIsMadeOfAReaderLateWithEverythingInFlight)
{
    struct Case
    {
        uint64_t lateMs;
        bool givenUp;
    };
    // The process's bound for one look: the ordinary line where the queues stand.
    struct LineAtQueues
    {
        LineAtQueues()
        {
            xqj::SendQueuePolicy::setProcessLimitForTest(xqj::SendQueuePolicy::processCommitted() * 4 / 7);
        }
        ~LineAtQueues() { xqj::SendQueuePolicy::setProcessLimitForTest(0); }
    };
    uint16_t port = 40000;
    for (const Case c : {Case{5000, true}, Case{2000, false}})
    {
        SCOPED_TRACE(std::to_string(c.lateMs) + " ms late");
        tick(100); // a reader given up before is gone
        Peer peer(local(1, port++));
        login(peer);
        const auto connection = handler.getConnection(peer.clientID, {});
        ASSERT_NE(connection, nullptr);
        order.clear();
        acks.clear();
        pongs.clear();
        firstSent.clear();
        // Pongs later than its acknowledgements: its resend time-out stays above its lateness.
        pongAfter = c.lateMs + 500;
        run(peer, 12'000, [](size_t) { return 0; });
        // A window grown on a burst taken at once, then a text every 100 ms, each acknowledged late.
        for (int i = 0; i < 100; ++i)
            send(peer, std::string(600, 'w'));
        run(peer, 1000, [](size_t) { return 0; });
        const auto late = [&](size_t) { return c.lateMs; };
        bool wasLate = false;
        for (int step = 0; step < 300 && !connection->isGivenUp(); ++step)
        {
            send(peer, std::string(600, 't'));
            run(peer, 100, late);
            const uint64_t now = xqj::getTimeMs();
            const xqj::SendQueuePolicy::Standing standing = connection->standing(now);
            ASSERT_EQ(connection->getQueuedBytes(), 0u)
                << "all in flight, in a window of " << connection->getSendWindow();
            ASSERT_FALSE(standing.stalled());
            if (standing.lateForMs == 0 || step % 5 != 0)
                continue;
            wasLate = true;
            // A small ordinary fan-out that fits once this reader is given up.
            const LineAtQueues line;
            const uint64_t needed = xqj::SendQueuePolicy::processLimit() / 16;
            xqj::FanOutReservation reservation;
            const bool room = handler.makeRoomFor(needed, false, reservation);
            EXPECT_EQ(room, standing.lateForMs >= xqj::SendQueuePolicy::LAG_MS)
                << standing.lateForMs << " ms";
            EXPECT_EQ(connection->isGivenUp(), room);
        }
        EXPECT_EQ(wasLate, c.givenUp);
        EXPECT_EQ(connection->isGivenUp(), c.givenUp);
        EXPECT_EQ(log.count("Gave up client " + std::to_string(peer.clientID) +
                            " (127.0.0.1:" + std::to_string(port - 1) +
                            "): the send queues of the clients together are over their bound"),
                  c.givenUp ? 1u : 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// What a hostile or broken peer may send.

Bytes sealDefault(Bytes d)
{
    EXPECT_EQ(xqj::eaxEncryptPacket(xqj::defaultPacketKeyNonce(), d.data(), d.size(), 13), 0);
    return d;
}

TEST_F(PacketHandlerTest, OnlyVerifiedOpeningsFromClientIdZeroOpenConnections)
{
    Peer peer(local(1, 40000));
    const std::string text = "clientinitiv alpha=x omega=y";
    Bytes tampered = peer.command(text);
    tampered.back() ^= 1;
    peer.ids = {};
    Peer withID(local(1, 40001));
    withID.clientID = 5;
    Peer second(local(1, 40002));
    const struct
    {
        const char* what;
        Bytes datagram;
        const Peer* from;
    } cases[] = {
        {"garbage", Bytes(40, 0x55), &peer},
        {"tampered", tampered, &peer},
        {"client id 5", withID.command(text), &withID},
        {"packet id 1", sealDefault(second.datagram(xqj::COMMAND, 1, Bytes(text.begin(), text.end()), false)),
         &second},
        {"unencrypted", peer.datagram(xqj::COMMAND | 0x80, 0, Bytes(text.begin(), text.end()), false), &peer},
        {"a voice packet", sealDefault(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, xqj::VOICE, 0, 1, 0, 1, 2}),
         &peer},
    };
    for (const auto& c : cases)
    {
        receive(*c.from, c.datagram);
        EXPECT_EQ(handler.getEndpointMapSize(), 0U) << c.what;
    }
    EXPECT_TRUE(dispatcher.texts().empty());
    EXPECT_TRUE(transmission.take().empty());
}

TEST_F(PacketHandlerTest, OpeningFloodsAreBoundedPerAddressAndPerHandler)
{
    Peer opener(local(1, 1));
    const Bytes opening = opener.command("clientinitiv alpha=x omega=y");
    for (uint16_t port = 1; port <= 2000; ++port)
    {
        const EndpointKey from = local(1, port);
        receive(opener, opening, &from);
    }
    EXPECT_EQ(handler.getPendingCount(), PacketHandler::MAX_PENDING_PER_ADDRESS);

    for (int i = 0; i < 2000; ++i)
    {
        const EndpointKey from = EndpointKey::fromIPv4(
            {127, static_cast<uint8_t>(1 + i / 250), static_cast<uint8_t>(i % 250), 2}, 5000);
        receive(opener, opening, &from);
    }
    EXPECT_EQ(handler.getPendingCount(), PacketHandler::MAX_PENDING);

    // The flood never replaces a login in progress, and a real client still gets in once the
    // pending ones time out.
    tick(10'001);
    EXPECT_EQ(handler.getPendingCount(), 0U);
    Peer real(local(9, 40000));
    login(real);
    EXPECT_NE(handler.getConnection(real.clientID, {}), nullptr);
}

TEST_F(PacketHandlerTest, UnencryptedPacketsOnlyFromTheCurrentEndpoint)
{
    Peer peer(local(1, 40000));
    login(peer);
    const EndpointKey otherPort = local(1, 40001);

    // A fake-MAC ping from another port is not answered: the MAC is no secret.
    receive(peer, peer.datagram(xqj::PING | 0x80, 1, {}, false), &otherPort);
    EXPECT_TRUE(transmission.take(xqj::PONG).empty());
    receive(peer, peer.datagram(xqj::PING | 0x80, 2, {}, false));
    EXPECT_EQ(transmission.take(xqj::PONG).size(), 1U);

    // A replayed verified packet from another port neither moves the destination nor reaches
    // the dispatcher twice.
    const Bytes command = peer.command("once");
    receive(peer, command);
    receive(peer, command, &otherPort);
    EXPECT_EQ(dispatcher.count("once"), 1U);
    EXPECT_EQ(handler.getConnection(peer.clientID, {})->getEndpoint(), peer.endpoint);
    EXPECT_EQ(dispatcher.count("dummy_newip"), 0U);

    // Unencrypted voice must be well formed: 16 bytes with 0x50 claim a frame-count byte and a
    // trailer that are not there.
    receive(peer, peer.datagram(xqj::VOICE | 0x50 | 0x80, 1, {0, 1, 0}, false));
    EXPECT_TRUE(dispatcher.voices.empty());
    receive(peer, peer.datagram(xqj::VOICE | 0x80, 2, {0, 2, 0, 9, 9, 9}, false));
    EXPECT_EQ(dispatcher.voices.size(), 1U);
}

TEST_F(PacketHandlerTest, AVerifiedNewerPacketFromANewAddressMovesTheClient)
{
    Peer peer(local(1, 40000));
    login(peer);
    const EndpointKey moved = local(5, 41000);
    receive(peer, peer.command("from afar"), &moved);
    const auto texts = dispatcher.texts();
    ASSERT_GE(texts.size(), 2U);
    EXPECT_EQ(texts[texts.size() - 2], "dummy_newip");
    EXPECT_EQ(texts.back(), "from afar");
    EXPECT_EQ(handler.getConnection(peer.clientID, {})->getEndpoint(), moved);
    EXPECT_EQ(transmission.take(xqj::ACK).at(0).endpoint, moved);
}

TEST(PacketHandlerLog, InvalidVoiceIsLoggedOnceASecondPerConnection)
{
    Connection a(local(1, 1), 1, nullptr, {});
    Connection b(local(1, 2), 1, nullptr, {});
    EXPECT_TRUE(a.takeInvalidVoiceLogTurn(5000));
    EXPECT_FALSE(a.takeInvalidVoiceLogTurn(5999));
    EXPECT_TRUE(b.takeInvalidVoiceLogTurn(5999)) << "each connection on its own";
    EXPECT_TRUE(a.takeInvalidVoiceLogTurn(6000));
    EXPECT_TRUE(a.takeInvalidVoiceLogTurn(100)) << "a clock that went back does not silence it";
}

TEST_F(PacketHandlerTest, AConnectionIsAcceptedOnceAndAnIdIsNeverTakenTwice)
{
    Peer peer(local(1, 40000));
    receive(peer, peer.command("clientinitiv alpha=x omega=y"));
    peer.completeCrypto();
    auto connection = handler.getConnection(0, peer.endpoint);
    ASSERT_NE(connection, nullptr);
    // Two "clientinit" of one connection: the second is refused, whatever id it would take.
    EXPECT_EQ(handler.acceptConnection(peer.endpoint, 1, connection.get(), false, false), 0);
    EXPECT_EQ(handler.acceptConnection(peer.endpoint, 2, connection.get(), false, false),
              PacketHandler::ACCEPT_REFUSED);
    EXPECT_EQ(connection->getClientID(), 1);
    EXPECT_EQ(handler.getConnection(2, {}), nullptr);

    Peer other(local(2, 40000));
    receive(other, other.command("clientinitiv alpha=x omega=y"));
    auto otherConnection = handler.getConnection(0, other.endpoint);
    EXPECT_EQ(handler.acceptConnection(other.endpoint, 1, otherConnection.get(), false, false),
              PacketHandler::ACCEPT_REFUSED);
    EXPECT_EQ(log.count("Client trying to use already in use clientID"), 1U);
    EXPECT_EQ(handler.acceptConnection(other.endpoint, 2, connection.get(), false, false),
              PacketHandler::ACCEPT_REFUSED)
        << "the endpoint's connection is another one";
    EXPECT_EQ(handler.getConnection(1, {}), connection);
}

TEST_F(PacketHandlerTest, ARetryAfterATimeOutIsNotEndedByTheOldConnectionsResends)
{
    Peer peer(local(1, 40000));
    login(peer);
    handler.sendPacket(std::make_unique<xqj::OutgoingResendingPacket>("unanswered", peer.clientID));
    transmission.take();
    // The client goes silent and is given up; it comes back from the same endpoint at once.
    handler.removeClient(peer.clientID);
    Peer again(local(1, 40000));
    login(again);
    auto fresh = handler.getConnection(again.clientID, {});
    ASSERT_NE(fresh, nullptr);
    for (int i = 0; i < 200; ++i)
    {
        tick(100);
        // The new client answers its pings.
        for (const auto& s : transmission.take(xqj::PING))
            receive(again, again.datagram(xqj::PONG | 0x80, again.ids[xqj::PONG]++, *again.open(s), false));
    }
    EXPECT_EQ(handler.getConnection(again.clientID, {}), fresh);
    EXPECT_EQ(handler.getConnection(0, again.endpoint), nullptr) << "dropped from the map, still accepted";
    EXPECT_EQ(dispatcher.count("dummy_connectionlost"), 0U);
    EXPECT_EQ(handler.getResendQueueSize(), 0U);
}

// The timer's review passes a quiet house by without looking at its connections. A reader that
// took a megabyte is quiet again once it took it; one that stops taking while all was quiet is
// still given up once stalled over its bound.
TEST_F(PacketHandlerTest, AQuietHousesReviewLooksAtNoOneAndStillGivesUpAReaderThatStalls)
{
    Peer reader(local(1, 40001));
    login(reader);
    const auto readerConnection = handler.getConnection(reader.clientID, {});
    tick(100);
    ASSERT_FALSE(Connection::anyReviewable()) << "nothing held: the reviews look at nobody";
    const auto textsUntilQueued = [&](uint64_t bytes)
    {
        while (readerConnection->getQueuedBytes() <= bytes)
        {
            handler.sendPacket(
                std::make_unique<xqj::OutgoingResendingPacket>(std::string(4000, 't'), reader.clientID));
            ASSERT_FALSE(readerConnection->isGivenUp());
        }
    };

    textsUntilQueued(1024 * 1024);
    tick(100);
    ASSERT_TRUE(Connection::anyReviewable());
    drainCommands(reader);
    EXPECT_FALSE(Connection::anyReviewable());
    tick(100);

    // Now the reader acknowledges nothing: over its bound, under the queue's own.
    textsUntilQueued(Connection::MAX_QUEUED_BYTES + 64 * 1024);
    tick(100);
    EXPECT_FALSE(readerConnection->isGivenUp()) << "not stalled yet";
    xqjtest::ManualClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS);
    tick(100);
    EXPECT_TRUE(readerConnection->isGivenUp());
    EXPECT_EQ(log.count("Gave up client " + std::to_string(reader.clientID) + " "), 1u);
}

// Over a bound the handler gives up readers in its order until the queues are low enough. Room
// for a command is made of stalled readers alone.
class PacketHandlerShedding : public PacketHandlerTest
{
protected:
    static constexpr uint64_t kLimit = 100 * 1024;

    PacketHandlerShedding() { xqj::SendQueuePolicy::setProcessLimitForTest(kLimit); }
    ~PacketHandlerShedding() override { xqj::SendQueuePolicy::setProcessLimitForTest(0); }

    // Logged in without acknowledging anything of its login: it has taken nothing since it
    // connected, and goes first in the order of giving up among the readers that are not stalled.
    void loginTakingNothing(Peer& peer) { login(peer, false); }
    std::shared_ptr<Connection> connection(const Peer& peer)
    {
        return handler.getConnection(peer.clientID, {});
    }
    // A text of this many bytes to the peer.
    void sendText(const Peer& peer, size_t bytes)
    {
        handler.sendPacket(
            std::make_unique<xqj::OutgoingResendingPacket>(std::string(bytes, 't'), peer.clientID));
    }
    // Peers that take everything, for a full house whose leave notices count.
    void loginBystanders(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            m_Bystanders.push_back(std::make_unique<Peer>(local(9, static_cast<uint16_t>(41000 + i))));
            login(*m_Bystanders.back());
        }
    }

private:
    std::vector<std::unique_ptr<Peer>> m_Bystanders;
};

// Over twice the bound, readers that take go in the order of giving up until the queues are back
// under it, however little each holds: a reader holding less than a leave notice to each of the
// others would be is given up all the same, as the leaves of many given up at once join into one
// list per channel (Connection::joinLeave), a few bytes each. A reader holding nothing is never
// given up: it would free nothing.
TEST_F(PacketHandlerShedding, OverTwiceTheBoundReadersGoHoweverLittleEachHoldsAndOneHoldingNothingStays)
{
    ASSERT_LT(xqj::SendQueuePolicy::processQueued(), 4096u);
    Peer idle(local(1, 40001));
    login(idle);
    constexpr int kReaders = 40;
    std::vector<std::unique_ptr<Peer>> readers;
    for (int i = 0; i < kReaders; ++i)
    {
        readers.push_back(std::make_unique<Peer>(local(2, static_cast<uint16_t>(40100 + i))));
        login(*readers.back());
    }
    const auto idleConnection = connection(idle);
    std::vector<std::shared_ptr<Connection>> connections;
    for (const auto& reader : readers)
        connections.push_back(connection(*reader));
    sendText(*readers[0], 8000);
    const uint64_t held = connections[0]->standing(xqj::getTimeMs()).held;
    ASSERT_LT(held, kReaders * (128 + xqj::SendQueuePolicy::PACKET_OVERHEAD_BYTES))
        << "less than a notice of its leave to each of the others";
    for (int i = 1; i < kReaders; ++i)
        sendText(*readers[i], 8000);
    ASSERT_GT(kReaders * held, 2 * kLimit) << "together far over twice the bound";
    tick(100);
    const auto givenUp = std::count_if(connections.begin(), connections.end(),
                                       [](const auto& reader) { return reader->isGivenUp(); });
    EXPECT_GT(givenUp, 0);
    EXPECT_LT(givenUp, kReaders);
    EXPECT_LE(xqj::SendQueuePolicy::processQueued(), 2 * kLimit);
    ASSERT_EQ(idleConnection->standing(xqj::getTimeMs()).held, 0u);
    EXPECT_FALSE(idleConnection->isGivenUp());
}

TEST_F(PacketHandlerShedding, RoomForACommandIsMadeOfStalledReadersAloneNotOfOneThatTakesWithALag)
{
    ASSERT_LT(xqj::SendQueuePolicy::processQueued(), 4096u);
    Peer lagging(local(1, 40001));
    Peer fresh(local(2, 40002));
    login(lagging);
    loginBystanders(1);
    // A fresh login that takes nothing yet (let in while the queues are empty), with 20 KB that
    // have waited less than the lag: first in the order, and no lag of its own.
    loginTakingNothing(fresh);
    const auto laggingConnection = connection(lagging);
    sendText(lagging, 80'000);
    xqjtest::ManualClock::advanceMs(1500);
    const auto freshConnection = connection(fresh);
    sendText(fresh, 20'000);
    // The lagging reader takes what was in flight to it, 3 s later: what waits for it since the
    // start has waited longer than the lag at the review.
    xqjtest::ManualClock::advanceMs(3000);
    for (const auto& sent : transmission.take(xqj::COMMAND))
        if (sent.clientID == lagging.clientID)
            receive(lagging,
                    lagging.datagram(xqj::ACK, lagging.ids[xqj::ACK]++, {sent.bytes[8], sent.bytes[9]}));
    tick(500);
    const uint64_t now = xqj::getTimeMs();
    ASSERT_FALSE(freshConnection->isStalled(now));
    ASSERT_FALSE(laggingConnection->isStalled(now));
    ASSERT_EQ(freshConnection->getLateBytes(), 0u);
    ASSERT_NE(laggingConnection->getLateBytes(), 0u);
    // A command whose fan-out would fit were the lagging reader given up: it is refused, and the
    // reader, which takes what it is sent, stays.
    const uint64_t queued = xqj::SendQueuePolicy::processQueued();
    ASSERT_LE(queued, 2 * kLimit);
    const uint64_t needed = 2 * kLimit - queued + 8 * 1024;
    ASSERT_GE(needed, kLimit / 8);
    ASSERT_LE(queued - laggingConnection->standing(now).held + needed, kLimit);
    xqj::FanOutReservation reservation;
    EXPECT_FALSE(handler.makeRoomFor(needed, false, reservation));
    EXPECT_FALSE(laggingConnection->isGivenUp());
    EXPECT_FALSE(freshConnection->isGivenUp());
    // Stalled, it goes to make room.
    xqjtest::ManualClock::advanceMs(xqj::SendQueuePolicy::STALL_CEILING_MS);
    ASSERT_TRUE(laggingConnection->isStalled(xqj::getTimeMs()));
    EXPECT_TRUE(handler.makeRoomFor(needed, false, reservation));
    EXPECT_TRUE(laggingConnection->isGivenUp());
}

TEST_F(PacketHandlerShedding, RoomForACommandCountsWhatTheCommandsRunningMeanwhileReserved)
{
    // A stalled reader holds some 50 KB. One command runs and has reserved its fan-out; a second
    // would fit beside what is queued, not beside that reservation too. Room is made for it of the
    // stalled reader, as it would be were the first command's notices queued already.
    ASSERT_LT(xqj::SendQueuePolicy::processQueued(), 4096u);
    Peer stalled(local(1, 40001));
    login(stalled);
    sendText(stalled, 30'000);
    xqjtest::ManualClock::advanceMs(xqj::SendQueuePolicy::STALL_CEILING_MS);
    const auto stalledConnection = connection(stalled);
    ASSERT_TRUE(stalledConnection->isStalled(xqj::getTimeMs()));
    const uint64_t queued = xqj::SendQueuePolicy::processQueued();
    constexpr uint64_t needed = 20 * 1024;
    ASSERT_LE(queued + needed, kLimit);
    xqj::FanOutReservation running;
    ASSERT_TRUE(handler.makeRoomFor(kLimit - queued - needed / 2, false, running));
    EXPECT_FALSE(stalledConnection->isGivenUp());
    xqj::FanOutReservation second;
    EXPECT_TRUE(handler.makeRoomFor(needed, false, second));
    EXPECT_TRUE(stalledConnection->isGivenUp());
}

// A flood that makes the server's socket overflow may drop the acknowledgements of a client that
// acknowledges at once: what the server did not hear is held against no one in the order of giving
// up, as in the stall. Over twice the bound, a login whose acknowledgements of its answer were
// dropped so stays, though it has taken nothing yet; a reader that came after the overflow goes,
// whether it really is late (heard of nothing for 3 s since its commands went out) or only holds
// more.
TEST_F(PacketHandlerShedding,
       AReaderWhoseAcknowledgementsTheServersSocketDroppedGoesAfterOneThatIsLateOrHoldsMore)
{
    struct Case
    {
        const char* what;
        uint64_t silentMs; // how long the other reader acknowledges nothing before the queues pass
    };
    ASSERT_LT(xqj::SendQueuePolicy::processQueued(), 4096u);
    uint16_t port = 40001;
    for (const Case c : {Case{"late", 3000}, Case{"holding more", 0}})
    {
        SCOPED_TRACE(c.what);
        tick(100); // a reader given up before is gone
        xqjtest::OverflowingSocket flooded;
        Peer prompt(local(1, port++));
        Peer other(local(2, port++));
        prompt.socket = flooded.socket;
        other.socket = flooded.socket;
        // The login's answer and a text go out to it; its acknowledgements are lost in the overflow.
        loginTakingNothing(prompt);
        sendText(prompt, 600);
        xqjtest::ManualClock::advanceMs(100);
        ASSERT_TRUE(flooded.overflow());
        xqjtest::ManualClock::advanceMs(100);
        login(other);
        sendText(other, 4000);
        xqjtest::ManualClock::advanceMs(c.silentMs);
        const auto promptConnection = connection(prompt);
        const auto otherConnection = connection(other);
        const uint64_t now = xqj::getTimeMs();
        ASSERT_FALSE(otherConnection->isStalled(now));
        ASSERT_NE(promptConnection->standing(now).held, 0u);
        for (int i = 0; i < 200 && !otherConnection->isGivenUp() &&
                        xqj::SendQueuePolicy::processQueued() <= 2 * kLimit + 16 * 1024;
             ++i)
            sendText(other, 4000);
        EXPECT_TRUE(otherConnection->isGivenUp()) << "over twice the bound";
        EXPECT_FALSE(promptConnection->isGivenUp()) << "for acknowledgements the server's socket dropped";
        EXPECT_LE(xqj::SendQueuePolicy::processQueued(), 2 * kLimit);
    }
}

// A reader that turned late after its round trip was learnt: each command is resent before its
// acknowledgement comes, 3 s after the first send, so the round trip, learnt of commands sent once,
// stays what it was. How late its acknowledgements come ranks it all the same: over twice the bound
// it goes before a prompt reader holding more, while the server's socket overflows and so holds
// none of its waits against it.
TEST_F(PacketHandlerShedding, AReaderWhoseCommandsAllComeAgainBeforeItsLateAcknowledgementsGoesBeforeAPromptOne)
{
    ASSERT_LT(xqj::SendQueuePolicy::processQueued(), 4096u);
    xqjtest::OverflowingSocket flooded;
    Peer turned(local(1, 40001));
    Peer prompt(local(2, 40002));
    turned.socket = flooded.socket;
    prompt.socket = flooded.socket;
    login(turned);
    login(prompt);
    const auto turnedConnection = connection(turned);
    const auto promptConnection = connection(prompt);
    // Prompt at first: its round trip is learnt.
    for (int i = 0; i < 4; ++i)
        sendText(turned, 200);
    drainCommands(turned);
    const int32_t resendTimeout = turnedConnection->getResendTimeout(0);
    // Then late: what it is sent it acknowledges 3 s after the first send, every copy resent by then.
    for (int round = 0; round < 3; ++round)
    {
        for (int i = 0; i < 4; ++i)
            sendText(turned, 200);
        std::vector<Sent> firstSends = transmission.take(xqj::COMMAND);
        ASSERT_EQ(firstSends.size(), 4u);
        for (int t = 0; t < 30; ++t)
            tick(100);
        for (const Sent& s : firstSends)
            receive(turned, turned.datagram(xqj::ACK, turned.ids[xqj::ACK]++, {s.bytes[8], s.bytes[9]}));
        drainCommands(turned);
    }
    ASSERT_EQ(turnedConnection->getResendTimeout(0), resendTimeout) << "its round trip, of commands sent once";
    // One more text waits for it, sent after the overflow, whose loss it is not held to.
    ASSERT_TRUE(flooded.overflow());
    sendText(turned, 200);
    const uint64_t now = xqj::getTimeMs();
    ASSERT_FALSE(turnedConnection->isStalled(now));
    ASSERT_EQ(turnedConnection->standing(now).waitedMs, 0u);
    for (int i = 0; i < 200 && !turnedConnection->isGivenUp() && !promptConnection->isGivenUp() &&
                    xqj::SendQueuePolicy::processQueued() <= 2 * kLimit + 16 * 1024;
         ++i)
        sendText(prompt, 4000);
    EXPECT_TRUE(turnedConnection->isGivenUp()) << "late by its acknowledgements";
    EXPECT_FALSE(promptConnection->isGivenUp()) << "holding more, but prompt";
}

TEST_F(PacketHandlerTest, ClientTableSizesAndOverflow)
{
    EXPECT_EQ(handler.getClientTableCapacity(), 256);
    handler.setMaxClients(20);
    EXPECT_EQ(handler.getClientTableCapacity(), 256);
    Peer peer(local(1, 40000));
    dispatcher.nextID = 200;
    login(peer);
    handler.setMaxClients(10);
    EXPECT_EQ(handler.getClientTableCapacity(), 80);
    EXPECT_NE(handler.getConnection(200, {}), nullptr) << "kept in the overflow map";
    EXPECT_FALSE(handler.isClientTableEmpty());
    handler.removeClient(200);
    EXPECT_TRUE(handler.isClientTableEmpty());
    handler.setMaxClients(10000);
    EXPECT_EQ(handler.getClientTableCapacity(), 65536);
}

#if defined(__GLIBC__) && !defined(XQJ_SANITIZER_HEAP)
// What the send queues count of a command packet, its bytes and its overhead where it is, is what it
// holds of the heap, queued and in flight awaiting its acknowledgement, a little more at most: a
// leave notice of a crowd's storm and a text of a datagram, sent through the handler as the server
// sends them. Only on the system's heap, whose bytes in use mallinfo2 tells exactly.
class PacketHandlerHeap : public PacketHandlerTest
{
protected:
    struct Cost
    {
        uint64_t heap = 0;    // of the heap in use, a packet
        uint64_t counted = 0; // of what the queues count, a packet
    };
    // kPackets commands of `bytes` to the peer; the datagrams recorded as sent are let go first.
    Cost costOf(const Peer& peer, size_t bytes)
    {
        transmission.take();
        const size_t heapBefore = mallinfo2().uordblks;
        const uint64_t countedBefore = xqj::SendQueuePolicy::processQueued();
        for (int i = 0; i < kPackets; ++i)
            handler.sendPacket(
                std::make_unique<xqj::OutgoingResendingPacket>(std::string(bytes, 'l'), peer.clientID));
        transmission.take();
        return {(mallinfo2().uordblks - heapBefore) / kPackets,
                (xqj::SendQueuePolicy::processQueued() - countedBefore) / kPackets};
    }
    static constexpr int kPackets = 400;
};

TEST_F(PacketHandlerHeap, WhatTheQueuesCountOfAPacketIsWhatItHoldsQueuedOrInFlight)
{
    // The bytes of a leave notice as a crowd's storm sends them, and a text near a datagram's.
    for (const size_t bytes : {80u, 460u})
    {
        // In flight: a reader whose window grew to hold them all acknowledges none of them.
        Peer taker(local(1, static_cast<uint16_t>(40001 + bytes)));
        login(taker);
        const auto takerConnection = handler.getConnection(taker.clientID, {});
        while (takerConnection->getSendWindow() < 2 * kPackets * (bytes + 11))
        {
            for (int i = 0; i < 64; ++i)
                handler.sendPacket(
                    std::make_unique<xqj::OutgoingResendingPacket>(std::string(bytes, 'w'), taker.clientID));
            drainCommands(taker);
        }
        const size_t waitingBefore = handler.getResendQueueSize();
        const Cost inFlight = costOf(taker, bytes);
        ASSERT_EQ(takerConnection->getQueuedBytes(), 0u);
        ASSERT_EQ(handler.getResendQueueSize() - waitingBefore, static_cast<size_t>(kPackets));

        // Queued: a fresh reader whose first window is taken by a command it has not acknowledged.
        Peer fresh(local(2, static_cast<uint16_t>(40001 + bytes)));
        login(fresh);
        const auto freshConnection = handler.getConnection(fresh.clientID, {});
        handler.sendPacket(
            std::make_unique<xqj::OutgoingResendingPacket>(std::string(480, 'f'), fresh.clientID));
        const Cost queued = costOf(fresh, bytes);
        ASSERT_GE(freshConnection->getQueuedBytes(), kPackets * (bytes + 11));

        // Below: the heap's rounding. Above: what the overheads are rounded up by, and the
        // allocator's rounding of a packet's bytes.
        constexpr uint64_t kTolerance = 16;
        constexpr uint64_t kOverCount = 64;
        std::printf(
            "[ heap     ] a command of %zu bytes: in flight %llu of the heap, counted %llu; queued %llu, "
            "counted %llu\n",
            bytes, static_cast<unsigned long long>(inFlight.heap),
            static_cast<unsigned long long>(inFlight.counted), static_cast<unsigned long long>(queued.heap),
            static_cast<unsigned long long>(queued.counted));
        EXPECT_GE(inFlight.counted + kTolerance, inFlight.heap) << bytes << " bytes in flight";
        EXPECT_GE(queued.counted + kTolerance, queued.heap) << bytes << " bytes queued";
        EXPECT_LE(inFlight.counted, inFlight.heap + kOverCount) << bytes << " bytes in flight";
        EXPECT_LE(queued.counted, queued.heap + kOverCount) << bytes << " bytes queued";
    }
}
#endif

} // namespace
