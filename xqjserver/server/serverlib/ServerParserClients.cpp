#include "xqjserver/server/serverlib/ServerParser.h"

namespace xqj
{

// The client commands: moves, mutes, kicks, leaving, updates and reads of another client.
// Their handlers come with the server operations they call.
void ServerParser::registerClientCommands() {}

} // namespace xqj
