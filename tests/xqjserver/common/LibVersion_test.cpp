/*
 * Checks the scrambling round trip, the layout of the version texts and the conversion of seconds
 * since 1970 into a date.
 */
#include "xqjserver/common/LibVersion.h"

#include "xqjserver/common/StringHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(LibVersion, DescrambleRejectsMalformedTexts)
{
    // Rejection gives an empty text rather than an error, so a caller cannot tell it from an empty
    // input.
    const std::string cases[] = {"", "abc", std::string(516, 'a')};
    for (const std::string& text : cases)
        EXPECT_EQ(xqj::descrambleString(text), "") << text.size();
}

TEST(LibVersion, DescrambleInvertsScrambleAndStopsAtZero)
{
    const std::string texts[] = {"a", "1.0.0 [Build: 1]", std::string(257, 'z')};
    for (const std::string& text : texts)
        EXPECT_EQ(xqj::descrambleString(xqj::scrambleString(text)), text);
    // The explicit length 5 keeps the zero and the letters after it; a plain literal would already
    // end at "ab".
    EXPECT_EQ(xqj::descrambleString(xqj::scrambleString(std::string("ab\0cd", 5))), "ab");
    // Letters outside a..p still give a byte (taken modulo 256), never a crash.
    EXPECT_NO_THROW((void)xqj::descrambleString("zz~~"));
}

TEST(LibVersion, TextsHaveTheirShape)
{
    const std::string version = xqj::getVersionString();
    const std::string part = xqj::getVersionStringPart();
    EXPECT_EQ(part.size(), 5u);
    EXPECT_EQ(version.rfind(part, 0), 0u);
    // The parts add up to 29 characters; the 10 fits a build time in seconds, which has ten
    // digits.
    EXPECT_EQ(version.size(), 5u + 9 + 10 + 1 + 4);
    EXPECT_GT(xqj::getBuildTimestamp(), 1700000000u);
    EXPECT_EQ(xqj::getBuildNumber(version), xqj::getBuildTimestamp()); // what the host reads back

    const std::string banner = xqj::getVersionBanner();
    EXPECT_NE(banner.find(xqj::getBuildTimeText()), std::string::npos);
    EXPECT_EQ(xqj::getBuildTimeText(), xqj::formatBuildTime(xqj::getBuildTimestamp()));
    EXPECT_EQ(xqj::getBuildTimeText().size(), 19u);
}

TEST(LibVersion, BuildTimeText)
{
    EXPECT_EQ(xqj::formatBuildTime(0), "1970-01-01 00:00:00");
    // 86399 is one second short of a day, so this checks the last second of a leap day.
    EXPECT_EQ(xqj::formatBuildTime(951782400 + 86399), "2000-02-29 23:59:59");
    EXPECT_EQ(xqj::formatBuildTime(5680278000ULL), ""); // reserved
}

} // namespace
