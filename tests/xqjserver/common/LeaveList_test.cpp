/*
 * Pins how a leave's keys are cut down to those that differ from the first leave of a list, and
 * when the leave must not be joined at all. Each table row gives the first leave's keys, the new
 * leave's keys and the expected entry.
 */
#include "xqjserver/common/LeaveList.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using xqj::leaveListEntry;

TEST(LeaveList, AnEntrySaysTheKeysItDoesNotShareOrTheLeaveStartsAList)
{
    struct Case
    {
        const char* name;
        std::string firstKeys;
        std::string keys;
        std::optional<std::string> entry; // none: not joined
    };
    // In the row with another message, reasonid=8 stands in both texts and is dropped; reasonmsg
    // differs, so it stays in front of clid=7. With nothing different, clid=7 stands alone without
    // a leading space.
    const Case cases[] = {
        {"the same reason", "reasonid=8 reasonmsg=bye ", "reasonid=8 reasonmsg=bye ", "clid=7"},
        {"no reason either", "", "", "clid=7"},
        {"another message", "reasonid=8 reasonmsg=bye ", "reasonid=8 reasonmsg=see\\syou ",
         "reasonmsg=see\\syou clid=7"},
        {"another reason and message", "reasonid=8 reasonmsg=bye ", "reasonid=3 reasonmsg=connection\\slost ",
         "reasonid=3 reasonmsg=connection\\slost clid=7"},
        {"an empty message", "reasonid=8 reasonmsg=bye ", "reasonid=8 reasonmsg ", "reasonmsg clid=7"},
        // A key the entry lacks would be read as the first's.
        {"no reason after one", "reasonid=8 reasonmsg=bye ", "", std::nullopt},
        {"a reason after none", "", "reasonid=8 reasonmsg=bye ", std::nullopt},
        {"the invoker's keys", "reasonid=8 reasonmsg=bye ",
         "reasonid=5 invokerid=0 invokername=Server reasonmsg=out ", std::nullopt},
        {"the same keys in another order", "reasonid=8 reasonmsg=bye ", "reasonmsg=bye reasonid=8 ",
         std::nullopt},
        // Which of two keys of one name an entry's says would be unclear.
        {"a key twice", "reasonmsg=a reasonmsg=b ", "reasonmsg=a reasonmsg=c ", std::nullopt},
        {"a raw bar", "reasonid=8 reasonmsg=bye ", "reasonid=8 reasonmsg=a|b ", std::nullopt},
    };
    // The row's name is printed on a mismatch, since all rows share this one check.
    for (const Case& c : cases)
        EXPECT_EQ(leaveListEntry(c.firstKeys, c.keys, "clid=7"), c.entry) << c.name;
}
