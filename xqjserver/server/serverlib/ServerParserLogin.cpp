#include "xqjserver/server/serverlib/ServerParser.h"

namespace xqj
{

// The login: "clientinitiv" and "clientinit".
// Their handlers come with the server operations they call.
void ServerParser::registerLoginCommands() {}

} // namespace xqj
