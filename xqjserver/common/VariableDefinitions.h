/*
 * Fixes the slot numbers of the instance, virtual server, channel, client and connection
 * variables, the flag bits that decide which parameter texts list a slot, and one process-wide
 * object with shared tables. A register function fills a set, the enum values index it, and a mask
 * picks the slots for a text. Order matters at start-up: install the factory, make the first
 * instance() call, write the settings, and only then let servers read without a lock.
 */
#pragma once

#include "xqjserver/common/Variables.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace xqj
{

class Connection; // the transport's connection record

// Property flag bits: a slot is listed by a parameter text when its flags share
// a bit with the text's mask. Flags 0 are never listed, not even by 0xFFFF.
enum VariableFlag : uint32_t
{
    // Each flag is its own bit, so a slot may carry several, such as 0x002 | 0x008 = 0x00A, and is
    // listed when flags & mask is not 0.
    VariableFlag_Internal = 0x001,    // only the virtual server change test (0x00F) and 0xFFFF
    VariableFlag_Public = 0x002,      // info strings, notifications, connection info
    VariableFlag_Description = 0x004, // the channel description
    VariableFlag_OnRequest = 0x008,   // "clientgetvariables", "servergetvariables", connection info
    VariableFlag_Password = 0x010,    // only 0xFFFF (the channel password)
    VariableFlag_ClientInfo = 0x020,  // with 0x002 in the client info string
    VariableFlag_OwnClient = 0x040,   // the joining client's own values in "initserver"
    VariableFlag_Extra = 0x080,       // only 0xFFFF
    VariableFlag_InitServer = 0x100,  // the virtual server's values in "initserver"
    // Of the masks below, only VariableMask_ConnectionRequest, VariableMask_ConnectionPrivate and
    // VariableMask_All contain this bit.
    VariableFlag_Private = 0x200,     // keys, passwords, addresses
};

// Masks the library builds its texts with.
constexpr uint32_t VariableMask_ChannelInfo = 0x002;
constexpr uint32_t VariableMask_ChannelDescription = 0x004;
constexpr uint32_t VariableMask_ServerEdited = 0x006;
// The lowest four flags together. A slot with only 0x001 or 0x008 takes part in this test but is
// not listed by VariableMask_ServerEdited (0x002 | 0x004).
constexpr uint32_t VariableMask_ServerEditTest = 0x00F;
constexpr uint32_t VariableMask_OnRequest = 0x008;
constexpr uint32_t VariableMask_ClientInfo = 0x022;
constexpr uint32_t VariableMask_OwnClient = 0x040;
constexpr uint32_t VariableMask_InitServer = 0x100;
// 0x002 | 0x008. A slot with 0x200 alone is left out here but listed by
// VariableMask_ConnectionRequest, as 0x200 & 0x208 = 0x200.
constexpr uint32_t VariableMask_ConnectionPublic = 0x00A;
constexpr uint32_t VariableMask_ConnectionRequest = 0x208;
constexpr uint32_t VariableMask_ConnectionPrivate = 0x20A;
// Covers bits 0 to 15, while the flags above use 0 to 9; a new flag has to stay below 0x10000 to
// be listed by it.
constexpr uint32_t VariableMask_All = 0xFFFF;

// Indexes that cross interfaces (the host's exports and the audio chat binding).
enum InstanceVariable : uint64_t
{
    INSTANCE_MACHINE_ID = 1,
    INSTANCE_DEFAULT_VOICE_PORT = 2,
    INSTANCE_VOICE_IP = 3,
    INSTANCE_THREADS_VOICE_UDP = 4,
    INSTANCE_HANDSHAKES_PER_SECOND_PER_ADDRESS = 5,
    INSTANCE_HANDSHAKES_PER_SECOND = 6,
    INSTANCE_VOICE_RECEIVE_BUFFER_BYTES = 7,
    INSTANCE_CLIENT_DOWNLOAD_URL = 8,
};

// Each value is a slot index in a set from registerVirtualServerVariables, so renumbering an entry
// points its users at another slot. These enums are unscoped and convert silently to the getters'
// uint64_t: getChannelVariableName(VIRTUALSERVER_NAME) compiles and asks for slot 1, which is
// CHANNEL_TOPIC.
enum VirtualServerVariable : uint64_t
{
    VIRTUALSERVER_UNIQUE_IDENTIFIER = 0,
    VIRTUALSERVER_NAME = 1,
    VIRTUALSERVER_WELCOMEMESSAGE = 2,
    VIRTUALSERVER_PLATFORM = 3,
    VIRTUALSERVER_VERSION = 4,
    VIRTUALSERVER_MAXCLIENTS = 5,
    VIRTUALSERVER_PASSWORD = 6,
    VIRTUALSERVER_CLIENTSONLINE = 7,
    VIRTUALSERVER_CHANNELSONLINE = 8,
    VIRTUALSERVER_CREATED = 9,
    VIRTUALSERVER_UPTIME = 10,
    VIRTUALSERVER_CODEC_ENCRYPTION_MODE = 11,
    // The numbering jumps from 11 to 21 and then runs without a gap to 78, so a walk over the
    // indexes meets 12 to 20, which have no name in this enum.
    VIRTUALSERVER_KEYPAIR = 21,
    VIRTUALSERVER_HOSTMESSAGE = 22,
    VIRTUALSERVER_HOSTMESSAGE_MODE = 23,
    VIRTUALSERVER_FILEBASE = 24,
    VIRTUALSERVER_DEFAULT_SERVER_GROUP = 25,
    VIRTUALSERVER_DEFAULT_CHANNEL_GROUP = 26,
    VIRTUALSERVER_FLAG_PASSWORD = 27,
    VIRTUALSERVER_DEFAULT_CHANNEL_ADMIN_GROUP = 28,
    VIRTUALSERVER_MAX_DOWNLOAD_TOTAL_BANDWIDTH = 29,
    VIRTUALSERVER_MAX_UPLOAD_TOTAL_BANDWIDTH = 30,
    VIRTUALSERVER_HOSTBANNER_URL = 31,
    VIRTUALSERVER_HOSTBANNER_GFX_URL = 32,
    VIRTUALSERVER_HOSTBANNER_GFX_INTERVAL = 33,
    VIRTUALSERVER_COMPLAIN_AUTOBAN_COUNT = 34,
    VIRTUALSERVER_COMPLAIN_AUTOBAN_TIME = 35,
    VIRTUALSERVER_COMPLAIN_REMOVE_TIME = 36,
    VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE = 37,
    VIRTUALSERVER_PRIORITY_SPEAKER_DIMM_MODIFICATOR = 38,
    VIRTUALSERVER_ID = 39,
    VIRTUALSERVER_ANTIFLOOD_POINTS_TICK_REDUCE = 40,
    VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_COMMAND_BLOCK = 41,
    VIRTUALSERVER_ANTIFLOOD_POINTS_NEEDED_IP_BLOCK = 42,
    VIRTUALSERVER_CLIENT_CONNECTIONS = 43,
    VIRTUALSERVER_QUERY_CLIENT_CONNECTIONS = 44,
    VIRTUALSERVER_HOSTBUTTON_TOOLTIP = 45,
    VIRTUALSERVER_HOSTBUTTON_URL = 46,
    VIRTUALSERVER_HOSTBUTTON_GFX_URL = 47,
    VIRTUALSERVER_QUERYCLIENTSONLINE = 48,
    VIRTUALSERVER_DOWNLOAD_QUOTA = 49,
    VIRTUALSERVER_UPLOAD_QUOTA = 50,
    VIRTUALSERVER_MONTH_BYTES_DOWNLOADED = 51,
    VIRTUALSERVER_MONTH_BYTES_UPLOADED = 52,
    VIRTUALSERVER_TOTAL_BYTES_DOWNLOADED = 53,
    VIRTUALSERVER_TOTAL_BYTES_UPLOADED = 54,
    VIRTUALSERVER_PORT = 55,
    VIRTUALSERVER_AUTOSTART = 56,
    VIRTUALSERVER_MACHINE_ID = 57,
    VIRTUALSERVER_NEEDED_IDENTITY_SECURITY_LEVEL = 58,
    VIRTUALSERVER_LOG_CLIENT = 59,
    VIRTUALSERVER_LOG_QUERY = 60,
    VIRTUALSERVER_LOG_CHANNEL = 61,
    VIRTUALSERVER_LOG_PERMISSIONS = 62,
    VIRTUALSERVER_LOG_SERVER = 63,
    VIRTUALSERVER_LOG_FILETRANSFER = 64,
    VIRTUALSERVER_MIN_CLIENT_VERSION = 65,
    VIRTUALSERVER_NAME_PHONETIC = 66,
    VIRTUALSERVER_ICON_ID = 67,
    VIRTUALSERVER_RESERVED_SLOTS = 68,
    // Same order as CONNECTION_PACKETLOSS_SPEECH and its three neighbours, 45 higher: control is
    // 26 there and 26 + 45 = 71 here.
    VIRTUALSERVER_TOTAL_PACKETLOSS_SPEECH = 69,
    VIRTUALSERVER_TOTAL_PACKETLOSS_KEEPALIVE = 70,
    VIRTUALSERVER_TOTAL_PACKETLOSS_CONTROL = 71,
    VIRTUALSERVER_TOTAL_PACKETLOSS_TOTAL = 72,
    VIRTUALSERVER_TOTAL_PING = 73,
    VIRTUALSERVER_IP = 74,
    VIRTUALSERVER_WEBLIST_ENABLED = 75,
    VIRTUALSERVER_AUTOGENERATED_PRIVILEGEKEY = 76,
    VIRTUALSERVER_ASK_FOR_PRIVILEGEKEY = 77,
    VIRTUALSERVER_HOSTBANNER_MODE = 78,
};

// Slot indexes of a set from registerChannelVariables, such as the template behind
// getChannelVariableName. The named runs are 0 to 14 and 23 to 31.
enum ChannelVariable : uint64_t
{
    CHANNEL_NAME = 0,
    CHANNEL_TOPIC = 1,
    CHANNEL_DESCRIPTION = 2,
    CHANNEL_PASSWORD = 3,
    CHANNEL_CODEC = 4,
    CHANNEL_CODEC_QUALITY = 5,
    CHANNEL_MAXCLIENTS = 6,
    CHANNEL_MAXFAMILYCLIENTS = 7,
    CHANNEL_ORDER = 8,
    CHANNEL_FLAG_PERMANENT = 9,
    CHANNEL_FLAG_SEMI_PERMANENT = 10,
    CHANNEL_FLAG_DEFAULT = 11,
    CHANNEL_FLAG_PASSWORD = 12,
    CHANNEL_CODEC_LATENCY_FACTOR = 13,
    CHANNEL_CODEC_IS_UNENCRYPTED = 14,
    CHANNEL_FLAG_MAXCLIENTS_UNLIMITED = 23,
    CHANNEL_FLAG_MAXFAMILYCLIENTS_UNLIMITED = 24,
    CHANNEL_FLAG_MAXFAMILYCLIENTS_INHERITED = 25,
    CHANNEL_FLAG_ARE_SUBSCRIBED = 26,
    CHANNEL_FILEPATH = 27,
    CHANNEL_NEEDED_TALK_POWER = 28,
    CHANNEL_FORCED_SILENCE = 29,
    CHANNEL_NAME_PHONETIC = 30,
    CHANNEL_ICON_ID = 31,
};

// Slot indexes of a set from registerClientVariables, named from 0 to 18 and 28 to 59.
// VariableDefinitions keeps no set of this kind, so it cannot be asked for these names.
enum ClientVariable : uint64_t
{
    CLIENT_UNIQUE_IDENTIFIER = 0,
    CLIENT_NICKNAME = 1,
    CLIENT_VERSION = 2,
    CLIENT_PLATFORM = 3,
    CLIENT_FLAG_TALKING = 4,
    CLIENT_INPUT_MUTED = 5,
    CLIENT_OUTPUT_MUTED = 6,
    CLIENT_OUTPUTONLY_MUTED = 7,
    CLIENT_INPUT_HARDWARE = 8,
    CLIENT_OUTPUT_HARDWARE = 9,
    CLIENT_INPUT_DEACTIVATED = 10,
    CLIENT_IDLE_TIME = 11,
    CLIENT_DEFAULT_CHANNEL = 12,
    CLIENT_DEFAULT_CHANNEL_PASSWORD = 13,
    CLIENT_SERVER_PASSWORD = 14,
    CLIENT_META_DATA = 15,
    CLIENT_IS_MUTED = 16,
    CLIENT_IS_RECORDING = 17,
    CLIENT_VOLUME_MODIFICATOR = 18,
    CLIENT_KEY_OFFSET = 28,
    CLIENT_LAST_VAR_REQUEST = 29,
    CLIENT_LOGIN_NAME = 30,
    CLIENT_LOGIN_PASSWORD = 31,
    CLIENT_DATABASE_ID = 32,
    CLIENT_CHANNEL_GROUP_ID = 33,
    CLIENT_SERVERGROUPS = 34,
    CLIENT_CREATED = 35,
    CLIENT_LASTCONNECTED = 36,
    CLIENT_TOTALCONNECTIONS = 37,
    CLIENT_AWAY = 38,
    CLIENT_AWAY_MESSAGE = 39,
    CLIENT_TYPE = 40,
    CLIENT_FLAG_AVATAR = 41,
    CLIENT_TALK_POWER = 42,
    CLIENT_TALK_REQUEST = 43,
    CLIENT_TALK_REQUEST_MSG = 44,
    CLIENT_DESCRIPTION = 45,
    CLIENT_IS_TALKER = 46,
    // Uploaded comes before downloaded here (47, 48 and 49, 50), while the virtual server has
    // downloaded first (51, 52 and 53, 54), so an offset carried from one set to the other swaps
    // the directions.
    CLIENT_MONTH_BYTES_UPLOADED = 47,
    CLIENT_MONTH_BYTES_DOWNLOADED = 48,
    CLIENT_TOTAL_BYTES_UPLOADED = 49,
    CLIENT_TOTAL_BYTES_DOWNLOADED = 50,
    CLIENT_IS_PRIORITY_SPEAKER = 51,
    CLIENT_UNREAD_MESSAGES = 52,
    CLIENT_NICKNAME_PHONETIC = 53,
    CLIENT_NEEDED_SERVERQUERY_VIEW_POWER = 54,
    CLIENT_DEFAULT_TOKEN = 55,
    CLIENT_ICON_ID = 56,
    CLIENT_IS_CHANNEL_COMMANDER = 57,
    CLIENT_COUNTRY = 58,
    CLIENT_CHANNEL_GROUP_INHERITED_CHANNEL_ID = 59,
};

enum ConnectionVariable : uint64_t
{
    CONNECTION_PING = 0,
    CONNECTION_PING_DEVIATION = 1,
    CONNECTION_CONNECTED_TIME = 2,
    CONNECTION_IDLE_TIME = 3,
    CONNECTION_CLIENT_IP = 4,
    CONNECTION_CLIENT_PORT = 5,
    CONNECTION_SERVER_IP = 6,
    CONNECTION_SERVER_PORT = 7,
    // From 8 to 51 the slots form eleven groups of four in the order speech, keepalive, control,
    // total, so a slot is its group's first index plus 0 to 3: control bytes sent are 12 + 2 = 14.
    // For packets, bytes and bandwidth the received slot is the sent one plus 8, so 14 pairs with
    // 22. An entry inserted inside this range would break both rules.
    CONNECTION_PACKETS_SENT_SPEECH = 8,
    CONNECTION_PACKETS_SENT_KEEPALIVE = 9,
    CONNECTION_PACKETS_SENT_CONTROL = 10,
    CONNECTION_PACKETS_SENT_TOTAL = 11,
    CONNECTION_BYTES_SENT_SPEECH = 12,
    CONNECTION_BYTES_SENT_KEEPALIVE = 13,
    CONNECTION_BYTES_SENT_CONTROL = 14,
    CONNECTION_BYTES_SENT_TOTAL = 15,
    CONNECTION_PACKETS_RECEIVED_SPEECH = 16,
    CONNECTION_PACKETS_RECEIVED_KEEPALIVE = 17,
    CONNECTION_PACKETS_RECEIVED_CONTROL = 18,
    CONNECTION_PACKETS_RECEIVED_TOTAL = 19,
    CONNECTION_BYTES_RECEIVED_SPEECH = 20,
    CONNECTION_BYTES_RECEIVED_KEEPALIVE = 21,
    CONNECTION_BYTES_RECEIVED_CONTROL = 22,
    CONNECTION_BYTES_RECEIVED_TOTAL = 23,
    CONNECTION_PACKETLOSS_SPEECH = 24,
    CONNECTION_PACKETLOSS_KEEPALIVE = 25,
    CONNECTION_PACKETLOSS_CONTROL = 26,
    CONNECTION_PACKETLOSS_TOTAL = 27,
    CONNECTION_SERVER2CLIENT_PACKETLOSS_SPEECH = 28,
    CONNECTION_SERVER2CLIENT_PACKETLOSS_KEEPALIVE = 29,
    CONNECTION_SERVER2CLIENT_PACKETLOSS_CONTROL = 30,
    CONNECTION_SERVER2CLIENT_PACKETLOSS_TOTAL = 31,
    CONNECTION_CLIENT2SERVER_PACKETLOSS_SPEECH = 32,
    CONNECTION_CLIENT2SERVER_PACKETLOSS_KEEPALIVE = 33,
    CONNECTION_CLIENT2SERVER_PACKETLOSS_CONTROL = 34,
    CONNECTION_CLIENT2SERVER_PACKETLOSS_TOTAL = 35,
    CONNECTION_BANDWIDTH_SENT_LAST_SECOND_SPEECH = 36,
    CONNECTION_BANDWIDTH_SENT_LAST_SECOND_KEEPALIVE = 37,
    CONNECTION_BANDWIDTH_SENT_LAST_SECOND_CONTROL = 38,
    CONNECTION_BANDWIDTH_SENT_LAST_SECOND_TOTAL = 39,
    CONNECTION_BANDWIDTH_SENT_LAST_MINUTE_SPEECH = 40,
    CONNECTION_BANDWIDTH_SENT_LAST_MINUTE_KEEPALIVE = 41,
    CONNECTION_BANDWIDTH_SENT_LAST_MINUTE_CONTROL = 42,
    CONNECTION_BANDWIDTH_SENT_LAST_MINUTE_TOTAL = 43,
    CONNECTION_BANDWIDTH_RECEIVED_LAST_SECOND_SPEECH = 44,
    CONNECTION_BANDWIDTH_RECEIVED_LAST_SECOND_KEEPALIVE = 45,
    CONNECTION_BANDWIDTH_RECEIVED_LAST_SECOND_CONTROL = 46,
    CONNECTION_BANDWIDTH_RECEIVED_LAST_SECOND_TOTAL = 47,
    CONNECTION_BANDWIDTH_RECEIVED_LAST_MINUTE_SPEECH = 48,
    CONNECTION_BANDWIDTH_RECEIVED_LAST_MINUTE_KEEPALIVE = 49,
    CONNECTION_BANDWIDTH_RECEIVED_LAST_MINUTE_CONTROL = 50,
    CONNECTION_BANDWIDTH_RECEIVED_LAST_MINUTE_TOTAL = 51,
    CONNECTION_FILETRANSFER_BANDWIDTH_SENT = 62,
    CONNECTION_FILETRANSFER_BANDWIDTH_RECEIVED = 63,
    // The directions change order here: bandwidth has sent before received (62, 63), the byte
    // totals received before sent (64, 65).
    CONNECTION_FILETRANSFER_BYTES_RECEIVED_TOTAL = 64,
    CONNECTION_FILETRANSFER_BYTES_SENT_TOTAL = 65,
};

// Builders: each sizes an empty set and registers every slot of its kind, all
// unset and at their defaults (creation times are taken now).
void registerInstanceVariables(Variables& v); // index 0 stays an empty slot
void registerVirtualServerVariables(Variables& v);
void registerChannelVariables(Variables& v);
void registerClientVariables(Variables& v);
void registerConnectionVariables(Variables& v);

// The process-wide definition tables: the instance's settings, the channel and
// connection templates (for wire names) and the statistics connection. Built
// by the first instance() (the library start-up), read-only afterwards.
class VariableDefinitions
{
public:
    // The transport makes the statistics connection (endpoint 0, socket id 0,
    // address 0.0.0.0:0); it installs its factory before the first instance().
    using StatisticsConnectionFactory = std::function<std::shared_ptr<Connection>()>;
    // Only stores the factory, which the constructor calls. It survives destroyInstance(), so a
    // later instance() calls it again for a new connection.
    static void setStatisticsConnectionFactory(StatisticsConnectionFactory factory);

    // The reference, and any table reference got through it, ends with destroyInstance(); a call
    // after that builds new tables at their defaults, without the settings written during setup.
    static VariableDefinitions& instance();
    static void destroyInstance();

    // Null while no transport has installed its factory.
    [[nodiscard]] Connection* getStatisticsConnection() const { return m_statisticsConnection.get(); }
    [[nodiscard]] int32_t getInstanceVariableAsInt(uint64_t index) const;
    [[nodiscard]] std::string getChannelVariableName(uint64_t index) const;
    [[nodiscard]] std::string getConnectionVariableName(uint64_t index) const;
    [[nodiscard]] const Variables& getInstanceVariables() const { return m_instanceVariables; }
    // For the start-up's configuration (and tests), before any virtual server exists: the servers
    // read the table without a lock and take their settings from it as they are made.
    [[nodiscard]] Variables& getInstanceVariablesForSetup() { return m_instanceVariables; }

private:
    // Private, so instance() is the sole maker; it uses new because std::make_unique could not
    // reach this constructor.
    VariableDefinitions();

    // Shared, so another holder keeps the connection alive after destroyInstance(); the plain
    // pointer from getStatisticsConnection() does not.
    std::shared_ptr<Connection> m_statisticsConnection;
    // Kept for its names: the class reads this and the connection template through getName and
    // hands neither out for writing, unlike the instance variables.
    Variables m_channelTemplate;
    Variables m_connectionTemplate;
    Variables m_instanceVariables;

    static std::unique_ptr<VariableDefinitions> s_instance;
    static StatisticsConnectionFactory s_statisticsConnectionFactory;
};

} // namespace xqj
