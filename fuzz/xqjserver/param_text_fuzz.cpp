// The voice library's command and parameter text, as voice clients send it: tokens,
// keyed and typed reads, groups of a list and property sets filled from the text.

#include "fuzz/FuzzTarget.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/common/Variables.h"

#include <string>

namespace {

void ReadEveryToken(xqj::ParamParser& parser)
{
    const size_t count = parser.getParamCount();
    // One hint serves every find call and is not reset between tokens, so lookups also start from
    // positions that other keys left behind.
    size_t hint = 0;
    for (size_t i = 0; i < count; ++i)
    {
        (void)parser.getParamAt(i);
        const std::string key = parser.getKeyAt(i);
        (void)parser.getValueAt(i);
        FuzzCheck(parser.hasKey(key), "a token's key is found");
        (void)parser.findValue(key, hint);
        // The hint may equal count, one past the last token, so it is not always a valid index.
        FuzzCheck(hint <= count, "the position hint stays inside the tokens");
        (void)parser.findUInt16(key, hint);
        (void)parser.findUInt(key, hint);
        (void)parser.findUInt64(key, hint);
        (void)parser.hasKeyFrom(key, hint);
        FuzzCheck(hint <= count, "the position hint stays inside the tokens");
        (void)parser.getUInt16(key);
        (void)parser.getInt(key);
        (void)parser.getUInt64(key);
        (void)parser.getBool(key);
        (void)parser.getFloat(key);
    }
}

// Filling a property set from the text, and its written form read back, must agree.
void FillProperties(void (*registerSet)(xqj::Variables&), const std::string& text)
{
    xqj::Variables vars;
    registerSet(vars);
    (void)vars.setFromParamString(text);
    // The first fill's result is ignored on purpose here: whatever the set holds afterwards, even
    // from refused text, must survive being written and read back.
    const std::string written = vars.toParamString(0xFFFF);
    // A freshly registered set, so the comparison depends on the written text alone and not on
    // values left from the first fill.
    xqj::Variables again;
    registerSet(again);
    FuzzCheck(again.setFromParamString(written) == xqj::ERROR_ok, "a written property text reads back");
    FuzzCheck(again.toParamString(0xFFFF) == written, "a written property text reads back the same");
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    // Built with an explicit length, so NUL bytes inside the input stay part of the text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    FuzzCheck(xqj::unescapeString(xqj::escapeString(text)) == text, "escaping round trip");
    (void)xqj::unescapeString(text);
    bool failed = false;
    (void)xqj::stringToUINT16(text, failed);

    bool ok = false;
    xqj::ParamParser parser(text, ok);
    // Text the parser refuses ends the run here, so the property sets are filled only from text
    // that parsed.
    if (!ok)
        return;
    ReadEveryToken(parser);
    xqj::ParamParserList list(parser);
    // Each group gets the same reads as the whole text, until next() returns null.
    while (xqj::ParamParser* group = list.next())
        ReadEveryToken(*group);

    FillProperties(xqj::registerClientVariables, text);
    FillProperties(xqj::registerChannelVariables, text);
    FillProperties(xqj::registerVirtualServerVariables, text);
}
