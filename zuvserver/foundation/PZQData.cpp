/*
 * Keeps a JSON document as a tree of light nodes. A node either holds its own JSON or names a
 * member or a position in its parent, and it looks the value up through the parent chain on each
 * access, so a change made through one node shows through the others. Setters, typed getters and
 * AsJSON go through EnsureValue, which creates missing objects on the way. Child nodes are made on
 * demand and owned by their parent, so pointers to them end when it is cleared, assigned or given
 * new text. Text comes in through a depth-limited parser and goes out through the writer here.
 */
#include "zuvserver/foundation/PZQData.h"

#include "zuvserver/platform/Paths.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace zuv
{

namespace
{

using Json = TPZQData::Json;

// Outside input (a player's credentials among others) is parsed here: nesting
// is bounded so that no text can exhaust the stack of the recursive writer.
constexpr int kMaxDepth = 256;

// Builds the DOM as the base parser does, but counts open containers. The count falls again at
// each end, so siblings do not add up: "[[],[],[]]" peaks at 2.
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<Json>
{
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    // With false the base records a syntax error instead of throwing, which is why ParseLenient
    // also asks is_errored.
    explicit DepthLimitedSax(Json& result) : Base(result, false) {}

    // The depth test comes first, so the base never sees a container that is too deep. The 256th
    // open level passes; the 257th returns false, which stops the whole parse.
    bool start_object(std::size_t n) { return ++FDepth <= kMaxDepth && Base::start_object(n); }
    bool end_object()
    {
        --FDepth;
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return ++FDepth <= kMaxDepth && Base::start_array(n); }
    bool end_array()
    {
        --FDepth;
        return Base::end_array();
    }

private:
    int FDepth = 0;
};

// Parses the first complete JSON value of the text; false when there is none.
bool ParseLenient(const std::string& text, Json& out)
{
    try
    {
        // Parsed into a local, so out stays untouched when the text turns out to be bad.
        Json result;
        DepthLimitedSax sax(result);
        // The first false turns strict mode off: text after the first complete value is ignored,
        // so "{} x" gives {}. The second keeps comments a syntax error.
        if (!Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, false, false) ||
            sax.is_errored())
            return false;
        out = std::move(result);
        return true;
    }
    catch (const Json::exception&)
    {
        return false;
    }
    catch (const std::exception&)
    {
        // Json::exception derives from std::exception, so its handler has to stand first. What
        // arrives here is a failure of another kind, such as lack of memory, and must not pass for
        // bad text.
        throw std::runtime_error("Failed to parse JSON data.");
    }
}

// The standard signed integer syntax, hexadecimal with "$" or "0x"; false when
// the text does not convert or does not fit.
bool TextToInt64(const std::string& text, std::int64_t& out)
{
    const std::string t = TrimText(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    int base = 10;
    if (i < t.size() && t[i] == '$')
    {
        base = 16;
        ++i;
    }
    else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X'))
    {
        base = 16;
        i += 2;
    }
    // A sign or a prefix with no digits after it, such as "-" or "0x", is not a number.
    if (i >= t.size())
        return false;
    std::uint64_t magnitude = 0;
    // The magnitude is read unsigned, so from_chars takes no sign of its own and "+-5" fails. The
    // end check below rejects trailing characters, as in "12a".
    const auto [end, ec] = std::from_chars(t.data() + i, t.data() + t.size(), magnitude, base);
    if (ec != std::errc() || end != t.data() + t.size())
        return false;
    // The negative side reaches one further: 9223372036854775808 fits only with a minus sign.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit)
        return false;
    // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
    // 2^63 has no positive std::int64_t.
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// Writes at most 15 significant digits, which hides binary rounding: 0.1 + 0.2 comes out as 0.3. A
// whole value loses its point, so 1.0 is written as 1 and parses back as an integer. JSON has no
// infinity or NaN; they become null.
std::string FormatFloat(double d)
{
    if (!std::isfinite(d))
        return "null";
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
    return ec == std::errc() ? std::string(buf, end) : std::string("null");
}

void AppendHex4(std::string& out, unsigned unit)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; a byte that does not start a valid
// sequence stands for itself (as its Latin-1 character), so nothing is lost.
char32_t NextCodePoint(const std::string& s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a continuation byte or an impossible
    // lead. A sequence cut off by the end of the string is treated like these below.
    int len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len <= 1 || i + len > s.size())
    {
        ++i;
        return b0;
    }
    // Keeps only the payload bits of the lead byte: 5 for length 2, 4 for length 3, 3 for length
    // 4.
    char32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k)
    {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
        {
            // Only the lead byte is consumed, so the bytes after it are decoded afresh. Each path
            // advances i by at least one, which the callers' loops rely on to end.
            ++i;
            return b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point allowed per length, which rejects overlong forms: C0 AF would decode to
    // 0x2F, below 0x80.
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        ++i;
        return b0;
    }
    i += len;
    return cp;
}

// Writes the quoted string. With escape the output is pure ASCII; without it valid UTF-8 is copied
// through unchanged.
void WriteString(std::string& out, const std::string& s, bool escape)
{
    out += '"';
    for (std::size_t i = 0; i < s.size();)
    {
        const std::size_t start = i;
        const char32_t cp = NextCodePoint(s, i);
        // The named escapes apply in both modes. Their continue goes to the next character of the
        // for loop, skipping the general output below.
        switch (cp)
        {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        if (escape && (cp < 32 || cp >= 128))
        {
            if (cp >= 0x10000)
            {
                const char32_t v = cp - 0x10000;
                AppendHex4(out, 0xD800 + (v >> 10));
                AppendHex4(out, 0xDC00 + (v & 0x3FF));
            }
            else
                AppendHex4(out, cp);
        }
        else if (i - start == 1 && cp >= 0x80)
        {
            // A stray byte: written as the character it stood for.
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        else
            out.append(s, start, i - start);
    }
    out += '"';
}

// Recursive writer; level is the depth of v itself, so its members are indented one step further
// and its closing bracket returns to level.
void WriteValue(std::string& out, const Json& v, bool escape, bool indent, int level)
{
    const auto newline = [&](int depth)
    {
        if (indent)
        {
            out += '\n';
            out.append(static_cast<std::size_t>(depth) * 2, ' ');
        }
    };
    switch (v.type())
    {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        break;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
    case Json::value_t::number_float:
        out += FormatFloat(v.get<double>());
        break;
    case Json::value_t::string:
        WriteString(out, v.get_ref<const std::string&>(), escape);
        break;
    case Json::value_t::object:
    {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.items())
        {
            if (!first)
                out += ',';
            first = false;
            newline(level + 1);
            WriteString(out, key, escape);
            out += indent ? ": " : ":";
            WriteValue(out, member, escape, indent, level + 1);
        }
        // first is still true for an empty container, which is therefore written as {} on one line
        // even when indenting.
        if (!first)
            newline(level);
        out += '}';
        break;
    }
    case Json::value_t::array:
    {
        out += '[';
        bool first = true;
        for (const auto& element : v)
        {
            if (!first)
                out += ',';
            first = false;
            newline(level + 1);
            WriteValue(out, element, escape, indent, level + 1);
        }
        if (!first)
            newline(level);
        out += ']';
        break;
    }
    case Json::value_t::binary:
        out += "null";
        break;
    }
}

// Each unit is written low byte first, so U+00E9 becomes E9 00; code points above 0xFFFF become a
// surrogate pair.
std::string ToUtf16LE(const std::string& s)
{
    std::string out;
    const auto put = [&](unsigned unit)
    {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    };
    for (std::size_t i = 0; i < s.size();)
    {
        const char32_t cp = NextCodePoint(s, i);
        if (cp >= 0x10000)
        {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        else
            put(cp);
    }
    return out;
}

} // namespace

TPZQData::TPZQData(TPZQData* parent) : FParent(parent) {}

TPZQData::TPZQData(const std::string& json, TPZQData* parent) : FParent(parent)
{
    SetAsJSON(json);
}

// Makes a child node. It stores no JSON, only where to find it: name for a member, index for an
// element. Both places need a parent, since Value dereferences it unchecked.
TPZQData::TPZQData(TPZQData* parent, Place place, std::string name, int index)
    : FParent(parent), FPlace(place), FName(std::move(name)), FIndex(index)
{
}

TPZQData::~TPZQData() = default;

// Finds the node's JSON, or nullptr when it is unset or its place no longer exists. The result is
// not kept, because a change to the parent's container can move or remove the value; callers must
// fetch it again after such a change.
const TPZQData::Json* TPZQData::Value() const
{
    switch (FPlace)
    {
    case Place::Own:
        return FOwn.get();
    case Place::Member:
    {
        const Json* p = FParent->Value();
        if (p == nullptr || !p->is_object())
            return nullptr;
        const auto it = p->find(FName);
        return it == p->end() ? nullptr : &*it;
    }
    case Place::Element:
    {
        const Json* p = FParent->Value();
        if (p == nullptr || !p->is_array() || static_cast<std::size_t>(FIndex) >= p->size())
            return nullptr;
        return &(*p)[static_cast<std::size_t>(FIndex)];
    }
    }
    return nullptr;
}

TPZQData::Json* TPZQData::Value()
{
    // Casting const away is sound because the Json values are created as non-const objects; it
    // keeps one lookup for both forms.
    return const_cast<Json*>(static_cast<const TPZQData*>(this)->Value());
}

// Returns the value, creating {} where there is none and turning a JSON null into {}. Other kinds
// stay as they are, so callers still check is_object.
TPZQData::Json* TPZQData::EnsureValue()
{
    if (Json* v = Value())
    {
        if (v->is_null())
            *v = Json::object();
        return v;
    }
    switch (FPlace)
    {
    case Place::Own:
        FOwn = std::make_unique<Json>(Json::object());
        return FOwn.get();
    case Place::Member:
    {
        // Creates the missing objects up the chain. A parent that holds an array or a plain value
        // is not overwritten; the result is then nullptr.
        Json* p = FParent->EnsureValue();
        if (p == nullptr || !p->is_object())
            return nullptr;
        return &((*p)[FName] = Json::object());
    }
    case Place::Element:
        return nullptr; // the element is gone from the parent's array
    }
    return nullptr;
}

// Replaces the whole value, whatever its kind. Without a usable place, such as an element index
// past the end, the value is dropped silently.
void TPZQData::PutValue(Json value)
{
    if (FPlace == Place::Own)
    {
        FOwn = std::make_unique<Json>(std::move(value));
        return;
    }
    if (FPlace == Place::Member)
    {
        Json* p = FParent->EnsureValue();
        if (p != nullptr && p->is_object())
            (*p)[FName] = std::move(value);
        return;
    }
    if (Json* slot = Value())
        *slot = std::move(value);
}

void TPZQData::DropValue()
{
    if (FPlace == Place::Own)
        FOwn.reset();
    else if (Json* slot = Value())
        *slot = Json::object(); // a child cannot leave its parent without a member
}

// Destroys the cached nodes but not the JSON they point at. Pointers returned earlier by
// GetObjectValue, GetItem or Add dangle after this.
void TPZQData::FreeChildren()
{
    // Last first, as the cache was built.
    while (!FDetached.empty())
        FDetached.pop_back();
    while (!FItems.empty())
        FItems.pop_back();
    while (!FMembers.empty())
        FMembers.pop_back();
}

// The name is trimmed, as in the setters, so " a " finds "a". A nullptr means absent; a member
// holding null is found.
const TPZQData::Json* TPZQData::Member(const std::string& name) const
{
    const Json* v = Value();
    if (v == nullptr || !v->is_object())
        return nullptr;
    const auto it = v->find(TrimText(name));
    return it == v->end() ? nullptr : &*it;
}

std::string TPZQData::GetStringValue(const std::string& name)
{
    // Reading has a side effect here: an unset or null node becomes {} and then shows up as such
    // in its parent.
    EnsureValue();
    const Json* m = Member(name);
    if (m == nullptr)
        return {};
    // Anything but a string reads as its unescaped JSON text ("null", "true", "5", "{...}").
    return m->is_string() ? m->get<std::string>() : WriteJson(*m, false);
}

// Converts what it can and gives 0 for the rest: a missing member, null, a container, or text that
// is not a whole number.
std::int32_t TPZQData::GetIntValue(const std::string& name)
{
    EnsureValue();
    const Json* m = Member(name);
    if (m == nullptr)
        return 0;
    std::int64_t value = 0;
    switch (m->type())
    {
    case Json::value_t::string:
        if (!TextToInt64(m->get_ref<const std::string&>(), value))
            value = 0;
        break;
    case Json::value_t::number_integer:
        value = m->get<std::int64_t>();
        break;
    case Json::value_t::number_unsigned:
        value = static_cast<std::int64_t>(m->get<std::uint64_t>());
        break;
    case Json::value_t::number_float:
    {
        const double r = std::nearbyint(m->get<double>()); // halves to even
        // Converting a double outside the std::int64_t range is undefined, so the bound stays just
        // under 2^63, about 9.22e18; larger values read as 0.
        value = (std::isfinite(r) && std::fabs(r) < 9.2e18) ? static_cast<std::int64_t>(r) : 0;
        break;
    }
    case Json::value_t::boolean:
        value = m->get<bool>() ? 1 : 0;
        break;
    default:
        value = 0;
        break;
    }
    // Keeps the low 32 bits rather than clamping: 4294967297 reads as 1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

bool TPZQData::GetBoolValue(const std::string& name)
{
    EnsureValue();
    const Json* m = Member(name);
    if (m == nullptr)
        return false;
    switch (m->type())
    {
    case Json::value_t::string:
        // Only emptiness counts, so "0" and "false" are both true.
        return !m->get_ref<const std::string&>().empty();
    case Json::value_t::number_integer:
        return m->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return m->get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return m->get<double>() != 0.0;
    case Json::value_t::boolean:
        return m->get<bool>();
    case Json::value_t::null:
        return false;
    default:
        // Objects and arrays are true, even empty ones.
        return true;
    }
}

void TPZQData::SetStringValue(const std::string& name, const std::string& value)
{
    // Adds or overwrites the member. On an array or a plain value nothing is stored and nothing is
    // reported; the integer and boolean setters do the same.
    Json* v = EnsureValue();
    if (v != nullptr && v->is_object())
        (*v)[TrimText(name)] = value;
}

void TPZQData::SetIntValue(const std::string& name, std::int64_t value)
{
    Json* v = EnsureValue();
    if (v != nullptr && v->is_object())
        (*v)[TrimText(name)] = value;
}

void TPZQData::SetBoolValue(const std::string& name, bool value)
{
    Json* v = EnsureValue();
    if (v != nullptr && v->is_object())
        (*v)[TrimText(name)] = value;
}

// Repeated calls for one key return the same node, owned by this one. A missing member is created
// as {}, but an existing one keeps its value even if it is not an object. The result is never
// nullptr, though its value may be unreachable when this node holds an array or a plain value.
TPZQData* TPZQData::GetObjectValue(const std::string& name)
{
    const std::string key = TrimText(name);
    TPZQData* child = nullptr;
    for (auto& [k, node] : FMembers)
        if (k == key)
        {
            child = node.get();
            break;
        }
    if (child == nullptr)
    {
        FMembers.emplace_back(key, std::unique_ptr<TPZQData>(new TPZQData(this, Place::Member, key, -1)));
        child = FMembers.back().second.get();
    }
    Json* v = EnsureValue();
    if (v != nullptr && v->is_object() && !v->contains(key))
        (*v)[key] = Json::object();
    return child;
}

void TPZQData::Delete(const std::string& key)
{
    Json* v = Value();
    if (v == nullptr)
        return;
    if (v->is_object())
        v->erase(key);
    // Also frees the node cached for the key, so a pointer to it must not be used afterwards.
    // GetObjectValue keeps one node per key, and erase invalidates the iterator, hence the break.
    for (auto it = FMembers.begin(); it != FMembers.end(); ++it)
        if (it->first == key)
        {
            FMembers.erase(it);
            break;
        }
}

// Appends {} and returns its node. With empty, nothing is appended: the caller gets a node with
// its own separate value, owned here until the children are freed. In both cases a value that is
// not an array is first replaced by [].
TPZQData* TPZQData::Add(bool empty)
{
    Json* v = Value();
    if (v == nullptr || !v->is_array())
    {
        // Only this node's own value is replaced, whatever its place in the parent.
        PutValue(Json::array());
        v = Value();
    }
    // v is still nullptr when PutValue found no place in the parent; a detached node is returned
    // then, so the caller always gets one.
    if (empty || v == nullptr)
    {
        FDetached.push_back(std::unique_ptr<TPZQData>(new TPZQData(this, Place::Own, {}, -1)));
        return FDetached.back().get();
    }
    v->push_back(Json::object());
    TPZQData* item = GetItem(static_cast<int>(v->size()) - 1);
    return item;
}

TPZQData* TPZQData::GetItem(int index)
{
    const Json* v = Value();
    if (v == nullptr || !v->is_array() || index < 0 || static_cast<std::size_t>(index) >= v->size())
        return nullptr;
    // Node i always stands for position i, so the cache is filled without gaps: GetItem(2) on an
    // empty cache makes nodes 0, 1 and 2.
    while (FItems.size() <= static_cast<std::size_t>(index))
        FItems.push_back(std::unique_ptr<TPZQData>(
            new TPZQData(this, Place::Element, {}, static_cast<int>(FItems.size()))));
    return FItems[static_cast<std::size_t>(index)].get();
}

// Empties a container but keeps its kind: an array becomes [], an object {}. A plain value stays
// as it is.
void TPZQData::Clear()
{
    FreeChildren();
    if (Json* v = Value())
    {
        if (v->is_object())
            *v = Json::object();
        else if (v->is_array())
            *v = Json::array();
    }
}

void TPZQData::Assign(const TPZQData& obj)
{
    // Copy first: obj may be this node's own child, which Clear frees.
    const Json* source = obj.Value();
    std::unique_ptr<Json> copy = source ? std::make_unique<Json>(*source) : nullptr;
    // From here on obj may be destroyed; only copy is used.
    Clear();
    if (copy)
        PutValue(std::move(*copy));
    else
        DropValue();
}

// The copy is deep and has no parent, so it outlives this node. Child nodes are not copied; the
// clone makes its own on demand.
std::unique_ptr<TPZQData> TPZQData::Clone() const
{
    auto clone = std::make_unique<TPZQData>();
    if (const Json* v = Value())
        clone->FOwn = std::make_unique<Json>(*v);
    return clone;
}

int TPZQData::Count() const
{
    const Json* v = Value();
    return v != nullptr && v->is_array() ? static_cast<int>(v->size()) : 0;
}

int TPZQData::ObjectCount() const
{
    const Json* v = Value();
    return v != nullptr && v->is_object() ? static_cast<int>(v->size()) : 0;
}

// Unset, null, {} and [] are empty. A plain value is not, even 0, false or an empty string.
bool TPZQData::Empty() const
{
    const Json* v = Value();
    if (v == nullptr || v->is_null())
        return true;
    if (v->is_object() || v->is_array())
        return v->empty();
    return false;
}

bool TPZQData::IsArray() const
{
    const Json* v = Value();
    return v != nullptr && v->is_array();
}

bool TPZQData::IsObject() const
{
    const Json* v = Value();
    return v != nullptr && v->is_object();
}

bool TPZQData::Exists(const std::string& name) const
{
    return Member(name) != nullptr;
}

// Returns a new array node of the member names: {"a":1,"b":2} gives ["a","b"]. Anything but an
// object gives [].
std::unique_ptr<TPZQData> TPZQData::Fields() const
{
    auto fields = std::make_unique<TPZQData>();
    Json names = Json::array();
    if (const Json* v = Value(); v != nullptr && v->is_object())
        for (const auto& [key, member] : v->items())
            names.push_back(key);
    fields->FOwn = std::make_unique<Json>(std::move(names));
    return fields;
}

std::string TPZQData::WriteJson(const Json& value, bool escape, bool indent)
{
    std::string out;
    WriteValue(out, value, escape, indent, 0);
    return out;
}

std::string TPZQData::AsJSON()
{
    // An unset or null node is turned into {} first, so the text is "{}" rather than "null".
    const Json* v = EnsureValue();
    return v ? WriteJson(*v, true) : std::string("{}");
}

// The old content and child nodes go before the parse. Text that does not parse raises no error; a
// node with its own value is left unset and a child becomes {}.
void TPZQData::SetAsJSON(const std::string& text)
{
    Clear();
    Json parsed;
    if (ParseLenient(text, parsed))
        PutValue(std::move(parsed));
    else
        DropValue();
}

void TPZQData::SaveJSONToFile(const std::string& filename, bool indent, bool escape)
{
    const Json* v = EnsureValue();
    const std::string text = v ? WriteJson(*v, escape, indent) : std::string("{}");
    // Binary mode stops line break translation, which would insert single bytes into the two-byte
    // units of the unescaped form. Opening already discards the old content.
    std::ofstream out(filename, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("Cannot create file \"" + filename + "\".");
    const std::string bytes = escape ? text : ToUtf16LE(text);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only now; the check has to follow it.
    out.close();
    if (!out)
        throw std::runtime_error("Cannot write file \"" + filename + "\".");
}

// A file that cannot be opened counts as empty text, so the node ends up as after a failed parse
// and nothing is thrown.
void TPZQData::LoadJSONFromFile(const std::string& filename)
{
    std::string text;
    if (std::ifstream in(filename, std::ios::binary); in)
    {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            text.clear();
    }
    // Searching backwards from position 0 tests the prefix only, so the same bytes further on are
    // kept.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    SetAsJSON(text);
}

} // namespace zuv
