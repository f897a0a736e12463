// The congestion window of a client that takes everything late: a time-out that cut its window
// is undone once the client shows, by acknowledging the resent command twice, that the first send
// and the resend both reached it (its window goes back to the window before the cut, its threshold
// to the one before, as the window was far from full); a client that acknowledges it once keeps
// the cut. The resends of a far login's first answers, sent before any round trip was measured,
// cut nothing. A pause that overran the client's socket costs it half its window, not a slow
// start from one packet.

#include "tests/xqjserver/server/serverlib/SendQueueTestSupport.h"
#include "xqjserver/common/CongestionWindow.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace xqjtest
{
namespace
{

using namespace std::chrono_literals;

class LateClientWindow : public SendQueueFixture
{
};

TEST_F(LateClientWindow, ATimeOutCutIsUndoneOnlyWhenTheClientHadEveryResendTwice)
{
    struct Case
    {
        const char* what;
        std::function<void(VoiceClient&)> late;
        std::function<void(VoiceClient&)> thenAcknowledge; // once both sends came
        bool undone;
    };
    const Case cases[] = {
        // Everything it is sent, resends too, taken and acknowledged 300 ms late.
        {"takes late", [](VoiceClient& c) { c.setLink(0, 300ms); }, nullptr, true},
        // Both sends held, one acknowledgement for them, as when the first send was lost.
        {"acknowledges once", [](VoiceClient& c) { c.setAckHold(0ms, 60s); },
         [](VoiceClient& c) { c.setAckHold(0ms, 0ms); }, false},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        holdClock();
        VoiceClient& client = joinOnHeldClock("Late " + std::to_string(n++), roomy());
        const auto connection = connectionOf(client);
        ASSERT_NE(connection, nullptr);
        // The answers it takes grow its window: a login on a loaded machine may have had a cut of
        // its own, and its window may still be at the start.
        for (int i = 0; i < 50 && connection->getSendWindow() <= 2 * xqj::CongestionWindow::INITIAL_WINDOW; ++i)
            ASSERT_EQ(call(client, "servergetvariables"), 0);
        ASSERT_TRUE(eventually([&] { return connection->getBytesInFlight() == 0; }, 10s));
        const uint64_t grown = connection->getSendWindow();
        ASSERT_GT(grown, 2 * xqj::CongestionWindow::INITIAL_WINDOW) << "the answers it took grow the window";
        const uint64_t threshold = connection->getSlowStartThreshold();

        c.late(client);
        const uint64_t again = client.commandsReceivedAgain();
        client.sendCommand("clientupdate client_away=1 client_away_message=later");
        ASSERT_TRUE(eventually([&] { return connection->getBytesInFlight() != 0; }, 10s));
        // Past its resend time-out, far from any give-up: resent once, the window cut.
        HeldClock::advanceMs(2000);
        ASSERT_TRUE(eventually([&] { return connection->getSendWindow() < grown; }, 10s));
        ASSERT_TRUE(eventually([&] { return client.commandsReceivedAgain() > again; }, 10s));

        if (c.thenAcknowledge)
            c.thenAcknowledge(client);
        if (c.undone)
        {
            // Its window held one command when it was cut: the time-out was its lateness, not a
            // queue of the server's making, and it is given back its threshold as well, a slow
            // start where it had one.
            EXPECT_TRUE(eventually(
                [&]
                {
                    return connection->getSendWindow() >= grown &&
                           connection->getSlowStartThreshold() >= std::max(grown, threshold);
                },
                10s))
                << connection->getSendWindow() << " of " << grown << ", threshold "
                << connection->getSlowStartThreshold() << " of " << threshold;
        }
        else
        {
            // Its one acknowledgement has been handled; no other can come.
            ASSERT_TRUE(eventually([&] { return connection->getBytesInFlight() == 0; }, 10s));
            EXPECT_LT(connection->getSendWindow(), grown);
            EXPECT_LT(connection->getSlowStartThreshold(), grown);
        }
        EXPECT_TRUE(gaveUp(client).empty());
        releaseClock();
    }
}

TEST_F(LateClientWindow, TheResendsOfAFarLoginsFirstAnswersLeaveItsThresholdAlone)
{
    // 1.5 s away: its first answers are resent at the guessed time-out of 500 ms before its first
    // pong or acknowledgement comes. Those resends tell nothing of its path; had they cut its
    // threshold to a few datagrams, it would grow by a datagram each 1.5 s from there on.
    VoiceClient& far = newcomer("Far");
    far.setLink(0, 1500ms);
    ASSERT_TRUE(far.connect(30s));
    ASSERT_TRUE(far.waitForText("channellistfinished", 30s));
    ASSERT_GT(far.commandsReceivedAgain(), 0U) << "its first answers were resent";
    const auto connection = connectionOf(far);
    ASSERT_NE(connection, nullptr);
    EXPECT_GT(connection->getSlowStartThreshold(), 64U * 1024) << "window " << connection->getSendWindow();
    EXPECT_TRUE(gaveUp(far).empty());
}

TEST_F(LateClientWindow, APauseThatOverranTheSocketCostsHalfTheWindowNotASlowStart)
{
    // A socket of 64 KiB, and a window grown on the host's texts to four times that or more (the
    // client takes no compressed commands: each text is its size).
    VoiceClient::Options options = uncompressed();
    options.receiveBufferBytes = 64 * 1024;
    VoiceClient& client = join("Pausing", options);
    const auto connection = connectionOf(client);
    ASSERT_NE(connection, nullptr);
    const std::string text(1000, 'x');
    const auto taken = [&] { return connection->getQueuedBytes() == 0 && connection->getBytesInFlight() == 0; };
    // In rounds of 16 texts, well within its socket however late its thread reads.
    for (int round = 0; round < 400 && connection->getSendWindow() < 256 * 1024; ++round)
    {
        for (int i = 0; i < 16; ++i)
            (void)server->sendTextMessage(text, 1, client.clientID(), 0);
        ASSERT_TRUE(eventually(taken, 10s));
    }
    const uint64_t grown = connection->getSendWindow();
    ASSERT_GE(grown, 256U * 1024);

    // It pauses while a window and more is sent: its socket keeps what fits, the rest is lost.
    holdClock();
    client.setStopReading(true);
    for (uint64_t i = 0; i < grown / 1000 + 100; ++i)
        (void)server->sendTextMessage(text, 1, client.clientID(), 0);
    ASSERT_TRUE(eventually([&] { return connection->getBytesInFlight() + 2048 >= grown; }, 10s))
        << connection->getBytesInFlight() << " in flight of " << grown << ", window " << connection->getSendWindow()
        << ", queued " << connection->getQueuedBytes();
    // Past the resend time-outs, far from any give-up: the window drops to one packet.
    HeldClock::advanceMs(3000);
    ASSERT_TRUE(eventually(
        [&] { return connection->getSendWindow() == xqj::CongestionWindow::INITIAL_WINDOW; }, 10s));
    const uint64_t threshold = connection->getSlowStartThreshold();
    ASSERT_GE(threshold, grown / 2 - 2048);

    // It reads again what its socket kept, sent before the cut. The clock stands: nothing lost
    // goes again meanwhile, so the window is what those acknowledgements made it. A slow start
    // would have grown it by what they acknowledged, at most the socket's 64 KiB and its overhead.
    client.setStopReading(false);
    ASSERT_TRUE(eventually([&] { return connection->getBytesInFlight() == 0; }, 10s));
    EXPECT_GE(connection->getSendWindow(), threshold);
    releaseClock();
    EXPECT_TRUE(eventually(taken, 30s)) << "the rest goes again and comes";
    EXPECT_TRUE(gaveUp(client).empty());
}

} // namespace
} // namespace xqjtest
