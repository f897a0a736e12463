#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zuv
{

// A node of a JSON document. A root node holds a whole document; child nodes
// (members of an object, elements of an array) give typed access to a part of
// it and write straight into their parent's value, so a request body can be
// filled through the child of "data" and sent as the root's AsJSON.
//
// A child never holds a copy or a pointer into its parent's storage: it finds
// its value through its parent by key or position each time, so it stays valid
// while the parent's array grows or a member is replaced.
//
// Ownership: a node owns the children it hands out (GetObjectValue, GetItem,
// Add); callers own what they create themselves (constructors, Clone, Fields).
// Not locked: one thread at a time per tree.
class TPZQData
{
public:
    using Json = nlohmann::ordered_json;

    explicit TPZQData(TPZQData* parent = nullptr);
    explicit TPZQData(const std::string& json, TPZQData* parent = nullptr);
    ~TPZQData();
    TPZQData(const TPZQData&) = delete;
    TPZQData& operator=(const TPZQData&) = delete;

    // Typed access by key; the key is trimmed. Reading never inserts a member.
    [[nodiscard]] std::string GetStringValue(const std::string& name);
    [[nodiscard]] std::int32_t GetIntValue(const std::string& name);
    [[nodiscard]] bool GetBoolValue(const std::string& name);
    void SetStringValue(const std::string& name, const std::string& value);
    void SetIntValue(const std::string& name, std::int64_t value);
    void SetBoolValue(const std::string& name, bool value);

    // The child node of a member; a missing member is created as an empty object.
    TPZQData* GetObjectValue(const std::string& name);
    // Removes the member `key` (not trimmed) and frees its cached child node.
    void Delete(const std::string& key);

    // Makes this node an array when it is not one and appends an element. With
    // `empty` the returned node has no value and is not put into the array.
    TPZQData* Add(bool empty = false);
    // The node of element `index`, or nullptr when this is not an array node or
    // the index is outside it.
    TPZQData* GetItem(int index);

    // Frees the cached children and empties the value (the value itself stays).
    void Clear();
    // Replaces this node's value by a deep copy of obj's value.
    void Assign(const TPZQData& obj);
    [[nodiscard]] std::unique_ptr<TPZQData> Clone() const;

    [[nodiscard]] int Count() const;
    [[nodiscard]] int ObjectCount() const;
    [[nodiscard]] bool Empty() const;
    [[nodiscard]] bool IsArray() const;
    // True when the node's value is an object (a node without a value has none).
    [[nodiscard]] bool IsObject() const;
    // True when the node's object has the member (key trimmed).
    [[nodiscard]] bool Exists(const std::string& name) const;
    // A new root array of the member names of an object node; the caller owns it.
    [[nodiscard]] std::unique_ptr<TPZQData> Fields() const;

    // Compact JSON, every character outside printable ASCII escaped.
    [[nodiscard]] std::string AsJSON();
    // Lenient parse: text after the first complete value is ignored, a text
    // without a complete value leaves the node without a value.
    void SetAsJSON(const std::string& text);

    // With `escape` the file holds printable ASCII; without, the text is written
    // as UTF-16 little-endian code units without a byte-order mark. Throws
    // std::runtime_error when the file cannot be created.
    void SaveJSONToFile(const std::string& filename, bool indent = false, bool escape = true);
    // A missing or unreadable file leaves the node without a value; never throws.
    void LoadJSONFromFile(const std::string& filename);

    [[nodiscard]] TPZQData* Parent() const { return FParent; }
    [[nodiscard]] const std::string& Name() const { return FName; }

    // Writes a value the way AsJSON does (escape on) or unescaped, indented or compact.
    [[nodiscard]] static std::string WriteJson(const Json& value, bool escape, bool indent = false);

private:
    enum class Place
    {
        Own,     // root, or a node made by a constructor or Add(true): holds its value itself
        Member,  // the member FName of the parent's object
        Element, // element FIndex of the parent's array
    };

    TPZQData(TPZQData* parent, Place place, std::string name, int index);

    // The node's value, found through the parent; nullptr while it has none.
    [[nodiscard]] Json* Value();
    [[nodiscard]] const Json* Value() const;
    // The value, made an empty object first when the node has none. nullptr only
    // for a child whose place in the parent no longer exists.
    Json* EnsureValue();
    // Puts a new value in the node's place (its own slot or the parent's).
    void PutValue(Json value);
    void DropValue();
    void FreeChildren();
    [[nodiscard]] const Json* Member(const std::string& name) const;

    TPZQData* FParent = nullptr;
    Place FPlace = Place::Own;
    std::string FName;
    int FIndex = -1;
    std::unique_ptr<Json> FOwn; // the value of an Own node; empty while it has none

    // Cached children. Nodes are never freed while the parent lives, except by
    // Clear, Delete, SetAsJSON, Assign and destruction.
    std::vector<std::pair<std::string, std::unique_ptr<TPZQData>>> FMembers;
    std::vector<std::unique_ptr<TPZQData>> FItems;    // FItems[i] is element i
    std::vector<std::unique_ptr<TPZQData>> FDetached; // Add(true) nodes, outside the array
};

} // namespace zuv
