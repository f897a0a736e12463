/*
 * Checks that the program version consists of digits and exactly three dots, like 1.2.3.4.
 */
#include "zuvserver/platform/Version.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(Version, HasFourDottedNumbers)
{
    const std::string v = zuv::ProgramVersion();
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 3);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }));
}
