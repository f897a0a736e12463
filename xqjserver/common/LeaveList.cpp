/*
 * Shortens one leave's entry for a combined list by comparing its tokens with the first entry's,
 * position by position. Both texts are split at blanks into views of the caller's memory, and only
 * tokens that differ are copied ahead of the client.
 */
#include "xqjserver/common/LeaveList.h"

#include <algorithm>
#include <vector>

namespace xqj
{

namespace
{

// The tokens of a text of keys, each with its separating blank cut off.
std::vector<std::string_view> tokensOf(std::string_view text)
{
    std::vector<std::string_view> tokens;
    for (size_t at = 0; at < text.size();)
    {
        // After the last blank find gives npos, which min turns into the text's end; at then
        // passes the size and the loop stops.
        const size_t end = std::min(text.find(' ', at), text.size());
        if (end != at)
            tokens.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return tokens;
}

std::string_view keyOf(std::string_view token)
{
    return token.substr(0, token.find('='));
}

} // namespace

std::optional<std::string> leaveListEntry(std::string_view firstKeys, std::string_view keys,
                                          std::string_view client)
{
    const std::vector<std::string_view> first = tokensOf(firstKeys);
    const std::vector<std::string_view> own = tokensOf(keys);
    const auto listed = [](std::string_view text) { return text.find('|') != std::string_view::npos; };
    // A '|' within a value would be read as the start of another entry.
    if (first.size() != own.size() || listed(firstKeys) || listed(keys))
        return std::nullopt;
    std::string entry;
    for (size_t i = 0; i < own.size(); ++i)
    {
        const std::string_view key = keyOf(own[i]);
        if (key != keyOf(first[i]) ||
            std::any_of(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(i),
                        [&](std::string_view before) { return keyOf(before) == key; }))
            return std::nullopt;
        if (own[i] != first[i])
            entry.append(own[i]).append(1, ' ');
    }
    return entry.append(client);
}

} // namespace xqj
