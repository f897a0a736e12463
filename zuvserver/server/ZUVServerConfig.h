#pragma once

#include "zuvserver/platform/IniFile.h"
#include "zuvserver/server/ZUVServerSettings.h"

#include <cstdint>
#include <string>

namespace zuv {

// zuvserver.conf: its sections, keys, defaults and the conversions of older layouts.
// Everything here works on the file through TIniFile, so a read sees the file as it
// is now and every write is on disk when the call returns.

inline constexpr const char* ConfFileName = "zuvserver.conf";
inline constexpr const char* SectionZUVServer = "ZUVServer";
inline constexpr const char* SectionLogin = "Login";
inline constexpr const char* SectionAudioChat = "AudioChat";

inline constexpr int DefaultLogLevel = 1;
inline constexpr int DefaultPingPort = 9666;
inline constexpr int DefaultAdminPort = 9660;
inline constexpr int DefaultAudioChatPort = 9987;
inline constexpr size_t MaxWelcomeMessageLength = 300;

// "Server<n>".
[[nodiscard]] std::string ServerSectionName(int n);

// The configuration folder: confOption, else $PROGRAMDATA (or /var/lib) followed by
// "Brimwell/ZUV/Server"; normalised with a trailing "/".
[[nodiscard]] std::string ResolveConfigFolder(const std::string& confOption);
// The log folder: logOption, else [ZUVServer] LogPath, else the configuration
// folder's "log/"; normalised with a trailing "/". Nothing is created here.
[[nodiscard]] std::string ResolveLogFolder(const std::string& logOption, const TIniFile& ini,
                                           const std::string& confFolder);
// The folder an empty LogPath stands for: logOption, else the configuration folder's
// "log/"; normalised with a trailing "/".
[[nodiscard]] std::string DefaultLogFolder(const std::string& logOption, const std::string& confFolder);

// [ZUVServer] reads; values out of range count as the default.
[[nodiscard]] int ReadLogLevel(const TIniFile& ini);
[[nodiscard]] int ReadPingPort(const TIniFile& ini);
[[nodiscard]] int ReadAdminPort(const TIniFile& ini);
[[nodiscard]] std::string ReadLocalAddress(const TIniFile& ini);
// The relays' tuning: RelaySendThreads, RelayReceiveBatch, RelayReceiveSpinMicroseconds,
// RelayReceiveGatherMicroseconds, RelayReceiveBufferKiB, RelaySendBufferKiB,
// RelayMemberDatagramsPerSecond, RelayMemberBytesPerSecond and RelayMemberBurstMs; a
// missing key keeps its default (resolved when a relay is made).
[[nodiscard]] TRelayTuning ReadRelayTuning(const TIniFile& ini);

// Older layouts of [ZUVServer]. Each returns true when it changed the file.
// Without PingPort the ping port was kept in AdminPort: move it over.
bool ConvertPingPortLayout(TIniFile& ini);
// Without AdminPort the admin port was kept in LocalAdminPort: move it over.
bool ConvertAdminPortLayout(TIniFile& ini);

struct TLoginConfig
{
    std::string Username;
    std::string Password;
    bool RestrictToIP = false;
    std::string AccessToken;
};
[[nodiscard]] TLoginConfig ReadLoginConfig(const TIniFile& ini);

struct TAudioChatConfig
{
    bool Enabled = true;
    int Port = DefaultAudioChatPort; // below 1 counts as the default; no upper check here
    std::string KeyPair;
};
// The older layout kept one [ACServer<n>] section per voice server and a count in
// [AudioChat] NumServers: fold it into Enabled, Port and KeyPair. True when changed.
bool ConvertAudioChatLayout(TIniFile& ini);
[[nodiscard]] TAudioChatConfig ReadAudioChatConfig(const TIniFile& ini);

// One [Server<n>] section as the host loads it.
struct TServerConfig
{
    std::string ID;
    std::string RelayType; // the file's text; every value means relay type 1
    std::string Name;
    std::string Host;
    int TCPPort = 0;
    int RelayPort = 0;
    int MaxConnections = 0;
    std::string Password;
    bool HidePings = true;
    bool AudioChat = true;
    int MaxCodec = 2;
    int MaxCodecQuality = 7;
    bool NoPlayerRooms = true;
    bool FriendPrivateAccess = false;
    bool FriendRooms = false;
    std::string WelcomeMessage; // trimmed, at most 300 characters
};

// Older keys of a server section: RelayPort from GamePort or UDPPort, AudioChat from
// ACServer, and an empty RelayType written as "ipx". True when the file changed.
bool ConvertServerSection(TIniFile& ini, const std::string& section);
// The host's read with its defaults (see TServerConfig).
[[nodiscard]] TServerConfig ReadServerConfig(const TIniFile& ini, const std::string& section);

// "ipx" for relay type 1, empty text for any other.
[[nodiscard]] std::string RelayTypeText(int relayType);

// Every key of a server section in the file's order, ID only when withID.
void WriteServerConfig(TIniFile::TBatch& batch, const std::string& section, const TServerConfig& config,
                       bool withID);
// The same in one write: the section is saved whole or not at all.
bool WriteServerConfig(TIniFile& ini, const std::string& section, const TServerConfig& config, bool withID);

// Makes section to an exact copy of section from as the file is now (cleared first).
void CopySection(const TIniFile& ini, TIniFile::TBatch& batch, const std::string& from, const std::string& to);

} // namespace zuv
