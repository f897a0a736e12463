#include "tests/xqjserver/common/ManualClock.h"
#include "tests/xqjserver/server/serverlib/HeldClock.h"
#include "tests/xqjserver/server/serverlib/OperationsTestSupport.h"

#include <chrono>
#include <functional>
#include <string>

// Clients that misuse the transport against the real server and its real login: they stop
// reading or acknowledging, leave one command unacknowledged, or send a command longer than the
// transport can join. Each such client ends alone: the others see it leave with "connection
// lost" and are still served at once.

namespace
{

using namespace xqjtest;
using namespace std::chrono_literals;

constexpr int kBatch = 200;
constexpr int kMaxCommands = 80'000;
// The steps of the server's clock while writers write to a client that reads nothing: 50 commands
// a writer, then half a second; at most two minutes of the server's time.
constexpr int kStepBatch = 50;
constexpr uint64_t kStepMs = 500;
constexpr int kMaxSteps = 240;

class HostileClients : public OperationsFixture
{
protected:
    // These clients send as fast as the server takes their commands: the command budget, which
    // would refuse most of them, is lifted so that what they make the server hold is what ends them.
    void SetUp() override
    {
        OperationsFixture::SetUp();
        setCommandBlock(0);
    }
    // A client that stopped reading or acknowledging would hold the server's stop at the end for
    // the 5 s its last words wait to be acknowledged.
    void TearDown() override { xqj::VirtualServer::stopWithoutWaitForTest(true); }

    // Sends batches of commands from the senders, each batch acknowledged by the server before
    // the next, until the watcher sees the client leave or the bound is reached.
    bool driveUntilLeft(const std::vector<VoiceClient*>& senders, const std::function<std::string()>& command,
                        VoiceClient& watcher, const VoiceClient& leaving)
    {
        const std::string leave = leaveNotice(leaving);
        for (int sent = 0; sent < kMaxCommands; sent += kBatch * static_cast<int>(senders.size()))
        {
            if (watcher.countTexts(leave) != 0)
                return true;
            for (VoiceClient* sender : senders)
                for (int i = 0; i < kBatch; ++i)
                    sender->sendCommand(command());
            for (VoiceClient* sender : senders)
                if (!sender->waitAllAcknowledged(10s))
                    return watcher.waitForText(leave, 1s).has_value();
        }
        return watcher.waitForText(leave, 5s).has_value();
    }

    // The server still answers another client at once: with the server's clock held by the
    // caller, no resend or timer pass can have brought the answer, however slowly a loaded
    // machine runs. What the client was sent before must have arrived (settle()), as its answer
    // comes after it.
    void expectServing(VoiceClient& client)
    {
        const size_t from = mark(client);
        client.sendCommand("servergetvariables return_code=alive");
        EXPECT_TRUE(awaitSince(client, from, "error id=0", "return_code=alive"));
    }
};

TEST_F(HostileClients, ClientThatStopsAcknowledgingWhileItAsksForMoreIsGivenUpAlone)
{
    VoiceClient& watcher = join("Watcher");
    VoiceClient& hostile = join("Hostile", uncompressed());
    hostile.setStopAcknowledging(true);
    hostile.setStopPonging(true);
    // Its answers (about a kilobyte each) pile up in its send queue until the queue is full.
    EXPECT_TRUE(driveUntilLeft(
        {&hostile}, [] { return std::string("servergetvariables"); }, watcher, hostile));
    ManualClock clock(xqj::getTimeMs(), xqj::getUnixTime());
    expectServing(watcher);
    EXPECT_EQ(server->findClient(hostile.clientID()), nullptr);
}

TEST_F(HostileClients, ClientThatStopsReadingWhileOthersWriteToItIsGivenUpAlone)
{
    // The clients that read have sockets that take a whole window of the server's: a loaded
    // machine may keep their threads from reading for a while, and what overflowed would be
    // lost, resent, and cut their windows back to a crawl while they take their copies.
    VoiceClient::Options options;
    options.receiveBufferBytes = 4 << 20;
    VoiceClient& watcher = join("Watcher", options);
    VoiceClient& silent = join("Silent", uncompressed());
    std::vector<VoiceClient*> writers{&join("Writer1", options), &join("Writer2", options),
                                      &join("Writer3", options)};
    std::string text;
    for (uint32_t x = 1; text.size() < 1000; x = x * 1103515245 + 12345)
        text += static_cast<char>('a' + (x >> 16) % 26);
    const std::string message =
        "sendtextmessage targetmode=1 target=" + std::to_string(silent.clientID()) + " msg=" + text;
    const std::string leave = leaveNotice(silent);
    // The server's clock moves only between the writers' batches, half a second at a time: the
    // silent client's wait for its acknowledgements grows by that at each step, whatever a loaded
    // machine makes of the batches (its stall, its resends' give-up and its lost pings are all
    // reckoned from the stepped clock), and a writer, which takes its answers at once, never
    // waits that long for its own.
    const HeldClock clock;
    silent.setStopReading(true);
    int steps = 0;
    for (; steps < kMaxSteps && watcher.countTexts(leave) == 0; ++steps)
    {
        for (VoiceClient* writer : writers)
            for (int i = 0; i < kStepBatch; ++i)
                writer->sendCommand(message);
        for (VoiceClient* writer : writers)
            ASSERT_TRUE(writer->waitAllAcknowledged(60s)) << "step " << steps;
        HeldClock::advanceMs(kStepMs);
    }
    ASSERT_TRUE(watcher.waitForText(leave, 60s).has_value()) << steps << " steps";
    // Each writer may still be taking its copies of the messages and their answers: they arrive
    // first, on the running clock, and then the server still answers each client at once.
    HeldClock::run();
    settle();
    ManualClock still(xqj::getTimeMs(), xqj::getUnixTime());
    expectServing(watcher);
    for (VoiceClient* writer : writers)
        expectServing(*writer);
    EXPECT_EQ(server->findClient(silent.clientID()), nullptr);
}

TEST_F(HostileClients, ClientThatLeavesOneCommandUnacknowledgedIsGivenUpBeforeItsIdComesRound)
{
    VoiceClient& watcher = join("Watcher");
    VoiceClient& hostile = join("Hostile");
    const auto connection = server->getPacketHandler()->getConnection(hostile.clientID(), {});
    ASSERT_TRUE(connection);
    // The clock stands still from here: no resend falls due or gives up and no ping goes out, so
    // only the command ids running on can end the client, however long the burst takes.
    ManualClock clock(xqj::getTimeMs(), xqj::getUnixTime());
    hostile.leaveNextCommandUnacknowledged();
    // Private messages from the host, in batches that the client takes and acknowledges, all but
    // the first: the server's command ids run on towards that one. A batch fits in the client's
    // socket, as nothing lost would be sent again; should the client fall behind all the same,
    // the rest go without waiting, and the ids still run on.
    const std::string message = "notifytextmessage targetmode=1 msg=burst";
    constexpr size_t kBatch = 100;
    bool delivering = true;
    size_t sent = 0;
    while (sent < 0x10000 + kBatch && !connection->isGivenUp())
    {
        for (size_t i = 0; i < kBatch; ++i, ++sent)
            ASSERT_EQ(server->sendTextMessage("burst", 1, hostile.clientID(), 0), xqj::ERROR_ok);
        if (delivering)
            delivering =
                eventually([&] { return hostile.countTexts(message) >= sent || connection->isGivenUp(); });
    }
    ASSERT_TRUE(connection->isGivenUp());
    EXPECT_LT(sent, 0x10000u) << "given up before the ids came round";
    // The transport's timer tells the server on its next tick.
    ManualClock::advanceMs(xqj::PacketHandler::TIMER_PERIOD_MS);
    EXPECT_TRUE(watcher.waitForText(leaveNotice(hostile), 5s).has_value());
    expectServing(watcher);
}

TEST_F(HostileClients, CommandLongerThanTheReceiveWindowIsRefusedWholeAndTheNextOneRuns)
{
    VoiceClient& client = join("Editor");
    // More than 256 pieces of about 490 bytes, uncompressed.
    std::string description;
    for (int i = 0; description.size() < 140'000; ++i)
        description += std::to_string(i * 7919 % 100'003) + "-";
    const size_t from = mark(client);
    client.sendCommand("channeledit cid=1 channel_description=" + description + " return_code=long");
    ASSERT_TRUE(awaitSince(client, from, "error id=1541")) << "the long command is refused";
    EXPECT_EQ(call(client, "servergetvariables"), 0) << "the commands after it still run";
    // Commands run in order: had the edit run, its answer would have come before that one.
    for (const std::string& text : since(client, from, "error "))
        EXPECT_EQ(text.find("return_code=long"), std::string::npos) << text;
    EXPECT_EQ(since(client, from, "notifychanneledited").size(), 0U);
}

} // namespace
