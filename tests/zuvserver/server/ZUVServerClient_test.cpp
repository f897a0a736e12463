#include "tests/support/RelayServerFixture.h"
#include "zuvserver/foundation/PZQBuffer.h"
#include "zuvserver/server/ProtocolIds.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace zuv;
using namespace zuv::test;

namespace
{

// A synchronised player with voice whose server-side connection has a small send
// buffer, so that the server's sends soon wait for the player to read.
class PlayerConnection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A long welcome makes every login answer about a kilobyte.
        f.settings.WelcomeMessage = std::string(700, 'w');
        ASSERT_TRUE(f.Start());
        auto opts = f.PlayerOptions("room1", 1, "Alice");
        opts.audioChat = true;
        player = std::make_unique<TPlayerSimulator>(opts);
        ASSERT_TRUE(player->Join());
        auto info = player->ReadMessage(3000);
        ASSERT_TRUE(info);
        ASSERT_EQ(info->msgId, MsgAudioChat);
        const auto records = f.server->Clients().Snapshot();
        ASSERT_EQ(records.size(), 1u);
        record = records.front();
        const int size = 4096;
        ASSERT_EQ(setsockopt(record->tcpClient->Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    }

    // Message 103 as the player sent it at login.
    std::vector<uint8_t> Credentials() const
    {
        TPZQBuffer payload(ProtocolBufferSize);
        payload.WriteAnsiString("room1");
        payload.WriteAnsiString(player->CredentialsText());
        payload.WriteUInt8(1);
        payload.WriteInt32(0);
        payload.WriteInt32(0);
        payload.WriteInt32(0);
        payload.WriteInt16(4);
        return {payload.Buffer(), payload.Buffer() + payload.Size()};
    }

    TRelayServerFixture f{true};
    std::unique_ptr<TPlayerSimulator> player;
    TZUVServerClientPtr record;
};

} // namespace

TEST_F(PlayerConnection, AnswersAndRelayMessagesArriveWholeWhileBothThreadsSend)
{
    // The relay's voice messages (as at synchronisation) go out from one thread while
    // the client thread answers logins again and again; the player reads behind, so
    // sends wait for room in the middle of a packet. Without one send at a time on the
    // connection, the other thread's bytes would land in that gap.
    constexpr int RelayMessages = 6000;
    constexpr int Logins = 600;
    // The reader's pauses are short, but a loaded test machine may hold it off for longer than the
    // server's send time-out: that would drop the player, which is another test's subject.
    ASSERT_TRUE(record->tcpClient->SetSendTimeout(60000));
    std::atomic<int> relayFailures{0};
    std::thread relay(
        [&]
        {
            for (int i = 1; i <= RelayMessages; ++i)
                if (!f.server->SendAudioChatInfo(record.get(), 1000 + static_cast<uint64_t>(i)))
                    ++relayFailures;
        });
    const std::vector<uint8_t> credentials = Credentials();
    std::atomic<int> loginsSent{0};
    std::thread logins(
        [&]
        {
            for (int i = 0; i < Logins; ++i)
                if (player->SendFramed(MsgCredentials, player->ClientId(), credentials))
                    ++loginsSent;
        });

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int voice = 0;
    int accepted = 0;
    uint64_t lastChannel = 1000;
    bool torn = false;
    while (voice < RelayMessages || accepted < Logins)
    {
        // The player lags behind now and then, so that the server's buffer runs full.
        if ((voice + accepted) % 100 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Only whole packets with a good trailer come back from ReadMessage.
        auto msg = player->ReadMessage(5000);
        if (!msg)
        {
            torn = true;
            break;
        }
        if (msg->msgId == MsgAudioChat)
        {
            ASSERT_EQ(msg->payload.size(), 10u);
            uint64_t channel = 0;
            for (int b = 7; b >= 0; --b)
                channel = (channel << 8) | msg->payload[static_cast<size_t>(b)];
            EXPECT_EQ(channel, lastChannel + 1);
            lastChannel = channel;
            ++voice;
        }
        else
        {
            ASSERT_EQ(msg->msgId, MsgLoginAccepted);
            ++accepted;
        }
    }
    logins.join();
    relay.join();
    EXPECT_FALSE(torn) << "after " << voice << " voice messages and " << accepted << " answers";
    EXPECT_EQ(relayFailures, 0);
    EXPECT_EQ(loginsSent, Logins);
    EXPECT_TRUE(player->Ping());
}

TEST_F(PlayerConnection, ARelayMessageThatCannotGoWholeDropsThePlayer)
{
    // The player stops reading: the relay's send waits out its time-out and fails.
    bool failed = false;
    for (int i = 0; i < 200000 && !failed; ++i)
        failed = !f.server->SendAudioChatInfo(record.get(), 7);
    ASSERT_TRUE(failed);
    // Nothing more goes out on a stream torn in the middle of a packet.
    EXPECT_FALSE(f.server->SendAudioChatInfo(record.get(), 7));
    EXPECT_TRUE(f.host.WaitForLine("User=[Alice], Disconnect from 127.0.0.1:"));
    EXPECT_TRUE(player->WaitClosed(10000));
    EXPECT_EQ(f.server->ConnectionCount(), 0);
}
