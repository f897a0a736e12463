/*
 * Checks CalculateCRC16 against known results, among them empty input and a single zero byte,
 * which both give 0.
 */
#include "zuvserver/server/rt_crc.h"

#include <gtest/gtest.h>

#include <string>

namespace zuv
{
namespace
{

TEST(CalculateCRC16, KnownAnswers)
{
    const struct
    {
        // A std::string, as it can carry a zero byte as data.
        std::string text;
        uint16_t crc;
    } cases[] = {{"123456789", 0xBB3D}, {"abc", 0x9738}, {"", 0}, {std::string(1, '\0'), 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CalculateCRC16(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.crc)
            << '"' << c.text << '"';
}

} // namespace
} // namespace zuv
