#pragma once

#include "zuvserver/server/HostedServer.h"

namespace zuv {

// The factory of the program's game servers (the IPX relay servers).
[[nodiscard]] THostedServerFactory MakeGameServerFactory();

} // namespace zuv
