#include "xqjserver/server/serverlib/ServerParser.h"

namespace xqj
{

// The channel commands: create, edit, move, delete, description and subscriptions.
// Their handlers come with the server operations they call.
void ServerParser::registerChannelCommands() {}

} // namespace xqj
