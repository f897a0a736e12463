#include "tests/xqjserver/server/serverlib/SendQueueTestSupport.h"

#include "xqjserver/common/MemoryRelease.h"
#include "xqjserver/common/SanitizerHeap.h"

#if defined(XQJ_SANITIZER_HEAP)
// The sanitizer's allocator figures (its own header is not installed with g++): under either
// sanitizer glibc's mallinfo2 sees none of the heap and stays at zero.
extern "C" size_t __sanitizer_get_heap_size();
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// What one sender can make the server hold for the others, against the real server and login:
// a client that sends faster than its command budget is refused; readers that do not take what
// they are sent are given up, each with a log line, and the send queues stay within their bounds
// meanwhile; a login still gets a long channel list.

namespace
{

using namespace xqjtest;
using namespace std::chrono_literals;

constexpr int kBatch = 100;
constexpr int kMaxCommands = 20'000;

// The release of freed memory as a test sees it: the heap's free bytes from the given probe, read
// at each look, which it counts, and a release that counts its calls and, while held, lasts until
// the test lets it go. Set for the library's release thread for the life of the object, from the
// thread's next pass.
class WatchedRelease
{
public:
    explicit WatchedRelease(std::function<uint64_t()> freeBytes, bool hold = false)
        : m_State(std::make_shared<State>())
    {
        m_State->held = hold;
        auto hooks = std::make_shared<xqj::MemoryRelease::Hooks>();
        hooks->freeBytes = [state = m_State, freeBytes = std::move(freeBytes)]
        {
            const uint64_t bytes = freeBytes();
            std::lock_guard lock(state->lock);
            ++state->looks;
            state->changed.notify_all();
            return bytes;
        };
        hooks->nowMs = []
        {
            using namespace std::chrono;
            return static_cast<uint64_t>(
                duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        };
        hooks->release = [state = m_State]
        {
            std::unique_lock lock(state->lock);
            ++state->calls;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return !state->held; });
        };
        hooks->pass = 50ms;
        xqj::MemoryRelease::setHooksForTest(std::move(hooks));
    }
    ~WatchedRelease()
    {
        letGo();
        xqj::MemoryRelease::setHooksForTest(nullptr);
    }
    WatchedRelease(const WatchedRelease&) = delete;
    WatchedRelease& operator=(const WatchedRelease&) = delete;

    [[nodiscard]] int calls() const
    {
        std::lock_guard lock(m_State->lock);
        return m_State->calls;
    }
    [[nodiscard]] int looks() const
    {
        std::lock_guard lock(m_State->lock);
        return m_State->looks;
    }
    // True once more than `than` releases started, within the time-out.
    bool awaitCalls(int than, std::chrono::milliseconds timeout = 20s) const
    {
        std::unique_lock lock(m_State->lock);
        return m_State->changed.wait_for(lock, timeout, [&] { return m_State->calls > than; });
    }
    // True once more than `than` looks were made, within the time-out.
    bool awaitLooks(int than, std::chrono::milliseconds timeout = 20s) const
    {
        std::unique_lock lock(m_State->lock);
        return m_State->changed.wait_for(lock, timeout, [&] { return m_State->looks > than; });
    }
    void letGo()
    {
        std::lock_guard lock(m_State->lock);
        m_State->held = false;
        m_State->changed.notify_all();
    }

private:
    struct State
    {
        mutable std::mutex lock; // guards calls, looks and held
        std::condition_variable changed;
        int calls = 0;
        int looks = 0;
        bool held = false;
    };
    const std::shared_ptr<State> m_State;
};

// The free bytes of a heap that keeps whatever it took: the most it has held at a look, less what
// is in use now. The system's heap may hand a drained top back by itself, which its free bytes
// then never show, and the sanitizer's shows none; this shows what was freed in either.
std::function<uint64_t()> freedSinceTheMostHeld()
{
    return [most = std::make_shared<uint64_t>(0)] // read by the release thread alone
    {
#if defined(XQJ_SANITIZER_HEAP)
        const uint64_t held = __sanitizer_get_heap_size();
        const uint64_t used = __sanitizer_get_current_allocated_bytes();
#else
        const struct mallinfo2 heap = mallinfo2();
        const uint64_t held = heap.arena + heap.hblkhd;
        const uint64_t used = heap.uordblks + heap.hblkhd;
#endif
        *most = std::max(*most, held);
        return *most > used ? *most - used : 0;
    };
}

class SendQueueBounds : public SendQueueFixture
{
protected:
    static std::string channelMessage()
    {
        std::string text;
        for (uint32_t x = 7; text.size() < 1000; x = x * 1103515245 + 12345)
            text += static_cast<char>('a' + (x >> 16) % 26);
        return "sendtextmessage targetmode=2 msg=" + text;
    }

    // Batches until done() or the bound: sendBatch(sent) sends the next kBatch, false when it cannot;
    // after each, samples the queued bytes of the server and the process.
    bool batches(const std::function<bool(int)>& sendBatch, const std::function<bool()>& done)
    {
        for (int sent = 0; sent < kMaxCommands; sent += kBatch)
        {
            if (!sendBatch(sent))
                return false;
            maxServerQueued = std::max(maxServerQueued, serverQueued());
            maxProcessQueued = std::max(maxProcessQueued, xqj::SendQueuePolicy::processQueued());
            if (done())
                return true;
        }
        return false;
    }

    // Batches of the host's text (targetmode, target) until done() or the bound.
    bool hostSends(int targetMode, uint64_t target, const std::function<bool()>& done)
    {
        const std::string text = channelMessage().substr(channelMessage().find("msg=") + 4);
        return batches(
            [&](int)
            {
                for (int i = 0; i < kBatch; ++i)
                    (void)server->sendTextMessage(text, targetMode, target, 0);
                return true;
            },
            done);
    }

    // Batches of the command from the client, each acknowledged by the server before the next.
    bool flood(VoiceClient& sender, const std::string& command, const std::function<bool()>& done)
    {
        return batches(
            [&](int)
            {
                for (int i = 0; i < kBatch; ++i)
                    sender.sendCommand(command);
                return sender.waitAllAcknowledged(10s);
            },
            done);
    }

    // A text to the sender's channel that its notice escapes to some 2 KB for each member: the
    // longest there is. (A reader behind is told a client's updates once it takes again.)
    static std::string longText()
    {
        std::string text = "sendtextmessage targetmode=2 msg=";
        for (int space = 0; space < 1024; ++space)
            text += "\\s";
        return text;
    }

    // A reader on a 20 KB/s line, whose backlog would take half a minute to drain, and a sender
    // without a command budget.
    struct SlowReaderAndSender
    {
        VoiceClient& reader;
        VoiceClient& sender;
    };
    SlowReaderAndSender slowReaderAndSender()
    {
        setCommandBlock(0);
        VoiceClient& reader = join("Slow", uncompressed());
        reader.setLink(20'000, 0ms);
        return {reader, join("Sender", roomy())};
    }

    // The host's private texts to the reader, which does not read, until one waits for room in its
    // window: what it is sent next is queued.
    bool fillWindow(VoiceClient& reader)
    {
        return hostSends(1, reader.clientID(), [&] { return queuedFor(reader) != 0; });
    }

    // Once the server has no client of these: every notice of their leaves is queued or sent.
    bool gone(const std::vector<VoiceClient*>& leaving)
    {
        return eventually(
            [&]
            {
                std::vector<uint16_t> ids;
                server->getClientList(ids);
                return std::none_of(leaving.begin(), leaving.end(),
                                    [&](const VoiceClient* c)
                                    { return std::find(ids.begin(), ids.end(), c->clientID()) != ids.end(); });
            });
    }

    // The leaves the client was told since the mark, the entries of each list as they came.
    using Leave = VoiceClient::Leave;
    static std::vector<Leave> leavesSince(const VoiceClient& client, size_t from)
    {
        return client.leavesIn(from);
    }

    // The clients the client was told are in its view, by its enter and leave notices in order.
    static std::set<uint16_t> viewOf(const VoiceClient& client)
    {
        std::set<uint16_t> view{client.clientID()};
        for (const std::string& text : client.texts())
        {
            const bool enters = text.rfind("notifycliententerview ", 0) == 0;
            if (!enters && text.rfind("notifyclientleftview ", 0) != 0)
                continue;
            for (const TextEntry& entry : entriesOf(text))
            {
                const auto id = static_cast<uint16_t>(idOf(entry, "clid"));
                if (enters)
                    view.insert(id);
                else
                    view.erase(id);
            }
        }
        return view;
    }

    uint64_t maxServerQueued = 0;
    uint64_t maxProcessQueued = 0;
};

TEST_F(SendQueueBounds, ReadersThatStopTakingWhatTheyAreSentAreGivenUpWithinTheirQueueBound)
{
    // The readers alone in their channel, and the host sends to it: a client that reads gets no
    // copy of the flood, as one busy on a loaded machine may fall behind as far as a reader while
    // the clock stands still and nothing it missed is sent again. The watcher, in a channel of
    // its own, sees the readers leave.
    const uint64_t elsewhere = hostChannel(0, "Elsewhere");
    VoiceClient& watcher = join("Watcher");
    ASSERT_EQ(call(watcher, "clientmove cid=" + std::to_string(elsewhere) +
                                " clid=" + std::to_string(watcher.clientID())),
              0);
    std::vector<VoiceClient*> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(&join("Reader" + std::to_string(i), uncompressed()));
    const uint64_t room = channelOf(*readers[0]);
    ASSERT_NE(room, elsewhere);
    for (VoiceClient* reader : readers)
        reader->setStopReading(true);
    holdClock();
    // A first text goes out and waits for its acknowledgement past the floor: they are stalled.
    ASSERT_EQ(server->sendTextMessage("first", 2, room, 0), xqj::ERROR_ok);
    xqjtest::HeldClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS + 1);
    ASSERT_TRUE(eventually(
        [&]
        {
            return std::all_of(readers.begin(), readers.end(),
                               [&](auto* r) { return connectionOf(*r)->isStalled(xqj::getTimeMs()); });
        }));

    ASSERT_TRUE(hostSends(2, room,
                          [&] {
                              return std::all_of(readers.begin(), readers.end(),
                                                 [&](auto* r) { return !gaveUp(*r).empty(); });
                          }))
        << "every reader that stopped is given up";
    // Each given up, and for what waited for it: the clock may run again, and the server, told
    // on the timer's next pass, tells the others.
    releaseClock();
    EXPECT_TRUE(eventually(
        [&]
        {
            return std::all_of(readers.begin(), readers.end(),
                               [&](const VoiceClient* r) { return heardLeaveOf(watcher, *r); });
        }));

    // Each reader's queue stops at 2 MiB (a piece more at most), far below what the machine has.
    // The server counts each piece's overhead besides: a client that takes no compressed commands
    // gets each text in three pieces of some 370 bytes.
    constexpr uint64_t kReaderBound = 2 * 1024 * 1024 + 4096;
    const uint64_t bound = readers.size() * (kReaderBound + (kReaderBound / 360 + 1) *
                                                                xqj::SendQueuePolicy::PACKET_OVERHEAD_BYTES);
    EXPECT_LE(maxServerQueued, bound);
    EXPECT_LE(maxProcessQueued, bound);
    // What the given-up readers had queued is released with them.
    EXPECT_TRUE(eventually([&] { return serverQueued() < 64 * 1024; }));
    for (const VoiceClient* reader : readers)
    {
        const auto lines = gaveUp(*reader);
        ASSERT_EQ(lines.size(), 1U) << "one line a client";
        EXPECT_TRUE(lines[0].find("does not take what it is sent") != std::string::npos ||
                    lines[0].find("stopped acknowledging what it is sent") != std::string::npos)
            << lines[0];
    }
    EXPECT_EQ(call(watcher, "servergetvariables"), 0);
}

TEST_F(SendQueueBounds, OverTheProcessBoundTheReaderFurthestBehindIsGivenUpFirst)
{
    setCommandBlock(0);
    constexpr uint64_t kLimit = 1024 * 1024;
    xqj::SendQueuePolicy::setProcessLimitForTest(kLimit);
    // No client but these two, and the host sends: a client that sends private messages gets
    // a copy of each, and one busy sending may fall behind as far as a reader.
    VoiceClient& first = join("First", uncompressed());
    // The second one's socket takes all that is in flight to it while it does not read.
    VoiceClient& second = join("Second", roomy(uncompressed()));
    const std::string text = channelMessage().substr(channelMessage().find("msg=") + 4);
    // Batches of private messages from the host to the readers the function picks.
    const auto send = [&](const std::function<const VoiceClient&(int)>& to, const std::function<bool()>& done)
    {
        return batches(
            [&](int sent)
            {
                for (int i = 0; i < kBatch; ++i) // one given up in the middle of a batch refuses the rest
                    (void)server->sendTextMessage(text, 1, to(sent + i).clientID(), 0);
                return true;
            },
            done);
    };

    // The clock stands still: neither reader is stalled by what it leaves unacknowledged, and a
    // client that is not stalled is given up only over twice the bound.
    holdClock();
    first.setStopReading(true);
    ASSERT_TRUE(send([&](int) -> const VoiceClient& { return first; },
                     [&] { return queuedFor(first) >= kLimit / 2; }));
    // Both behind now, the first further.
    second.setStopReading(true);
    ASSERT_TRUE(send([&](int i) -> const VoiceClient& { return i % 2 == 0 ? first : second; },
                     [&] { return !gaveUp(first).empty(); }))
        << testing::PrintToString(logLines("Gave up client "));

    EXPECT_NE(gaveUp(first)[0].find("it was furthest behind"), std::string::npos) << gaveUp(first)[0];
    EXPECT_LE(maxProcessQueued, 2 * kLimit + 128 * 1024);
    // The second one, less far behind, stays and takes the rest once it reads again. The clock
    // still stands: it missed nothing, and takes what waits as it acknowledges, with nothing sent
    // again and no window cut back, however slowly a loaded machine lets it read.
    second.setStopReading(false);
    const size_t from = mark(second);
    ASSERT_EQ(server->sendTextMessage("after", 3, 0, 0), xqj::ERROR_ok);
    EXPECT_TRUE(awaitSince(second, from, "notifytextmessage targetmode=3 msg=after", "", 120s));
    EXPECT_TRUE(gaveUp(second).empty());
    EXPECT_EQ(call(second, "servergetvariables"), 0);
}

TEST_F(SendQueueBounds, ASenderBeyondItsCommandBudgetIsRefusedAndTheOthersAreServed)
{
    // The server's own budget, 150 points and then 5 a second, of short texts that cost 5 points
    // each: a burst of 30, then one a second.
    VoiceClient& watcher = join("Watcher");
    VoiceClient& sender = join("Sender");
    VoiceClient& reader = join("Reader");
    const size_t from = mark(sender);
    const std::string message = channelMessage().substr(0, 33 + 60);
    constexpr int kSent = 600;
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    ASSERT_TRUE(flood(sender, message, [&] { return (sent += kBatch) >= kSent; }));
    // Commands run in order: once this one is answered, every one before it has run or been
    // refused, and what they sent the reader comes before the settling text.
    EXPECT_NE(call(sender, "servergetvariables"), -1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    settle();

    // Every command ran or was refused; at most the burst and what drained meanwhile ran.
    size_t refused = 0;
    for (const std::string& text : since(sender, from, "error id=524 msg=client\\sis\\sflooding"))
        refused += text.find("return_code=") == std::string::npos;
    const size_t delivered =
        since(reader, 0, "notifytextmessage targetmode=2 msg=" + message.substr(33, 20)).size();
    EXPECT_EQ(refused + delivered, static_cast<size_t>(kSent));
    EXPECT_LE(delivered, 30 + static_cast<size_t>(std::ceil(seconds)) + 1);
    EXPECT_GE(delivered, 28U) << "the burst runs (less what the login itself sent)";
    EXPECT_EQ(logs.count("sends commands faster than"), 1U) << "one log line for the flood";
    EXPECT_EQ(call(watcher, "servergetvariables"), 0);
    EXPECT_FALSE(heardLeaveOf(watcher, sender)) << "refused, not dropped";
}

TEST_F(SendQueueBounds, ALoginToAServerWithManyChannelsGetsItsWholeChannelList)
{
    constexpr int kChannels = 2000;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    // Its own client, for a time-out that allows for a loaded machine: the list is long.
    VoiceClient& client = newcomer();
    ASSERT_TRUE(client.login(60s));
    EXPECT_EQ(listedChannels(client).size(), channelCount());
    EXPECT_EQ(since(client, 0, "channellistfinished").size(), 1U);
}

TEST_F(SendQueueBounds, AClientThatSpentItsCommandBudgetStillLeaves)
{
    // Nothing lost is sent again while the clock stands still: the sockets take all there is.
    VoiceClient::Options options;
    options.receiveBufferBytes = 4 << 20;
    VoiceClient& watcher = join("Watcher", options);
    VoiceClient& sender = join("Sender", options);
    // The budget does not drain meanwhile: the last of the burst are refused however slowly a
    // loaded machine takes them.
    holdClock();
    const size_t from = mark(sender);
    for (int i = 0; i < 200; ++i)
        sender.sendCommand("nosuchcommand");
    ASSERT_TRUE(awaitSince(sender, from, "error id=524"));
    sender.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    const std::string left = "notifyclientleftview cfid=1 ctid=0 reasonid=8 reasonmsg=bye clid=" +
                             std::to_string(sender.clientID());
    EXPECT_TRUE(watcher.waitForText(left, 10s)) << "the others hear of the leave at once";
}

TEST_F(SendQueueBounds, ALoginFromFarAwayGetsAChannelListLongerThanAClientMayOtherwiseHaveWaiting)
{
    constexpr int kChannels = 4000;
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    // A client that takes no compressed commands, its acknowledgements 200 ms late: the whole
    // list is queued at once, and drains as its window opens.
    VoiceClient& client = newcomer();
    client.setLink(0, 200ms);
    ASSERT_TRUE(client.login(120s)) << testing::PrintToString(logLines("Gave up client "));
    size_t bytes = 0;
    for (const std::string& text : since(client, 0, "channellist "))
        bytes += text.size();
    EXPECT_GT(bytes, xqj::Connection::MAX_QUEUED_BYTES) << "the list is longer than the bound";
    EXPECT_EQ(listedChannels(client).size(), channelCount());
    EXPECT_TRUE(logLines("Gave up client ").empty());
}

TEST_F(SendQueueBounds, OverABoundClientsThatTookNothingForLongestGoBeforeALoginTakingItsAnswer)
{
    constexpr uint64_t kLimit = 1024 * 1024;
    // A channel list of about 770 KB, which the login takes while the bound is crossed.
    constexpr int kChannels = 900;
    // The readers log in first: the long list is the newcomer's alone. They take the news of
    // the channels before the bound is set: on a loaded machine those alone may cross it.
    VoiceClient& first = join("First", uncompressed());
    VoiceClient& second = join("Second", uncompressed());
    ASSERT_NO_FATAL_FAILURE(makeChannels(kChannels));
    ASSERT_TRUE(eventually([&] { return queuedFor(first) == 0 && queuedFor(second) == 0; }, 60s));
    xqj::SendQueuePolicy::setProcessLimitForTest(kLimit);
    // The clock stands still while the readers' queues fill, however slowly a loaded machine
    // sends.
    holdClock();
    first.setStopReading(true);
    second.setStopReading(true);
    // What each holds counts what is in flight to it: its window grew as it took the channels.
    // 100 KB of texts each, in pieces of a datagram that each count their overhead besides: under
    // a third of the bound each, and the newcomer's login still fits under it.
    const auto holds = [&](const VoiceClient& r)
    { return queuedFor(r) + connectionOf(r)->getBytesInFlight(); };
    for (VoiceClient* reader : {&first, &second})
        ASSERT_TRUE(hostSends(1, reader->clientID(), [&] { return holds(*reader) >= 100 * 1024; }))
            << testing::PrintToString(logLines("Gave up client "));
    // Past the floor, and the clock runs again: the readers have acknowledged nothing since they
    // stopped and are stalled, and are not given up for it alone before their resends' 18 s are
    // over or a bound is crossed.
    HeldClock::advanceMs(xqj::SendQueuePolicy::STALL_FLOOR_MS + 1);
    releaseClock();

    // A newcomer far away: its acknowledgements come 300 ms late. Its answer is made as it takes
    // it; meanwhile what the host sends the first reader takes the queues over the bound.
    VoiceClient& late = newcomer();
    late.setLink(0, 300ms);
    ASSERT_TRUE(late.connect(60s));
    ASSERT_TRUE(hostSends(1, first.clientID(), [&] { return !logLines("Gave up client ").empty(); }));
    const auto lines = logLines("Gave up client ");
    EXPECT_TRUE(gaveUp(late).empty()) << testing::PrintToString(lines);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("it was furthest behind: "), std::string::npos) << line;
    EXPECT_TRUE(late.waitForText("channellistfinished", 60s));
    EXPECT_EQ(listedChannels(late).size(), channelCount());
    EXPECT_TRUE(gaveUp(late).empty());
}

TEST_F(SendQueueBounds, LoginsWaitOverABoundAndLeaveAnOrdinaryTextRoom)
{
    // A crowd of logins, never refused: each newcomer takes four pieces of its list, its window
    // growing, and then acknowledges nothing more, its list's next pieces and the news of the later
    // newcomers due. The clock moves slowly, so that none is stalled or late: there is no one to
    // give up to make room.
    constexpr uint64_t kLimit = 1024 * 1024;
    constexpr int kNewcomers = 24;
    VoiceClient& chatty = join("Chatty", uncompressed());
    ASSERT_NO_FATAL_FAILURE(makeChannels(400));
    ASSERT_TRUE(eventually([&] { return queuedFor(chatty) == 0; }, 60s));
    xqj::SendQueuePolicy::setProcessLimitForTest(kLimit);
    holdClock();
    std::vector<VoiceClient*> newcomers;
    {
        // A fiftieth of the pace: a loaded machine may take a minute over the crowd, and the first
        // newcomer, silent since its fourth piece, is not stalled meanwhile.
        const SlowPace pace({}, 1);
        for (int i = 0; i < kNewcomers; ++i)
        {
            VoiceClient& client = newcomer("Newcomer" + std::to_string(i), roomy(uncompressed()));
            EXPECT_TRUE(client.connect(60s)) << i;
            EXPECT_TRUE(eventually([&] { return since(client, 0, "channellist ").size() >= 4; }, 30s)) << i;
            client.setStopAcknowledging(true);
            newcomers.push_back(&client);
        }
    }
    // Over the bound a list comes a piece at a time, and a newcomer with news waiting keeps the
    // later logins in its catch-up: the logins hold under an ordinary text's line (twice the bound
    // less a quarter), where they used to go up to twice the bound (1.4 MB here, against 2.1).
    ASSERT_GT(xqj::SendQueuePolicy::processQueued(), kLimit);
    EXPECT_LT(xqj::SendQueuePolicy::processQueued(), xqj::SendQueuePolicy::admissionLine(0, kLimit));
    // From here the clock goes on at a quarter of the pace: a datagram to the chatty user that a
    // loaded machine lost goes again, and a loaded machine's resends to the newcomers, silent so
    // long, do not find them stalled over the bound once they acknowledge again.
    const SlowPace moving;
    EXPECT_EQ(call(chatty, "sendtextmessage targetmode=2 msg=hello"), 0);
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
    // The clients shown to one, by id, each with the reasonid of the notice that first showed it.
    const auto shown = [](const VoiceClient& client)
    {
        std::map<uint64_t, std::string> reasons;
        for (const std::string& text : since(client, 0, "notifycliententerview "))
        {
            const std::vector<TextEntry> entries = entriesOf(text);
            for (const TextEntry& entry : entries)
                reasons.emplace(idOf(entry, "clid"), entries.front().at("reasonid"));
        }
        return reasons;
    };
    // A reader with nothing waiting is shown each newcomer as it comes, bound or not.
    for (const VoiceClient* other : newcomers)
        EXPECT_TRUE(eventually([&] { return shown(chatty).count(other->clientID()) != 0; }, 10s))
            << "the chatty user is shown " << other->clientID();
    // Acknowledging again, each newcomer gets its whole list, and is shown every other newcomer.
    for (VoiceClient* client : newcomers)
        client->setStopAcknowledging(false);
    // The first, with news waiting as the last came over the bound, kept it in its catch-up: shown
    // as it is once it took what waited (reasonid=2), not queued its login's notice.
    const uint16_t last = newcomers.back()->clientID();
    ASSERT_TRUE(eventually([&] { return shown(*newcomers.front()).count(last) != 0; }, 60s))
        << testing::PrintToString(logLines("Gave up client "));
    EXPECT_EQ(shown(*newcomers.front()).at(last), "2");
    for (size_t i = 0; i < newcomers.size(); ++i)
    {
        EXPECT_TRUE(newcomers[i]->waitForText("channellistfinished", 60s)) << i;
        EXPECT_EQ(listedChannels(*newcomers[i]).size(), channelCount()) << i;
        for (const VoiceClient* other : newcomers)
            EXPECT_TRUE(other == newcomers[i] ||
                        eventually([&] { return shown(*newcomers[i]).count(other->clientID()) != 0; }, 60s))
                << i << " is shown " << other->clientID();
    }
}

TEST_F(SendQueueBounds, ReadersOnAnOrdinaryLinkAreNotGivenUpForWhatClientsWithinTheirBudgetsSendTogether)
{
    // Each sender sends at once more long texts than its budget (the server's default) admits,
    // by turns to the channel, which every member is sent, and to the reader alone: what runs of
    // them queues for the reader, on the server's clock, which runs, so that what waits for the
    // reader is judged as it waits.
    constexpr int kSenders = 8;
    constexpr int kTexts = 200;
    constexpr size_t kTextBytes = 1000;
    // Each client's socket takes a whole window of the server's: a loaded machine may keep a
    // client's thread from reading for a while, and the losses would slow its window to a crawl.
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    // 10 Mbit/s, 30 ms away.
    reader.setLink(1'250'000, 30ms);
    std::vector<VoiceClient*> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(&join("Sender" + std::to_string(i), roomy()));
    std::vector<size_t> from;
    for (VoiceClient* sender : senders)
        from.push_back(mark(*sender));
    const size_t readerFrom = mark(reader);
    const auto textOf = [&](int t) { return std::string(kTextBytes, static_cast<char>('a' + t % 26)); };
    for (int t = 0; t < kTexts; ++t)
        for (VoiceClient* sender : senders)
            sender->sendCommand("sendtextmessage targetmode=" +
                                (t % 2 == 0 ? std::string("2") : "1 target=" + std::to_string(reader.clientID())) +
                                " msg=" + textOf(t) + " return_code=t" + std::to_string(t));
    size_t ran = 0;
    size_t refused = 0;
    std::vector<size_t> ranOf;
    for (size_t i = 0; i < senders.size(); ++i)
    {
        // Each text answered, run or refused.
        ASSERT_TRUE(eventually(
            [&] { return since(*senders[i], from[i], "error ").size() == size_t{kTexts}; }, 120s))
            << since(*senders[i], from[i], "error ").size() << " "
            << testing::PrintToString(logLines("Gave up client "));
        ranOf.push_back(since(*senders[i], from[i], "error id=0 ").size());
        ran += ranOf.back();
        refused += since(*senders[i], from[i], "error id=524 ").size();
    }
    EXPECT_EQ(ran + refused, size_t{kSenders * kTexts}) << "each text ran or was refused for its budget";
    EXPECT_GT(refused, 0U) << "the senders sent all their budgets admit";
    // The reader, which stays, is sent every text that ran.
    for (size_t i = 0; i < senders.size(); ++i)
    {
        const std::string by = " invokerid=" + std::to_string(senders[i]->clientID()) + " ";
        const auto fromSender = [&]
        {
            const auto texts = since(reader, readerFrom, "notifytextmessage ");
            return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& text)
                                                     { return text.find(by) != std::string::npos; }));
        };
        EXPECT_TRUE(eventually([&] { return fromSender() == ranOf[i]; }, 60s))
            << "sender " << i << ": " << fromSender() << " of " << ranOf[i] << " "
            << testing::PrintToString(logLines("Gave up client "));
    }
    EXPECT_EQ(call(reader, "servergetvariables"), 0) << testing::PrintToString(logLines("Gave up client "));
    EXPECT_TRUE(logLines("Gave up client ").empty()) << logLines("Gave up client ")[0];
}

TEST_F(SendQueueBounds, TheTimersWorkGoesOnWhileFreedMemoryIsReleased)
{
    VoiceClient& watcher = join("Watcher");
    // The heap shows megabytes freed from the second look on; a client that comes and goes ends
    // a connection too. The release lasts until the test lets it go.
    auto looks = std::make_shared<std::atomic<int>>(0);
    WatchedRelease release([looks] { return looks->fetch_add(1) == 0 ? 0 : uint64_t{64} << 20; }, true);
    VoiceClient& passer = join("Passer");
    passer.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    ASSERT_TRUE(passer.waitAllAcknowledged(10s));
    ASSERT_TRUE(release.awaitCalls(0));

    // Pings go out once a second from the timer, which also tells the others of the leave.
    EXPECT_TRUE(watcher.waitForPings(watcher.pingsReceived() + 2, 10s)) << "the timer waited for the release";
    EXPECT_EQ(call(watcher, "servergetvariables"), 0);
    release.letGo();
}

TEST_F(SendQueueBounds, MemoryOfQueuesThatDrainedIsReleasedWithNoConnectionEnding)
{
    // Readers alone in their channel stop reading while the host sends to it, until megabytes
    // wait for them; then they read again and take it all, and stay. They take it on the held
    // clock: a loaded machine may take longer than the 4 s a reader may leave what it is sent
    // waiting (SendQueuePolicy::LAG_MS) to pass megabytes, and would have them given up. What was
    // in flight as they stopped waits in their roomy sockets, as no resend comes meanwhile.
    std::vector<VoiceClient*> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(&join("Reader" + std::to_string(i), roomy(uncompressed())));
    const uint64_t room = channelOf(*readers[0]);
    WatchedRelease release(freedSinceTheMostHeld());
    // The release thread takes the hooks at its next pass, a second on: its rule starts from
    // its first look at the heap, which must come before the queues fill.
    ASSERT_TRUE(release.awaitLooks(0));
    for (VoiceClient* reader : readers)
        reader->setStopReading(true);
    holdClock();
    constexpr uint64_t kEach = 1536 * 1024;
    ASSERT_TRUE(hostSends(2, room,
                          [&] {
                              return std::all_of(readers.begin(), readers.end(),
                                                 [&](auto* r) { return queuedFor(*r) >= kEach; });
                          }));
    // And a look while the queues are full, as the rule counts from the lowest free bytes it saw.
    ASSERT_TRUE(release.awaitLooks(release.looks()));
    const int before = release.calls();

    for (VoiceClient* reader : readers)
        reader->setStopReading(false);
    ASSERT_TRUE(eventually([&] { return serverQueued() < 64 * 1024; }, 60s)) << serverQueued();
    EXPECT_TRUE(release.awaitCalls(before)) << "what the queues held was freed and stays with the process";
    releaseClock();
    for (const VoiceClient* reader : readers)
        EXPECT_TRUE(gaveUp(*reader).empty()) << "no connection ended";
    EXPECT_EQ(call(*readers[0], "servergetvariables"), 0);
}

TEST_F(SendQueueBounds, TheLogNamesTheRefusedSenderAndCountsEveryRefusal)
{
    auto [reader, sender] = slowReaderAndSender();
    // A bound the reader's queue reaches within the texts: the sender's next ones no longer fit.
    xqj::SendQueuePolicy::setProcessLimitForTest(256 * 1024);
    const size_t from = mark(sender);
    holdClock();
    reader.setStopReading(true);
    constexpr int kTexts = 300;
    for (int u = 0; u < kTexts; ++u)
        sender.sendCommand(longText() + " return_code=u" + std::to_string(u), false, true);
    ASSERT_TRUE(eventually([&] { return since(sender, from, "error ").size() == size_t{kTexts}; }, 60s));
    const size_t refused = since(sender, from, "error id=524").size();
    ASSERT_GT(refused, 0u);
    const std::string logged = "client commands, as what they may send every client does not fit in the send queues";
    const auto counted = [&]
    {
        size_t sum = 0;
        for (const std::string& line : logLines(logged))
            sum += std::stoul(line.substr(line.find("refused ") + 8));
        return sum;
    };
    const auto lines = logLines(logged);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("client " + std::to_string(sender.clientID()) + " "), std::string::npos)
        << lines[0];
    // The refusals after the first reach the log once its 10 s have passed, with no refusal after them.
    EXPECT_LT(counted(), refused);
    HeldClock::advanceMs(10'000);
    EXPECT_TRUE(eventually([&] { return counted() == refused; }, 20s)) << counted() << " of " << refused;
}

// How the reader stands as the crowd leaves: it reads nothing and its window is full, or it
// has room in its window and acknowledges what it gets late (its acknowledgements are held until
// the crowd is gone, at most 5 s, so that even a slow machine runs every leave within that time).
struct ReaderStand
{
    const char* name;
    bool windowFull;
    friend void PrintTo(const ReaderStand& stand, std::ostream* out) { *out << stand.name; }
};

class CrowdLeaving : public SendQueueBounds, public testing::WithParamInterface<ReaderStand>
{
protected:
    // A crowd of count from addresses of their own (127.0.1.x: the key exchanges of one address
    // are few a second), client i in channels[i % channels.size()].
    std::vector<VoiceClient*> joinCrowd(int count, const std::vector<uint64_t>& channels,
                                        std::map<uint16_t, uint64_t>& channelOf)
    {
        std::vector<VoiceClient*> crowd;
        for (int i = 0; i < count; ++i)
        {
            VoiceClient::Options options;
            options.localAddress = static_cast<uint32_t>(1 << 8 | (2 + i));
            VoiceClient& client = join("Crowd" + std::to_string(i), options);
            const uint64_t channel = channels[static_cast<size_t>(i) % channels.size()];
            if (channel != 1)
            {
                EXPECT_EQ(call(client, "clientmove cid=" + std::to_string(channel) +
                                           " clid=" + std::to_string(client.clientID())),
                          0);
            }
            channelOf[client.clientID()] = channel;
            crowd.push_back(&client);
        }
        return crowd;
    }

    // The reader stands as the parameter says, on the held clock.
    void standStill(VoiceClient& reader)
    {
        holdClock();
        if (GetParam().windowFull)
        {
            reader.setStopReading(true);
            ASSERT_TRUE(fillWindow(reader));
        }
        else
        {
            reader.setAckHold(0ms, 5000ms);
        }
    }
};

TEST_P(CrowdLeaving, QueuesAReaderAFewDatagramsAndItHearsOfEachLeaveOnceInOrder)
{
    // Each leave told to each other client as a datagram of its own, with its overhead, made N
    // leaves at once hold N * N / 2 of them: a crowd of a thousand took the queues over twice their
    // bound. Leaves waiting for a reader join into lists of a datagram each, one list a channel:
    // a crowd in channels of 8 leaves from one channel after another. A leave does not go while
    // the last one is unacknowledged, so a reader with room in its window is sent the first one
    // alone and then lists, not a datagram a leave as long as its window lasts.
    constexpr int kCrowd = 60;
    constexpr size_t kChannels = 3;
    serverID = addServer({}, kCrowd + 2);
    server = manager->getServer(serverID);
    const uint64_t channels[kChannels] = {1, hostChannel(0, "Second"), hostChannel(0, "Third")};
    VoiceClient& watcher = join("Watcher", roomy());
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    ASSERT_EQ(call(watcher, "channelsubscribeall"), 0);
    ASSERT_EQ(call(reader, "channelsubscribeall"), 0);
    std::map<uint16_t, uint64_t> channelOf;
    const std::vector<VoiceClient*> crowd = joinCrowd(kCrowd, {channels, channels + kChannels}, channelOf);
    settle();
    const size_t watcherFrom = mark(watcher);
    const size_t readerFrom = mark(reader);
    // Nothing is sent again while the clock stands still: the reader's socket keeps what came.
    ASSERT_NO_FATAL_FAILURE(standStill(reader));
    const uint64_t before = heldFor(reader);

    for (VoiceClient* client : crowd)
        client->sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    ASSERT_TRUE(gone(crowd));
    // Counted by the server: the leaves' lists, each a datagram and its overhead at most, and the
    // first leave alone.
    const uint64_t grown = heldFor(reader) - before;
    EXPECT_LE(grown, (kChannels * 2 + 1) * (xqj::PACKET_MTU + xqj::SendQueuePolicy::PACKET_OVERHEAD_BYTES))
        << "one datagram a leave would be " << kCrowd * (64 + xqj::SendQueuePolicy::PACKET_OVERHEAD_BYTES);

    reader.setStopReading(false);
    reader.setAckHold(0ms, 0ms);
    settle();
    // Each leave once, those of each channel in the order the server ran them (a reader that
    // takes may get lists too); each as leaving its own channel.
    const std::vector<Leave> leaves = leavesSince(reader, readerFrom);
    const std::vector<Leave> watchedLeaves = leavesSince(watcher, watcherFrom);
    for (const uint64_t channel : channels)
    {
        std::vector<uint16_t> order;
        for (const Leave& leave : leaves)
            if (channelOf[leave.client] == channel)
                order.push_back(leave.client);
        std::vector<uint16_t> watched;
        for (const Leave& leave : watchedLeaves)
            if (channelOf[leave.client] == channel)
                watched.push_back(leave.client);
        EXPECT_EQ(order, watched) << "channel " << channel;
        EXPECT_EQ(order.size(), size_t{kCrowd / kChannels});
    }
    std::set<uint16_t> crowdIDs;
    for (const VoiceClient* client : crowd)
        crowdIDs.insert(client->clientID());
    std::set<uint16_t> heard;
    for (const Leave& leave : leaves)
    {
        heard.insert(leave.client);
        EXPECT_EQ(leave.keys, "notifyclientleftview cfid=" + std::to_string(channelOf[leave.client]) +
                                  " ctid=0 reasonid=8 reasonmsg=bye ");
    }
    EXPECT_EQ(heard, crowdIDs);
    EXPECT_EQ(leaves.size(), crowdIDs.size());
    EXPECT_LE(leaves.back().notice, 2 * kChannels + 1) << "lists of a datagram each";
    // Its view ends as the server's, and every count of what waited ends at nothing.
    std::vector<uint16_t> ids;
    server->getClientList(ids);
    EXPECT_EQ(viewOf(reader), std::set<uint16_t>(ids.begin(), ids.end()));
    EXPECT_TRUE(
        eventually([&] { return heldFor(reader) == 0 && queuedFor(reader) == 0 && serverQueued() == 0; }))
        << heldFor(reader) << " " << queuedFor(reader) << " " << serverQueued();
    EXPECT_TRUE(gaveUp(reader).empty());
    EXPECT_EQ(call(reader, "servergetvariables"), 0);
}

TEST_P(CrowdLeaving, WithReasonsOfTheirOwnTheyStillComeAsListsEachWithItsReasonOnceInOrder)
{
    // Leaves joined only those of the same reason: a crowd leaving each with a reason of its own
    // held a reader a datagram a leave. An entry of a list says the keys of its reason it does not
    // share with the list's first; a leave with keys the first lacks, or without some it has
    // (none at all, or the host's kick), starts a list. Each channel's leaves keep their order.
    constexpr int kCrowd = 60;
    constexpr size_t kChannels = 3;
    serverID = addServer({}, kCrowd + 2);
    server = manager->getServer(serverID);
    const std::vector<uint64_t> channels = {1, hostChannel(0, "Second"), hostChannel(0, "Third")};
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    ASSERT_EQ(call(reader, "channelsubscribeall"), 0);
    std::map<uint16_t, uint64_t> channelOf;
    const std::vector<VoiceClient*> crowd = joinCrowd(kCrowd, channels, channelOf);
    settle();
    const size_t from = mark(reader);
    ASSERT_NO_FATAL_FAILURE(standStill(reader));
    const uint64_t before = heldFor(reader);

    // One after another, so that the server runs them in the crowd's order. What each leave
    // says after "ctid=0 ".
    std::map<uint16_t, std::string> reasonOf;
    for (int i = 0; i < kCrowd; ++i)
    {
        VoiceClient& client = *crowd[static_cast<size_t>(i)];
        const uint16_t id = client.clientID();
        if (i == kCrowd / 2)
        {
            client.sendCommand("clientdisconnect");
            reasonOf[id] = "";
        }
        else if (i == kCrowd / 2 + kChannels)
        {
            ASSERT_EQ(server->clientKickFromServer(0, {id}, "out"), xqj::ERROR_ok);
            reasonOf[id] = "reasonid=5 invokerid=0 invokername=Server reasonmsg=out ";
        }
        else if (i % 7 == 3)
        {
            server->connectionLost(id);
            reasonOf[id] = "reasonid=3 reasonmsg=connection\\slost ";
        }
        else
        {
            // 78 characters of its own.
            const std::string reason = "leaving\\sas\\s" + std::to_string(i + 10) + "\\s" +
                                       std::string(64, static_cast<char>('a' + i % 26));
            client.sendCommand("clientdisconnect reasonid=8 reasonmsg=" + reason);
            reasonOf[id] = "reasonid=8 reasonmsg=" + reason + " ";
        }
        ASSERT_TRUE(gone({&client}));
    }
    // Lists of a few leaves a datagram (one a leave would be 60 datagrams).
    const uint64_t grown = heldFor(reader) - before;
    EXPECT_LE(grown, uint64_t{kCrowd / 2} * (xqj::PACKET_MTU + xqj::SendQueuePolicy::PACKET_OVERHEAD_BYTES));

    reader.setStopReading(false);
    reader.setAckHold(0ms, 0ms);
    settle();
    const std::vector<Leave> leaves = leavesSince(reader, from);
    ASSERT_FALSE(leaves.empty());
    EXPECT_LE(leaves.back().notice + 1, size_t{kCrowd / 2});
    std::map<uint16_t, int> told;
    for (const Leave& leave : leaves)
    {
        ++told[leave.client];
        EXPECT_EQ(leave.keys, "notifyclientleftview cfid=" + std::to_string(channelOf[leave.client]) +
                                  " ctid=0 " + reasonOf[leave.client])
            << "client " << leave.client;
    }
    for (const uint64_t channel : channels)
    {
        std::vector<uint16_t> order;
        for (const Leave& leave : leaves)
            if (channelOf[leave.client] == channel)
                order.push_back(leave.client);
        std::vector<uint16_t> ran;
        for (const VoiceClient* client : crowd)
            if (channelOf[client->clientID()] == channel)
                ran.push_back(client->clientID());
        EXPECT_EQ(order, ran) << "channel " << channel;
    }
    EXPECT_EQ(told.size(), size_t{kCrowd});
    EXPECT_TRUE(std::all_of(told.begin(), told.end(), [](const auto& entry) { return entry.second == 1; }));
    EXPECT_TRUE(
        eventually([&] { return heldFor(reader) == 0 && queuedFor(reader) == 0 && serverQueued() == 0; }))
        << heldFor(reader) << " " << queuedFor(reader) << " " << serverQueued();
    EXPECT_TRUE(gaveUp(reader).empty());
}

INSTANTIATE_TEST_SUITE_P(Reader, CrowdLeaving,
                         testing::Values(ReaderStand{"ThatDoesNotRead", true},
                                         ReaderStand{"ThatAcknowledgesLate", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendQueueBounds, ALeaveWaitingForTheLastOneToBeAcknowledgedHoldsNothingElseBack)
{
    // The reader takes what comes and acknowledges none of it: the first leave goes at once, the
    // second waits for the first's acknowledgement to take the leaves after it. An answer queued
    // behind it, of either kind of command, sends it and comes itself.
    VoiceClient& reader = join("Reader", roomy());
    const auto leaveOf = [&](VoiceClient& client)
    {
        client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
        return gone({&client});
    };
    const auto heard = [&](size_t from, const VoiceClient& client)
    {
        const std::vector<Leave> leaves = leavesSince(reader, from);
        return std::any_of(leaves.begin(), leaves.end(),
                           [&](const Leave& leave) { return leave.client == client.clientID(); });
    };
    struct Case
    {
        const char* name;
        std::string question; // its answer
        std::string answer;
    };
    const Case cases[] = {
        {"a channel's description (a low command)", "channelgetdescription cid=1",
         "notifychanneledited cid=1 "},
        {"the server's variables", "servergetvariables", "notifyserverupdated "},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        VoiceClient& first = join("First" + std::to_string(i));
        VoiceClient& second = join("Second" + std::to_string(i));
        settle();
        const size_t from = mark(reader);
        reader.setStopAcknowledging(true);
        ASSERT_TRUE(leaveOf(first));
        ASSERT_TRUE(eventually([&] { return heard(from, first); }));
        ASSERT_TRUE(leaveOf(second));
        reader.sendCommand(c.question);
        ASSERT_TRUE(eventually([&] { return !since(reader, from, c.answer).empty(); }))
            << "held back behind a waiting leave";
        EXPECT_TRUE(heard(from, second));
        reader.setStopAcknowledging(false);
        EXPECT_TRUE(eventually([&] { return heldFor(reader) == 0; })) << heldFor(reader);
    }
    EXPECT_TRUE(gaveUp(reader).empty());
}

TEST_F(SendQueueBounds, ALeaveJoinsOnlyAWaitingLeaveOfTheSameChannelWithItsOwnReason)
{
    VoiceClient& reader = join("Reader", roomy(uncompressed()));
    const uint64_t elsewhere = hostChannel(0, "Elsewhere");
    ASSERT_EQ(call(reader, "channelsubscribeall"), 0);
    holdClock();
    const auto disconnect = [](const std::string& message)
    {
        return [message](VoiceClient& client, xqj::VirtualServer&)
        { client.sendCommand("clientdisconnect reasonid=8 reasonmsg=" + message); };
    };
    const auto kick = [](VoiceClient& client, xqj::VirtualServer& server)
    { (void)server.clientKickFromServer(0, {client.clientID()}, "out"); };
    // A leave passes no notice of another kind: a text to every client between two leaves.
    const auto textThenDisconnect = [](VoiceClient& client, xqj::VirtualServer&)
    {
        client.sendCommand("sendtextmessage targetmode=3 msg=last\\sword");
        client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye");
    };
    struct Case
    {
        const char* name;
        std::function<void(VoiceClient&, xqj::VirtualServer&)> first;
        std::function<void(VoiceClient&, xqj::VirtualServer&)> second;
        bool secondElsewhere; // the second one leaves another channel
        bool waiting;         // the first leave waits in the queue; else it is in flight at once
        size_t notices;
        std::string secondKeys; // what the reader is told of the second leave after "ctid=0 "
    };
    const std::string bye = "reasonid=8 reasonmsg=bye ";
    // An entry says the keys it does not share with the list's first; one that lacks a key of the
    // first's would be read with it, so such a leave starts a list of its own.
    const Case cases[] = {
        {"the same channel and reason", disconnect("bye"), disconnect("bye"), false, true, 1, bye},
        {"another message", disconnect("bye"), disconnect("later\\slast"), false, true, 1,
         "reasonid=8 reasonmsg=later\\slast "},
        {"no reason", disconnect("bye"),
         [](VoiceClient& client, xqj::VirtualServer&) { client.sendCommand("clientdisconnect"); }, false,
         true, 2, ""},
        {"kicked", disconnect("bye"), kick, false, true, 2,
         "reasonid=5 invokerid=0 invokername=Server reasonmsg=out "},
        {"another channel", disconnect("bye"), disconnect("bye"), true, true, 2, bye},
        {"the first in flight", disconnect("bye"), disconnect("bye"), false, false, 2, bye},
        {"a text between", disconnect("bye"), textThenDisconnect, false, true, 2, bye},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        VoiceClient& first = joinOnHeldClock("First" + std::to_string(i));
        VoiceClient& second = joinOnHeldClock("Second" + std::to_string(i));
        if (c.secondElsewhere)
        {
            ASSERT_EQ(call(second, "clientmove cid=" + std::to_string(elsewhere) +
                                       " clid=" + std::to_string(second.clientID())),
                      0);
        }
        settle();
        const size_t from = mark(reader);
        reader.setStopReading(true);
        if (c.waiting)
        {
            ASSERT_TRUE(fillWindow(reader));
        }
        c.first(first, *server);
        ASSERT_TRUE(gone({&first}));
        c.second(second, *server);
        ASSERT_TRUE(gone({&second}));
        reader.setStopReading(false);
        // What filled the window comes first, and the window grows case after case: on the held
        // clock no resend ever checks it, so it grows in slow start by all the reader took, to some
        // 700 KB by the third case (some 400 texts of 1,000 characters to take). Under load (ctest
        // -j 12 on eight cores, AddressSanitizer) the reader had taken 310-390 of them by settle's
        // usual 10 s, and every one, the leaves and the settling text 5 s later.
        settle(60s);

        const std::vector<Leave> leaves = leavesSince(reader, from);
        ASSERT_EQ(leaves.size(), 2U);
        EXPECT_EQ(leaves[0].client, first.clientID());
        EXPECT_EQ(leaves[1].client, second.clientID());
        EXPECT_EQ(leaves[1].notice + 1, c.notices);
        EXPECT_EQ(leaves[0].keys, "notifyclientleftview cfid=1 ctid=0 " + bye);
        EXPECT_EQ(leaves[1].keys,
                  "notifyclientleftview cfid=" + std::to_string(c.secondElsewhere ? elsewhere : 1) +
                      " ctid=0 " + c.secondKeys);
        EXPECT_TRUE(eventually([&] { return heldFor(reader) == 0 && serverQueued() == 0; }))
            << heldFor(reader) << " " << serverQueued();
    }
    EXPECT_TRUE(gaveUp(reader).empty());
}

} // namespace
