/*
 * Returns the version text that ZUV_VERSION_TEXT holds at compile time.
 */
#include "zuvserver/platform/Version.h"

namespace zuv {

std::string ProgramVersion() { return ZUV_VERSION_TEXT; }

} // namespace zuv
