#pragma once

// A voice server for the benches to log in to: one virtual server on a loopback port of its own,
// with its manager and its pool of UDP workers, in the bench's process.

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/HandshakeLimiter.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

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

// The server of a bench that serves from a child process of its own: the opening limits lifted
// (every bench client comes from the one loopback address), no identity level asked, the command
// budget as given (0 lifts it), and its port written to the pipe as a line. Ends the process
// when it cannot.
struct ChildVoiceServer
{
    ChildVoiceServer(int out, int32_t commandBlock) : udp((init(), 5), nullptr, nullptr)
    {
        xqj::ErrorCode error = 0;
        manager = std::make_unique<xqj::VirtualServerManager>(&udp, functions, error);
        xqj::Variables properties;
        xqj::registerVirtualServerVariables(properties);
        properties.setAsInt(xqj::VIRTUALSERVER_NEEDED_IDENTITY_SECURITY_LEVEL, 0);
        properties.setAsInt(xqj::VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK, commandBlock);
        if (error != 0 || manager->addServer(serverID, properties, "127.0.0.1", 0, "", 64) != 0)
            std::_Exit(2);
        const std::string line = std::to_string(manager->getServer(serverID)->getLocalPort()) + "\n";
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::_Exit(3);
    }

    static void init()
    {
        xqj::initCryptoLibrary();
        auto& instance =
            const_cast<xqj::Variables&>(xqj::VariableDefinitions::instance().getInstanceVariables());
        instance.setAsUInt64(xqj::INSTANCE_HANDSHAKES_PER_SECOND_PER_ADDRESS, 0);
        instance.setAsUInt64(xqj::INSTANCE_HANDSHAKES_PER_SECOND, 0);
    }

    xqj::UDPServer udp;
    ServerLibFunctions functions{};
    std::unique_ptr<xqj::VirtualServerManager> manager;
    uint64_t serverID = 0;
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

} // namespace benchsupport
