#pragma once

// A voice server for the benches to log in to: one virtual server on a loopback port of its own,
// with its manager and its pool of UDP workers, in the bench's process.

#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/HandshakeLimiter.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <cstdint>
#include <memory>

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

} // namespace benchsupport
