/*
 * The C interface of libxqjserver_win64.so, the voice-chat server library. A host includes this
 * header and nothing else of the library. It compiles as C11 and as C++.
 *
 * Rules for a host:
 * - Every function returns an error code (0 is success; the XQJSERVER_ERROR_ constants below) and
 *   delivers results through out pointers. xqjserver_getGlobalErrorMessage turns a code into text.
 * - Texts and id arrays that the library returns are allocated by the library; release each one
 *   with xqjserver_freeMemory, never with the host's own allocator. Id arrays end with a 0 entry.
 * - Texts and arrays the host passes in are read during the call only.
 * - The callback record is copied during xqjserver_initServerLib; the host may free or reuse it
 *   once the call has returned.
 * - Callbacks arrive on library threads, several at once: each callback must be safe for
 *   concurrent calls. Texts handed to a callback are valid only during that call.
 * - A log entry at LogLevel_CRITICAL ends the host's process (exit code 1) once every log sink
 *   has received it.
 * - xqjserver_initServerLib and xqjserver_destroyServerLib must not overlap each other or any
 *   other function of this library.
 * - Never stop a virtual server or the library from inside a callback: the stop waits for the
 *   lock or the thread that the callback runs under, and would wait for ever. A server stop on a
 *   library thread is refused with XQJSERVER_ERROR_currently_not_possible.
 * - Loading the library starts nothing; a host that ends its process without
 *   xqjserver_destroyServerLib is stopped cleanly at exit, without further callbacks to the
 *   host's logging function.
 */
#ifndef XQJSERVER_API_H
#define XQJSERVER_API_H

#include <stdint.h>

/* Each function below has C linkage and leaves the shared object. */
#if defined(__GNUC__)
#define XQJSERVER_VISIBLE __attribute__((visibility("default")))
#else
#define XQJSERVER_VISIBLE
#endif
#ifdef __cplusplus
#define XQJSERVER_EXPORT extern "C" XQJSERVER_VISIBLE
#else
#define XQJSERVER_EXPORT XQJSERVER_VISIBLE
#endif

/* Log levels: of the host's logging callback and of xqjserver_setLogVerbosity. An entry whose
 * level is above the verbosity is dropped. Printed as "CRITICAL" ... "DEVELOP". */
enum TLogLevel
{
    LogLevel_CRITICAL = 0,
    LogLevel_ERROR = 1,
    LogLevel_WARNING = 2,
    LogLevel_DEBUG = 3,
    LogLevel_INFO = 4,
    LogLevel_DEVEL = 5
};

/* Bits of xqjserver_initServerLib's usedLogTypes, OR-ed. */
enum XqjLogType
{
    LogType_NONE = 0,
    /* One file per log id in the log folder ("logs" when the folder argument is null). */
    LogType_FILE = 1,
    /* Lines on standard output, CRITICAL lines on standard error. */
    LogType_CONSOLE = 2,
    /* The host's onUserLoggingMessageEvent. */
    LogType_USERLOGGING = 4
};

/* Error codes: the high byte is a group, the low byte an entry within it. */
enum XqjErrorCode
{
    XQJSERVER_ERROR_ok = 0x0000,
    XQJSERVER_ERROR_undefined = 0x0001,
    XQJSERVER_ERROR_not_implemented = 0x0002,
    XQJSERVER_ERROR_ok_answer_on_request = 0x0003,
    XQJSERVER_ERROR_ok_no_answer = 0x0004,
    XQJSERVER_ERROR_command_not_found = 0x0100,
    XQJSERVER_ERROR_client_invalid_id = 0x0200,
    XQJSERVER_ERROR_client_nickname_inuse = 0x0201,
    XQJSERVER_ERROR_client_protocol_limit_reached = 0x0203,
    XQJSERVER_ERROR_client_invalid_type = 0x0204,
    XQJSERVER_ERROR_client_already_subscribed = 0x0205,
    XQJSERVER_ERROR_client_could_not_validate_identity = 0x0207,
    XQJSERVER_ERROR_client_version_outdated = 0x020a,
    XQJSERVER_ERROR_channel_invalid_id = 0x0300,
    XQJSERVER_ERROR_channel_protocol_limit_reached = 0x0301,
    XQJSERVER_ERROR_channel_already_in = 0x0302,
    XQJSERVER_ERROR_channel_name_inuse = 0x0303,
    XQJSERVER_ERROR_channel_not_empty = 0x0304,
    XQJSERVER_ERROR_channel_can_not_delete_default = 0x0305,
    XQJSERVER_ERROR_channel_default_require_permanent = 0x0306,
    XQJSERVER_ERROR_channel_invalid_flags = 0x0307,
    XQJSERVER_ERROR_channel_parent_not_permanent = 0x0308,
    XQJSERVER_ERROR_channel_maxclients_reached = 0x0309,
    XQJSERVER_ERROR_channel_maxfamily_reached = 0x030a,
    XQJSERVER_ERROR_channel_invalid_order = 0x030b,
    XQJSERVER_ERROR_channel_invalid_password = 0x030d,
    XQJSERVER_ERROR_server_invalid_id = 0x0400,
    XQJSERVER_ERROR_server_maxclients_reached = 0x0403,
    XQJSERVER_ERROR_server_invalid_password = 0x0404,
    XQJSERVER_ERROR_server_is_not_running = 0x0409,
    XQJSERVER_ERROR_parameter_invalid_count = 0x0601,
    XQJSERVER_ERROR_parameter_invalid = 0x0602,
    XQJSERVER_ERROR_parameter_not_found = 0x0603,
    XQJSERVER_ERROR_parameter_convert = 0x0604,
    XQJSERVER_ERROR_parameter_invalid_size = 0x0605,
    XQJSERVER_ERROR_vs_critical = 0x0700,
    XQJSERVER_ERROR_connection_lost = 0x0701,
    XQJSERVER_ERROR_currently_not_possible = 0x0704,
    XQJSERVER_ERROR_failed_connection_initialisation = 0x0705,
    XQJSERVER_ERROR_serverlibrary_not_initialised = 0x070a,
    XQJSERVER_ERROR_whisper_too_many_targets = 0x070b,
    XQJSERVER_ERROR_whisper_no_targets = 0x070c,
    XQJSERVER_ERROR_file_already_exists = 0x0802,
    XQJSERVER_ERROR_file_io_error = 0x0804,
    XQJSERVER_ERROR_file_invalid_path = 0x0806,
    XQJSERVER_ERROR_permissions_client_insufficient = 0x0a08
};

/* Callbacks, one type per slot of ServerLibFunctions. Server and channel ids are 64-bit, client
 * ids 16-bit; 0 names none. */

/* voiceData: 16-bit PCM samples; voiceDataSize: their size in bytes; frequency: samples per
 * second. Only a host that sets this slot makes the library decode voice: then every talking
 * client's voice, and separately its whispers, arrive as 20 ms periods (8000, 16000, 32000 or
 * 48000 Hz mono) on the library's voice thread, with the client's id. Such a host gets start and
 * stop talking events from two sources: from the routing of each virtual server, as every host
 * does, and from the voice output, once per stream of decoded voice (its start with the first
 * packet, its stop once the stream has played out). A client that talks and whispers at once
 * has two streams and so two starts and two stops from the voice output. Codec-3 (CELT) voice is
 * decoded as Opus's CELT layer, as xqjserver_celt.h says. */
typedef void (*TonVoiceDataEvent)(uint64_t serverID, uint16_t clientID, const int16_t* voiceData,
                                  uint32_t voiceDataSize, uint32_t frequency);
typedef void (*TonClientStartTalkingEvent)(uint64_t serverID, uint16_t clientID);
typedef void (*TonClientStopTalkingEvent)(uint64_t serverID, uint16_t clientID);
/* The host stores a non-zero error code in *removeClientError to refuse the client. */
typedef void (*TonClientConnected)(uint64_t serverID, uint16_t clientID, uint64_t channelID,
                                   uint32_t* removeClientError);
typedef void (*TonClientDisconnected)(uint64_t serverID, uint16_t clientID, uint64_t channelID);
typedef void (*TonClientMoved)(uint64_t serverID, uint16_t clientID, uint64_t oldChannelID,
                               uint64_t newChannelID);
typedef void (*TonChannelCreated)(uint64_t serverID, uint16_t invokerClientID, uint64_t channelID);
typedef void (*TonChannelEdited)(uint64_t serverID, uint16_t invokerClientID, uint64_t channelID);
/* Called once per deleted channel, subchannels included. */
typedef void (*TonChannelDeleted)(uint64_t serverID, uint16_t invokerClientID, uint64_t channelID);
typedef void (*TonServerTextMessageEvent)(uint64_t serverID, uint16_t invokerClientID,
                                          const char* textMessage);
typedef void (*TonChannelTextMessageEvent)(uint64_t serverID, uint16_t invokerClientID,
                                           uint64_t targetChannelID, const char* textMessage);
/* One log entry: the message, its level (a TLogLevel), the module's log channel, the log id (a
 * virtual server id or 0), the UTC time as "YYYY-MM-DD HH:MM:SS.ffffff" and the complete line. */
typedef void (*TonUserLoggingMessageEvent)(const char* logmessage, int32_t logLevel, const char* logChannel,
                                           uint64_t logID, const char* logTime,
                                           const char* completeLogString);
/* Every outgoing datagram, on the sending thread (several threads may send at once). The hook
 * may change the bytes in place or store another data pointer and size; the library sends what
 * the hook leaves before it calls the hook again on that thread, and a null pointer drops the
 * datagram. The library never frees a pointer that the hook stored: that memory stays the
 * host's (a buffer of the host's per thread will do). */
typedef void (*TonCustomPacketEncryptEvent)(char** dataToSend, uint32_t* sizeOfData);
/* Every incoming datagram, on a UDP worker thread (several at once). As above, except that the
 * library copies what the hook leaves, and that a null pointer, a size of 0 or one above 1024
 * bytes drops the datagram. */
typedef void (*TonCustomPacketDecryptEvent)(char** dataReceived, uint32_t* dataReceivedSize);

/* The host's callbacks; a null slot means the host does not want that event. Fifteen
 * pointer-sized slots in this order. */
struct ServerLibFunctions
{
    TonVoiceDataEvent onVoiceDataEvent;
    TonClientStartTalkingEvent onClientStartTalkingEvent;
    TonClientStopTalkingEvent onClientStopTalkingEvent;
    TonClientConnected onClientConnected;
    TonClientDisconnected onClientDisconnected;
    TonClientMoved onClientMoved;
    TonChannelCreated onChannelCreated;
    TonChannelEdited onChannelEdited;
    TonChannelDeleted onChannelDeleted;
    TonServerTextMessageEvent onServerTextMessageEvent;
    TonChannelTextMessageEvent onChannelTextMessageEvent;
    TonUserLoggingMessageEvent onUserLoggingMessageEvent;
    /* Never called; leave it null. */
    void* reserved;
    TonCustomPacketEncryptEvent onCustomPacketEncryptEvent;
    TonCustomPacketDecryptEvent onCustomPacketDecryptEvent;
};
typedef struct ServerLibFunctions ServerLibFunctions;

#ifdef __cplusplus
static_assert(sizeof(ServerLibFunctions) == 15 * sizeof(void*),
              "ServerLibFunctions has 15 pointer-sized slots");
#else
_Static_assert(sizeof(ServerLibFunctions) == 15 * sizeof(void*),
               "ServerLibFunctions has 15 pointer-sized slots");
#endif

/* --- The library as a whole. These work before a start and after a stop, except the first two. */

/* Starts the library: copies the callback record (required), makes the log sinks of
 * usedLogTypes, writes the start-up banner to standard output and starts the server machinery.
 * logFileFolder is the folder for LogType_FILE, made when missing; null means "logs".
 * Resets the log verbosity to LogLevel_DEVEL. Returns 1 when the library is already started,
 * XQJSERVER_ERROR_parameter_invalid for a null record, otherwise the error of a failed start. */
XQJSERVER_EXPORT uint32_t xqjserver_initServerLib(const struct ServerLibFunctions* functionPointers,
                                                  int32_t usedLogTypes, const char* logFileFolder);
/* Stops every virtual server and the library. Always 0, also when the library is not started.
 * The library can be started again afterwards. */
XQJSERVER_EXPORT uint32_t xqjserver_destroyServerLib(void);
/* The version text, e.g. "1.0.0 [Build: 1797100000] x64"; free it with xqjserver_freeMemory. */
XQJSERVER_EXPORT uint32_t xqjserver_getServerLibVersion(char** result);
/* The build number: the decimal number right before "]" in the version text. */
XQJSERVER_EXPORT uint32_t xqjserver_getServerLibVersionNumber(uint64_t* result);
/* The message of an error code, "unknown error code" for a code the library does not know; free
 * it with xqjserver_freeMemory. */
XQJSERVER_EXPORT uint32_t xqjserver_getGlobalErrorMessage(uint32_t errorCode, char** error);
/* Releases a text or id array that the library returned; null is allowed. */
XQJSERVER_EXPORT uint32_t xqjserver_freeMemory(void* pointer);
/* Drops every later log entry whose level is above logVerbosity (a TLogLevel), for every sink.
 * A start resets it to LogLevel_DEVEL. */
XQJSERVER_EXPORT uint32_t xqjserver_setLogVerbosity(int32_t logVerbosity);

/* --- Virtual servers, their clients and their channels. Each answers
 * XQJSERVER_ERROR_serverlibrary_not_initialised while the library is not started. Property
 * arguments are indexes of the library's client, channel, virtual server and connection
 * property tables. Client ids travel in 32-bit arguments and hold 16-bit ids. */

XQJSERVER_EXPORT uint32_t xqjserver_getClientVariableAsInt(uint64_t serverID, uint32_t clientID,
                                                           int32_t property, int32_t* result);
XQJSERVER_EXPORT uint32_t xqjserver_getClientVariableAsString(uint64_t serverID, uint32_t clientID,
                                                              int32_t property, char** result);
/* Staged until xqjserver_flushClientVariable; one client at a time per server. */
XQJSERVER_EXPORT uint32_t xqjserver_setClientVariableAsInt(uint64_t serverID, uint32_t clientID,
                                                           int32_t property, int32_t value);
XQJSERVER_EXPORT uint32_t xqjserver_setClientVariableAsString(uint64_t serverID, uint32_t clientID,
                                                              int32_t property, const char* value);
XQJSERVER_EXPORT uint32_t xqjserver_flushClientVariable(uint64_t serverID, uint32_t clientID);
/* Lists end with 0 (at most 255 ids each); null clears that list. */
XQJSERVER_EXPORT uint32_t xqjserver_setClientWhisperList(uint64_t serverID, uint32_t clientID,
                                                         const uint64_t* channelID,
                                                         const uint16_t* clientIDArray);
XQJSERVER_EXPORT uint32_t xqjserver_getClientList(uint64_t serverID, uint16_t** result);
XQJSERVER_EXPORT uint32_t xqjserver_getChannelOfClient(uint64_t serverID, uint32_t clientID,
                                                       uint64_t* result);
/* clientIDArray ends with 0. */
XQJSERVER_EXPORT uint32_t xqjserver_clientMove(uint64_t serverID, uint64_t newChannelID,
                                               const uint16_t* clientIDArray);

XQJSERVER_EXPORT uint32_t xqjserver_getChannelVariableAsInt(uint64_t serverID, uint64_t channelID,
                                                            int32_t property, int32_t* result);
XQJSERVER_EXPORT uint32_t xqjserver_getChannelVariableAsString(uint64_t serverID, uint64_t channelID,
                                                               int32_t property, char** result);
/* Channel 0 stages the channel that the next xqjserver_flushChannelCreation makes; one channel
 * at a time per server. */
XQJSERVER_EXPORT uint32_t xqjserver_setChannelVariableAsInt(uint64_t serverID, uint64_t channelID,
                                                            int32_t property, int32_t value);
XQJSERVER_EXPORT uint32_t xqjserver_setChannelVariableAsString(uint64_t serverID, uint64_t channelID,
                                                               int32_t property, const char* value);
XQJSERVER_EXPORT uint32_t xqjserver_flushChannelVariable(uint64_t serverID, uint64_t channelID);
XQJSERVER_EXPORT uint32_t xqjserver_flushChannelCreation(uint64_t serverID, uint64_t channelParentID,
                                                         uint64_t* result);
XQJSERVER_EXPORT uint32_t xqjserver_getChannelList(uint64_t serverID, uint64_t** result);
XQJSERVER_EXPORT uint32_t xqjserver_getChannelClientList(uint64_t serverID, uint64_t channelID,
                                                         uint16_t** result);
/* 0 for a top-level channel. */
XQJSERVER_EXPORT uint32_t xqjserver_getParentChannelOfChannel(uint64_t serverID, uint64_t channelID,
                                                              uint64_t* result);
/* force != 0 deletes a channel that still has clients. */
XQJSERVER_EXPORT uint32_t xqjserver_channelDelete(uint64_t serverID, uint64_t channelID, int32_t force);
XQJSERVER_EXPORT uint32_t xqjserver_channelMove(uint64_t serverID, uint64_t channelID,
                                                uint64_t newChannelParentID, uint64_t newOrder);

XQJSERVER_EXPORT uint32_t xqjserver_getVirtualServerVariableAsInt(uint64_t serverID, int32_t property,
                                                                  int32_t* result);
XQJSERVER_EXPORT uint32_t xqjserver_getVirtualServerVariableAsString(uint64_t serverID, int32_t property,
                                                                     char** result);
/* Staged until xqjserver_flushVirtualServerVariable. */
XQJSERVER_EXPORT uint32_t xqjserver_setVirtualServerVariableAsInt(uint64_t serverID, int32_t property,
                                                                  int32_t value);
XQJSERVER_EXPORT uint32_t xqjserver_setVirtualServerVariableAsString(uint64_t serverID, int32_t property,
                                                                     const char* value);
XQJSERVER_EXPORT uint32_t xqjserver_flushVirtualServerVariable(uint64_t serverID);
/* Traffic totals of the server: packets and bytes sent and received, bandwidth of the last
 * second and minute (connection property indexes 11, 15, 19, 23, 39, 43, 47, 51). */
XQJSERVER_EXPORT uint32_t xqjserver_getVirtualServerConnectionVariableAsUInt64(uint64_t serverID,
                                                                               int32_t property,
                                                                               uint64_t* result);
XQJSERVER_EXPORT uint32_t xqjserver_getVirtualServerConnectionVariableAsDouble(uint64_t serverID,
                                                                               int32_t property,
                                                                               double* result);

/* The ids of the running virtual servers. */
XQJSERVER_EXPORT uint32_t xqjserver_getVirtualServerList(uint64_t** result);
/* Returns once the server has ended. */
XQJSERVER_EXPORT uint32_t xqjserver_stopVirtualServer(uint64_t serverID);
/* keyPair null or empty makes a new key pair, which xqjserver_getVirtualServerKeyPair returns;
 * maxClients 0 keeps the default. *result is the new server's id. */
XQJSERVER_EXPORT uint32_t xqjserver_createVirtualServer(uint32_t serverPort, const char* serverIp,
                                                        const char* serverName, const char* serverKeyPair,
                                                        uint32_t serverMaxClients, uint64_t* result);
XQJSERVER_EXPORT uint32_t xqjserver_getVirtualServerKeyPair(uint64_t serverID, char** result);

#endif /* XQJSERVER_API_H */
