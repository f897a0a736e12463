#include "xqjserver/server/serverlib/ServerParser.h"

namespace xqj
{

// Text messages, connection information and the server's own variables.
// Their handlers come with the server operations they call.
void ServerParser::registerInfoCommands() {}

} // namespace xqj
