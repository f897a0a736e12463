// The per-server functions of libxqjserver_win64.so as a host calls them: through the shared
// object and xqjserver_api.h only, against virtual servers on loopback, with the independent voice
// test client where a peer is needed.

#include "xqjserver/server/serverlib/xqjserver_api.h"

#include "tests/support/voiceclient/VoiceClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Property indexes of the library's tables, as a host spells them.
constexpr int32_t kChannelName = 0;
constexpr int32_t kChannelCodec = 4;
constexpr int32_t kChannelSemiPermanent = 10;
// Each kind of object has its own table, so the same number can mean different things: 1 is the
// nickname for a client and the name for a server. An index has to go to the functions of its own
// table.
constexpr int32_t kClientNickname = 1;
constexpr int32_t kServerName = 1;
constexpr int32_t kServerWelcomeMessage = 2;
constexpr int32_t kServerKeyPair = 21;
constexpr int32_t kServerAntifloodTickReduce = 40;
constexpr int32_t kServerAntifloodCommandBlock = 41;
constexpr int32_t kServerPort = 55;
// From here on the indexes belong to the statistics functions
// (xqjserver_getVirtualServerConnectionVariableAs...), not to the server properties above. Sent
// and received counters are separate entries: 15 and 23 for bytes.
constexpr int32_t kPacketsReceived = 19;
constexpr int32_t kBytesReceived = 23;
constexpr int32_t kBytesSent = 15;
constexpr int32_t kBandwidthSentLastSecond = 39;
constexpr int32_t kBandwidthSentLastMinute = 43;
constexpr int32_t kBandwidthReceivedLastMinute = 51;

// A UDP socket on 127.0.0.1, bound to a free port (or to the given one).
struct UdpSocket
{
    int fd = -1;
    // Stays 0 when the bind fails, so a caller can tell success from failure by looking at the
    // port alone.
    uint16_t port = 0;
    explicit UdpSocket(uint16_t wanted = 0)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The same address the tests give their virtual servers, so a socket held here really
        // collides with a server on the same port.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The default 0 lets the kernel pick a free port; any other value asks for exactly that
        // port.
        address.sin_port = htons(wanted);
        // Returning early still completes the constructor, so the destructor runs and closes the
        // descriptor although nothing was bound.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return;
        // With a wanted port of 0 the address still says 0 after the bind; getsockname is what
        // reveals the port the kernel chose.
        socklen_t size = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~UdpSocket() { ::close(fd); }
    // A copy would own the same descriptor and close it a second time, by then perhaps somebody
    // else's.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
};

// The probe closes its socket on return, which frees the port for the server but also for anyone
// else. The result is therefore a good candidate, not a reservation, and create() retries for that
// reason.
uint16_t freeUdpPort()
{
    const UdpSocket probe;
    return probe.port;
}

// Polls the condition on the calling thread, for effects that arrive from the library's threads or
// over the network. The condition is tested before the clock, so it runs at least once even with a
// zero timeout, and the wait can overrun by one 5 ms sleep plus the time the condition takes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Takes over a text the library allocated: copies it, then gives it back through the library's own
// free function. A null text reads as empty. The caller's pointer dangles afterwards and must be
// filled by another call before it is used again.
std::string takeText(char* text)
{
    std::string copy = text != nullptr ? text : "";
    xqjserver_freeMemory(text);
    return copy;
}

// Reads an id array up to its terminating 0, which is not part of the result, then frees it. Works
// for 64-bit server and channel ids and for 16-bit client ids. A null array gives an empty vector,
// so a test that cares about the difference has to look at the pointer itself.
template <typename Id> std::vector<Id> takeIds(Id* array)
{
    std::vector<Id> ids;
    for (size_t i = 0; array != nullptr && array[i] != 0; ++i)
        ids.push_back(array[i]);
    xqjserver_freeMemory(array);
    return ids;
}

// Starts and destroys the library around each test. Several tests end with servers still running,
// so TearDown also checks that the library shuts down cleanly in that state.
class VirtualServerExports : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Value initialisation leaves the callbacks null: these tests run without host hooks.
        ServerLibFunctions functions{};
        // A fatal failure here makes the framework skip the test body, so no test runs against a
        // library that did not start.
        ASSERT_EQ(xqjserver_initServerLib(&functions, LogType_NONE, nullptr), XQJSERVER_ERROR_ok);
    }
    void TearDown() override { EXPECT_EQ(xqjserver_destroyServerLib(), XQJSERVER_ERROR_ok); }

    // A server on a free loopback port; its port in port.
    uint64_t create(uint16_t& port, const char* keyPair = nullptr, const char* name = "Exports")
    {
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            port = freeUdpPort();
            // A refused creation can write an id too, so the return code, not a nonzero id,
            // decides whether this attempt made a server.
            uint64_t id = 0;
            const uint32_t error = xqjserver_createVirtualServer(port, "127.0.0.1", name, keyPair, 0, &id);
            if (error == XQJSERVER_ERROR_ok)
                return id;
            // Another process took the port between the probe and the bind: try another.
            EXPECT_EQ(error, 0x0101u);
        }
        // The fatal ASSERT macros need a void function, so this one records the failure and
        // returns 0, which is no server id.
        ADD_FAILURE() << "no free port";
        return 0;
    }
};

TEST_F(VirtualServerExports, CreateListStop)
{
    uint64_t* list = nullptr;
    ASSERT_EQ(xqjserver_getVirtualServerList(&list), XQJSERVER_ERROR_ok);
    EXPECT_TRUE(takeIds(list).empty()) << "an empty list holds only its terminating 0";

    uint16_t port = 0;
    const uint64_t first = create(port, nullptr, "First\nName");
    uint16_t otherPort = 0;
    const uint64_t second = create(otherPort);
    ASSERT_NE(first, 0u);
    // Ids are handed out in sequence, so the second server's id follows directly on the first's.
    ASSERT_EQ(second, first + 1);

    ASSERT_EQ(xqjserver_getVirtualServerList(&list), XQJSERVER_ERROR_ok);
    EXPECT_EQ(takeIds(list), (std::vector<uint64_t>{first, second}));

    char* text = nullptr;
    ASSERT_EQ(xqjserver_getVirtualServerVariableAsString(first, kServerName, &text), XQJSERVER_ERROR_ok);
    EXPECT_EQ(takeText(text), "FirstName") << "the name is cleaned of line breaks";
    int32_t value = 0;
    ASSERT_EQ(xqjserver_getVirtualServerVariableAsInt(first, kServerPort, &value), XQJSERVER_ERROR_ok);
    EXPECT_EQ(value, port);

    EXPECT_EQ(xqjserver_stopVirtualServer(first), XQJSERVER_ERROR_ok);
    // A stopped server gives two different codes: stopping it again says it is not running, while
    // reading a property of it says the id is invalid.
    EXPECT_EQ(xqjserver_stopVirtualServer(first), XQJSERVER_ERROR_server_is_not_running);
    EXPECT_EQ(xqjserver_getVirtualServerVariableAsInt(first, kServerPort, &value),
              XQJSERVER_ERROR_server_invalid_id);
    ASSERT_EQ(xqjserver_getVirtualServerList(&list), XQJSERVER_ERROR_ok);
    EXPECT_EQ(takeIds(list), (std::vector<uint64_t>{second}));

    // The port is free again at once.
    const UdpSocket rebound(port);
    // UdpSocket leaves its port at 0 when the bind fails, so equality proves that the stop
    // released the port before it returned.
    EXPECT_EQ(rebound.port, port);
}

TEST_F(VirtualServerExports, PortInUseGives257AndUsesUpAnId)
{
    // Lives to the end of the test, so the port is still taken while the later server is created
    // elsewhere.
    const UdpSocket holder;
    ASSERT_NE(holder.port, 0);
    uint64_t refused = 0;
    EXPECT_EQ(xqjserver_createVirtualServer(holder.port, "127.0.0.1", "Taken", nullptr, 0, &refused),
              0x0101u);
    EXPECT_NE(refused, 0u) << "the refused id is reported";
    uint64_t* list = nullptr;
    ASSERT_EQ(xqjserver_getVirtualServerList(&list), XQJSERVER_ERROR_ok);
    EXPECT_TRUE(takeIds(list).empty()) << "a refused server leaves nothing behind";

    uint16_t port = 0;
    // The refused id is not given out again: had it been 1, this server would be 2.
    EXPECT_EQ(create(port), refused + 1);
}

TEST_F(VirtualServerExports, BadArgumentsGive1538)
{
    // Starts at a value no call here should leave behind, so the check for 0 shows that the failed
    // creation wrote to it.
    uint64_t id = 99;
    // 70000 does not fit a 16-bit port. It has to be refused as it is, not cut down to 70000 -
    // 65536 = 4464 and bound there.
    EXPECT_EQ(xqjserver_createVirtualServer(70000, "127.0.0.1", "Wide", nullptr, 0, &id),
              XQJSERVER_ERROR_parameter_invalid);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(xqjserver_createVirtualServer(1, "127.0.0.1", "Null", nullptr, 0, nullptr),
              XQJSERVER_ERROR_parameter_invalid);

    uint16_t port = 0;
    const uint64_t server = create(port);
    int32_t value = 0;
    char* text = nullptr;
    uint64_t count = 0;
    double rate = 0;
    // The calls run while the array is being initialised, in the order written; the loop below
    // only compares the codes they returned. The label tells which call gave a wrong code.
    const struct
    {
        const char* what;
        uint32_t code;
    } cases[] = {
        {"server property outside the table", xqjserver_getVirtualServerVariableAsInt(server, 500, &value)},
        {"negative server property", xqjserver_getVirtualServerVariableAsString(server, -1, &text)},
        {"null out int", xqjserver_getVirtualServerVariableAsInt(server, kServerPort, nullptr)},
        {"null out text", xqjserver_getVirtualServerKeyPair(server, nullptr)},
        {"channel property outside the table", xqjserver_getChannelVariableAsInt(server, 1, 500, &value)},
        {"staged channel property outside the table", xqjserver_setChannelVariableAsInt(server, 0, 500, 1)},
        {"staged server property outside the table",
         xqjserver_setVirtualServerVariableAsInt(server, 9999, 1)},
        {"negative staged property", xqjserver_setVirtualServerVariableAsString(server, -5, "x")},
        {"null staged text", xqjserver_setVirtualServerVariableAsString(server, kServerName, nullptr)},
        {"null client list of a move", xqjserver_clientMove(server, 1, nullptr)},
        {"null channel list", xqjserver_getChannelList(server, nullptr)},
        {"statistics property 12", xqjserver_getVirtualServerConnectionVariableAsUInt64(server, 12, &count)},
        {"statistics property 12 as double",
         xqjserver_getVirtualServerConnectionVariableAsDouble(server, 12, &rate)},
        {"null statistics out", xqjserver_getVirtualServerConnectionVariableAsUInt64(server, 11, nullptr)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.code, XQJSERVER_ERROR_parameter_invalid) << c.what;
    // Two of the calls above were handed this pointer and failed. It must still be null: a failed
    // text call leaves the caller nothing to free.
    EXPECT_EQ(text, nullptr);
}

TEST_F(VirtualServerExports, UnknownServerChannelAndClient)
{
    uint16_t port = 0;
    const uint64_t server = create(port);
    uint64_t channel = 0;
    uint16_t* clients = nullptr;
    int32_t value = 0;
    // Client lists passed to the library end with a 0, like those it returns. This one names
    // client 5, who is not on the server.
    const uint16_t five[] = {5, 0};
    EXPECT_EQ(xqjserver_getClientList(server + 1, &clients), XQJSERVER_ERROR_server_invalid_id);
    EXPECT_EQ(xqjserver_flushVirtualServerVariable(server + 1), XQJSERVER_ERROR_server_invalid_id);
    EXPECT_EQ(xqjserver_getChannelOfClient(server, 5, &channel), XQJSERVER_ERROR_client_invalid_id);
    EXPECT_EQ(xqjserver_getChannelOfClient(server, 0x10005, &channel), XQJSERVER_ERROR_client_invalid_id)
        << "a client id beyond 16 bits does not alias client 5";
    EXPECT_EQ(xqjserver_getClientVariableAsInt(server, 5, 0, &value), XQJSERVER_ERROR_client_invalid_id);
    EXPECT_EQ(xqjserver_getChannelVariableAsInt(server, 77, kChannelCodec, &value),
              XQJSERVER_ERROR_channel_invalid_id);
    EXPECT_EQ(xqjserver_getParentChannelOfChannel(server, 77, &channel), XQJSERVER_ERROR_channel_invalid_id);
    EXPECT_EQ(xqjserver_getChannelClientList(server, 77, &clients), XQJSERVER_ERROR_channel_invalid_id);
    // Both the channel and the client are unknown here; the answer names the channel, so the
    // target is checked before the clients.
    EXPECT_EQ(xqjserver_clientMove(server, 77, five), XQJSERVER_ERROR_channel_invalid_id);
}

TEST_F(VirtualServerExports, ChannelTreeAndClientListsOfAnEmptyServer)
{
    uint16_t port = 0;
    const uint64_t server = create(port);
    uint64_t* channels = nullptr;
    ASSERT_EQ(xqjserver_getChannelList(server, &channels), XQJSERVER_ERROR_ok);
    const std::vector<uint64_t> ids = takeIds(channels);
    ASSERT_EQ(ids, (std::vector<uint64_t>{1})) << "the default channel";

    // A channel at the top of the tree has parent 0. Starting from 99 makes sure that the 0 was
    // written by the call.
    uint64_t parent = 99;
    ASSERT_EQ(xqjserver_getParentChannelOfChannel(server, 1, &parent), XQJSERVER_ERROR_ok);
    EXPECT_EQ(parent, 0u);
    uint16_t* clients = nullptr;
    ASSERT_EQ(xqjserver_getChannelClientList(server, 1, &clients), XQJSERVER_ERROR_ok);
    // The array is read directly because takeIds treats null as empty. An empty list must still be
    // a real allocation holding its terminator, and this check also guards the read that follows.
    ASSERT_NE(clients, nullptr);
    EXPECT_EQ(clients[0], 0) << "only the terminating 0";
    xqjserver_freeMemory(clients);
    ASSERT_EQ(xqjserver_getClientList(server, &clients), XQJSERVER_ERROR_ok);
    ASSERT_NE(clients, nullptr);
    EXPECT_EQ(clients[0], 0);
    xqjserver_freeMemory(clients);

    char* name = nullptr;
    ASSERT_EQ(xqjserver_getChannelVariableAsString(server, 1, kChannelName, &name), XQJSERVER_ERROR_ok);
    EXPECT_FALSE(takeText(name).empty());
    // Starts below the accepted range, so the check for at least 0 passes only if the call stored
    // a value.
    int32_t value = -1;
    ASSERT_EQ(xqjserver_getChannelVariableAsInt(server, 1, kChannelCodec, &value), XQJSERVER_ERROR_ok);
    EXPECT_GE(value, 0);
    // A text that is no number does not convert.
    EXPECT_EQ(xqjserver_getVirtualServerVariableAsInt(server, kServerKeyPair, &value),
              XQJSERVER_ERROR_parameter_convert);
}

TEST_F(VirtualServerExports, StagingOneChannelAndOneClientAtATime)
{
    uint16_t port = 0;
    const uint64_t server = create(port);
    // Channel 0 stands for a channel that is yet to be created. Setters only collect values until
    // a flush, and the codec set next joins the name in the same staged set. While that set is
    // open, channel 1 is refused although it exists.
    EXPECT_EQ(xqjserver_setChannelVariableAsString(server, 0, kChannelName, "Room"), XQJSERVER_ERROR_ok);
    EXPECT_EQ(xqjserver_setChannelVariableAsInt(server, 0, kChannelCodec, 2), XQJSERVER_ERROR_ok);
    EXPECT_EQ(xqjserver_setChannelVariableAsString(server, 1, kChannelName, "Other"),
              XQJSERVER_ERROR_channel_invalid_id);
    EXPECT_EQ(xqjserver_flushChannelVariable(server, 1), XQJSERVER_ERROR_channel_invalid_id)
        << "nothing is staged for channel 1";

    // Staging does not ask whether the client is there: nobody is logged in, yet client 5 is
    // accepted. It then holds the single client slot, which is why client 6 is refused for both
    // set and flush.
    EXPECT_EQ(xqjserver_setClientVariableAsInt(server, 5, 0, 1), XQJSERVER_ERROR_ok);
    EXPECT_EQ(xqjserver_setClientVariableAsInt(server, 6, 0, 1), XQJSERVER_ERROR_client_invalid_id);
    EXPECT_EQ(xqjserver_flushClientVariable(server, 6), XQJSERVER_ERROR_client_invalid_id);

    // Nothing staged for the server: its flush has nothing to apply.
    EXPECT_EQ(xqjserver_flushVirtualServerVariable(server), XQJSERVER_ERROR_parameter_invalid_count);
    // The server's values are staged apart from the others: the channel and client values still
    // pending neither gave the flush above anything to apply nor stand in the way here.
    EXPECT_EQ(xqjserver_setVirtualServerVariableAsString(server, kServerWelcomeMessage, "hi"),
              XQJSERVER_ERROR_ok);
}

// A command budget that never drains refuses every client's every command after its first
// burst: no flush sets one. A block of 0 turns the budget off.
TEST_F(VirtualServerExports, CommandBudgetThatNeverDrainsIsRefused)
{
    uint16_t port = 0;
    const uint64_t server = create(port);
    struct Case
    {
        int32_t property;
        int32_t value;
        uint32_t expected;
        // The value read after the flush. When the flush is refused, this is the value from before
        // it.
        int32_t readBack;
    };
    // The rows share one server, so their order matters. The first four show the untouched
    // defaults, 5 and 150; the last expects 0 because the row before it set 0. Zero is refused for
    // the tick reduce but accepted for the block.
    const Case cases[] = {
        {kServerAntifloodTickReduce, -1, XQJSERVER_ERROR_parameter_invalid_size, 5},
        {kServerAntifloodTickReduce, 0, XQJSERVER_ERROR_parameter_invalid_size, 5},
        {kServerAntifloodTickReduce, INT32_MIN, XQJSERVER_ERROR_parameter_invalid_size, 5},
        {kServerAntifloodCommandBlock, -5, XQJSERVER_ERROR_parameter_invalid_size, 150},
        {kServerAntifloodTickReduce, 1, XQJSERVER_ERROR_ok, 1},
        {kServerAntifloodCommandBlock, 0, XQJSERVER_ERROR_ok, 0},
        {kServerAntifloodCommandBlock, -1, XQJSERVER_ERROR_parameter_invalid_size, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.property) + "=" + std::to_string(c.value));
        // Staging accepts any number; the range is checked at the flush. A refused flush also
        // drops what was staged: the tick reduce of 1 is accepted right after a block of -5 was
        // refused, which a leftover -5 would prevent.
        ASSERT_EQ(xqjserver_setVirtualServerVariableAsInt(server, c.property, c.value), XQJSERVER_ERROR_ok);
        EXPECT_EQ(xqjserver_flushVirtualServerVariable(server), c.expected);
        int32_t value = 0;
        ASSERT_EQ(xqjserver_getVirtualServerVariableAsInt(server, c.property, &value), XQJSERVER_ERROR_ok);
        EXPECT_EQ(value, c.readBack);
    }
}

TEST_F(VirtualServerExports, ALoggedInClientInTheListsAndItsWhisperList)
{
    uint16_t port = 0;
    const uint64_t server = create(port);
    xqjtest::VoiceClient client(port);
    ASSERT_TRUE(client.connect());
    // The server assigns this id during the login, so it is read after connect has succeeded.
    const uint16_t id = client.clientID();

    uint16_t* clients = nullptr;
    ASSERT_EQ(xqjserver_getClientList(server, &clients), XQJSERVER_ERROR_ok);
    EXPECT_EQ(takeIds(clients), std::vector<uint16_t>{id});
    uint64_t channel = 0;
    ASSERT_EQ(xqjserver_getChannelOfClient(server, id, &channel), XQJSERVER_ERROR_ok);
    EXPECT_EQ(channel, 1u) << "the default channel";
    ASSERT_EQ(xqjserver_getChannelClientList(server, 1, &clients), XQJSERVER_ERROR_ok);
    EXPECT_EQ(takeIds(clients), std::vector<uint16_t>{id});
    char* text = nullptr;
    ASSERT_EQ(xqjserver_getClientVariableAsString(server, id, kClientNickname, &text), XQJSERVER_ERROR_ok);
    EXPECT_EQ(takeText(text), "tester");

    // 255 ids of each kind are a list; 256 of either are refused before anything changes.
    std::vector<uint64_t> channels(255, 1);
    // The terminator is not counted. Repeated ids are: 255 copies of channel 1 are announced as
    // cidc=255, not folded into one.
    channels.push_back(0);
    std::vector<uint16_t> targets(255, id);
    targets.push_back(0);
    EXPECT_EQ(xqjserver_setClientWhisperList(server, id, channels.data(), targets.data()),
              XQJSERVER_ERROR_ok);
    const auto list = client.waitForText("setwhisperlist");
    ASSERT_TRUE(list.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the ids after the counts are not compared.
    EXPECT_EQ(list->rfind("setwhisperlist cidc=255 clidc=255 ", 0), 0u) << *list;

    // Inserted at the front so that the 0 stays last: now 256 ids and the terminator.
    channels.insert(channels.begin(), 1);
    EXPECT_EQ(xqjserver_setClientWhisperList(server, id, channels.data(), nullptr),
              XQJSERVER_ERROR_parameter_invalid_size);
    targets.insert(targets.begin(), id);
    EXPECT_EQ(xqjserver_setClientWhisperList(server, id, nullptr, targets.data()),
              XQJSERVER_ERROR_parameter_invalid_size);
    EXPECT_EQ(xqjserver_setClientWhisperList(server, id, nullptr, nullptr), XQJSERVER_ERROR_ok) << "cleared";
    // One text for the list of 255 and one for clearing it. A count of 2 also shows that the two
    // refused calls sent the client nothing.
    ASSERT_TRUE(eventually([&] { return client.countTexts("setwhisperlist") == 2; }));
    EXPECT_EQ(client.texts().back().rfind("setwhisperlist cidc=0 clidc=0", 0), 0u) << client.texts().back();
    // Stopped while the client still acknowledges its leave notice: the stop need not wait it out.
    EXPECT_EQ(xqjserver_stopVirtualServer(server), XQJSERVER_ERROR_ok);
}

TEST_F(VirtualServerExports, HostMovesAClientAndForceDeletesItsChannel)
{
    uint16_t port = 0;
    const uint64_t server = create(port);
    xqjtest::VoiceClient client(port);
    ASSERT_TRUE(client.connect());
    const uint16_t id = client.clientID();

    ASSERT_EQ(xqjserver_setChannelVariableAsString(server, 0, kChannelName, "Room"), XQJSERVER_ERROR_ok);
    ASSERT_EQ(xqjserver_setChannelVariableAsInt(server, 0, kChannelSemiPermanent, 1), XQJSERVER_ERROR_ok);
    uint64_t room = 0;
    // Creates the channel from the values staged under 0, as a child of channel 1, and reports its
    // new id in room.
    ASSERT_EQ(xqjserver_flushChannelCreation(server, 1, &room), XQJSERVER_ERROR_ok);
    ASSERT_NE(room, 0u);
    uint64_t parent = 0;
    ASSERT_EQ(xqjserver_getParentChannelOfChannel(server, room, &parent), XQJSERVER_ERROR_ok);
    EXPECT_EQ(parent, 1u);
    ASSERT_TRUE(client.waitForText("notifychannelcreated").has_value());

    // A list holding just its terminator moves nobody and gets the same code as a null list.
    const uint16_t nobody[] = {0};
    EXPECT_EQ(xqjserver_clientMove(server, room, nobody), XQJSERVER_ERROR_parameter_invalid);
    const uint16_t moved[] = {id, 0};
    ASSERT_EQ(xqjserver_clientMove(server, room, moved), XQJSERVER_ERROR_ok);
    uint64_t channel = 0;
    // The move is in effect for the host as soon as the call returns. The client's notice travels
    // over the network, so that one is waited for.
    ASSERT_EQ(xqjserver_getChannelOfClient(server, id, &channel), XQJSERVER_ERROR_ok);
    EXPECT_EQ(channel, room);
    const auto move = client.waitForText("notifyclientmoved");
    ASSERT_TRUE(move.has_value());
    EXPECT_NE(move->find(" ctid=" + std::to_string(room)), std::string::npos) << *move;
    EXPECT_NE(move->find(" invokerid=0 invokername=Server"), std::string::npos) << *move;

    // The last argument forces the deletion. With 0 a channel that has a client in it is kept;
    // with 1 the client is moved out first and the channel is then removed.
    EXPECT_EQ(xqjserver_channelDelete(server, room, 0), XQJSERVER_ERROR_channel_not_empty);
    ASSERT_EQ(xqjserver_channelDelete(server, room, 1), XQJSERVER_ERROR_ok);
    ASSERT_EQ(xqjserver_getChannelOfClient(server, id, &channel), XQJSERVER_ERROR_ok);
    EXPECT_EQ(channel, 1u) << "the client lands in the default channel";
    ASSERT_TRUE(client.waitForText("notifychanneldeleted").has_value());
    // The first of these notices came from the host's move, the second from the forced deletion.
    // Counting is needed because a plain wait could be met by the first.
    ASSERT_TRUE(eventually([&] { return client.countTexts("notifyclientmoved") == 2; }));
    uint64_t* channels = nullptr;
    ASSERT_EQ(xqjserver_getChannelList(server, &channels), XQJSERVER_ERROR_ok);
    EXPECT_EQ(takeIds(channels), std::vector<uint64_t>{1});
    EXPECT_EQ(xqjserver_stopVirtualServer(server), XQJSERVER_ERROR_ok);
}

TEST_F(VirtualServerExports, NullKeyPairMakesOneThatARecreationKeeps)
{
    uint16_t port = 0;
    const uint64_t first = create(port, nullptr);
    char* text = nullptr;
    ASSERT_EQ(xqjserver_getVirtualServerKeyPair(first, &text), XQJSERVER_ERROR_ok);
    const std::string keyPair = takeText(text);
    ASSERT_FALSE(keyPair.empty());
    ASSERT_EQ(xqjserver_getVirtualServerVariableAsString(first, kServerKeyPair, &text), XQJSERVER_ERROR_ok);
    EXPECT_EQ(takeText(text), keyPair);
    std::string firstKey;
    {
        // The inner scope ends this client before the server is created again; only the key it saw
        // is carried out of it.
        xqjtest::VoiceClient client(port);
        ASSERT_TRUE(client.connect());
        firstKey = client.serverPublicKey();
        ASSERT_EQ(xqjserver_stopVirtualServer(first), XQJSERVER_ERROR_ok);
    }

    // create() picks a port anew and stores it in port, so the clients below must use the updated
    // value. Neither port nor server id has to match the first server: the identity comes from the
    // key pair alone.
    const uint64_t again = create(port, keyPair.c_str());
    uint16_t otherPort = 0;
    ASSERT_EQ(xqjserver_getVirtualServerKeyPair(again, &text), XQJSERVER_ERROR_ok);
    EXPECT_EQ(takeText(text), keyPair);
    const uint64_t fresh = create(otherPort, "");
    ASSERT_EQ(xqjserver_getVirtualServerKeyPair(fresh, &text), XQJSERVER_ERROR_ok);
    EXPECT_NE(takeText(text), keyPair) << "an empty key pair makes a new one";

    // What a client sees of the identity: the same public key from the recreated server.
    xqjtest::VoiceClient toRecreated(port);
    ASSERT_TRUE(toRecreated.connect());
    xqjtest::VoiceClient toFresh(otherPort);
    ASSERT_TRUE(toFresh.connect());
    // Without this check two empty keys would pass the comparison below.
    EXPECT_FALSE(toRecreated.serverPublicKey().empty());
    EXPECT_EQ(toRecreated.serverPublicKey(), firstKey);
    EXPECT_NE(toFresh.serverPublicKey(), firstKey);
    EXPECT_EQ(xqjserver_stopVirtualServer(again), XQJSERVER_ERROR_ok);
    EXPECT_EQ(xqjserver_stopVirtualServer(fresh), XQJSERVER_ERROR_ok);
}

// Packet hooks as the header has a host write them: each copies the datagram into a buffer of the
// host's own, one per thread, and points there. The library sends or copies from that buffer and
// never frees it (a free of it would end the test under the address sanitizer).
struct HostHooks
{
    // The hooks are plain functions without an object to hold state, so the counters are static,
    // and atomic because the library may call the hooks from threads of its own. Nothing resets
    // them between tests.
    static inline std::atomic<int> decrypted{0};
    static inline std::atomic<int> encrypted{0};

    static void moveToHostBuffer(char** data, const uint32_t* size)
    {
        // Both hooks use this one buffer per thread, so its content lasts until the next hook call
        // on the same thread. The library has to be finished with a packet by then.
        thread_local char buffer[1024];
        // A datagram over 1024 bytes is left where it is, with the pointer unchanged, and the
        // library goes on with its own buffer.
        if (*size > sizeof buffer)
            return;
        std::memcpy(buffer, *data, *size);
        std::memset(*data, 0, *size); // the library must read the host's copy
        *data = buffer;
    }
    // The bytes are moved but not altered, so a test client that knows nothing of the hooks can
    // still talk to the server.
    static void decrypt(char** data, uint32_t* size)
    {
        ++decrypted;
        moveToHostBuffer(data, size);
    }
    static void encrypt(char** data, uint32_t* size)
    {
        ++encrypted;
        moveToHostBuffer(data, size);
    }
};

class VirtualServerExportsWithHooks : public VirtualServerExports
{
protected:
    // Replaces the base SetUp and does not call it, since that would start the library without
    // hooks. TearDown is inherited.
    void SetUp() override
    {
        ServerLibFunctions functions{};
        functions.onCustomPacketDecryptEvent = &HostHooks::decrypt;
        functions.onCustomPacketEncryptEvent = &HostHooks::encrypt;
        ASSERT_EQ(xqjserver_initServerLib(&functions, LogType_NONE, nullptr), XQJSERVER_ERROR_ok);
    }
};

TEST_F(VirtualServerExportsWithHooks, ALoginPassesThroughTheHostsHooks)
{
    uint16_t port = 0;
    const uint64_t server = create(port);
    xqjtest::VoiceClient client(port);
    ASSERT_TRUE(client.login());
    // A lower bound, because the exact number of datagrams in a login is not what is being tested.
    EXPECT_GE(HostHooks::decrypted.load(), 2);
    EXPECT_GE(HostHooks::encrypted.load(), 2);
    EXPECT_EQ(xqjserver_stopVirtualServer(server), XQJSERVER_ERROR_ok);
}

TEST_F(VirtualServerExports, StatisticsGrowWithAPeersTraffic)
{
    uint16_t port = 0;
    const uint64_t server = create(port);
    uint64_t packets = 0;
    ASSERT_EQ(xqjserver_getVirtualServerConnectionVariableAsUInt64(server, kPacketsReceived, &packets),
              XQJSERVER_ERROR_ok);
    EXPECT_EQ(packets, 0u);

    // Datagrams that are no packet of ours are counted as received, and the server answers none
    // of them: the rates of what was sent stay 0 while those of what was received rise.
    xqjtest::VoiceClient client(port);
    for (int i = 0; i < 4; ++i)
        client.sendRaw(xqjtest::Bytes(300, 0xEE));
    const auto read = [&](int32_t property)
    {
        // Starts with all bits set, so a call that stored nothing cannot pass for one of the zeros
        // expected below.
        uint64_t value = ~uint64_t{0};
        EXPECT_EQ(xqjserver_getVirtualServerConnectionVariableAsUInt64(server, property, &value),
                  XQJSERVER_ERROR_ok);
        return value;
    };
    // Four datagrams of 300 bytes plus 28 of headers each make 1312 bytes. The wait also covers a
    // received rate above 0: once the rates have been worked out with this traffic in them, a sent
    // rate of 0 means something.
    ASSERT_TRUE(eventually(
        [&] { return read(kBytesReceived) == 4u * (300 + 28) && read(kBandwidthReceivedLastMinute) > 0; }));
    EXPECT_EQ(read(kBytesSent), 0u);
    EXPECT_EQ(read(kBandwidthSentLastSecond), 0u);
    EXPECT_EQ(read(kBandwidthSentLastMinute), 0u);

    // A real opening message this time, so the received total must rise above 1312.
    client.sendClientInitIv();
    uint64_t bytes = 0;
    ASSERT_TRUE(eventually(
        [&]
        {
            return xqjserver_getVirtualServerConnectionVariableAsUInt64(server, kBytesReceived, &bytes) ==
                       0 &&
                   bytes > 4u * (300 + 28);
        }));
    ASSERT_EQ(xqjserver_getVirtualServerConnectionVariableAsUInt64(server, kPacketsReceived, &packets),
              XQJSERVER_ERROR_ok);
    EXPECT_GT(packets, 0u);
    // bytes was read before packets, so packets may already include later datagrams. The 1200
    // bytes of payload sent earlier leave room for about 42 more headers before the comparison
    // could fail.
    EXPECT_GE(bytes, packets * 28) << "each datagram counts its 28 bytes of IP and UDP headers";
    double asDouble = -1;
    ASSERT_EQ(xqjserver_getVirtualServerConnectionVariableAsDouble(server, kPacketsReceived, &asDouble),
              XQJSERVER_ERROR_ok);
    EXPECT_GE(asDouble, static_cast<double>(packets)) << "the same counter, read later";
}

} // namespace
