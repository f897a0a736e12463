/*
 * Compares notification texts, character by character, with what a client should receive. One
 * object builds the enter, left and moved texts of a single channel change from the same ids,
 * reason and extra parameters; a static function builds an enter text complete with its client
 * entries. The extra parameters usually name the invoker, and the last test checks how a server
 * puts those together for itself and for a connected client.
 */
#include "ServerTestSupport.h"

#include "xqjserver/server/serverlib/ClientViews.h"

#include <string>
#include <vector>

// The notification texts the login, client, channel and text operations share, checked as whole
// texts against what a client reads.

namespace
{

using namespace xqj;
using namespace xqjtest;

TEST(ClientViewTextsTest, TheThreeTextsOfOneChange)
{
    struct Case
    {
        uint64_t from, to;
        uint32_t reason;
        std::string extra;
        std::string enter, left, moved;
    };
    // The moved text carries no cfid, and an empty extra leaves no blank at the end. The large
    // values are the limits: 4294967296 is 2^32 and would read 0 if cut to 32 bits, and 4294967295
    // would read -1 as a signed number.
    const std::vector<Case> cases = {
        {0, 1, 0, "", "notifycliententerview cfid=0 ctid=1 reasonid=0",
         "notifyclientleftview cfid=0 ctid=1 reasonid=0", "notifyclientmoved ctid=1 reasonid=0"},
        {7, 0, 5, "invokerid=0 invokername=Server",
         "notifycliententerview cfid=7 ctid=0 reasonid=5 invokerid=0 invokername=Server",
         "notifyclientleftview cfid=7 ctid=0 reasonid=5 invokerid=0 invokername=Server",
         "notifyclientmoved ctid=0 reasonid=5 invokerid=0 invokername=Server"},
        // Channel ids are 64-bit on the wire; the reason a 32-bit value.
        {18446744073709551615ull, 4294967296ull, 4294967295u, "",
         "notifycliententerview cfid=18446744073709551615 ctid=4294967296 reasonid=4294967295",
         "notifyclientleftview cfid=18446744073709551615 ctid=4294967296 reasonid=4294967295",
         "notifyclientmoved ctid=4294967296 reasonid=4294967295"},
    };
    for (const Case& c : cases)
    {
        const ClientViewTexts texts(c.from, c.to, c.reason, c.extra);
        EXPECT_EQ(texts.enterView.toString(), c.enter);
        EXPECT_EQ(texts.leftView.toString(), c.left);
        EXPECT_EQ(texts.moved.toString(), c.moved);
    }

    // The caller appends its client entries to the text it sends.
    ClientViewTexts texts(2, 3, 1, "invokerid=4 invokername=Al\\sice");
    // The extra text is passed in already escaped and must come out unchanged; escaping it again
    // would double the backslash.
    texts.moved.addUInt16("clid", 9);
    EXPECT_EQ(texts.moved.toString(),
              "notifyclientmoved ctid=3 reasonid=1 invokerid=4 invokername=Al\\sice clid=9");
}

TEST(ClientViewTextsTest, EnterViewWithEntries)
{
    EXPECT_EQ(
        VirtualServer::buildClientEnterView(0, 1, 2, "", "clid=1 client_nickname=A|clid=2 client_nickname=B"),
        "notifycliententerview cfid=0 ctid=1 reasonid=2 clid=1 client_nickname=A|clid=2 client_nickname=B");
    EXPECT_EQ(VirtualServer::buildClientEnterView(3, 4, 1, "invokerid=0 invokername=Server", "clid=5"),
              "notifycliententerview cfid=3 ctid=4 reasonid=1 invokerid=0 invokername=Server clid=5");
    // Without client entries the whole text is empty, even though an invoker was given.
    EXPECT_EQ(VirtualServer::buildClientEnterView(0, 1, 2, "invokerid=0", ""), "") << "nothing to tell";
}

// The texts above need no server; the invoker's unique identifier is read from a client in a real
// one.
class InvokerParamsTest : public ServerFixture
{
};

TEST_F(InvokerParamsTest, HostAndClientInvokers)
{
    const auto server = manager->getServer(addServer());
    uint16_t id = 0;
    {
        std::lock_guard lock(server->getServerLock());
        Variables properties;
        // Registers the client variables before the two values are set on them.
        registerClientVariables(properties);
        properties.setAsString(CLIENT_NICKNAME, "Alice Smith");
        properties.setAsString(CLIENT_UNIQUE_IDENTIFIER, "abc/def+=");
        ErrorCode error = ERROR_ok;
        ChanClients& model = *server->getChanClients();
        id = model.addClient(model.getDefaultChannelID(), properties, error);
        ASSERT_EQ(error, ERROR_ok);
    }
    // Id 0 stands for the server itself, so no invokeruid follows.
    EXPECT_EQ(server->buildInvokerParams(0, "Server"), "invokerid=0 invokername=Server");
    EXPECT_EQ(server->buildInvokerParams(0, ""), "invokerid=0 invokername")
        << "an empty value is the bare key";
    // The call passes just the id and the name; the identifier comes from the model. The blank
    // becomes \s and the slash \/, while + and = stay as they are.
    EXPECT_EQ(server->buildInvokerParams(id, "Alice Smith"),
              "invokerid=" + std::to_string(id) + " invokername=Alice\\sSmith invokeruid=abc\\/def+=");
}

} // namespace
