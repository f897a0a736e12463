#pragma once

// A voice server for the benches to log in to: one virtual server on a loopback port of its own,
// with its manager and its pool of UDP workers, in the bench's process.

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/SendQueuePolicy.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/HandshakeLimiter.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport
{

struct VoiceBenchServer
{
    // With the opening limits given, or the library's defaults for none.
    explicit VoiceBenchServer(uint64_t workers, const xqj::HandshakeLimiter::Settings* limits = nullptr)
        : udp(workers, nullptr, nullptr)
    {
        xqj::VirtualServer::overrideHandshakeLimitsForTest(limits);
        xqj::ErrorCode error = 1;
        manager = std::make_unique<xqj::VirtualServerManager>(&udp, functions, error);
        xqj::Variables properties;
        xqj::registerVirtualServerVariables(properties);
        if (error != 0 || manager->addServer(serverID, properties, "127.0.0.1", 0, "", 0) != 0)
            return;
        server = manager->getServer(serverID);
        port = server->getLocalPort();
    }
    ~VoiceBenchServer() { stop(); }
    VoiceBenchServer(const VoiceBenchServer&) = delete;
    VoiceBenchServer& operator=(const VoiceBenchServer&) = delete;

    // False when the manager or the server could not be made.
    [[nodiscard]] bool started() const { return server != nullptr; }
    // Stops the server, once: a bench whose clients are still there stops it before they go.
    void stop()
    {
        if (server)
            (void)manager->stopServer(serverID);
        server.reset();
    }

    ServerLibFunctions functions{};
    xqj::UDPServer udp;
    std::unique_ptr<xqj::VirtualServerManager> manager;
    uint64_t serverID = 0;
    std::shared_ptr<xqj::VirtualServer> server;
    uint16_t port = 0;
};

// Semi-permanent channels named prefix1 to prefix<count>, made by the host; their ids are added
// to line, each after a space.
inline void addChannels(xqj::VirtualServer& server, const std::string& prefix, uint32_t count,
                        std::string& line)
{
    for (uint32_t c = 1; c <= count; ++c)
    {
        server.setChannelVariableAsString(0, xqj::CHANNEL_NAME, prefix + std::to_string(c));
        uint64_t channel = 0;
        server.flushChannelCreation(0, channel);
        server.setChannelVariableAsInt(channel, xqj::CHANNEL_FLAG_SEMI_PERMANENT, 1);
        server.flushChannelVariable(channel);
        line.append(" ").append(std::to_string(channel));
    }
}

// Channels like those a game host opens, count of them: 30-character names, 80-character topics
// of varied letters (about 660 bytes each of a login's channel list). False when one was not made.
inline bool addGameRooms(xqj::VirtualServer& server, uint32_t count)
{
    const auto topic = [](uint32_t seed)
    {
        std::string text;
        for (uint32_t x = seed * 2654435761U + 1; text.size() < 80; x = x * 1103515245 + 12345)
            text += (x >> 16) % 7 == 0 ? ' ' : static_cast<char>('a' + (x >> 16) % 26);
        return text;
    };
    for (uint32_t i = 0; i < count; ++i)
    {
        std::string name = "Game room " + std::to_string(i) + " ";
        name.resize(30, 'n');
        uint64_t id = 0;
        if (server.setChannelVariableAsString(0, xqj::CHANNEL_NAME, name) != xqj::ERROR_ok ||
            server.setChannelVariableAsString(0, xqj::CHANNEL_TOPIC, topic(i)) != xqj::ERROR_ok ||
            server.flushChannelCreation(0, id) != xqj::ERROR_ok)
            return false;
    }
    return true;
}

// The server of a bench that serves from a child process of its own: no identity level asked,
// the command budget as given (0 lifts it), room for maxClients, `channels` channels besides the
// default one, and `gameRooms` more like a game host's. The opening limits are lifted (every
// bench client comes from the one loopback address) unless the bench keeps the library's. Its
// port, then the ids of the `channels` it made, go to the pipe as a line. Ends the process when
// it cannot.
struct ChildVoiceServer
{
    struct Settings
    {
        int32_t commandBlock = 150;
        uint32_t maxClients = 64;
        uint32_t channels = 0;
        uint32_t gameRooms = 0;
        bool openingLimits = false;     // the library's default key-exchange limits
        ServerLibFunctions callbacks{}; // the host's
    };

    ChildVoiceServer(int out, int32_t commandBlock, uint32_t maxClients = 64, uint32_t channels = 0)
        : ChildVoiceServer(out, Settings{commandBlock, maxClients, channels})
    {
    }
    ChildVoiceServer(int out, const Settings& settings)
        : udp((init(settings.openingLimits), 5), nullptr, nullptr), functions(settings.callbacks)
    {
        xqj::ErrorCode error = 0;
        manager = std::make_unique<xqj::VirtualServerManager>(&udp, functions, error);
        xqj::Variables properties;
        xqj::registerVirtualServerVariables(properties);
        properties.setAsInt(xqj::VIRTUALSERVER_NEEDED_IDENTITY_SECURITY_LEVEL, 0);
        properties.setAsInt(xqj::VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK, settings.commandBlock);
        if (error != 0 ||
            manager->addServer(serverID, properties, "127.0.0.1", 0, "", settings.maxClients) != 0)
            std::_Exit(2);
        server = manager->getServer(serverID);
        line = std::to_string(server->getLocalPort());
        addChannels(*server, "room", settings.channels, line);
        if (!addGameRooms(*server, settings.gameRooms))
            std::_Exit(4);
        const std::string sent = line + "\n";
        if (write(out, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
            std::_Exit(3);
    }

    static void init(bool openingLimits)
    {
        xqj::initCryptoLibrary();
        if (openingLimits)
            return;
        auto& instance =
            const_cast<xqj::Variables&>(xqj::VariableDefinitions::instance().getInstanceVariables());
        instance.setAsUInt64(xqj::INSTANCE_HANDSHAKES_PER_SECOND_PER_ADDRESS, 0);
        instance.setAsUInt64(xqj::INSTANCE_HANDSHAKES_PER_SECOND, 0);
    }

    xqj::UDPServer udp;
    ServerLibFunctions functions{};
    std::unique_ptr<xqj::VirtualServerManager> manager;
    uint64_t serverID = 0;
    std::shared_ptr<xqj::VirtualServer> server;
    std::string line; // as sent: the port, then the ids of the channels made
};

// A child's watch of its stdin pipe: done once the parent closes it, the child's sign to end.
inline std::thread watchForEnd(int in, std::atomic<bool>& done)
{
    return std::thread(
        [in, &done]
        {
            char byte = 0;
            while (read(in, &byte, 1) > 0)
            {
            }
            done = true;
        });
}

// Each line read from the pipe, without its end, to take, until the pipe closes.
template <typename Take> void forEachLine(int from, Take take)
{
    std::string line;
    for (char c = 0; read(from, &c, 1) == 1;)
    {
        if (c != '\n')
        {
            line += c;
            continue;
        }
        take(line);
        line.clear();
    }
}

// Every line the library logs, handed to a function of the bench's, for as long as it lives.
class LineLog : public xqj::LogBase
{
public:
    explicit LineLog(std::function<void(const std::string&)> take) : m_Take(std::move(take)) {}
    void setOptionString(const std::string&) override {}
    void flush() override {}
    void closeLog(uint64_t) override {}
    void log(const std::string& message, xqj::TLogLevel, const std::string&, uint64_t, const std::string&,
             const std::string&) override
    {
        m_Take(message);
    }

private:
    const std::function<void(const std::string&)> m_Take;
};

// The server process's give-up lines up the pipe: "g <client id>", or with wholeLine
// "G <client id> <the line>".
class GiveUpLines : public LineLog
{
public:
    explicit GiveUpLines(int out, bool wholeLine = false)
        : LineLog(
              [this, out, wholeLine](const std::string& message)
              {
                  const size_t at = message.find("Gave up client ");
                  if (at == std::string::npos)
                      return;
                  const std::string id =
                      std::to_string(std::strtoull(message.c_str() + at + 15, nullptr, 10));
                  const std::string line =
                      wholeLine ? "G " + id + " " + message.substr(at) + "\n" : "g " + id + "\n";
                  std::lock_guard lock(m_Lock);
                  (void)!write(out, line.data(), line.size());
              })
    {
    }

private:
    std::mutex m_Lock; // one line at a time up the pipe
};

// A child's serving until its stdin pipe closes: every 100 ms it writes "q <bytes>", the most
// the process's connections had queued in that time (sampled every 10 ms).
inline void reportQueuedUntilEnd(int out, int in)
{
    using namespace std::chrono_literals;
    std::atomic<bool> done{false};
    std::thread reader = watchForEnd(in, done);
    for (uint64_t peak = 0, n = 1; !done; ++n)
    {
        std::this_thread::sleep_for(10ms);
        peak = std::max(peak, xqj::SendQueuePolicy::processQueued());
        if (n % 10 == 0)
        {
            const std::string queued = "q " + std::to_string(peak) + "\n";
            (void)write(out, queued.data(), queued.size());
            peak = 0;
        }
    }
    reader.join();
}

// What the parent reads of the "q" and "g" lines of such a child.
struct ServerNews
{
    std::atomic<uint64_t> peakQueued{0};
    std::atomic<uint64_t> lastQueued{0}; // the most of the last 100 ms
    std::mutex lock; // guards givenUp
    std::vector<uint16_t> givenUp;

    bool gaveUp(uint16_t clientID)
    {
        std::lock_guard guard(lock);
        return std::find(givenUp.begin(), givenUp.end(), clientID) != givenUp.end();
    }
    size_t giveUps()
    {
        std::lock_guard guard(lock);
        return givenUp.size();
    }
};

// Reads the child's lines into news until the pipe closes.
inline void readNews(int fromChild, ServerNews& news)
{
    forEachLine(fromChild,
                [&news](const std::string& line)
                {
                    const uint64_t value = line.size() > 2 ? std::strtoull(line.c_str() + 2, nullptr, 10) : 0;
                    if (line[0] == 'q')
                    {
                        news.lastQueued = value;
                        for (uint64_t peak = news.peakQueued;
                             value > peak && !news.peakQueued.compare_exchange_weak(peak, value);)
                        {
                        }
                    }
                    else if (line[0] == 'g')
                    {
                        std::lock_guard guard(news.lock);
                        news.givenUp.push_back(static_cast<uint16_t>(value));
                    }
                });
}

} // namespace benchsupport
