/*
 * Speaks a JSON session protocol over HTTP: TKJXClient holds the login state and the lock, while
 * TKJXHttpInterface builds, sends and reads one request at a time. A call passes through
 * Configured to Request, which sets the headers, sends, and lets ParseResponse turn the envelope
 * into FStatus. The session id from getSession and a token found in an answer shape the headers of
 * later requests until logout clears them.
 */
#include "zuvserver/server/kjxclient.h"

#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/foundation/base64.h"

namespace zuv
{

// ---- TKJXHttpInterface ----

TKJXHttpInterface::TKJXHttpInterface(const std::string& userAgent, const std::string& site,
                                     const std::string& appKey)
    : FAppKey(appKey), FSite(site), FHttp({}, true)
{
    FHttp.SetUserAgent(userAgent);
    FHttp.SetFollowRedirects(false);
}

// The application key goes out only while no session id is known; once getSession has stored one,
// the id takes its place. logout empties the id, which brings the key back.
void TKJXHttpInterface::SetRequestHeaders()
{
    // Header values are Base64 without line breaks: a long key or token would
    // otherwise break the header.
    if (!FSessionID.empty())
        FHttp.SetHeader("kjx-sitesessionid", FSessionID);
    else
        FHttp.SetHeader("X-ConsumerKey", EncodeBase64(FAppKey, false));
    if (!FToken.empty())
        FHttp.SetHeader("Authorization", "Bearer " + EncodeBase64(FToken, false));
}

void TKJXHttpInterface::ParseResponse(TPZQData& answer)
{
    answer.SetAsJSON(FHttp.Response());
    // Without the envelope the answer cannot be taken for a success.
    if (!answer.IsObject() || !answer.Exists("status") || !answer.GetObjectValue("status")->IsObject())
    {
        FStatus.code = kKJXBadAnswer;
        FStatus.description = "The web service sent an answer that could not be read.";
        return;
    }
    TPZQData* status = answer.GetObjectValue("status");
    FStatus.code = status->GetIntValue("code");
    FStatus.description = status->GetStringValue("description");
    // The list is cloned because answer may be Request's scratch object, which is gone by the time
    // a caller reads the status.
    TPZQData* errors = status->GetObjectValue("errors");
    if (errors->IsArray() && errors->Count() > 0)
        FStatus.errors = errors->Clone();
    // An answer without a token leaves the previous one in use. A new token is taken out of the
    // answer, so callers do not see it among the data.
    const std::string token = answer.GetStringValue("token");
    if (!token.empty())
    {
        FToken = token;
        answer.Delete("token");
    }
}

// Success needs both HTTP status 200 and an envelope code of 0. A 404 gives code 404 and its body
// is not parsed; a 200 whose envelope says 7 gives code 7; both return false.
bool TKJXHttpInterface::Request(Verb verb, const std::string& path, TPZQData* body, TPZQData* answer)
{
    // Drops the previous error list too, since ParseResponse sets errors only when the new answer
    // has some.
    FStatus = TKJXClientStatus{};
    FHttp.SetURL(FSite + path);
    FHttp.SetQuery({});
    if (body != nullptr)
    {
        FHttp.SetContentType("application/json");
        FHttp.SetContent(body->AsJSON());
    }
    SetRequestHeaders();
    int result = -1;
    switch (verb)
    {
    case Verb::Get:
        result = FHttp.Get();
        break;
    case Verb::Delete:
        result = FHttp.Delete();
        break;
    case Verb::Post:
        result = FHttp.Post();
        break;
    case Verb::Put:
        result = FHttp.Put();
        break;
    }
    if (result != 200)
    {
        FStatus.code = result;
        FStatus.description = FHttp.LastError();
    }
    else
    {
        // The envelope is parsed even when the caller wants no answer, as it carries the status
        // and perhaps a new token.
        TPZQData scratch;
        ParseResponse(answer != nullptr ? *answer : scratch);
    }
    // FHttp is reused, and a call without a body sets no content, so the body of a PUT must be
    // emptied before the next GET.
    FHttp.ClearHeaders();
    FHttp.SetContent({});
    return FStatus.code == 0;
}

bool TKJXHttpInterface::RequestGet(const std::string& path, TPZQData* answer)
{
    return Request(Verb::Get, path, nullptr, answer);
}

bool TKJXHttpInterface::RequestDelete(const std::string& path, TPZQData* answer)
{
    return Request(Verb::Delete, path, nullptr, answer);
}

bool TKJXHttpInterface::RequestPost(const std::string& path, TPZQData& body, TPZQData* answer)
{
    return Request(Verb::Post, path, &body, answer);
}

bool TKJXHttpInterface::RequestPut(const std::string& path, TPZQData& body, TPZQData* answer)
{
    return Request(Verb::Put, path, &body, answer);
}

// ---- TKJXClient ----

TKJXClient::TKJXClient(const std::string& site, const std::string& appKey, const std::string& clientName)
    : FInterface(std::make_unique<TKJXHttpInterface>("Mozilla/5.0 (compatible;) " + clientName, site, appKey))
{
    SetTimeouts(kConnectTimeoutMs, kTimeoutMs);
}

TKJXClient::~TKJXClient()
{
    try
    {
        if (LoggedIn() && FLogoutOnFree)
            logout();
    }
    catch (const std::exception&)
    {
        // Nothing may leave a destructor; the session then simply expires.
    }
}

// Callers hold FCS. On an empty site this overwrites FStatus, so Status explains the failure
// though nothing was sent.
bool TKJXClient::Configured()
{
    if (!FInterface->FSite.empty())
        return true;
    FInterface->FStatus =
        TKJXClientStatus{kKJXNotConfigured, "The Orvalis web service address is not set.", {}};
    if (!FNotConfiguredLogged && FLogger != nullptr)
        FLogger->Log("Orvalis web service: no address is set, so it is not used.", llMinimal);
    FNotConfiguredLogged = true;
    return false;
}

bool TKJXClient::getSession()
{
    std::lock_guard lock(FCS);
    if (!Configured())
        return false;
    TPZQData answer;
    if (!FInterface->RequestGet("/api/session", &answer))
        return false;
    FInterface->FSessionID = answer.GetStringValue("id");
    FInterface->FRemoteAddress = answer.GetStringValue("RemoteAddress");
    FConnected = true;
    return true;
}

// Shared end of both logins; the caller holds FCS and has checked Configured. A failed request
// returns before the login fields change, so an earlier login stays in place. Null pointers mean
// that name and password are unknown, as with an access token, and FAccount then keeps what it
// had.
bool TKJXClient::LoginWith(TPZQData& body, const std::string* username, const std::string* password)
{
    TPZQData answer;
    if (!FInterface->RequestPut("/api/session", body, &answer))
        return false;
    FLoggedIn = true;
    FInterface->FAppAccessToken = answer.GetStringValue("accessToken");
    TPZQData* account = answer.GetObjectValue("account");
    FAccount.ID = account->GetIntValue("id");
    FAccount.DisplayName = account->GetStringValue("displayName");
    if (username != nullptr)
        FAccount.Username = *username;
    if (password != nullptr)
        FAccount.Password = *password;
    return true;
}

bool TKJXClient::login(const std::string& username, const std::string& password, bool restrictToIP)
{
    std::lock_guard lock(FCS);
    if (!Configured())
        return false;
    TPZQData body;
    body.SetStringValue("username", username);
    body.SetStringValue("password", password);
    body.SetBoolValue("restrictToIP", restrictToIP);
    return LoginWith(body, &username, &password);
}

bool TKJXClient::login(const std::string& accessToken, bool restrictToIP)
{
    std::lock_guard lock(FCS);
    if (!Configured())
        return false;
    TPZQData body;
    body.SetStringValue("accessToken", accessToken);
    body.SetBoolValue("restrictToIP", restrictToIP);
    return LoginWith(body, nullptr, nullptr);
}

// The result of the DELETE is ignored, so the local session ends even when the service cannot be
// reached. The ids are cleared only after the request, whose headers still need them. FAccount
// keeps Username and Password.
bool TKJXClient::logout()
{
    std::lock_guard lock(FCS);
    if (Configured())
        (void)FInterface->RequestDelete("/api/session", nullptr);
    FLoggedIn = false;
    FInterface->FSessionID.clear();
    FInterface->FToken.clear();
    FInterface->FAppAccessToken.clear();
    FAccount.ID = 0;
    FAccount.DisplayName.clear();
    FConnected = false;
    return true;
}

bool TKJXClient::doGet(const std::string& path, TPZQData* answer)
{
    std::lock_guard lock(FCS);
    return Configured() && FInterface->RequestGet(path, answer);
}

bool TKJXClient::doDelete(const std::string& path, TPZQData* answer)
{
    std::lock_guard lock(FCS);
    return Configured() && FInterface->RequestDelete(path, answer);
}

bool TKJXClient::doPost(const std::string& path, TPZQData& body, TPZQData* answer)
{
    std::lock_guard lock(FCS);
    return Configured() && FInterface->RequestPost(path, body, answer);
}

bool TKJXClient::doPut(const std::string& path, TPZQData& body, TPZQData* answer)
{
    std::lock_guard lock(FCS);
    return Configured() && FInterface->RequestPut(path, body, answer);
}

// Describes the last request of whichever thread made it, since the lock is free between a request
// and this call.
TKJXClientStatus TKJXClient::Status() const
{
    std::lock_guard lock(FCS);
    return FInterface->FStatus;
}

TKJXAccount TKJXClient::Account() const
{
    std::lock_guard lock(FCS);
    return FAccount;
}

bool TKJXClient::LoggedIn() const
{
    std::lock_guard lock(FCS);
    return FLoggedIn;
}

bool TKJXClient::Connected() const
{
    std::lock_guard lock(FCS);
    return FConnected;
}

std::string TKJXClient::RemoteAddress() const
{
    std::lock_guard lock(FCS);
    return FInterface->FRemoteAddress;
}

std::string TKJXClient::AccessToken() const
{
    std::lock_guard lock(FCS);
    return FInterface->FAppAccessToken;
}

std::string TKJXClient::Site() const
{
    std::lock_guard lock(FCS);
    return FInterface->FSite;
}

// The pointer is not owned: the logger must stay valid for as long as this client can use it.
void TKJXClient::SetLogger(TPZQLogger* logger)
{
    std::lock_guard lock(FCS);
    FLogger = logger;
}

void TKJXClient::SetTimeouts(int connectMs, int totalMs)
{
    std::lock_guard lock(FCS);
    FInterface->Http().SetConnectTimeoutMs(connectMs);
    FInterface->Http().SetTimeoutMs(totalMs);
}

void TKJXClient::SetCAFile(const std::string& file)
{
    std::lock_guard lock(FCS);
    FInterface->Http().SetCAFile(file);
}

// Works on bytes, so UTF-8 text gives one escape per byte: a space (0x20) becomes %20 and é (0xC3
// 0xA9) becomes %C3%A9. The slash is escaped too, so encode single values, not a whole path.
std::string URLEncode(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // c must be unsigned: with a negative char, c >> 4 would index before the start of digits.
    for (unsigned char c : text)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
        {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

} // namespace zuv
