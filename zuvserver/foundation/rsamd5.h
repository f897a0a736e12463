#pragma once

#include <string>

namespace zuv
{

// MD5 of the text's bytes (UTF-8), as 32 lowercase hexadecimal digits.
[[nodiscard]] std::string MD5String(const std::string& text);
// MD5 of a file's bytes; throws std::runtime_error when it cannot be read.
[[nodiscard]] std::string MD5File(const std::string& fileName);
// SHA-256 of a file's bytes as 64 lowercase hexadecimal digits; throws
// std::runtime_error when it cannot be read.
[[nodiscard]] std::string SHA256File(const std::string& fileName);

} // namespace zuv
