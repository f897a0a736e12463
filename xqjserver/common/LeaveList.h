#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace xqj
{

// A list of leaves from one channel, as leaves that wait for a reader join
// (Connection::joinLeave): "notifyclientleftview cfid=1 ctid=0 reasonid=8 reasonmsg=bye clid=5|
// reasonmsg=gone clid=7|clid=9". An entry reads as its own keys, then the first entry's for those
// it lacks: here 7 left with "gone", 9 with "bye".
//
// The entry of a leave whose keys before its client are `keys` ("reasonid=8 reasonmsg=gone ") in a
// list whose first entry's are `firstKeys`: those of its keys whose values differ, then `client`
// ("clid=7"). None when the two do not have the same keys in the same order, each once: the entry
// would be read with a key of the first's it lacks.
[[nodiscard]] std::optional<std::string> leaveListEntry(std::string_view firstKeys, std::string_view keys,
                                                        std::string_view client);

} // namespace xqj
