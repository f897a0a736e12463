// Command texts into the dispatcher of a running virtual server, as the packet handler hands
// them over: every rule before the handlers (size, sender, NUL, unknown names) and every
// handler's reading of its parameters.
//
// Input: options byte (bit 0: answer always; bits 1 to 7: the sender's client id, 0 for a
// sender without one), then the command text.

#include "fuzz/FuzzTarget.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/TimerThread.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/ServerParser.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <cstdlib>
#include <memory>

namespace
{

struct Harness
{
    std::unique_ptr<xqj::UDPServer> udp;
    std::unique_ptr<xqj::VirtualServerManager> manager;
    uint64_t serverID = 0;
    xqj::PacketHandler* handler = nullptr;
};

Harness* g_Harness = nullptr;

// The servers stop before the library's static objects go.
void endHarness()
{
    g_Harness->manager.reset();
    g_Harness->udp.reset();
    xqj::TimerThread::shutdown();
}

Harness& harness()
{
    if (g_Harness == nullptr)
    {
        xqj::initCryptoLibrary();
        auto* h = new Harness();
        h->udp = std::make_unique<xqj::UDPServer>(1, nullptr, nullptr);
        const ServerLibFunctions functions{};
        xqj::ErrorCode error = 0;
        h->manager = std::make_unique<xqj::VirtualServerManager>(h->udp.get(), functions, error);
        xqj::Variables properties;
        xqj::registerVirtualServerVariables(properties);
        error = h->manager->addServer(h->serverID, properties, "127.0.0.1", 0, "", 0);
        FuzzCheck(error == xqj::ERROR_ok, "the server starts");
        h->handler = h->manager->getServer(h->serverID)->getPacketHandler();
        g_Harness = h;
        std::atexit(endHarness);
    }
    return *g_Harness;
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    Harness& h = harness();
    FuzzInput input(data, size);
    const uint8_t options = input.Byte();
    const std::string text = input.Rest();
    h.manager->getServerParser().handleCommand(
        xqj::IncomingPacket::makeInternalCommand(text, 1, {}, static_cast<uint16_t>(options >> 1)), h.handler,
        h.serverID, (options & 1) != 0);
    FuzzCheck(h.manager->getServer(h.serverID) != nullptr, "no command stops the server");
}
