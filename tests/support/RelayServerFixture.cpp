/*
 * Sets up a relay server for a test and derives matching player options from the same settings.
 * Tests change the settings before Create or Start builds the server; players come after Start,
 * when the port is known.
 */
#include "tests/support/RelayServerFixture.h"

namespace zuv::test
{

TRelayServerFixture::TRelayServerFixture(bool withVoice) : useVoice(withVoice)
{
    settings.ServerIndex = 1;
    settings.Name = "Test server";
    settings.LocalAddress = "127.0.0.1";
    settings.TCPPort = 0;
    settings.RelayPort = 0;
    settings.MaxConnections = 8;
    settings.Password = "secret";
    settings.WelcomeMessage = "Welcome!";
    settings.HidePings = false;
    // No web service: the server must serve players all the same.
    settings.APIHost = "";
}

TRelayServerFixture::~TRelayServerFixture()
{
    // Stopping here, in the destructor's body, means host and voice still exist while the server
    // shuts down.
    if (server)
        server->Stop();
}

TIPXRelayServer& TRelayServerFixture::Create()
{
    server = std::make_unique<TIPXRelayServer>(host, settings, useVoice ? &voice : nullptr);
    return *server;
}

bool TRelayServerFixture::Start()
{
    // A server already made by Create is kept, so it is the one that starts.
    if (!server)
        Create();
    return server->Start();
}

TPlayerOptions TRelayServerFixture::PlayerOptions(const std::string& networkId, int userId,
                                                  const std::string& name) const
{
    TPlayerOptions o;
    o.host = "127.0.0.1";
    o.relayBoundAddress = settings.LocalAddress.empty() ? "0.0.0.0" : settings.LocalAddress;
    // Settings ask for port 0, so the real port must come from the server; without a server it
    // stays 0.
    o.tcpPort = server ? server->BoundTCPPort() : 0;
    o.networkId = networkId;
    o.password = settings.Password;
    o.userId = userId;
    o.name = name;
    return o;
}

std::unique_ptr<TPlayerSimulator> TRelayServerFixture::JoinedPlayer(const std::string& networkId, int userId,
                                                                    const std::string& name)
{
    auto player = std::make_unique<TPlayerSimulator>(PlayerOptions(networkId, userId, name));
    if (!player->Join())
        return nullptr;
    return player;
}

} // namespace zuv::test
