#include "xqjserver/server/serverlib/ServerParser.h"

namespace xqj
{

// The whisper list: "setwhisperlist".
// Their handlers come with the server operations they call.
void ServerParser::registerVoiceCommands() {}

} // namespace xqj
