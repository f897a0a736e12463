#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zuv
{

// Fills buf with bytes from the kernel's random source (getrandom); true on success.
bool GetRandomBytes(void* buf, size_t size);

// A new version-4 UUID. Formatted: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38
// characters); else the 32 upper-case hexadecimal digits alone.
[[nodiscard]] std::string NewGuidText(bool formatted);

} // namespace zuv
