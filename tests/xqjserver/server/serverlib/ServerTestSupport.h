#pragma once

// A virtual server manager over a real UDP server on loopback, for tests of the servers, the
// manager and the dispatcher against the independent voice client. Unless asked for the real
// login, the login's two commands are stood in for by test entries of the dispatcher: the key
// exchange of the handshake test dispatcher, and a "clientinit" that adds the client to the model
// under its nickname, accepts its connection and answers "initserver aclid=N" (and nothing else,
// so that a test sees only what it causes).

#include "tests/support/voiceclient/HandshakeDispatcher.h"
#include "tests/support/voiceclient/VoiceClient.h"
#include "tests/xqjserver/common/LogCapture.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/UDPServer.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/ServerParser.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace xqjtest
{

using namespace std::chrono_literals;

// The host's onClientDisconnected events, process-wide as the callback is a plain function.
struct HostEvents
{
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::tuple<uint64_t, uint16_t, uint64_t>>& disconnected()
    {
        static std::vector<std::tuple<uint64_t, uint16_t, uint64_t>> events;
        return events;
    }
    static void onClientDisconnected(uint64_t serverID, uint16_t clientID, uint64_t channelID)
    {
        std::lock_guard guard(lock());
        disconnected().emplace_back(serverID, clientID, channelID);
    }
    // onClientConnected: recorded, and answered with connectRefusal (0 admits the client).
    static std::atomic<uint32_t>& connectRefusal()
    {
        static std::atomic<uint32_t> refusal{0};
        return refusal;
    }
    static std::vector<std::tuple<uint64_t, uint16_t, uint64_t>>& connected()
    {
        static std::vector<std::tuple<uint64_t, uint16_t, uint64_t>> events;
        return events;
    }
    static void onClientConnected(uint64_t serverID, uint16_t clientID, uint64_t channelID, uint32_t* error)
    {
        std::lock_guard guard(lock());
        connected().emplace_back(serverID, clientID, channelID);
        *error = connectRefusal().load();
    }
    // onClientStartTalkingEvent (true) and onClientStopTalkingEvent (false): client id and kind.
    static std::vector<std::pair<uint16_t, bool>>& talking()
    {
        static std::vector<std::pair<uint16_t, bool>> events;
        return events;
    }
    static void onStartTalking(uint64_t, uint16_t clientID)
    {
        std::lock_guard guard(lock());
        talking().emplace_back(clientID, true);
    }
    static void onStopTalking(uint64_t, uint16_t clientID)
    {
        std::lock_guard guard(lock());
        talking().emplace_back(clientID, false);
    }
    static std::vector<std::pair<uint16_t, bool>> talkingSnapshot()
    {
        std::lock_guard guard(lock());
        return talking();
    }
    // onClientMoved: what a test makes the host do then (set before the clients come).
    using MovedHook = std::function<void(uint64_t serverID, uint16_t clientID, uint64_t from, uint64_t to)>;
    static MovedHook& movedHook()
    {
        static MovedHook hook;
        return hook;
    }
    static void onClientMoved(uint64_t serverID, uint16_t clientID, uint64_t from, uint64_t to)
    {
        if (const MovedHook& hook = movedHook())
            hook(serverID, clientID, from, to);
    }
    static void clear()
    {
        std::lock_guard guard(lock());
        disconnected().clear();
        connected().clear();
        talking().clear();
        connectRefusal() = 0;
        movedHook() = nullptr;
    }
    static std::vector<std::tuple<uint64_t, uint16_t, uint64_t>> snapshot()
    {
        std::lock_guard guard(lock());
        return disconnected();
    }
};

// Waits (bounded) until the predicate holds, polling; for states no event reports.
template <typename Predicate> bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ServerFixture : public ::testing::Test
{
protected:
    explicit ServerFixture(uint64_t workers = 2, bool standInLogin = true)
        : udp(workers, nullptr, nullptr), m_StandInLogin(standInLogin)
    {
        xqj::initCryptoLibrary();
        HostEvents::clear();
        functions.onClientDisconnected = &HostEvents::onClientDisconnected;
        functions.onClientConnected = &HostEvents::onClientConnected;
        functions.onClientStartTalkingEvent = &HostEvents::onStartTalking;
        functions.onClientStopTalkingEvent = &HostEvents::onStopTalking;
        functions.onClientMoved = &HostEvents::onClientMoved;
        xqj::ErrorCode error = 1;
        manager = std::make_unique<xqj::VirtualServerManager>(&udp, functions, error);
        EXPECT_EQ(error, xqj::ERROR_ok);
        if (!standInLogin)
            return;
        // The stand-in login makes no key agreement: its servers take openings without limits.
        static constexpr xqj::HandshakeLimiter::Settings kNoLimits{0, 0, 4096};
        xqj::VirtualServer::overrideHandshakeLimitsForTest(&kNoLimits);
        xqj::ServerParser& parser = manager->getServerParser();
        parser.setCommandHandlerForTest(
            "clientinitiv",
            [this](xqj::ServerParser&, xqj::ParamParser&, xqj::IncomingPacket& packet,
                   xqj::PacketHandler& handler, uint64_t)
            {
                keyExchange.clientInitIv(packet.getCommandText(), packet, handler);
                return xqj::ERROR_ok;
            });
        parser.setCommandHandlerForTest("clientinit", &ServerFixture::standInClientInit);
    }
    ~ServerFixture() override
    {
        manager.reset();
        xqj::VirtualServer::overrideHandshakeLimitsForTest(nullptr);
        xqj::VirtualServer::stopWithoutWaitForTest(false);
    }

    // A running server on a free loopback port; its id.
    uint64_t addServer(xqj::Variables properties = {}, uint32_t maxClients = 0)
    {
        if (properties.getSize() == 0)
            xqj::registerVirtualServerVariables(properties);
        uint64_t id = 0;
        EXPECT_EQ(manager->addServer(id, properties, "127.0.0.1", 0, "", maxClients), xqj::ERROR_ok);
        return id;
    }
    uint16_t portOf(uint64_t serverID) { return manager->getServer(serverID)->getLocalPort(); }

    // A logged-in client; it lives as long as the fixture, so that the servers' stops at the end
    // are acknowledged. With the real login it has received everything up to
    // "channellistfinished".
    VoiceClient& login(uint64_t serverID, const std::string& nickname, VoiceClient::Options options = {})
    {
        options.nickname = nickname;
        clients.push_back(std::make_unique<VoiceClient>(portOf(serverID), options));
        if (m_StandInLogin)
            EXPECT_TRUE(clients.back()->connect()) << nickname;
        else
            EXPECT_TRUE(clients.back()->login(loginTimeout)) << nickname;
        return *clients.back();
    }
    // How long login waits for the whole login. A test whose clock runs slower than the wall's
    // (a held clock moved by a ticker) gives the server's resends their time in the wall's terms.
    std::chrono::milliseconds loginTimeout{5000};

    static xqj::ErrorCode standInClientInit(xqj::ServerParser& parser, xqj::ParamParser& params,
                                            xqj::IncomingPacket& packet, xqj::PacketHandler& handler,
                                            uint64_t serverID)
    {
        const auto server = parser.getManager().getServer(serverID);
        if (!server)
            return xqj::ERROR_server_invalid_id;
        std::lock_guard lock(server->getServerLock());
        xqj::Variables properties;
        xqj::registerClientVariables(properties);
        (void)properties.setAsString(xqj::CLIENT_NICKNAME, params.getValue("client_nickname"));
        xqj::ChanClients& model = *server->getChanClients();
        xqj::ErrorCode error = xqj::ERROR_ok;
        const uint16_t id = model.addClient(model.getDefaultChannelID(), properties, error);
        if (error != xqj::ERROR_ok)
            return error;
        server->findClient(id)->setPacketHandler(&handler);
        if (handler.acceptConnection(packet.getEndpoint(), id, packet.getConnection(), true, true) != 0)
        {
            model.delClient(id);
            return xqj::ERROR_failed_connection_initialisation;
        }
        handler.sendPacket(
            std::make_unique<xqj::OutgoingResendingPacket>("initserver aclid=" + std::to_string(id), id));
        return xqj::ERROR_ok;
    }

    LogCapture logs;
    ServerLibFunctions functions{};
    HandshakeDispatcher keyExchange;
    xqj::UDPServer udp; // outlives the manager, whose servers bind on it
    std::vector<std::unique_ptr<VoiceClient>> clients;
    std::unique_ptr<xqj::VirtualServerManager> manager;

private:
    const bool m_StandInLogin;
};

} // namespace xqjtest
