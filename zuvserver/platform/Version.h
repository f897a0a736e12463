#pragma once

#include <string>

namespace zuv {

// The product version, set in one place by the build.
[[nodiscard]] std::string ProgramVersion();

} // namespace zuv
