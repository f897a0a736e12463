#pragma once

#include <string>
#include <string_view>

namespace zuv
{

// Makes one log line of any text: CR, LF and tab become "\r", "\n", "\t", every other
// byte below 0x20 and DEL become "\xNN". Outside input can then never forge a line.
// Bytes from 0x80 up pass unchanged (UTF-8 text stays readable).
[[nodiscard]] std::string EscapeLogText(std::string_view text);

} // namespace zuv
