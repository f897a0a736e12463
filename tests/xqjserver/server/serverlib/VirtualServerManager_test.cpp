/*
 * Drives the fixture's manager through real starts and stops and reads the outcome from several
 * sides: the error code, the look-ups by id, the registered state and the log counts. The later
 * tests keep a shared_ptr across stopServer, which separates the teardown done by the stop from
 * the destruction done by the last release. Two probe classes carry a function onto the timer
 * thread or a UDP worker and block the test until it has run, so results it writes by reference
 * can be read once run() returns.
 */
#include "ServerTestSupport.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/ThreadHelper.h"
#include "xqjserver/common/TimerThread.h"
#include "xqjserver/common/TransmissionReceiveBase.h"
#include "xqjserver/server/serverlib/VirtualServerState.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>

// The manager and the server-state registry: ids, the template, stopping, look-ups while a stop
// finishes, and where a server's teardown and destruction run.

namespace
{

using namespace xqj;
using namespace xqjtest;

class ManagerTest : public ServerFixture
{
};

// A constant clock, so that the creation time of a server can be compared with an exact value.
int64_t fixedUnixTime()
{
    return 1'700'000'000;
}

// Follows one counter through four starts: 1 succeeds, the invalid call draws no number, the bind
// failure uses up 2 and the next success gets 3, so the list ends as {1, 3}. The numbers hold only
// on a manager that has handed out no id before.
TEST_F(ManagerTest, IdsCountFromOneAndAFailedStartLeavesAGap)
{
    uint64_t first = 0;
    Variables properties;
    registerVirtualServerVariables(properties);
    ASSERT_EQ(manager->addServer(first, properties, "127.0.0.1", 0, "", 0), ERROR_ok);
    EXPECT_EQ(first, 1u);

    // Refused by validation: no id is used.
    Variables invalid;
    registerVirtualServerVariables(invalid);
    invalid.setAsUInt(VIRTUALSERVER_HOSTBANNER_GFX_INTERVAL, 30);
    // 77 is a marker: finding it unchanged after the call shows that a refused start leaves the
    // caller's variable alone.
    uint64_t refused = 77;
    EXPECT_EQ(manager->addServer(refused, invalid, "127.0.0.1", 0, "", 0), ERROR_parameter_invalid_size);
    EXPECT_EQ(refused, 77u);

    // Refused by the bind: the id is spent.
    const uint16_t taken = portOf(first);
    uint64_t failed = 0;
    EXPECT_EQ(manager->addServer(failed, properties, "127.0.0.1", taken, "", 0),
              ERROR_unable_to_bind_network_port);
    // The id is written although no server exists, so a caller has to go by the error code and not
    // by a non-zero id.
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(manager->getServer(failed), nullptr);
    EXPECT_EQ(getVirtualServerState(failed), VirtualServerState_None);
    EXPECT_EQ(logs.count("addServer() failed to start VirtualServer, error: unable to bind network port"),
              1u);

    uint64_t third = 0;
    ASSERT_EQ(manager->addServer(third, properties, "127.0.0.1", 0, "", 0), ERROR_ok);
    EXPECT_EQ(third, 3u);
    EXPECT_EQ(logs.count("addServer() VirtualServer(3) started"), 1u);
    std::set<uint64_t> ids;
    manager->getServerList(ids);
    EXPECT_EQ(ids, (std::set<uint64_t>{1, 3}));
}

TEST_F(ManagerTest, NewServersTakeTheTemplateUnlessToldOtherwise)
{
    // Set before the first server is made, because addServer stamps the creation time. The
    // destructor takes the clock out again even when an ASSERT leaves the test early, so later
    // tests don't run on the fixed time.
    struct FixedClock
    {
        FixedClock() { setUnixTimeSource(&fixedUnixTime); }
        ~FixedClock() { setUnixTimeSource(nullptr); }
    } clock;
    struct Case
    {
        const char* name;
        std::function<void(Variables&)> set;
        uint32_t maxClientsArgument;
        std::string welcome;
        uint32_t maxClients;
    };
    // An argument of 0 means that no limit was passed. So the first case keeps the registered 32,
    // the second keeps its own 10, and in the third the argument 64 overrides the property 10.
    const std::vector<Case> cases = {
        {"template", [](Variables&) {}, 0, "Halvox SDK Server", 32},
        {"own welcome and limit",
         [](Variables& v)
         {
             (void)v.setAsString(VIRTUALSERVER_WELCOMEMESSAGE, "hello");
             v.setAsUInt(VIRTUALSERVER_MAXCLIENTS, 10);
         },
         0, "hello", 10},
        {"argument wins", [](Variables& v) { v.setAsUInt(VIRTUALSERVER_MAXCLIENTS, 10); }, 64,
         "Halvox SDK Server", 64},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Variables properties;
        registerVirtualServerVariables(properties);
        c.set(properties);
        uint64_t id = 0;
        ASSERT_EQ(manager->addServer(id, properties, "127.0.0.1", 0, "", c.maxClientsArgument), ERROR_ok);
        const auto server = manager->getServer(id);
        // The server is running, so its properties are read under its lock. The shared_ptr is
        // declared before the guard and therefore outlives it: the lock is released before this
        // reference goes.
        std::lock_guard lock(server->getServerLock());
        const Variables& p = server->getProperties();
        EXPECT_EQ(p.getAsString(VIRTUALSERVER_WELCOMEMESSAGE), c.welcome);
        EXPECT_EQ(p.getAsUInt(VIRTUALSERVER_MAXCLIENTS), c.maxClients);
        // The property keeps the port that was asked for, 0, and not the one the system picked;
        // portOf gives the real one.
        EXPECT_EQ(p.getAsInt(VIRTUALSERVER_PORT), 0) << "the port argument";
        EXPECT_EQ(p.getAsUInt64(VIRTUALSERVER_CREATED), 1'700'000'000u);
        EXPECT_EQ(p.getAsUInt64(VIRTUALSERVER_ID), id);
        EXPECT_FALSE(p.getAsString(VIRTUALSERVER_VERSION).empty());
        EXPECT_FALSE(p.getAsString(VIRTUALSERVER_PLATFORM).empty());
    }
}

// With no outside reference the stop also destroys the server, so the state goes straight to None
// and the log line is there at once. The second stop finds no such id and must not log again.
TEST_F(ManagerTest, StopTwiceAndTheRegistry)
{
    const uint64_t id = addServer();
    EXPECT_EQ(getVirtualServerState(id), VirtualServerState_Running);
    // Asked with the same arguments before and after the stop, so the change from true to false
    // comes from the stop alone.
    EXPECT_TRUE(manager->getServerParser().acceptsConnection({}, 1, id));

    EXPECT_EQ(manager->stopServer(id), ERROR_ok);
    EXPECT_EQ(manager->stopServer(id), ERROR_server_is_not_running);
    EXPECT_EQ(manager->getServer(id), nullptr);
    EXPECT_EQ(getVirtualServerState(id), VirtualServerState_None) << "nobody else held it";
    EXPECT_FALSE(manager->getServerParser().acceptsConnection({}, 1, id));
    EXPECT_EQ(logs.count("stopped"), 1u);
}

// A holder that keeps a stopped server: stopServer returns once the teardown is done, the server
// is gone from look-ups and lists but still shutting down, and its destructor runs when the
// holder lets go, on the holder's thread.
TEST_F(ManagerTest, StopReturnsWhileAHolderKeepsTheServer)
{
    const uint64_t id = addServer();
    const uint64_t other = addServer();
    const uint16_t port = portOf(id);
    // Has to be taken before the stop, since getServer gives null afterwards.
    auto held = manager->getServer(id);

    ASSERT_EQ(manager->stopServer(id), ERROR_ok);
    EXPECT_EQ(held->getPacketHandler(), nullptr) << "torn down on the stopping thread";
    EXPECT_EQ(manager->getServer(id), nullptr);
    std::set<uint64_t> ids;
    manager->getServerList(ids);
    EXPECT_EQ(ids, std::set<uint64_t>{other});
    // The state belongs to the life of the object, not to the manager's list: it stays
    // ShuttingDown while held exists, and the "stopped" line is not written until the destructor
    // runs.
    EXPECT_EQ(getVirtualServerState(id), VirtualServerState_ShuttingDown);
    EXPECT_EQ(logs.count("stopped"), 0u);
    // The socket is closed: its port can be bound again.
    uint64_t again = 0;
    Variables properties;
    registerVirtualServerVariables(properties);
    EXPECT_EQ(manager->addServer(again, properties, "127.0.0.1", port, "", 0), ERROR_ok);

    // Drops the last reference, so the destructor runs inside this call and the next two checks
    // need no waiting.
    held.reset();
    EXPECT_EQ(getVirtualServerState(id), VirtualServerState_None);
    EXPECT_EQ(logs.count("stopped"), 1u);
}

// Does nothing with the voice; it is there to give the callback table a non-null entry.
void ignoreVoice(uint64_t, uint16_t, const int16_t*, uint32_t, uint32_t) {}

// The decode manager exists when the host's table has onVoiceDataEvent set. The fixture's table
// leaves it out, so a second manager with the callback is built on the same UDP server for
// comparison.
TEST_F(ManagerTest, VoiceOutputOnlyForAHostThatWantsDecodedVoice)
{
    EXPECT_EQ(manager->getDecodeManager(), nullptr);
    const uint64_t plain = addServer();
    EXPECT_EQ(manager->getServer(plain)->getDecodeManager(), nullptr);
    ASSERT_EQ(manager->stopServer(plain), ERROR_ok);

    ServerLibFunctions withVoice{};
    withVoice.onVoiceDataEvent = &ignoreVoice;
    ErrorCode error = 1;
    VirtualServerManager listening(&udp, withVoice, error);
    ASSERT_EQ(error, ERROR_ok);
    ASSERT_NE(listening.getDecodeManager(), nullptr);
    uint64_t id = 0;
    Variables properties;
    registerVirtualServerVariables(properties);
    ASSERT_EQ(listening.addServer(id, properties, "127.0.0.1", 0, "", 0), ERROR_ok);
    // The same pointer on both sides: the server uses its manager's decode manager and makes none
    // of its own.
    EXPECT_EQ(listening.getServer(id)->getDecodeManager(), listening.getDecodeManager());
}

// Runs a function once on the library's timer thread.
class TimerThreadProbe : public PeriodicTimedTimer
{
public:
    explicit TimerThreadProbe(std::function<void()> work)
        : PeriodicTimedTimer(0, "probe"), m_Work(std::move(work))
    {
    }
    // Taken off the timer here, while the lock, the condition and the function still exist for an
    // event to use.
    ~TimerThreadProbe() override { removeTimerEvent(); }
    void run()
    {
        // The event may fire before the lock below is taken. That loses nothing, because the wait
        // tests m_Ran first and returns at once if the work is already done.
        setActive(true);
        std::unique_lock lock(m_Lock);
        ASSERT_TRUE(m_Done.wait_for(lock, 10s, [this] { return m_Ran; }));
    }

protected:
    void onTimerEvent(uint64_t) override
    {
        // Held while the work runs, so run() can't return halfway through it and sees what the
        // work wrote. The work must not call run() on its own probe.
        std::lock_guard lock(m_Lock);
        // The timer is periodic, so later events have to be turned away or the work would run
        // again.
        if (m_Ran)
            return;
        m_Work();
        m_Ran = true;
        m_Done.notify_all();
    }

private:
    std::function<void()> m_Work;
    std::mutex m_Lock;
    std::condition_variable m_Done;
    bool m_Ran = false;
};

// Runs a function once on a UDP worker: a receiver on its own socket of the library's UDP
// server, woken by one datagram.
class WorkerThreadProbe : public TransmissionReceiveBase
{
public:
    WorkerThreadProbe(UDPServer& udp, std::function<void()> work)
        : TransmissionReceiveBase(true, false), m_Udp(udp), m_Work(std::move(work))
    {
        // Done in the body, once the members are built, because a worker may call receivePacket as
        // soon as the socket is added. Port 0 lets the system choose, and the real port is then
        // looked up for run().
        m_Port = udp.getLocalPort(udp.addSocket(this, "127.0.0.1", 0, false));
    }
    // Detached before the members go, since receivePacket uses them.
    ~WorkerThreadProbe() override { m_Udp.removeReceiver(this); }
    void run()
    {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(m_Port);
        std::unique_lock lock(m_Lock);
        // A datagram can be lost, so it is sent up to 50 times with 200 ms between, about 10 s in
        // all. The lock is held except inside wait_for, which makes reading m_Ran in the loop
        // condition sound.
        for (int i = 0; i < 50 && !m_Ran; ++i)
        {
            (void)::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            m_Done.wait_for(lock, 200ms, [this] { return m_Ran; });
        }
        ::close(s);
        ASSERT_TRUE(m_Ran);
    }
    void receivePacket(std::unique_ptr<IncomingPacket>) override
    {
        // Runs on a UDP worker. The packet's content is ignored, and a repeated datagram finds
        // m_Ran set and does nothing.
        std::lock_guard lock(m_Lock);
        if (m_Ran)
            return;
        m_Work();
        m_Ran = true;
        m_Done.notify_all();
    }
    void removeClient(uint16_t) override {}
    void sendPacket(std::unique_ptr<OutgoingPacket>) override {}

private:
    // Used again by the destructor, so the UDP server must outlive the probe.
    UDPServer& m_Udp;
    std::function<void()> m_Work;
    uint16_t m_Port = 0;
    std::mutex m_Lock;
    std::condition_variable m_Done;
    bool m_Ran = false;
};

// The same stop is tried from both kinds of library thread and then from the test thread. The
// refusals must leave the server untouched, which the final successful stop confirms.
TEST_F(ManagerTest, StopFromALibraryThreadIsRefused)
{
    const uint64_t id = addServer();
    ErrorCode onTimer = 0;
    ErrorCode onWorker = 0;
    TimerThreadProbe timer([&] { onTimer = manager->stopServer(id); });
    timer.run();
    WorkerThreadProbe worker(udp, [&] { onWorker = manager->stopServer(id); });
    worker.run();
    EXPECT_EQ(onTimer, ERROR_currently_not_possible);
    EXPECT_EQ(onWorker, ERROR_currently_not_possible);
    EXPECT_NE(manager->getServer(id), nullptr) << "nothing was stopped";
    EXPECT_EQ(manager->stopServer(id), ERROR_ok);
}

// The last reference of a stopped server goes on the timer thread, then on a UDP worker: the
// destructor runs there without waiting, and the timer meanwhile keeps serving another server.
TEST_F(ManagerTest, LastReferenceOnALibraryThreadOnlyFrees)
{
    const uint64_t served = addServer();
    VoiceClient& client = login(served, "stays");
    ASSERT_NE(client.clientID(), 0);

    for (const bool onTimer : {true, false})
    {
        SCOPED_TRACE(onTimer ? "timer thread" : "UDP worker");
        const uint64_t id = addServer();
        VoiceClient& leaving = login(id, "leaves");
        std::shared_ptr<VirtualServer> held = manager->getServer(id);
        ASSERT_EQ(manager->stopServer(id), ERROR_ok);
        ASSERT_TRUE(leaving.waitForText("notifyclientleftview"));
        EXPECT_EQ(held->getPacketHandler(), nullptr);
        EXPECT_EQ(getVirtualServerState(id), VirtualServerState_ShuttingDown);

        // Shows that the release really ran on a library thread; without it the round could pass
        // having tested the wrong thread.
        bool onLibraryThread = false;
        const auto release = [&]
        {
            onLibraryThread = ThreadHelper::isLibraryThread();
            held.reset();
        };
        if (onTimer)
        {
            TimerThreadProbe probe(release);
            probe.run();
        }
        else
        {
            WorkerThreadProbe probe(udp, release);
            probe.run();
        }
        EXPECT_TRUE(onLibraryThread);
        EXPECT_EQ(getVirtualServerState(id), VirtualServerState_None) << "the destructor ran";

        // Counted after the destruction, so the pings waited for are new ones: from 5 the client
        // must reach 7. Asking for two allows for one that was already on its way.
        const uint32_t pings = client.pingsReceived();
        EXPECT_TRUE(client.waitForPings(pings + 2, 10s)) << "the other server's timer still runs";
    }
}

} // namespace
