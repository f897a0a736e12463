#pragma once

// What the benchmark drivers share: their way out, a process's resident memory, and a voice
// server in a child process.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport
{

[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// The process's resident memory, in KiB; 0 when it cannot be read.
inline uint64_t residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string row; std::getline(status, row);)
        if (row.rfind("VmRSS:", 0) == 0)
            return std::stoull(row.substr(6));
    return 0;
}

// The CPU seconds (user and system) the process has used so far; 0 when they cannot be read.
inline double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Letters and digits, which go into a voice command as they are.
inline std::string randomText(std::mt19937& random, size_t length)
{
    static constexpr char kSigns[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<size_t> pick(0, sizeof kSigns - 2);
    std::string text(length, ' ');
    for (char& c : text)
        c = kSigns[pick(random)];
    return text;
}

// Waits until what a server's send queues hold (queued(), read about every 100 ms) has stayed at
// quietBytes or less for quietFor, or atMost passed: a house is set once the paced answers of its
// logins and subscriptions went out, not when the last of them was asked for.
inline void waitUntilQuiet(const std::function<uint64_t()>& queued, uint64_t quietBytes,
                           std::chrono::steady_clock::duration quietFor, std::chrono::steady_clock::duration atMost)
{
    using Clock = std::chrono::steady_clock;
    for (auto quietSince = Clock::now(), until = Clock::now() + atMost;
         Clock::now() - quietSince < quietFor && Clock::now() < until;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (queued() > quietBytes)
            quietSince = Clock::now();
    }
}

// Runs work(i) for every i below count, on `threads` threads at once, and returns when all ran.
template <typename Work> void inFlight(uint32_t count, int threads, Work work)
{
    std::atomic<uint32_t> next{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back(
            [&]
            {
                for (uint32_t i = next++; i < count; i = next++)
                    work(i);
            });
    for (std::thread& t : running)
        t.join();
}

// A figure (a process's resident memory, the queued bytes) sampled on a thread of its own every
// period, from its making until stop(), which hands back the highest.
class PeakSampler
{
public:
    PeakSampler(std::function<uint64_t()> sample, std::chrono::milliseconds period)
        : m_Thread(
              [this, sample = std::move(sample), period]
              {
                  while (m_Running)
                  {
                      m_Peak = std::max(m_Peak.load(), sample());
                      std::this_thread::sleep_for(period);
                  }
              })
    {
    }
    ~PeakSampler() { (void)stop(); }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;

    uint64_t stop()
    {
        m_Running = false;
        if (m_Thread.joinable())
            m_Thread.join();
        return m_Peak;
    }

private:
    std::atomic<bool> m_Running{true};
    std::atomic<uint64_t> m_Peak{0};
    std::thread m_Thread;
};

// A voice server in a child process of the bench, so that its CPU time and resident memory are
// the library's alone. The child runs serve(out, in): it writes a first line up `out` (its port,
// and what else the bench needs) and serves until `in` reaches its end, which stopServerChild
// brings about.
struct ServerChild
{
    pid_t pid = -1;
    int fromChild = -1; // what the child writes after its first line
    int toChild = -1;
    std::string firstLine; // empty when the child did not start
};

template <typename Serve> ServerChild startServerChild(Serve serve)
{
    ServerChild server;
    int toParent[2];
    int toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0)
        return server;
    server.pid = fork();
    if (server.pid == 0)
    {
        close(toParent[0]);
        close(toChild[1]);
        serve(toParent[1], toChild[0]);
        _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    server.fromChild = toParent[0];
    server.toChild = toChild[1];
    for (char c = 0; read(server.fromChild, &c, 1) == 1 && c != '\n';)
        server.firstLine += c;
    return server;
}

inline void stopServerChild(ServerChild& server)
{
    close(server.toChild);
    int status = 0;
    waitpid(server.pid, &status, 0);
}

} // namespace benchsupport
