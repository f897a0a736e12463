/*
 * Runs TZUVKJXServerClient over loopback HTTP against a test service and checks both ends of each
 * exchange: the request the service recorded and the state the client kept. The fixture starts the
 * service and adds one account, then each test builds its own client, usually taking it through
 * getSession() and login() before the calls under test. A call answers with a bool, and Status()
 * then gives the code and text of the last outcome. The tests follow a session from opening to
 * logout, then look at token rotation, bad answers, timeouts, a client without an address,
 * destruction and shared use by threads.
 */
#include "zuvserver/server/kjxclient.h"
#include "zuvserver/server/zuvkjxserverclient.h"

#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/foundation/base64.h"

#include "tests/support/OrvalisTestService.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

using zuv::TZUVKJXServerClient;
using zuv::test::THttpRequest;
using zuv::test::TOrvalisTestService;

namespace
{

const std::string kKey = TZUVKJXServerClient::kServerConsumerKey;

class KJXClientTest : public ::testing::Test
{
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test runs against a service that
    // did not start.
    void SetUp() override
    {
        ASSERT_TRUE(service.Start());
        accessToken = service.AddAccount("alice", "s3cret", 42, "Alice");
    }
    // Uses EXPECT and not ASSERT because the ASSERT macros return without a value, which a
    // function with a result cannot do. A failed login therefore still hands back a client, and
    // the test goes on with the failure recorded.
    std::unique_ptr<TZUVKJXServerClient> LoggedInClient()
    {
        auto c = std::make_unique<TZUVKJXServerClient>(service.BaseURL(), "1.2.3.4", false);
        EXPECT_TRUE(c->getSession());
        EXPECT_TRUE(c->login("alice", "s3cret", false));
        return c;
    }
    // Needs at least one recorded request, since back() on an empty list is undefined. The result
    // is a copy, so it keeps its content when later requests arrive.
    THttpRequest Last() const { return service.Requests().back(); }

    // Outlives the clients, which are locals of the test bodies; the DELETE that a logged-in
    // client sends on destruction still finds the service running.
    TOrvalisTestService service;
    std::string accessToken;
};

} // namespace

TEST_F(KJXClientTest, SessionLoginRequestAndLogout)
{
    TZUVKJXServerClient client(service.BaseURL(), "1.2.3.4", false);
    ASSERT_TRUE(client.getSession());
    THttpRequest r = Last();
    EXPECT_EQ(r.method + " " + r.path, "GET /api/session");
    // The consumer key travels in Base64 and identifies a client that has no session yet. The
    // login below carries the session id header in its place.
    EXPECT_EQ(r.Header("X-ConsumerKey"), zuv::EncodeBase64(kKey, false));
    EXPECT_FALSE(r.HasHeader("kjx-sitesessionid"));
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_EQ(r.Header("User-Agent"), "Mozilla/5.0 (compatible;) ZUVServer/1.2.3.4");
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.RemoteAddress(), "127.0.0.1");

    ASSERT_TRUE(client.login("alice", "s3cret", false));
    r = Last();
    EXPECT_EQ(r.method + " " + r.path, "PUT /api/session");
    // Compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(r.body, R"({"username":"alice","password":"s3cret","restrictToIP":false})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.Header("kjx-sitesessionid").empty());
    EXPECT_FALSE(r.HasHeader("X-ConsumerKey"));
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_TRUE(client.LoggedIn());
    EXPECT_EQ(client.AccessToken(), accessToken);
    EXPECT_EQ(client.Account().ID, 42);
    EXPECT_EQ(client.Account().DisplayName, "Alice");
    EXPECT_EQ(client.Account().Username, "alice");

    // The token from the login answer authorizes what follows (the service
    // refuses the call without it), also on a second call without a new token.
    EXPECT_TRUE(client.requestFeature("s", "d"));
    r = Last();
    const std::string bearer = r.Header("Authorization");
    // With a start position of 0, rfind can match at the very beginning or nowhere, which makes
    // this a prefix test.
    EXPECT_EQ(bearer.rfind("Bearer ", 0), 0u);
    // "Bearer " is 7 characters long, so substr(7) is the encoded token. Decoded, it begins with
    // the account id 42 given in SetUp().
    EXPECT_EQ(zuv::DecodeBase64(bearer.substr(7)).rfind("token-42-", 0), 0u);
    EXPECT_TRUE(client.requestFeature("s", "d"));
    EXPECT_EQ(Last().Header("Authorization"), bearer);
    EXPECT_EQ(client.Status().code, 0);

    EXPECT_TRUE(client.logout());
    r = Last();
    EXPECT_EQ(r.method + " " + r.path, "DELETE /api/session");
    EXPECT_FALSE(client.LoggedIn());
    EXPECT_FALSE(client.Connected());
    // Logout also clears what the client kept locally: token, account and connection.
    EXPECT_EQ(client.AccessToken(), "");
    EXPECT_EQ(client.Account().ID, 0);
    EXPECT_EQ(service.OpenSessions(), 0u);

    // Without a session the next request goes with the consumer key again; a
    // logout without a session still sends the DELETE.
    EXPECT_TRUE(client.logout());
    EXPECT_EQ(Last().method, "DELETE");
    EXPECT_TRUE(Last().HasHeader("X-ConsumerKey"));
    EXPECT_FALSE(Last().HasHeader("Authorization"));
}

TEST_F(KJXClientTest, LoginByAccessTokenAndNewTokens)
{
    TZUVKJXServerClient client(service.BaseURL(), "1.0", false);
    ASSERT_TRUE(client.getSession());
    ASSERT_TRUE(client.login(accessToken, true));
    EXPECT_EQ(Last().body, R"({"accessToken":")" + accessToken + R"(","restrictToIP":true})");
    EXPECT_EQ(client.Account().ID, 42);
    // A login by token fills the account id from the answer but leaves the user name empty, as the
    // caller gave none.
    EXPECT_EQ(client.Account().Username, "");

    // Each answer now brings a new token and retires the old one: every call
    // succeeds only when the client took the new token out of the answer.
    service.SetRotateTokens(true);
    // Collects the distinct Authorization headers. Call 1 sends the login token, call 2 the token
    // from answer 1, call 3 the one from answer 2; a client that repeated a token would leave
    // fewer than 3 entries.
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(client.requestFeature("s", "d")) << client.Status().description;
        seen.insert(Last().Header("Authorization"));
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(KJXClientTest, FailuresGiveFalseWithAClearStatus)
{
    auto client = LoggedInClient();
    using zuv::test::THttpResponse;
    struct Case
    {
        const char* name;
        THttpResponse answer;
        int code;
        // An empty text leaves the wording open; the loop then just asks that some description is
        // present.
        std::string description;
    };
    // The body reports success with code 0, yet the HTTP status decides and the call must fail
    // with 500.
    THttpResponse serverError{500, "", {}, R"({"status":{"code":0}})", "application/json"};
    THttpResponse notJson{200, "", {}, "<html>maintenance</html>", "text/html"};
    THttpResponse noStatus{200, "", {}, R"({"ID":"1"})", "application/json"};
    THttpResponse empty{200, "", {}, "", "application/json"};
    // A 2xx status is not enough: 201 with a body that reports success still counts as a failure.
    THttpResponse created{201, "", {}, R"({"status":{"code":0}})", "application/json"};
    const Case cases[] = {
        {"500", serverError, 500, "Internal Server Error"},
        {"not JSON", notJson, zuv::kKJXBadAnswer, ""},
        {"no status", noStatus, zuv::kKJXBadAnswer, ""},
        {"empty", empty, zuv::kKJXBadAnswer, ""},
        {"201", created, 201, "Created"},
        {"service code", TOrvalisTestService::Envelope(7, "Name taken."), 7, "Name taken."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A scripted answer serves one call. Further down, the call after a scripted error gets
        // the normal answer again and succeeds.
        service.Script("POST", "/api/zuv/report/feature", c.answer);
        EXPECT_FALSE(client->requestFeature("s", "d"));
        EXPECT_EQ(client->Status().code, c.code);
        if (!c.description.empty())
        {
            EXPECT_EQ(client->Status().description, c.description);
        }
        EXPECT_FALSE(client->Status().description.empty());
    }

    // The service's error list comes with the status, and stays valid after the next call.
    service.Script(
        "POST", "/api/zuv/report/feature",
        THttpResponse{200,
                      "",
                      {},
                      R"({"status":{"code":9,"description":"Invalid.","errors":[{"field":"summary"}]}})",
                      "application/json"});
    EXPECT_FALSE(client->requestFeature("", "d"));
    // This copy is what the test is about: the next successful call clears the errors in the
    // client's own status, while the copy must still be readable.
    const zuv::TKJXClientStatus status = client->Status();
    // Has to be an ASSERT because the pointer is dereferenced below.
    ASSERT_TRUE(status.errors);
    EXPECT_TRUE(client->requestFeature("s", "d"));
    EXPECT_EQ(status.errors->AsJSON(), R"([{"field":"summary"}])");
    EXPECT_FALSE(client->Status().errors);

    // A refused login.
    TZUVKJXServerClient other(service.BaseURL(), "1.0", false);
    EXPECT_TRUE(other.getSession());
    EXPECT_FALSE(other.login("alice", "wrong", false));
    EXPECT_EQ(other.Status().code, TOrvalisTestService::kCodeInvalidLogin);
    EXPECT_FALSE(other.LoggedIn());
}

TEST_F(KJXClientTest, DeadOrSlowServiceFailsQuickly)
{
    auto client = LoggedInClient();
    client->SetTimeouts(300, 300);
    // The answer comes after 3000 ms, so the 2 second limit below tells a client that gave up at
    // its timeout from one that waited for the answer.
    service.SetDelayMs(3000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->updateServerOnlineStatus("1", true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(client->Status().code, zuv::kKJXNoAnswer);
    // Leaving out the first letter accepts both "Timed out" and "timed out".
    EXPECT_NE(client->Status().description.find("imed out"), std::string::npos);
    // Later requests, such as the one a logged-in client sends when destroyed, are answered
    // without the delay again.
    service.SetDelayMs(0);

    // Nothing listens on this port, so the connection itself fails. The client reports it with the
    // same code as a timeout.
    TZUVKJXServerClient refused("http://127.0.0.1:" + std::to_string(zuv::test::ClosedLoopbackPort()), "1.0",
                                false);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(refused.getSession());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(refused.Status().code, zuv::kKJXNoAnswer);
    EXPECT_FALSE(refused.Status().description.empty());
}

TEST_F(KJXClientTest, WithoutAnAddressNothingIsSentAndOneLineIsLogged)
{
    zuv::test::TTempDir dir;
    const std::string logFile = dir.File("zuvserver.log");
    {
        // The inner block destroys the logger before the file is read. The client is declared
        // after the logger it points to, so it goes first.
        zuv::TPZQLogger logger(zuv::TPZQLogger::ltFile, logFile, zuv::llDebug, false);
        TZUVKJXServerClient client("", "1.0", false);
        client.SetLogger(&logger);
        EXPECT_FALSE(client.getSession());
        EXPECT_FALSE(client.login("alice", "s3cret", false));
        EXPECT_FALSE(client.updateServerOnlineStatus("1", true));
        EXPECT_EQ(client.Status().code, zuv::kKJXNotConfigured);
        EXPECT_FALSE(client.Status().description.empty());
    }
    std::ifstream in(logFile);
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t lines = 0;
    // The first search wants the full phrase and the following ones a shorter form, so a second
    // mention in slightly different words would also raise the count above 1.
    for (std::size_t p = log.find("no address is set"); p != std::string::npos;
         p = log.find("no address", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
    // The password must stay out of the log even at debug level.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(service.Requests().size(), 0u);
}

TEST_F(KJXClientTest, DestroyingALoggedInClientEndsTheSession)
{
    // The temporary client dies within this statement, so its destructor must have finished the
    // DELETE by the time the next line looks for it.
    LoggedInClient().reset();
    EXPECT_EQ(Last().method + " " + Last().path, "DELETE /api/session");
    EXPECT_EQ(service.OpenSessions(), 0u);
}

TEST_F(KJXClientTest, ThreadsShareOneClient)
{
    auto client = LoggedInClient();
    // Atomic because all four threads add to it. They use it and the client by reference, so the
    // joins must come before either goes out of scope.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 5; ++i)
                    ok += client->requestFeature("s", "d") ? 1 : 0;
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 20);
    // 4 threads with 5 calls each make 20; the service's own count shows that no request was lost
    // or sent twice.
    EXPECT_EQ(service.FeatureRequests().size(), 20u);
}
