#pragma once

#include "xqjserver/common/ErrorCodes.h"

#include <string>

namespace xqj
{

// Paths are UTF-8 and use "/".
[[nodiscard]] char getPathSeparator();
// One level (the parent must exist): 0, 0x0802 when anything of that name exists, 0x0804 when
// the file system refuses, 0x0806 when the path is not valid UTF-8.
ErrorCode createDirectory(const std::string& path);
[[nodiscard]] bool fileExists(const std::string& path);
[[nodiscard]] bool directoryExists(const std::string& path);

// Removes and returns (unescaped) the first element of a "/"-separated channel path, with the "/"
// that ends it. Backslash pairs \" \/ \\ never end an element.
[[nodiscard]] std::string takePathElement(std::string& path);

} // namespace xqj
