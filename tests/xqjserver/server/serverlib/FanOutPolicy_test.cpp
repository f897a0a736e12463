#include "tests/xqjserver/server/serverlib/SendQueueTestSupport.h"

#include "xqjserver/server/serverlib/ServerParser.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

// What a command makes the server send to others, against the real server, login and test client:
// a reader that takes less than it is sent is given up, and no sender is held back for it; a reader
// behind is caught up; over a bound the clients that take nothing go first; and every rule holds
// across the wrap of the library's 32-bit millisecond clock.

namespace
{

using namespace xqjtest;
using namespace std::chrono_literals;

constexpr int kRefused = 524; // client is flooding
constexpr uint64_t kWrap = uint64_t{1} << 32;
// A quarter of a megabyte of others' commands waiting for a reader that takes them: a backlog.
constexpr uint64_t kBacklog = xqj::SendQueuePolicy::BACKLOG_BYTES;

class FanOutPolicy : public SendQueueFixture
{
protected:
    // The milliseconds its oldest command in flight has waited for its acknowledgement.
    uint64_t tookNothingFor(const VoiceClient& client)
    {
        const auto connection = connectionOf(client);
        return connection ? connection->oldestUnacknowledgedMs(xqj::getTimeMs()) : 0;
    }

    // The held clock moves on, and the reader takes something more: a text that it completes
    // now was acknowledged at the new time, and so was all that was in flight to it before.
    void advanceWhileTaking(const VoiceClient& reader, uint64_t ms)
    {
        HeldClock::advanceMs(ms);
        const size_t from = mark(reader);
        ASSERT_TRUE(eventually([&] { return mark(reader) > from && tookNothingFor(reader) < ms; }, 20s))
            << "the reader takes " << testing::PrintToString(gaveUp(reader));
    }

    // The held clock moves on by ms in steps of 250 ms; after each, the takers acknowledge what
    // was in flight to them before it.
    void advanceWhileTakersTake(uint64_t ms, const std::vector<const VoiceClient*>& takers)
    {
        for (uint64_t moved = 0; moved < ms; moved += 250)
        {
            HeldClock::advanceMs(std::min<uint64_t>(250, ms - moved));
            ASSERT_TRUE(eventually(
                [&]
                {
                    return std::all_of(takers.begin(), takers.end(),
                                       [&](const VoiceClient* t) { return tookNothingFor(*t) < 250; });
                },
                20s))
                << "the takers acknowledge";
        }
    }

    // A text to the sender's channel that its notice escapes to some 2 KB for each member: the
    // longest there is. (A reader behind is told a client's updates once it takes again.)
    static std::string longText(int i)
    {
        std::string text = "sendtextmessage targetmode=2 msg=" + std::to_string(i % 1000);
        for (int space = 0; space < 1020; ++space)
            text += "\\s";
        return text;
    }

    // Long texts from the senders in turn, each compressed into a datagram and answered before
    // the next, until one is refused: the sender refused, or null when none was within the bound.
    VoiceClient* sendUntilRefused(const std::vector<VoiceClient*>& senders)
    {
        for (int i = 0; i < 400; ++i)
            for (VoiceClient* sender : senders)
            {
                const std::string code = std::string("u").append(std::to_string(++m_Updates));
                const size_t from = mark(*sender);
                sender->sendCommand(longText(i) + " return_code=" + code, false, true);
                const auto answer = awaitSince(*sender, from, "error ", "return_code=" + code);
                if (!answer)
                    return nullptr;
                if (answer->rfind("error id=" + std::to_string(kRefused) + " ", 0) == 0)
                    return sender;
            }
        return nullptr;
    }

    // A client's ordinary commands, none of which sends much to anyone: the server's variables, a
    // text to its channel, an away message, a move to the given channel and back. Each must be
    // served.
    void expectServed(VoiceClient& client, uint64_t moveTo)
    {
        const std::string me = std::to_string(client.clientID());
        const uint64_t home = channelOf(client);
        for (const std::string& command :
             {std::string("servergetvariables"), std::string("sendtextmessage targetmode=2 msg=hello"),
              std::string("clientupdate client_away=1 client_away_message=back\\ssoon"),
              "clientmove cid=" + std::to_string(moveTo) + " clid=" + me,
              "clientmove cid=" + std::to_string(home) + " clid=" + me})
            EXPECT_EQ(call(client, command), 0) << command;
    }

    // The host's private texts to the client until the bytes wait for it.
    void fillFor(const VoiceClient& client, uint64_t bytes)
    {
        const std::string text(1000, 'x');
        for (int i = 0; i < 20'000 && queuedFor(client) < bytes; ++i)
            (void)server->sendTextMessage(text, 1, client.clientID(), 0);
        ASSERT_GE(queuedFor(client), bytes);
    }

private:
    int m_Updates = 0;
};

TEST_F(FanOutPolicy, WhispersToNobodyHoldNoOneBack)
{
    // Each whisper of sixteen frames to an id nobody holds is answered with an error, to the
    // whisperer alone. It takes them a datagram every 100 ms, so that they pile up in its own
    // queue: what it made the server send itself, which holds back no one else.
    VoiceClient& whisperer = join("Whisperer", roomy(uncompressed()));
    VoiceClient& honest = join("Honest", roomy());
    const uint64_t elsewhere = hostChannel(0, "Elsewhere");
    holdClock();
    whisperer.setLinkGap(100ms);
    whisperer.setVoiceFrameCount(16);
    const xqjtest::Bytes frames(16 * 20, 0x5A);
    for (int sent = 0; sent < 100'000 && queuedFor(whisperer) < kBacklog + kBacklog / 4; ++sent)
        whisperer.sendWhisper(frames, {4000});
    ASSERT_GT(queuedFor(whisperer), kBacklog) << "the whisperer's answers wait for it";
    ASSERT_TRUE(whisperer.waitForText("error id=1804"));

    expectServed(honest, elsewhere);
}

TEST_F(FanOutPolicy, AWhisperersErrorsAreItsOwnAndMakeNoBacklogOfWhatAnotherSendsIt)
{
    // A sender's long texts wait for the whisperer, which reads nothing for now (the clock
    // stands still, so it is not stalled), under a backlog; then the errors of its whispers to
    // nobody, nearly as many bytes. They are its own answers: together they make no backlog of
    // others' commands, and the sender goes on.
    setCommandBlock(0);
    VoiceClient& whisperer = join("Whisperer", roomy(uncompressed()));
    VoiceClient& sender = join("Sender", roomy());
    holdClock();
    whisperer.setStopReading(true);
    for (int i = 0; i < 400 && queuedFor(whisperer) < kBacklog * 3 / 4; ++i)
        ASSERT_EQ(call(sender, longText(i)), 0);
    const uint64_t texts = queuedFor(whisperer);
    ASSERT_GT(texts, kBacklog * 11 / 20);
    ASSERT_LT(texts, kBacklog);
    whisperer.setVoiceFrameCount(16);
    const xqjtest::Bytes frames(16 * 20, 0x5A);
    for (int sent = 0; sent < 100'000 && queuedFor(whisperer) < texts + texts * 9 / 10; ++sent)
        whisperer.sendWhisper(frames, {4000});
    ASSERT_GT(queuedFor(whisperer), kBacklog) << "the whisperer's answers wait for it";
    // They wait the lag: only the texts are late, under a backlog, and no one is given up.
    HeldClock::advanceMs(xqj::SendQueuePolicy::LAG_MS);
    ASSERT_TRUE(eventually([&] { return connectionOf(whisperer)->getLateBytes() != 0; }));
    EXPECT_LE(connectionOf(whisperer)->getLateBytes(), texts);
    EXPECT_EQ(call(sender, longText(999)), 0);
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
}

// Where the honest client is: with the reader and the senders, or in a channel of its own that
// the reader sees as it is subscribed to every channel.
struct HonestPlace
{
    const char* name;
    bool withTheReader;
    friend void PrintTo(const HonestPlace& place, std::ostream* out) { *out << place.name; }
};

class FanOutHonestClient : public FanOutPolicy, public testing::WithParamInterface<HonestPlace>
{
};

TEST_P(FanOutHonestClient, IsServedAndNoSenderHeldBackWhileAReaderFallsLate)
{
    setCommandBlock(0);
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    ASSERT_EQ(call(reader, "channelsubscribeall"), 0);
    std::vector<VoiceClient*> senders{&join("Sender0", roomy()), &join("Sender1", roomy())};
    VoiceClient& honest = join("Honest", roomy());
    const uint64_t elsewhere = hostChannel(0, "Elsewhere");
    const uint64_t corner = hostChannel(0, "Corner");
    if (!GetParam().withTheReader)
    {
        ASSERT_EQ(call(honest, "clientmove cid=" + std::to_string(elsewhere) +
                                   " clid=" + std::to_string(honest.clientID())),
                  0);
    }
    // The clock stands still, and the reader reads nothing while its backlog is made: on the held
    // clock it is never stalled, so the server takes it for a reader that takes.
    holdClock();
    reader.setStopReading(true);
    for (int i = 0; i < 1000 && queuedFor(reader) <= kBacklog + 64 * 1024; ++i)
        ASSERT_EQ(call(*senders[i % 2], longText(i)), 0) << "a sender is never held back for a reader";
    ASSERT_GT(queuedFor(reader), kBacklog + 64 * 1024);
    expectServed(honest, corner);

    // What waits for it waited the lag: it takes less than it is sent, and it alone is given up.
    HeldClock::advanceMs(xqj::SendQueuePolicy::LAG_MS);
    ASSERT_TRUE(eventually([&] { return !gaveUp(reader).empty(); }));
    EXPECT_NE(gaveUp(reader)[0].find("it takes less than it is sent"), std::string::npos)
        << gaveUp(reader)[0];
    EXPECT_EQ(logLines("Gave up client ").size(), 1u);
    expectServed(honest, corner);
    EXPECT_EQ(call(*senders[0], "sendtextmessage targetmode=2 msg=more"), 0);
}

INSTANTIATE_TEST_SUITE_P(Place, FanOutHonestClient,
                         testing::Values(HonestPlace{"InTheReadersChannel", true},
                                         HonestPlace{"InAnotherChannel", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the server's clock starts: where it stands, or 3 s before its 32-bit wrap, so that a
// reader's backlog starts before the wrap and its lag runs across it.
struct ClockStart
{
    const char* name;
    bool nearWrap;
    friend void PrintTo(const ClockStart& start, std::ostream* out) { *out << start.name; }
};

class FanOutLate : public FanOutPolicy, public testing::WithParamInterface<ClockStart>
{
protected:
    // The clock is held from before the login: across the wrap, every stamp the server keeps
    // was made on the held clock.
    void SetUp() override
    {
        if (GetParam().nearWrap)
            holdClock(kWrap - 3000);
        else
            holdClock();
        OperationsFixture::SetUp();
        if (HasFatalFailure())
            return;
        setCommandBlock(0);
        reader = &join("Reader", roomy(uncompressed()));
        senders = {&join("Sender0", roomy()), &join("Sender1", roomy())};
        // 20 KB/s: slower than its senders.
        reader->setLink(20'000, 0ms);
    }

    VoiceClient* reader = nullptr;
    std::vector<VoiceClient*> senders;
};

TEST_P(FanOutLate, AReaderSlowerThanItsSendersIsGivenUpOnceABacklogWaitedTheLagAndHoldsNoOneBack)
{
    // Each second the reader acknowledges something anew: it takes, at 20 KB/s, while its senders
    // send 40 long texts (some 80 KB) a second. No sender is ever refused for it. It is given up
    // once more than a backlog waited the lag for it, not before, and no one else is.
    uint64_t mostWaiting = 0;
    for (int second = 1; second <= 60 && gaveUp(*reader).empty(); ++second)
    {
        // Sent together, then their answers awaited: the reader's link runs on the wall's clock,
        // and takes little of them meanwhile however slowly a loaded machine answers each.
        const std::array<size_t, 2> answersFrom{mark(*senders[0]), mark(*senders[1])};
        const auto code = [second](int i) { return "return_code=s" + std::to_string(second * 40 + i); };
        for (int i = 0; i < 40; ++i)
            senders[i % 2]->sendCommand(longText(second * 40 + i) + " " + code(i));
        for (int i = 0; i < 40; ++i)
        {
            const auto answer = awaitSince(*senders[i % 2], answersFrom[i % 2], "error ", code(i));
            ASSERT_TRUE(answer && answer->rfind("error id=0 ", 0) == 0)
                << second << " s: " << answer.value_or("no answer");
        }
        mostWaiting = std::max(mostWaiting, queuedFor(*reader));
        HeldClock::advanceMs(1000);
        const size_t from = mark(*reader);
        ASSERT_TRUE(eventually([&] { return mark(*reader) > from || !gaveUp(*reader).empty(); }, 20s))
            << "the reader takes, " << second << " s";
    }
    EXPECT_GT(mostWaiting, kBacklog) << "never given up for a backlog that had not waited the lag";
    ASSERT_TRUE(eventually([&] { return !gaveUp(*reader).empty(); })) << "late";
    EXPECT_NE(gaveUp(*reader)[0].find("it takes less than it is sent"), std::string::npos)
        << gaveUp(*reader)[0];
    EXPECT_EQ(logLines("Gave up client ").size(), 1u);
    EXPECT_EQ(call(*senders[0], "sendtextmessage targetmode=2 msg=still\\shere"), 0);
}

INSTANTIATE_TEST_SUITE_P(Clock, FanOutLate,
                         testing::Values(ClockStart{"AsItStands", false}, ClockStart{"AcrossTheWrap", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FanOutPolicy, AClientsOwnAnswersHoldNoOneBack)
{
    // 120 requests of an 8,000-character description, within the client's command budget: their
    // answers, which it takes at 20 KB/s, wait for it, more than a backlog of them. They are its
    // own making, and hold back neither another client nor itself.
    const uint64_t room = defaultChannel();
    ASSERT_EQ(server->setChannelVariableAsString(room, xqj::CHANNEL_DESCRIPTION, std::string(8000, 'd')),
              xqj::ERROR_ok);
    ASSERT_EQ(server->flushChannelVariable(room), xqj::ERROR_ok);
    VoiceClient& asker = join("Asker", roomy(uncompressed()));
    VoiceClient& other = join("Other", roomy());
    const uint64_t elsewhere = hostChannel(0, "Elsewhere");
    holdClock();
    asker.setLink(20'000, 0ms);
    for (int i = 0; i < 120; ++i)
        asker.sendCommand("channelgetdescription cid=" + std::to_string(room));
    ASSERT_TRUE(asker.waitAllAcknowledged(30s));
    ASSERT_TRUE(eventually([&] { return queuedFor(asker) > kBacklog; })) << queuedFor(asker);

    expectServed(other, elsewhere);
    EXPECT_EQ(call(asker, "servergetvariables"), 0);
}

TEST_F(FanOutPolicy, AConnectionReportAClientAskedForIsItsOwnAnswerNotTheReportedClients)
{
    // The asker takes nothing more, with the host's texts in its window; the report it asked
    // for comes inside the reported client's command and waits behind them. It is the asker's
    // answer, not something the reported client sent it.
    VoiceClient& asker = join("Asker", roomy(uncompressed()));
    VoiceClient& reported = join("Reported", roomy());
    holdClock();
    asker.setStopReading(true);
    ASSERT_NO_FATAL_FAILURE(fillFor(asker, 8 * 1024));
    const uint64_t queued = queuedFor(asker);
    const uint64_t othersBefore = connectionOf(asker)->getOthersQueuedBytes();
    const size_t from = mark(reported);
    asker.sendCommand("getconnectioninfo clid=" + std::to_string(reported.clientID()));
    ASSERT_TRUE(awaitSince(reported, from, "notifyconnectioninforequest"));
    ASSERT_EQ(call(reported,
                   "setconnectioninfo connection_ping=12.5 connection_client2server_packetloss_total=0.25"),
              3)
        << "ok, answered as asked";
    ASSERT_TRUE(eventually([&] { return queuedFor(asker) > queued; })) << "the report waits for the asker";
    EXPECT_EQ(connectionOf(asker)->getOthersQueuedBytes(), othersBefore) << "it is the asker's own answer";
}

TEST_F(FanOutPolicy, OverTheBoundStalledLoginsGoBeforeAFarLoginThatTakes)
{
    // A channel list of about 260 KB, paced: a login that takes nothing holds what its answer
    // begins with (the server's figures, its channel path and its channel's clients) and what it
    // keeps ready beyond its window, about 32 KB with the packets' overheads: over the bound set
    // once the far login took its list, and under twice it.
    constexpr int kChannels = 300;
    constexpr uint64_t kLimit = 20 * 1024;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    xqj::SendQueuePolicy::setProcessLimitForTest(300 * 1024);
    // A login 300 ms away, taking its answer as its window opens.
    VoiceClient& far = newcomer("Far");
    far.setLink(0, 300ms);
    ASSERT_TRUE(far.connect(30s));
    ASSERT_TRUE(far.waitForText("channellistfinished", 60s)) << "it takes its answer";
    ASSERT_EQ(listedChannels(far).size(), channelCount());

    // Logins that stop reading as soon as they have sent "clientinit": their answers wait for
    // them, and none of it is ever taken. Once the first piece waited past the floor they are
    // stalled, and over the bound they go, while the far client, which acknowledges what it is
    // sent (their arrival), stays.
    holdClock();
    for (int i = 0; i < 2; ++i)
    {
        // Let in at the bound of the far login's list, then held to the small one.
        xqj::SendQueuePolicy::setProcessLimitForTest(300 * 1024);
        VoiceClient& stalled = newcomer("Stalled" + std::to_string(i));
        stalled.sendClientInitIv();
        ASSERT_TRUE(stalled.awaitInitIvExpand(10s));
        stalled.setStopReading(true);
        xqj::SendQueuePolicy::setProcessLimitForTest(kLimit);
        const uint64_t before = serverQueued();
        stalled.sendClientInit();
        ASSERT_TRUE(eventually([&] { return serverQueued() > before + kLimit; })) << "its answer waits";
        ASSERT_NO_FATAL_FAILURE(advanceWhileTakersTake(xqj::SendQueuePolicy::STALL_FLOOR_MS + 250, {&far}));
        ASSERT_TRUE(
            eventually([&] { return logLines("Gave up client ").size() > static_cast<size_t>(i); }, 20s))
            << "over the bound, the stalled login is given up";
        const std::string line = logLines("Gave up client ")[i];
        EXPECT_NE(line.find("it had acknowledged nothing of what it was sent for "), std::string::npos)
            << line;
        ASSERT_TRUE(gaveUp(far).empty()) << testing::PrintToString(logLines("Gave up client "));
    }
    EXPECT_EQ(call(far, "servergetvariables"), 0);
    EXPECT_TRUE(gaveUp(far).empty()) << testing::PrintToString(logLines("Gave up client "));
}

TEST_F(FanOutPolicy, OverTwiceTheBoundReadersThatTakeATrickleGoBeforeAFarLoginTakingItsAnswer)
{
    // Two readers that take a datagram every 100 ms, 200 KB waiting for each (less than a late
    // reader's backlog); then a login 1 s away with a channel list of about 760 KB, which it
    // takes at some 12 KB a second. Twice the bound is crossed once the readers' oldest commands
    // in flight waited longer than the login's: they go first, and the login stays.
    constexpr int kChannels = 900;
    std::vector<VoiceClient*> readers{&join("Trickle0", roomy(uncompressed())),
                                      &join("Trickle1", roomy(uncompressed()))};
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    for (VoiceClient* reader : readers)
    {
        reader->setLinkGap(100ms);
        ASSERT_NO_FATAL_FAILURE(fillFor(*reader, 200'000));
    }
    VoiceClient& far = newcomer("Far");
    far.setLink(0, 1000ms);
    ASSERT_TRUE(far.connect(30s));
    ASSERT_TRUE(far.waitForText("channellist ", 30s)) << "it takes its answer";
    // The readers' oldest commands waited well longer than the login's (how long each waits
    // follows their windows, which a loaded machine's resends cut now and then).
    ASSERT_TRUE(eventually(
        [&]
        {
            const uint64_t farWaited = tookNothingFor(far);
            return std::all_of(readers.begin(), readers.end(),
                               [&](const VoiceClient* r) { return tookNothingFor(*r) > farWaited + 1000; });
        },
        30s))
        << tookNothingFor(far) << " " << tookNothingFor(*readers[0]) << " " << tookNothingFor(*readers[1]);
    const uint64_t queued = xqj::SendQueuePolicy::processQueued();
    xqj::SendQueuePolicy::setProcessLimitForTest((queued - queued / 16) / 2);
    (void)server->sendTextMessage("over", 1, readers[0]->clientID(), 0);

    EXPECT_TRUE(std::any_of(readers.begin(), readers.end(),
                            [&](const VoiceClient* r) { return !gaveUp(*r).empty(); }))
        << testing::PrintToString(logLines("Gave up client "));
    ASSERT_TRUE(gaveUp(far).empty()) << testing::PrintToString(logLines("Gave up client "));
    // It goes on taking its answer (the whole of it would take a minute), and stays.
    const size_t listed = listedChannels(far).size();
    EXPECT_TRUE(eventually([&] { return listedChannels(far).size() >= listed + 100; }, 30s));
    EXPECT_TRUE(gaveUp(far).empty()) << testing::PrintToString(logLines("Gave up client "));
}

TEST_F(FanOutPolicy, AReaderGivenUpOverTwiceTheBoundCountsNoMoreOfWhatWasInFlightToIt)
{
    // Three readers take 300 texts each, so that their windows grow, then stop acknowledging
    // with a window's worth in flight and little queued. Twice the bound is crossed by less than
    // one of them holds: giving up the first brings the queues under it, and the others stay.
    const std::vector<VoiceClient*> readers{&join("Reader0", roomy(uncompressed())),
                                            &join("Reader1", roomy(uncompressed())),
                                            &join("Reader2", roomy(uncompressed()))};
    // The clock stands still throughout: nothing is resent, so no window shrinks, and no one is
    // stalled.
    holdClock();
    const std::string text(1000, 'x');
    for (VoiceClient* reader : readers)
    {
        for (int i = 0; i < 300; ++i)
            (void)server->sendTextMessage(text, 1, reader->clientID(), 0);
        ASSERT_TRUE(eventually(
            [&] { return queuedFor(*reader) == 0 && connectionOf(*reader)->getBytesInFlight() == 0; }, 30s));
    }
    uint64_t held = UINT64_MAX;
    for (VoiceClient* reader : readers)
    {
        reader->setStopAcknowledging(true);
        for (int i = 0; i < 2000 && queuedFor(*reader) == 0; ++i)
            (void)server->sendTextMessage(text, 1, reader->clientID(), 0);
        const uint64_t inFlight = connectionOf(*reader)->getBytesInFlight();
        // Given up, each frees more than twice what the excess needs; counting only what was
        // queued for it, all three together would not.
        ASSERT_GT(inFlight, 6 * queuedFor(*reader)) << "most of what it holds is in flight";
        held = std::min<uint64_t>(held, inFlight + queuedFor(*reader));
    }
    const uint64_t queued = xqj::SendQueuePolicy::processQueued();
    xqj::SendQueuePolicy::setProcessLimitForTest((queued - held / 2) / 2);
    (void)server->sendTextMessage("over", 1, readers[0]->clientID(), 0);

    const auto gone = std::count_if(readers.begin(), readers.end(),
                                    [&](const VoiceClient* r) { return !gaveUp(*r).empty(); });
    EXPECT_EQ(gone, 1) << testing::PrintToString(logLines("Gave up client "));
}

// A reader whose window grew on 60 texts is sent 200 more on the held clock and loses every other
// acknowledgement of them, then takes 10 more. Its acknowledgements stop, and the time-outs of
// what it lost come: the first goes again at once and cuts the window to 0.7 of it (the reader
// took what went after it), as many as that holds follow, and the rest are presumed lost and wait
// for room in it.
class FanOutHeldResends : public FanOutPolicy
{
protected:
    VoiceClient& readerWithResendsHeld()
    {
        VoiceClient& reader = join("Reader", roomy(uncompressed()));
        holdClock();
        const std::string text(1000, 'x');
        const auto send = [&](int count, uint32_t dropEvery)
        {
            reader.setDropEvery(dropEvery);
            const size_t from = mark(reader);
            for (int i = 0; i < count; ++i)
                (void)server->sendTextMessage(text, 1, reader.clientID(), 0);
            EXPECT_TRUE(eventually(
                [&]
                { return since(reader, from, "notifytextmessage ").size() == static_cast<size_t>(count); },
                30s));
        };
        send(60, 0);
        EXPECT_TRUE(eventually([&] { return holds(reader) == 0; }, 30s));
        send(200, 2);
        send(10, 0);
        EXPECT_TRUE(eventually([&] { return connectionOf(reader)->getBytesInFlight() < 150'000; }, 30s));
        EXPECT_GT(connectionOf(reader)->getBytesInFlight(), 50'000U) << "half of it is unacknowledged";
        reader.setStopAcknowledging(true);
        const uint64_t again = reader.commandsReceivedAgain();
        settle(reader);
        HeldClock::advanceMs(3000);
        EXPECT_TRUE(eventually(
            [&]
            {
                return reader.commandsReceivedAgain() > again &&
                       awaiting(reader) > connectionOf(reader)->getBytesInFlight() + 50'000;
            },
            30s))
            << "the rest wait for room";
        return reader;
    }

    // What the connection holds for the reader, its resends held back included.
    uint64_t awaiting(const VoiceClient& reader)
    {
        const auto connection = connectionOf(reader);
        return connection ? connection->standing(xqj::getTimeMs()).held : 0;
    }

    // Until the server has read all that came: a datagram still unread when the clock moves on
    // would have waited the whole step on it, and the server would rightly take none of its
    // time-outs for a loss (a busy machine's test would see resends go out past the window).
    void settle(const VoiceClient& reader)
    {
        ASSERT_TRUE(eventually([&] { return connectionOf(reader)->behindMs(xqj::getTimeMs()) == 0; }, 30s));
    }

    // The clock moves on 2 s; the reader is resent what its window has room for, and
    // acknowledges it at the time it was sent, once the timer's pass over the step has ended:
    // acknowledgements that came during the pass would widen the window it sends into, and a
    // loaded machine's step would resend more than a window. What it is resent may be a text it
    // dropped the first time, which it then takes as new.
    void stepTaking(VoiceClient& reader)
    {
        const uint64_t again = reader.commandsReceivedAgain();
        const size_t from = mark(reader);
        ASSERT_NO_FATAL_FAILURE(settle(reader));
        reader.setAckHold(24h, 0ms);
        // The pass over the clock before has begun (its resends came): the next is this step's.
        const auto* handler = server->getPacketHandler();
        const uint64_t pass = handler->timerEventsBegun() + 1;
        HeldClock::advanceMs(2000);
        ASSERT_TRUE(eventually([&] { return handler->timerEventsDone() >= pass; }, 30s));
        reader.setAckHold(0ms, 0ms);
        const auto took = [&] { return reader.commandsReceivedAgain() > again || mark(reader) > from; };
        ASSERT_TRUE(eventually(
            [&]
            {
                const auto connection = connectionOf(reader);
                return connection == nullptr || (took() && connection->getBytesInFlight() == 0);
            },
            30s))
            << "taken " << took() << ", in flight "
            << (connectionOf(reader) ? connectionOf(reader)->getBytesInFlight() : 0);
    }

    // The clock moves on 1 s, and the server's pass of it has pinged the reader.
    void stepSilent(VoiceClient& reader)
    {
        const uint32_t pings = reader.pingsReceived();
        HeldClock::advanceMs(1000);
        ASSERT_TRUE(reader.waitForPings(pings + 1, 30s) || !gaveUp(reader).empty());
    }
};

TEST_F(FanOutHeldResends, AReaderThatTakesWhatItIsResentIsSentWhatWaitedAsItsAcknowledgementsMakeRoom)
{
    // It acknowledges every resend now, at once: each acknowledgement makes room for what waited,
    // and it takes all of it within one step of the clock, never stalled nor given up.
    VoiceClient& reader = readerWithResendsHeld();
    reader.setStopAcknowledging(false);
    ASSERT_NO_FATAL_FAILURE(stepTaking(reader));
    EXPECT_EQ(awaiting(reader), 0U);
    EXPECT_FALSE(connectionOf(reader)->isStalled(xqj::getTimeMs()));
    EXPECT_TRUE(gaveUp(reader).empty()) << gaveUp(reader)[0];
}

TEST_F(FanOutHeldResends, AReaderThatAcknowledgesNothingIsStalledAndGivenUpWithinTheBounds)
{
    // It acknowledges nothing: its resends held back wait on it. Stalled by the stall ceiling,
    // given up by 37 s.
    VoiceClient& reader = readerWithResendsHeld();
    std::optional<uint64_t> stalledAt;
    uint64_t waited = 3000;
    for (; waited <= 37'000 && gaveUp(reader).empty(); waited += 1000)
    {
        const auto connection = connectionOf(reader);
        if (!stalledAt && connection != nullptr && connection->isStalled(xqj::getTimeMs()))
            stalledAt = waited;
        ASSERT_NO_FATAL_FAILURE(stepSilent(reader));
    }
    ASSERT_TRUE(stalledAt.has_value());
    EXPECT_LE(*stalledAt, xqj::SendQueuePolicy::STALL_CEILING_MS);
    EXPECT_TRUE(eventually([&] { return !gaveUp(reader).empty(); }, 30s))
        << "still kept at " << waited << " ms";
}

class FanOutAcrossTheWrap : public FanOutPolicy
{
protected:
    // 8 s before the wrap, held from before the login.
    void SetUp() override
    {
        holdClock(kWrap - 8000);
        OperationsFixture::SetUp();
    }
};

TEST_F(FanOutAcrossTheWrap, OverTheBoundTheClientThatTookNothingForLongestGoesFirst)
{
    VoiceClient& stalled = join("Stalled", roomy(uncompressed()));
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    // The first stops reading 8 s before the wrap, the other just after it, 11 ms before the
    // bound is crossed.
    stalled.setStopReading(true);
    ASSERT_NO_FATAL_FAILURE(fillFor(stalled, 300 * 1024));
    HeldClock::advanceMs(8005);
    const size_t from = mark(reader);
    ASSERT_EQ(server->sendTextMessage("after the wrap", 1, reader.clientID(), 0), xqj::ERROR_ok);
    ASSERT_TRUE(awaitSince(reader, from, "notifytextmessage targetmode=1 msg=after\\sthe\\swrap"));
    ASSERT_TRUE(eventually([&] { return tookNothingFor(reader) == 0 && queuedFor(reader) == 0; }));
    reader.setStopReading(true);
    ASSERT_NO_FATAL_FAILURE(fillFor(reader, 300 * 1024));
    HeldClock::advanceMs(11);
    ASSERT_EQ(tookNothingFor(stalled), 8016U);

    xqj::SendQueuePolicy::setProcessLimitForTest(512 * 1024);
    (void)server->sendTextMessage("over", 1, reader.clientID(), 0);
    EXPECT_EQ(gaveUp(stalled).size(), 1U) << testing::PrintToString(logLines("Gave up client "));
    EXPECT_TRUE(gaveUp(reader).empty()) << testing::PrintToString(logLines("Gave up client "));
}

TEST_F(FanOutPolicy, AChurnOfLoginsWithLongAwayMessagesDoesNotCostAnOrdinaryReaderItsConnection)
{
    // Six addresses, each under its 8 key exchanges a second, log in 40 times a second together
    // and leave again; each login tells the reader of an away message and meta data of 4,096
    // characters each. The reader is on a 1 Mbit/s line 60 ms away; an honest client asks for the
    // server's variables now and then.
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    reader.setLink(125'000, 60ms);
    VoiceClient& honest = join("Honest", roomy());
    const std::string identity = honest.privateKey();
    constexpr int kAddresses = 6;
    constexpr auto kChurn = 30s;
    constexpr auto kPerAddress = std::chrono::microseconds(1'000'000 * kAddresses / 40);
    const std::string extra = "client_away=1 client_away_message=" + std::string(4096, 'a') +
                              " client_meta_data=" + std::string(4096, 'm');
    const auto end = std::chrono::steady_clock::now() + kChurn;
    std::atomic<int> logins{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int a = 0; a < kAddresses; ++a)
        churn.emplace_back(
            [&, a]
            {
                auto next = std::chrono::steady_clock::now();
                for (int i = 0; !stop && std::chrono::steady_clock::now() < end; ++i)
                {
                    VoiceClient::Options options;
                    options.nickname = "Churn" + std::to_string(a) + "x" + std::to_string(i);
                    options.localAddress = 2 + static_cast<uint32_t>(a);
                    options.identity = identity;
                    options.extraKeys = extra;
                    VoiceClient client(portOf(serverID), options);
                    if (client.connect(2s))
                    {
                        ++logins;
                        client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
                        (void)client.waitAllAcknowledged(2s);
                    }
                    next += kPerAddress;
                    std::this_thread::sleep_until(next);
                }
            });
    int refused = 0;
    int asked = 0;
    while (std::chrono::steady_clock::now() < end && gaveUp(reader).empty())
    {
        refused += call(honest, "sendtextmessage targetmode=2 msg=hello") == kRefused;
        ++asked;
        std::this_thread::sleep_for(500ms);
    }
    stop = true;
    for (std::thread& thread : churn)
        thread.join();

    EXPECT_TRUE(gaveUp(reader).empty()) << gaveUp(reader)[0] << " after " << logins << " logins";
    EXPECT_EQ(refused, 0) << "of " << asked << " commands of the honest client";
    // What waits for the reader reaches it, and it is served. Its answer is queued behind what
    // still waits for it, which it takes as fast as its window lets it on a loaded machine: the
    // question goes once everything sent to it was taken.
    EXPECT_TRUE(eventually(
        [&]
        {
            const auto connection = connectionOf(reader);
            return connection && connection->getQueuedBytes() == 0 && connection->getBytesInFlight() == 0;
        },
        120s))
        << queuedFor(reader);
    EXPECT_EQ(call(reader, "servergetvariables"), 0);
}

} // namespace

namespace
{

TEST_F(FanOutPolicy, ReadersThatStopTakingChargeAnHonestChattySenderNothing)
{
    // Twenty readers in the honest client's channel stop reading: once the first text waited for
    // their acknowledgement past the floor, what waits for them is their own. The honest client's
    // texts (22 KB of fan-out each, 4 MB in all) are never refused, and a bystander neither. The
    // clock is held from before the readers log in: no round trip a loaded machine measured in
    // their logins sets them a later stall than the floor.
    setCommandBlock(0);
    VoiceClient& honest = join("Honest", roomy());
    VoiceClient& bystander = join("Bystander", roomy());
    std::vector<VoiceClient*> readers;
    holdClock();
    for (int i = 0; i < 20; ++i)
    {
        readers.push_back(&joinOnHeldClock("Reader" + std::to_string(i), uncompressed()));
        ASSERT_NE(connectionOf(*readers.back()), nullptr) << "reader " << i << " logged in";
    }
    const uint64_t elsewhere = hostChannel(0, "Elsewhere");
    for (VoiceClient* reader : readers)
        reader->setStopReading(true);
    const std::string text = "sendtextmessage targetmode=2 msg=" + std::string(1000, 't');
    ASSERT_EQ(call(honest, text), 0);
    HeldClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS + 1);
    ASSERT_TRUE(eventually(
        [&]
        {
            return std::all_of(readers.begin(), readers.end(),
                               [&](auto* r) { return connectionOf(*r)->isStalled(xqj::getTimeMs()); });
        }));
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(call(honest, text), 0) << "text " << i;
    expectServed(honest, elsewhere);
    expectServed(bystander, elsewhere);
}

// A host that posts twelve texts of 1,000 characters to a channel whenever a client moves into it.
class FanOutHostCallback : public FanOutPolicy
{
protected:
    void SetUp() override
    {
        FanOutPolicy::SetUp();
        HostEvents::movedHook() = [this](uint64_t, uint16_t, uint64_t, uint64_t to)
        {
            for (int i = 0; i < 12; ++i)
                (void)server->sendTextMessage(std::string(1000, 'h'), 2, to, 0);
        };
    }
    void TearDown() override
    {
        HostEvents::movedHook() = nullptr;
        FanOutPolicy::TearDown();
    }
};

TEST_F(FanOutHostCallback, WhatTheHostSendsInsideACallbackChargesNoClient)
{
    // A reader in the channel the client moves into every other move: what the host posts there
    // waits for it, a backlog that is the host's. The client that moves is never refused for it.
    setCommandBlock(0);
    VoiceClient& mover = join("Mover", roomy());
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    const uint64_t home = channelOf(mover);
    const uint64_t elsewhere = hostChannel(0, "Elsewhere");
    ASSERT_EQ(call(reader, "clientmove cid=" + std::to_string(elsewhere) +
                               " clid=" + std::to_string(reader.clientID())),
              0);
    // The clock stands still: the reader, which reads nothing for now, is no stalled one.
    holdClock();
    reader.setStopReading(true);
    const std::string me = std::to_string(mover.clientID());
    for (int move = 0; move < 140; ++move)
        ASSERT_EQ(
            call(mover, "clientmove cid=" + std::to_string(move % 2 == 0 ? elsewhere : home) + " clid=" + me),
            0)
            << "move " << move;
    EXPECT_GT(queuedFor(reader), xqj::SendQueuePolicy::BACKLOG_BYTES)
        << "the host's backlog waits for the reader";
    EXPECT_EQ(call(mover, "servergetvariables"), 0);
}

} // namespace

namespace
{

TEST_F(FanOutPolicy, OneFloodAtOnceIsRefusedInPartAndGivesNoReaderUp)
{
    // Every sender of a house sends one update of 8,800 letters that do not compress, all at the
    // same instant, none with anything of its own waiting. Half the house reads nothing for now
    // (the clock stands still, so none of it is stalled), so what ran waits for it. The bound
    // holds about a third of the whole fan-out: what does not fit is refused before it runs, and
    // no reader is given up for it.
    setCommandBlock(0);
    constexpr int kSenders = 12;
    std::vector<VoiceClient*> senders;
    std::vector<VoiceClient*> readers;
    for (int i = 0; i < kSenders; ++i)
    {
        senders.push_back(&join("Sender" + std::to_string(i), roomy()));
        readers.push_back(&join("Reader" + std::to_string(i), roomy(uncompressed())));
    }
    // What one update leaves waiting: a copy for each reader, in pieces with their overhead.
    const uint64_t waits = xqj::SendQueuePolicy::fanOutOf(8800, kSenders) * 3 / 5;
    xqj::SendQueuePolicy::setProcessLimitForTest(kSenders * waits / 3);
    holdClock();
    for (VoiceClient* reader : readers)
        reader->setStopReading(true);
    std::vector<size_t> from;
    for (int i = 0; i < kSenders; ++i)
    {
        from.push_back(mark(*senders[i]));
        std::string letters(8800, 'a');
        for (uint32_t x = 17 + i, at = 0; at < letters.size(); ++at, x = x * 1103515245 + 12345)
            letters[at] = static_cast<char>('a' + (x >> 16) % 26);
        senders[i]->sendCommand("clientupdate client_away_message=" + letters + " return_code=f" +
                                std::to_string(i));
    }
    int refused = 0;
    for (int i = 0; i < kSenders; ++i)
    {
        const auto answer =
            awaitSince(*senders[i], from[i], "error ", "return_code=f" + std::to_string(i), 30s);
        ASSERT_TRUE(answer) << i << testing::PrintToString(logLines("Gave up client "));
        refused += answer->rfind("error id=" + std::to_string(kRefused) + " ", 0) == 0 ? 1 : 0;
    }
    EXPECT_GT(refused, 0) << "what does not fit is refused";
    EXPECT_LT(refused, kSenders) << "what fits runs";
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
    EXPECT_LE(xqj::SendQueuePolicy::processQueued(), 2 * xqj::SendQueuePolicy::processLimit());
    // A question, which sends nothing to others, is answered while the flood still waits.
    EXPECT_EQ(call(*senders[0], "servergetvariables"), 0);
}

} // namespace

namespace
{

TEST_F(FanOutPolicy, LoginsBesideStalledReadersGetTheirKeyExchange)
{
    // Twenty readers stop reading and are stalled. Logins from one address, each telling them of
    // an away message and meta data of 4,096 characters each (160 KB a login), come one after the
    // other: what waits for a stalled reader keeps no login out.
    // The clock is held from before they log in: no round trip a loaded machine measured in
    // their logins sets them a later stall than the floor.
    std::vector<VoiceClient*> readers;
    holdClock();
    for (int i = 0; i < 20; ++i)
        readers.push_back(&joinOnHeldClock("Reader" + std::to_string(i), uncompressed()));
    const uint64_t room = channelOf(*readers[0]);
    for (VoiceClient* reader : readers)
        reader->setStopReading(true);
    ASSERT_EQ(server->sendTextMessage("first", 2, room, 0), xqj::ERROR_ok);
    HeldClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS + 1);
    ASSERT_TRUE(eventually(
        [&]
        {
            return std::all_of(readers.begin(), readers.end(),
                               [&](auto* r) { return connectionOf(*r)->isStalled(xqj::getTimeMs()); });
        }));
    const std::string extra = "client_away=1 client_away_message=" + std::string(4096, 'a') +
                              " client_meta_data=" + std::string(4096, 'm');
    for (int i = 0; i < 12; ++i)
    {
        VoiceClient::Options options;
        options.nickname = "Login" + std::to_string(i);
        options.extraKeys = extra;
        clients.push_back(std::make_unique<VoiceClient>(portOf(serverID), options));
        ASSERT_TRUE(clients.back()->connect(10s)) << "login " << i;
    }
    EXPECT_TRUE(logLines("openings until").empty()) << logLines("openings until")[0];
}

TEST_F(FanOutPolicy, AReaderOnAnOrdinaryLinkThatLosesAcknowledgementsTakesItsBacklogAndStays)
{
    // A reader on a 10 Mbit/s line 150 ms away, one of every 50 datagrams it sends lost: the
    // server resends what it did not hear acknowledged and shrinks its window each time. The
    // reader acknowledges what it gets, and takes a backlog of 700 KB without being given up.
    setCommandBlock(0);
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    std::vector<VoiceClient*> senders{&join("Sender0", roomy()), &join("Sender1", roomy())};
    reader.setLink(1'250'000, 150ms);
    reader.setDropEvery(50);
    for (int i = 0; i < 400 && queuedFor(reader) < 700 * 1024; ++i)
    {
        std::string letters(8800, 'a');
        for (uint32_t x = 29 + i, at = 0; at < letters.size(); ++at, x = x * 1103515245 + 12345)
            letters[at] = static_cast<char>('a' + (x >> 16) % 26);
        senders[i % 2]->sendCommand("clientupdate client_away_message=" + letters);
    }
    for (VoiceClient* sender : senders)
        ASSERT_TRUE(sender->waitAllAcknowledged(30s));
    ASSERT_TRUE(eventually([&] { return queuedFor(reader) == 0; }, 60s)) << queuedFor(reader);
    EXPECT_TRUE(gaveUp(reader).empty()) << gaveUp(reader)[0];
    EXPECT_EQ(call(reader, "servergetvariables"), 0);
}

} // namespace

namespace
{

// A command is judged before room is made for what it may send: its budget, whether it is a
// command at all, and what it may really send (one client's share, the escaped notice).
class FanOutJudged : public FanOutPolicy
{
protected:
    // Questions answered until the budget refuses one, with the clock held (nothing drains).
    int questionsLeft(VoiceClient& client)
    {
        for (int answered = 0; answered < 100; ++answered)
            if (call(client, "servergetvariables") != 0)
                return answered;
        return -1;
    }

    // Readers that stop reading, with the clock held from here on, then stalled, each with the
    // host's texts waiting for it. Held from before they log in: no round trip a loaded machine
    // measured in their logins sets them a later stall than the floor.
    std::vector<VoiceClient*> stalledReaders(int count)
    {
        std::vector<VoiceClient*> readers;
        holdClock();
        for (int i = 0; i < count; ++i)
            readers.push_back(&joinOnHeldClock("Reader" + std::to_string(i), uncompressed()));
        for (VoiceClient* reader : readers)
            reader->setStopReading(true);
        for (VoiceClient* reader : readers)
            fillFor(*reader, 1);
        HeldClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS + 1);
        EXPECT_TRUE(eventually(
            [&]
            {
                return std::all_of(readers.begin(), readers.end(),
                                   [&](auto* r) { return connectionOf(*r)->isStalled(xqj::getTimeMs()); });
            }));
        return readers;
    }
};

TEST_F(FanOutJudged, RoomForAnOrdinaryCommandIsMadeOfAReaderLateOnEndNeverOfOneInAPause)
{
    // A reader takes a datagram every 100 ms, with the host's texts waiting for it under a backlog
    // (rule 2 keeps it), and they wait the lag on the held clock: it is late, not stalled. Just
    // late, it may be in a pause: an honest text that does not fit is refused, and it stays. So
    // it is when it is late again after it caught up. Once it has been late the lag on end, with
    // what it had in flight taken meanwhile, it is given up to make room for the text; a reader
    // that takes all it is sent stays. A heavy text is given no room of it.
    setCommandBlock(0);
    holdClock();
    VoiceClient& late = joinOnHeldClock("Late", uncompressed());
    VoiceClient& taker = joinOnHeldClock("Taker", roomy(uncompressed()));
    VoiceClient& heavy = joinOnHeldClock("Heavy", roomy());
    VoiceClient& honest = joinOnHeldClock("Honest", roomy());
    const auto connection = connectionOf(late);
    // What it had in flight before the clock moved is taken: its oldest command waited no time.
    const auto tookWhatWasInFlight = [&]
    { return eventually([&] { return connection->standing(xqj::getTimeMs()).waitedMs == 0; }, 20s); };
    const auto fallLate = [&]
    {
        xqj::SendQueuePolicy::setProcessLimitForTest(0);
        late.setLinkGap(100ms);
        fillFor(late, 200 * 1024);
        HeldClock::advanceMs(xqj::SendQueuePolicy::LAG_MS + 1);
        ASSERT_TRUE(eventually([&] { return connection->getLateBytes() != 0; })) << "late";
        ASSERT_TRUE(tookWhatWasInFlight());
    };
    // Over an ordinary command's line, whatever the reader took meanwhile.
    const auto overTheLine = []
    { xqj::SendQueuePolicy::setProcessLimitForTest(xqj::SendQueuePolicy::processQueued() * 100 / 185); };
    const auto text = [&] { return call(honest, "sendtextmessage targetmode=2 msg=hello"); };
    fallLate();
    overTheLine();
    EXPECT_EQ(text(), kRefused) << "late for a pause";
    late.setLinkGap(0us);
    ASSERT_TRUE(eventually([&] { return queuedFor(late) == 0; }, 20s)) << "caught up";
    fallLate();
    overTheLine();
    EXPECT_EQ(text(), kRefused) << "late again, for another pause";
    EXPECT_TRUE(gaveUp(late).empty()) << gaveUp(late)[0];

    HeldClock::advanceMs(xqj::SendQueuePolicy::LAG_MS);
    ASSERT_TRUE(tookWhatWasInFlight());
    ASSERT_NE(connection->getLateBytes(), 0u) << "late on end";
    ASSERT_FALSE(connection->isStalled(xqj::getTimeMs()));
    overTheLine();
    EXPECT_EQ(call(heavy, "sendtextmessage targetmode=2 msg=" + std::string(5000, 'y')), kRefused);
    EXPECT_TRUE(gaveUp(late).empty()) << gaveUp(late)[0];
    EXPECT_EQ(text(), 0);
    ASSERT_EQ(gaveUp(late).size(), 1u);
    EXPECT_NE(gaveUp(late)[0].find("furthest behind"), std::string::npos) << gaveUp(late)[0];
    EXPECT_TRUE(gaveUp(taker).empty()) << gaveUp(taker)[0];
    EXPECT_TRUE(gaveUp(honest).empty() && gaveUp(heavy).empty());
}

TEST_F(FanOutJudged, NoReaderIsGivenUpForACommandThatCannotRunAndItsRefusalCostsItsPoints)
{
    // Twelve readers of 28 clients are stalled, with what they hold under the queues' bound. A client sends a
    // command of 20 KB named like a permission change, which the server does not know, and an
    // away message of slashes that could never fit under the bound. Neither gives a stalled
    // reader up; the first is answered as unknown, the second refused, and each costs its points
    // of the sender's budget (the unknown one a point): it has that many questions fewer left than
    // a client that sent nothing.
    VoiceClient& sender = join("Sender", roomy());
    VoiceClient& quiet = join("Quiet", roomy());
    for (int i = 0; i < 14; ++i)
        (void)join("Bystander" + std::to_string(i));
    const auto readers = stalledReaders(12);
    const std::string slashes = "clientupdate client_away_message=" + std::string(8000, '/');
    const uint64_t fanOut = xqj::SendQueuePolicy::commandFanOut(slashes, 28);
    const uint64_t limit = std::max(serverQueued() * 4 / 3, fanOut / 2);
    ASSERT_GT(fanOut, limit);
    xqj::SendQueuePolicy::setProcessLimitForTest(limit);
    // With a return code, as call() sends it.
    const int slashesPoints =
        static_cast<int>(xqj::ServerParser::commandPoints("clientupdate", slashes + " return_code=rc1"));
    ASSERT_GT(slashesPoints, 1);
    // A block of 12 for the client that sent nothing; the sender's pays for the slashes besides.
    setCommandBlock(12);
    const int quietLeft = questionsLeft(quiet);
    setCommandBlock(12 + slashesPoints);
    const size_t from = mark(sender);
    sender.sendCommand("servergroupaddperm sgid=1 permsid=" + std::string(20 * 1024, 'p'));
    EXPECT_TRUE(awaitSince(sender, from, "error id=" + std::to_string(xqj::ERROR_command_not_found) + " "))
        << testing::PrintToString(since(sender, from));
    EXPECT_EQ(call(sender, slashes), kRefused);
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
    EXPECT_TRUE(logLines("client " + std::to_string(sender.clientID()) + " sends commands faster").empty())
        << "refused for the send queues";
    const int left = questionsLeft(sender);
    EXPECT_EQ(left, quietLeft - 1) << "the refusals cost their points";
    EXPECT_GT(left, 0);
}

// Every command the server checks for its sender's permissions before room is made for what it
// would send, as a client that may not run it sends it: {cid} is the sender's channel (the
// default one, which it may not change), {other} another client, {pad} a long text.
struct NotPermitted
{
    const char* name;
    const char* command;
};
const NotPermitted kNotPermitted[] = {
    {"channel create", "channelcreate channel_name=Fresh channel_flag_permanent=1 channel_description={pad}"},
    {"channel edit", "channeledit cid={cid} channel_description={pad}"},
    // Keys a command does not read make it as long all the same.
    {"channel move", "channelmove cid={cid} cpid=0 pad={pad}"},
    {"channel delete", "channeldelete cid={cid} force=1 pad={pad}"},
    {"move of another client", "clientmove cid={cid} cpw={pad} clid={other}"},
    {"kick from the channel", "clientkick reasonid=4 reasonmsg={pad} clid={other}"},
    {"kick from the server", "clientkick reasonid=5 reasonmsg={pad} clid={other}"},
};

TEST_F(FanOutJudged, TheTableHoldsEveryCommandCheckedBeforeRoomIsMade)
{
    std::set<std::string> tabled;
    for (const NotPermitted& c : kNotPermitted)
        tabled.insert(std::string(c.command).substr(0, std::string(c.command).find(' ')));
    const auto checked = manager->getServerParser().permissionCheckedCommands();
    EXPECT_EQ(tabled, std::set<std::string>(checked.begin(), checked.end()))
        << "a command checked before room is made has its case in kNotPermitted";
}

TEST_F(FanOutJudged, NoReaderIsGivenUpForACommandItsSenderMayNotRun)
{
    // Twelve stalled readers of 28 clients, as above. A client that may not run the command sends
    // it with a text of 6,000 letters, whose fan-out fits only once the stalled readers are given
    // up; then with 8,000 slashes, whose fan-out could never fit. Each is refused for the sender's
    // permissions, before any room is made, and nobody is given up.
    VoiceClient& sender = join("Sender", roomy());
    VoiceClient& other = join("Other");
    for (int i = 0; i < 14; ++i)
        (void)join("Bystander" + std::to_string(i));
    const auto readers = stalledReaders(12);
    setCommandBlock(0);
    const auto commandOf = [&](const NotPermitted& c, const std::string& pad)
    {
        std::string command = c.command;
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{cid}", std::to_string(channelOf(sender))},
              {"{other}", std::to_string(other.clientID())},
              {"{pad}", pad}})
            if (const size_t at = command.find(key); at != std::string::npos)
                command.replace(at, key.size(), value);
        return command;
    };
    for (const NotPermitted& c : kNotPermitted)
    {
        SCOPED_TRACE(c.name);
        const uint64_t queued = serverQueued();
        const std::string makesRoom = commandOf(c, std::string(6000, 'd'));
        const uint64_t fanOut = xqj::SendQueuePolicy::commandFanOut(makesRoom, 28);
        ASSERT_LT(fanOut, queued) << "room would be made of the stalled readers";
        xqj::SendQueuePolicy::setProcessLimitForTest(fanOut + queued / 2);
        EXPECT_EQ(call(sender, makesRoom), xqj::ERROR_permissions_client_insufficient);

        const std::string neverFits = commandOf(c, std::string(8000, '/'));
        const uint64_t tooMuch = xqj::SendQueuePolicy::commandFanOut(neverFits, 28);
        ASSERT_GT(tooMuch, queued + 8192);
        xqj::SendQueuePolicy::setProcessLimitForTest((queued + tooMuch) / 2);
        EXPECT_EQ(call(sender, neverFits), xqj::ERROR_permissions_client_insufficient);
        EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
    }
}

TEST_F(FanOutJudged, APrivateTextReservesItsReadersShareAlone)
{
    // Twenty clients, and a bound that one text of 1,000 letters to each would cross: sent to one
    // client, the text is that client's share and runs.
    setCommandBlock(0);
    std::vector<VoiceClient*> others;
    for (int i = 0; i < 19; ++i)
        others.push_back(&join("Other" + std::to_string(i)));
    VoiceClient& sender = join("Sender", roomy());
    const std::string text(1000, 'x');
    const uint64_t share = xqj::SendQueuePolicy::fanOutOf(text.size() + 64, 1);
    xqj::SendQueuePolicy::setProcessLimitForTest(8 * share);
    ASSERT_GT(xqj::SendQueuePolicy::fanOutOf(text.size(), 20), 2 * 8 * share) << "to everyone it never fits";
    const size_t from = mark(*others[7]);
    EXPECT_EQ(call(sender, "sendtextmessage targetmode=1 target=" + std::to_string(others[7]->clientID()) +
                               " msg=" + text),
              0);
    EXPECT_TRUE(awaitSince(*others[7], from, "notifytextmessage targetmode=1 msg=" + text));
    EXPECT_EQ(call(sender, "sendtextmessage targetmode=3 msg=" + text), kRefused);
}

TEST_F(FanOutJudged, AnOrdinaryCommandGoesOnWhereHeavySendersFilledTheQueuesToTheBound)
{
    // Ten readers read nothing for now (the clock stands still: none of them is stalled). Six
    // senders send updates of 8,800 letters, each a small part of the bound, until they are
    // refused: what is not an ordinary command must fit under the bound. An honest client's text
    // of 1,000 letters, its away message and its move still run.
    setCommandBlock(0);
    std::vector<VoiceClient*> readers;
    for (int i = 0; i < 10; ++i)
        readers.push_back(&join("Reader" + std::to_string(i), roomy(uncompressed())));
    std::vector<VoiceClient*> senders;
    for (int i = 0; i < 6; ++i)
        senders.push_back(&join("Sender" + std::to_string(i), roomy()));
    VoiceClient& honest = join("Honest", roomy());
    const uint64_t corner = hostChannel(0, "Corner");
    const uint64_t limit = 12 * xqj::SendQueuePolicy::fanOutOf(8840, 18);
    xqj::SendQueuePolicy::setProcessLimitForTest(limit);
    holdClock();
    for (VoiceClient* reader : readers)
        reader->setStopReading(true);
    int ran = 0;
    for (int round = 0; round < 40; ++round)
        for (VoiceClient* sender : senders)
        {
            std::string letters(8800, 'a');
            for (uint32_t x = 7 + round * 6 + ran, at = 0; at < letters.size();
                 ++at, x = x * 1103515245 + 12345)
                letters[at] = static_cast<char>('a' + (x >> 16) % 26);
            if (call(*sender, "clientupdate client_away_message=" + letters) == 0)
                ++ran;
        }
    ASSERT_GT(ran, 6) << "the updates ran up to the bound";
    EXPECT_LE(xqj::SendQueuePolicy::processQueued(), limit + limit / 8);
    const std::string text(1000, 'h');
    EXPECT_EQ(call(honest, "sendtextmessage targetmode=2 msg=" + text), 0);
    expectServed(honest, corner);
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
}

TEST_F(FanOutJudged, WhatANoticeOfSlashesHoldsForAReaderIsWithinItsReservation)
{
    // An away message of 8,000 slashes, each escaped to two bytes in the notice of it.
    setCommandBlock(0);
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    VoiceClient& sender = join("Sender", roomy());
    holdClock();
    reader.setStopReading(true);
    const std::string command = "clientupdate client_away_message=" + std::string(8000, '/');
    const auto holds = [&] { return connectionOf(reader)->standing(xqj::getTimeMs()).held; };
    const uint64_t before = holds();
    ASSERT_EQ(call(sender, command), 0);
    const uint64_t held = holds() - before;
    EXPECT_GT(held, 16000u);
    EXPECT_LE(held, xqj::SendQueuePolicy::commandFanOut(command, 1)) << "what was reserved for it";
}

} // namespace

namespace
{

// A client with a long view (an away message and meta data of 4,096 letters each) in a corner
// the readers do not see moves itself back into their channel: the notice of its move carries
// its whole view to each of them, about 18 KB for a reader that takes no compressed commands.
class FanOutSelfMove : public FanOutPolicy
{
protected:
    static constexpr int kReaders = 8;

    void SetUp() override
    {
        FanOutPolicy::SetUp();
        setCommandBlock(0);
        for (int i = 0; i < kReaders; ++i)
            readers.push_back(&join("Reader" + std::to_string(i), roomy(uncompressed())));
        mover = &join("Mover", roomy());
        honest = &join("Honest", roomy());
        home = channelOf(*mover);
        corner = hostChannel(0, "Corner");
        ASSERT_EQ(call(*mover, moveTo(corner)), 0);
        ASSERT_EQ(call(*mover, "clientupdate client_away=1 client_away_message=" + std::string(4096, 'a')),
                  0);
        ASSERT_EQ(call(*mover, "clientupdate client_meta_data=" + std::string(4096, 'm')), 0);
        ASSERT_NO_FATAL_FAILURE(settle());
        // Nothing is left in flight, whose acknowledgements would make room under a bound set later.
        ASSERT_TRUE(eventually([&] { return xqj::SendQueuePolicy::processQueued() == 0; }))
            << xqj::SendQueuePolicy::processQueued();
    }

    std::string moveTo(uint64_t channel) const
    {
        return "clientmove cid=" + std::to_string(channel) + " clid=" + std::to_string(mover->clientID());
    }

    // The clock stands still from here on (none of the readers is stalled or late), and the
    // readers read nothing.
    void readersStop()
    {
        holdClock();
        for (VoiceClient* reader : readers)
            reader->setStopReading(true);
    }

    // What the move's notices may hold for the readers: the view, escaped as the notice carries it.
    uint64_t moveFanOut()
    {
        std::lock_guard lock(server->getServerLock());
        return xqj::SendQueuePolicy::fanOutOf(server->findClient(mover->clientID())->getInfoString().size(),
                                              kReaders);
    }

    std::vector<VoiceClient*> readers;
    VoiceClient* mover = nullptr;
    VoiceClient* honest = nullptr;
    uint64_t home = 0;
    uint64_t corner = 0;
};

// The forms of a client's move of itself back home.
struct SelfMove
{
    const char* name;
    std::string (*command)(uint64_t home, uint16_t self);
};

void PrintTo(const SelfMove& move, std::ostream* out)
{
    *out << move.name;
}

class FanOutSelfMoveForm : public FanOutSelfMove, public testing::WithParamInterface<SelfMove>
{
};

TEST_P(FanOutSelfMoveForm, ReservesTheViewItsNoticeCarriesToEachReader)
{
    // A bound of a quarter of what the move queues for the readers, over twice what its text alone
    // would: the move could never fit. It is refused, the queues stay within the highest line there
    // is and no reader is given up. With room it runs, and each reader is shown the client once it
    // reads again.
    readersStop();
    const std::string command = GetParam().command(home, mover->clientID());
    const uint64_t limit = moveFanOut() / 4;
    ASSERT_LT(xqj::SendQueuePolicy::commandFanOut(command, kReaders + 2), limit / 2) << "its text alone fits";
    xqj::SendQueuePolicy::setProcessLimitForTest(limit);
    EXPECT_EQ(call(*mover, command), kRefused);
    EXPECT_LE(xqj::SendQueuePolicy::processQueued(), 2 * limit - limit / 4);
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];

    xqj::SendQueuePolicy::setProcessLimitForTest(0);
    std::vector<size_t> from;
    for (const VoiceClient* reader : readers)
        from.push_back(mark(*reader));
    ASSERT_EQ(call(*mover, command), 0);
    for (size_t i = 0; i < readers.size(); ++i)
    {
        readers[i]->setStopReading(false);
        EXPECT_TRUE(awaitSince(*readers[i], from[i], "notifycliententerview ",
                               "clid=" + std::to_string(mover->clientID()) + " "));
    }
}

std::string moveHome(uint64_t home, uint16_t self)
{
    return "clientmove cid=" + std::to_string(home) + " clid=" + std::to_string(self);
}

std::string kickFromChannel(uint64_t, uint16_t self)
{
    return "clientkick reasonid=4 reasonmsg=out clid=" + std::to_string(self);
}

INSTANTIATE_TEST_SUITE_P(Form, FanOutSelfMoveForm,
                         testing::Values(SelfMove{"Move", moveHome},
                                         SelfMove{"KickOfItselfFromItsChannel", kickFromChannel}),
                         [](const testing::TestParamInfo<SelfMove>& info)
                         { return std::string(info.param.name); });

TEST_F(FanOutSelfMove, ALongViewMovingBackAndForthHoldsAReaderThatStoppedNoMoreThanItsMargin)
{
    // The mover goes home and back to its corner again and again. The readers that stopped fall
    // behind within a few of its moves and are then not queued its view: each holds its margin
    // and a notice at most, and the server what a sender of long updates may leave waiting. A
    // client of an ordinary view moves and talks meanwhile.
    readersStop();
    const uint64_t oneMove = moveFanOut();
    for (int i = 0; i < 60; ++i)
    {
        const int answer = call(*mover, moveTo(i % 2 == 0 ? home : corner));
        ASSERT_TRUE(answer == 0 || answer == kRefused) << answer;
    }
    for (const VoiceClient* reader : readers)
        EXPECT_LE(queuedFor(*reader), xqj::Connection::CATCH_UP_BYTES + oneMove / kReaders)
            << "a reader behind is caught up, not queued for";
    EXPECT_LE(xqj::SendQueuePolicy::processQueued(),
              xqj::SendQueuePolicy::fanOutOf(xqj::Connection::CATCH_UP_BYTES, kReaders) + 2 * oneMove);
    expectServed(*honest, corner);
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
}

} // namespace

namespace
{

TEST_F(FanOutPolicy, AReaderBehindIsShownWhoCameMeanwhileWhenItTakesAgainAndKeepsNoOneOut)
{
    // A reader stops reading with more than a margin of the host's texts waiting for it (the
    // clock stands still: it is not stalled), and the bound has no room for what a login would
    // queue for it. Logins still come in; nothing of theirs is queued for the reader. When it
    // takes again it is shown each client still there once, as it is then, and nothing of those
    // that came and went, also where one moved away and back.
    VoiceClient& reader = join("Reader", uncompressed());
    const uint64_t home = channelOf(reader);
    const uint64_t away = hostChannel(0, "Away");
    ASSERT_TRUE(eventually([&] { return serverQueued() == 0; })) << serverQueued();
    holdClock();
    ASSERT_NO_FATAL_FAILURE(fallBehind(reader));
    xqj::SendQueuePolicy::setProcessLimitForTest(xqj::SendQueuePolicy::processQueued() + 24 * 1024);
    const uint64_t filled = queuedFor(reader);

    std::vector<VoiceClient*> comers;
    for (int i = 0; i < 6; ++i)
    {
        comers.push_back(&newcomer("Comer" + std::to_string(i)));
        ASSERT_TRUE(comers.back()->connect(30s)) << "no door is shut by what the reader holds";
    }
    ASSERT_EQ(call(*comers[4], "clientupdate client_away=1 client_away_message=later"), 0);
    // One goes to a channel the reader does not see and comes back.
    const std::string third = std::to_string(comers[3]->clientID());
    ASSERT_EQ(call(*comers[3], "clientmove cid=" + std::to_string(away) + " clid=" + third), 0);
    ASSERT_EQ(call(*comers[3], "clientmove cid=" + std::to_string(home) + " clid=" + third), 0);
    for (VoiceClient* leaving : {comers[0], comers[5]})
        leaving->sendCommand("clientdisconnect reasonmsg=bye");
    const auto gone = [&](const VoiceClient* c)
    {
        std::lock_guard lock(server->getServerLock());
        return server->findClient(c->clientID()) == nullptr;
    };
    ASSERT_TRUE(eventually([&] { return gone(comers[0]) && gone(comers[5]); })) << "they left";
    EXPECT_LT(queuedFor(reader), filled + 1024) << "nothing of theirs is queued for the reader";

    const size_t from = mark(reader);
    reader.setStopReading(false);
    releaseClock();
    std::map<uint16_t, int> shown;
    const auto countShown = [&]
    {
        shown.clear();
        for (const std::string& text : since(reader, from, "notifycliententerview "))
            for (const TextEntry& entry : entriesOf(text))
                ++shown[static_cast<uint16_t>(idOf(entry, "clid"))];
    };
    ASSERT_TRUE(eventually(
        [&]
        {
            countShown();
            return std::all_of(comers.begin() + 1, comers.begin() + 5,
                               [&](const VoiceClient* c) { return shown.count(c->clientID()) != 0; });
        },
        20s))
        << "the reader is shown those still there";
    settle();
    countShown();
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(shown[comers[i]->clientID()], 1) << "shown once: comer " << i;
    for (const VoiceClient* left : {comers[0], comers[5]})
    {
        EXPECT_EQ(shown.count(left->clientID()), 0u) << "a client that went is not shown";
        EXPECT_FALSE(reader.toldLeaveOf(left->clientID(), "notifyclientleftview"));
    }
    const auto updates = since(reader, from, "notifyclientupdated ");
    EXPECT_TRUE(updates.empty()) << updates[0];
    const auto views = since(reader, from, "notifycliententerview ");
    EXPECT_TRUE(std::any_of(views.begin(), views.end(),
                            [](const std::string& t)
                            { return t.find("client_away_message=later") != std::string::npos; }))
        << "a client is shown as it is when the reader takes again";
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
}

} // namespace

namespace
{

TEST_F(FanOutPolicy, AReaderBehindIsToldWhatChangedOnceAsItIsWhenItTakesAgain)
{
    // A reader stops reading with more than its margin of the host's texts waiting (the clock
    // stands still: it is not stalled). A client it sees changes its nickname, then its long away
    // message 200 times: none of it is queued for the reader and the sender is never held back for
    // it. Others change and then leave, or go out of its sight; one logs in and changes. When the
    // reader takes again it is told the first client's new nickname and last away message together
    // once, nothing of those it no longer sees, and the newcomer only by its view, as it is then.
    setCommandBlock(0);
    VoiceClient& reader = join("Reader", uncompressed());
    VoiceClient& changer = join("Changer");
    VoiceClient& leaver = join("Leaver");
    VoiceClient& goer = join("Goer");
    const uint64_t away = hostChannel(0, "Away");
    ASSERT_TRUE(eventually([&] { return serverQueued() == 0; })) << serverQueued();
    holdClock();
    ASSERT_NO_FATAL_FAILURE(fallBehind(reader));
    const uint64_t filled = queuedFor(reader);

    const auto awayMessage = [](int i) { return std::to_string(i) + std::string(4090, 'a' + i % 26); };
    const auto update = [&](VoiceClient& client, int i)
    { return call(client, "clientupdate client_away=1 client_away_message=" + awayMessage(i)); };
    ASSERT_EQ(call(changer, "clientupdate client_nickname=Renamed"), 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(update(changer, i), 0) << "update " << i;
    ASSERT_EQ(update(leaver, 1), 0);
    ASSERT_EQ(update(goer, 2), 0);
    VoiceClient& comer = newcomer("Comer");
    ASSERT_TRUE(comer.connect(30s));
    ASSERT_EQ(update(comer, 3), 0);
    ASSERT_EQ(update(comer, 4), 0);
    const std::string goerID = std::to_string(goer.clientID());
    ASSERT_EQ(call(goer, "clientmove cid=" + std::to_string(away) + " clid=" + goerID), 0);
    const uint16_t leaverID = leaver.clientID();
    leaver.sendCommand("clientdisconnect reasonmsg=bye");
    ASSERT_TRUE(eventually(
        [&]
        {
            std::lock_guard lock(server->getServerLock());
            return server->findClient(leaverID) == nullptr;
        }))
        << "it left";
    EXPECT_LT(queuedFor(reader), filled + 1024) << "what changed is not queued for the reader";

    const size_t from = mark(reader);
    reader.setStopReading(false);
    releaseClock();
    const std::string last = "client_away_message=" + awayMessage(199);
    ASSERT_TRUE(awaitSince(reader, from,
                           "notifyclientupdated clid=" + std::to_string(changer.clientID()) + " ", last, 20s))
        << "the reader is told the last away message";
    ASSERT_TRUE(
        awaitSince(reader, from, "notifycliententerview ", "clid=" + std::to_string(comer.clientID()) + " "))
        << "the comer is shown";
    settle();
    const auto texts = since(reader, from);
    const auto told = [&](uint16_t id)
    {
        std::vector<std::string> found;
        for (const std::string& text : texts)
            if (text.rfind("notifyclientupdated clid=" + std::to_string(id) + " ", 0) == 0)
                found.push_back(text);
        return found;
    };
    const auto changes = told(changer.clientID());
    ASSERT_EQ(changes.size(), 1u) << "told once";
    EXPECT_NE((changes[0] + " ").find(last + " "), std::string::npos) << changes[0].substr(0, 80);
    EXPECT_NE((changes[0] + " ").find(" client_nickname=Renamed "), std::string::npos)
        << "the nickname changed before: " << changes[0].substr(0, 80);
    EXPECT_TRUE(told(leaverID).empty()) << "nothing of a client that left";
    EXPECT_TRUE(reader.toldLeaveOf(leaverID, "notifyclientleftview"));
    EXPECT_TRUE(told(goer.clientID()).empty()) << "nothing of a client out of its sight";
    EXPECT_TRUE(told(comer.clientID()).empty()) << "the comer's view is as it is";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& t)
                            {
                                return t.rfind("notifycliententerview ", 0) == 0 &&
                                       t.find("client_away_message=" + awayMessage(4)) != std::string::npos;
                            }))
        << "the comer is shown with its last away message";
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
}

} // namespace
