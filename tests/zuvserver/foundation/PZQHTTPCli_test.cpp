/*
 * Drives the HTTP client against a local test server and checks both ends of the exchange. A
 * fixture test sets a URL and options on the client, sends a request, then compares the client's
 * status, body and error text with what it expects, and often the request the server recorded.
 * Client settings persist between requests, so the order of steps inside a test matters. The last
 * two tests use their own endpoints to cover failed connections, time-outs and certificate checks,
 * where the status is -1 instead of an HTTP code.
 */
#include "zuvserver/foundation/PZQHTTPCli.h"

#include "tests/support/HttpsFileServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

using zuv::TPZQHTTPCli;
using zuv::test::THttpRequest;
using zuv::test::THttpResponse;
using zuv::test::TTestHttpServer;

namespace
{

// Answers by path: /echo echoes the body, /missing is a 404 with a body,
// /redirect points at /echo, /big is a 100 000-byte body, /utf8 holds "é".
THttpResponse Route(const THttpRequest& r)
{
    if (r.path == "/missing")
        return {404, "", {}, "no such thing", "text/plain"};
    if (r.path == "/redirect")
        return {302, "", {{"Location", "/echo"}}, "moved", "text/plain"};
    if (r.path == "/big")
        return {200, "", {}, std::string(100000, 'x'), "application/octet-stream"};
    if (r.path == "/utf8")
        return {200, "", {}, "caf\xC3\xA9", "text/plain; charset=utf-8"};
    // Paths not matched above land here, so /echo is simply the fallback. A GET without a body is
    // answered with "GET:", which the redirect test relies on.
    return {200, "", {}, r.method + ":" + r.body, "application/json; charset=utf-8"};
}

std::string ReadFile(const std::string& p)
{
    // Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened reads
    // as an empty string, not as an error.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HTTPCliTest : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    std::string Url(const std::string& path) const { return server.BaseURL() + path; }
    // Needs at least one recorded request, since back() on an empty list is undefined. Call it
    // only after a request has reached the server.
    THttpRequest Last() const { return server.Requests().back(); }

    // Declared before the client, so the client is destroyed first, while the server still exists.
    TTestHttpServer server{Route};
    TPZQHTTPCli http;
};

} // namespace

TEST_F(HTTPCliTest, QueryIsJoinedToTheURL)
{
    struct Case
    {
        std::string url, query, target;
    };
    // The joiner depends on the URL: "?" when it has no query yet, "&" when it has one, and
    // nothing when it already ends in "&". An empty query leaves the URL untouched.
    const Case cases[] = {
        {"/echo", "a=1&b=2", "/echo?a=1&b=2"},
        {"/echo?x=1&", "a=1", "/echo?x=1&a=1"},
        {"/echo?x=1", "a=1", "/echo?x=1&a=1"},
        {"/echo?x=1", "", "/echo?x=1"},
        {"/echo", "", "/echo"},
    };
    for (const auto& c : cases)
    {
        http.SetURL(Url(c.url));
        http.SetQuery(c.query);
        EXPECT_EQ(http.Get(), 200);
        EXPECT_EQ(Last().target, c.target);
    }
}

TEST_F(HTTPCliTest, MethodsBodiesAndHeaders)
{
    http.SetUserAgent("Agent/1.0");
    http.SetURL(Url("/echo"));
    http.SetContentType("application/json");
    http.SetContent(R"({"a":"\u00e9"})");
    http.SetHeader("Authorization", "first");
    // The name differs from the line above only in case, and the second value must replace the
    // first.
    http.SetHeader("authorization", "second");
    EXPECT_EQ(http.Post(), 200);
    EXPECT_EQ(http.Response(), R"(POST:{"a":"\u00e9"})");
    EXPECT_EQ(http.LastError(), "OK");
    // The server sends "application/json; charset=utf-8"; the client is expected to report the
    // type without its parameters.
    EXPECT_EQ(http.ResponseContentType(), "application/json");
    THttpRequest r = Last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "Agent/1.0");
    EXPECT_EQ(r.Header("Authorization"), "second");
    EXPECT_FALSE(r.HasHeader("Cookie"));

    // The header list is kept: a later GET still sends Content-Type.
    EXPECT_EQ(http.Get(), 200);
    EXPECT_EQ(Last().method, "GET");
    EXPECT_EQ(Last().Header("Content-Type"), "application/json");
    EXPECT_EQ(Last().body, "");

    http.SetContent("put body");
    EXPECT_EQ(http.Put(), 200);
    EXPECT_EQ(Last().method, "PUT");
    EXPECT_EQ(Last().body, "put body");
    EXPECT_EQ(http.Delete(), 200);
    EXPECT_EQ(Last().method, "DELETE");
    // "put body" is still set on the client, yet nothing follows the colon: Delete sends no
    // content.
    EXPECT_EQ(http.Response(), "DELETE:");

    // Values that hold line breaks cannot add headers of their own.
    http.ClearHeaders();
    http.SetHeader("X-Token", "abc\r\nX-Injected: 1");
    http.SetReferer("http://ref.example/");
    EXPECT_EQ(http.Get(), 200);
    EXPECT_FALSE(Last().HasHeader("X-Injected"));
    // Only the CR and LF are dropped, so the two halves run together in one value.
    EXPECT_EQ(Last().Header("X-Token"), "abcX-Injected: 1");
    EXPECT_EQ(Last().Header("Referer"), "http://ref.example/");
    EXPECT_FALSE(Last().HasHeader("Content-Type"));
}

TEST_F(HTTPCliTest, ErrorStatusesAreAnswers)
{
    http.SetURL(Url("/missing"));
    EXPECT_EQ(http.Get(), 404);
    EXPECT_EQ(http.LastError(), "Not Found");
    EXPECT_EQ(http.Response(), "no such thing");

    // Bytes of the body come back as they were sent.
    http.SetURL(Url("/utf8"));
    EXPECT_EQ(http.Get(), 200);
    EXPECT_EQ(http.Response(), "caf\xC3\xA9");

    http.SetURL(Url("/redirect"));
    // Redirects are not followed unless asked for, so the 302 arrives with its own body.
    EXPECT_EQ(http.Get(), 302);
    EXPECT_EQ(http.Response(), "moved");
    http.SetFollowRedirects(true);
    EXPECT_EQ(http.Get(), 200);
    EXPECT_EQ(http.Response(), "GET:");
    EXPECT_EQ(http.EffectiveURL(), Url("/echo"));
}

TEST_F(HTTPCliTest, DownloadToFileWithProgressEvents)
{
    zuv::test::TTempDir dir;
    int begins = 0, ends = 0, dataEvents = 0;
    std::int64_t lengthAtBegin = 0, lastReported = 0;
    http.OnDownloadBegin = [&](TPZQHTTPCli& s)
    {
        ++begins;
        lengthAtBegin = s.ResponseContentLength();
        // Each transfer counts from zero. Without this reset, the third transfer would be compared
        // with the 100000 left over from the second and the growth check would fail.
        lastReported = 0;
        EXPECT_EQ(s.BytesReceived(), 0);
    };
    http.OnDownloadData = [&](TPZQHTTPCli&, std::int64_t n)
    {
        ++dataEvents;
        EXPECT_GT(n, lastReported);
        lastReported = n;
    };
    http.OnDownloadEnd = [&](TPZQHTTPCli&) { ++ends; };

    http.SetURL(Url("/echo"));
    ASSERT_EQ(http.Get(), 200);
    const std::string before = http.Response();
    http.SetURL(Url("/big"));
    EXPECT_EQ(http.GetFile(dir.File("big.bin")), 200);
    EXPECT_EQ(ReadFile(dir.File("big.bin")), std::string(100000, 'x'));
    // GetFile sends the body to the file only, so the text from the earlier /echo request is still
    // there.
    EXPECT_EQ(http.Response(), before);
    // One begin and one end for each of the two transfers so far, /echo and /big.
    EXPECT_EQ(begins, 2);
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(lengthAtBegin, 100000);
    EXPECT_EQ(http.BytesReceived(), 100000);
    EXPECT_GE(dataEvents, 2);

    // A blank name is a plain Get.
    EXPECT_EQ(http.GetFile("  "), 200);
    EXPECT_EQ(http.Response().size(), 100000u);

    // A file that cannot be created: nothing is sent.
    const std::size_t sent = server.RequestCount();
    EXPECT_EQ(http.GetFile(dir.File("no/such/folder/f.bin")), -1);
    EXPECT_NE(http.LastError().find("Cannot create file"), std::string::npos);
    EXPECT_EQ(server.RequestCount(), sent);
    // The blank-name download raised the count from 2 to 3; the refused one raised no event.
    EXPECT_EQ(ends, 3);
}

TEST(HTTPCli, TransportFailuresGiveMinusOneQuickly)
{
    TPZQHTTPCli http;
    http.SetURL("http://127.0.0.1:" + std::to_string(zuv::test::ClosedLoopbackPort()) + "/x");
    EXPECT_EQ(http.Get(), -1);
    EXPECT_FALSE(http.LastError().empty());
    EXPECT_EQ(http.Response(), "");

    zuv::test::TSilentPort silent;
    http.SetURL("http://127.0.0.1:" + std::to_string(silent.Port()) + "/x");
    // The limit is 300 ms, while the check below allows 5 seconds so that a slow machine does not
    // fail the test.
    http.SetTimeoutMs(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http.Get(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Leaving out the first letter matches both "Timed out" and "timed out".
    EXPECT_NE(http.LastError().find("imed out"), std::string::npos) << http.LastError();
}

TEST(HTTPCli, HttpsVerifiesTheCertificate)
{
    zuv::test::THttpsFileServer https;
    ASSERT_TRUE(https.Start()) << https.Error();
    https.WriteFile("hello.txt", "secure hello");

    TPZQHTTPCli http;
    http.SetURL(https.BaseURL() + "/hello.txt");
    EXPECT_EQ(http.Get(), -1); // self-signed: refused
    EXPECT_FALSE(http.LastError().empty());

    // The server's own certificate now serves as the trusted authority, so the request refused
    // above succeeds on the same client.
    http.SetCAFile(https.CertFile());
    EXPECT_EQ(http.Get(), 200);
    EXPECT_EQ(http.Response(), "secure hello");
    http.SetURL(https.BaseURL() + "/absent.txt");
    EXPECT_EQ(http.Get(), 404);
}
