#pragma once

#include <cstdint>
#include <string>

namespace xqj
{

// Bits 8 to 15 are the group, bits 0 to 7 the entry within it; 0 is success.
using ErrorCode = uint32_t;

constexpr ErrorCode ERROR_ok = 0x0000;
constexpr ErrorCode ERROR_undefined = 0x0001;
constexpr ErrorCode ERROR_not_implemented = 0x0002;
constexpr ErrorCode ERROR_command_not_found = 0x0100;
constexpr ErrorCode ERROR_parameter_invalid_count = 0x0601;
constexpr ErrorCode ERROR_parameter_invalid = 0x0602;
constexpr ErrorCode ERROR_parameter_not_found = 0x0603;
constexpr ErrorCode ERROR_parameter_convert = 0x0604;
constexpr ErrorCode ERROR_parameter_invalid_size = 0x0605;
constexpr ErrorCode ERROR_parameter_missing = 0x0606;
constexpr ErrorCode ERROR_file_already_exists = 0x0802;
constexpr ErrorCode ERROR_file_io_error = 0x0804;
constexpr ErrorCode ERROR_file_invalid_path = 0x0806;

// The message of a code; "unknown error code" for anything the table lacks.
[[nodiscard]] std::string errorCodeToString(ErrorCode code);

} // namespace xqj
