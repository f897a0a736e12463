#include "tests/support/voiceclient/HandshakeDispatcher.h"
#include "tests/support/voiceclient/VoiceClient.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/UDPServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The packet handler behind the real UDP server on loopback, against the independent voice
// client: the login, commands both ways, ordering, voice and the timer's work in real time.

namespace
{

using namespace std::chrono_literals;
using xqjtest::Bytes;
using xqjtest::HandshakeDispatcher;
using xqjtest::VoiceClient;

constexpr uint64_t kBelowTrailer = 14000;             // neither capability
constexpr uint64_t kTrailerOnly = 14783;              // voice trailer, no compression
constexpr uint64_t kBothCapabilities = 1'338'364'252; // voice trailer and compression

class Loopback : public ::testing::Test
{
protected:
    explicit Loopback(uint64_t workers = 2) : server(workers, nullptr, nullptr)
    {
        xqj::initCryptoLibrary();
        handler = std::make_unique<xqj::PacketHandler>(&server, &dispatcher, 1, 32);
        const int32_t socket = server.addSocket(handler.get(), "127.0.0.1", 0, false);
        port = server.getLocalPort(socket);
    }
    ~Loopback() override
    {
        server.removeReceiver(handler.get());
        handler.reset();
    }

    VoiceClient::Options build(uint64_t number)
    {
        VoiceClient::Options options;
        options.buildNumber = number;
        return options;
    }

    // key: the first letter of the keys of a text that is not repetitive.
    static std::string longText(size_t size, bool repetitive, char key = 'k')
    {
        std::string text = "notifylong";
        for (int i = 0; text.size() < size; ++i)
            text += repetitive ? std::string(" key=value")
                               : ' ' + std::string(1, key) + std::to_string(i) + "=" +
                                     std::to_string(i * 7919 % 10007);
        text.resize(size);
        return text;
    }

    HandshakeDispatcher dispatcher;
    xqj::UDPServer server;
    std::unique_ptr<xqj::PacketHandler> handler;
    uint16_t port = 0;
};

TEST_F(Loopback, LoginGivesTheClientItsIdAndBothSidesTheKeys)
{
    VoiceClient client(port, build(kBothCapabilities));
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.clientID(), 1);
    EXPECT_EQ(client.serverPublicKey(), dispatcher.publicKey());
    EXPECT_NE(handler->getConnection(1, {}), nullptr);
    EXPECT_TRUE(client.waitAllAcknowledged());

    // An encrypted command and a ping after the login.
    client.sendCommand("clientupdate client_nickname=x");
    EXPECT_TRUE(dispatcher.waitForCount("clientupdate", 1, 5s));
    client.sendPing();
    for (int i = 0; i < 500 && client.pongsReceived() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.pongsReceived(), 1U);
}

TEST_F(Loopback, APingBeforeTheLoginIsDroppedAndTheLoginStillWorks)
{
    // An empty payload sealed before any key exists: the client must not trip over it.
    VoiceClient client(port, build(kBothCapabilities));
    client.sendPing();
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.clientID(), 1);
}

TEST_F(Loopback, LongCommandsBothWaysSplitOrCompressedByBuildNumber)
{
    VoiceClient old(port, build(kTrailerOnly));
    VoiceClient recent(port, build(kBothCapabilities));
    ASSERT_TRUE(old.connect());
    ASSERT_TRUE(recent.connect());

    const std::string text = longText(3000, false);
    const std::string repetitive = longText(3000, true);
    handler->sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(text, old.clientID()));
    handler->sendPacket(std::make_unique<xqj::OutgoingResendingPacket>(repetitive, recent.clientID()));
    EXPECT_EQ(old.waitForText("notifylong"), text);
    EXPECT_EQ(recent.waitForText("notifylong"), repetitive);

    // From the client: split plain, and compressed (then split when still long), the last as a
    // low command. Its ids are of their own, so the workers may hand it on before, between or
    // after the other two: only the order within each kind is certain.
    const std::string low = longText(3000, false, 'l');
    recent.sendCommand(text);
    recent.sendCommand(repetitive, false, true);
    recent.sendCommand(low, true, true);
    ASSERT_TRUE(dispatcher.waitForCount("notifylong", 3, 5s));
    std::vector<std::string> got;
    for (const auto& c : dispatcher.commands())
        if (c.text.rfind("notifylong", 0) == 0)
            got.push_back(c.text);
    ASSERT_EQ(got.size(), 3U);
    const auto lowAt = std::find(got.begin(), got.end(), low);
    ASSERT_NE(lowAt, got.end());
    got.erase(lowAt);
    EXPECT_EQ(got, (std::vector<std::string>{text, repetitive}));
}

TEST_F(Loopback, DuplicatedReorderedAndLostCommandsArriveOnceInOrder)
{
    VoiceClient client(port);
    ASSERT_TRUE(client.connect());
    client.setDuplicate(true);
    client.setReorder(true);
    client.setDropEvery(3);
    for (int i = 0; i < 20; ++i)
        client.sendCommand("step n=" + std::to_string(i));
    client.setReorder(false);
    client.setDropEvery(0);
    client.sendCommand("step n=last");
    ASSERT_TRUE(dispatcher.waitForCount("step", 21, 10s));
    std::vector<std::string> steps;
    for (const auto& c : dispatcher.commands())
        if (c.text.rfind("step", 0) == 0)
            steps.push_back(c.text);
    ASSERT_EQ(steps.size(), 21U);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(steps[static_cast<size_t>(i)], "step n=" + std::to_string(i));
    EXPECT_TRUE(client.waitAllAcknowledged(10s));
}

TEST_F(Loopback, VoiceIsEchoedWithTheTrailerOnlyForClientsThatReadIt)
{
    dispatcher.setEchoVoice(true);
    VoiceClient old(port, build(kBelowTrailer));
    ASSERT_TRUE(old.connect());
    old.sendVoice({1, 2, 3, 4});
    auto voice = old.waitForVoice();
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->typeAndFlags & 0x0F, 0);
    // Voice packet id, talking client id, codec, frames.
    EXPECT_EQ(voice->payload, (Bytes{0, 0, 0, 1, 0, 1, 2, 3, 4}));

    // Unencrypted voice from the client's own endpoint passes as well.
    old.sendVoice({5, 6}, 0, true);
    voice = old.waitForVoice();
    ASSERT_TRUE(voice);
    EXPECT_NE(voice->typeAndFlags & 0x80, 0) << "echoed in the same form";
}

TEST_F(Loopback, HostileDatagramsLeaveALoggedInClientServed)
{
    VoiceClient client(port);
    ASSERT_TRUE(client.connect());
    // A replay of a verified command from another socket, garbage, and an unencrypted ping
    // carrying the fake MAC from another port.
    client.sendCommand("once");
    ASSERT_TRUE(dispatcher.waitForCount("once", 1, 5s));
    client.sendRaw(client.lastSent(), true);
    client.sendRaw(Bytes(64, 0xEE), true);
    client.sendRaw(client.build(4, {}, true), true);
    client.sendCommand("after");
    ASSERT_TRUE(dispatcher.waitForCount("after", 1, 5s));
    EXPECT_EQ(dispatcher.count("once"), 1U);
    EXPECT_EQ(dispatcher.count("dummy_newip"), 0U);
    EXPECT_EQ(handler->getConnection(client.clientID(), {})->getEndpoint().getPort(), client.localPort());
}

class LoopbackManyWorkers : public Loopback
{
protected:
    LoopbackManyWorkers() : Loopback(5) {}
};

TEST_F(LoopbackManyWorkers, SixteenClientsAtOnce)
{
    dispatcher.setEchoVoice(true);
    std::vector<std::unique_ptr<VoiceClient>> clients;
    for (int i = 0; i < 16; ++i)
        clients.push_back(std::make_unique<VoiceClient>(port));
    std::vector<std::thread> threads;
    for (auto& c : clients)
        threads.emplace_back(
            [&c]
            {
                if (!c->connect(10s))
                    return;
                for (int n = 0; n < 20; ++n)
                {
                    c->sendCommand("work n=" + std::to_string(n));
                    c->sendVoice({1, 2, 3});
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(dispatcher.waitForCount("work", 16 * 20, 20s));
    std::vector<uint16_t> ids;
    for (auto& c : clients)
    {
        ids.push_back(c->clientID());
        EXPECT_TRUE(c->waitAllAcknowledged(10s));
        EXPECT_TRUE(c->waitForVoice(10s));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "every client its own id";
    EXPECT_EQ(ids.front(), 1);
}

} // namespace
