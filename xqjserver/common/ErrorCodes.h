/*
 * Defines the result codes that server functions return or write out, such as those KeyManager
 * gives for a bad key, and declares the lookup from a code to its message. A code is a plain
 * 32-bit integer, so the compiler accepts any number in its place and does not check that it is
 * listed here. The values are written out rather than counted up, so adding an entry leaves the
 * others as they are. Groups and entries have gaps, so a code does not serve as an array index.
 */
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
// Like the next code, a success that is not 0, so a test against ERROR_ok alone takes it for a
// failure. The group does not settle it either: 0x0001 to 0x0004 share group 0, and the first two
// of them are errors.
constexpr ErrorCode ERROR_ok_answer_on_request = 0x0003; // success; answered only when asked
constexpr ErrorCode ERROR_ok_no_answer = 0x0004;         // success; never answered
constexpr ErrorCode ERROR_command_not_found = 0x0100;
constexpr ErrorCode ERROR_unable_to_bind_network_port = 0x0101;
constexpr ErrorCode ERROR_client_invalid_id = 0x0200;
constexpr ErrorCode ERROR_client_nickname_inuse = 0x0201;
constexpr ErrorCode ERROR_client_protocol_limit_reached = 0x0203;
constexpr ErrorCode ERROR_client_invalid_type = 0x0204;
constexpr ErrorCode ERROR_client_already_subscribed = 0x0205;
constexpr ErrorCode ERROR_client_could_not_validate_identity = 0x0207;
constexpr ErrorCode ERROR_client_version_outdated = 0x020a;
// Split by the rule above, 0x020c >> 8 gives group 2 and 0x020c & 0xff gives entry 12.
constexpr ErrorCode ERROR_client_is_flooding = 0x020c;
constexpr ErrorCode ERROR_channel_invalid_id = 0x0300;
constexpr ErrorCode ERROR_channel_protocol_limit_reached = 0x0301;
constexpr ErrorCode ERROR_channel_already_in = 0x0302;
constexpr ErrorCode ERROR_channel_name_inuse = 0x0303;
constexpr ErrorCode ERROR_channel_not_empty = 0x0304;
constexpr ErrorCode ERROR_channel_can_not_delete_default = 0x0305;
constexpr ErrorCode ERROR_channel_default_require_permanent = 0x0306;
constexpr ErrorCode ERROR_channel_invalid_flags = 0x0307;
constexpr ErrorCode ERROR_channel_parent_not_permanent = 0x0308;
constexpr ErrorCode ERROR_channel_maxclients_reached = 0x0309;
constexpr ErrorCode ERROR_channel_maxfamily_reached = 0x030a;
constexpr ErrorCode ERROR_channel_invalid_order = 0x030b;
constexpr ErrorCode ERROR_channel_invalid_password = 0x030d;
constexpr ErrorCode ERROR_server_invalid_id = 0x0400;
constexpr ErrorCode ERROR_server_maxclients_reached = 0x0403;
constexpr ErrorCode ERROR_server_invalid_password = 0x0404;
constexpr ErrorCode ERROR_server_is_not_running = 0x0409;
constexpr ErrorCode ERROR_parameter_invalid_count = 0x0601;
// KeyManager reports this for a key that does not decode, import or fit its curve, and for a
// failed key agreement.
constexpr ErrorCode ERROR_parameter_invalid = 0x0602;
constexpr ErrorCode ERROR_parameter_not_found = 0x0603;
constexpr ErrorCode ERROR_parameter_convert = 0x0604;
constexpr ErrorCode ERROR_parameter_invalid_size = 0x0605;
constexpr ErrorCode ERROR_parameter_missing = 0x0606;
constexpr ErrorCode ERROR_vs_critical = 0x0700;
constexpr ErrorCode ERROR_connection_lost = 0x0701;
constexpr ErrorCode ERROR_currently_not_possible = 0x0704;
constexpr ErrorCode ERROR_failed_connection_initialisation = 0x0705;
constexpr ErrorCode ERROR_serverlibrary_not_initialised = 0x070a;
constexpr ErrorCode ERROR_whisper_too_many_targets = 0x070b;
constexpr ErrorCode ERROR_whisper_no_targets = 0x070c;
constexpr ErrorCode ERROR_file_already_exists = 0x0802;
constexpr ErrorCode ERROR_file_io_error = 0x0804;
constexpr ErrorCode ERROR_file_invalid_path = 0x0806;
constexpr ErrorCode ERROR_permissions_client_insufficient = 0x0a08;

// The message of a code; "unknown error code" for anything the table lacks.
[[nodiscard]] std::string errorCodeToString(ErrorCode code);

} // namespace xqj
