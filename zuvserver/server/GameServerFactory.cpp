#include "zuvserver/server/GameServerFactory.h"

namespace zuv {

THostedServerFactory MakeGameServerFactory()
{
    // No relay server is linked into this build yet: sections load as "not created".
    return {};
}

} // namespace zuv
