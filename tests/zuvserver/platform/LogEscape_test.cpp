/*
 * Runs a table of strings through EscapeLogText: control bytes must come out as visible escapes,
 * while backslashes and UTF-8 bytes pass unchanged.
 */
#include "zuvserver/platform/LogEscape.h"

#include <gtest/gtest.h>

TEST(LogEscape, ControlCharactersCannotBreakALine)
{
    const struct
    {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},         {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},          {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred", "\\x1B[31mred"},      {"del\x7f", "del\\x7F"},
        {"C:\\path\\name", "C:\\path\\name"}, {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases)
    {
        const std::string got = zuv::EscapeLogText(c.in);
        EXPECT_EQ(got, c.out);
        // The length 3 keeps the NUL in the searched set; the bare literal would end before it.
        EXPECT_EQ(got.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
    }
}
