/*
 * Pins the slot layouts that the five register functions build, and what follows from them.
 * Expected rows are written out by hand, and checkLayout compares number, name, type, flags and
 * default of each row with a freshly built set. Further tests list or compare sets under masks,
 * which shows how the flags decide what appears in parameter text. Several of them first copy a
 * set, because a copy has its slots marked as set while registration alone leaves them unset. The
 * last test replaces the factory used by the VariableDefinitions singleton and has to put that
 * shared state back when it is done.
 */
#include "ManualClock.h"

#include "xqjserver/common/VariableDefinitions.h"

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/ParamParser.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{

using namespace xqj;

// The published layouts, row by row; "NOW" is the time the set was built.
struct LayoutRow
{
    // Written out rather than taken from the position of the row, so that a table can leave slots
    // out: kInstanceRows starts at 1, and checkLayout expects the slot left out to be empty.
    uint64_t index;
    // Key of the slot in parameter text. It has to be unique within a table, because checkLayout
    // looks the name up and expects this very index back.
    const char* name;
    VariableType type;
    // Compared bit for bit with the registered flags. A slot is listed under a mask when the two
    // share at least one bit, so a slot with 0x000 is listed under no mask, however wide.
    uint32_t flags;
    // Compared with what getAsString returns and therefore written in that form: booleans as 0 or
    // 1, doubles with four decimals such as -18.0000. NOW is not a default text but makes
    // checkLayout compare the slot with the clock.
    const char* defaultText;
};

// Eight rows for a set of nine slots: the numbering starts at 1 and slot 0 stays unregistered. It
// is the one table here with a gap, so it alone exercises the search for empty slots at the end of
// checkLayout.
const LayoutRow kInstanceRows[] = {
    {1, "machine_id", VariableType_String, 0x001, ""},
    {2, "default_voice_port", VariableType_Int, 0x001, "9987"},
    {3, "voice_ip", VariableType_String, 0x001, "0.0.0.0"},
    {4, "threads_voice_udp", VariableType_UInt64, 0x000, "5"},
    {5, "handshakes_per_second_per_address", VariableType_UInt64, 0x000, "8"},
    {6, "handshakes_per_second", VariableType_UInt64, 0x000, "200"},
    {7, "voice_receive_buffer_bytes", VariableType_UInt64, 0x000, "4194304"},
    {8, "client_download_url", VariableType_String, 0x000, "https://www.zuvserver.net/download"},
};

// Slots 0 to 78 without a gap. Slots 12 to 20 have the digits 0 to 8 as names, that is the slot
// number less 12, and no flags; they take up numbers, so removing one would shift the slots after
// it. The value 18446744073709551615 in the bandwidth and quota rows is the largest uint64_t.
const LayoutRow kVirtualServerRows[] = {
    {0, "virtualserver_unique_identifier", VariableType_String, 0x001, ""},
    {1, "virtualserver_name", VariableType_String, 0x103, ""},
    {2, "virtualserver_welcomemessage", VariableType_String, 0x109, ""},
    {3, "virtualserver_platform", VariableType_String, 0x100, ""},
    {4, "virtualserver_version", VariableType_String, 0x100, ""},
    {5, "virtualserver_maxclients", VariableType_UInt, 0x109, "0"},
    {6, "virtualserver_password", VariableType_String, 0x001, ""},
    {7, "virtualserver_clientsonline", VariableType_UInt, 0x008, "0"},
    {8, "virtualserver_channelsonline", VariableType_UInt, 0x008, "0"},
    {9, "virtualserver_created", VariableType_UInt64, 0x101, "NOW"},
    {10, "virtualserver_uptime", VariableType_UInt64, 0x008, "0"},
    {11, "virtualserver_codec_encryption_mode", VariableType_Int, 0x103, "0"},
    {12, "0", VariableType_Int, 0x000, "0"},
    {13, "1", VariableType_Int, 0x000, "0"},
    {14, "2", VariableType_Int, 0x000, "0"},
    {15, "3", VariableType_Int, 0x000, "0"},
    {16, "4", VariableType_Int, 0x000, "0"},
    {17, "5", VariableType_Int, 0x000, "0"},
    {18, "6", VariableType_Int, 0x000, "0"},
    {19, "7", VariableType_Int, 0x000, "0"},
    {20, "8", VariableType_Int, 0x000, "0"},
    {21, "virtualserver_keypair", VariableType_String, 0x201, ""},
    {22, "virtualserver_hostmessage", VariableType_String, 0x109, ""},
    {23, "virtualserver_hostmessage_mode", VariableType_UInt, 0x109, "0"},
    {24, "virtualserver_filebase", VariableType_String, 0x001, "files"},
    {25, "virtualserver_default_server_group", VariableType_UInt64, 0x103, "0"},
    {26, "virtualserver_default_channel_group", VariableType_UInt64, 0x103, "0"},
    {27, "virtualserver_flag_password", VariableType_Bool, 0x009, "0"},
    {28, "virtualserver_default_channel_admin_group", VariableType_UInt64, 0x009, "0"},
    {29, "virtualserver_max_download_total_bandwidth", VariableType_UInt64, 0x009, "18446744073709551615"},
    {30, "virtualserver_max_upload_total_bandwidth", VariableType_UInt64, 0x009, "18446744073709551615"},
    {31, "virtualserver_hostbanner_url", VariableType_String, 0x103, ""},
    {32, "virtualserver_hostbanner_gfx_url", VariableType_String, 0x103, ""},
    {33, "virtualserver_hostbanner_gfx_interval", VariableType_UInt, 0x103, "0"},
    {34, "virtualserver_complain_autoban_count", VariableType_UInt, 0x009, "5"},
    {35, "virtualserver_complain_autoban_time", VariableType_UInt, 0x009, "1200"},
    {36, "virtualserver_complain_remove_time", VariableType_UInt, 0x009, "3600"},
    {37, "virtualserver_min_clients_in_channel_before_forced_silence", VariableType_UInt, 0x009, "100"},
    {38, "virtualserver_priority_speaker_dimm_modificator", VariableType_Double, 0x103, "-18.0000"},
    {39, "virtualserver_id", VariableType_UInt64, 0x100, "0"},
    {40, "virtualserver_antiflood_points_tick_reduce", VariableType_Int, 0x009, "5"},
    {41, "virtualserver_antiflood_points_needed_command_block", VariableType_Int, 0x009, "150"},
    {42, "virtualserver_antiflood_points_needed_ip_block", VariableType_Int, 0x009, "250"},
    {43, "virtualserver_client_connections", VariableType_UInt64, 0x008, "0"},
    {44, "virtualserver_query_client_connections", VariableType_UInt64, 0x008, "0"},
    {45, "virtualserver_hostbutton_tooltip", VariableType_String, 0x103, ""},
    {46, "virtualserver_hostbutton_url", VariableType_String, 0x103, ""},
    {47, "virtualserver_hostbutton_gfx_url", VariableType_String, 0x103, ""},
    {48, "virtualserver_queryclientsonline", VariableType_UInt, 0x008, "0"},
    {49, "virtualserver_download_quota", VariableType_UInt64, 0x009, "18446744073709551615"},
    {50, "virtualserver_upload_quota", VariableType_UInt64, 0x009, "18446744073709551615"},
    {51, "virtualserver_month_bytes_downloaded", VariableType_UInt64, 0x008, "0"},
    {52, "virtualserver_month_bytes_uploaded", VariableType_UInt64, 0x008, "0"},
    {53, "virtualserver_total_bytes_downloaded", VariableType_UInt64, 0x008, "0"},
    {54, "virtualserver_total_bytes_uploaded", VariableType_UInt64, 0x008, "0"},
    {55, "virtualserver_port", VariableType_Int, 0x008, "-1"},
    {56, "virtualserver_autostart", VariableType_Bool, 0x008, "1"},
    {57, "virtualserver_machine_id", VariableType_String, 0x008, ""},
    {58, "virtualserver_needed_identity_security_level", VariableType_Int, 0x009, "8"},
    {59, "virtualserver_log_client", VariableType_Bool, 0x009, "0"},
    {60, "virtualserver_log_query", VariableType_Bool, 0x009, "0"},
    {61, "virtualserver_log_channel", VariableType_Bool, 0x009, "0"},
    {62, "virtualserver_log_permissions", VariableType_Bool, 0x009, "1"},
    {63, "virtualserver_log_server", VariableType_Bool, 0x009, "0"},
    {64, "virtualserver_log_filetransfer", VariableType_Bool, 0x009, "0"},
    {65, "virtualserver_min_client_version", VariableType_UInt64, 0x009, "12369"},
    {66, "virtualserver_name_phonetic", VariableType_String, 0x103, ""},
    {67, "virtualserver_icon_id", VariableType_UInt64, 0x103, "0"},
    {68, "virtualserver_reserved_slots", VariableType_UInt, 0x009, "0"},
    {69, "virtualserver_total_packetloss_speech", VariableType_Double, 0x008, "0.0000"},
    {70, "virtualserver_total_packetloss_keepalive", VariableType_Double, 0x008, "0.0000"},
    {71, "virtualserver_total_packetloss_control", VariableType_Double, 0x008, "0.0000"},
    {72, "virtualserver_total_packetloss_total", VariableType_Double, 0x008, "0.0000"},
    {73, "virtualserver_total_ping", VariableType_Double, 0x008, "0.0000"},
    {74, "virtualserver_ip", VariableType_String, 0x100, ""},
    {75, "virtualserver_weblist_enabled", VariableType_Bool, 0x009, "1"},
    {76, "virtualserver_autogenerated_privilegekey", VariableType_String, 0x201, ""},
    {77, "virtualserver_ask_for_privilegekey", VariableType_Bool, 0x100, "0"},
    {78, "virtualserver_hostbanner_mode", VariableType_Int, 0x103, "0"},
};

// Slots 15 to 22 are named 0 to 7, so the name 3 belongs to slot 18, which the placeholder test
// below relies on. The description (0x005) and the password (0x011) lack the bit 0x002 that the
// slots around them have, so a listing under 0x002 leaves both out.
const LayoutRow kChannelRows[] = {
    {0, "channel_name", VariableType_String, 0x003, ""},
    {1, "channel_topic", VariableType_String, 0x003, ""},
    {2, "channel_description", VariableType_String, 0x005, ""},
    {3, "channel_password", VariableType_String, 0x011, ""},
    {4, "channel_codec", VariableType_UInt, 0x003, "1"},
    {5, "channel_codec_quality", VariableType_UInt, 0x003, "7"},
    {6, "channel_maxclients", VariableType_Int, 0x003, "-1"},
    {7, "channel_maxfamilyclients", VariableType_Int, 0x003, "-1"},
    {8, "channel_order", VariableType_UInt64, 0x003, "0"},
    {9, "channel_flag_permanent", VariableType_Bool, 0x003, "0"},
    {10, "channel_flag_semi_permanent", VariableType_Bool, 0x003, "0"},
    {11, "channel_flag_default", VariableType_Bool, 0x003, "0"},
    {12, "channel_flag_password", VariableType_Bool, 0x003, "0"},
    {13, "channel_codec_latency_factor", VariableType_UInt, 0x003, "1"},
    {14, "channel_codec_is_unencrypted", VariableType_Bool, 0x003, "1"},
    {15, "0", VariableType_Int, 0x000, "0"},
    {16, "1", VariableType_Int, 0x000, "0"},
    {17, "2", VariableType_Int, 0x000, "0"},
    {18, "3", VariableType_Int, 0x000, "0"},
    {19, "4", VariableType_Int, 0x000, "0"},
    {20, "5", VariableType_Int, 0x000, "0"},
    {21, "6", VariableType_Int, 0x000, "0"},
    {22, "7", VariableType_Int, 0x000, "0"},
    {23, "channel_flag_maxclients_unlimited", VariableType_Bool, 0x003, "1"},
    {24, "channel_flag_maxfamilyclients_unlimited", VariableType_Bool, 0x003, "1"},
    {25, "channel_flag_maxfamilyclients_inherited", VariableType_Bool, 0x003, "0"},
    {26, "channel_flag_are_subscribed", VariableType_Bool, 0x200, "0"},
    {27, "channel_filepath", VariableType_String, 0x001, ""},
    {28, "channel_needed_talk_power", VariableType_Int, 0x002, "0"},
    {29, "channel_forced_silence", VariableType_Bool, 0x002, "0"},
    {30, "channel_name_phonetic", VariableType_String, 0x003, ""},
    {31, "channel_icon_id", VariableType_UInt64, 0x002, "0"},
};

// The placeholder names start at 1 here, not at 0: slots 19 to 27 are named 1 to 9. Slots 35 and
// 36 both take the time of registration as their default. Slots 42 and 54 are the only ones with
// 0x060, two bits that can each select them on their own.
const LayoutRow kClientRows[] = {
    {0, "client_unique_identifier", VariableType_String, 0x002, ""},
    {1, "client_nickname", VariableType_String, 0x102, ""},
    {2, "client_version", VariableType_String, 0x108, ""},
    {3, "client_platform", VariableType_String, 0x108, ""},
    {4, "client_flag_talking", VariableType_UInt, 0x000, "0"},
    {5, "client_input_muted", VariableType_UInt, 0x102, "0"},
    {6, "client_output_muted", VariableType_UInt, 0x102, "0"},
    {7, "client_outputonly_muted", VariableType_UInt, 0x102, "0"},
    {8, "client_input_hardware", VariableType_UInt, 0x102, "0"},
    {9, "client_output_hardware", VariableType_UInt, 0x102, "0"},
    {10, "client_input_deactivated", VariableType_UInt, 0x000, "0"},
    {11, "client_idle_time", VariableType_UInt64, 0x200, "0"},
    {12, "client_default_channel", VariableType_String, 0x100, ""},
    {13, "client_default_channel_password", VariableType_String, 0x300, ""},
    {14, "client_server_password", VariableType_String, 0x300, ""},
    {15, "client_meta_data", VariableType_String, 0x102, ""},
    {16, "client_is_muted", VariableType_Int, 0x000, "0"},
    {17, "client_is_recording", VariableType_Int, 0x002, "0"},
    {18, "client_volume_modificator", VariableType_Double, 0x200, "0.0000"},
    {19, "1", VariableType_Int, 0x000, "0"},
    {20, "2", VariableType_Int, 0x000, "0"},
    {21, "3", VariableType_Int, 0x000, "0"},
    {22, "4", VariableType_Int, 0x000, "0"},
    {23, "5", VariableType_Int, 0x000, "0"},
    {24, "6", VariableType_Int, 0x000, "0"},
    {25, "7", VariableType_Int, 0x000, "0"},
    {26, "8", VariableType_Int, 0x000, "0"},
    {27, "9", VariableType_Int, 0x000, "0"},
    {28, "client_key_offset", VariableType_UInt64, 0x100, "0"},
    {29, "client_last_var_request", VariableType_UInt64, 0x200, "0"},
    {30, "client_login_name", VariableType_String, 0x008, ""},
    {31, "client_login_password", VariableType_String, 0x000, ""},
    {32, "client_database_id", VariableType_UInt, 0x002, "0"},
    {33, "client_channel_group_id", VariableType_UInt, 0x002, "0"},
    {34, "client_servergroups", VariableType_String, 0x002, ""},
    {35, "client_created", VariableType_UInt64, 0x009, "NOW"},
    {36, "client_lastconnected", VariableType_UInt64, 0x008, "NOW"},
    {37, "client_totalconnections", VariableType_UInt, 0x008, "0"},
    {38, "client_away", VariableType_UInt, 0x102, "0"},
    {39, "client_away_message", VariableType_String, 0x102, ""},
    {40, "client_type", VariableType_UInt, 0x002, "0"},
    {41, "client_flag_avatar", VariableType_String, 0x003, ""},
    {42, "client_talk_power", VariableType_Int, 0x060, "0"},
    {43, "client_talk_request", VariableType_UInt64, 0x002, "0"},
    {44, "client_talk_request_msg", VariableType_String, 0x002, ""},
    {45, "client_description", VariableType_String, 0x003, ""},
    {46, "client_is_talker", VariableType_Int, 0x002, "0"},
    {47, "client_month_bytes_uploaded", VariableType_UInt64, 0x008, "0"},
    {48, "client_month_bytes_downloaded", VariableType_UInt64, 0x008, "0"},
    {49, "client_total_bytes_uploaded", VariableType_UInt64, 0x008, "0"},
    {50, "client_total_bytes_downloaded", VariableType_UInt64, 0x008, "0"},
    {51, "client_is_priority_speaker", VariableType_UInt, 0x002, "0"},
    {52, "client_unread_messages", VariableType_UInt, 0x003, "0"},
    {53, "client_nickname_phonetic", VariableType_String, 0x102, ""},
    {54, "client_needed_serverquery_view_power", VariableType_Int, 0x060, "0"},
    {55, "client_default_token", VariableType_String, 0x100, ""},
    {56, "client_icon_id", VariableType_UInt64, 0x002, "0"},
    {57, "client_is_channel_commander", VariableType_UInt, 0x002, "0"},
    {58, "client_country", VariableType_String, 0x002, ""},
    {59, "client_channel_group_inherited_channel_id", VariableType_UInt64, 0x002, "0"},
};

// Slots 52 to 61 are named 0 to 9. The sent and received totals of packets, bytes and bandwidth
// and the four file transfer slots have flags 0x000, so no mask lists them, while the speech,
// keepalive and control parts of those totals are listed under 0x002.
const LayoutRow kConnectionRows[] = {
    {0, "connection_ping", VariableType_UInt, 0x002, "0"},
    {1, "connection_ping_deviation", VariableType_Double, 0x002, "0.0000"},
    {2, "connection_connected_time", VariableType_UInt64, 0x002, "0"},
    {3, "connection_idle_time", VariableType_UInt64, 0x000, "0"},
    {4, "connection_client_ip", VariableType_String, 0x200, "0.0.0.0"},
    {5, "connection_client_port", VariableType_UInt, 0x200, "0"},
    {6, "connection_server_ip", VariableType_String, 0x200, "0.0.0.0"},
    {7, "connection_server_port", VariableType_UInt, 0x200, "0"},
    {8, "connection_packets_sent_speech", VariableType_UInt64, 0x002, "0"},
    {9, "connection_packets_sent_keepalive", VariableType_UInt64, 0x002, "0"},
    {10, "connection_packets_sent_control", VariableType_UInt64, 0x002, "0"},
    {11, "connection_packets_sent_total", VariableType_UInt64, 0x000, "0"},
    {12, "connection_bytes_sent_speech", VariableType_UInt64, 0x002, "0"},
    {13, "connection_bytes_sent_keepalive", VariableType_UInt64, 0x002, "0"},
    {14, "connection_bytes_sent_control", VariableType_UInt64, 0x002, "0"},
    {15, "connection_bytes_sent_total", VariableType_UInt64, 0x000, "0"},
    {16, "connection_packets_received_speech", VariableType_UInt64, 0x002, "0"},
    {17, "connection_packets_received_keepalive", VariableType_UInt64, 0x002, "0"},
    {18, "connection_packets_received_control", VariableType_UInt64, 0x002, "0"},
    {19, "connection_packets_received_total", VariableType_UInt64, 0x000, "0"},
    {20, "connection_bytes_received_speech", VariableType_UInt64, 0x002, "0"},
    {21, "connection_bytes_received_keepalive", VariableType_UInt64, 0x002, "0"},
    {22, "connection_bytes_received_control", VariableType_UInt64, 0x002, "0"},
    {23, "connection_bytes_received_total", VariableType_UInt64, 0x000, "0"},
    {24, "connection_packetloss_speech", VariableType_Double, 0x000, "0.0000"},
    {25, "connection_packetloss_keepalive", VariableType_Double, 0x000, "0.0000"},
    {26, "connection_packetloss_control", VariableType_Double, 0x000, "0.0000"},
    {27, "connection_packetloss_total", VariableType_Double, 0x000, "0.0000"},
    {28, "connection_server2client_packetloss_speech", VariableType_Double, 0x082, "0.0000"},
    {29, "connection_server2client_packetloss_keepalive", VariableType_Double, 0x082, "0.0000"},
    {30, "connection_server2client_packetloss_control", VariableType_Double, 0x082, "0.0000"},
    {31, "connection_server2client_packetloss_total", VariableType_Double, 0x082, "0.0000"},
    {32, "connection_client2server_packetloss_speech", VariableType_Double, 0x008, "0.0000"},
    {33, "connection_client2server_packetloss_keepalive", VariableType_Double, 0x008, "0.0000"},
    {34, "connection_client2server_packetloss_control", VariableType_Double, 0x008, "0.0000"},
    {35, "connection_client2server_packetloss_total", VariableType_Double, 0x008, "0.0000"},
    {36, "connection_bandwidth_sent_last_second_speech", VariableType_UInt64, 0x002, "0"},
    {37, "connection_bandwidth_sent_last_second_keepalive", VariableType_UInt64, 0x002, "0"},
    {38, "connection_bandwidth_sent_last_second_control", VariableType_UInt64, 0x002, "0"},
    {39, "connection_bandwidth_sent_last_second_total", VariableType_UInt64, 0x000, "0"},
    {40, "connection_bandwidth_sent_last_minute_speech", VariableType_UInt64, 0x002, "0"},
    {41, "connection_bandwidth_sent_last_minute_keepalive", VariableType_UInt64, 0x002, "0"},
    {42, "connection_bandwidth_sent_last_minute_control", VariableType_UInt64, 0x002, "0"},
    {43, "connection_bandwidth_sent_last_minute_total", VariableType_UInt64, 0x000, "0"},
    {44, "connection_bandwidth_received_last_second_speech", VariableType_UInt64, 0x002, "0"},
    {45, "connection_bandwidth_received_last_second_keepalive", VariableType_UInt64, 0x002, "0"},
    {46, "connection_bandwidth_received_last_second_control", VariableType_UInt64, 0x002, "0"},
    {47, "connection_bandwidth_received_last_second_total", VariableType_UInt64, 0x000, "0"},
    {48, "connection_bandwidth_received_last_minute_speech", VariableType_UInt64, 0x002, "0"},
    {49, "connection_bandwidth_received_last_minute_keepalive", VariableType_UInt64, 0x002, "0"},
    {50, "connection_bandwidth_received_last_minute_control", VariableType_UInt64, 0x002, "0"},
    {51, "connection_bandwidth_received_last_minute_total", VariableType_UInt64, 0x000, "0"},
    {52, "0", VariableType_Int, 0x000, "0"},
    {53, "1", VariableType_Int, 0x000, "0"},
    {54, "2", VariableType_Int, 0x000, "0"},
    {55, "3", VariableType_Int, 0x000, "0"},
    {56, "4", VariableType_Int, 0x000, "0"},
    {57, "5", VariableType_Int, 0x000, "0"},
    {58, "6", VariableType_Int, 0x000, "0"},
    {59, "7", VariableType_Int, 0x000, "0"},
    {60, "8", VariableType_Int, 0x000, "0"},
    {61, "9", VariableType_Int, 0x000, "0"},
    {62, "connection_filetransfer_bandwidth_sent", VariableType_UInt64, 0x000, "0"},
    {63, "connection_filetransfer_bandwidth_received", VariableType_UInt64, 0x000, "0"},
    {64, "connection_filetransfer_bytes_received_total", VariableType_UInt64, 0x000, "0"},
    {65, "connection_filetransfer_bytes_sent_total", VariableType_UInt64, 0x000, "0"},
};

// Builds a set with the given register function, compares it with the rows, then checks that slots
// without a row are empty and that registering has set nothing. The size is passed apart from
// rowCount because the two differ where a table has a gap, as with 9 slots and 8 rows for the
// instance table. The function returns void because ASSERT_EQ needs that.
void checkLayout(void (*build)(Variables&), const LayoutRow* rows, size_t rowCount, uint64_t size)
{
    // The clock is read on both sides of build, and a NOW slot may hold any time in between. A
    // single reading would fail whenever the second changes during registration: with 1000 before
    // and 1001 after, both values pass.
    const auto before = static_cast<uint64_t>(getUnixTime());
    Variables v;
    build(v);
    const auto after = static_cast<uint64_t>(getUnixTime());
    // A wrong size ends the check of this table at once, since a typed read such as getAsInt ends
    // the whole process on an index outside the set. Only this function is left, so the calls for
    // the other tables still run.
    ASSERT_EQ(v.getSize(), size);
    std::set<uint64_t> seen;
    for (size_t r = 0; r < rowCount; ++r)
    {
        const LayoutRow& row = rows[r];
        // Adds the name of the row to the message of a failing check, which would otherwise not
        // tell which pass of the loop it came from.
        SCOPED_TRACE(row.name);
        seen.insert(row.index);
        EXPECT_EQ(v.getName(row.index), row.name);
        EXPECT_EQ(v.getType(row.index), row.type);
        EXPECT_EQ(v.getFlags(row.index), row.flags);
        // A default does not count as set. If it did, a set that nobody has touched would list its
        // defaults, and the last check of this function would fail too.
        EXPECT_FALSE(v.isSet(row.index));
        // The reverse of getName: if two slots shared a name, at least one of them would fail
        // here. The index is compared as a signed number because findIndex gives -1 for an unknown
        // name.
        EXPECT_EQ(v.findIndex(row.name), static_cast<int64_t>(row.index));
        // Made into a std::string so that == compares the characters and not the addresses of two
        // literals.
        if (std::string(row.defaultText) == "NOW")
        {
            EXPECT_GE(v.getAsUInt64(row.index), before);
            EXPECT_LE(v.getAsUInt64(row.index), after);
        }
        else
        {
            EXPECT_EQ(v.getAsString(row.index), row.defaultText);
        }
    }
    // Slots the rows leave out must be unregistered. With the present tables that is slot 0 of the
    // instance set alone; the other four tables have a row for every slot.
    for (uint64_t i = 0; i < size; ++i)
    {
        if (seen.count(i) == 0)
        {
            EXPECT_EQ(v.checkIndex(i), ERROR_parameter_invalid) << "slot " << i << " should stay empty";
        }
    }
    EXPECT_EQ(v.toParamString(VariableMask_All), ""); // nothing set yet
}

TEST(VariableTables, LayoutsMatchThePublishedTables)
{
    // The sizes are literals and not derived from the rows, so a slot appended by a register
    // function is noticed even when nobody added its row. A new slot means changing the size here
    // and adding the row.
    checkLayout(registerInstanceVariables, kInstanceRows, std::size(kInstanceRows), 9);
    checkLayout(registerVirtualServerVariables, kVirtualServerRows, std::size(kVirtualServerRows), 79);
    checkLayout(registerChannelVariables, kChannelRows, std::size(kChannelRows), 32);
    checkLayout(registerClientVariables, kClientRows, std::size(kClientRows), 60);
    checkLayout(registerConnectionVariables, kConnectionRows, std::size(kConnectionRows), 66);
}

// The slot indexes that a fully set copy lists under a mask.
std::vector<uint64_t> listed(void (*build)(Variables&), uint32_t mask)
{
    Variables fresh;
    build(fresh);
    // The copy is what marks the slots as set. Listing the registered set itself would give an
    // empty text under every mask.
    const Variables all(fresh);
    bool ok = false;
    // The text is taken apart again because only the keys matter here, not the values. A slot with
    // an empty text is written as a bare key without an equals sign and still has to turn up.
    ParamParser params(all.toParamString(mask), ok);
    std::vector<uint64_t> indexes;
    // The indexes stay in the order in which the parser gives the keys, and the caller compares
    // whole vectors, so the order of listing is tested as well. A key that no slot has would give
    // -1, which becomes the largest uint64_t and matches no expected index.
    for (size_t i = 0; i < params.getParamCount(); ++i)
        indexes.push_back(static_cast<uint64_t>(all.findIndex(params.getKeyAt(i))));
    return indexes;
}

// Writes out spans of slots with both ends included: {0, 1} and {4, 14} give 0, 1, 4, 5 and so on
// up to 14, and {15, 15} gives a single slot. Spans are neither sorted nor merged, so they have to
// be given in ascending order to match what listed returns.
std::vector<uint64_t> ranges(std::initializer_list<std::pair<uint64_t, uint64_t>> spans)
{
    std::vector<uint64_t> out;
    for (auto [from, to] : spans)
        for (uint64_t i = from; i <= to; ++i)
            out.push_back(i);
    return out;
}

// One shared bit is enough for a mask to select a slot: client slot 42 has 0x060 and is listed
// under 0x022 through the bit 0x020, and under 0x040 through the other. Whoever changes the flags
// of a slot has to change its row above and also the lists here that its bits touch.
TEST(VariableTables, MasksSelectTheDocumentedSlots)
{
    struct Case
    {
        // Printed with a failing case, since two vectors of numbers do not tell which table and
        // mask they belong to.
        const char* what;
        void (*build)(Variables&);
        // May combine several bits, and a slot needs only one of them. For connections 0x00A takes
        // the slots with 0x002 or 0x008; 0x20A adds 0x200 and with it slots 4 to 7, which is why
        // the span {8, 10} grows to {4, 10}.
        uint32_t mask;
        std::vector<uint64_t> expected;
    } const cases[] = {
        {"server initserver", registerVirtualServerVariables, 0x100, {1,  2,  3,  4,  5,  9,  11, 22,
                                                                      23, 25, 26, 31, 32, 33, 38, 39,
                                                                      45, 46, 47, 66, 67, 74, 77, 78}},
        {"channel info", registerChannelVariables, 0x002, ranges({{0, 1}, {4, 14}, {23, 25}, {28, 31}})},
        {"channel description", registerChannelVariables, 0x004, {2}},
        {"channel all", registerChannelVariables, 0xFFFF, ranges({{0, 14}, {23, 31}})},
        {"client info", registerClientVariables, 0x022,
         ranges({{0, 1}, {5, 9}, {15, 15}, {17, 17}, {32, 34}, {38, 46}, {51, 54}, {56, 59}})},
        {"client on request", registerClientVariables, 0x008, ranges({{2, 3}, {30, 30}, {35, 37}, {47, 50}})},
        {"client own", registerClientVariables, 0x040, {42, 54}},
        {"connection public", registerConnectionVariables, 0x00A,
         ranges({{0, 2}, {8, 10}, {12, 14}, {16, 18}, {20, 22}, {28, 38}, {40, 42}, {44, 46}, {48, 50}})},
        {"connection private", registerConnectionVariables, 0x20A,
         ranges({{0, 2}, {4, 10}, {12, 14}, {16, 18}, {20, 22}, {28, 38}, {40, 42}, {44, 46}, {48, 50}})},
        {"connection request", registerConnectionVariables, 0x208, ranges({{4, 7}, {32, 35}})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(listed(c.build, c.mask), c.expected) << c.what;
}

// In kVirtualServerRows the five slots of the loop are the ones with the flags 0x100 and no other
// bit, so the test pins that this bit alone does not bring a slot into the edit comparison. A new
// slot with just 0x100 belongs in the loop too.
TEST(VariableTables, ServerEditTestIgnoresInitServerOnlySlots)
{
    Variables fresh;
    registerVirtualServerVariables(fresh);
    // Both sides of the comparisons come from this copy and have their slots set, so that the
    // results turn on values. A slot set in updated but not in original would be reported even
    // with an equal value.
    const Variables original(fresh);
    for (uint64_t slot : {3u, 4u, 39u, 74u, 77u})
    {
        // A new copy for each slot keeps one change from showing up in the next comparison. The
        // text 1 differs from the defaults of these slots, which are empty texts, the number 0 and
        // the boolean 0, so an empty result is due to the mask.
        Variables updated(original);
        (void)updated.setAsString(slot, "1");
        EXPECT_EQ(Variables::diffToParamString(original, updated, VariableMask_ServerEditTest), "") << slot;
    }
    // The counterpart to the loop: the password has the flag 0x001 and its change must come
    // through. Without this check a comparison that never reports anything would pass.
    Variables updated(original);
    (void)updated.setAsString(VIRTUALSERVER_PASSWORD, "secret");
    EXPECT_EQ(Variables::diffToParamString(original, updated, VariableMask_ServerEditTest),
              "virtualserver_password=secret");
}

TEST(VariableTables, ChannelPlaceholderIsSetByNameButNeverListed)
{
    Variables channel;
    registerChannelVariables(channel);
    // The key 3 is the name of slot 18, not a slot number. Setting by name does not ask for flags,
    // so the value is stored although the slot has none.
    EXPECT_EQ(channel.setFromParamString("channel_name=Lobby 3=9"), 0u);
    EXPECT_EQ(channel.getAsInt(18), 9);
    // Slot 18 is set by now, but its flags are 0x000 and share no bit with the mask.
    EXPECT_EQ(channel.toParamString(VariableMask_All), "channel_name=Lobby");
}

// The times are fixed when a set is registered and not when a slot is read: the values are checked
// after the clock object has gone out of scope.
TEST(VariableTables, ClientCreationTimesComeFromTheClock)
{
    Variables first, second;
    {
        // Has to exist before the first registration, which takes 1000 as its time. Moving it on
        // by 1000 seconds makes the second set take 2000.
        xqjtest::ManualClock clock(0, 1000);
        registerClientVariables(first);
        xqjtest::ManualClock::advanceSeconds(1000);
        registerClientVariables(second);
    }
    EXPECT_EQ(first.getAsUInt64(CLIENT_CREATED), 1000u);
    EXPECT_EQ(second.getAsUInt64(CLIENT_LASTCONNECTED), 2000u);
    // The sets are copied first because registered slots are not yet set. The result is searched
    // rather than compared as a whole, since client_lastconnected differs between the two sets as
    // well.
    EXPECT_NE(Variables::diffToParamString(Variables(first), Variables(second), VariableMask_OnRequest)
                  .find("client_created=2000"),
              std::string::npos);
}

// Checks that instance() builds its object once and keeps it until destroyInstance, after which
// the next call builds a new one. The factory counts its calls, which makes the building visible
// from outside.
TEST(VariableDefinitions, SingletonReadsAndRebuilds)
{
    // Static, so that the lambda can count without capturing anything.
    static int made = 0;
    // Set before the instance is built, because building is what calls the factory. An empty
    // pointer will do, as the test reads only names and instance defaults.
    VariableDefinitions::setStatisticsConnectionFactory(
        []
        {
            ++made;
            return std::shared_ptr<Connection>();
        });
    // Removes an instance that an earlier test may have left; it would be returned as it is,
    // without a call to the factory above.
    VariableDefinitions::destroyInstance();
    VariableDefinitions& defs = VariableDefinitions::instance();
    EXPECT_EQ(&defs, &VariableDefinitions::instance());
    // Three calls of instance() would still make one connection; the count follows the building,
    // not the access.
    EXPECT_EQ(made, 1);
    // The slot is registered as a uint64_t, so this read also goes through the conversion to int;
    // the port below is stored as an int already.
    EXPECT_EQ(defs.getInstanceVariableAsInt(INSTANCE_THREADS_VOICE_UDP), 5);
    EXPECT_EQ(defs.getInstanceVariableAsInt(INSTANCE_DEFAULT_VOICE_PORT), 9987);
    EXPECT_EQ(defs.getChannelVariableName(CHANNEL_FLAG_DEFAULT), "channel_flag_default");
    // 32 is the size of the channel set and so the first index past its end. Asking for a name
    // there gives an empty text, unlike a typed read, which ends the process. 66 is the same edge
    // for the connection set.
    EXPECT_EQ(defs.getChannelVariableName(32), "");
    EXPECT_EQ(defs.getConnectionVariableName(CONNECTION_IDLE_TIME), "connection_idle_time");
    EXPECT_EQ(defs.getConnectionVariableName(66), "");
    VariableDefinitions::destroyInstance();
    (void)VariableDefinitions::instance();
    EXPECT_EQ(made, 2); // a new statistics connection with the new tables
    // The instance goes before the factory is cleared, so that later tests find neither these
    // tables nor the counting lambda.
    VariableDefinitions::destroyInstance();
    VariableDefinitions::setStatisticsConnectionFactory(nullptr);
}

} // namespace
