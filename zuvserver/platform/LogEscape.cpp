/*
 * Rewrites text byte by byte into a form that fits on one log line, copying printable and high
 * bytes and spelling control bytes out.
 */
#include "zuvserver/platform/LogEscape.h"

namespace zuv
{

std::string EscapeLogText(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text)
    {
        // Where char is signed, bytes from 0x80 up would otherwise compare as negative and be
        // escaped.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F)
        {
            out += ch;
            continue;
        }
        switch (c)
        {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            // High nibble first: byte 0x1B becomes "\x1B".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

} // namespace zuv
