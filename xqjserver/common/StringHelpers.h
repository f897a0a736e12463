#pragma once

#include <cstdint>
#include <string>

struct sockaddr_in;

namespace xqj
{

// Decimal texts without padding or grouping, the same whatever the process locale.
[[nodiscard]] std::string intToString(int32_t value);
[[nodiscard]] std::string uintToString(uint32_t value);
[[nodiscard]] std::string uint64ToString(uint64_t value);
// Fixed point with exactly 4 decimals.
[[nodiscard]] std::string floatToString(float value);

// Digit rule of the parsers: leading "0"s are skipped; then the digits up to the first other
// character are read and the rest is ignored ("12abc" is 12). No digit at all fails, a lone run of
// "0"s is 0, leading blanks are not skipped, and a value beyond the type's range fails.
// failed is set on every call.
// "-1" (exactly) reads as all bits set.
[[nodiscard]] uint64_t parseUInt64(const std::string& text, bool& failed);
[[nodiscard]] uint32_t parseUInt32(const std::string& text, bool& failed);
// One leading "+" or "-" is accepted.
[[nodiscard]] int32_t parseInt32(const std::string& text, bool& failed);
// Empty reads as 0, "-1" as all bits set. Client text reaches it, so a text that does not convert
// gives 0 and a WARNING instead of ending the process.
[[nodiscard]] uint64_t stringToUINT64(const std::string& text);
// The number that ends a version text such as "3.0.13 [Build: 512]"; 0 when there is none.
[[nodiscard]] uint64_t getBuildNumber(const std::string& versionText);

// Every occurrence of search, left to right without overlap; an empty search changes nothing.
[[nodiscard]] std::string replaceAll(const std::string& text, const std::string& search,
                                     const std::string& replacement);

// Current UTC time, "YYYY-MM-DD HH:MM:SS.ffffff" (always 26 characters).
[[nodiscard]] std::string getTimestampText();
// Seconds since 1970 as UTC "YYYY-MM-DD HH:MM:SS".
[[nodiscard]] std::string formatUtcTime(int64_t secondsSinceEpoch);

[[nodiscard]] std::string ipToString(const sockaddr_in& address);
[[nodiscard]] std::string portToString(const sockaddr_in& address);
// "192.168.0.10:9987"
[[nodiscard]] std::string endpointToString(const sockaddr_in& address);

} // namespace xqj
