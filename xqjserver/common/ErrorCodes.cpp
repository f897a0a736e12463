/*
 * Translates a numeric error code into its fixed English text. A code is split into a group number
 * (bits 8 to 15) and an index made of the remaining bits; the group number selects a row of
 * kGroups and the index a string in that row's table. Position is the only link between code and
 * text, so a new entry belongs at the end of its table, and removing or reordering one shifts the
 * texts of the codes after it. All tables are constant, so lookups share no changing state.
 */
#include "xqjserver/common/ErrorCodes.h"

#include <iterator>

namespace xqj
{

namespace
{

// Clients see these texts verbatim, spelling included; do not correct them.

// General
constexpr const char* kGroup00[] = {
    "ok", "undefined error", "not implemented", "ok", "ok",
};

// Commands and network ports
constexpr const char* kGroup01[] = {
    "command not found",
    "unable to bind network port",
    "no network port available",
};

// Clients
constexpr const char* kGroup02[] = {
    "invalid clientID",
    "nickname is already in use",
    "invalid error code",
    "max clients protocol limit reached",
    "invalid client type",
    "already subscribed",
    "not logged in",
    "could not validate client identity",
    "invalid loginname or password",
    "too many clones already connected",
    "client version outdated, please update",
    "client is online",
    "client is flooding",
};

// Channels
constexpr const char* kGroup03[] = {
    "invalid channelID",
    "max channels protocol limit reached",
    "already member of channel",
    "channelname is already in use",
    "channel not empty",
    "can not delete default channel",
    "default channel requires permanent",
    "invalid channel flags",
    "permanent channel can not be child of non permanent channel",
    "channel maxclient reached",
    "channel maxfamily reached",
    "invalid channel order",
    "channel does not support filetransfers",
    "invalid channel password",
};

// Virtual servers
constexpr const char* kGroup04[] = {
    "invalid serverID",
    "server is running",
    "server is shutting down",
    "server maxclient reached",
    "invalid server password",
    "deployment active",
    "unable to stop own server in your connection class",
    "server is virtual",
    "server wrong machineID",
    "server is not running",
    "server is booting up",
    "server got an invalid status for this operation",
    "server modal quit",
};

// Database
constexpr const char* kGroup05[] = {
    "database error",
    "database empty result set",
    "database duplicate entry",
    "database no modifications",
    "database invalid constraint",
    "database reinvoke command",
};

// Command parameters
constexpr const char* kGroup06[] = {
    "invalid quote", "invalid parameter count", "invalid parameter",          "parameter not found",
    "convert error", "invalid parameter size",  "missing required parameter",
};

// Connections and library state
constexpr const char* kGroup07[] = {
    "virtual server got a critical error",
    "Connection lost",
    "not connected",
    "no cached connection info",
    "currently not possible",
    "failed connection initialization",
    "could not resolve hostname",
    "invalid server connection handler ID",
    "could not initialize Input Manager",
    "client library not initialized",
    "server library not initialized",
    "too many whisper targets",
    "no whisper targets found",
};

// Files and file transfer
constexpr const char* kGroup08[] = {
    "invalid file name",
    "invalid file permissions",
    "file already exists",
    "file not found",
    "file input/output error",
    "invalid file transfer ID",
    "invalid file path",
    "no files available",
    "overwrite excludes resume",
    "invalid file size",
    "file already in use",
    "could not open file transfer connection",
    "no space left on device (disk full?)",
    "file exceeds file system's maximum file size",
    "file transfer connection timeout",
    "lost file transfer connection",
    "file exceeds supplied file size",
    "file transfer complete",
    "file transfer canceled",
    "file transfer interrupted",
    "file transfer server quota exceeded",
    "file transfer client quota exceeded",
    "file transfer reset",
    "file transfer limit reached",
};

// Sound devices and wave files
constexpr const char* kGroup09[] = {
    "preprocessor disabled",
    "internal preprocessor",
    "internal encoder",
    "internal playback",
    "no capture device available",
    "no playback device available",
    "could not open capture device",
    "could not open playback device",
    "ServerConnectionHandler has a device registered",
    "invalid capture device",
    "invalid clayback device",
    "invalid wave file",
    "wave file type not supported",
    "could not open wave file",
    "internal capture",
    "device still in use",
    "device already registerred",
    "device not registered/known",
    "unsupported frequency",
    "invalid channel count",
    "read error in wave",
    "sound need more data",
    "sound device was busy",
    "there is no sound data for this period",
    "Channelmask set bits count (speakers) is not the same as channel (count)",
};

// Groups and permissions
constexpr const char* kGroup0A[] = {
    "invalid group ID",
    "duplicate entry",
    "invalid permission ID",
    "empty result set",
    "access to default group is forbidden",
    "invalid size",
    "invalid value",
    "group is not empty",
    "insufficient client permissions",
    "insufficient group modify power",
    "insufficient permission modify power",
    "template group is currently used",
};

// Messages
constexpr const char* kGroup0C[] = {
    "invalid message id",
};

// Bans
constexpr const char* kGroup0D[] = {
    "invalid ban id",
    "connection failed, you are banned",
    "rename failed, new name is banned",
    "flood ban",
};

// Text to speech
constexpr const char* kGroup0E[] = {
    "unable to initialize tts",
};

// Privilege keys
constexpr const char* kGroup0F[] = {
    "invalid privilege key",
};

// Unrecognised code
constexpr const char* kGroup10[] = {
    "unknown error code",
};
// One row of kGroups. It carries the length next to the pointer because the tables differ in size
// and an array loses its length once it is reached through a pointer.
struct ErrorGroup
{
    // Points to the first text of a table with static lifetime, so nothing is owned or freed. It
    // is null for the empty group, which makes the check of count necessary before any access.
    const char* const* entries;
    // Number of texts, and so the first index that is out of range. With 0 no index passes, which
    // is how group 0x0b is turned away without a special case.
    uint32_t count;
};

// Takes the array by reference so that N is deduced from the table itself: a text added to a table
// is counted without a second edit. A plain pointer would not compile here. C++ has no arrays of
// length zero, so the empty group is written out by hand in kGroups instead of going through this
// function.
template <std::size_t N> constexpr ErrorGroup group(const char* const (&entries)[N])
{
    return {entries, static_cast<uint32_t>(N)};
}

// Indexed by group number; group 0x0b has no entries.
constexpr ErrorGroup kGroups[] = {
    group(kGroup00), group(kGroup01), group(kGroup02), group(kGroup03), group(kGroup04), group(kGroup05),
    group(kGroup06), group(kGroup07), group(kGroup08), group(kGroup09), group(kGroup0A), {nullptr, 0},
    group(kGroup0C), group(kGroup0D), group(kGroup0E), group(kGroup0F), group(kGroup10),
};

} // namespace

// Accepts any value and gives back a new string each time. For example, 0x0204 is group 2, index
// 4, "invalid client type", while 0x020D has index 13 in a table of 13 texts and falls through to
// the last return.
std::string errorCodeToString(ErrorCode code)
{
    // The mask limits the number to 0 to 255, which is still more than the 17 rows of kGroups.
    // Code 0x10204 also yields group 2, but its index becomes 0x10004 and fails the range check.
    const uint32_t groupNo = (code >> 8) & 0xFF;
    // Clearing only the group bits leaves any high bits in the index, so such codes miss every group.
    const uint32_t index = code & ~uint32_t{0xFF00};
    // The group test has to stand first, as the second condition already reads kGroups[groupNo].
    // Both values are unsigned, so one upper bound for each is enough.
    if (groupNo < std::size(kGroups) && index < kGroups[groupNo].count)
        return kGroups[groupNo].entries[index];
    // Reached for a group past the table, the empty group or an index past its group's end. The
    // wording equals the single entry of group 0x10, so a caller cannot tell code 0x1000 from an
    // unlisted one by its text.
    return "unknown error code";
}

} // namespace xqj
