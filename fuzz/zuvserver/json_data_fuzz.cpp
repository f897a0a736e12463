// The JSON data tree over text from outside: web-service answers and the players'
// credential records.

#include "fuzz/FuzzTarget.h"
#include "zuvserver/foundation/PZQData.h"

#include <string>

namespace {

using zuv::TPZQData;

// Reads every member and element the way the answer handlers do. budget bounds the
// work on wide or deep trees.
void Walk(TPZQData& node, int depth, int& budget)
{
    if (depth > 300 || --budget < 0)
        return;
    if (node.IsArray())
    {
        const int n = node.Count();
        for (int i = 0; i < n && budget > 0; ++i)
        {
            TPZQData* item = node.GetItem(i);
            FuzzCheck(item != nullptr, "GetItem inside Count gives a node");
            Walk(*item, depth + 1, budget);
        }
        FuzzCheck(node.GetItem(n) == nullptr && node.GetItem(-1) == nullptr, "GetItem outside the array");
        return;
    }
    const std::unique_ptr<TPZQData> fields = node.Fields();
    const int n = fields->Count();
    for (int i = 0; i < n && budget > 0; ++i)
    {
        const std::string key = TPZQData::Json::parse(fields->GetItem(i)->AsJSON()).get<std::string>();
        (void)node.GetStringValue(key);
        (void)node.GetIntValue(key);
        (void)node.GetBoolValue(key);
        Walk(*node.GetObjectValue(key), depth + 1, budget);
    }
}

bool Ascii(const std::string& text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7F)
            return false;
    return true;
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    TPZQData root(text);

    // Writing and reading back must settle at once, and the written form is ASCII.
    const std::string first = root.AsJSON();
    FuzzCheck(Ascii(first), "AsJSON writes ASCII with C0 controls escaped");
    // Same value (-0.0 is written "-0" and reads back as the integer 0), and the text
    // settles after one more round.
    TPZQData again(first);
    const std::string second = again.AsJSON();
    if (!first.empty())
        FuzzCheck(TPZQData::Json::parse(second) == TPZQData::Json::parse(first), "AsJSON text reads back the same value");
    FuzzCheck(TPZQData(second).AsJSON() == second, "AsJSON text settles");
    FuzzCheck(root.Clone()->AsJSON() == first, "Clone keeps the value");

    // The answer handlers' reads of the envelope.
    (void)root.GetStringValue("status");
    (void)root.GetIntValue("code");
    (void)root.GetBoolValue("success");
    TPZQData* dataNode = root.GetObjectValue("data");
    (void)dataNode->GetStringValue("token");
    (void)dataNode->GetIntValue("id");

    int budget = 4000;
    Walk(root, 0, budget);

    // Reuse of a node for the next answer.
    root.SetAsJSON(first);
    root.Clear();
}
