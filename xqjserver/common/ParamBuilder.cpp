/*
 * Builds a command text by appending to one string. Each token brings its own trailing blank, so
 * the next one can follow without a check for a separator, and the surplus goes when an entry is
 * ended or the finished text is taken. The number adders pass through addParam unescaped.
 */
#include "xqjserver/common/ParamBuilder.h"

#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/StringHelpers.h"

namespace xqj
{

void ParamBuilder::setCommand(const std::string& command)
{
    m_text = command + " ";
}

void ParamBuilder::addParam(const std::string& key, const std::string& value, bool escape)
{
    m_text += key;
    // An empty value drops the "=" too; ParamParser::getValueAt reads such a lone key back as an
    // empty value.
    if (!value.empty())
    {
        m_text += '=';
        m_text += escape ? escapeString(value) : value;
    }
    m_text += ' ';
}

void ParamBuilder::addUInt16(const std::string& key, uint16_t value)
{
    addParam(key, uintToString(value), false);
}

void ParamBuilder::addUInt(const std::string& key, uint32_t value)
{
    addParam(key, uintToString(value), false);
}

void ParamBuilder::addUInt64(const std::string& key, uint64_t value)
{
    addParam(key, uint64ToString(value), false);
}

void ParamBuilder::addInt(const std::string& key, int32_t value)
{
    addParam(key, intToString(value), false);
}

void ParamBuilder::addFloat(const std::string& key, float value)
{
    addParam(key, floatToString(value), false);
}

void ParamBuilder::appendParams(const std::string& params)
{
    if (params.empty())
        return;
    m_text += params;
    m_text += ' ';
}

// If the text is empty or all separators, find_last_not_of gives npos and npos + 1 is 0, so
// everything goes and "|" stands alone.
void ParamBuilder::nextListEntry()
{
    // In place: a copy of the text for each entry made a list of n entries cost n times its length.
    m_text.erase(m_text.find_last_not_of(" |") + 1);
    m_text += '|';
}

std::string ParamBuilder::toString() const
{
    return trimRight(m_text, " |");
}

bool ParamBuilder::hasNoParams() const
{
    return toString().find_first_of(" |") == std::string::npos;
}

ParamBuilder makeCommand(const std::string& command)
{
    ParamBuilder builder;
    if (!command.empty())
        builder.setCommand(command);
    return builder;
}

} // namespace xqj
