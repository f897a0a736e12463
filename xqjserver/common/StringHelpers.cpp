/*
 * Turns numbers, times and IPv4 endpoints into text and reads integers back from text. The integer
 * formatters share one template, and the integer parsers share one digit scanner that takes the
 * type's limit as an argument and leaves signs and special texts to its callers. A failed parse
 * gives 0 and a flag; stringToUINT64 and getBuildNumber drop the flag and return just the 0, the
 * former after a warning.
 */
#include "xqjserver/common/StringHelpers.h"

#include "xqjserver/common/Log.h"

#include <arpa/inet.h>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <netinet/in.h>

namespace xqj
{

namespace
{

template <typename T> std::string toDecimal(T value)
{
    // The longest 64-bit value has 20 characters, so the conversion cannot run out of room.
    // to_chars writes no terminator, hence the length from res.ptr.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, res.ptr);
}

// The digit rule on text[pos...], bounded by max.
bool parseDigits(const std::string& text, std::size_t pos, uint64_t max, uint64_t& value)
{
    value = 0;
    bool sawZero = false;
    while (pos < text.size() && text[pos] == '0')
    {
        sawZero = true;
        ++pos;
    }
    // With no digit from 1 to 9 next, the zeros decide: "0x" reads as 0, while "" and "abc" fail.
    if (pos >= text.size() || text[pos] < '1' || text[pos] > '9')
        return sawZero;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
    {
        const auto digit = static_cast<uint64_t>(text[pos] - '0');
        // Tests value * 10 + digit > max without overflowing. For max 4294967295 and value
        // 429496729, digit 5 passes (limit 429496729) and digit 6 fails (limit 429496728).
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

} // namespace

std::string intToString(int32_t value)
{
    return toDecimal(value);
}

std::string uintToString(uint32_t value)
{
    return toDecimal(value);
}

std::string uint64ToString(uint64_t value)
{
    return toDecimal(value);
}

std::string floatToString(float value)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 4);
    if (res.ec != std::errc())
        return "0.0000"; // only for values with more than 50 integer digits, which a float cannot reach
    return std::string(buf, res.ptr);
}

uint64_t parseUInt64(const std::string& text, bool& failed)
{
    // Matches the whole text only: "-12" goes on to parseDigits, which takes no sign, and fails.
    if (text == "-1")
    {
        failed = false;
        return std::numeric_limits<uint64_t>::max();
    }
    uint64_t value;
    failed = !parseDigits(text, 0, std::numeric_limits<uint64_t>::max(), value);
    return failed ? 0 : value;
}

uint32_t parseUInt32(const std::string& text, bool& failed)
{
    uint64_t value;
    failed = !parseDigits(text, 0, std::numeric_limits<uint32_t>::max(), value);
    return failed ? 0 : static_cast<uint32_t>(value);
}

int32_t parseInt32(const std::string& text, bool& failed)
{
    std::size_t pos = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
    {
        negative = text[0] == '-';
        pos = 1;
    }
    // The negative side reaches one further: "-2147483648" is read, "2147483648" fails. That
    // magnitude does not fit int32_t, so the negation below is done in 64 bits.
    const uint64_t max = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    uint64_t magnitude;
    failed = !parseDigits(text, pos, max, magnitude);
    if (failed)
        return 0;
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
}

uint64_t stringToUINT64(const std::string& text)
{
    if (text.empty())
        return 0;
    bool failed;
    const uint64_t value = parseUInt64(text, failed);
    if (failed)
        logMessage("stringToUINT64() failed with: " + text, LogLevel_WARNING, "StringHelp", 0);
    return value;
}

uint64_t getBuildNumber(const std::string& versionText)
{
    // "3.0.13 [Build: 512]" has its last "]" at 18 and the blank before it at 14, which leaves the
    // 3 characters "512". An "M]" is looked for first so that the M stays out of the number.
    std::size_t end = versionText.rfind("M]");
    if (end == std::string::npos)
        end = versionText.rfind(']');
    if (end == std::string::npos || end == 0)
        return 0;
    const std::size_t blank = versionText.rfind(' ', end - 1);
    if (blank == std::string::npos)
        return 0;
    bool failed;
    const uint64_t value = parseUInt64(versionText.substr(blank + 1, end - blank - 1), failed);
    return failed ? 0 : value;
}

std::string replaceAll(const std::string& text, const std::string& search, const std::string& replacement)
{
    // An empty search would match at from without moving it on, and the loop would never end.
    if (search.empty() || text.size() < search.size())
        return text;
    std::string out;
    std::size_t from = 0;
    // The search goes on in the original text behind the match, so inserted text is not searched
    // again: "aaa" with "aa" replaced by "b" gives "ba".
    for (std::size_t at; (at = text.find(search, from)) != std::string::npos; from = at + search.size())
    {
        out.append(text, from, at - from);
        out += replacement;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string getTimestampText()
{
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    // Rounds down rather than towards zero, so the fraction is never negative.
    const auto whole = floor<seconds>(now);
    char fraction[24]; // room for any 64-bit value, though it is always below 10^6
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>((now - whole).count()));
    return formatUtcTime(whole.time_since_epoch().count()) + fraction;
}

std::string formatUtcTime(int64_t secondsSinceEpoch)
{
    using namespace std::chrono;
    const sys_seconds time{seconds(secondsSinceEpoch)};
    // Rounding down keeps the time of day positive before 1970: -1 is day -1 plus 86399 seconds,
    // 1969-12-31 23:59:59.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::string ipToString(const sockaddr_in& address)
{
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, buf, sizeof(buf));
    return buf;
}

std::string portToString(const sockaddr_in& address)
{
    // The port is stored in network byte order; unconverted, 9987 would read as 807 on a
    // little-endian machine.
    return uintToString(ntohs(address.sin_port));
}

std::string endpointToString(const sockaddr_in& address)
{
    return ipToString(address) + ":" + portToString(address);
}

} // namespace xqj
