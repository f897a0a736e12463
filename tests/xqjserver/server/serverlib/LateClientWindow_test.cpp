// The congestion window of a client that takes everything late: a time-out that cut its window
// is undone once the client shows, by acknowledging the resent command twice, that the first send
// and the resend both reached it (its window goes back to the window before the cut, its threshold
// to the one before, as the window was far from full); a client that acknowledges it once keeps
// the cut, and one that acknowledges each of a pause's hundreds of resends twice has it undone.
// The resends of a far login's first answers, sent before any round trip was measured, cut
// nothing. A pause that overran the client's socket leaves it 0.7 of its window, not a slow start
// from two packets. A copy lost on a full path goes again once the cut window has room.

#include "tests/xqjserver/server/serverlib/SendQueueTestSupport.h"
#include "xqjserver/common/CongestionWindow.h"
#include "xqjserver/common/ResendQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace xqjtest
{
namespace
{

using namespace std::chrono_literals;

class LateClientWindow : public SendQueueFixture
{
protected:
    // Whether the client took all it was sent.
    static bool tookAll(const xqj::Connection& connection)
    {
        return connection.getQueuedBytes() == 0 && connection.getBytesInFlight() == 0;
    }

    // The host's texts grow the client's window to `bytes` or more, in rounds of 16 texts that
    // it takes each (the client takes no compressed commands: each text is its size).
    void growWindow(const VoiceClient& client, const xqj::Connection& connection, uint64_t bytes)
    {
        const std::string text(1000, 'x');
        for (int round = 0; round < 400 && connection.getSendWindow() < bytes; ++round)
        {
            for (int i = 0; i < 16; ++i)
                (void)server->sendTextMessage(text, 1, client.clientID(), 0);
            ASSERT_TRUE(eventually([&] { return tookAll(connection); }, 10s));
        }
        ASSERT_GE(connection.getSendWindow(), bytes);
    }

    // On the held clock, a command's copy lost: a text half a second after it, acknowledged; then
    // the timer's passes, the clock moving a timer's period before each (the server may take the
    // acknowledgement after the first on a loaded machine), until done() or 200 ms more: far less
    // than a time-out. Each pass waits up to `wait` on the wall's clock for done() (a client's link
    // may hold the copy that long).
    void takeOneLater(VoiceClient& client, const std::function<bool()>& done,
                      std::chrono::milliseconds wait = 100ms)
    {
        const auto* handler = server->getPacketHandler();
        HeldClock::advanceMs(xqj::Connection::LOST_BEFORE_ACKED_MS);
        const uint64_t acks = client.acknowledgementsSent();
        ASSERT_EQ(server->sendTextMessage("taken", 1, client.clientID(), 0), xqj::ERROR_ok);
        ASSERT_TRUE(eventually([&] { return client.acknowledgementsSent() > acks; }, 10s));
        constexpr uint64_t kPeriod = xqj::PacketHandler::TIMER_PERIOD_MS;
        static_assert(kPeriod >= xqj::ResendQueue::SETTLE_MS);
        for (uint64_t moved = 0; moved < 2 * kPeriod && !done(); moved += kPeriod)
        {
            const uint64_t pass = handler->timerEventsBegun() + 1;
            HeldClock::advanceMs(kPeriod);
            ASSERT_TRUE(eventually([&] { return handler->timerEventsDone() >= pass; }, 10s));
            (void)eventually(done, wait);
        }
        ASSERT_TRUE(done());
    }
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
        for (int i = 0; i < 50 && connection->getSendWindow() <= xqj::CongestionWindow::LOSS_WINDOW; ++i)
            ASSERT_EQ(call(client, "servergetvariables"), 0);
        ASSERT_TRUE(eventually([&] { return connection->getBytesInFlight() == 0; }, 10s));
        const uint64_t grown = connection->getSendWindow();
        ASSERT_GT(grown, xqj::CongestionWindow::LOSS_WINDOW) << "the answers it took grow the window";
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

// A link loses every copy of one command for a while, and lets the rest through: the client is
// sent each of the host's other texts as it comes, none held back behind the lost one (a text and
// the lost one do not fit in one datagram together), and acknowledges them all along,
// so it is sent that command again, not given up 18 s after its first send. One whose every copy is lost for
// good is given up a minute after it, at the first resend due from then on. One that falls silent after it
// took the rest no longer takes: it is given up as one that acknowledges nothing.
TEST_F(LateClientWindow, AClientThatTakesTheRestIsNotGivenUpForOneCommandItsLinkLosesAWhile)
{
    struct Case
    {
        const char* what;
        uint64_t losesForMs;                 // 0: for good
        uint64_t silentFromMs;               // 0: never
        uint64_t givenUpFromMs, givenUpByMs; // 0, 0: kept
    };
    // At the latest, a give-up comes at the first resend due from then on: 19 s after it at most
    // (a time-out's back-off), and the loop's step.
    constexpr uint64_t kTakingMs = xqj::ResendQueue::GIVE_UP_TAKING_MS;
    constexpr uint64_t kAloneMs = xqj::ResendQueue::GIVE_UP_MS;
    const Case cases[] = {
        {"lost for 40 s", 40'000, 0, 0, 0},
        {"lost for good", 0, 0, kTakingMs, kTakingMs + 21'000},
        {"lost for good, silent after 10 s", 0, 10'000, kAloneMs, kAloneMs + 21'000},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        holdClock();
        VoiceClient& client = joinOnHeldClock("Lossy " + std::to_string(n++), roomy());
        ASSERT_NE(connectionOf(client), nullptr);
        client.loseNextCommand(true);
        ASSERT_EQ(server->sendTextMessage("lost", 1, client.clientID(), 0), xqj::ERROR_ok);
        const auto* handler = server->getPacketHandler();
        std::mt19937 letters(7);
        std::string taken = "taken ";
        for (int i = 0; i < 400; ++i)
            taken += static_cast<char>('a' + letters() % 26);
        uint64_t heldMs = 0;
        // A text a second, each acknowledged before the clock moves on while the client takes;
        // then the timer's pass over the new second, which resends and gives up, has ended before
        // the next.
        for (; heldMs < 85'000 && gaveUp(client).empty(); heldMs += 1000)
        {
            if (c.losesForMs != 0 && heldMs == c.losesForMs)
                client.loseNextCommand(false);
            const bool silent = c.silentFromMs != 0 && heldMs >= c.silentFromMs;
            if (c.silentFromMs != 0 && heldMs == c.silentFromMs)
                client.setStopAcknowledging(true);
            const uint64_t acks = client.acknowledgementsSent();
            if (!silent)
            {
                ASSERT_EQ(server->sendTextMessage(taken, 1, client.clientID(), 0), xqj::ERROR_ok);
                ASSERT_TRUE(eventually([&] { return client.acknowledgementsSent() > acks; }, 10s))
                    << heldMs << " window " << connectionOf(client)->getSendWindow() << " in flight "
                    << connectionOf(client)->getBytesInFlight() << " queued "
                    << connectionOf(client)->getQueuedBytes() << " lost copies " << client.lostCopies();
            }
            const uint64_t pass = handler->timerEventsBegun() + 1;
            HeldClock::advanceMs(1000);
            ASSERT_TRUE(eventually([&] { return handler->timerEventsDone() >= pass; }, 10s));
        }
        if (c.givenUpByMs == 0)
        {
            EXPECT_TRUE(gaveUp(client).empty()) << gaveUp(client)[0];
            EXPECT_TRUE(client.waitForText("notifytextmessage targetmode=1 msg=lost", 10s).has_value());
        }
        else
        {
            ASSERT_FALSE(gaveUp(client).empty());
            EXPECT_GE(heldMs, c.givenUpFromMs);
            EXPECT_LE(heldMs, c.givenUpByMs);
        }
        HeldClock::run();
    }
}

// A link loses a command's copies again and again while the client takes the rest: each copy
// goes again at the timer's pass after the acknowledgement of a command sent half a second after
// it, not at a time-out that grows 1.4 times with each copy (by the twelfth, 57 times the first),
// so the client, which takes the commands in order, waits a round trip and half a second for
// each, not seconds.
TEST_F(LateClientWindow, ACopyLostAgainGoesAgainAtTheAcknowledgementOfACommandSentHalfASecondAfterIt)
{
    holdClock();
    VoiceClient& client = joinOnHeldClock("Lossy", roomy());
    ASSERT_NE(connectionOf(client), nullptr);
    client.loseNextCommand(true);
    ASSERT_EQ(server->sendTextMessage("lost", 1, client.clientID(), 0), xqj::ERROR_ok);
    ASSERT_TRUE(eventually([&] { return client.lostCopies() == 1; }, 10s));
    for (uint64_t copy = 2; copy <= 12; ++copy)
    {
        SCOPED_TRACE("copy " + std::to_string(copy));
        ASSERT_NO_FATAL_FAILURE(takeOneLater(client, [&] { return client.lostCopies() >= copy; }));
    }
    client.loseNextCommand(false);
    ASSERT_NO_FATAL_FAILURE(takeOneLater(
        client, [&] { return client.countTexts("notifytextmessage targetmode=1 msg=lost") == 1; }));
    EXPECT_TRUE(gaveUp(client).empty());
    HeldClock::run();
}

// A client whose link holds a queue (round trips of seconds, a time-out longer still) loses one
// command's first copy and takes what comes after it, in order. It waits for that command before
// anything after it, so the command goes again at the acknowledgement of one sent half a second
// after it, not at its time-out.
TEST_F(LateClientWindow, AFirstCopyLostGoesAgainAtTheAcknowledgementOfACommandSentHalfASecondAfterIt)
{
    holdClock();
    VoiceClient& client = joinOnHeldClock("Queued", roomy());
    const auto connection = connectionOf(client);
    ASSERT_NE(connection, nullptr);
    // Each text is acknowledged as the clock stands a little short of its time-out: the round
    // trips, and the time-out with them, grow to seconds without a resend.
    client.setLink(0, 100ms);
    constexpr int32_t kLongTimeOut = 2000;
    for (int i = 0; i < 40 && connection->getResendTimeout(0) < kLongTimeOut; ++i)
    {
        const uint64_t acks = client.acknowledgementsSent();
        ASSERT_EQ(server->sendTextMessage("queued", 1, client.clientID(), 0), xqj::ERROR_ok);
        HeldClock::advanceMs(static_cast<uint64_t>(connection->getResendTimeout(0)) * 3 / 4);
        ASSERT_TRUE(
            eventually([&] { return client.acknowledgementsSent() > acks && tookAll(*connection); }, 10s));
    }
    ASSERT_GE(connection->getResendTimeout(0), kLongTimeOut);

    client.loseNextCommand(true);
    ASSERT_EQ(server->sendTextMessage("lost", 1, client.clientID(), 0), xqj::ERROR_ok);
    ASSERT_TRUE(eventually([&] { return client.lostCopies() == 1; }, 10s));
    client.loseNextCommand(false);
    // Far short of the lost copy's time-out; the link holds each copy 100 ms.
    ASSERT_NO_FATAL_FAILURE(takeOneLater(
        client, [&] { return client.countTexts("notifytextmessage targetmode=1 msg=lost") == 1; }, 5s));
    EXPECT_EQ(client.lostCopies(), 1U);
    EXPECT_TRUE(gaveUp(client).empty());
    HeldClock::run();
}

// A client takes what comes after a lost text, on a path whose round trips show a queue, and its
// window is full when the text's time-out comes. The cut comes first: the copy waits, and nothing
// new goes, until the client's acknowledgements bring what is in flight under the cut window, so
// that it goes into a queue that has drained, not into the full one that lost the first copy (on
// a link whose queue stays at its brim, each copy would be lost again there).
TEST_F(LateClientWindow, ACopyLostOnAFullPathWaitsTillItsAcknowledgementsDrainThePath)
{
    VoiceClient& client = join("Queued", roomy(uncompressed()));
    const auto connection = connectionOf(client);
    ASSERT_NE(connection, nullptr);
    ASSERT_NO_FATAL_FAILURE(growWindow(client, *connection, 32 * 1024));
    // Texts of one datagram each, all of one size.
    const std::string lost = "lost" + std::string(296, 'x');
    const std::string text(lost.size(), 'x');
    const auto lostCame = [&] { return client.countTexts("notifytextmessage targetmode=1 msg=lost") == 1; };

    holdClock();
    client.setAckHold(0ms, 1h);
    const auto timeOut = static_cast<uint64_t>(
        connection->getResendTimeout(static_cast<int32_t>(connection->getResendBackoff())));
    client.loseNextCommand(true);
    ASSERT_EQ(server->sendTextMessage(lost, 1, client.clientID(), 0), xqj::ERROR_ok);
    ASSERT_TRUE(eventually([&] { return client.lostCopies() == 1; }, 10s));
    client.loseNextCommand(false);
    const uint64_t size = connection->getBytesInFlight();
    // The window filled a millisecond later, more texts waiting behind it; the client has them all.
    HeldClock::advanceMs(1);
    const size_t fill = connection->getSendWindow() / size + 8;
    for (size_t i = 0; i < fill; ++i)
        (void)server->sendTextMessage(text, 1, client.clientID(), 0);
    ASSERT_TRUE(eventually(
        [&]
        {
            return connection->getQueuedBytes() != 0 &&
                   (client.heldAcks() + 1) * size == connection->getBytesInFlight();
        },
        10s));
    // The first of them is acknowledged 50 ms on: a round trip far over the least (a queue on the
    // path), from a client that takes what went after the lost text. One more text takes its room.
    HeldClock::advanceMs(50);
    const uint64_t queued = connection->getQueuedBytes();
    client.releaseOldestAcks(1);
    ASSERT_TRUE(eventually([&] { return connection->getQueuedBytes() < queued; }, 10s));

    // The lost text's time-out cuts the window below what is in flight.
    const auto* handler = server->getPacketHandler();
    const uint64_t pass = handler->timerEventsBegun() + 1;
    HeldClock::advanceMs(timeOut - 51);
    ASSERT_TRUE(eventually([&] { return handler->timerEventsDone() >= pass; }, 10s));
    ASSERT_LT(connection->getSendWindow() + size, connection->getBytesInFlight());
    // One acknowledgement at a time, each taken by the server (it lowers what is in flight, or the
    // copy went on it), until the copy comes.
    size_t released = 0;
    for (; released < fill && !lostCame(); ++released)
    {
        const uint64_t before = connection->getBytesInFlight();
        client.releaseOldestAcks(1);
        ASSERT_TRUE(eventually([&] { return connection->getBytesInFlight() < before || lostCame(); }, 10s));
    }
    ASSERT_TRUE(eventually(lostCame, 10s));
    EXPECT_LE(connection->getBytesInFlight(), connection->getSendWindow())
        << "the copy went once the cut window had room for it";
    EXPECT_NE(released, 0U) << "it waited for acknowledgements";

    client.setAckHold(0ms, 0ms);
    releaseClock();
    EXPECT_TRUE(eventually([&] { return tookAll(*connection); }, 30s));
    EXPECT_TRUE(gaveUp(client).empty());
}

TEST_F(LateClientWindow, AFirstCopyTheLineLostCutsTheWindowOnlyWhenTheRoundTripsShowAQueue)
{
    // A client takes the host's texts and acknowledges them at once, but the line loses one text's
    // first copy; the texts after it come. With round trips as short as ever, the loss is the
    // line's: window and threshold stay. With round trips grown (100 ms more: a queue on its path),
    // it is the window's: the threshold goes to 0.7 of the window.
    struct Case
    {
        const char* what;
        std::chrono::milliseconds delay;
        bool cut;
    };
    const Case cases[] = {{"round trips as ever", 0ms, false}, {"round trips grown", 100ms, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VoiceClient& client = join(std::string("Lossy") + (c.cut ? "Queued" : "Clear"), uncompressed());
        const auto connection = connectionOf(client);
        ASSERT_NE(connection, nullptr);
        ASSERT_NO_FATAL_FAILURE(growWindow(client, *connection, 32 * 1024));
        client.setLink(0, c.delay);
        // Round trips of the path as it is now.
        for (int i = 0; i < 4; ++i)
            (void)server->sendTextMessage("steady", 1, client.clientID(), 0);
        ASSERT_TRUE(eventually([&] { return tookAll(*connection); }, 10s));
        const uint64_t window = connection->getSendWindow();
        const uint64_t threshold = connection->getSlowStartThreshold();

        client.loseNextCommand(true);
        ASSERT_EQ(server->sendTextMessage("lost", 1, client.clientID(), 0), xqj::ERROR_ok);
        ASSERT_TRUE(eventually([&] { return client.lostCopies() == 1; }, 10s));
        client.loseNextCommand(false);
        for (int i = 0; i < 4; ++i)
            (void)server->sendTextMessage("after", 1, client.clientID(), 0);
        ASSERT_TRUE(eventually([&] { return client.countTexts("notifytextmessage targetmode=1 msg=lost") == 1; },
                               10s));
        if (c.cut)
        {
            // 0.7 of the window as it had grown by the loss's time-out.
            EXPECT_LE(connection->getSlowStartThreshold(), window * 3 / 4);
        }
        else
        {
            EXPECT_EQ(connection->getSlowStartThreshold(), threshold);
            EXPECT_GE(connection->getSendWindow(), window);
        }
        EXPECT_TRUE(gaveUp(client).empty());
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
    const auto taken = [&] { return tookAll(*connection); };
    // In rounds of 16 texts, well within its socket however late its thread reads.
    ASSERT_NO_FATAL_FAILURE(growWindow(client, *connection, 256 * 1024));
    const uint64_t grown = connection->getSendWindow();

    // It pauses while a window and more is sent: its socket keeps what fits, the rest is lost.
    holdClock();
    client.setStopReading(true);
    for (uint64_t i = 0; i < grown / 1000 + 100; ++i)
        (void)server->sendTextMessage(text, 1, client.clientID(), 0);
    ASSERT_TRUE(eventually([&] { return connection->getBytesInFlight() + 2048 >= grown; }, 10s))
        << connection->getBytesInFlight() << " in flight of " << grown << ", window "
        << connection->getSendWindow() << ", queued " << connection->getQueuedBytes();
    // Past the resend time-outs, far from any give-up: the window drops to two packets.
    HeldClock::advanceMs(3000);
    ASSERT_TRUE(
        eventually([&] { return connection->getSendWindow() == xqj::CongestionWindow::LOSS_WINDOW; }, 10s));
    const uint64_t threshold = connection->getSlowStartThreshold();
    ASSERT_GE(threshold, grown / 2 - 2048);

    // It reads again what its socket kept, sent before the cut, a datagram every 10 ms; the resends
    // go as those acknowledgements make room. Its first ones bring the window to the threshold: a
    // slow start would have needed a threshold's worth of them.
    const uint64_t acks = client.acknowledgementsSent();
    client.setLinkGap(10ms);
    client.setStopReading(false);
    EXPECT_TRUE(eventually([&] { return connection->getSendWindow() >= threshold; }, 10s))
        << connection->getSendWindow() << " of " << threshold << ", in flight "
        << connection->getBytesInFlight();
    EXPECT_LT(client.acknowledgementsSent() - acks, threshold / text.size() / 2);
    client.setLinkGap(0us);
    releaseClock();
    EXPECT_TRUE(eventually(taken, 30s)) << "the rest goes again and comes";
    EXPECT_TRUE(gaveUp(client).empty());
}

TEST_F(LateClientWindow, APausesCutIsUndoneWhenEachOfItsHundredsOfResendsCameTwice)
{
    // A client 2 s away pauses while some 300 short texts are in flight; they time out and its
    // window is cut. When it reads again, a datagram every 10 ms, its first acknowledgements bring
    // the window back to the threshold, and the texts whose acknowledgements are still to come go
    // again: hundreds of resends, every one needless. It acknowledges each of them twice, and the
    // cut is undone, however many there were.
    VoiceClient::Options options = uncompressed();
    options.receiveBufferBytes = 4 << 20;
    VoiceClient& client = join("Pausing", options);
    const auto connection = connectionOf(client);
    ASSERT_NE(connection, nullptr);
    const auto taken = [&] { return tookAll(*connection); };
    ASSERT_NO_FATAL_FAILURE(growWindow(client, *connection, 128 * 1024));
    const uint64_t grown = connection->getSendWindow();

    holdClock();
    client.setStopReading(true);
    for (int i = 0; i < 300; ++i)
        (void)server->sendTextMessage("short " + std::to_string(i), 1, client.clientID(), 0);
    ASSERT_TRUE(eventually([&] { return connection->getQueuedBytes() == 0; }, 10s)) << "all in flight";
    const uint64_t again = client.commandsReceivedAgain();
    // Past the resend time-outs, far from any give-up: the window drops to two packets.
    HeldClock::advanceMs(3000);
    ASSERT_TRUE(
        eventually([&] { return connection->getSendWindow() == xqj::CongestionWindow::LOSS_WINDOW; }, 10s));
    client.setLinkGap(10ms);
    client.setStopReading(false);
    // Its first acknowledgement brings the window back; the resends that waited for room go on
    // the acknowledgements that make it.
    ASSERT_TRUE(
        eventually([&] { return connection->getSendWindow() > xqj::CongestionWindow::LOSS_WINDOW; }, 10s));
    HeldClock::advanceMs(200);
    EXPECT_TRUE(eventually(
        [&] {
            return taken() && connection->getSendWindow() >= grown &&
                   connection->getSlowStartThreshold() >= grown;
        },
        30s))
        << connection->getSendWindow() << " of " << grown << ", threshold "
        << connection->getSlowStartThreshold();
    EXPECT_GT(client.commandsReceivedAgain() - again, 100u) << client.commandsReceivedAgain() - again;
    releaseClock();
    EXPECT_TRUE(gaveUp(client).empty());
}

} // namespace
} // namespace xqjtest
