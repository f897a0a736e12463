#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zuv::test
{

struct THttpRequest
{
    std::string method;
    std::string target; // path and query as sent
    std::string path;   // target before "?"
    std::string query;  // target after "?", without it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    [[nodiscard]] bool HasHeader(const std::string& name) const;
    // The first header of that name (any case), or "".
    [[nodiscard]] std::string Header(const std::string& name) const;
};

struct THttpResponse
{
    int status = 200;
    std::string reason; // empty: the usual text for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "application/json";
    int delayMs = 0;       // wait before answering (a slow service)
    bool hangUp = false;   // close the connection without an answer
    bool noLength = false; // no Content-Length: the body ends with the connection
};

// A small HTTP/1.1 server on 127.0.0.1 and a free port, for tests: each request
// is recorded and answered by the handler, one connection per request
// (Connection: close), each on its own thread. Stops by itself when destroyed.
class TTestHttpServer
{
public:
    using Handler = std::function<THttpResponse(const THttpRequest&)>;

    explicit TTestHttpServer(Handler handler);
    ~TTestHttpServer();
    TTestHttpServer(const TTestHttpServer&) = delete;
    TTestHttpServer& operator=(const TTestHttpServer&) = delete;

    // Binds a free loopback port and starts serving; false when that failed.
    bool Start();
    void Stop();

    [[nodiscard]] std::uint16_t Port() const { return FPort; }
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string BaseURL() const;

    [[nodiscard]] std::vector<THttpRequest> Requests() const;
    [[nodiscard]] std::size_t RequestCount() const;
    void ClearRequests();

    [[nodiscard]] static std::string ReasonFor(int status);

private:
    void AcceptLoop();
    void Serve(int fd);

    Handler FHandler;
    int FListenFd = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FAcceptThread;
    // One thread a connection; a finished one is joined when the next connection comes,
    // so a long run (a fuzzer's) keeps no dead threads.
    struct TWorker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex FThreadsLock; // guards FThreads
    std::vector<TWorker> FThreads;
    mutable std::mutex FRequestsLock; // guards FRequests
    std::vector<THttpRequest> FRequests;
};

// A port on 127.0.0.1 that accepts connections into its backlog and never
// answers: a service that hangs.
class TSilentPort
{
public:
    TSilentPort();
    ~TSilentPort();
    [[nodiscard]] std::uint16_t Port() const { return FPort; }

private:
    int FFd = -1;
    std::uint16_t FPort = 0;
};

// A loopback port with nothing listening on it (connection refused).
[[nodiscard]] std::uint16_t ClosedLoopbackPort();

} // namespace zuv::test
