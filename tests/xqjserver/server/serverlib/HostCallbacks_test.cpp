#include "tests/support/voiceaudio/VoiceAudio.h"
#include "tests/xqjserver/server/serverlib/HeldClock.h"
#include "tests/xqjserver/server/serverlib/ServerTestSupport.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/EndpointKey.h"
#include "xqjserver/common/SendQueuePolicy.h"
#include "xqjserver/server/serverlib/ServerLibPriv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Every callback the library makes into its host, with the library started as a host starts it:
// what the host sends from inside a callback is its own call, whatever command of a client raised
// the callback on that thread, and waits for its reader.

namespace
{

using namespace xqjtest;
using namespace std::chrono_literals;

enum class Call
{
    Connected,
    Disconnected,
    Moved,
    ChannelCreated,
    ChannelEdited,
    ChannelDeleted,
    ServerText,
    ChannelText,
    Log,
    StartTalking,
    VoiceData,
    PacketOut,
    PacketIn,
};

// What the host posts from a callback: private texts to a reader that reads nothing for now.
constexpr int kHostTexts = 30;
constexpr int kHostTextBytes = 1000;
constexpr uint64_t kHostBytes = kHostTexts * kHostTextBytes;
constexpr int kMaxPosts = 16;
// The log line the log case reacts to: the edit of the channel of this name, which the acting
// client makes.
constexpr const char* kLoggedChannel = "Made";

// The host: its callbacks are plain functions. The one armed posts to the reader each time it is
// called, up to kMaxPosts times (a packet hook is called for every datagram, on every thread),
// but not from inside its own posting, whose datagrams pass the packet hooks too.
struct Host
{
    static inline std::atomic<int> armed{-1};
    static inline std::atomic<int> posted{0};
    static inline std::atomic<xqj::VirtualServer*> server{nullptr};
    static inline std::atomic<uint16_t> reader{0};
    static inline std::atomic<int> texts{kHostTexts}; // of each post

    static void on(Call call)
    {
        thread_local bool posting = false;
        // Counted before the look at armed: once a case disarms and sees none inside, no call
        // of its callback can post any more.
        ++inside;
        if (armed.load() == static_cast<int>(call) && !posting && posted.load() < kMaxPosts)
        {
            posting = true;
            for (int i = 0; i < texts.load(); ++i)
                (void)server.load()->sendTextMessage(std::string(kHostTextBytes, 'h'), 1, reader.load(), 0);
            posting = false;
            ++posted;
        }
        --inside;
    }
    static void disarm()
    {
        armed = -1;
        while (inside.load() != 0)
            std::this_thread::yield();
    }
    static inline std::atomic<int> inside{0};
    static inline std::mutex gaveUpLock;
    static inline std::vector<std::string> gaveUp; // the log's give-up lines

    static std::vector<std::string> gaveUpLines()
    {
        std::lock_guard lock(gaveUpLock);
        return gaveUp;
    }

    static void connected(uint64_t, uint16_t, uint64_t, uint32_t*) { on(Call::Connected); }
    static void disconnected(uint64_t, uint16_t, uint64_t) { on(Call::Disconnected); }
    static void moved(uint64_t, uint16_t, uint64_t, uint64_t) { on(Call::Moved); }
    static void channelCreated(uint64_t, uint16_t, uint64_t) { on(Call::ChannelCreated); }
    static void channelEdited(uint64_t, uint16_t, uint64_t) { on(Call::ChannelEdited); }
    static void channelDeleted(uint64_t, uint16_t, uint64_t) { on(Call::ChannelDeleted); }
    static void serverText(uint64_t, uint16_t, const char*) { on(Call::ServerText); }
    static void channelText(uint64_t, uint16_t, uint64_t, const char*) { on(Call::ChannelText); }
    static void log(const char* message, int32_t, const char*, uint64_t, const char*, const char*)
    {
        if (std::strstr(message, "Gave up client ") != nullptr)
        {
            std::lock_guard lock(gaveUpLock);
            gaveUp.emplace_back(message);
        }
        if (std::strstr(message, kLoggedChannel) != nullptr && std::strstr(message, " edited by ") != nullptr)
            on(Call::Log);
    }
    static void startTalking(uint64_t, uint16_t) { on(Call::StartTalking); }
    static void stopTalking(uint64_t, uint16_t) {}
    static void voiceData(uint64_t, uint16_t, const int16_t*, uint32_t, uint32_t) { on(Call::VoiceData); }
    static void packetOut(char**, uint32_t*) { on(Call::PacketOut); }
    static void packetIn(char**, uint32_t*) { on(Call::PacketIn); }
};

class HostCallbacks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        xqj::initCryptoLibrary();
        ServerLibFunctions functions{};
        functions.onVoiceDataEvent = &Host::voiceData;
        functions.onClientStartTalkingEvent = &Host::startTalking;
        functions.onClientStopTalkingEvent = &Host::stopTalking;
        functions.onClientConnected = &Host::connected;
        functions.onClientDisconnected = &Host::disconnected;
        functions.onClientMoved = &Host::moved;
        functions.onChannelCreated = &Host::channelCreated;
        functions.onChannelEdited = &Host::channelEdited;
        functions.onChannelDeleted = &Host::channelDeleted;
        functions.onServerTextMessageEvent = &Host::serverText;
        functions.onChannelTextMessageEvent = &Host::channelText;
        functions.onUserLoggingMessageEvent = &Host::log;
        functions.onCustomPacketEncryptEvent = &Host::packetOut;
        functions.onCustomPacketDecryptEvent = &Host::packetIn;
        ASSERT_EQ(xqj::startServerLib(&functions, xqj::LogType_USERLOGGING, nullptr), xqj::ERROR_ok);
        xqj::VirtualServerManager& manager = xqj::getServerLibPriv()->getVirtualServerManager();
        xqj::Variables properties;
        xqj::registerVirtualServerVariables(properties);
        ASSERT_EQ(manager.addServer(m_ServerID, properties, "127.0.0.1", 0, "", 0), xqj::ERROR_ok);
        server = manager.getServer(m_ServerID);
        ASSERT_TRUE(server);
        Host::server = server.get();
        std::lock_guard lock(server->getServerLock());
        server->getProperties().setAsBool(xqj::VIRTUALSERVER_LOG_CHANNEL, true);
    }
    void TearDown() override
    {
        Host::disarm();
        Host::texts = kHostTexts;
        {
            std::lock_guard lock(Host::gaveUpLock);
            Host::gaveUp.clear();
        }
        // Every client takes the stop's closing command, which the stop waits for.
        for (const auto& client : m_Clients)
            client->setStopReading(false);
        server.reset();
        xqj::stopServerLib();
        m_Clients.clear();
        Host::server = nullptr;
    }

    // uncompressed: a client whose build takes no compressed commands, so that what waits for it
    // keeps its size.
    VoiceClient& join(const std::string& nickname, bool uncompressed = false)
    {
        VoiceClient::Options options;
        options.nickname = nickname;
        if (uncompressed)
            options.buildNumber = 14783;
        // Its socket holds a whole window of the server's, however long a loaded machine keeps its
        // thread from reading.
        options.receiveBufferBytes = 4 << 20;
        m_Clients.push_back(std::make_unique<VoiceClient>(server->getLocalPort(), options));
        EXPECT_TRUE(m_Clients.back()->login()) << nickname;
        return *m_Clients.back();
    }

    // The command with a return code; the answer's error id, or -1 when none came.
    int call(VoiceClient& client, const std::string& command)
    {
        const std::string code = "rc" + std::to_string(++m_ReturnCodes);
        const size_t from = client.texts().size();
        client.sendCommand(command + " return_code=" + code);
        int id = -1;
        eventually(
            [&]
            {
                const auto texts = client.texts();
                for (size_t i = from; i < texts.size(); ++i)
                    if (texts[i].rfind("error id=", 0) == 0 &&
                        texts[i].find("return_code=" + code) != std::string::npos)
                    {
                        id = std::stoi(texts[i].substr(9));
                        return true;
                    }
                return false;
            });
        return id;
    }

    std::shared_ptr<xqj::Connection> connectionOf(const VoiceClient& client)
    {
        return server->getPacketHandler()->getConnection(client.clientID(), {});
    }

    uint64_t hostChannel(const std::string& name)
    {
        EXPECT_EQ(server->setChannelVariableAsString(0, xqj::CHANNEL_NAME, name), xqj::ERROR_ok);
        uint64_t id = 0;
        EXPECT_EQ(server->flushChannelCreation(0, id), xqj::ERROR_ok) << name;
        EXPECT_EQ(server->setChannelVariableAsInt(id, xqj::CHANNEL_FLAG_SEMI_PERMANENT, 1), xqj::ERROR_ok);
        EXPECT_EQ(server->flushChannelVariable(id), xqj::ERROR_ok);
        return id;
    }

    uint64_t channelOf(const VoiceClient& client)
    {
        std::lock_guard lock(server->getServerLock());
        const xqj::Client* c = server->findClient(client.clientID());
        return c ? c->getChannelID() : 0;
    }

    std::shared_ptr<xqj::VirtualServer> server;

private:
    uint64_t m_ServerID = 0;
    std::vector<std::unique_ptr<VoiceClient>> m_Clients;
    int m_ReturnCodes = 0;
};

TEST_F(HostCallbacks, WhatTheHostSendsFromAnyCallbackWaitsForItsReader)
{
    VoiceClient& actor = join("Actor");
    join("Listener"); // reads what the actor's commands send it
    VoiceClient& leaver = join("Leaver");
    VoiceClient& reader = join("Reader", true);
    const uint64_t elsewhere = hostChannel("Elsewhere");
    Host::reader = reader.clientID();
    const auto readerConnection = connectionOf(reader);
    ASSERT_TRUE(readerConnection);
    const std::string me = " clid=" + std::to_string(actor.clientID());
    // From here the clock stands still: the reader, which reads nothing, is no stalled one.
    HeldClock clock;
    reader.setStopReading(true);

    const auto readerHeld = [&] { return readerConnection->standing(xqj::getTimeMs()).held; };
    const auto command = [&](const std::string& text)
    { return [&, text] { EXPECT_EQ(call(actor, text), 0) << text; }; };
    // Speex wideband, a frame every 20 ms, on the server's clock too (the voice output plays its
    // periods by it), until the host has posted.
    const auto talk = [&]
    {
        VoiceEncoder encoder(1);
        ToneGenerator tone(440, 16000);
        for (int i = 0; i < 200 && Host::posted.load() == 0; ++i)
        {
            actor.sendVoice(encoder.encodeTone(tone), 1);
            std::this_thread::sleep_for(20ms);
            HeldClock::advanceMs(20);
        }
    };
    struct Case
    {
        const char* name;
        Call call;
        std::function<void()> trigger;
    };
    const Case cases[] = {
        {"server text", Call::ServerText,
         command("sendtextmessage targetmode=3 msg=to\\sall")},
        {"channel text", Call::ChannelText,
         command("sendtextmessage targetmode=2 msg=to\\sthe\\schannel")},
        // The actor's channel text goes out to the listener on the thread of its command.
        {"outgoing datagram", Call::PacketOut,
         command("sendtextmessage targetmode=2 msg=out")},
        // Called before any command runs: covered for the rule's sake.
        {"incoming datagram", Call::PacketIn,
         command("sendtextmessage targetmode=2 msg=in")},
        {"client moved", Call::Moved,
         command("clientmove cid=" + std::to_string(elsewhere) + me)},
        // A client may make, edit and delete a temporary channel of its own.
        {"channel created", Call::ChannelCreated,
         command(std::string("channelcreate channel_name=") + kLoggedChannel)},
        {"channel edited", Call::ChannelEdited,
         [&] {
             EXPECT_EQ(
                 call(actor, "channeledit cid=" + std::to_string(channelOf(actor)) + " channel_topic=a"), 0);
         }},
        {"log line of a client's command", Call::Log,
         [&] {
             EXPECT_EQ(
                 call(actor, "channeledit cid=" + std::to_string(channelOf(actor)) + " channel_topic=b"), 0);
         }},
        {"channel deleted", Call::ChannelDeleted,
         [&] { EXPECT_EQ(call(actor, "channeldelete force=1 cid=" + std::to_string(channelOf(actor))), 0); }},
        {"client connected", Call::Connected, [&] { join("Newcomer"); }},
        {"client disconnected", Call::Disconnected,
         [&] { leaver.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye"); }},
        // The voice path runs no command: covered for the rule's sake as well. Last, as the server's
        // clock moves while the client talks.
        {"client starts talking", Call::StartTalking, talk},
        {"voice decoded for the host", Call::VoiceData, talk},
    };
    for (const Case& c : cases)
    {
        const uint64_t held = readerHeld();
        Host::posted = 0;
        Host::armed = static_cast<int>(c.call);
        c.trigger();
        const bool called = eventually([] { return Host::posted.load() != 0; });
        Host::disarm();
        ASSERT_TRUE(called) << c.name << ": the host is called";
        EXPECT_GE(readerHeld() - held, kHostBytes) << c.name << ": the host's texts wait for the reader";
    }
    EXPECT_FALSE(readerConnection->isGivenUp());
}

// Inside a client's command, what the host sends that very client from the callback the command
// raised is the host's call all the same, not the answer to the command: it counts as what the
// client did not ask for. A client that leaves over BACKLOG_BYTES of it waiting LAG_MS is late and
// given up, as for others' commands; as its own answer, only the connection's bound would hold it.
TEST_F(HostCallbacks, WhatTheHostSendsTheClientWhoseCommandRaisedTheCallbackIsNotThatCommandsAnswer)
{
    // More than a backlog beside any window of the client's.
    Host::texts = static_cast<int>(2 * xqj::SendQueuePolicy::BACKLOG_BYTES / kHostTextBytes);
    const uint64_t elsewhere = hostChannel("Elsewhere");
    VoiceClient& mover = join("Mover", true);
    VoiceClient& talker = join("Talker", true);
    VoiceClient& editor = join("Editor", true);
    // The editor edits a temporary channel of its own, whose name the log case looks for.
    ASSERT_EQ(call(editor, std::string("channelcreate channel_name=") + kLoggedChannel), 0);
    struct Case
    {
        const char* name;
        Call call;
        VoiceClient& actor;
        std::string command;
    };
    const Case cases[] = {
        {"client moved", Call::Moved, mover,
         "clientmove cid=" + std::to_string(elsewhere) + " clid=" + std::to_string(mover.clientID())},
        {"channel text", Call::ChannelText, talker, "sendtextmessage targetmode=2 msg=to\\sthe\\schannel"},
        {"log line of a client's command", Call::Log, editor,
         "channeledit cid=" + std::to_string(channelOf(editor)) + " channel_topic=b"},
    };
    // The server's clock moves only by the cases' lateness: no client is stalled meanwhile.
    HeldClock clock;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto connection = connectionOf(c.actor);
        ASSERT_TRUE(connection);
        Host::reader = c.actor.clientID();
        c.actor.setStopReading(true);
        Host::posted = 0;
        Host::armed = static_cast<int>(c.call);
        c.actor.sendCommand(c.command);
        const bool called = eventually([] { return Host::posted.load() != 0; });
        Host::disarm();
        ASSERT_TRUE(called) << "the host is called";
        EXPECT_GT(connection->getOthersQueuedBytes(), xqj::SendQueuePolicy::BACKLOG_BYTES)
            << "the host's texts count as what the client did not ask for";

        HeldClock::advanceMs(xqj::SendQueuePolicy::LAG_MS + 1);
        const std::string gaveUp = "Gave up client " + std::to_string(c.actor.clientID()) + " ";
        const auto late = [&]
        {
            const auto lines = Host::gaveUpLines();
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line)
                               {
                                   return line.find(gaveUp) != std::string::npos &&
                                          line.find("it takes less than it is sent") != std::string::npos;
                               });
        };
        EXPECT_TRUE(eventually(late)) << "a client that leaves them waiting is late: "
                                      << testing::PrintToString(Host::gaveUpLines());
    }
}

} // namespace
