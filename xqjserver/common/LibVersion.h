#pragma once

#include <cstdint>
#include <string>

namespace xqj
{

// The library keeps its version texts scrambled: two letters "a".."p" per byte,
// each byte XOR-ed with a key table. Odd or over-long texts give an empty text;
// the result ends at the first zero byte.
[[nodiscard]] std::string descrambleString(const std::string& scrambled);
// The inverse, for texts of at most 257 bytes.
[[nodiscard]] std::string scrambleString(const std::string& text);

// "1.0.0", the start of every version text.
[[nodiscard]] std::string getVersionStringPart();
// The build number: the build time in seconds since 1970 (UTC).
[[nodiscard]] uint64_t getBuildTimestamp();
// E.g. "1.0.0 [Build: 1797100000] x64"; its build number is what getBuildNumber reads.
[[nodiscard]] std::string getVersionString();
// The build time as "YYYY-MM-DD HH:MM:SS" (UTC); empty for the reserved number.
[[nodiscard]] std::string getBuildTimeText();
[[nodiscard]] std::string formatBuildTime(uint64_t buildTimestamp);
// The system the library was built for, as the servers report it.
[[nodiscard]] std::string getPlatformString();
// The text that follows the product name in the start-up banner.
[[nodiscard]] std::string getVersionBanner();

} // namespace xqj
