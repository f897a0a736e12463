/*
 * Translates between the text of the configuration file and typed settings structs, and rewrites
 * older key layouts into the current one. The Read functions only know the current keys, so the
 * Convert functions have to run on a file first; otherwise values kept under older keys are passed
 * over for defaults. Each conversion uses the presence or value of certain keys to decide whether
 * work is left, so a repeated run changes nothing. Nothing is cached here: state lives in the
 * TIniFile passed in, or in a batch that the caller applies.
 */
#include "zuvserver/server/ZUVServerConfig.h"

#include "zuvserver/platform/Paths.h"

#include <algorithm>
#include <cctype>

namespace zuv {

namespace {

// Out-of-range values are replaced, not clamped: 0 and 65536 both give defaultValue, while 1 and
// 65535 are kept.
int PortOrDefault(int value, int defaultValue) { return (value < 1 || value > 65535) ? defaultValue : value; }

// The first maxChars characters of UTF-8 text; a character is never cut in two.
std::string FirstCharacters(const std::string& text, size_t maxChars)
{
    // Counts the bytes that start a character. The cut is made on meeting the start of character
    // maxChars + 1, so the last kept character still has all its bytes. With maxChars 2, "aéb" (4
    // bytes) is cut at index 3, keeping "a" and both bytes of "é".
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue; // continuation byte
        if (chars == maxChars)
            return text.substr(0, i);
        ++chars;
    }
    return text;
}

// A missing key and a value of blanks both come back as empty text, so callers need only one test
// for "not set".
std::string ReadTrimmed(const TIniFile& ini, const std::string& section, const char* key)
{
    return TrimText(ini.ReadString(section, key, ""));
}

// "ACServer<n>" (any case) with 1 <= n <= count, n written without leading zeros.
bool IsACServerSection(const std::string& name, int count)
{
    static const std::string prefix = "acserver";
    // At least one character must follow the prefix, which makes digits[0] below valid. At most
    // ten may follow, which keeps std::stoll far from overflow whatever the file contains.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 10)
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i])
            return false;
    const std::string digits = name.substr(prefix.size());
    if (digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // With count 3, "ACServer3" matches and "ACServer10" does not.
    return std::stoll(digits) <= count;
}

} // namespace

std::string ServerSectionName(int n) { return "Server" + std::to_string(n); }

std::string ResolveConfigFolder(const std::string& confOption)
{
    if (!TrimText(confOption).empty())
        return NormalizePath(confOption);
    // The folder is joined by plain concatenation, so GetProgramDataDir has to supply the
    // separator at its end.
    return NormalizePath(GetProgramDataDir() + "Brimwell/ZUV/Server");
}

std::string ResolveLogFolder(const std::string& logOption, const TIniFile& ini, const std::string& confFolder)
{
    if (!TrimText(logOption).empty())
        return NormalizePath(logOption);
    const std::string logPath = ReadTrimmed(ini, SectionZUVServer, "LogPath");
    if (!logPath.empty())
        return NormalizePath(logPath);
    // logOption is known to be blank by now, so passing "" leads straight to the "log" folder
    // under confFolder.
    return DefaultLogFolder("", confFolder);
}

std::string DefaultLogFolder(const std::string& logOption, const std::string& confFolder)
{
    if (!TrimText(logOption).empty())
        return NormalizePath(logOption);
    return NormalizePath(JoinPath(confFolder, "log"));
}

int ReadLogLevel(const TIniFile& ini)
{
    const int level = ini.ReadInteger(SectionZUVServer, "LogLevel", DefaultLogLevel);
    // A level outside 0 to 3 falls back to the default instead of the nearest limit: 7 gives 1,
    // not 3.
    return (level < 0 || level > 3) ? DefaultLogLevel : level;
}

int ReadPingPort(const TIniFile& ini)
{
    return PortOrDefault(ini.ReadInteger(SectionZUVServer, "PingPort", DefaultPingPort), DefaultPingPort);
}

int ReadAdminPort(const TIniFile& ini)
{
    return PortOrDefault(ini.ReadInteger(SectionZUVServer, "AdminPort", DefaultAdminPort), DefaultAdminPort);
}

std::string ReadLocalAddress(const TIniFile& ini) { return ReadTrimmed(ini, SectionZUVServer, "LocalAddress"); }

TRelayTuning ReadRelayTuning(const TIniFile& ini)
{
    // The struct's own initial values serve as the fallbacks, so the defaults are kept in one
    // place. No range is checked here.
    TRelayTuning t;
    t.SendThreads = ini.ReadInteger(SectionZUVServer, "RelaySendThreads", t.SendThreads);
    t.ReceiveBatch = ini.ReadInteger(SectionZUVServer, "RelayReceiveBatch", t.ReceiveBatch);
    t.ReceiveSpinMicroseconds =
        ini.ReadInteger(SectionZUVServer, "RelayReceiveSpinMicroseconds", t.ReceiveSpinMicroseconds);
    t.ReceiveGatherMicroseconds =
        ini.ReadInteger(SectionZUVServer, "RelayReceiveGatherMicroseconds", t.ReceiveGatherMicroseconds);
    t.ReceiveBufferKiB = ini.ReadInteger(SectionZUVServer, "RelayReceiveBufferKiB", t.ReceiveBufferKiB);
    t.SendBufferKiB = ini.ReadInteger(SectionZUVServer, "RelaySendBufferKiB", t.SendBufferKiB);
    t.MemberDatagramsPerSecond =
        ini.ReadInteger(SectionZUVServer, "RelayMemberDatagramsPerSecond", t.MemberDatagramsPerSecond);
    t.MemberBytesPerSecond =
        ini.ReadInteger(SectionZUVServer, "RelayMemberBytesPerSecond", t.MemberBytesPerSecond);
    t.MemberBurstMs = ini.ReadInteger(SectionZUVServer, "RelayMemberBurstMs", t.MemberBurstMs);
    return t;
}

bool ConvertPingPortLayout(TIniFile& ini)
{
    // PingPort's presence marks the newer layout, in which AdminPort really is the admin port and
    // must not be moved.
    if (ini.ValueExists(SectionZUVServer, "PingPort"))
        return false;
    // Run this before ConvertAdminPortLayout. With AdminPort=7000 and LocalAdminPort=7001, this
    // step gives PingPort=7000 and frees AdminPort, which the other then fills with 7001. In the
    // reverse order the other would see AdminPort occupied and leave LocalAdminPort where it is.
    const int port = ini.ReadInteger(SectionZUVServer, "AdminPort", DefaultPingPort);
    ini.DeleteKey(SectionZUVServer, "AdminPort");
    ini.WriteInteger(SectionZUVServer, "PingPort", port);
    return true;
}

bool ConvertAdminPortLayout(TIniFile& ini)
{
    if (ini.ValueExists(SectionZUVServer, "AdminPort"))
        return false;
    // With neither key in the file the default is written out, so this returns true then too. The
    // number is moved unchecked; ReadAdminPort applies the range.
    const int port = ini.ReadInteger(SectionZUVServer, "LocalAdminPort", DefaultAdminPort);
    ini.DeleteKey(SectionZUVServer, "LocalAdminPort");
    ini.WriteInteger(SectionZUVServer, "AdminPort", port);
    return true;
}

TLoginConfig ReadLoginConfig(const TIniFile& ini)
{
    TLoginConfig login;
    login.Username = ReadTrimmed(ini, SectionLogin, "Username");
    login.Password = ReadTrimmed(ini, SectionLogin, "Password");
    login.RestrictToIP = ini.ReadBool(SectionLogin, "RestrictToIP", false);
    login.AccessToken = ReadTrimmed(ini, SectionLogin, "AccessToken");
    return login;
}

bool ConvertAudioChatLayout(TIniFile& ini)
{
    // NumServers exists only in the older layout and is deleted below, so the conversion happens
    // once.
    if (!ini.ValueExists(SectionAudioChat, "NumServers"))
        return false;
    const int count = std::max(0, ini.ReadInteger(SectionAudioChat, "NumServers", 0));
    ini.WriteBool(SectionAudioChat, "Enabled", count > 0);
    ini.DeleteKey(SectionAudioChat, "NumServers");
    if (count > 0)
    {
        // Only the first voice server's port and key pair are carried over. They must be copied
        // before the loop below, which erases ACServer1 along with the others. With a count of 0
        // this block is skipped and such sections stay in the file.
        int port = ini.ReadInteger("ACServer1", "Port", DefaultAudioChatPort);
        if (port < 1)
            port = DefaultAudioChatPort;
        ini.WriteInteger(SectionAudioChat, "Port", port);
        ini.WriteSecret(SectionAudioChat, "KeyPair", ini.ReadString("ACServer1", "KeyPair", ""));
        // The count comes from the file and may be huge: erase the sections that exist.
        for (const std::string& name : ini.ReadSections())
            if (IsACServerSection(name, count))
                ini.EraseSection(name);
    }
    return true;
}

TAudioChatConfig ReadAudioChatConfig(const TIniFile& ini)
{
    TAudioChatConfig ac;
    ac.Enabled = ini.ReadBool(SectionAudioChat, "Enabled", true);
    ac.Port = ini.ReadInteger(SectionAudioChat, "Port", DefaultAudioChatPort);
    if (ac.Port < 1)
        ac.Port = DefaultAudioChatPort;
    // KeyPair is taken exactly as read, without the trimming other texts get.
    ac.KeyPair = ini.ReadString(SectionAudioChat, "KeyPair", "");
    return ac;
}

bool ConvertServerSection(TIniFile& ini, const std::string& section)
{
    bool changed = false;
    if (ini.ReadInteger(section, "RelayPort", 0) == 0)
    {
        // An existing RelayPort=0 without older keys is left alone, so the section isn't rewritten
        // and reported as changed on each run. A missing RelayPort is written even if the result
        // is 0.
        const bool oldKeys = ini.ValueExists(section, "GamePort") || ini.ValueExists(section, "UDPPort");
        if (oldKeys || !ini.ValueExists(section, "RelayPort"))
        {
            // GamePort wins over UDPPort unless it is 0: GamePort=0 with UDPPort=6000 gives
            // RelayPort=6000. Both must be read before they are deleted.
            int port = ini.ReadInteger(section, "GamePort", 0);
            if (port == 0)
                port = ini.ReadInteger(section, "UDPPort", 0);
            ini.DeleteKey(section, "GamePort");
            ini.DeleteKey(section, "UDPPort");
            ini.WriteInteger(section, "RelayPort", port);
            changed = true;
        }
    }
    if (ini.ValueExists(section, "ACServer"))
    {
        // The older value was a number, of which only the sign matters now: 3 turns AudioChat on,
        // 0 or a negative number turns it off.
        const int acServer = std::max(0, ini.ReadInteger(section, "ACServer", 1));
        ini.WriteBool(section, "AudioChat", acServer > 0);
        ini.DeleteKey(section, "ACServer");
        changed = true;
    }
    if (TrimText(ini.ReadString(section, "RelayType", "")).empty())
    {
        ini.WriteString(section, "RelayType", RelayTypeText(1));
        changed = true;
    }
    return changed;
}

TServerConfig ReadServerConfig(const TIniFile& ini, const std::string& section)
{
    // Numbers are passed on unchecked, ports and codec limits included. The fallbacks repeat the
    // initial values of TServerConfig, so change both together.
    TServerConfig c;
    c.ID = ReadTrimmed(ini, section, "ID");
    c.RelayType = ReadTrimmed(ini, section, "RelayType");
    c.Name = ReadTrimmed(ini, section, "Name");
    c.Host = ReadTrimmed(ini, section, "Host");
    c.TCPPort = ini.ReadInteger(section, "TCPPort", 0);
    c.RelayPort = ini.ReadInteger(section, "RelayPort", 0);
    c.MaxConnections = ini.ReadInteger(section, "MaxConnections", 0);
    c.Password = ReadTrimmed(ini, section, "Password");
    c.HidePings = ini.ReadBool(section, "HidePings", true);
    c.AudioChat = ini.ReadBool(section, "AudioChat", true);
    c.MaxCodec = ini.ReadInteger(section, "MaxCodec", 2);
    c.MaxCodecQuality = ini.ReadInteger(section, "MaxCodecQuality", 7);
    c.NoPlayerRooms = ini.ReadBool(section, "NoPlayerRooms", true);
    c.FriendPrivateAccess = ini.ReadBool(section, "FriendPrivateAccess", false);
    c.FriendRooms = ini.ReadBool(section, "FriendRooms", false);
    // Trimming comes first so that leading blanks don't use up the limit, which counts characters:
    // 300 two-byte characters keep all 600 bytes.
    c.WelcomeMessage = FirstCharacters(ReadTrimmed(ini, section, "WelcomeMessage"), MaxWelcomeMessageLength);
    return c;
}

std::string RelayTypeText(int relayType) { return relayType == 1 ? "ipx" : ""; }

void WriteServerConfig(TIniFile::TBatch& batch, const std::string& section, const TServerConfig& c, bool withID)
{
    // Without withID no ID is queued, so this call does not touch the one in the section.
    if (withID)
        batch.WriteString(section, "ID", c.ID);
    batch.WriteString(section, "Name", c.Name);
    batch.WriteString(section, "Host", c.Host);
    batch.WriteInteger(section, "TCPPort", c.TCPPort);
    batch.WriteInteger(section, "RelayPort", c.RelayPort);
    batch.WriteString(section, "RelayType", c.RelayType);
    batch.WriteInteger(section, "MaxConnections", c.MaxConnections);
    batch.WriteString(section, "Password", c.Password);
    batch.WriteBool(section, "HidePings", c.HidePings);
    batch.WriteBool(section, "NoPlayerRooms", c.NoPlayerRooms);
    batch.WriteBool(section, "FriendPrivateAccess", c.FriendPrivateAccess);
    batch.WriteBool(section, "FriendRooms", c.FriendRooms);
    // Only trimmed here; the length limit is applied when the section is read.
    batch.WriteString(section, "WelcomeMessage", TrimText(c.WelcomeMessage));
    batch.WriteBool(section, "AudioChat", c.AudioChat);
    batch.WriteInteger(section, "MaxCodec", c.MaxCodec);
    batch.WriteInteger(section, "MaxCodecQuality", c.MaxCodecQuality);
}

bool WriteServerConfig(TIniFile& ini, const std::string& section, const TServerConfig& c, bool withID)
{
    // Collecting the keys in one batch is what lets them reach the file in a single write; the
    // result of Apply is the caller's only sign of failure.
    TIniFile::TBatch batch;
    WriteServerConfig(batch, section, c, withID);
    return ini.Apply(batch);
}

void CopySection(const TIniFile& ini, TIniFile::TBatch& batch, const std::string& from, const std::string& to)
{
    // Values come from the file, so changes to this section still waiting in the batch are not
    // copied.
    const auto values = ini.ReadSectionValues(from);
    // Queued ahead of the writes so that keys found only in the target don't survive: a Password
    // missing from the source is gone from the copy as well.
    batch.EraseSection(to);
    for (const auto& [key, value] : values)
        batch.WriteString(to, key, value);
}

} // namespace zuv
