#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace xqj
{

// Escaping of parameter values: the written form never holds a blank, "|", "/" or a lone backslash.
[[nodiscard]] std::string escapeString(const std::string& text);
// Resolves \s \p \a \b \f \n \r \t \v; a backslash before any other ASCII character stands for that
// character; a trailing backslash, or one before a byte of 0x80 or above, is kept as it is.
[[nodiscard]] std::string unescapeString(const std::string& text);
// The most escapeString can make of the values a written text holds, once read: each byte that
// would be escaped counts twice. A written escape ("\\s") counts three times, so it is a bound.
[[nodiscard]] std::size_t escapedSizeBound(std::string_view text);
// What escapeString makes of the values a written text holds, once read, with the blanks and bars
// that part its parameters and entries once each: a notice of the text is about this long.
[[nodiscard]] std::size_t reescapedSize(std::string_view text);

[[nodiscard]] std::string quoteString(const std::string& text);
// Puts the whole pad text in front (padLeft) or behind (padRight) until the length is at least
// width; never cuts, and a multi-character pad may overshoot.
[[nodiscard]] std::string padLeft(const std::string& text, const std::string& pad, std::size_t width);
[[nodiscard]] std::string padRight(const std::string& text, const std::string& pad, std::size_t width);
// Strips leading (trimLeft) or trailing (trimRight) characters that belong to the set.
[[nodiscard]] std::string trimLeft(const std::string& text, const std::string& set);
[[nodiscard]] std::string trimRight(const std::string& text, const std::string& set);

// The white space a formatted stream read skips: blank, TAB, LF, VT, FF, CR.
[[nodiscard]] bool isStreamSpace(char c);
// A formatted read of an unsigned number no larger than max: leading white space skipped, an
// optional sign, the digits up to the first character that cannot continue the number. failed
// (and 0) when there is no number, it exceeds max, or it is negative (a "-" only reads as 0 for a
// zero value).
[[nodiscard]] uint32_t readBoundedUnsigned(const std::string& text, uint32_t max, bool& failed);
// readBoundedUnsigned up to 65535.
[[nodiscard]] uint16_t stringToUINT16(const std::string& text, bool& failed);

} // namespace xqj
