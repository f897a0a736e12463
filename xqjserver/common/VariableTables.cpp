// The layouts of the property sets: index, wire name, type, flags and default of every slot.
// Indexes and wire names are interfaces (host exports, voice client commands): keep every row.
#include "xqjserver/common/VariableDefinitions.h"

#include "xqjserver/common/CustomTime.h"

#include <cstdint>

namespace xqj
{

// The set must be fresh: prepareRegistration asserts that a slot has no type yet, so a second run
// on the same set fails. Slot 0 gets no row here, so checkIndex(0) answers ERROR_parameter_invalid
// and isValidItem(0) logs a CRITICAL entry.
void registerInstanceVariables(Variables& v)
{
    // The size comes first, because registering an index at or beyond it fails an assertion. Nine
    // slots cover indexes 0 to 8; a row at index 9 would need setSize(10).
    v.setSize(9);
    v.registerString("machine_id", 1, 0x001, "");
    v.registerInt("default_voice_port", 2, 0x001, 9987);
    v.registerString("voice_ip", 3, 0x001, "0.0.0.0");
    // Flags of 0x000 share no bit with any mask, so toParamString, diffToParamString and
    // applyChanges pass this row over. It can still be read and written by its index.
    v.registerUInt64("threads_voice_udp", 4, 0x000, 5);
    // Key exchanges each virtual server serves a second, per source address and in all.
    v.registerUInt64("handshakes_per_second_per_address", 5, 0x000, 8);
    v.registerUInt64("handshakes_per_second", 6, 0x000, 200);
    // The receive buffer of each voice socket, in bytes (0: the system's default).
    v.registerUInt64("voice_receive_buffer_bytes", 7, 0x000, 4'194'304);
    // The client download page the "client too old" answer names.
    v.registerString("client_download_url", 8, 0x000, "https://www.zuvserver.net/download");
}

// Fills all 79 slots, 0 to 78. Defaults can be read at once, but registering leaves a slot unset,
// so parameter strings omit it until something writes it. Names must differ within the table: the
// lookup keeps the last slot that took a name, and findIndex would no longer reach the earlier
// one.
void registerVirtualServerVariables(Variables& v)
{
    v.setSize(79);
    // The clock is read at registration, so the default creation time is the moment this set was
    // built. An earlier creation time has to be written over it.
    const auto now = static_cast<uint64_t>(getUnixTime());
    v.registerString("virtualserver_unique_identifier", 0, 0x001, "");
    // One common bit is enough for a mask to pick a row: 0x103 matches the masks 0x001, 0x002 and
    // 0x100, while the 0x009 of later rows matches 0x001 and 0x008 but neither 0x002 nor 0x100.
    v.registerString("virtualserver_name", 1, 0x103, "");
    v.registerString("virtualserver_welcomemessage", 2, 0x109, "");
    v.registerString("virtualserver_platform", 3, 0x100, "");
    v.registerString("virtualserver_version", 4, 0x100, "");
    v.registerUInt("virtualserver_maxclients", 5, 0x109, 0);
    v.registerString("virtualserver_password", 6, 0x001, "");
    v.registerUInt("virtualserver_clientsonline", 7, 0x008, 0);
    v.registerUInt("virtualserver_channelsonline", 8, 0x008, 0);
    v.registerUInt64("virtualserver_created", 9, 0x101, now);
    v.registerUInt64("virtualserver_uptime", 10, 0x008, 0);
    v.registerInt("virtualserver_codec_encryption_mode", 11, 0x103, 0);
    // Slots 12 to 20 keep the numbering in place, so that the next row stays at 21. Their digits
    // are ordinary names to the lookup: findIndex("3") gives 15 in this table.
    v.registerInt("0", 12, 0x000, 0);
    v.registerInt("1", 13, 0x000, 0);
    v.registerInt("2", 14, 0x000, 0);
    v.registerInt("3", 15, 0x000, 0);
    v.registerInt("4", 16, 0x000, 0);
    v.registerInt("5", 17, 0x000, 0);
    v.registerInt("6", 18, 0x000, 0);
    v.registerInt("7", 19, 0x000, 0);
    v.registerInt("8", 20, 0x000, 0);
    v.registerString("virtualserver_keypair", 21, 0x201, "");
    v.registerString("virtualserver_hostmessage", 22, 0x109, "");
    v.registerUInt("virtualserver_hostmessage_mode", 23, 0x109, 0);
    v.registerString("virtualserver_filebase", 24, 0x001, "files");
    v.registerUInt64("virtualserver_default_server_group", 25, 0x103, 0);
    v.registerUInt64("virtualserver_default_channel_group", 26, 0x103, 0);
    // Each setter touches one slot, so writing the password in slot 6 leaves this flag as it was.
    // The code that writes one has to keep the other in step.
    v.registerBool("virtualserver_flag_password", 27, 0x009, false);
    v.registerUInt64("virtualserver_default_channel_admin_group", 28, 0x009, 0);
    // The default is the largest 64-bit value, 18446744073709551615. Read it with getAsUInt64:
    // getAsUInt cuts it to 4294967295 and getAsInt turns it into -1.
    v.registerUInt64("virtualserver_max_download_total_bandwidth", 29, 0x009, UINT64_MAX);
    v.registerUInt64("virtualserver_max_upload_total_bandwidth", 30, 0x009, UINT64_MAX);
    v.registerString("virtualserver_hostbanner_url", 31, 0x103, "");
    v.registerString("virtualserver_hostbanner_gfx_url", 32, 0x103, "");
    v.registerUInt("virtualserver_hostbanner_gfx_interval", 33, 0x103, 0);
    v.registerUInt("virtualserver_complain_autoban_count", 34, 0x009, 5);
    v.registerUInt("virtualserver_complain_autoban_time", 35, 0x009, 1200);
    v.registerUInt("virtualserver_complain_remove_time", 36, 0x009, 3600);
    v.registerUInt("virtualserver_min_clients_in_channel_before_forced_silence", 37, 0x009, 100);
    // A negative double reads differently through each getter: getAsInt gives -18, getAsUInt gives
    // 4294967278 and getAsUInt64 gives 0, because only the last one clamps negative values to
    // zero.
    v.registerDouble("virtualserver_priority_speaker_dimm_modificator", 38, 0x103, -18.0);
    v.registerUInt64("virtualserver_id", 39, 0x100, 0);
    v.registerInt("virtualserver_antiflood_points_tick_reduce", 40, 0x009, 5);
    v.registerInt("virtualserver_antiflood_points_needed_command_block", 41, 0x009, 150);
    v.registerInt("virtualserver_antiflood_points_needed_ip_block", 42, 0x009, 250);
    v.registerUInt64("virtualserver_client_connections", 43, 0x008, 0);
    v.registerUInt64("virtualserver_query_client_connections", 44, 0x008, 0);
    v.registerString("virtualserver_hostbutton_tooltip", 45, 0x103, "");
    v.registerString("virtualserver_hostbutton_url", 46, 0x103, "");
    v.registerString("virtualserver_hostbutton_gfx_url", 47, 0x103, "");
    v.registerUInt("virtualserver_queryclientsonline", 48, 0x008, 0);
    v.registerUInt64("virtualserver_download_quota", 49, 0x009, UINT64_MAX);
    v.registerUInt64("virtualserver_upload_quota", 50, 0x009, UINT64_MAX);
    v.registerUInt64("virtualserver_month_bytes_downloaded", 51, 0x008, 0);
    v.registerUInt64("virtualserver_month_bytes_uploaded", 52, 0x008, 0);
    v.registerUInt64("virtualserver_total_bytes_downloaded", 53, 0x008, 0);
    v.registerUInt64("virtualserver_total_bytes_uploaded", 54, 0x008, 0);
    // The default of -1 lies outside the range of real ports. It shows as -1 only through a
    // signed, double or text read; getAsUInt wraps it to 4294967295.
    v.registerInt("virtualserver_port", 55, 0x008, -1);
    v.registerBool("virtualserver_autostart", 56, 0x008, true);
    v.registerString("virtualserver_machine_id", 57, 0x008, "");
    v.registerInt("virtualserver_needed_identity_security_level", 58, 0x009, 8);
    v.registerBool("virtualserver_log_client", 59, 0x009, false);
    v.registerBool("virtualserver_log_query", 60, 0x009, false);
    v.registerBool("virtualserver_log_channel", 61, 0x009, false);
    v.registerBool("virtualserver_log_permissions", 62, 0x009, true);
    v.registerBool("virtualserver_log_server", 63, 0x009, false);
    v.registerBool("virtualserver_log_filetransfer", 64, 0x009, false);
    v.registerUInt64("virtualserver_min_client_version", 65, 0x009, 12369);
    v.registerString("virtualserver_name_phonetic", 66, 0x103, "");
    v.registerUInt64("virtualserver_icon_id", 67, 0x103, 0);
    v.registerUInt("virtualserver_reserved_slots", 68, 0x009, 0);
    v.registerDouble("virtualserver_total_packetloss_speech", 69, 0x008, 0.0);
    v.registerDouble("virtualserver_total_packetloss_keepalive", 70, 0x008, 0.0);
    v.registerDouble("virtualserver_total_packetloss_control", 71, 0x008, 0.0);
    v.registerDouble("virtualserver_total_packetloss_total", 72, 0x008, 0.0);
    v.registerDouble("virtualserver_total_ping", 73, 0x008, 0.0);
    v.registerString("virtualserver_ip", 74, 0x100, "");
    v.registerBool("virtualserver_weblist_enabled", 75, 0x009, true);
    v.registerString("virtualserver_autogenerated_privilegekey", 76, 0x201, "");
    v.registerBool("virtualserver_ask_for_privilegekey", 77, 0x100, false);
    v.registerInt("virtualserver_hostbanner_mode", 78, 0x103, 0);
}

// Fills all 32 slots, 0 to 31. No default here comes from the clock, unlike in the virtual server
// and client tables, so two fresh channel sets hold equal values.
void registerChannelVariables(Variables& v)
{
    v.setSize(32);
    v.registerString("channel_name", 0, 0x003, "");
    v.registerString("channel_topic", 1, 0x003, "");
    v.registerString("channel_description", 2, 0x005, "");
    v.registerString("channel_password", 3, 0x011, "");
    v.registerUInt("channel_codec", 4, 0x003, 1);
    v.registerUInt("channel_codec_quality", 5, 0x003, 7);
    // The limits are signed so that they can hold -1. The flags in slots 23 and 24 are separate
    // values: storing 10 here leaves channel_flag_maxclients_unlimited true until that slot is
    // written as well.
    v.registerInt("channel_maxclients", 6, 0x003, -1);
    v.registerInt("channel_maxfamilyclients", 7, 0x003, -1);
    v.registerUInt64("channel_order", 8, 0x003, 0);
    v.registerBool("channel_flag_permanent", 9, 0x003, false);
    v.registerBool("channel_flag_semi_permanent", 10, 0x003, false);
    v.registerBool("channel_flag_default", 11, 0x003, false);
    v.registerBool("channel_flag_password", 12, 0x003, false);
    v.registerUInt("channel_codec_latency_factor", 13, 0x003, 1);
    v.registerBool("channel_codec_is_unencrypted", 14, 0x003, true);
    // Slots 15 to 22 keep the numbering in place, as in the virtual server table, but the same
    // digit lands elsewhere: findIndex("3") gives 18 here and 15 there.
    v.registerInt("0", 15, 0x000, 0);
    v.registerInt("1", 16, 0x000, 0);
    v.registerInt("2", 17, 0x000, 0);
    v.registerInt("3", 18, 0x000, 0);
    v.registerInt("4", 19, 0x000, 0);
    v.registerInt("5", 20, 0x000, 0);
    v.registerInt("6", 21, 0x000, 0);
    v.registerInt("7", 22, 0x000, 0);
    v.registerBool("channel_flag_maxclients_unlimited", 23, 0x003, true);
    v.registerBool("channel_flag_maxfamilyclients_unlimited", 24, 0x003, true);
    v.registerBool("channel_flag_maxfamilyclients_inherited", 25, 0x003, false);
    v.registerBool("channel_flag_are_subscribed", 26, 0x200, false);
    v.registerString("channel_filepath", 27, 0x001, "");
    v.registerInt("channel_needed_talk_power", 28, 0x002, 0);
    v.registerBool("channel_forced_silence", 29, 0x002, false);
    v.registerString("channel_name_phonetic", 30, 0x003, "");
    v.registerUInt64("channel_icon_id", 31, 0x002, 0);
}

void registerClientVariables(Variables& v)
{
    v.setSize(60);
    // One reading of the clock serves slots 35 and 36, so the two defaults are equal. Two separate
    // calls could fall on either side of a tick.
    const auto now = static_cast<uint64_t>(getUnixTime());
    v.registerString("client_unique_identifier", 0, 0x002, "");
    v.registerString("client_nickname", 1, 0x102, "");
    v.registerString("client_version", 2, 0x108, "");
    v.registerString("client_platform", 3, 0x108, "");
    v.registerUInt("client_flag_talking", 4, 0x000, 0);
    // These switches are UInt slots, not Bool. Text that parseUInt32 refuses gives
    // ERROR_parameter_convert, where a Bool slot would store false without an error. A written 2
    // stays 2, and getAsBool reads it as true.
    v.registerUInt("client_input_muted", 5, 0x102, 0);
    v.registerUInt("client_output_muted", 6, 0x102, 0);
    v.registerUInt("client_outputonly_muted", 7, 0x102, 0);
    v.registerUInt("client_input_hardware", 8, 0x102, 0);
    v.registerUInt("client_output_hardware", 9, 0x102, 0);
    v.registerUInt("client_input_deactivated", 10, 0x000, 0);
    v.registerUInt64("client_idle_time", 11, 0x200, 0);
    v.registerString("client_default_channel", 12, 0x100, "");
    v.registerString("client_default_channel_password", 13, 0x300, "");
    v.registerString("client_server_password", 14, 0x300, "");
    v.registerString("client_meta_data", 15, 0x102, "");
    v.registerInt("client_is_muted", 16, 0x000, 0);
    v.registerInt("client_is_recording", 17, 0x002, 0);
    v.registerDouble("client_volume_modificator", 18, 0x200, 0.0);
    v.registerInt("1", 19, 0x000, 0);
    v.registerInt("2", 20, 0x000, 0);
    v.registerInt("3", 21, 0x000, 0);
    v.registerInt("4", 22, 0x000, 0);
    v.registerInt("5", 23, 0x000, 0);
    v.registerInt("6", 24, 0x000, 0);
    v.registerInt("7", 25, 0x000, 0);
    v.registerInt("8", 26, 0x000, 0);
    v.registerInt("9", 27, 0x000, 0);
    v.registerUInt64("client_key_offset", 28, 0x100, 0);
    v.registerUInt64("client_last_var_request", 29, 0x200, 0);
    v.registerString("client_login_name", 30, 0x008, "");
    v.registerString("client_login_password", 31, 0x000, "");
    // The slot has 32 bits, and a wider number wraps without an error: setAsUInt64 with 4294967297
    // stores 1. The same holds for the group id in slot 33, although
    // virtualserver_default_channel_group has 64 bits.
    v.registerUInt("client_database_id", 32, 0x002, 0);
    v.registerUInt("client_channel_group_id", 33, 0x002, 0);
    v.registerString("client_servergroups", 34, 0x002, "");
    v.registerUInt64("client_created", 35, 0x009, now);
    v.registerUInt64("client_lastconnected", 36, 0x008, now);
    v.registerUInt("client_totalconnections", 37, 0x008, 0);
    v.registerUInt("client_away", 38, 0x102, 0);
    v.registerString("client_away_message", 39, 0x102, "");
    v.registerUInt("client_type", 40, 0x002, 0);
    v.registerString("client_flag_avatar", 41, 0x003, "");
    // Only this row and slot 54 carry the bits 0x020 and 0x040 in this table, and they carry no
    // others. A mask such as 0x002, which takes in the rows around them, leaves both out.
    v.registerInt("client_talk_power", 42, 0x060, 0);
    v.registerUInt64("client_talk_request", 43, 0x002, 0);
    v.registerString("client_talk_request_msg", 44, 0x002, "");
    v.registerString("client_description", 45, 0x003, "");
    v.registerInt("client_is_talker", 46, 0x002, 0);
    v.registerUInt64("client_month_bytes_uploaded", 47, 0x008, 0);
    v.registerUInt64("client_month_bytes_downloaded", 48, 0x008, 0);
    v.registerUInt64("client_total_bytes_uploaded", 49, 0x008, 0);
    v.registerUInt64("client_total_bytes_downloaded", 50, 0x008, 0);
    v.registerUInt("client_is_priority_speaker", 51, 0x002, 0);
    v.registerUInt("client_unread_messages", 52, 0x003, 0);
    v.registerString("client_nickname_phonetic", 53, 0x102, "");
    v.registerInt("client_needed_serverquery_view_power", 54, 0x060, 0);
    v.registerString("client_default_token", 55, 0x100, "");
    v.registerUInt64("client_icon_id", 56, 0x002, 0);
    v.registerUInt("client_is_channel_commander", 57, 0x002, 0);
    v.registerString("client_country", 58, 0x002, "");
    v.registerUInt64("client_channel_group_inherited_channel_id", 59, 0x002, 0);
}

namespace
{

// Declared ahead of its body because registerConnectionVariables calls it first. The unnamed
// namespace further down is the same namespace, so both mentions mean one function.
void registerConnectionSlots(Variables& v);

} // namespace

// Gives each connection its own values but no names of its own. Once the table is shared, setSize
// finds 66 names already there and setName finds every name at its index, so both return before
// ownNames would clone the table.
void registerConnectionVariables(Variables& v)
{
    // Every connection has them: one table of their names for all.
    static const Variables* const layout = []
    {
        // Built on first use, which C++ guarantees to happen once even when several threads arrive
        // together. It is never deleted, so it holds a reference to the names until the process
        // ends. A connection set that renames a slot therefore finds the table shared and clones
        // it instead of changing it for the others.
        auto* made = new Variables();
        registerConnectionSlots(*made);
        return made;
    }();
    // This has to come before the slots are made: shareNamesOf does nothing once the set has a
    // size.
    v.shareNamesOf(*layout);
    registerConnectionSlots(v);
}

namespace
{

// Rows 8 to 51 are eleven groups of four, in the order speech, keepalive, control, total. Index 8
// + 4 * 3 + 1 = 21 is thus connection_bytes_received_keepalive. A new row inside a group would
// break that pattern.
void registerConnectionSlots(Variables& v)
{
    v.setSize(66);
    v.registerUInt("connection_ping", 0, 0x002, 0);
    v.registerDouble("connection_ping_deviation", 1, 0x002, 0.0);
    v.registerUInt64("connection_connected_time", 2, 0x002, 0);
    v.registerUInt64("connection_idle_time", 3, 0x000, 0);
    v.registerString("connection_client_ip", 4, 0x200, "0.0.0.0");
    v.registerUInt("connection_client_port", 5, 0x200, 0);
    v.registerString("connection_server_ip", 6, 0x200, "0.0.0.0");
    v.registerUInt("connection_server_port", 7, 0x200, 0);
    v.registerUInt64("connection_packets_sent_speech", 8, 0x002, 0);
    v.registerUInt64("connection_packets_sent_keepalive", 9, 0x002, 0);
    v.registerUInt64("connection_packets_sent_control", 10, 0x002, 0);
    // The packet, byte and bandwidth totals have no flag bits, so no mask exports them, while the
    // three parts before each one match 0x002. Nothing in this set adds the parts up; a total is a
    // value of its own.
    v.registerUInt64("connection_packets_sent_total", 11, 0x000, 0);
    v.registerUInt64("connection_bytes_sent_speech", 12, 0x002, 0);
    v.registerUInt64("connection_bytes_sent_keepalive", 13, 0x002, 0);
    v.registerUInt64("connection_bytes_sent_control", 14, 0x002, 0);
    v.registerUInt64("connection_bytes_sent_total", 15, 0x000, 0);
    v.registerUInt64("connection_packets_received_speech", 16, 0x002, 0);
    v.registerUInt64("connection_packets_received_keepalive", 17, 0x002, 0);
    v.registerUInt64("connection_packets_received_control", 18, 0x002, 0);
    v.registerUInt64("connection_packets_received_total", 19, 0x000, 0);
    v.registerUInt64("connection_bytes_received_speech", 20, 0x002, 0);
    v.registerUInt64("connection_bytes_received_keepalive", 21, 0x002, 0);
    v.registerUInt64("connection_bytes_received_control", 22, 0x002, 0);
    v.registerUInt64("connection_bytes_received_total", 23, 0x000, 0);
    v.registerDouble("connection_packetloss_speech", 24, 0x000, 0.0);
    v.registerDouble("connection_packetloss_keepalive", 25, 0x000, 0.0);
    v.registerDouble("connection_packetloss_control", 26, 0x000, 0.0);
    v.registerDouble("connection_packetloss_total", 27, 0x000, 0.0);
    // The two directions answer to different masks: these four rows match 0x002 and 0x080, the
    // client2server rows below match only 0x008. A string built with one of those bits carries one
    // direction.
    v.registerDouble("connection_server2client_packetloss_speech", 28, 0x082, 0.0);
    v.registerDouble("connection_server2client_packetloss_keepalive", 29, 0x082, 0.0);
    v.registerDouble("connection_server2client_packetloss_control", 30, 0x082, 0.0);
    v.registerDouble("connection_server2client_packetloss_total", 31, 0x082, 0.0);
    v.registerDouble("connection_client2server_packetloss_speech", 32, 0x008, 0.0);
    v.registerDouble("connection_client2server_packetloss_keepalive", 33, 0x008, 0.0);
    v.registerDouble("connection_client2server_packetloss_control", 34, 0x008, 0.0);
    v.registerDouble("connection_client2server_packetloss_total", 35, 0x008, 0.0);
    v.registerUInt64("connection_bandwidth_sent_last_second_speech", 36, 0x002, 0);
    v.registerUInt64("connection_bandwidth_sent_last_second_keepalive", 37, 0x002, 0);
    v.registerUInt64("connection_bandwidth_sent_last_second_control", 38, 0x002, 0);
    v.registerUInt64("connection_bandwidth_sent_last_second_total", 39, 0x000, 0);
    v.registerUInt64("connection_bandwidth_sent_last_minute_speech", 40, 0x002, 0);
    v.registerUInt64("connection_bandwidth_sent_last_minute_keepalive", 41, 0x002, 0);
    v.registerUInt64("connection_bandwidth_sent_last_minute_control", 42, 0x002, 0);
    v.registerUInt64("connection_bandwidth_sent_last_minute_total", 43, 0x000, 0);
    v.registerUInt64("connection_bandwidth_received_last_second_speech", 44, 0x002, 0);
    v.registerUInt64("connection_bandwidth_received_last_second_keepalive", 45, 0x002, 0);
    v.registerUInt64("connection_bandwidth_received_last_second_control", 46, 0x002, 0);
    v.registerUInt64("connection_bandwidth_received_last_second_total", 47, 0x000, 0);
    v.registerUInt64("connection_bandwidth_received_last_minute_speech", 48, 0x002, 0);
    v.registerUInt64("connection_bandwidth_received_last_minute_keepalive", 49, 0x002, 0);
    v.registerUInt64("connection_bandwidth_received_last_minute_control", 50, 0x002, 0);
    v.registerUInt64("connection_bandwidth_received_last_minute_total", 51, 0x000, 0);
    v.registerInt("0", 52, 0x000, 0);
    v.registerInt("1", 53, 0x000, 0);
    v.registerInt("2", 54, 0x000, 0);
    v.registerInt("3", 55, 0x000, 0);
    v.registerInt("4", 56, 0x000, 0);
    v.registerInt("5", 57, 0x000, 0);
    v.registerInt("6", 58, 0x000, 0);
    v.registerInt("7", 59, 0x000, 0);
    v.registerInt("8", 60, 0x000, 0);
    v.registerInt("9", 61, 0x000, 0);
    v.registerUInt64("connection_filetransfer_bandwidth_sent", 62, 0x000, 0);
    v.registerUInt64("connection_filetransfer_bandwidth_received", 63, 0x000, 0);
    // The order turns round here: received comes before sent, while the bandwidth pair just above
    // has sent first. Copying the pattern of that pair would swap the two counters.
    v.registerUInt64("connection_filetransfer_bytes_received_total", 64, 0x000, 0);
    v.registerUInt64("connection_filetransfer_bytes_sent_total", 65, 0x000, 0);
}

} // namespace

} // namespace xqj
