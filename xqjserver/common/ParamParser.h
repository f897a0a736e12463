#pragma once

#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/MappedAllocator.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xqj
{

// One command or parameter text split into tokens at blanks and "|" ("|" becomes a token of its
// own after a non-empty token). Keys compare raw; values are unescaped when read. Keeps the error
// of its last keyed or typed read (0, 0x0603 parameter not found, 0x0604 convert error).
// Belongs to the thread that made it.
//
// Token indexes and position hints beyond the token count are caller faults (consistency checks);
// check getParamCount first, and pass 0 or a hint that a previous search returned.
//
// A command of a megabyte is held as one copy of its text and the places of its tokens in blocks
// of 128 KiB, each mapped of its own (MappedAllocator): it goes back to the system whole when the
// parser goes, and no block is as large as its list of hundreds of thousands of tokens.
class ParamParser
{
public:
    // ok is false when the text holds a NUL byte; the parser then has no tokens.
    ParamParser(std::string_view text, bool& ok);

    [[nodiscard]] std::size_t getParamCount() const { return m_paramVector.size(); }
    // The text without the blanks at its ends; valid as long as the parser.
    [[nodiscard]] std::string_view getParamString() const { return m_paramString; }
    [[nodiscard]] ErrorCode getLastError() const { return m_lastError; }

    [[nodiscard]] std::string getParamAt(std::size_t index) const;
    [[nodiscard]] std::string getKeyAt(std::size_t index) const;
    [[nodiscard]] std::string getValueAt(std::size_t index);

    // Searches from the hint to the end, then from the first token up to the hint. A forward match
    // at i moves the hint to i + 1; a match before the hint leaves it alone. -1 when absent.
    [[nodiscard]] int findKey(const std::string& key, std::size_t& positionHint) const;
    // Empty text, last error 0x0603 and an ERROR entry when the key is absent.
    std::string findValue(const std::string& key, std::size_t& positionHint);
    uint16_t findUInt16(const std::string& key, std::size_t& positionHint);
    uint32_t findUInt(const std::string& key, std::size_t& positionHint);
    uint64_t findUInt64(const std::string& key, std::size_t& positionHint);
    // On success the hint is decreased by one (onto the match after a forward match).
    bool hasKeyFrom(const std::string& key, std::size_t& positionHint);

    std::string getValue(const std::string& key);
    uint16_t getUInt16(const std::string& key);
    int32_t getInt(const std::string& key);
    uint64_t getUInt64(const std::string& key);
    bool getBool(const std::string& key);
    float getFloat(const std::string& key);
    // Touches neither the last error nor the log.
    [[nodiscard]] bool hasKey(const std::string& key) const;

private:
    friend class ParamParserList;

    // Where a token stands in the text (a command or a property list, far under 4 GiB).
    struct Place
    {
        uint32_t start;
        uint32_t length;
    };
    // The places in blocks of at most 16,384 (128 KiB, mapped of their own as the text is).
    class Places
    {
    public:
        void push(Place place);
        [[nodiscard]] std::size_t size() const { return m_size; }
        [[nodiscard]] Place operator[](std::size_t index) const
        {
            return m_blocks[index / BLOCK][index % BLOCK];
        }

    private:
        static constexpr std::size_t BLOCK = 16384;
        std::vector<std::vector<Place, MappedAllocator<Place>>> m_blocks;
        std::size_t m_size = 0;
    };

    ParamParser() = default;
    [[nodiscard]] std::string_view tokenAt(std::size_t index) const;

    // Runs a conversion of the value (found through findValue) and sets the last error.
    template <typename T, typename Convert>
    T readTyped(const std::string& key, std::size_t& hint, Convert convert);

    MappedString m_paramString;
    Places m_paramVector; // the tokens as they stand in the text, still escaped
    ErrorCode m_lastError = ERROR_ok;
};

// The entries of a list ("a=1 b=2|a=3"), each a parser of its own, in text order; the first also
// holds the command word and the parameters common to all entries. Never holds an empty group.
class ParamParserList
{
public:
    explicit ParamParserList(const ParamParser& parser);

    // The next group, or nullptr after the last; groups live as long as the list.
    ParamParser* next();

private:
    std::vector<std::unique_ptr<ParamParser>> m_groups;
    std::size_t m_readPosition = 0;
};

} // namespace xqj
