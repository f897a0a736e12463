/*
 * Converts parameter values to and from their escaped written form, sizes that form without
 * building it, and offers helpers for padding, trimming and bounded number reads. Both directions
 * of escaping run on two 128-entry tables built at compile time, the second derived from the
 * first, so the pair cannot drift apart. Bytes of 0x80 and above bypass the tables, which lets
 * UTF-8 sequences through unchanged.
 */
#include "xqjserver/common/ParamText.h"

#include <array>

namespace xqj
{

namespace
{

// Character -> escape letter (0: written as it is).
constexpr std::array<char, 128> makeEscapeTable()
{
    std::array<char, 128> t{};
    t['\\'] = '\\';
    t['/'] = '/';
    t[' '] = 's';
    t['|'] = 'p';
    t['\a'] = 'a';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['\v'] = 'v';
    return t;
}

constexpr auto kEscape = makeEscapeTable();

// Escape letter -> character, the inverse of kEscape; every other ASCII character stands for itself.
constexpr std::array<char, 128> makeUnescapeTable()
{
    std::array<char, 128> t{};
    for (int c = 0; c < 128; ++c)
        t[c] = static_cast<char>(c);
    // Must follow the identity fill, whose entries it overrides: 's' first maps to itself, then to
    // the blank.
    for (int c = 0; c < 128; ++c)
        if (kEscape[c] != 0)
            t[static_cast<unsigned char>(kEscape[c])] = static_cast<char>(c);
    return t;
}

constexpr auto kUnescape = makeUnescapeTable();

} // namespace

std::string escapeString(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text)
    {
        const auto u = static_cast<unsigned char>(c);
        // The range test comes first because the table ends at 127; the unsigned cast keeps a
        // negative char from indexing before it.
        if (u < 128 && kEscape[u] != 0)
        {
            out += '\\';
            out += kEscape[u];
        }
        else
            out += c;
    }
    return out;
}

std::size_t escapedSizeBound(std::string_view text)
{
    std::size_t size = text.size();
    for (const char c : text)
    {
        const auto u = static_cast<unsigned char>(c);
        if (u < 128 && kEscape[u] != 0)
            ++size;
    }
    return size;
}

std::size_t reescapedSize(std::string_view text)
{
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        auto u = static_cast<unsigned char>(text[i]);
        // Each written escape is decoded first and then priced as a value character: a\sb|c counts
        // 1 + 2 + 1 + 1 + 1 = 6, the bare bar once as a separator.
        if (u == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 128)
            u = static_cast<unsigned char>(kUnescape[static_cast<unsigned char>(text[++i])]);
        else if (u == ' ' || u == '|')
            u = 'x'; // a parting, not a value's
        size += u < 128 && kEscape[u] != 0 ? 2 : 1;
    }
    return size;
}

std::string unescapeString(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 128)
        {
            out += kUnescape[static_cast<unsigned char>(text[i + 1])];
            // Steps past the escape letter too, so that in \\s the second backslash is used up and
            // the s stays a plain s.
            ++i;
        }
        else
            out += c;
    }
    return out;
}

std::string quoteString(const std::string& text)
{
    return "'" + text + "'";
}

std::string padLeft(const std::string& text, const std::string& pad, std::size_t width)
{
    // An empty pad would never lengthen the prefix, and the loop below would not end. Padding "7"
    // with "ab" to width 4 gives "abab7", one over.
    if (pad.empty() || text.size() >= width)
        return text;
    std::string prefix;
    while (prefix.size() + text.size() < width)
        prefix += pad;
    return prefix + text;
}

std::string padRight(const std::string& text, const std::string& pad, std::size_t width)
{
    if (pad.empty())
        return text;
    std::string out = text;
    while (out.size() < width)
        out += pad;
    return out;
}

std::string trimLeft(const std::string& text, const std::string& set)
{
    const auto pos = text.find_first_not_of(set);
    // With nothing left to keep, or empty text, pos is npos, and substr would throw on it.
    return pos == std::string::npos ? std::string() : text.substr(pos);
}

std::string trimRight(const std::string& text, const std::string& set)
{
    const auto pos = text.find_last_not_of(set);
    return pos == std::string::npos ? std::string() : text.substr(0, pos + 1);
}

bool isStreamSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

uint32_t readBoundedUnsigned(const std::string& text, uint32_t max, bool& failed)
{
    // Set up front so that each early return reports failure; only the full path to the end clears
    // it.
    failed = true;
    std::size_t i = 0;
    while (i < text.size() && isStreamSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return 0;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Tested at every digit, so value is at most max before the next multiplication and 64
        // bits cannot overflow, however long the digit run.
        if (value > max)
            return 0;
    }
    if (negative && value != 0)
        return 0;
    failed = false;
    return static_cast<uint32_t>(value);
}

uint16_t stringToUINT16(const std::string& text, bool& failed)
{
    // The bound of 0xFFFF makes the narrowing lossless.
    return static_cast<uint16_t>(readBoundedUnsigned(text, 0xFFFF, failed));
}

} // namespace xqj
