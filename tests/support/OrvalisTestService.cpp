/*
 * Answers HTTP requests as an in-memory web service whose state a test can set up and inspect. The
 * HTTP server hands each request to Handle, which gets the reply from Answer and then applies
 * holding and delay. Answer tries scripted replies first, then checks the caller, the JSON body,
 * the session calls and, for the rest, the login token. The handler and the test's own calls share
 * the state under FLock, which is not recursive, so a method holding it must not call another that
 * takes it.
 */
#include "tests/support/OrvalisTestService.h"

#include "zuvserver/foundation/base64.h"

namespace zuv::test
{

namespace
{

// Turns "%41" into "A" and "+" into a space. A percent sign without two valid hex digits after it
// is copied as it stands.
std::string UrlDecode(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] == '%' && i + 2 < s.size())
        {
            const std::string hex = s.substr(i + 1, 2);
            char* end = nullptr;
            const long v = std::strtol(hex.c_str(), &end, 16);
            // strtol stops at the first character that is not hex, so this holds only when both
            // digits were used; "4x" fails here.
            if (end == hex.c_str() + 2)
            {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i] == '+' ? ' ' : s[i];
    }
    return out;
}

// Returns the decoded value of the first pair whose key matches; keys are compared undecoded. For
// "a=1&id=10%2B2" and "id" the result is "10+2". A missing key and a key without a value both give
// an empty string.
std::string QueryValue(const std::string& query, const std::string& key)
{
    std::size_t pos = 0;
    while (pos <= query.size())
    {
        const std::size_t amp = query.find('&', pos);
        const std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return eq == std::string::npos ? "" : UrlDecode(pair.substr(eq + 1));
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    return {};
}

} // namespace

TOrvalisTestService::TOrvalisTestService() : FHttp([this](const THttpRequest& r) { return Handle(r); })
{
    FConsumerKeys = {"9a6e2c4f8b1d3705f6a8c2e4b0d91736", "6c2a8e4b0f9d1357a4c6e8b2f0d39571"};
}

// Stops the HTTP server while the lock, the maps and the condition variable its handler uses still
// exist.
TOrvalisTestService::~TOrvalisTestService()
{
    Stop();
}

bool TOrvalisTestService::Start()
{
    return FHttp.Start();
}

void TOrvalisTestService::Stop()
{
    // Handlers held in Handle must wake first, or they would still be waiting while the HTTP
    // server stops.
    Release();
    FHttp.Stop();
}

// The access token joins the id and the shared counter, so two accounts with the same id still get
// different tokens: id 42 on a fresh service gives "access-42-1".
std::string TOrvalisTestService::AddAccount(const std::string& username, const std::string& password, int id,
                                            const std::string& displayName)
{
    std::lock_guard lock(FLock);
    TAccount a{username, password, displayName,
               "access-" + std::to_string(id) + "-" + std::to_string(++FCounter), id};
    FAccounts.push_back(a);
    return a.accessToken;
}

void TOrvalisTestService::AcceptConsumerKey(const std::string& key)
{
    std::lock_guard lock(FLock);
    FConsumerKeys.insert(key);
}

void TOrvalisTestService::SetRotateTokens(bool rotate)
{
    std::lock_guard lock(FLock);
    FRotate = rotate;
}

void TOrvalisTestService::SetDelayMs(int ms)
{
    std::lock_guard lock(FLock);
    FDelayMs = ms;
}

void TOrvalisTestService::Hold()
{
    std::lock_guard lock(FLock);
    FHold = true;
}

// The flag changes under the lock, so a handler about to wait cannot miss it. Notifying after the
// lock is freed lets the woken handlers take it at once.
void TOrvalisTestService::Release()
{
    {
        std::lock_guard lock(FLock);
        FHold = false;
    }
    FReleased.notify_all();
}

int TOrvalisTestService::Held() const
{
    std::lock_guard lock(FLock);
    return FHeld;
}

// A second script for the same method and path replaces the first, including its remaining count.
void TOrvalisTestService::Script(const std::string& method, const std::string& path,
                                 const THttpResponse& answer, int times)
{
    std::lock_guard lock(FLock);
    FScripts[method + " " + path] = TScript{answer, times};
}

void TOrvalisTestService::ClearScripts()
{
    std::lock_guard lock(FLock);
    FScripts.clear();
}

// The body starts with "status", as ordered_json keeps insertion order. Members are copied over it
// afterwards, so one named "status" would replace it.
THttpResponse TOrvalisTestService::Envelope(int code, const std::string& description, const Json& members)
{
    Json body = Json::object();
    body["status"] = {{"code", code}, {"description", description}};
    for (const auto& [k, v] : members.items())
        body[k] = v;
    THttpResponse r;
    r.body = body.dump();
    return r;
}

std::vector<THttpRequest> TOrvalisTestService::RequestsTo(const std::string& method,
                                                          const std::string& path) const
{
    std::vector<THttpRequest> out;
    for (auto& r : FHttp.Requests())
        if (r.method == method && r.path == path)
            out.push_back(r);
    return out;
}

std::optional<TOrvalisTestService::TServer> TOrvalisTestService::Server(const std::string& id) const
{
    std::lock_guard lock(FLock);
    const auto it = FServers.find(id);
    if (it == FServers.end())
        return std::nullopt;
    return it->second;
}

std::size_t TOrvalisTestService::ServerCount() const
{
    std::lock_guard lock(FLock);
    return FServers.size();
}

std::vector<TOrvalisTestService::Json> TOrvalisTestService::BugReports() const
{
    std::lock_guard lock(FLock);
    return FBugs;
}

std::vector<TOrvalisTestService::Json> TOrvalisTestService::FeatureRequests() const
{
    std::lock_guard lock(FLock);
    return FFeatures;
}

std::size_t TOrvalisTestService::OpenSessions() const
{
    std::lock_guard lock(FLock);
    return FSessions.size();
}

// The caller must hold FLock: this changes the counter and the token map without locking. Earlier
// tokens of the account stay valid.
std::string TOrvalisTestService::NewToken(int accountId)
{
    const std::string token = "token-" + std::to_string(accountId) + "-" + std::to_string(++FCounter);
    FTokens[token] = accountId;
    return token;
}

THttpResponse TOrvalisTestService::Handle(const THttpRequest& r)
{
    THttpResponse answer;
    try
    {
        answer = Answer(r);
    }
    catch (const std::exception& e)
    {
        // A JSON field of the wrong type, such as a number for "ID", makes body.value throw; the
        // test then sees a 400 with the reason as text.
        answer = THttpResponse{400, "", {}, e.what(), "text/plain"};
    }
    // Answer has released FLock by now. A held request has therefore already changed the state and
    // only its reply waits.
    std::unique_lock lock(FLock);
    if (FHold)
    {
        ++FHeld;
        // The wait gives up FLock, so other requests and the test's calls go on meanwhile.
        FReleased.wait(lock, [this] { return !FHold; });
        --FHeld;
    }
    // Adds to a scripted answer's own delay: 200 ms scripted and 50 ms here make 250 ms.
    answer.delayMs += FDelayMs;
    return answer;
}

THttpResponse TOrvalisTestService::Answer(const THttpRequest& r)
{
    std::lock_guard lock(FLock);
    // Scripts come before every check, so they also work for callers without a session or key and
    // for paths outside /api.
    if (auto it = FScripts.find(r.method + " " + r.path); it != FScripts.end())
    {
        THttpResponse scripted = it->second.answer;
        // With times 2 the first use leaves 1 and the second removes the script. Zero or a
        // negative count is never decremented, so that script stays. The answer is copied
        // beforehand because erasing destroys it.
        if (it->second.times > 0 && --it->second.times == 0)
            FScripts.erase(it);
        return scripted;
    }

    // rfind with start position 0 can only match at the beginning, so this is a prefix test.
    if (r.path.rfind("/api/", 0) != 0)
        return THttpResponse{404, "", {}, "Not found", "text/plain"};

    // Who is calling: a known session, or an application with an accepted key.
    if (r.HasHeader("kjx-sitesessionid"))
    {
        // A session header decides alone: when it is unknown, the request is refused even with a
        // good consumer key.
        if (FSessions.count(r.Header("kjx-sitesessionid")) == 0)
            return Envelope(kCodeNotAuthorized, "Invalid session.");
    }
    else if (FConsumerKeys.count(DecodeBase64(r.Header("X-ConsumerKey"))) == 0)
        return Envelope(kCodeBadConsumer, "Invalid consumer key.");

    // An empty body counts as an empty object, so GET and DELETE pass. The last argument turns
    // parse exceptions off; bad text comes back as a discarded value instead.
    Json body = Json::parse(r.body.empty() ? std::string("{}") : r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return THttpResponse{400, "", {}, "Bad JSON", "text/plain"};

    if (r.path == "/api/session")
    {
        if (r.method == "GET")
        {
            const std::string id = "session-" + std::to_string(++FCounter);
            FSessions.insert(id);
            return Envelope(0, "OK", {{"id", id}, {"RemoteAddress", "127.0.0.1"}});
        }
        if (r.method == "PUT")
        {
            const TAccount* found = nullptr;
            for (const auto& a : FAccounts)
            {
                // An access token in the body takes precedence, and the user name and password are
                // then ignored. The loop runs to the end, so of several matching accounts the last
                // one added is used.
                if (body.contains("accessToken") ? body.value("accessToken", "") == a.accessToken
                                                 : (body.value("username", "") == a.username &&
                                                    body.value("password", "") == a.password))
                    found = &a;
            }
            if (found == nullptr)
                return Envelope(kCodeInvalidLogin, "Invalid username or password.");
            return Envelope(0, "OK",
                            {{"accessToken", found->accessToken},
                             {"account", {{"id", found->id}, {"displayName", found->displayName}}},
                             {"token", NewToken(found->id)}});
        }
        if (r.method == "DELETE")
        {
            // Logging out drops the session and, when a bearer token came along, that token too.
            // Erasing an unknown one does nothing.
            FSessions.erase(r.Header("kjx-sitesessionid"));
            const std::string auth = r.Header("Authorization");
            if (auth.rfind("Bearer ", 0) == 0)
                FTokens.erase(DecodeBase64(auth.substr(7)));
            return Envelope(0, "OK");
        }
    }

    // Session requests with another method also end here as a 404.
    if (r.path.rfind("/api/zuv/", 0) != 0)
        return THttpResponse{404, "", {}, "Not found", "text/plain"};

    const std::string auth = r.Header("Authorization");
    const auto token =
        auth.rfind("Bearer ", 0) == 0 ? FTokens.find(DecodeBase64(auth.substr(7))) : FTokens.end();
    if (token == FTokens.end())
        return Envelope(kCodeNotAuthorized, "Not logged in.");
    // Copied before the rotation below, which erases the entry the iterator points to.
    const int account = token->second;
    Json extra = Json::object();
    if (FRotate)
    {
        FTokens.erase(token);
        extra["token"] = NewToken(account);
    }
    // Successful answers below go through this, so that a rotated token reaches the client.
    const auto ok = [&](Json members = Json::object())
    {
        for (const auto& [k, v] : extra.items())
            members[k] = v;
        return Envelope(0, "OK", members);
    };
    // A server of another account gives nullptr just like an unknown id, so callers answer both
    // with "not found". The pointer is good only while FLock is held and the entry remains.
    const auto serverOf = [&](const std::string& id) -> TServer*
    {
        const auto it = FServers.find(id);
        return it != FServers.end() && it->second.owner == account ? &it->second : nullptr;
    };

    if (r.path == "/api/zuv/user/server")
    {
        if (r.method == "POST")
        {
            // Registering the same name and TCP port again for one account returns the existing id
            // and stored values; the stored record is not updated. Missing fields compare as an
            // empty name and port 0.
            for (auto& [id, s] : FServers)
                if (s.owner == account && s.record.value("Name", "") == body.value("Name", "") &&
                    s.record.value("TCPPort", 0) == body.value("TCPPort", 0))
                    return ok({{"ID", id},
                               {"AlreadyRegistered", true},
                               {"Host", s.record.value("Host", "")},
                               {"NoPlayerRooms", s.record.value("NoPlayerRooms", false)},
                               {"Name", s.record.value("Name", "")}});
            // The counter is shared with sessions and tokens, so ids rise but have gaps: a counter
            // going from 4 to 5 gives "1005".
            const std::string id = std::to_string(1000 + ++FCounter);
            FServers[id] = TServer{id, account, body, false, 0, Json()};
            return ok({{"ID", id}, {"AlreadyRegistered", false}});
        }
        if (r.method == "PUT")
        {
            TServer* s = serverOf(body.value("ID", ""));
            if (s == nullptr)
                return Envelope(kCodeNotFound, "Server not found.");
            // The whole record is replaced, not merged; owner, online state and counts are kept.
            s->record = body;
            return ok();
        }
        if (r.method == "DELETE")
        {
            const std::string id = QueryValue(r.query, "id");
            if (serverOf(id) == nullptr)
                return Envelope(kCodeNotFound, "Server not found.");
            FServers.erase(id);
            return ok();
        }
    }
    // These status calls name the server in the body's "ID", and ownership is checked before the
    // path's last part.
    if (r.method == "PUT" && r.path.rfind("/api/zuv/user/server/", 0) == 0)
    {
        TServer* s = serverOf(body.value("ID", ""));
        if (s == nullptr)
            return Envelope(kCodeNotFound, "Server not found.");
        if (r.path == "/api/zuv/user/server/updateHost")
            ++s->hostUpdates;
        else if (r.path == "/api/zuv/user/server/setOnlineStatus")
            s->online = body.value("Online", false);
        else if (r.path == "/api/zuv/user/server/updateConnectionCount")
            s->lastCount = body;
        else
            return THttpResponse{404, "", {}, "Not found", "text/plain"};
        return ok();
    }
    if (r.method == "POST" && r.path == "/api/zuv/report/bug")
    {
        FBugs.push_back(body);
        return ok();
    }
    if (r.method == "POST" && r.path == "/api/zuv/report/feature")
    {
        FFeatures.push_back(body);
        return ok();
    }
    return THttpResponse{404, "", {}, "Not found", "text/plain"};
}

} // namespace zuv::test
