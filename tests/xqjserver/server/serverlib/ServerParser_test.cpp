#include "ServerTestSupport.h"

#include "tests/xqjserver/common/ManualClock.h"

#include "xqjserver/common/PacketFormat.h"
#include "xqjserver/server/serverlib/VirtualServerState.h"

#include <string>
#include <vector>

// The command dispatcher end to end: the voice test client talks to a real server through the
// UDP server and the packet handler. A test entry, "testcode code=N", stands in for a handler
// whose operation returns N.

namespace
{

using namespace xqj;
using namespace xqjtest;

class DispatcherTest : public ServerFixture
{
protected:
    DispatcherTest()
    {
        manager->getServerParser().setCommandHandlerForTest(
            "testcode",
            [](ServerParser& parser, ParamParser& params, IncomingPacket&, PacketHandler&, uint64_t serverID)
            {
                if (!parser.getManager().getServer(serverID))
                    return ERROR_server_invalid_id;
                return static_cast<ErrorCode>(params.getInt("code"));
            });
        serverID = addServer();
        server = manager->getServer(serverID);
        handler = server->getPacketHandler();
    }

    // Commands the handler counted, before and after its once-a-second pass moved them.
    uint64_t commandsReceived()
    {
        return handler->peekPacketsReceived(COMMAND) +
               handler->getStatisticsConnection().getPacketsReceived(2);
    }

    // Sends the command, then a sentinel that is always answered; the texts received in between.
    std::vector<std::string> answersTo(VoiceClient& client, const std::string& command)
    {
        const std::string sentinel = std::string("s").append(std::to_string(++m_Sentinels));
        const size_t before = client.texts().size();
        client.sendCommand(command);
        client.sendCommand("testcode code=1540 return_code=" + sentinel);
        const std::string sentinelAnswer = "error id=1540 msg=convert\\serror return_code=" + sentinel;
        EXPECT_TRUE(client.waitForText(sentinelAnswer)) << command.substr(0, 60);
        const auto texts = client.texts();
        std::vector<std::string> between(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
        EXPECT_FALSE(between.empty());
        if (!between.empty())
        {
            EXPECT_EQ(between.back(), sentinelAnswer);
            between.pop_back();
        }
        return between;
    }

    uint64_t serverID = 0;
    std::shared_ptr<VirtualServer> server;
    PacketHandler* handler = nullptr;

private:
    int m_Sentinels = 0;
};

// A command text of exactly the given packet size (13 header bytes, then the text).
std::string commandOfPacketSize(const std::string& head, size_t packetSize)
{
    std::string text = head + " pad=";
    text.resize(packetSize - CLIENT_HEADER_SIZE, 'p');
    return text;
}

TEST_F(DispatcherTest, AnswerRules)
{
    VoiceClient& client = login(serverID, "asker");
    // The long commands cost most of a command budget each: it is lifted, as these are the
    // dispatcher's rules.
    {
        std::lock_guard lock(server->getServerLock());
        server->getProperties().setAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK, 0);
    }
    struct Case
    {
        std::string command;
        std::vector<std::string> answers;
    };
    const std::vector<Case> cases = {
        {"testcode code=0", {}},
        {"testcode code=0 return_code=7", {"error id=0 msg=ok return_code=7"}},
        {"testcode code=3", {}},
        {"testcode code=3 return_code=r\\s3", {"error id=3 msg=ok return_code=r\\s3"}},
        {"testcode code=4 return_code=7", {}},
        {"testcode code=1540", {"error id=1540 msg=convert\\serror"}},
        {"testcode code=1024 return_code=9", {"error id=1024 msg=invalid\\sserverID return_code=9"}},
        // The return code is echoed only once a handler ran.
        {"nosuchcommand return_code=7", {"error id=256 msg=command\\snot\\sfound"}},
        {"TESTCODE code=0 return_code=7", {"error id=256 msg=command\\snot\\sfound"}},
        {"dummy_connectionlost return_code=7", {}},
        {commandOfPacketSize("testcode code=0 return_code=big", 9000), {"error id=0 msg=ok return_code=big"}},
        {commandOfPacketSize("testcode code=0 return_code=big", 9001),
         {"error id=1541 msg=invalid\\sparameter\\ssize"}},
        // Excepted from the size limit: it reaches its handler, which misses its "cid".
        {commandOfPacketSize("channeledit", 9001), {"error id=1539 msg=parameter\\snot\\sfound"}},
        {std::string("testcode code=0\0 return_code=7", 30), {"error id=1538 msg=invalid\\sparameter"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answersTo(client, c.command), c.answers) << c.command.substr(0, 60);
}

TEST_F(DispatcherTest, AnswerAlwaysAndStoppedServers)
{
    VoiceClient& client = login(serverID, "asker");
    const uint16_t id = client.clientID();
    ServerParser& parser = manager->getServerParser();

    parser.handleCommand(IncomingPacket::makeInternalCommand("testcode code=0", 1, {}, id), handler, serverID,
                         true);
    EXPECT_TRUE(client.waitForText("error id=0 msg=ok"));

    // Commands for a server that was stopped meanwhile, answered through the handler they came by.
    const uint64_t stopped = addServer();
    ASSERT_EQ(manager->stopServer(stopped), ERROR_ok);
    EXPECT_FALSE(parser.acceptsConnection({}, 1, stopped));
    parser.handleCommand(IncomingPacket::makeInternalCommand("dummy_connectionlost", 1, {}, id), handler,
                         stopped, false);
    parser.handleCommand(IncomingPacket::makeInternalCommand("testcode code=0 return_code=x", 1, {}, id),
                         handler, stopped, false);
    const auto answer = client.waitForText("error id=1024");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "error id=1024 msg=invalid\\sserverID return_code=x");
    EXPECT_EQ(client.texts().back(), *answer) << "nothing for the made-up command";
}

TEST_F(DispatcherTest, NewSendersOnlyWhileRunning)
{
    for (const int32_t state : {VirtualServerState_NoNetwork, VirtualServerState_ShuttingDown})
    {
        SCOPED_TRACE(state);
        setVirtualServerState(serverID, state);
        EXPECT_FALSE(manager->getServerParser().acceptsConnection({}, 1, serverID));
        const uint64_t before = commandsReceived();
        VoiceClient refused(server->getLocalPort());
        refused.sendClientInitIv();
        ASSERT_TRUE(eventually([&] { return commandsReceived() > before; }));
        EXPECT_EQ(handler->getEndpointMapSize(), 0u);
    }
    EXPECT_FALSE(manager->getServerParser().acceptsConnection({}, 1, 999));

    setVirtualServerState(serverID, VirtualServerState_Running);
    VoiceClient accepted(server->getLocalPort());
    accepted.sendClientInitIv();
    EXPECT_TRUE(accepted.awaitInitIvExpand()) << "its pending connection ran the key exchange";
}

// A sender without a client id may only log in; what else it sends goes unanswered, and an
// answer to it is its last word.
TEST_F(DispatcherTest, SenderWithoutClientID)
{
    VoiceClient client(server->getLocalPort());
    client.sendClientInitIv();
    ASSERT_TRUE(client.awaitInitIvExpand());
    client.sendCommand("servergetvariables return_code=1");
    client.sendCommand(std::string("clientinit client_nickname=a\0b", 30));
    const auto answer = client.waitForText("error");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "error id=1538 msg=invalid\\sparameter");
    EXPECT_EQ(client.texts().size(), 2u) << "initivexpand and the one answer";
    EXPECT_TRUE(eventually([&] { return handler->getEndpointMapSize() == 0; }))
        << "the connection ends once the client acknowledged";
}

// An opening admitted by the rate limits that finds every pending place taken is refused: it is
// counted and logged as a refusal, apart from the drops over the rates.
TEST_F(DispatcherTest, AnOpeningThatFindsEveryPendingPlaceTakenIsRefusedNotDropped)
{
    // The clock stands still: the places' holders stay in their first second, where no opening
    // may take a place from them, whether they acknowledged the answer or not.
    ManualClock clock(getTimeMs(), getUnixTime());
    handler->setPendingLimits(2, 2);
    const HandshakeLimiter& limiter = server->getHandshakeLimiter();
    std::vector<std::unique_ptr<VoiceClient>> holders;
    for (int i = 0; i < 2; ++i)
    {
        holders.push_back(std::make_unique<VoiceClient>(server->getLocalPort()));
        holders.back()->sendClientInitIv();
        ASSERT_TRUE(holders.back()->awaitInitIvExpand());
    }
    ASSERT_EQ(handler->getPendingCount(), 2u);
    ASSERT_EQ(limiter.refusedCount() + limiter.droppedCount(), 0u);

    VoiceClient late(server->getLocalPort());
    late.sendClientInitIv();
    ASSERT_TRUE(eventually([&] { return limiter.refusedCount() + limiter.droppedCount() != 0; }));
    EXPECT_EQ(limiter.refusedCount(), 1u);
    EXPECT_EQ(limiter.droppedCount(), 0u);
    EXPECT_EQ(handler->getPendingCount(), 2u);
    EXPECT_EQ(logs.count("refused 1 connection openings: every pending connection place is taken (1 since "
                         "the server started)"),
              1u);
    EXPECT_EQ(logs.count("over the key exchange rate limit"), 0u);
}

TEST(StringToUInt16Test, ReadsAsTheParametersAre)
{
    struct Case
    {
        const char* text;
        uint16_t value;
        bool failed;
    };
    for (const Case c : {Case{"8", 8, false}, Case{" 65535", 65535, false}, Case{"65536", 0, true},
                         Case{"x", 0, true}, Case{"12ab", 12, false}, Case{"", 0, true}})
    {
        bool failed = !c.failed;
        EXPECT_EQ(stringToUInt16(c.text, failed), c.value) << c.text;
        EXPECT_EQ(failed, c.failed) << c.text;
    }
}

} // namespace
