/*
 * An accept thread takes connections from a loopback socket and gives each its own worker thread,
 * which reads one request, records it, calls the handler and writes the reply. Stop raises FStop,
 * which the accept loop and a delayed answer both watch, and joins the accept thread before the
 * workers. The worker list and the recorded requests have separate locks, so tests can read
 * requests while connections come and go. The silent and the closed port come from the same
 * binding helper, without any thread.
 */
#include "tests/support/TestHttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zuv::test
{

namespace
{

// Checked before each read, so the buffer can pass it by one read of at most 16384 bytes.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// Counts for each wait for bytes, not for a whole request. Stop can't cut such a wait short, so it
// may take this long when a peer has gone silent.
constexpr int kIoTimeoutMs = 5000;

std::string Trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

// Reads what is there within the time-out; false at end, error or time-out.
bool ReadSome(int fd, std::string& into)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kIoTimeoutMs) <= 0)
        return false;
    char buf[16384];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

// A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the peer into an error return, where SIGPIPE would end the test process.
void SendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size())
    {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

int BindLoopback(std::uint16_t& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below. The caller's
    // port is written only on success.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

bool THttpRequest::HasHeader(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

// Gives "" both for a missing header and for an empty one; HasHeader tells them apart.
std::string THttpRequest::Header(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return {};
}

TTestHttpServer::TTestHttpServer(Handler handler) : FHandler(std::move(handler)) {}

TTestHttpServer::~TTestHttpServer()
{
    Stop();
}

bool TTestHttpServer::Start()
{
    // A second Start while listening changes nothing. After a Stop it binds anew, and the port may
    // differ.
    if (FListenFd >= 0)
        return true;
    FListenFd = BindLoopback(FPort);
    if (FListenFd < 0)
        return false;
    // Must be cleared before the thread starts, or a server that was stopped before would leave
    // its accept loop at once.
    FStop = false;
    FAcceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void TTestHttpServer::Stop()
{
    FStop = true;
    if (FAcceptThread.joinable())
        FAcceptThread.join();
    // Only the accept thread adds workers and it has ended by now, so the list swapped out here is
    // complete.
    std::vector<TWorker> threads;
    {
        std::lock_guard lock(FThreadsLock);
        threads.swap(FThreads);
    }
    for (auto& w : threads)
        w.thread.join();
    if (FListenFd >= 0)
    {
        close(FListenFd);
        FListenFd = -1;
    }
}

std::string TTestHttpServer::BaseURL() const
{
    return "http://127.0.0.1:" + std::to_string(FPort);
}

std::vector<THttpRequest> TTestHttpServer::Requests() const
{
    std::lock_guard lock(FRequestsLock);
    return FRequests;
}

std::size_t TTestHttpServer::RequestCount() const
{
    std::lock_guard lock(FRequestsLock);
    return FRequests.size();
}

void TTestHttpServer::ClearRequests()
{
    std::lock_guard lock(FRequestsLock);
    FRequests.clear();
}

std::string TTestHttpServer::ReasonFor(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

void TTestHttpServer::AcceptLoop()
{
    while (!FStop)
    {
        // The short wait lets the loop look at FStop about every 20 ms when nobody connects.
        pollfd p{FListenFd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        const int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(FThreadsLock);
        // Joining hardly waits, as setting done is the last thing a worker does. It must come
        // before the erase: destroying a joinable thread ends the process.
        std::erase_if(FThreads,
                      [](TWorker& w)
                      {
                          if (!*w.done)
                              return false;
                          w.thread.join();
                          return true;
                      });
        // Shared by the worker and its list entry, so the flag stays valid when the vector moves
        // its entries.
        auto done = std::make_shared<std::atomic<bool>>(false);
        FThreads.push_back({std::thread(
                                [this, fd, done]
                                {
                                    Serve(fd);
                                    close(fd);
                                    *done = true;
                                }),
                            done});
    }
}

void TTestHttpServer::Serve(int fd)
{
    std::string data;
    std::size_t headEnd;
    // A head that is too long, cut off or too slow ends the connection without an answer or a
    // record.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (data.size() > kMaxHead || !ReadSome(fd, data))
            return;

    THttpRequest req;
    const std::string head = data.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // Splitting at the first and last space keeps a target with spaces whole: "GET /a b HTTP/1.1"
    // gives "/a b". A line with fewer than two spaces is dropped.
    const std::size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1)
        return;
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    while (lineEnd != std::string::npos && lineEnd < head.size())
    {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            req.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }

    std::size_t length = 0;
    if (req.HasHeader("Content-Length"))
        length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
    if (length > kMaxBody)
        return;
    // A client that sent this header may hold its body back until it sees the interim answer, so
    // it goes out before the body is read.
    if (strcasecmp(req.Header("Expect").c_str(), "100-continue") == 0)
        SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // The reads for the head may already have brought part of the body; what follows the 4 bytes
    // of the blank line is kept.
    data.erase(0, headEnd + 4);
    while (data.size() < length)
        if (!ReadSome(fd, data))
            return;
    req.body = data.substr(0, length);

    {
        // Recorded before the handler runs, so a test sees the request even if the answer is
        // delayed or never sent. The lock is released first, so the handler may itself call
        // Requests. Handlers can run on several threads at once.
        std::lock_guard lock(FRequestsLock);
        FRequests.push_back(req);
    }
    THttpResponse res;
    if (FHandler)
        res = FHandler(req);
    else
        res.status = 404;

    // Sleeps in steps of 5 ms so that Stop can break off a long delay.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(res.delayMs);
    while (!FStop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (res.hangUp || FStop)
        return;

    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " +
                      (res.reason.empty() ? ReasonFor(res.status) : res.reason) + "\r\n";
    if (!res.contentType.empty())
        out += "Content-Type: " + res.contentType + "\r\n";
    if (!res.noLength)
        out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    for (const auto& [n, v] : res.headers)
        out += n + ": " + v + "\r\n";
    out += "Connection: close\r\n\r\n";
    // An answer to HEAD keeps the Content-Length of the body but leaves the body out.
    if (req.method != "HEAD")
        out += res.body;
    SendAll(fd, out);
    // Tells the client that the answer is complete, which is the only sign of it when noLength is
    // set.
    shutdown(fd, SHUT_WR);
}

TSilentPort::TSilentPort()
{
    FFd = BindLoopback(FPort);
}

TSilentPort::~TSilentPort()
{
    if (FFd >= 0)
        close(FFd);
}

// Gives 0 when no port could be bound.
std::uint16_t ClosedLoopbackPort()
{
    std::uint16_t port = 0;
    const int fd = BindLoopback(port);
    if (fd >= 0)
        close(fd); // nothing listens there any more
    return port;
}

} // namespace zuv::test
