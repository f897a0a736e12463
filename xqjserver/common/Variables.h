#pragma once

#include "xqjserver/common/ErrorCodes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace xqj
{

class ParamParser;

enum VariableType : int32_t
{
    VariableType_None = 0, // an empty slot, never registered
    VariableType_Int = 1,
    VariableType_UInt = 2,
    VariableType_UInt64 = 3,
    VariableType_String = 4,
    VariableType_Bool = 5,
    VariableType_Double = 6,
};

// One slot of a property set.
struct VariableEntry
{
    std::variant<std::monostate, int32_t, uint32_t, uint64_t, std::string, bool, double> data;
    VariableType type = VariableType_None;
    uint32_t flags = 0; // fixed at registration; selects the slot for parameter texts
    bool isSet = false; // true once any write (or a copy of the set) assigned the slot

    void freeValue();
};

// A typed property set: a fixed array of slots addressed by index, each with a
// wire name, a type, flag bits, a value and a set mark. Every value reads and
// writes as any of the six types. No lock: the owner serialises access.
//
// Indexes and slot types are the caller's to get right: an index outside the
// set, an empty slot or a slot registered twice ends the process through a
// CRITICAL entry. Indexes that come from outside are checked with checkIndex first.
//
// The slots' names are a table that copies share (every client and connection of the server has
// the same names): it is copied only when a set that shares it changes its layout.
class Variables
{
public:
    using NameIndexMap = std::map<std::string, uint64_t>;

    Variables() = default;
    // A copy marks every slot set; a set with an empty slot cannot be copied.
    Variables(const Variables& other);
    Variables& operator=(const Variables& other);
    Variables(Variables&&) noexcept = default;
    Variables& operator=(Variables&&) noexcept = default;
    ~Variables() = default;

    void setSize(uint64_t count);
    [[nodiscard]] uint64_t getSize() const { return m_Variables.size(); }
    [[nodiscard]] const VariableEntry& getEntry(uint64_t index) const;

    void registerInt(const std::string& name, uint64_t index, uint32_t flags, int32_t defaultValue);
    void registerUInt(const std::string& name, uint64_t index, uint32_t flags, uint32_t defaultValue);
    void registerUInt64(const std::string& name, uint64_t index, uint32_t flags, uint64_t defaultValue);
    void registerString(const std::string& name, uint64_t index, uint32_t flags,
                        const std::string& defaultValue);
    void registerBool(const std::string& name, uint64_t index, uint32_t flags, bool defaultValue);
    void registerDouble(const std::string& name, uint64_t index, uint32_t flags, double defaultValue);
    // Before the registrations of a set with no slots yet: it shares the names of layout, a set
    // registered the same way, and the registrations that name a slot as layout does add nothing.
    void shareNamesOf(const Variables& layout);

    bool isValidItem(uint64_t index) const; // fatal when false
    // ERROR_parameter_invalid for an index outside the set or an empty slot, else 0; never fatal.
    [[nodiscard]] ErrorCode checkIndex(uint64_t index) const;
    [[nodiscard]] bool isSet(uint64_t index) const;
    [[nodiscard]] std::string getName(uint64_t index) const;
    [[nodiscard]] VariableType getType(uint64_t index) const { return getEntry(index).type; }
    [[nodiscard]] uint32_t getFlags(uint64_t index) const { return getEntry(index).flags; }
    // The index of a wire name, or -1.
    [[nodiscard]] int64_t findIndex(const std::string& name) const;

    // A string slot that does not convert sets *err to 0x0604 (and returns the
    // conversion's result); without err it is fatal, so readers of client text pass err.
    [[nodiscard]] int32_t getAsInt(uint64_t index, ErrorCode* err = nullptr) const;
    [[nodiscard]] uint32_t getAsUInt(uint64_t index, ErrorCode* err = nullptr) const;
    [[nodiscard]] uint64_t getAsUInt64(uint64_t index, ErrorCode* err = nullptr) const;
    [[nodiscard]] bool getAsBool(uint64_t index, ErrorCode* err = nullptr) const;
    [[nodiscard]] double getAsDouble(uint64_t index, ErrorCode* err = nullptr) const;
    [[nodiscard]] std::string getAsString(uint64_t index, ErrorCode* err = nullptr) const;

    void setAsInt(uint64_t index, int32_t value);
    void setAsUInt(uint64_t index, uint32_t value);
    void setAsUInt64(uint64_t index, uint64_t value);
    void setAsBool(uint64_t index, bool value);
    void setAsDouble(uint64_t index, double value);
    // 0x0604 when the text does not convert; the slot is marked set and holds the
    // conversion's result all the same.
    ErrorCode setAsString(uint64_t index, const std::string& value);

    // "name=value" pairs of the set slots whose flags share a bit with the mask.
    [[nodiscard]] std::string toParamString(uint32_t mask) const;
    // The selected slots set in updated whose text differs from original's, or
    // that original has not set. Both sets must have the same layout.
    [[nodiscard]] static std::string diffToParamString(const Variables& original, const Variables& updated,
                                                       uint32_t mask);
    // Sets every slot named by a token (unknown names are skipped); stops at the
    // first error and returns it. Tokens already applied stay applied.
    ErrorCode setFromParams(ParamParser& params);
    // 0x0602 when the text does not parse.
    ErrorCode setFromParamString(std::string_view text);
    // Copies the source's set values of the slots selected by the mask.
    void applyChanges(const Variables& source, uint32_t mask);

private:
    void setName(uint64_t index, const std::string& name);
    VariableEntry& prepareRegistration(const std::string& name, uint64_t index, uint32_t flags,
                                       VariableType type);
    VariableEntry& writableEntry(uint64_t index);
    template <typename To> To readAs(uint64_t index, ErrorCode* err) const;
    template <typename From> void writeAs(uint64_t index, From value);
    void copyFrom(const Variables& other);

    struct Names
    {
        std::vector<std::string> names;
        NameIndexMap index;
    };
    [[nodiscard]] const Names& names() const;
    // The table to change: a copy of its own first when another set shares it.
    Names& ownNames();

    std::vector<VariableEntry> m_Variables;
    std::shared_ptr<Names> m_Names; // shared by copies; null: no names
};

// A set text slot without control characters (line breaks and TABs too when asked) and, when
// asked, without blanks at both ends; an unset slot stays as it is.
void cleanTextVariable(Variables& vars, uint64_t index, bool removeLineBreaksAndTabs, bool trim);

// A double read from text the way a classic-locale stream extraction does:
// leading blanks skipped, the longest numeric prefix taken ("1.5x" gives 1.5).
[[nodiscard]] double parseDouble(const std::string& text, bool& failed);

} // namespace xqj
