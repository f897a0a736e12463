#pragma once

#include <cstdint>
#include <string>

namespace xqj
{

// A command text under construction: the command word, then "key=value" tokens each followed by
// one blank, values escaped, list entries separated by "|". toString gives the finished text.
//
//   ParamBuilder b = makeCommand("channellist");
//   b.addUInt64("cid", 1); b.addString("channel_name", "Default Channel"); b.nextListEntry();
//   b.addUInt64("cid", 2);
//   b.toString() == "channellist cid=1 channel_name=Default\\sChannel|cid=2"
class ParamBuilder
{
public:
    ParamBuilder() = default;

    // Clears the text and starts it with the word and one blank.
    void setCommand(const std::string& command);
    // "key=value " (value escaped when asked); "key " alone for an empty value.
    void addParam(const std::string& key, const std::string& value, bool escape);
    void addString(const std::string& key, const std::string& value) { addParam(key, value, true); }
    void addUInt16(const std::string& key, uint16_t value);
    void addUInt(const std::string& key, uint32_t value);
    void addUInt64(const std::string& key, uint64_t value);
    void addInt(const std::string& key, int32_t value);
    // Fixed point with 4 decimals.
    void addFloat(const std::string& key, float value);
    // Appends an already built parameter text and one blank; nothing for an empty text.
    void appendParams(const std::string& params);
    // Ends the current list entry: trailing blanks and "|" go, one "|" is appended.
    void nextListEntry();

    // The finished text: trailing blanks and "|" removed.
    [[nodiscard]] std::string toString() const;
    // True for a command word alone (no blank and no "|" in the finished text).
    [[nodiscard]] bool hasNoParams() const;

    // The raw text under construction, trailing separators included.
    [[nodiscard]] const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// A builder holding the word and one blank; empty for an empty word.
[[nodiscard]] ParamBuilder makeCommand(const std::string& command);

} // namespace xqj
