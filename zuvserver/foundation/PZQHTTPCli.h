#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zuv
{

// The main program's HTTP client: a stateful object over libcurl. Set the URL,
// the query, the content and the headers, call one request method and read the
// status, the response and LastError. It never throws: a failed request gives
// -1 with the reason in LastError. HTTP/1.1 only; certificates are always
// verified; connect and total time-outs keep a dead service from hanging the
// caller. One thread at a time per object; events fire on that thread.
class TPZQHTTPCli
{
public:
    using TNotifyEvent = std::function<void(TPZQHTTPCli& sender)>;
    using TPZQDocDataEvent = std::function<void(TPZQHTTPCli& sender, std::int64_t len)>;

    static constexpr int kDefaultConnectTimeoutMs = 10000;
    static constexpr int kDefaultTimeoutMs = 60000;

    explicit TPZQHTTPCli(const std::string& userAgent = {}, bool noCookies = true);
    ~TPZQHTTPCli();
    TPZQHTTPCli(const TPZQHTTPCli&) = delete;
    TPZQHTTPCli& operator=(const TPZQHTTPCli&) = delete;

    // Each returns the answer's status code (4xx and 5xx included) or -1.
    int Get();
    // The body goes to the file, created or emptied before the request; a blank
    // name makes this Get. A file that cannot be created gives -1, nothing sent.
    int GetFile(const std::string& filename);
    int Post();
    int Put();
    int Delete();

    // Adds the header or replaces the value of the one of that name (any case).
    void SetHeader(const std::string& name, const std::string& value);
    void ClearHeaders() { FHeaders.clear(); }
    [[nodiscard]] std::string Header(const std::string& name) const;

    const std::string& URL() const { return FURL; }
    void SetURL(const std::string& v) { FURL = v; }
    // A ready query ("a=1&b=2"), appended to the URL unencoded.
    const std::string& Query() const { return FQuery; }
    void SetQuery(const std::string& v) { FQuery = v; }
    const std::string& Content() const { return FContent; }
    void SetContent(const std::string& v) { FContent = v; }
    const std::string& ContentType() const { return FContentType; }
    void SetContentType(const std::string& v) { FContentType = v; }
    const std::string& UserAgent() const { return FUserAgent; }
    void SetUserAgent(const std::string& v) { FUserAgent = v; }
    bool FollowRedirects() const { return FFollowRedirects; }
    void SetFollowRedirects(bool v) { FFollowRedirects = v; }
    const std::string& Referer() const { return FReferer; }
    void SetReferer(const std::string& v) { FReferer = v; }
    void SetProxy(const std::string& host, int port, const std::string& username = {},
                  const std::string& password = {});

    // Extra trust anchors (a PEM file), for tests and private deployments.
    void SetCAFile(const std::string& v) { FCAFile = v; }
    void SetConnectTimeoutMs(int v) { FConnectTimeoutMs = v; }
    // Whole request, 0 for none.
    void SetTimeoutMs(int v) { FTimeoutMs = v; }
    int TimeoutMs() const { return FTimeoutMs; }

    const std::string& Response() const { return FResponse; }
    const std::string& ResponseContentType() const { return FResponseContentType; }
    // -1 when the answer announced no length.
    std::int64_t ResponseContentLength() const { return FResponseContentLength; }
    std::int64_t BytesReceived() const { return FBytesReceived; }
    // The status text of the last answer ("OK" too), or the error message.
    const std::string& LastError() const { return FLastError; }
    // The address the last answer came from, after any redirects.
    const std::string& EffectiveURL() const { return FEffectiveURL; }

    // The URL actually requested: URL joined with Query.
    [[nodiscard]] std::string FullURL() const;

    TNotifyEvent OnDownloadBegin;    // once per request, when the final answer's headers are in
    TPZQDocDataEvent OnDownloadData; // bytes of the body received so far
    TNotifyEvent OnDownloadEnd;      // after every request that got an answer

private:
    enum class Method
    {
        Get,
        Post,
        Put,
        Delete
    };
    struct Transfer;

    int Perform(Method method, const std::string& filename);
    static std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t n, void* user);
    static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user);

    void* FCurl = nullptr; // the libcurl easy handle, kept for its connection cache
    bool FNoCookies = true;
    std::vector<std::pair<std::string, std::string>> FHeaders;

    std::string FURL, FQuery, FContent;
    std::string FContentType = "application/x-www-form-urlencoded";
    std::string FUserAgent;
    bool FFollowRedirects = false;
    std::string FReferer;
    std::string FProxyHost, FProxyUsername, FProxyPassword;
    int FProxyPort = 0;
    std::string FCAFile;
    int FConnectTimeoutMs = kDefaultConnectTimeoutMs;
    int FTimeoutMs = kDefaultTimeoutMs;

    std::string FResponse, FResponseContentType, FLastError, FEffectiveURL;
    std::int64_t FResponseContentLength = 0;
    std::int64_t FBytesReceived = 0;
};

} // namespace zuv
