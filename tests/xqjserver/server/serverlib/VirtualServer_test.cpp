/*
 * Starts real virtual servers on loopback and compares what they store, refuse, log and send with
 * expected values. The construction tests go through create(), which adds a server with prepared
 * properties and hands back what the server made of them. Validation and normalization are called
 * statically on property tables, with no server behind them. The staging and log name tests call a
 * running server directly. The leave notice tests share a setup with two logged-in clients and
 * follow a notice from the server call to the client's received text, the host event and the log.
 */
#include "ServerTestSupport.h"

#include "xqjserver/common/Channel.h"
#include "xqjserver/common/KeyManager.h"
#include "xqjserver/server/serverlib/VirtualServerState.h"

#include <tomcrypt.h>

#include <functional>

// A virtual server's construction, property checks, staged changes, log names, leave notices and
// stop, on a real UDP server against the voice test client.

namespace
{

using namespace xqj;
using namespace xqjtest;

// Base64 of the SHA-1 of the text, by libtomcrypt directly.
std::string sha1InBase64(const std::string& text)
{
    // A SHA-1 digest is 20 bytes, which Base64 turns into 28 characters, so the 64-byte output has
    // room for the text and its terminator.
    unsigned char digest[20];
    unsigned long digestLength = sizeof digest;
    // The checks here are EXPECT and not ASSERT because ASSERT returns without a value, which does
    // not compile in a function that returns a string. find_hash gives -1 when the hash is not
    // registered with libtomcrypt; hash_memory then fails and the check reports it.
    EXPECT_EQ(hash_memory(find_hash("sha1"), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                          digest, &digestLength),
              CRYPT_OK);
    unsigned char out[64];
    unsigned long outLength = sizeof out;
    EXPECT_EQ(base64_encode(digest, digestLength, out, &outLength), CRYPT_OK);
    // base64_encode has replaced outLength with the number of characters written, without the
    // terminator, so the string is built from that length.
    return std::string(reinterpret_cast<char*>(out), outLength);
}

class VirtualServerTest : public ServerFixture
{
protected:
    // Registration comes before the callback, because the callback sets properties by index in a
    // table that must already hold them. Without a callback the registered defaults are returned
    // as they are.
    Variables serverProperties(const std::function<void(Variables&)>& set = {})
    {
        Variables v;
        registerVirtualServerVariables(v);
        if (set)
            set(v);
        return v;
    }
    // The server's properties after construction, or the construction's error.
    ErrorCode create(const Variables& properties, Variables& out, const std::string& keyPair = "",
                     uint32_t maxClients = 0)
    {
        uint64_t id = 0;
        // Port 0 lets the system choose a free port, so one test can create several servers in a
        // row. On failure the error is returned and out keeps what it held before.
        const ErrorCode error = manager->addServer(id, properties, "127.0.0.1", 0, keyPair, maxClients);
        if (error == ERROR_ok)
        {
            const auto server = manager->getServer(id);
            // The server is already running, so its properties are copied under its lock. The lock
            // is declared after the shared pointer and is therefore released before the pointer
            // lets go of the server.
            std::lock_guard lock(server->getServerLock());
            out = server->getProperties();
        }
        return error;
    }
};

// The first server gets no key pair and must produce one. That key pair is then passed to later
// servers, which must come out with the same identity: the unique identifier is the Base64 SHA-1
// of the public key and so depends on the key alone.
TEST_F(VirtualServerTest, ConstructionCases)
{
    Variables first;
    ASSERT_EQ(create(serverProperties(), first), ERROR_ok);
    const std::string keyPair = first.getAsString(VIRTUALSERVER_KEYPAIR);
    // Starts as something other than ERROR_ok, so the check below fails if the constructor does
    // not write its result.
    ErrorCode importError = 1;
    const KeyManager imported(keyPair, importError);
    ASSERT_EQ(importError, ERROR_ok) << "the stored key pair is a private key export";
    EXPECT_EQ(first.getAsString(VIRTUALSERVER_UNIQUE_IDENTIFIER), sha1InBase64(imported.getPublicKey()));

    Variables again;
    ASSERT_EQ(create(serverProperties(), again, keyPair), ERROR_ok);
    EXPECT_EQ(again.getAsString(VIRTUALSERVER_UNIQUE_IDENTIFIER),
              first.getAsString(VIRTUALSERVER_UNIQUE_IDENTIFIER));
    EXPECT_EQ(again.getAsString(VIRTUALSERVER_KEYPAIR), keyPair);

    Variables broken;
    // A key pair that cannot be imported makes the construction fail; the server does not fall
    // back to a generated one.
    EXPECT_EQ(create(serverProperties(), broken, "bm90IGEga2V5"), ERROR_parameter_invalid);

    // A password in clear is stored salted once; the stored form given back stays as it is.
    Variables salted;
    ASSERT_EQ(
        create(serverProperties([](Variables& v) { (void)v.setAsString(VIRTUALSERVER_PASSWORD, "secret"); }),
               salted, keyPair),
        ERROR_ok);
    // The inner hash is already Base64 text when the key pair's text is appended and the whole is
    // hashed again. The result depends on the key pair, which is why both password cases pass the
    // same one.
    const std::string stored = sha1InBase64(sha1InBase64("secret") + keyPair);
    EXPECT_EQ(salted.getAsString(VIRTUALSERVER_PASSWORD), stored);
    EXPECT_TRUE(salted.getAsBool(VIRTUALSERVER_FLAG_PASSWORD));
    Variables reloaded;
    ASSERT_EQ(create(serverProperties(
                         [&](Variables& v)
                         {
                             (void)v.setAsString(VIRTUALSERVER_PASSWORD, stored);
                             // The clear-text case above leaves this flag unset and finds it set
                             // afterwards. Here it goes in together with the stored form, and
                             // hashing that a second time would give a different string from the
                             // one expected below.
                             v.setAsBool(VIRTUALSERVER_FLAG_PASSWORD, true);
                         }),
                     reloaded, keyPair),
              ERROR_ok);
    EXPECT_EQ(reloaded.getAsString(VIRTUALSERVER_PASSWORD), stored);

    struct Floor
    {
        uint64_t given;
        uint64_t kept;
    };
    // A minimum version that is too low is raised and not refused: 100 becomes 12369, while 20000
    // is above the floor and stays.
    for (const Floor f : {Floor{100, 12369}, Floor{20000, 20000}})
    {
        Variables out;
        ASSERT_EQ(create(serverProperties([&](Variables& v)
                                          { v.setAsUInt64(VIRTUALSERVER_MIN_CLIENT_VERSION, f.given); }),
                         out),
                  ERROR_ok);
        EXPECT_EQ(out.getAsUInt64(VIRTUALSERVER_MIN_CLIENT_VERSION), f.kept) << f.given;
    }
}

// Each case changes a freshly registered table, so no case sees the settings of another. Several
// limits are tested from both sides: a name of 64 characters passes and one of 65 does not, a
// banner interval of 60 passes and 30 does not.
TEST_F(VirtualServerTest, ValidationCases)
{
    struct Case
    {
        const char* name;
        std::function<void(Variables&)> set;
        ErrorCode expected;
    };
    const std::vector<Case> cases = {
        {"defaults", [](Variables&) {}, ERROR_ok},
        {"banner interval 30", [](Variables& v) { v.setAsUInt(VIRTUALSERVER_HOSTBANNER_GFX_INTERVAL, 30); },
         ERROR_parameter_invalid_size},
        {"banner interval 60", [](Variables& v) { v.setAsUInt(VIRTUALSERVER_HOSTBANNER_GFX_INTERVAL, 60); },
         ERROR_ok},
        {"reserved above max clients",
         [](Variables& v)
         {
             // 40 reserved slots do not fit into 32 client slots. The next case reserves the same
             // 40 but leaves max clients alone, and passes.
             v.setAsUInt(VIRTUALSERVER_RESERVED_SLOTS, 40);
             v.setAsUInt(VIRTUALSERVER_MAXCLIENTS, 32);
         },
         ERROR_parameter_invalid_size},
        {"reserved without max clients", [](Variables& v) { v.setAsUInt(VIRTUALSERVER_RESERVED_SLOTS, 40); },
         ERROR_ok},
        {"name not UTF-8", [](Variables& v) { (void)v.setAsString(VIRTUALSERVER_NAME, "\xC3\x28"); },
         ERROR_parameter_convert},
        {"name of 64 characters",
         [](Variables& v) { (void)v.setAsString(VIRTUALSERVER_NAME, std::string(64, 'n')); }, ERROR_ok},
        {"name of 65 characters",
         [](Variables& v) { (void)v.setAsString(VIRTUALSERVER_NAME, std::string(65, 'n')); },
         ERROR_parameter_invalid_size},
        {"welcome of 1025 bytes",
         [](Variables& v) { (void)v.setAsString(VIRTUALSERVER_WELCOMEMESSAGE, std::string(1025, 'w')); },
         ERROR_parameter_invalid_size},
        {"host message not UTF-8",
         [](Variables& v) { (void)v.setAsString(VIRTUALSERVER_HOSTMESSAGE, "\xFF"); },
         ERROR_parameter_convert},
        {"tooltip of 51 characters",
         [](Variables& v) { (void)v.setAsString(VIRTUALSERVER_HOSTBUTTON_TOOLTIP, std::string(51, 't')); },
         ERROR_parameter_invalid_size},
        {"security level 129",
         [](Variables& v) { v.setAsInt(VIRTUALSERVER_NEEDED_IDENTITY_SECURITY_LEVEL, 129); },
         ERROR_parameter_invalid_size},
        {"security level -1",
         [](Variables& v) { v.setAsInt(VIRTUALSERVER_NEEDED_IDENTITY_SECURITY_LEVEL, -1); },
         ERROR_parameter_invalid_size},
        {"antiflood reduce 0",
         [](Variables& v) { v.setAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_TICK_REDUCE, 0); },
         ERROR_parameter_invalid_size},
        {"antiflood reduce -1",
         [](Variables& v) { v.setAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_TICK_REDUCE, -1); },
         ERROR_parameter_invalid_size},
        {"command block -5",
         [](Variables& v) { v.setAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK, -5); },
         ERROR_parameter_invalid_size},
        {"command block 0 (no budget)",
         [](Variables& v) { v.setAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK, 0); }, ERROR_ok},
        {"banner url of 2001 bytes",
         [](Variables& v) { (void)v.setAsString(VIRTUALSERVER_HOSTBANNER_GFX_URL, std::string(2001, 'u')); },
         ERROR_parameter_invalid_size},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VirtualServer::validateServerVariables(serverProperties(c.set)), c.expected) << c.name;
    // A server is not made with a command budget that never drains.
    Variables made;
    // Goes through addServer instead of the static check, to show that construction refuses the
    // same value with the same error.
    EXPECT_EQ(create(serverProperties([](Variables& v)
                                      { v.setAsInt(VIRTUALSERVER_ANTIFLOOD_POINTS_TICK_REDUCE, -1); }),
                     made),
              ERROR_parameter_invalid_size);

    Variables name = serverProperties(
        [](Variables& v)
        {
            (void)v.setAsString(VIRTUALSERVER_NAME, "a\tb\nc");
            (void)v.setAsString(VIRTUALSERVER_WELCOMEMESSAGE, "a\tb\nc\x01");
        });
    // Works on the table in place. The name loses its tab and newline, while the welcome message
    // keeps both and loses just the \x01 control character.
    VirtualServer::normalizeServerVariables(name);
    EXPECT_EQ(name.getAsString(VIRTUALSERVER_NAME), "abc");
    EXPECT_EQ(name.getAsString(VIRTUALSERVER_WELCOMEMESSAGE), "a\tb\nc");
}

// An argument of 0 keeps the property, here 10; another value replaces it, so 32 wins over 10.
TEST_F(VirtualServerTest, MaxClientsArgument)
{
    const Variables ten = serverProperties([](Variables& v) { v.setAsUInt(VIRTUALSERVER_MAXCLIENTS, 10); });
    Variables kept;
    ASSERT_EQ(create(ten, kept, "", 0), ERROR_ok);
    EXPECT_EQ(kept.getAsUInt(VIRTUALSERVER_MAXCLIENTS), 10u);
    Variables replaced;
    ASSERT_EQ(create(ten, replaced, "", 32), ERROR_ok);
    EXPECT_EQ(replaced.getAsUInt(VIRTUALSERVER_MAXCLIENTS), 32u);
}

// The first server stays up and holds its port while a second one is asked to bind the same port.
TEST_F(VirtualServerTest, PortTakenGives257AndItsLogLine)
{
    const uint64_t running = addServer();
    const uint16_t taken = portOf(running);
    uint64_t id = 0;
    EXPECT_EQ(manager->addServer(id, serverProperties(), "127.0.0.1", taken, "", 0),
              ERROR_unable_to_bind_network_port);
    // Without this flag the checks inside the loop would pass unnoticed when no entry matches.
    bool found = false;
    for (const LogEntry& e : logs.snapshot())
        if (e.message == "bind failed on 0.0.0.0:" + std::to_string(taken))
        {
            found = true;
            EXPECT_EQ(e.level, xqj::LogLevel_ERROR);
            EXPECT_EQ(e.channel, "VirtualServer");
            // The entry must be filed under the id that the failed addServer call left in the
            // variable.
            EXPECT_EQ(e.logId, id);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(logs.count("listening on 127.0.0.1:" + std::to_string(taken)), 0u);
}

// Staged changes belong to one client or channel at a time: after a set for client 5, both a set
// and a flush for client 6 are refused until the stage is free. Clients, channels and the server
// have separate stages, so the open client stage does not disturb the others. Nothing staged here
// is flushed, and client 5 need not be logged in.
TEST_F(VirtualServerTest, StagingRefusals)
{
    const auto server = manager->getServer(addServer());
    EXPECT_EQ(server->setClientVariableAsString(5, CLIENT_NICKNAME, "five"), ERROR_ok);
    EXPECT_EQ(server->setClientVariableAsInt(6, CLIENT_AWAY, 1), ERROR_client_invalid_id);
    EXPECT_EQ(server->flushClientVariable(6), ERROR_client_invalid_id);
    EXPECT_EQ(server->setClientVariableAsInt(5, CLIENT_AWAY, 1), ERROR_ok) << "the first set stays";

    EXPECT_EQ(server->setChannelVariableAsString(0, CHANNEL_NAME, "new"), ERROR_ok);
    EXPECT_EQ(server->setChannelVariableAsString(7, CHANNEL_NAME, "other"), ERROR_channel_invalid_id);
    EXPECT_EQ(server->flushChannelVariable(7), ERROR_channel_invalid_id);

    // Flushing with nothing staged is an error of its own, so this must come before the first
    // server property is set.
    EXPECT_EQ(server->flushServerVariable(), ERROR_parameter_invalid_count);
    EXPECT_EQ(server->setServerVariableAsString(VIRTUALSERVER_NAME, "renamed"), ERROR_ok);

    // An index outside the table is refused and stages nothing.
    EXPECT_EQ(server->setServerVariableAsInt(500, 1), ERROR_parameter_invalid);
    // Both the channel and the index are wrong here. Channel 0 still holds the stage, and that
    // refusal is the one reported.
    EXPECT_EQ(server->setChannelVariableAsInt(9, 500, 1), ERROR_channel_invalid_id);
    // A new server has an empty stage, so the bad index itself is what gets refused. Client 4 is
    // accepted afterwards, which it would not be if the failed call had claimed the stage for
    // client 3.
    const auto fresh = manager->getServer(addServer());
    EXPECT_EQ(fresh->setClientVariableAsInt(3, 500, 1), ERROR_parameter_invalid);
    EXPECT_EQ(fresh->setClientVariableAsInt(4, CLIENT_AWAY, 1), ERROR_ok)
        << "nothing was staged for client 3";
}

TEST_F(VirtualServerTest, LogNames)
{
    const auto server = manager->getServer(addServer());
    std::lock_guard lock(server->getServerLock());
    const uint64_t defaultChannel = server->getChanClients()->getDefaultChannelID();
    EXPECT_EQ(server->getChannelLogName(defaultChannel),
              "'Default Channel'(id:" + std::to_string(defaultChannel) + ")");
    // A null channel yields a placeholder, whereas a null client below stands for the server
    // itself, with id 0.
    EXPECT_EQ(VirtualServer::getChannelLogName(static_cast<const Channel*>(nullptr)),
              "'<error>'(id:<error>)");
    EXPECT_EQ(VirtualServer::getClientLogName(nullptr), "'server'(id:0)");
}

class LeaveNoticeTest : public VirtualServerTest
{
protected:
    void SetUp() override
    {
        serverID =
            addServer(serverProperties([](Variables& v) { v.setAsBool(VIRTUALSERVER_LOG_CLIENT, true); }));
        server = manager->getServer(serverID);
        alice = &login(serverID, "Alice");
        bob = &login(serverID, "Bob");
        // Taken after the logins, which need the server to answer, and released when SetUp
        // returns, so that the test body starts without it.
        std::lock_guard lock(server->getServerLock());
        channel = server->getChanClients()->getDefaultChannelID();
    }

    uint64_t serverID = 0;
    std::shared_ptr<VirtualServer> server;
    // Both point to clients returned by reference from login() and are not owned here.
    VoiceClient* alice = nullptr;
    VoiceClient* bob = nullptr;
    uint64_t channel = 0;
};

TEST_F(LeaveNoticeTest, ToTheChannelAndTheLeavingClientsLastWord)
{
    const uint16_t id = alice->clientID();
    // With false as the last argument the notice goes to the channel, and the leaving client gets
    // the same text as the one who stays.
    ASSERT_EQ(server->clientDisconnected(id, channel, 8, "reasonmsg=gone\\sfishing", false), ERROR_ok);
    const std::string notice = "notifyclientleftview cfid=" + std::to_string(channel) +
                               " ctid=0 reasonid=8 reasonmsg=gone\\sfishing clid=" + std::to_string(id);
    EXPECT_EQ(alice->waitForText("notifyclientleftview"), notice);
    EXPECT_EQ(bob->waitForText("notifyclientleftview"), notice);
    // Polled, because the acknowledgement arrives on the server's own threads some time after the
    // client has received the notice.
    EXPECT_TRUE(eventually([&] { return server->getPacketHandler()->getConnection(id, {}) == nullptr; }))
        << "the leaving client's connection ends once it acknowledged";
    EXPECT_NE(server->getPacketHandler()->getConnection(bob->clientID(), {}), nullptr);

    EXPECT_EQ(HostEvents::snapshot(),
              (std::vector<std::tuple<uint64_t, uint16_t, uint64_t>>{{serverID, id, channel}}));
    // The notice carries the reason escaped, as gone\sfishing; the log line has the space
    // restored.
    EXPECT_EQ(logs.count("client disconnected 'Alice'(id:0) reason 'reasonmsg=gone fishing'"), 1u);
}

TEST_F(LeaveNoticeTest, WithoutReasonAndToTheClientAlone)
{
    const uint16_t id = bob->clientID();
    // Reason 0 with an empty message leaves both reason fields out of the notice, and true as the
    // last argument limits it to the leaving client.
    ASSERT_EQ(server->clientDisconnected(id, channel, 0, "", true), ERROR_ok);
    EXPECT_EQ(bob->waitForText("notifyclientleftview"),
              "notifyclientleftview cfid=" + std::to_string(channel) + " ctid=0 clid=" + std::to_string(id));
    // Alice hears nothing of it: the next thing she gets is this.
    ASSERT_EQ(server->clientDisconnected(alice->clientID(), channel, 5, "reasonmsg=next", true), ERROR_ok);
    ASSERT_TRUE(alice->waitForText("notifyclientleftview"));
    // Had Bob's notice reached Alice too, she would have counted two by now.
    EXPECT_EQ(alice->countTexts("notifyclientleftview"), 1u);
    EXPECT_NE(alice->waitForText("notifyclientleftview")->find("reasonid=5"), std::string::npos);

    EXPECT_EQ(server->clientDisconnected(999, channel, 0, "", false), ERROR_client_invalid_id);
    // Bob has already been sent his notice, yet the unknown channel is the error expected for this
    // call.
    EXPECT_EQ(server->clientDisconnected(id, 4242, 0, "", false), ERROR_channel_invalid_id);
}

TEST_F(LeaveNoticeTest, StopTellsEveryClientAndWaitsForTheirConnections)
{
    // One client never acknowledges: the stop waits until the transport gives it up.
    VoiceClient& silent = login(serverID, "Carol");
    // Set after the login, which needs a working exchange. Carol still receives the notice, as the
    // loop below checks, but does not confirm it.
    silent.setStopAcknowledging(true);
    const std::vector<VoiceClient*> leaving = {alice, bob, &silent};
    // Drops the test's own reference, which would otherwise keep the server object alive beyond
    // the stop. From here on the test uses the manager and the id.
    server.reset();

    ASSERT_EQ(manager->stopServer(serverID), ERROR_ok);
    for (VoiceClient* client : leaving)
    {
        const auto notice = client->waitForText("notifyclientleftview");
        ASSERT_TRUE(notice);
        // The same form as a single leave notice, with reason 11 and each client's own id at the
        // end.
        EXPECT_EQ(*notice, "notifyclientleftview cfid=" + std::to_string(channel) +
                               " ctid=0 reasonid=11 reasonmsg=Server\\sShutdown! clid=" +
                               std::to_string(client->clientID()));
    }
    EXPECT_EQ(getVirtualServerState(serverID), VirtualServerState_None);
    EXPECT_EQ(logs.count("stopped"), 1u);
    // One host event for each of the three clients, including the one that never acknowledged.
    EXPECT_EQ(HostEvents::snapshot().size(), 3u);
}

} // namespace
