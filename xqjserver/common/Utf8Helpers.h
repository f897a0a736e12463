#pragma once

#include "xqjserver/common/ErrorCodes.h"

#include <cstdint>
#include <string>

namespace xqj
{

// Library strings are byte strings holding UTF-8. The reader is strict (no overlong forms, nothing
// above U+10FFFF) except that the three-byte forms of surrogates pass, as clients may send them.
// The reading operations never fail: on invalid text they log a WARNING on "StringHelp" and fall
// back; the in-place operations return 0x0602 and leave the text partly processed.

// Reads one character at pos; false on an invalid or truncated sequence.
[[nodiscard]] bool readUtf8Char(const std::string& text, std::size_t pos, uint32_t& codePoint,
                                std::size_t& length);

[[nodiscard]] bool isValidUtf8(const std::string& text);
// Characters in the text; the byte length when it is not valid.
[[nodiscard]] std::size_t utf8Length(const std::string& text);
// The first n characters; the first n bytes when the text is not valid there.
[[nodiscard]] std::string utf8Substr(const std::string& text, std::size_t n);
// BMP characters as UTF-16 units; characters beyond the BMP are skipped; stops at invalid text.
[[nodiscard]] std::u16string utf8ToWide(const std::string& text);
// Every non-ASCII character as "&#<decimal>;"; the input unchanged when it is not valid.
[[nodiscard]] std::string utf8ToHtmlEntities(const std::string& text);
// Strips blank, TAB and the Unicode blank characters at both ends.
ErrorCode trimWhitespaceUtf8(std::string& text);
// Removes control and format characters; TAB, LF and CR only when asked.
ErrorCode removeControlCharacters(std::string& text, bool removeLineBreaks, bool removeTabs);

} // namespace xqj
