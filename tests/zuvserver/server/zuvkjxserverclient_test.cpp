/*
 * Checks what TZUVKJXServerClient sends for each server-record, status and report call, and how it
 * reads the answers. The fixture logs a client in to a local test service; tests then compare
 * method, path and body of the recorded request, and the record the service keeps as a result.
 * Bodies are compared as text, so field order is part of what is fixed here. The identity test
 * works without the fixture, since its clients need no login.
 */
#include "zuvserver/server/zuvkjxserverclient.h"

#include "zuvserver/foundation/base64.h"

#include "tests/support/OrvalisTestService.h"

#include <gtest/gtest.h>

#include <functional>

using zuv::TPZQData;
using zuv::TZUVKJXServerClient;
using zuv::test::TOrvalisTestService;

namespace
{

class ServerClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.Start());
        service.AddAccount("host", "pw", 7, "Host Owner");
        client = std::make_unique<TZUVKJXServerClient>(service.BaseURL(), "2.0.1.5", false);
        ASSERT_TRUE(client->getSession());
        ASSERT_TRUE(client->login("host", "pw", false));
    }

    TOrvalisTestService service;
    // Declared after the service so that it is destroyed first, and its closing DELETE still finds
    // the service running.
    std::unique_ptr<TZUVKJXServerClient> client; // made in SetUp, once the service has its port
};

} // namespace

TEST_F(ServerClientTest, RegisterUpdateAndDelete)
{
    TPZQData data;
    data.SetStringValue("Name", "Rott Night");
    data.SetStringValue("Host", "games.example");
    data.SetIntValue("TCPPort", 213);
    data.SetBoolValue("NoPlayerRooms", true);
    TPZQData answer;
    ASSERT_TRUE(client->registerServer(data, answer));
    auto r = service.Requests().back();
    EXPECT_EQ(r.method + " " + r.path, "POST /api/zuv/user/server");
    // The fields appear in the order they were set, with the number and the boolean as bare JSON
    // values.
    EXPECT_EQ(r.body, R"({"Name":"Rott Night","Host":"games.example","TCPPort":213,"NoPlayerRooms":true})");
    const std::string id = answer.GetStringValue("ID");
    EXPECT_FALSE(id.empty());
    EXPECT_FALSE(answer.GetBoolValue("AlreadyRegistered"));

    TPZQData again;
    // Sending the same data again must return the existing record under its old id. The count of 0
    // after one delete at the end confirms that no second record was made.
    ASSERT_TRUE(client->registerServer(data, again));
    EXPECT_EQ(again.GetStringValue("ID"), id);
    EXPECT_TRUE(again.GetBoolValue("AlreadyRegistered"));
    EXPECT_EQ(again.GetStringValue("Host"), "games.example");
    EXPECT_EQ(again.GetStringValue("Name"), "Rott Night");
    EXPECT_TRUE(again.GetBoolValue("NoPlayerRooms"));
    EXPECT_FALSE(again.Exists("token")); // taken out of the answer

    TPZQData update;
    update.SetStringValue("ID", id);
    update.SetStringValue("Name", "Renamed");
    ASSERT_TRUE(client->updateServer(update));
    EXPECT_EQ(service.Requests().back().method, "PUT");
    EXPECT_EQ(service.Server(id)->record.value("Name", ""), "Renamed");

    // The id is encoded into the query; the service finds the server by its decoded id.
    EXPECT_FALSE(client->deleteServer("a&b=c"));
    // Left unencoded, the & would end the parameter and the service would look for a server named
    // "a".
    EXPECT_EQ(service.Requests().back().target, "/api/zuv/user/server?id=a%26b%3Dc");
    EXPECT_EQ(client->Status().code, TOrvalisTestService::kCodeNotFound);
    ASSERT_TRUE(client->deleteServer(id));
    EXPECT_EQ(service.Requests().back().method, "DELETE");
    EXPECT_EQ(service.ServerCount(), 0u);
}

TEST_F(ServerClientTest, StatusCallsSendTheirExactBodies)
{
    TPZQData data, answer;
    data.SetStringValue("Name", "S");
    ASSERT_TRUE(client->registerServer(data, answer));
    const std::string id = answer.GetStringValue("ID");

    struct Case
    {
        // Holds the call until the loop runs it. The cases run in table order against one server
        // record, and the checks after the loop depend on that order.
        std::function<bool()> call;
        std::string path, body;
    };
    // Both count updates pass 99 as the user id, but it goes into the body just for the
    // disconnect. The bug report lowers the case of severity, reproducibility and steps ("MAJOR"
    // becomes "major") and keeps summary and description as typed. The version text takes its
    // number from the client's constructor, and "64-bit" expects a 64-bit build.
    const Case cases[] = {
        {[&] { return client->updateServerHost(id); }, "/api/zuv/user/server/updateHost",
         R"({"ID":")" + id + R"("})"},
        {[&] { return client->updateServerOnlineStatus(id, true); }, "/api/zuv/user/server/setOnlineStatus",
         R"({"ID":")" + id + R"(","Online":true})"},
        {[&] { return client->updateServerConnectionCount(id, 5, false, "net-1", 2, 99); },
         "/api/zuv/user/server/updateConnectionCount",
         R"({"ID":")" + id +
             R"(","ConnectionCount":5,"IsDisconnect":false,"networkConnectionCount":2,"NetworkID":"net-1"})"},
        {[&] { return client->updateServerConnectionCount(id, 4, true, "net-1", 1, 99); },
         "/api/zuv/user/server/updateConnectionCount",
         R"({"ID":")" + id +
             R"(","ConnectionCount":4,"IsDisconnect":true,"networkConnectionCount":1,"NetworkID":"net-1","ClientUserID":99})"},
        {[&]
         { return client->reportBug("Crash On Start", "It Crashes", "MAJOR", "Always", "Start It\nWait"); },
         "/api/zuv/report/bug",
         R"({"summary":"Crash On Start","description":"It Crashes","severity":"major","reproducibility":"always",)"
         R"("steps_to_reproduce":"start it\nwait","product_bit_level":"64-bit","version":"Server - 2.0.1.5"})"},
        {[&] { return client->requestFeature("More Maps", "Please"); }, "/api/zuv/report/feature",
         R"({"summary":"More Maps","description":"Please","product_bit_level":"64-bit","version":"Server - 2.0.1.5"})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(c.call()) << client->Status().description;
        const auto r = service.Requests().back();
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.body, c.body);
    }
    const auto server = service.Server(id);
    EXPECT_TRUE(server->online);
    EXPECT_EQ(server->hostUpdates, 1);
    // value() falls back to 0 when the field is absent, so 99 shows that the last recorded count
    // is the disconnect.
    EXPECT_EQ(server->lastCount.value("ClientUserID", 0), 99);
    EXPECT_EQ(service.BugReports().size(), 1u);
}

TEST(ServerClientIdentity, ConsumerKeysAreSettings)
{
    TOrvalisTestService service;
    ASSERT_TRUE(service.Start());
    struct Case
    {
        bool isClient;
        std::string key, expectedKey, agent;
    };
    // An empty key selects the built-in one for the client's kind, while a given key replaces it.
    // The agent name follows isClient and not the key, as the third case shows.
    const Case cases[] = {
        {false, "", TZUVKJXServerClient::kServerConsumerKey, "Mozilla/5.0 (compatible;) ZUVServer/3.1"},
        {true, "", TZUVKJXServerClient::kClientConsumerKey, "Mozilla/5.0 (compatible;) ZUVClient/3.1"},
        {false, "custom-key", "custom-key", "Mozilla/5.0 (compatible;) ZUVServer/3.1"},
    };
    for (const auto& c : cases)
    {
        TZUVKJXServerClient one(service.BaseURL(), "3.1", c.isClient, c.key);
        EXPECT_EQ(one.IsClient(), c.isClient);
        (void)one.getSession();
        // The service records a request even when it refuses the key, so the headers of the
        // custom-key case can be read too.
        const auto r = service.Requests().back();
        EXPECT_EQ(zuv::DecodeBase64(r.Header("X-ConsumerKey")), c.expectedKey);
        EXPECT_EQ(r.Header("User-Agent"), c.agent);
    }
    // The service refuses a key it does not know.
    EXPECT_EQ(TZUVKJXServerClient(service.BaseURL(), "3.1", false, "custom-key").getSession(), false);
    // From here on the same constructor arguments that were just refused open a session.
    service.AcceptConsumerKey("custom-key");
    EXPECT_TRUE(TZUVKJXServerClient(service.BaseURL(), "3.1", false, "custom-key").getSession());
}
