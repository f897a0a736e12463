#pragma once

#include <string>

namespace zuv
{

// Standard Base64 of the text's bytes with "=" padding. With lineBreaks a CR LF
// follows every 76 output characters (also at the very end when the output
// fills its last line); values for HTTP headers are encoded without them.
[[nodiscard]] std::string EncodeBase64(const std::string& text, bool lineBreaks = true);
// The bytes a Base64 text encodes; characters outside the alphabet are skipped.
[[nodiscard]] std::string DecodeBase64(const std::string& text);

} // namespace zuv
