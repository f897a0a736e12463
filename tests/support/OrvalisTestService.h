#pragma once

#include "tests/support/TestHttpServer.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zuv::test
{

// A local Orvalis web service for tests: real HTTP on 127.0.0.1 and a free
// port. It keeps sessions, accounts and tokens, registered servers with their
// online status and connection counts, and the reports it received; records
// every request; and can be told to answer a method and path with a given
// answer instead (an HTTP error, a body that is not JSON, a delay...).
//
//   TOrvalisTestService service;            // Start() is the one call needed
//   ASSERT_TRUE(service.Start());
//   service.AddAccount("alice", "secret", 42, "Alice");
//   TZUVKJXServerClient client(service.BaseURL(), "1.0.0.0", false);
//
// Every /api request must carry a known session ("kjx-sitesessionid") or an
// accepted consumer key ("X-ConsumerKey", Base64); the /api/zuv calls also
// need "Authorization: Bearer <Base64 of a token from a login>". A refusal is
// a 200 answer whose "status" holds code 401 or 403.
class TOrvalisTestService
{
public:
    using Json = nlohmann::ordered_json;

    static constexpr int kCodeInvalidLogin = 401;
    static constexpr int kCodeNotAuthorized = 401;
    static constexpr int kCodeBadConsumer = 403;
    static constexpr int kCodeNotFound = 404;

    TOrvalisTestService();
    ~TOrvalisTestService();

    bool Start();
    void Stop();
    // "http://127.0.0.1:<port>": the base address for the clients.
    [[nodiscard]] std::string BaseURL() const { return FHttp.BaseURL(); }
    [[nodiscard]] std::uint16_t Port() const { return FHttp.Port(); }

    // An account that can log in; returns its access token.
    std::string AddAccount(const std::string& username, const std::string& password, int id,
                           const std::string& displayName);
    // By default the server and the player program's built-in keys are accepted.
    void AcceptConsumerKey(const std::string& key);
    // Every authorized answer then carries a new token and the old one stops working.
    void SetRotateTokens(bool rotate);
    // Every answer waits this long first (a slow service).
    void SetDelayMs(int ms);
    // From Hold until Release (or Stop) every answer waits: a service that has not
    // answered yet, for as long as the test wants.
    void Hold();
    void Release();
    // Requests waiting for Release.
    [[nodiscard]] int Held() const;

    // The next `times` requests to method and path (without query) get this
    // answer instead; times < 0: from now on.
    void Script(const std::string& method, const std::string& path, const THttpResponse& answer,
                int times = 1);
    void ClearScripts();
    // A 200 answer with the envelope {"status":{"code":..,"description":..}} and extra members.
    [[nodiscard]] static THttpResponse Envelope(int code, const std::string& description,
                                                const Json& members = Json::object());

    [[nodiscard]] std::vector<THttpRequest> Requests() const { return FHttp.Requests(); }
    [[nodiscard]] std::vector<THttpRequest> RequestsTo(const std::string& method,
                                                       const std::string& path) const;
    void ClearRequests() { FHttp.ClearRequests(); }

    struct TServer
    {
        std::string id;
        int owner = 0; // account id
        Json record;   // the last registration or update body
        bool online = false;
        int hostUpdates = 0;
        Json lastCount; // the last connection count body
    };
    [[nodiscard]] std::optional<TServer> Server(const std::string& id) const;
    [[nodiscard]] std::size_t ServerCount() const;
    [[nodiscard]] std::vector<Json> BugReports() const;
    [[nodiscard]] std::vector<Json> FeatureRequests() const;
    [[nodiscard]] std::size_t OpenSessions() const;

private:
    struct TAccount
    {
        std::string username, password, displayName, accessToken;
        int id = 0;
    };
    struct TScript
    {
        THttpResponse answer;
        int times = 1;
    };

    THttpResponse Handle(const THttpRequest& r);
    THttpResponse Answer(const THttpRequest& r);
    std::string NewToken(int accountId);

    TTestHttpServer FHttp;
    mutable std::mutex FLock; // guards everything below
    std::set<std::string> FConsumerKeys;
    std::vector<TAccount> FAccounts;
    std::set<std::string> FSessions;
    std::map<std::string, int> FTokens; // token -> account id
    std::map<std::string, TServer> FServers;
    std::vector<Json> FBugs, FFeatures;
    std::map<std::string, TScript> FScripts; // "METHOD path"
    bool FRotate = false;
    int FDelayMs = 0;
    bool FHold = false;
    int FHeld = 0;
    std::condition_variable FReleased; // with FLock: FHold went false
    int FCounter = 0;
};

} // namespace zuv::test
