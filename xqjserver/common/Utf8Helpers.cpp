/*
 * Decodes UTF-8 one character at a time and builds validation, counting, cutting, conversion and
 * in-place cleaning on that single reader. Each loop starts at byte 0 and advances by the length
 * readUtf8Char reports, so the position stays on a character boundary. The length is written only
 * on success, so a loop has to leave at the first failure instead of stepping on.
 */
#include "xqjserver/common/Utf8Helpers.h"

#include "xqjserver/common/Log.h"

#include <algorithm>

namespace xqj
{

namespace
{

void warn(const char* text)
{
    logMessage(text, LogLevel_WARNING, "StringHelp", 0);
}

// LF and CR are not blanks here, so a trim stops at them: a text ending in a space and LF keeps
// both.
bool isUnicodeBlank(uint32_t cp)
{
    switch (cp)
    {
    case 0x20:
    case 0x09:
    case 0xA0:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x2060:
    case 0x2063:
    case 0x2800:
    case 0x3000:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
        return true;
    default:
        return (cp >= 0x2000 && cp <= 0x200D) || (cp >= 0x206A && cp <= 0x206F);
    }
}

// TAB, LF and CR are decided before the range test, because all three are under 0x20 and would
// otherwise go whatever the flags say. The last range starts at U+FFF9 and has no upper end, so it
// takes characters beyond the BMP too.
bool isRemovedControl(uint32_t cp, bool removeLineBreaks, bool removeTabs)
{
    if (cp == 0x09)
        return removeTabs;
    if (cp == 0x0A || cp == 0x0D)
        return removeLineBreaks;
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || cp >= 0xFFF9;
}

} // namespace

// pos must be below text.size(). On failure length is untouched and codePoint may hold a partial
// value. Example: E2 82 AC starts as 0x2, becomes 0x82 after the second byte and 0x20AC after the
// third, with length 3.
bool readUtf8Char(const std::string& text, std::size_t pos, uint32_t& codePoint, std::size_t& length)
{
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(pos);
    if (lead < 0x80)
    {
        codePoint = lead;
        length = 1;
        return true;
    }
    std::size_t more;
    unsigned char secondMin = 0x80, secondMax = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        more = 1;
        codePoint = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        more = 2;
        codePoint = lead & 0x0F;
        if (lead == 0xE0)
            secondMin = 0xA0;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        more = 3;
        codePoint = lead & 0x07;
        // F0 needs a second byte from 0x90, as lower ones would encode values under U+10000; F4
        // allows up to 0x8F, since 0x90 would already mean U+110000.
        if (lead == 0xF0)
            secondMin = 0x90;
        if (lead == 0xF4)
            secondMax = 0x8F;
    }
    else
        return false;
    if (text.size() - pos <= more)
        return false;
    for (std::size_t k = 1; k <= more; ++k)
    {
        const unsigned char b = byteAt(pos + k);
        const unsigned char lo = k == 1 ? secondMin : 0x80;
        const unsigned char hi = k == 1 ? secondMax : 0xBF;
        if (b < lo || b > hi)
            return false;
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    length = more + 1;
    return true;
}

bool isValidUtf8(const std::string& text)
{
    uint32_t cp;
    std::size_t len;
    for (std::size_t i = 0; i < text.size(); i += len)
        if (!readUtf8Char(text, i, cp, len))
            return false;
    return true;
}

std::size_t utf8Length(const std::string& text)
{
    uint32_t cp;
    std::size_t len, count = 0;
    for (std::size_t i = 0; i < text.size(); i += len, ++count)
        if (!readUtf8Char(text, i, cp, len))
        {
            warn("Invalid UTF-8 string passed to function, returning bytes as size");
            return text.size();
        }
    return count;
}

std::string utf8Substr(const std::string& text, std::size_t n)
{
    // A character takes at least one byte, so n bytes or fewer cannot hold more than n characters;
    // the text is returned unread, even if invalid.
    if (n >= text.size())
        return text;
    uint32_t cp;
    std::size_t len, i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count, i += len)
        if (!readUtf8Char(text, i, cp, len))
        {
            warn("Invalid UTF-8 string passed to function, using std::string::substr");
            return text.substr(0, n);
        }
    return text.substr(0, i);
}

std::u16string utf8ToWide(const std::string& text)
{
    std::u16string out;
    uint32_t cp;
    std::size_t len;
    for (std::size_t i = 0; i < text.size(); i += len)
    {
        if (!readUtf8Char(text, i, cp, len))
        {
            warn("Invalid UTF-8 string passed to function, returning as-is");
            return out;
        }
        // Surrogates read from three-byte forms are below 0x10000, so a pair sent that way comes
        // out as its two UTF-16 units.
        if (cp > 0xFFFF)
            warn("Character outside of BMP detected, skipping...");
        else
            out += static_cast<char16_t>(cp);
    }
    return out;
}

std::string utf8ToHtmlEntities(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    uint32_t cp;
    std::size_t len;
    for (std::size_t i = 0; i < text.size(); i += len)
    {
        if (!readUtf8Char(text, i, cp, len))
        {
            warn("Invalid UTF-8 string passed to function, returning as-is");
            return text;
        }
        if (cp < 0x80)
            out += static_cast<char>(cp);
        else
            out += "&#" + std::to_string(cp) + ";";
    }
    return out;
}

ErrorCode trimWhitespaceUtf8(std::string& text)
{
    uint32_t cp;
    std::size_t len;
    std::size_t i = 0;
    while (i < text.size())
    {
        if (!readUtf8Char(text, i, cp, len))
        {
            text.erase(0, i);
            return ERROR_parameter_invalid;
        }
        if (!isUnicodeBlank(cp))
            break;
        i += len;
    }
    text.erase(0, i);
    std::size_t end = 0; // one past the last non-blank character
    // Inner blanks must survive, so end moves only past non-blanks; an all-blank text leaves it 0
    // and ends empty. On invalid text the leading trim stands and the trailing one is not done.
    for (i = 0; i < text.size(); i += len)
    {
        if (!readUtf8Char(text, i, cp, len))
            return ERROR_parameter_invalid;
        if (!isUnicodeBlank(cp))
            end = i + len;
    }
    text.erase(end);
    return ERROR_ok;
}

ErrorCode removeControlCharacters(std::string& text, bool removeLineBreaks, bool removeTabs)
{
    uint32_t cp;
    std::size_t len;
    std::size_t in = 0, out = 0;
    ErrorCode result = ERROR_ok;
    while (in < text.size())
    {
        if (!readUtf8Char(text, in, cp, len))
        {
            result = ERROR_parameter_invalid;
            break;
        }
        if (!isRemovedControl(cp, removeLineBreaks, removeTabs))
        {
            // out never passes in, so the forward copy only overwrites bytes already read. For a,
            // 0x01, b the b moves to index 1, and the final erase drops the one byte between out =
            // 2 and in = 3.
            if (out != in)
                std::copy(text.begin() + in, text.begin() + in + len, text.begin() + out);
            out += len;
        }
        in += len;
    }
    // Keep the unread tail after an invalid sequence; what was removed before it stays removed.
    text.erase(out, in - out);
    return result;
}

} // namespace xqj
