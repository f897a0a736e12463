#pragma once

#include "tests/support/PlayerSimulator.h"
#include "tests/support/RecordingVirtualServer.h"
#include "tests/support/TestServerHost.h"
#include "zuvserver/server/IPXRelay.h"

#include <memory>

namespace zuv::test
{

// A relay server on loopback with ports the system chooses, a recording host and a
// recording voice server, and players made to match it.
class TRelayServerFixture
{
public:
    explicit TRelayServerFixture(bool withVoice = false);
    ~TRelayServerFixture();

    // Builds and starts the server with the settings as they stand.
    bool Start();
    // Creates the server without starting it (for tests that start it themselves).
    TIPXRelayServer& Create();

    [[nodiscard]] TPlayerOptions PlayerOptions(const std::string& networkId = "room1", int userId = 1,
                                               const std::string& name = "Alice") const;
    // A player that has joined its network (logged in and synchronised).
    std::unique_ptr<TPlayerSimulator> JoinedPlayer(const std::string& networkId, int userId,
                                                   const std::string& name);

    TTestServerHost host;
    TRecordingVirtualServer voice;
    TZUVServerSettings settings;
    bool useVoice;
    std::unique_ptr<TIPXRelayServer> server;
};

} // namespace zuv::test
