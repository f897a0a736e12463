// zuvserver.conf as the host and the managers read, convert and rewrite it: the INI
// parser under everything, the older-layout conversions and the server sections.

#include "fuzz/FuzzTarget.h"
#include "zuvserver/platform/IniFile.h"
#include "zuvserver/server/ZUVServerConfig.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A folder of its own on a memory file system when there is one: every write renames
// a temporary file over the configuration.
const std::string& ScratchFile()
{
    static const std::string path = [] {
        std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/zuvfuzz.XXXXXX");
        const char* dir = mkdtemp(tmpl.data());
        FuzzCheck(dir != nullptr, "a scratch folder");
        return std::string(dir) + "/zuvserver.conf";
    }();
    return path;
}

bool SameServer(const zuv::TServerConfig& a, const zuv::TServerConfig& b)
{
    return a.ID == b.ID && a.RelayType == b.RelayType && a.Name == b.Name && a.Host == b.Host &&
           a.TCPPort == b.TCPPort && a.RelayPort == b.RelayPort && a.MaxConnections == b.MaxConnections &&
           a.Password == b.Password && a.HidePings == b.HidePings && a.AudioChat == b.AudioChat &&
           a.MaxCodec == b.MaxCodec && a.MaxCodecQuality == b.MaxCodecQuality &&
           a.NoPlayerRooms == b.NoPlayerRooms && a.FriendPrivateAccess == b.FriendPrivateAccess &&
           a.FriendRooms == b.FriendRooms && a.WelcomeMessage == b.WelcomeMessage;
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    const std::string& path = ScratchFile();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FuzzCheck(out.good(), "the scratch file is written");
    }
    zuv::TIniFile ini(path);

    (void)zuv::ResolveLogFolder("", ini, "/var/lib/zuv/");
    (void)zuv::ReadLogLevel(ini);
    (void)zuv::ReadLocalAddress(ini);
    zuv::ConvertPingPortLayout(ini);
    zuv::ConvertAdminPortLayout(ini);
    (void)zuv::ReadPingPort(ini);
    (void)zuv::ReadAdminPort(ini);
    (void)zuv::ReadLoginConfig(ini);
    zuv::ConvertAudioChatLayout(ini);
    (void)zuv::ReadAudioChatConfig(ini);

    // Every read and write opens the whole file, so only the first sections are taken.
    // What is written must read back as it was.
    int sectionsLeft = 3;
    for (const std::string& section : ini.ReadSections())
    {
        if (--sectionsLeft < 0)
            break;
        const auto values = ini.ReadSectionValues(section);
        const zuv::TServerConfig server = zuv::ReadServerConfig(ini, section);
        for (size_t i = 0; i < values.size() && i < 6; ++i)
            if (ini.WriteString("Fuzz Copy", values[i].first, values[i].second))
                FuzzCheck(ini.ReadString("Fuzz Copy", values[i].first, "\x01") == values[i].second,
                          "a written value reads back");
        if (zuv::WriteServerConfig(ini, "Server999", server, true))
            FuzzCheck(SameServer(zuv::ReadServerConfig(ini, "Server999"), server), "a server section reads back");
        zuv::ConvertServerSection(ini, section);
    }
    (void)ini.EraseSection("Fuzz Copy");
    std::remove(path.c_str());
}
