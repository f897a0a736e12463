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
    if (mantissaDigits == 0)
        return 0.0f;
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
    if (res.ec != std::errc() || res.ptr != number.data() + number.size())
        return 0.0f;
    failed = false;
    return value;
}

} // namespace

ParamParser::ParamParser(const std::string& text, bool& ok)
    : m_paramString(trimLeft(trimRight(text, " "), " "))
{
    ok = m_paramString.find('\0') == std::string::npos;
    if (!ok)
        return;
    std::size_t start = 0;
    for (std::size_t sep; (sep = m_paramString.find_first_of(" |", start)) != std::string::npos;
         start = sep + 1)
    {
        // A separator after an empty stretch is dropped, so "a |b" and "||" make no "|" token.
        if (sep > start)
        {
            m_paramVector.push_back(m_paramString.substr(start, sep - start));
            if (m_paramString[sep] == '|')
                m_paramVector.emplace_back("|");
        }
    }
    if (start < m_paramString.size())
        m_paramVector.push_back(m_paramString.substr(start));
}

ParamParser::ParamParser(std::vector<std::string> tokens, std::string text)
    : m_paramString(std::move(text)), m_paramVector(std::move(tokens))
{
}

std::string ParamParser::getParamAt(std::size_t index) const
{
    XQJ_ASSERT(index < m_paramVector.size(), "ParamParser");
    return unescapeString(m_paramVector[index]);
}

std::string ParamParser::getKeyAt(std::size_t index) const
{
    XQJ_ASSERT(index < m_paramVector.size(), "ParamParser");
    const std::string& token = m_paramVector[index];
    const auto equals = token.find('=');
    // A quote before the "=" marks no key at all: such a token is never found by a key.
    if (token.find('"') < equals)
        return std::string();
    return token.substr(0, equals);
}

std::string ParamParser::getValueAt(std::size_t index)
{
    XQJ_ASSERT(index < m_paramVector.size(), "ParamParser");
    m_lastError = ERROR_ok;
    const std::string& token = m_paramVector[index];
    const auto equals = token.find('=');
    return equals == std::string::npos ? std::string() : unescapeString(token.substr(equals + 1));
}

int ParamParser::findKey(const std::string& key, std::size_t& positionHint) const
{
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

template <typename T, typename Convert>
T ParamParser::readTyped(const std::string& key, std::size_t& hint, Convert convert)
{
    const std::string value = findValue(key, hint);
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

bool ParamParser::hasKey(const std::string& key) const
{
    std::size_t hint = 0;
    return findKey(key, hint) >= 0;
}

ParamParserList::ParamParserList(const ParamParser& parser)
{
    std::vector<std::string> tokens;
    std::string text;
    const auto closeGroup = [&]
    {
        if (tokens.empty())
            return;
        m_groups.push_back(
            std::unique_ptr<ParamParser>(new ParamParser(std::move(tokens), trimRight(text, " "))));
        tokens.clear();
        text.clear();
    };
    for (const std::string& token : parser.m_paramVector)
    {
        if (token == "|")
        {
            closeGroup();
            continue;
        }
        tokens.push_back(token);
        text += token + " ";
    }
    closeGroup();
}

ParamParser* ParamParserList::next()
{
    return m_readPosition < m_groups.size() ? m_groups[m_readPosition++].get() : nullptr;
}

} // namespace xqj
