/*
 * Keeps a set of numbered slots, each with a fixed type, flags, a value and a mark that it was
 * set, and converts between the slot's type and the one a caller asks for. A set is sized first,
 * then registered, then read and written by index; names serve only to translate parameter
 * strings. The name table may be shared between sets and is cloned before a change. Wrong indexes
 * and types end in a CRITICAL log entry, while text that will not convert can be reported as an
 * error code. Nothing here locks, so callers must serialise access to a set that is being changed.
 */
#include "xqjserver/common/Variables.h"

#include "xqjserver/common/Log.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamParser.h"
#include "xqjserver/common/StringHelpers.h"
#include "xqjserver/common/Utf8Helpers.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>

namespace xqj
{

namespace
{

constexpr const char* kChannel = "Variables";

// Marked noreturn so that readAs can end its switch here without returning a value.
[[noreturn]] void invalidType()
{
    logMessage("Invalid VariableType", LogLevel_CRITICAL, kChannel, 0);
    std::abort(); // not reached: a CRITICAL entry ends the process
}

// Doubles come from client text: out-of-range values saturate and NaN gives 0,
// where a plain cast would be undefined.
int32_t doubleToInt32(double v)
{
    // NaN has to be caught first: it compares false with both limits and would reach the cast.
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int64_t doubleToInt64(double v)
{
    if (std::isnan(v))
        return 0;
    // The largest int64 has no exact double, so the limit is 2^63 itself. The next double below it
    // is 9223372036854774784, which still fits the cast.
    if (v >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

uint64_t doubleToUInt64(double v)
{
    if (std::isnan(v) || v <= 0.0)
        return 0;
    if (v >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// "low 32 bits of the signed 64-bit truncation"
uint32_t doubleToUInt32(double v)
{
    // Negative values wrap instead of becoming 0 as in doubleToUInt64: -1.0 gives 4294967295.
    // Beyond the 64-bit range the saturated value is cut: 1e30 gives 4294967295 and -1e30 gives 0.
    return static_cast<uint32_t>(static_cast<uint64_t>(doubleToInt64(v)));
}

// Text carries only float precision: 16777217.0 is written as the float 16777216. The range tests
// come before the cast because casting a finite double beyond the float range is undefined.
std::string doubleToString(double v)
{
    float narrowed;
    if (std::isnan(v))
        narrowed = std::numeric_limits<float>::quiet_NaN();
    else if (v > FLT_MAX)
        narrowed = std::numeric_limits<float>::infinity();
    else if (v < -FLT_MAX)
        narrowed = -std::numeric_limits<float>::infinity();
    else
        narrowed = static_cast<float>(v);
    return floatToString(narrowed);
}

std::string toText(int32_t v)
{
    return intToString(v);
}
std::string toText(uint32_t v)
{
    return uintToString(v);
}
std::string toText(uint64_t v)
{
    return uint64ToString(v);
}
std::string toText(bool v)
{
    return v ? "1" : "0";
}
std::string toText(double v)
{
    return doubleToString(v);
}

// The one rule between the non-text slot types, for reads and writes alike: integers wrap to
// the target's width, a double goes through the conversions above, a number is true when it is
// not zero.
template <typename To, typename From> To convertValue(From v)
{
    // The branches are tried in order, and the double cases must come before the plain cast at the
    // end. That cast does the wrapping: an int32 of -1 becomes 18446744073709551615 as uint64, and
    // a uint64 of 4294967297 becomes 1 as int32.
    if constexpr (std::is_same_v<To, From>)
        return v;
    else if constexpr (std::is_same_v<To, std::string>)
        return toText(v);
    else if constexpr (std::is_same_v<To, bool>)
        return v != 0; // a NaN double counts as true
    else if constexpr (std::is_same_v<From, double> && std::is_same_v<To, int32_t>)
        return doubleToInt32(v);
    else if constexpr (std::is_same_v<From, double> && std::is_same_v<To, uint32_t>)
        return doubleToUInt32(v);
    else if constexpr (std::is_same_v<From, double> && std::is_same_v<To, uint64_t>)
        return doubleToUInt64(v);
    else
        return static_cast<To>(v);
}

template <typename T>
T convertText(const std::string& text, ErrorCode* err, const char* typeName,
              T (*parse)(const std::string&, bool&))
{
    bool failed = false;
    const T value = parse(text, failed);
    // A caller that passes err gets the code and goes on. Without err the failure is logged as
    // CRITICAL, which ends the process, so text that may not be a number should be read with err.
    if (failed)
    {
        if (err != nullptr)
            *err = ERROR_parameter_convert;
        else
            logMessage(std::string("Could not convert string to ") + typeName + ": \"" + text + "\"",
                       LogLevel_CRITICAL, kChannel, 0);
    }
    return value;
}

// A text slot read as another type: numbers must convert, a flag is anything but "0".
template <typename To> To readText(const std::string& text, ErrorCode* err)
{
    if constexpr (std::is_same_v<To, int32_t>)
        return convertText(text, err, "int", parseInt32);
    else if constexpr (std::is_same_v<To, uint32_t>)
        return convertText(text, err, "unsigned int", parseUInt32);
    else if constexpr (std::is_same_v<To, uint64_t>)
        return convertText(text, err, "uint64", parseUInt64);
    else if constexpr (std::is_same_v<To, double>)
        return convertText(text, err, "double", parseDouble);
    else if constexpr (std::is_same_v<To, bool>)
        return text != "0";
    else
        return text;
}

} // namespace

// The classic locale keeps the decimal point a dot whatever the global locale is. Reading stops
// after the number, so "2.5 dB" gives 2.5 without a failure, while empty text fails and gives 0.0.
double parseDouble(const std::string& text, bool& failed)
{
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    double value = 0.0;
    stream >> value;
    failed = stream.fail();
    return failed ? 0.0 : value;
}

void cleanTextVariable(Variables& vars, uint64_t index, bool removeLineBreaksAndTabs, bool trim)
{
    // Writing back would mark the slot as set, so a slot that still holds its default is left
    // alone and stays out of parameter strings.
    if (!vars.isSet(index))
        return;
    std::string text = vars.getAsString(index);
    (void)removeControlCharacters(text, removeLineBreaksAndTabs, removeLineBreaksAndTabs);
    // Trimming comes second, so that spaces which lay behind a removed control character go too.
    if (trim)
        (void)trimWhitespaceUtf8(text);
    (void)vars.setAsString(index, text);
}

// Only the value goes; type and flags stay. Reading the slot before a new value is stored makes
// std::get throw, because the variant no longer holds the type the tag names.
void VariableEntry::freeValue()
{
    data = std::monostate{};
}

Variables::Variables(const Variables& other)
{
    copyFrom(other);
}

Variables& Variables::operator=(const Variables& other)
{
    if (this != &other)
    {
        // The copy is complete before this set changes, so an exception while copying leaves the
        // old contents in place.
        Variables copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Shares the name table and copies the values. Every slot of the copy counts as set, even where
// the source held only a default, so a copy of a fresh set exports its defaults.
void Variables::copyFrom(const Variables& other)
{
    m_Variables.resize(other.getSize());
    m_Names = other.m_Names;
    for (uint64_t i = 0; i < other.getSize(); ++i)
    {
        const VariableEntry& source = other.m_Variables[i];
        if (source.type < VariableType_Int || source.type > VariableType_Double)
            invalidType();
        VariableEntry& entry = m_Variables[i];
        entry.type = source.type;
        entry.flags = source.flags;
        entry.data = source.data;
        entry.isSet = true;
    }
}

const Variables::Names& Variables::names() const
{
    static const Names none;
    return m_Names ? *m_Names : none;
}

Variables::Names& Variables::ownNames()
{
    if (!m_Names)
        m_Names = std::make_shared<Names>();
    else if (m_Names.use_count() > 1)
        m_Names = std::make_shared<Names>(*m_Names);
    else
        // The last other set that shared it let it go: what it read happened before.
        std::atomic_thread_fence(std::memory_order_acquire);
    return *m_Names;
}

void Variables::shareNamesOf(const Variables& layout)
{
    if (m_Variables.empty())
        m_Names = layout.m_Names;
}

void Variables::setSize(uint64_t count)
{
    m_Variables.resize(count);
    // A table of the right length, such as one taken by shareNamesOf, is kept as it is; going on
    // would clone it.
    if (names().names.size() == count)
        return;
    Names& own = ownNames();
    own.names.resize(count);
    // After shrinking, names of removed slots must leave the lookup, or findIndex would return an
    // index past the end. Going from 9 slots to 5 drops the names that led to slots 5 to 8.
    for (auto it = own.index.begin(); it != own.index.end();)
    {
        if (it->second >= count)
            it = own.index.erase(it);
        else
            ++it;
    }
}

const VariableEntry& Variables::getEntry(uint64_t index) const
{
    XQJ_ASSERT(index < m_Variables.size(), kChannel);
    return m_Variables[index];
}

void Variables::setName(uint64_t index, const std::string& name)
{
    const Names& current = names();
    const auto named = current.index.find(name);
    // Both directions must agree before the work is skipped: with a repeated name the slot can
    // hold the name while the lookup points to another slot. Past ownNames, current and named may
    // belong to the former table and must not be used.
    if (index < current.names.size() && current.names[index] == name && named != current.index.end() &&
        named->second == index)
        return;
    Names& own = ownNames();
    if (own.names.size() <= index)
        own.names.resize(index + 1);
    // A slot named otherwise in the table it shared is no longer found by that name.
    const auto former = own.index.find(own.names[index]);
    // The entry is erased only if it leads to this slot; another slot may have taken the name
    // since.
    if (former != own.index.end() && former->second == index)
        own.index.erase(former);
    own.names[index] = name;
    own.index[name] = index;
}

VariableEntry& Variables::prepareRegistration(const std::string& name, uint64_t index, uint32_t flags,
                                              VariableType type)
{
    XQJ_ASSERT(index < m_Variables.size(), kChannel);
    VariableEntry& entry = m_Variables[index];
    // A slot is registered once. A second registration, for instance from a repeated index in a
    // table, is reported here.
    if (entry.type != VariableType_None)
        assertionFailed("m_Variables[aIndex].data == 0", kChannel);
    entry.type = type;
    entry.flags = flags;
    entry.isSet = false;
    setName(index, name);
    return entry;
}

// The stored C++ type must match the type tag in this and the following register methods, because
// readAs picks the variant member by the tag.
void Variables::registerInt(const std::string& name, uint64_t index, uint32_t flags, int32_t defaultValue)
{
    prepareRegistration(name, index, flags, VariableType_Int).data = defaultValue;
}

void Variables::registerUInt(const std::string& name, uint64_t index, uint32_t flags, uint32_t defaultValue)
{
    prepareRegistration(name, index, flags, VariableType_UInt).data = defaultValue;
}

void Variables::registerUInt64(const std::string& name, uint64_t index, uint32_t flags, uint64_t defaultValue)
{
    prepareRegistration(name, index, flags, VariableType_UInt64).data = defaultValue;
}

void Variables::registerString(const std::string& name, uint64_t index, uint32_t flags,
                               const std::string& defaultValue)
{
    prepareRegistration(name, index, flags, VariableType_String).data = defaultValue;
}

void Variables::registerBool(const std::string& name, uint64_t index, uint32_t flags, bool defaultValue)
{
    prepareRegistration(name, index, flags, VariableType_Bool).data = defaultValue;
}

void Variables::registerDouble(const std::string& name, uint64_t index, uint32_t flags, double defaultValue)
{
    prepareRegistration(name, index, flags, VariableType_Double).data = defaultValue;
}

// Callers such as readAs ignore the result and go on to index the array: they rely on the CRITICAL
// entry ending the process. An index that may be wrong belongs in checkIndex, which only returns a
// code.
bool Variables::isValidItem(uint64_t index) const
{
    if (index >= m_Variables.size())
        logMessage("isValidItem() on unregistered variable | Index:" + uint64ToString(index),
                   LogLevel_CRITICAL, kChannel, 0);
    else if (m_Variables[index].type == VariableType_None)
        logMessage("isValidItem() on uninitialized variable | Index:" + uint64ToString(index),
                   LogLevel_CRITICAL, kChannel, 0);
    else
        return true;
    return false;
}

ErrorCode Variables::checkIndex(uint64_t index) const
{
    if (index >= m_Variables.size() || m_Variables[index].type == VariableType_None)
        return ERROR_parameter_invalid;
    return ERROR_ok;
}

bool Variables::isSet(uint64_t index) const
{
    isValidItem(index);
    return m_Variables[index].isSet;
}

std::string Variables::getName(uint64_t index) const
{
    const Names& current = names();
    return index < current.names.size() ? current.names[index] : std::string();
}

// Test for -1 before casting the result to an unsigned index.
int64_t Variables::findIndex(const std::string& name) const
{
    const Names& current = names();
    const auto it = current.index.find(name);
    return it == current.index.end() ? -1 : static_cast<int64_t>(it->second);
}

template <typename To> To Variables::readAs(uint64_t index, ErrorCode* err) const
{
    isValidItem(index);
    if (err != nullptr)
        *err = ERROR_ok;
    const VariableEntry& e = m_Variables[index];
    switch (e.type)
    {
    case VariableType_Int:
        return convertValue<To>(std::get<int32_t>(e.data));
    case VariableType_UInt:
        return convertValue<To>(std::get<uint32_t>(e.data));
    case VariableType_UInt64:
        return convertValue<To>(std::get<uint64_t>(e.data));
    case VariableType_String:
        return readText<To>(std::get<std::string>(e.data), err);
    case VariableType_Bool:
        return convertValue<To>(std::get<bool>(e.data));
    case VariableType_Double:
        // A double reads as a flag through the unsigned truncation: 0.5 and -1 read as false,
        // though writing them into a flag slot sets it.
        if constexpr (std::is_same_v<To, bool>)
            return doubleToUInt64(std::get<double>(e.data)) != 0;
        else
            return convertValue<To>(std::get<double>(e.data));
    default:
        invalidType();
    }
}

int32_t Variables::getAsInt(uint64_t index, ErrorCode* err) const
{
    return readAs<int32_t>(index, err);
}

uint32_t Variables::getAsUInt(uint64_t index, ErrorCode* err) const
{
    return readAs<uint32_t>(index, err);
}

uint64_t Variables::getAsUInt64(uint64_t index, ErrorCode* err) const
{
    return readAs<uint64_t>(index, err);
}

bool Variables::getAsBool(uint64_t index, ErrorCode* err) const
{
    return readAs<bool>(index, err);
}

double Variables::getAsDouble(uint64_t index, ErrorCode* err) const
{
    return readAs<double>(index, err);
}

std::string Variables::getAsString(uint64_t index, ErrorCode* err) const
{
    return readAs<std::string>(index, err);
}

VariableEntry& Variables::writableEntry(uint64_t index)
{
    isValidItem(index);
    VariableEntry& entry = m_Variables[index];
    // The mark is made before the value is converted, so a slot counts as set even when
    // setAsString then reports a failure.
    entry.isSet = true;
    return entry;
}

// The slot keeps its type and the value bends to it: 5 written to a Bool slot is stored as true
// and reads back as text "1".
template <typename From> void Variables::writeAs(uint64_t index, From value)
{
    VariableEntry& e = writableEntry(index);
    switch (e.type)
    {
    case VariableType_Int:
        e.data = convertValue<int32_t>(value);
        break;
    case VariableType_UInt:
        e.data = convertValue<uint32_t>(value);
        break;
    case VariableType_UInt64:
        e.data = convertValue<uint64_t>(value);
        break;
    case VariableType_String:
        e.data = convertValue<std::string>(value);
        break;
    case VariableType_Bool:
        e.data = convertValue<bool>(value);
        break;
    case VariableType_Double:
        e.data = convertValue<double>(value);
        break;
    default:
        invalidType();
    }
}

void Variables::setAsInt(uint64_t index, int32_t value)
{
    writeAs(index, value);
}

void Variables::setAsUInt(uint64_t index, uint32_t value)
{
    writeAs(index, value);
}

void Variables::setAsUInt64(uint64_t index, uint64_t value)
{
    writeAs(index, value);
}

void Variables::setAsBool(uint64_t index, bool value)
{
    writeAs(index, value);
}

void Variables::setAsDouble(uint64_t index, double value)
{
    writeAs(index, value);
}

// The parser's result is stored even when it failed, so on ERROR_parameter_convert the old value
// is already gone; a Double slot then holds 0.0.
ErrorCode Variables::setAsString(uint64_t index, const std::string& value)
{
    VariableEntry& e = writableEntry(index);
    bool failed = false;
    switch (e.type)
    {
    case VariableType_Int:
        e.data = parseInt32(value, failed);
        break;
    case VariableType_UInt:
        e.data = parseUInt32(value, failed);
        break;
    case VariableType_UInt64:
        e.data = parseUInt64(value, failed);
        break;
    case VariableType_String:
        e.data = value;
        break;
    case VariableType_Bool:
        // Only "1" sets a flag. "true" stores false and is no error, although readText would read
        // the same text as true.
        e.data = value == "1";
        break;
    case VariableType_Double:
        e.data = parseDouble(value, failed);
        break;
    default:
        logMessage("Invalid VariableType, " + intToString(e.type), LogLevel_CRITICAL, kChannel, 0);
        return ERROR_undefined;
    }
    return failed ? ERROR_parameter_convert : ERROR_ok;
}

std::string Variables::toParamString(uint32_t mask) const
{
    ParamBuilder builder;
    for (uint64_t i = 0; i < m_Variables.size(); ++i)
    {
        const VariableEntry& e = m_Variables[i];
        // One common bit is enough, and a mask of 0 yields no parameters. The name at i exists
        // because setSize keeps the name table as long as the slots.
        if ((e.flags & mask) != 0 && e.isSet)
            builder.addString(names().names[i], getAsString(i));
    }
    return builder.toString();
}

// Both sets must have the same layout: slots are paired by index, with flags taken from original
// and names from updated. Values are compared as text, so doubles that differ by less than float
// precision count as equal.
std::string Variables::diffToParamString(const Variables& original, const Variables& updated, uint32_t mask)
{
    XQJ_ASSERT(original.m_Variables.size() == updated.m_Variables.size(), kChannel);
    ParamBuilder builder;
    for (uint64_t i = 0; i < updated.m_Variables.size(); ++i)
    {
        updated.isValidItem(i);
        const VariableEntry& before = original.m_Variables[i];
        if (!updated.m_Variables[i].isSet || (before.flags & mask) == 0)
            continue;
        const std::string text = updated.getAsString(i);
        // A slot that original never set is sent even if the new value equals the default.
        if (!before.isSet || original.getAsString(i) != text)
            builder.addString(updated.names().names[i], text);
    }
    return builder.toString();
}

// Unknown keys are skipped, and flags play no part. The first value that fails to convert stops
// the loop, but the parameters before it stay written, so a caller that needs all or nothing
// should work on a copy.
ErrorCode Variables::setFromParams(ParamParser& params)
{
    for (size_t i = 0; i < params.getParamCount(); ++i)
    {
        const int64_t index = findIndex(params.getKeyAt(i));
        if (index < 0)
            continue;
        const ErrorCode result = setAsString(static_cast<uint64_t>(index), params.getValueAt(i));
        if (result != ERROR_ok)
            return result;
    }
    return ERROR_ok;
}

ErrorCode Variables::setFromParamString(std::string_view text)
{
    bool ok = false;
    ParamParser params(text, ok);
    if (!ok)
        return ERROR_parameter_invalid;
    return setFromParams(params);
}

// Works by index, so source needs the same layout and at least as many slots. Flags and type come
// from this set, and source's value is converted to that type. The getters get no err, so a text
// slot in source that does not convert to a number ends the process.
void Variables::applyChanges(const Variables& source, uint32_t mask)
{
    for (uint64_t i = 0; i < m_Variables.size(); ++i)
    {
        source.isValidItem(i);
        if (!source.m_Variables[i].isSet || (m_Variables[i].flags & mask) == 0)
            continue;
        switch (m_Variables[i].type)
        {
        case VariableType_Int:
            setAsInt(i, source.getAsInt(i));
            break;
        case VariableType_UInt:
            setAsUInt(i, source.getAsUInt(i));
            break;
        case VariableType_UInt64:
            setAsUInt64(i, source.getAsUInt64(i));
            break;
        case VariableType_String:
            setAsString(i, source.getAsString(i));
            break;
        case VariableType_Bool:
            setAsBool(i, source.getAsBool(i));
            break;
        case VariableType_Double:
            // The double is passed on in full, without the float rounding of the parameter string
            // route.
            setAsDouble(i, source.getAsDouble(i));
            break;
        default:
            invalidType();
        }
    }
}

} // namespace xqj
