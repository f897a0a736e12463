#pragma once

#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/PZQHTTPCli.h"

#include <memory>
#include <mutex>
#include <string>

namespace zuv
{

class TPZQLogger;

// Status codes of our own, beside the service's codes and HTTP statuses.
constexpr int kKJXNoAnswer = -1;      // no connection, name, certificate or time-out failure
constexpr int kKJXBadAnswer = -2;     // a 200 whose body is not the service's JSON envelope
constexpr int kKJXNotConfigured = -3; // no service address is set: nothing is sent

// The outcome of the last request.
struct TKJXClientStatus
{
    int code = 0; // 0 on success
    std::string description;
    // The service's error list when it named errors; shared, so a copy of the
    // status stays valid after the next request.
    std::shared_ptr<TPZQData> errors;
};

// The logged-in account.
struct TKJXAccount
{
    int ID = 0;
    std::string DisplayName;
    std::string Username;
    std::string Password;
};

// The HTTP and JSON work of the session protocol: headers, the request and the
// answer envelope. Used by TKJXClient only, under its lock.
class TKJXHttpInterface
{
public:
    TKJXHttpInterface(const std::string& userAgent, const std::string& site, const std::string& appKey);

    bool RequestGet(const std::string& path, TPZQData* answer);
    bool RequestDelete(const std::string& path, TPZQData* answer);
    bool RequestPost(const std::string& path, TPZQData& body, TPZQData* answer);
    bool RequestPut(const std::string& path, TPZQData& body, TPZQData* answer);

    void SetRequestHeaders();
    // Reads the envelope ("status", optional "token") of the response text into answer.
    void ParseResponse(TPZQData& answer);

    TPZQHTTPCli& Http() { return FHttp; }
    TKJXClientStatus FStatus;
    std::string FAppKey;
    std::string FToken;          // the last non-empty "token" the service sent
    std::string FAppAccessToken; // from the last successful login
    std::string FSite;
    std::string FSessionID;
    std::string FRemoteAddress;

private:
    enum class Verb
    {
        Get,
        Delete,
        Post,
        Put
    };
    bool Request(Verb verb, const std::string& path, TPZQData* body, TPZQData* answer);

    TPZQHTTPCli FHttp;
};

// The client side of the Orvalis web service's session protocol: session,
// login by password or access token, logout, and the requests of subclasses
// with the session's headers and answer envelope. Each request, status reset
// to header clearing, runs under the client's lock, so the threads of one
// game server never interleave requests on their shared client.
//
// An empty site means the web service is not used: every request fails at
// once with kKJXNotConfigured, and one line says so in the log.
class TKJXClient
{
public:
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kTimeoutMs = 30000;

    TKJXClient(const std::string& site, const std::string& appKey, const std::string& clientName);
    // Logs out when logged in.
    virtual ~TKJXClient();
    TKJXClient(const TKJXClient&) = delete;
    TKJXClient& operator=(const TKJXClient&) = delete;

    bool getSession();
    bool login(const std::string& username, const std::string& password, bool restrictToIP);
    bool login(const std::string& accessToken, bool restrictToIP);
    // Sends the DELETE of the session whatever the state, then forgets the session; always true.
    bool logout();

    [[nodiscard]] TKJXClientStatus Status() const;
    [[nodiscard]] TKJXAccount Account() const;
    [[nodiscard]] bool LoggedIn() const;
    [[nodiscard]] bool Connected() const;
    [[nodiscard]] std::string RemoteAddress() const;
    [[nodiscard]] std::string AccessToken() const;
    [[nodiscard]] std::string Site() const;

    // Where the one "not configured" line goes; no logger, no line.
    void SetLogger(TPZQLogger* logger);
    void SetTimeouts(int connectMs, int totalMs);
    // Extra trust anchors for the service's certificate (tests, private deployments).
    void SetCAFile(const std::string& file);

protected:
    bool doGet(const std::string& path, TPZQData* answer);
    bool doDelete(const std::string& path, TPZQData* answer);
    bool doPost(const std::string& path, TPZQData& body, TPZQData* answer);
    bool doPut(const std::string& path, TPZQData& body, TPZQData* answer);

private:
    bool Configured();
    bool LoginWith(TPZQData& body, const std::string* username, const std::string* password);

    std::unique_ptr<TKJXHttpInterface> FInterface;
    TKJXAccount FAccount;
    bool FLoggedIn = false;
    mutable std::recursive_mutex FCS; // guards every field and each request from start to end
    bool FConnected = false;
    bool FLogoutOnFree = true;
    TPZQLogger* FLogger = nullptr;
    bool FNotConfiguredLogged = false;
};

// Percent-encodes all but the unreserved characters, for values put into a URL.
[[nodiscard]] std::string URLEncode(const std::string& text);

} // namespace zuv
