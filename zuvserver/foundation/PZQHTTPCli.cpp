/*
 * Runs blocking HTTP requests through one libcurl easy handle per object. The setters only store
 * values; Get, GetFile, Post, Put and Delete go to Perform, which turns the stored values into
 * libcurl options and blocks until the transfer ends. While it runs, libcurl calls OnHeaderLine
 * for each header line and OnBody for each piece of body, and both find their state through a
 * Transfer on Perform's stack. Errors inside the callbacks are parked in that Transfer, and
 * Perform turns them into -1 and FLastError. Settings and response fields live in the object
 * between requests, so a second call must not start before the first returns.
 */
#include "zuvserver/foundation/PZQHTTPCli.h"

#include "zuvserver/platform/Paths.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <strings.h>

namespace zuv
{

namespace
{

// A header name or value from outside (a token the service sent, say) must not
// be able to start a header of its own.
std::string NoLineBreaks(const std::string& s)
{
    // Drops only CR and LF and keeps the rest, so "a\r\nX: 1" becomes "aX: 1" and stays one header
    // line.
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

void GlobalInit()
{
    // curl_global_init must run before handles are created; call_once makes clients constructed at
    // the same time on other threads wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter
{
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

// State of one request, shared with libcurl's callbacks.
struct TPZQHTTPCli::Transfer
{
    TPZQHTTPCli* owner = nullptr;
    std::FILE* file = nullptr; // body sink for GetFile, else the string below
    std::string body;
    // Parsed from the status line so OnHeaderLine can judge an answer while it arrives; the code
    // returned to the caller is asked from libcurl afterwards.
    long status = 0;
    std::string statusText;
    std::int64_t contentLength = -1;
    bool hasLocation = false;
    // Set when the final answer's header block ends, so a later blank line, such as one after
    // trailers, cannot fire OnDownloadBegin again.
    bool begun = false;
    std::string handlerError; // an event handler threw: the request is aborted
};

TPZQHTTPCli::TPZQHTTPCli(const std::string& userAgent, bool noCookies)
    : FNoCookies(noCookies), FUserAgent(userAgent)
{
    GlobalInit();
    // May yield null; the constructor does not report it, Perform checks for it and returns -1.
    FCurl = curl_easy_init();
}

TPZQHTTPCli::~TPZQHTTPCli()
{
    if (FCurl != nullptr)
        curl_easy_cleanup(static_cast<CURL*>(FCurl));
}

void TPZQHTTPCli::SetHeader(const std::string& name, const std::string& value)
{
    // Compares without regard to case and keeps the stored spelling and position: after "Accept",
    // setting "ACCEPT" changes only the value, so a name occurs at most once in FHeaders.
    for (auto& [n, v] : FHeaders)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
        {
            v = value;
            return;
        }
    FHeaders.emplace_back(name, value);
}

std::string TPZQHTTPCli::Header(const std::string& name) const
{
    for (const auto& [n, v] : FHeaders)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    // An absent header and one stored with an empty value give the same result.
    return {};
}

void TPZQHTTPCli::SetProxy(const std::string& host, int port, const std::string& username,
                           const std::string& password)
{
    FProxyHost = host;
    FProxyPort = port;
    FProxyUsername = username;
    FProxyPassword = password;
}

std::string TPZQHTTPCli::FullURL() const
{
    // With query "a=1", "/p" gives "/p?a=1", "/p?x=1" gives "/p?x=1&a=1", and "/p?x=1&" gets no
    // second "&".
    if (FQuery.empty())
        return FURL;
    if (FURL.find('?') == std::string::npos)
        return FURL + "?" + FQuery;
    if (!FURL.empty() && FURL.back() == '&')
        return FURL + FQuery;
    return FURL + "&" + FQuery;
}

int TPZQHTTPCli::Get()
{
    return Perform(Method::Get, {});
}

int TPZQHTTPCli::GetFile(const std::string& filename)
{
    // Trimmed first because Perform takes an empty name as the sign to collect the body in memory.
    const std::string name = TrimText(filename);
    return Perform(Method::Get, name);
}

int TPZQHTTPCli::Post()
{
    return Perform(Method::Post, {});
}

int TPZQHTTPCli::Put()
{
    return Perform(Method::Put, {});
}

int TPZQHTTPCli::Delete()
{
    return Perform(Method::Delete, {});
}

// Receives one header line per call. Returning anything other than the byte count makes libcurl
// abort the transfer.
std::size_t TPZQHTTPCli::OnHeaderLine(char* data, std::size_t size, std::size_t n, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    // libcurl does not null-terminate the data, so the length has to be passed.
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0)
    {
        // A new answer (after a 100 or a followed redirect): start over.
        t.status = 0;
        t.statusText.clear();
        t.contentLength = -1;
        t.hasLocation = false;
        const std::size_t sp1 = line.find(' ');
        if (sp1 != std::string::npos)
        {
            // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving status 404 and text
            // "Not Found". Without a second space the text stays empty.
            t.status = std::strtol(line.c_str() + sp1 + 1, nullptr, 10);
            const std::size_t sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string::npos)
                t.statusText = TrimText(line.substr(sp2 + 1));
        }
        return len;
    }
    if (line.empty())
    {
        // A blank line ends a header block. A 100 or a 302 with Location that is being followed is
        // not the final answer, so the event waits for the next block; with following off, that
        // same 302 is final and fires it.
        const bool interim = t.status >= 100 && t.status < 200;
        const bool followed = t.owner->FFollowRedirects && t.hasLocation && t.status >= 300 && t.status < 400;
        if (!interim && !followed && !t.begun)
        {
            t.begun = true;
            t.owner->FResponseContentLength = t.contentLength;
            try
            {
                if (t.owner->OnDownloadBegin)
                    t.owner->OnDownloadBegin(*t.owner);
            }
            catch (const std::exception& e)
            {
                t.handlerError = e.what();
                // The blank line still carried its line ending, so 0 differs from the byte count
                // and stops the transfer.
                return 0;
            }
        }
        return len;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return len;
    const std::string name = TrimText(line.substr(0, colon));
    const std::string value = TrimText(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Content-Length") == 0)
        t.contentLength = std::strtoll(value.c_str(), nullptr, 10);
    else if (strcasecmp(name.c_str(), "Location") == 0)
        t.hasLocation = true;
    return len;
}

std::size_t TPZQHTTPCli::OnBody(char* data, std::size_t size, std::size_t n, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t.file != nullptr)
    {
        // A short write, for example on a full disk, returns 0 and so aborts the request.
        if (std::fwrite(data, 1, len, t.file) != len)
            return 0;
    }
    else
        t.body.append(data, len);
    // Counted before the event, so the handler sees a total that includes this piece.
    t.owner->FBytesReceived += static_cast<std::int64_t>(len);
    try
    {
        if (t.owner->OnDownloadData)
            t.owner->OnDownloadData(*t.owner, t.owner->FBytesReceived);
    }
    catch (const std::exception& e)
    {
        t.handlerError = e.what();
        return 0;
    }
    return len;
}

// Gives the final status or -1. On -1, FResponse, FResponseContentType and FEffectiveURL still
// hold what an earlier request left, so callers must check the result before reading them.
int TPZQHTTPCli::Perform(Method method, const std::string& filename)
{
    auto* curl = static_cast<CURL*>(FCurl);
    if (curl == nullptr)
    {
        FLastError = "The HTTP client could not be created.";
        return -1;
    }

    if (!FReferer.empty())
        SetHeader("Referer", FReferer);
    // Goes through SetHeader, so FContentType replaces a Content-Type the caller set by hand.
    if (method == Method::Post || method == Method::Put)
        SetHeader("Content-Type", FContentType);

    Transfer t;
    t.owner = this;
    std::unique_ptr<std::FILE, FileCloser> file;
    if (!filename.empty())
    {
        file.reset(std::fopen(filename.c_str(), "wb"));
        if (!file)
        {
            FLastError = "Cannot create file \"" + filename + "\". " + std::strerror(errno);
            return -1;
        }
        t.file = file.get();
    }

    // Reset clears the options but keeps live connections and cookies. Every option must therefore
    // be set again below, including the pointers to errorBuffer and t, which are new on each call.
    curl_easy_reset(curl);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const std::string url = FullURL();
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for time-outs, which would be unsuitable in a
    // multi-threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets are chosen by the server, so they get the same scheme limit as the first
    // URL.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, FFollowRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!FCAFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, FCAFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(FTimeoutMs));
    if (!FUserAgent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, FUserAgent.c_str());
    if (!FNoCookies)
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, ""); // in-memory cookie store
    if (!FProxyHost.empty())
    {
        curl_easy_setopt(curl, CURLOPT_PROXY, FProxyHost.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(FProxyPort));
        if (!FProxyUsername.empty() && !FProxyPassword.empty())
        {
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, FProxyUsername.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, FProxyPassword.c_str());
        }
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const auto addHeader = [&](const std::string& line)
    {
        // Append returns the list's head, normally the pointer already held. It is released before
        // reset, since reset would otherwise free the list it has just been given. On failure null
        // comes back and the old list stays owned.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr)
        {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& [name, value] : FHeaders)
    {
        const std::string n = NoLineBreaks(name), v = NoLineBreaks(value);
        // libcurl reads "Name:" with nothing after it as an order to remove that header; "Name;"
        // is its form for sending one with an empty value.
        addHeader(v.empty() ? n + ";" : n + ": " + v);
    }
    addHeader("Expect:"); // no 100-continue round trip for larger bodies
    // libcurl keeps only the pointer, so the list must outlive curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    switch (method)
    {
    case Method::Get:
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        break;
    case Method::Post:
    case Method::Put:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise
        // libcurl would measure the content up to its first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FContent.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, FContent.c_str());
        if (method == Method::Put)
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case Method::Delete:
        // Only the verb changes, the handle being back at its defaults after the reset; FContent
        // is not sent.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &TPZQHTTPCli::OnHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TPZQHTTPCli::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

    FBytesReceived = 0;
    const CURLcode rc = curl_easy_perform(curl);
    if (file)
    {
        // Buffered bytes may reach the disk only at fclose, so its result is checked here. Release
        // keeps FileCloser from closing the file twice. If the transfer failed too, its own error
        // is reported below instead.
        if (std::fclose(file.release()) != 0 && rc == CURLE_OK)
        {
            FLastError = "Cannot write file \"" + filename + "\".";
            return -1;
        }
    }
    if (rc != CURLE_OK)
    {
        // The handler's message comes first because libcurl knows only that a callback refused
        // data.
        if (!t.handlerError.empty())
            FLastError = t.handlerError;
        else if (errorBuffer[0] != '\0')
            FLastError = errorBuffer;
        else
            FLastError = curl_easy_strerror(rc);
        return -1;
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* contentType = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    // The string belongs to the handle, so it is copied here.
    FEffectiveURL = effective != nullptr ? effective : url;

    FLastError = t.statusText;
    // After GetFile the body is in the file and FResponse is left as it was.
    if (filename.empty())
        FResponse = std::move(t.body);
    std::string mime = contentType != nullptr ? contentType : "";
    // "text/html; charset=utf-8" is cut to "text/html".
    if (const std::size_t semi = mime.find(';'); semi != std::string::npos)
        mime.resize(semi);
    FResponseContentType = TrimText(mime);
    try
    {
        if (OnDownloadEnd)
            OnDownloadEnd(*this);
    }
    catch (const std::exception&)
    {
        // The answer is in; a failing observer does not change it.
    }
    return static_cast<int>(status);
}

} // namespace zuv
