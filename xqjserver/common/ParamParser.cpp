/*
 * Splits a command text into tokens at blanks and "|" and answers look-ups by key. The parser
 * keeps one copy of the text and, for each token, just its start and length; keys and values are
 * cut out when asked for. The typed reads start at a position hint, the caller's or 0, and search
 * through findKey. A value read leaves its outcome in m_lastError, which the next one overwrites.
 * ParamParserList cuts a parsed text at its "|" tokens into parsers of their own, handed out one
 * by one.
 */
#include "xqjserver/common/ParamParser.h"

#include "xqjserver/common/Log.h"
#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/StringHelpers.h"

#include <charconv>

namespace xqj
{

namespace
{

bool isDigit(std::size_t i, const std::string& s)
{
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// A formatted read of a number that must be 0 or 1.
bool readBool(const std::string& text, bool& failed)
{
    return readBoundedUnsigned(text, 1, failed) == 1;
}

// A formatted read of a float: white space skipped, then the longest prefix of the form
// [sign] digits [. digits] [e [sign] digits] with at least one mantissa digit. No locale is used.
float readFloat(const std::string& text, bool& failed)
{
    // Set first, so that each early return below counts as a failure.
    failed = true;
    std::size_t i = 0;
    while (i < text.size() && isStreamSpace(text[i]))
        ++i;
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t mantissaDigits = 0;
    for (; isDigit(i, text); ++i)
        ++mantissaDigits;
    if (i < text.size() && text[i] == '.')
        for (++i; isDigit(i, text); ++i)
            ++mantissaDigits;
    // ".5" and "5." pass, while "-" or "." alone has no digit and fails.
    if (mantissaDigits == 0)
        return 0.0f;
    // The exponent is taken only with a digit behind it: "2e+" reads as 2, and the rest is ignored
    // like other trailing text.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    {
        std::size_t e = i + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-'))
            ++e;
        if (isDigit(e, text))
        {
            while (isDigit(e, text))
                ++e;
            i = e;
        }
    }
    std::string number = text.substr(start, i - start);
    if (number[0] == '+')
        number.erase(0, 1); // from_chars takes no plus sign
    float value = 0.0f;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number beyond a float's range, such as "1e99", fails here although its form is right.
    if (res.ec != std::errc() || res.ptr != number.data() + number.size())
        return 0.0f;
    failed = false;
    return value;
}

} // namespace

// A text with a NUL byte is refused and gets no tokens; an empty or all-blank one is accepted,
// also with none. "a b=1|c" gives the places (0,1), (2,3), (5,1) and (6,1); the third is the "|"
// itself, kept so that ParamParserList can find the groups.
ParamParser::ParamParser(std::string_view text, bool& ok)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first != std::string_view::npos)
        m_paramString.assign(text.substr(first, text.find_last_not_of(' ') + 1 - first));
    ok = m_paramString.find('\0') == std::string::npos;
    if (!ok)
        return;
    const auto place = [](std::size_t start, std::size_t length) {
        return Place{static_cast<uint32_t>(start), static_cast<uint32_t>(length)};
    };
    std::size_t start = 0;
    for (std::size_t sep; (sep = m_paramString.find_first_of(" |", start)) != std::string::npos;
         start = sep + 1)
    {
        // A separator after an empty stretch is dropped, so "a |b" and "||" make no "|" token.
        if (sep > start)
        {
            m_paramVector.push(place(start, sep - start));
            if (m_paramString[sep] == '|')
                m_paramVector.push(place(sep, 1));
        }
    }
    // The last token has no separator behind it. After a final "|" start equals the size and
    // nothing is added.
    if (start < m_paramString.size())
        m_paramVector.push(place(start, m_paramString.size() - start));
}

// A block is begun only when those before it are full, so each block but the last holds exactly
// BLOCK places.
void ParamParser::Places::push(Place place)
{
    if (m_size % BLOCK == 0)
    {
        m_blocks.emplace_back();
        // The first block grows with the list; after it, the list is long.
        if (m_size != 0)
            m_blocks.back().reserve(BLOCK);
    }
    m_blocks.back().push_back(place);
    ++m_size;
}

// The view points into m_paramString and must not outlive that text.
std::string_view ParamParser::tokenAt(std::size_t index) const
{
    const Place place = m_paramVector[index];
    return std::string_view(m_paramString).substr(place.start, place.length);
}

std::string ParamParser::getParamAt(std::size_t index) const
{
    XQJ_ASSERT(index < m_paramVector.size(), "ParamParser");
    return unescapeString(std::string(tokenAt(index)));
}

// The key is taken as it stands, not unescaped. A token without "=" is all key, so the command
// word and a lone flag can be found too.
std::string ParamParser::getKeyAt(std::size_t index) const
{
    XQJ_ASSERT(index < m_paramVector.size(), "ParamParser");
    const std::string_view token = tokenAt(index);
    const auto equals = token.find('=');
    // A quote before the "=" marks no key at all: such a token is never found by a key.
    if (token.find('"') < equals)
        return std::string();
    return std::string(token.substr(0, equals));
}

std::string ParamParser::getValueAt(std::size_t index)
{
    XQJ_ASSERT(index < m_paramVector.size(), "ParamParser");
    m_lastError = ERROR_ok;
    const std::string_view token = tokenAt(index);
    const auto equals = token.find('=');
    // Cut at the first "=" and before unescaping, so "k=a=b" gives "a=b". A token without "="
    // gives an empty value with ERROR_ok: its key counts as present.
    return equals == std::string::npos ? std::string()
                                       : unescapeString(std::string(token.substr(equals + 1)));
}

// Searches from the hint to the end, then from the front up to the hint. Only a match in the first
// part moves the hint, to just behind it, so keys read in text order are found at the first
// compare. With "c a=1 b=2" and hint 0, "a" returns 1 and sets the hint to 2, "b" returns 2 and
// sets it to 3, and "a" again returns 1 with the hint still 3.
int ParamParser::findKey(const std::string& key, std::size_t& positionHint) const
{
    // A hint equal to the token count is valid: a match on the last token leaves it there.
    XQJ_ASSERT(positionHint <= m_paramVector.size(), "ParamParser");
    for (std::size_t i = positionHint; i < m_paramVector.size(); ++i)
        if (getKeyAt(i) == key)
        {
            positionHint = i + 1;
            return static_cast<int>(i);
        }
    for (std::size_t i = 0; i < positionHint; ++i)
        if (getKeyAt(i) == key)
            return static_cast<int>(i);
    return -1;
}

std::string ParamParser::findValue(const std::string& key, std::size_t& positionHint)
{
    const int index = findKey(key, positionHint);
    if (index < 0)
    {
        m_lastError = ERROR_parameter_not_found;
        logMessage("Protocol mismatch, old client or old server?", LogLevel_ERROR, "ParamParser", 0);
        return std::string();
    }
    return getValueAt(static_cast<std::size_t>(index));
}

// A missing key gives T{}. A failed conversion still returns what convert gave, so only the last
// error tells a bad value from a real 0.
template <typename T, typename Convert>
T ParamParser::readTyped(const std::string& key, std::size_t& hint, Convert convert)
{
    const std::string value = findValue(key, hint);
    // findValue sets m_lastError whether or not it finds the key, so an earlier read's failure
    // cannot be taken for this one's.
    if (m_lastError != ERROR_ok)
        return T{};
    bool failed = false;
    const T result = convert(value, failed);
    m_lastError = failed ? ERROR_parameter_convert : ERROR_ok;
    return result;
}

uint16_t ParamParser::findUInt16(const std::string& key, std::size_t& positionHint)
{
    return readTyped<uint16_t>(key, positionHint, stringToUINT16);
}

uint32_t ParamParser::findUInt(const std::string& key, std::size_t& positionHint)
{
    return readTyped<uint32_t>(key, positionHint, parseUInt32);
}

uint64_t ParamParser::findUInt64(const std::string& key, std::size_t& positionHint)
{
    return readTyped<uint64_t>(key, positionHint, parseUInt64);
}

bool ParamParser::hasKeyFrom(const std::string& key, std::size_t& positionHint)
{
    if (findKey(key, positionHint) < 0)
        return false;
    --positionHint;
    return true;
}

// Starts from the front, so the first of several equal keys wins.
std::string ParamParser::getValue(const std::string& key)
{
    std::size_t hint = 0;
    return findValue(key, hint);
}

uint16_t ParamParser::getUInt16(const std::string& key)
{
    std::size_t hint = 0;
    return findUInt16(key, hint);
}

int32_t ParamParser::getInt(const std::string& key)
{
    std::size_t hint = 0;
    return readTyped<int32_t>(key, hint, parseInt32);
}

uint64_t ParamParser::getUInt64(const std::string& key)
{
    std::size_t hint = 0;
    return findUInt64(key, hint);
}

bool ParamParser::getBool(const std::string& key)
{
    std::size_t hint = 0;
    return readTyped<bool>(key, hint, readBool);
}

float ParamParser::getFloat(const std::string& key)
{
    std::size_t hint = 0;
    return readTyped<float>(key, hint, readFloat);
}

// Unlike a value read, this neither logs a missing key nor touches m_lastError, which suits
// optional keys.
bool ParamParser::hasKey(const std::string& key) const
{
    std::size_t hint = 0;
    return findKey(key, hint) >= 0;
}

// "c a=1|a=2 b=3" becomes the groups "c a=1" and "a=2 b=3": the command word stays with the first
// group only. The tokens are copied, so the groups do not need the source parser afterwards.
ParamParserList::ParamParserList(const ParamParser& parser)
{
    // Each group's text is its tokens with one blank between them, made in one piece.
    const auto addGroup = [&](std::size_t from, std::size_t to)
    {
        // Empty for a text without tokens and after a final "|". The return also keeps the count
        // of blanks below from wrapping under 0.
        if (from == to)
            return;
        std::size_t length = to - from - 1;
        for (std::size_t i = from; i < to; ++i)
            length += parser.tokenAt(i).size();
        std::unique_ptr<ParamParser> group(new ParamParser());
        group->m_paramString.reserve(length);
        for (std::size_t i = from; i < to; ++i)
        {
            if (i != from)
                group->m_paramString += ' ';
            const std::string_view token = parser.tokenAt(i);
            // The token's start is the length of the group's text so far, so its place is pushed
            // before the token is appended.
            group->m_paramVector.push(ParamParser::Place{static_cast<uint32_t>(group->m_paramString.size()),
                                                         static_cast<uint32_t>(token.size())});
            group->m_paramString += token;
        }
        m_groups.push_back(std::move(group));
    };
    std::size_t from = 0;
    for (std::size_t i = 0; i < parser.getParamCount(); ++i)
        if (parser.tokenAt(i) == "|")
        {
            addGroup(from, i);
            from = i + 1;
        }
    // No "|" token ends the last group, so it is added here.
    addGroup(from, parser.getParamCount());
}

// The list keeps ownership of the group it hands out. The read position only moves forward, and
// null marks the end.
ParamParser* ParamParserList::next()
{
    return m_readPosition < m_groups.size() ? m_groups[m_readPosition++].get() : nullptr;
}

} // namespace xqj
