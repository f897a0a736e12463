/*
 * Pins down the text errorCodeToString gives for each known code and the fallback for the rest.
 * One table drives both tests: the first looks up each row, the second collects the codes of the
 * rows and expects "unknown error code" for the other 16-bit values and for a few larger ones. A
 * code added to the function with its own text therefore needs a row here, or the second test
 * fails; a row without support in the function fails the first.
 */
#include "xqjserver/common/ErrorCodes.h"

#include <gtest/gtest.h>

#include <set>

namespace
{

// One expected pair. The high byte of a code is its group and the low byte its entry, so 0x020a is
// entry 10 of group 2. Texts need not be unique: 0x0000, 0x0003 and 0x0004 all read "ok".
struct ErrorText
{
    // Rows give the code as a plain number rather than a named constant, so renumbering a constant
    // shows up as a failure instead of changing the expectation along with it.
    xqj::ErrorCode code;
    // Must match exactly, including case and punctuation. EXPECT_EQ compares contents when the
    // other side is a string class; two plain char pointers would be compared by address.
    const char* text;
};

// Every code of the table with the text clients receive, spelling mistakes included.
const ErrorText kTable[] = {
    {0x0000, "ok"},
    {0x0001, "undefined error"},
    {0x0002, "not implemented"},
    {0x0003, "ok"},
    {0x0004, "ok"},
    {0x0100, "command not found"},
    {0x0101, "unable to bind network port"},
    {0x0102, "no network port available"},
    {0x0200, "invalid clientID"},
    {0x0201, "nickname is already in use"},
    {0x0202, "invalid error code"},
    {0x0203, "max clients protocol limit reached"},
    {0x0204, "invalid client type"},
    {0x0205, "already subscribed"},
    {0x0206, "not logged in"},
    {0x0207, "could not validate client identity"},
    {0x0208, "invalid loginname or password"},
    {0x0209, "too many clones already connected"},
    {0x020a, "client version outdated, please update"},
    {0x020b, "client is online"},
    {0x020c, "client is flooding"},
    {0x0300, "invalid channelID"},
    {0x0301, "max channels protocol limit reached"},
    {0x0302, "already member of channel"},
    {0x0303, "channelname is already in use"},
    {0x0304, "channel not empty"},
    {0x0305, "can not delete default channel"},
    {0x0306, "default channel requires permanent"},
    {0x0307, "invalid channel flags"},
    {0x0308, "permanent channel can not be child of non permanent channel"},
    {0x0309, "channel maxclient reached"},
    {0x030a, "channel maxfamily reached"},
    {0x030b, "invalid channel order"},
    {0x030c, "channel does not support filetransfers"},
    {0x030d, "invalid channel password"},
    {0x0400, "invalid serverID"},
    {0x0401, "server is running"},
    {0x0402, "server is shutting down"},
    {0x0403, "server maxclient reached"},
    {0x0404, "invalid server password"},
    {0x0405, "deployment active"},
    {0x0406, "unable to stop own server in your connection class"},
    {0x0407, "server is virtual"},
    {0x0408, "server wrong machineID"},
    {0x0409, "server is not running"},
    {0x040a, "server is booting up"},
    {0x040b, "server got an invalid status for this operation"},
    {0x040c, "server modal quit"},
    {0x0500, "database error"},
    {0x0501, "database empty result set"},
    {0x0502, "database duplicate entry"},
    {0x0503, "database no modifications"},
    {0x0504, "database invalid constraint"},
    {0x0505, "database reinvoke command"},
    {0x0600, "invalid quote"},
    {0x0601, "invalid parameter count"},
    {0x0602, "invalid parameter"},
    {0x0603, "parameter not found"},
    {0x0604, "convert error"},
    {0x0605, "invalid parameter size"},
    {0x0606, "missing required parameter"},
    {0x0700, "virtual server got a critical error"},
    {0x0701, "Connection lost"},
    {0x0702, "not connected"},
    {0x0703, "no cached connection info"},
    {0x0704, "currently not possible"},
    {0x0705, "failed connection initialization"},
    {0x0706, "could not resolve hostname"},
    {0x0707, "invalid server connection handler ID"},
    {0x0708, "could not initialize Input Manager"},
    {0x0709, "client library not initialized"},
    {0x070a, "server library not initialized"},
    {0x070b, "too many whisper targets"},
    {0x070c, "no whisper targets found"},
    {0x0800, "invalid file name"},
    {0x0801, "invalid file permissions"},
    {0x0802, "file already exists"},
    {0x0803, "file not found"},
    {0x0804, "file input/output error"},
    {0x0805, "invalid file transfer ID"},
    {0x0806, "invalid file path"},
    {0x0807, "no files available"},
    {0x0808, "overwrite excludes resume"},
    {0x0809, "invalid file size"},
    {0x080a, "file already in use"},
    {0x080b, "could not open file transfer connection"},
    {0x080c, "no space left on device (disk full?)"},
    {0x080d, "file exceeds file system's maximum file size"},
    {0x080e, "file transfer connection timeout"},
    {0x080f, "lost file transfer connection"},
    {0x0810, "file exceeds supplied file size"},
    {0x0811, "file transfer complete"},
    {0x0812, "file transfer canceled"},
    {0x0813, "file transfer interrupted"},
    {0x0814, "file transfer server quota exceeded"},
    {0x0815, "file transfer client quota exceeded"},
    {0x0816, "file transfer reset"},
    {0x0817, "file transfer limit reached"},
    {0x0900, "preprocessor disabled"},
    {0x0901, "internal preprocessor"},
    {0x0902, "internal encoder"},
    {0x0903, "internal playback"},
    {0x0904, "no capture device available"},
    {0x0905, "no playback device available"},
    {0x0906, "could not open capture device"},
    {0x0907, "could not open playback device"},
    {0x0908, "ServerConnectionHandler has a device registered"},
    {0x0909, "invalid capture device"},
    {0x090a, "invalid clayback device"},
    {0x090b, "invalid wave file"},
    {0x090c, "wave file type not supported"},
    {0x090d, "could not open wave file"},
    {0x090e, "internal capture"},
    {0x090f, "device still in use"},
    {0x0910, "device already registerred"},
    {0x0911, "device not registered/known"},
    {0x0912, "unsupported frequency"},
    {0x0913, "invalid channel count"},
    {0x0914, "read error in wave"},
    {0x0915, "sound need more data"},
    {0x0916, "sound device was busy"},
    {0x0917, "there is no sound data for this period"},
    {0x0918, "Channelmask set bits count (speakers) is not the same as channel (count)"},
    {0x0a00, "invalid group ID"},
    {0x0a01, "duplicate entry"},
    {0x0a02, "invalid permission ID"},
    {0x0a03, "empty result set"},
    {0x0a04, "access to default group is forbidden"},
    {0x0a05, "invalid size"},
    {0x0a06, "invalid value"},
    {0x0a07, "group is not empty"},
    {0x0a08, "insufficient client permissions"},
    {0x0a09, "insufficient group modify power"},
    {0x0a0a, "insufficient permission modify power"},
    {0x0a0b, "template group is currently used"},
    {0x0c00, "invalid message id"},
    {0x0d00, "invalid ban id"},
    {0x0d01, "connection failed, you are banned"},
    {0x0d02, "rename failed, new name is banned"},
    {0x0d03, "flood ban"},
    {0x0e00, "unable to initialize tts"},
    {0x0f00, "invalid privilege key"},
    {0x1000, "unknown error code"},
};

} // namespace

// Also covers 0x1000, whose own text equals the fallback. The other test skips that code because
// it is in the table.
TEST(ErrorCodes, EveryCodeOfTheTableHasItsText)
{
    // EXPECT lets the loop go on, so one run reports each wrong row. The code is printed in hex to
    // match how the rows are written.
    for (const auto& e : kTable)
        EXPECT_EQ(xqj::errorCodeToString(e.code), e.text) << std::hex << e.code;
}

// Covers the gaps inside groups, such as 0x020d after the last client entry, as well as whole
// groups without rows, such as 0x0b00. The loop counter is 32 bits wide because a 16-bit one could
// never exceed 0xFFFF and the loop would not end.
TEST(ErrorCodes, EveryOtherCodeIsUnknown)
{
    // A set keeps the 65536 lookups below cheap, where scanning the table for each code would not
    // be.
    std::set<xqj::ErrorCode> known;
    // Filled from kTable itself, so the two tests cannot disagree about which codes are known.
    for (const auto& e : kTable)
        known.insert(e.code);
    // Every group and entry number, plus the same codes with a high bit set.
    for (uint32_t code = 0; code <= 0xFFFF; ++code)
    {
        // count is 1 for a code of the table, which the first test has already checked.
        if (!known.count(code))
        {
            // ASSERT leaves the test at the first wrong code. With EXPECT a broken fallback could
            // print tens of thousands of failures.
            ASSERT_EQ(xqj::errorCodeToString(code), "unknown error code") << std::hex << code;
        }
    }
    // These catch a lookup that cuts the code to 16 bits: 0x10000 and 0x80000000 would become
    // 0x0000 and 0x01000003 would become 0x0003, all "ok", and 0x10200 would become "invalid
    // clientID".
    for (const xqj::ErrorCode code : {0x10000u, 0x10200u, 0x80000000u, 0xFFFFFFFFu, 0x01000003u})
        EXPECT_EQ(xqj::errorCodeToString(code), "unknown error code") << std::hex << code;
}
