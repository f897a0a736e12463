#include "xqjserver/common/SocketData.h"

#include "ManualClock.h"
#include "UnreadSocket.h"

#include "xqjserver/common/CustomTime.h"

#include <gtest/gtest.h>

namespace
{

// Without the system's receive stamp nothing tells how long the datagram at the head of the socket
// has waited, nor whether it is still the one seen before: one of the same size may have come
// since the last was read. No stamp, no discount.
TEST(SocketData, ADatagramWithoutAReceiveStampPutsTheReaderNoTimeBehind)
{
    xqjtest::ManualClock clock;
    xqjtest::UnreadSocket unread;
    unread.unstamp();
    unread.arrive();
    EXPECT_EQ(unread.socket->behindMs(xqj::getTimeMs()), 0U);
    xqjtest::ManualClock::advanceMs(5000);
    EXPECT_EQ(unread.socket->behindMs(xqj::getTimeMs()), 0U) << "waited 5 s, as far as anyone knows";
    unread.catchUp();
    unread.arrive();
    EXPECT_EQ(unread.socket->behindMs(xqj::getTimeMs()), 0U) << "a new datagram of the same size";
}

} // namespace
