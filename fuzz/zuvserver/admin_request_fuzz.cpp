// The admin server's handling of one request as read from a connection, without the
// socket: header, body and CRC trailer go straight into TAdminServer::HandleRequest of
// a real host whose game servers are scripted fakes.
//
// Input: a mode byte (bit 0: the rest goes in unframed; bits 1-2: the password and the
// peer), then for a framed request a request byte (0-7: 257-264, else two more bytes
// give the id) and the body after the password.

#include "fuzz/FuzzTarget.h"
#include "fuzz/zuvserver/FuzzHost.h"
#include "zuvserver/foundation/crc32.h"
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/IniFile.h"
#include "zuvserver/server/AdminServer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace {

using namespace zuv;
using test::THostFixture;

constexpr size_t MaxRequestSize = 1024;

// The reply codes each request may give.
std::set<int> CodesOf(int id)
{
    switch (id)
    {
    case arStartServer:
        return {rcStarted, rcServerNotFound, rcException};
    case arStopServer:
        return {rcStopped, rcServerNotFound, rcException};
    case arDeleteServer:
        return {rcDeleted, rcServerNotFound, rcException};
    case arUpdateServer:
        return {rcUpdated,      rcServerNotFound, rcMaxClients,          rcMinClients,
                rcTCPPortInUse, rcRelayPortInUse, rcMaxAudioChatClients, rcException};
    case arAddServer:
        return {rcAdded,        rcAddFailed,      rcMaxClients,          rcMinClients,
                rcTCPPortInUse, rcRelayPortInUse, rcMaxAudioChatClients, rcException};
    case arServerStatus:
        return {rcStatus, rcServerNotFound, rcException};
    case arReloadServers:
        return {rcReloaded, rcException};
    case arLogSettings:
        return {rcLogSettings, rcException};
    default:
        return {rcServerNotFound, rcException};
    }
}

// The reply's code when it is one framed packet, else nothing.
std::optional<int> ReplyCode(const std::string& reply)
{
    if (reply.size() < PZQPacketHeaderSize + PZQCRCSize || !fuzz::IsFramedPacket(reply, MaxRequestSize))
        return std::nullopt;
    return static_cast<int16_t>(GetLE16(reinterpret_cast<const uint8_t*>(reply.data())));
}

// Every running server has its whole section in the file, under its own number and
// id, and the host's totals stay within its limit.
void CheckConfiguration(THostFixture& f)
{
    const TIniFile ini(f.ConfFile());
    const auto FuzzCheck = [&](bool condition, const char* what) {
        if (!condition)
            std::fprintf(stderr, "The configuration file:\n%s\n", ReadFileBytes(f.ConfFile()).value_or("").c_str());
        ::FuzzCheck(condition, what);
    };
    const int numServers = ini.ReadInteger("ZUVServer", "NumServers", 0);
    for (const auto& server : f.Host->Servers())
    {
        const int n = server->ServerIndex();
        FuzzCheck(n >= 1 && n <= numServers, "a running server's section is counted in the file");
        const std::string section = ServerSectionName(n);
        FuzzCheck(ini.ReadString(section, "ID", "") == server->ID(), "a running server's section holds its id");
        for (const char* key : {"Name", "Host", "TCPPort", "RelayPort", "RelayType", "MaxConnections", "Password",
                                "WelcomeMessage"})
            FuzzCheck(ini.ValueExists(section, key), "a running server's section is whole");
    }
    FuzzCheck(f.Host->MaxConnections() <= f.Host->TotalMaxClients(), "the connection total stays within its limit");
}

// What FuzzOne leaves behind is undone before the next input: the file as it was, the
// servers loaded from it again, the log where it was.
struct TBaseline
{
    std::string Config;
    std::string LogPath;
    TPZQLoggerLogLevel LogLevel = llNone;
};

const TBaseline& Baseline()
{
    static const TBaseline baseline = [] {
        THostFixture& f = fuzz::FuzzHost();
        return TBaseline{ReadFileBytes(f.ConfFile()).value_or(""), f.Host->Logger().FilePath(),
                         f.Host->Logger().LogLevel()};
    }();
    return baseline;
}

void Restore(THostFixture& f)
{
    const TBaseline& b = Baseline();
    TZUVServers& host = *f.Host;
    const auto servers = host.Servers();
    const bool changed = ReadFileBytes(f.ConfFile()).value_or("") != b.Config || servers.size() != 1 ||
                         servers[0]->Stopped() || servers[0]->ReloadConfig();
    if (changed)
    {
        std::ofstream(f.ConfFile(), std::ios::binary | std::ios::trunc) << b.Config;
        std::lock_guard loadLock(host.LoadLock());
        host.Unload(true);
        host.Load(true);
        std::lock_guard lock(f.CreatedLock);
        f.Created.clear();
    }
    host.Logger().SetFilePath(b.LogPath);
    host.Logger().SetLogLevel(b.LogLevel);
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    THostFixture& f = fuzz::FuzzHost();
    (void)Baseline();
    TAdminServer& admin = *f.Host->AdminServer();
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const int who = (mode >> 1) & 3; // local, remote, a guess, the local password from afar
    const std::string peer = who == 3 ? "192.0.2.7" : "127.0.0.1";

    if (mode & 1)
    {
        std::string packet = in.Rest();
        // A log settings request would move the log wherever its path says.
        if (packet.size() >= 2 && GetLE16(reinterpret_cast<const uint8_t*>(packet.data())) == arLogSettings)
            packet[0] = 0;
        const std::string reply = admin.HandleRequest(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), peer);
        FuzzCheck(reply.empty() || ReplyCode(reply).has_value(), "a reply is one framed packet");
    }
    else
    {
        const uint8_t choice = in.Byte();
        const int16_t id = choice < 8 ? static_cast<int16_t>(arStartServer + choice) : static_cast<int16_t>(in.UInt16());
        std::string password = who == 1 ? THostFixture::RemotePassword
                               : who == 2 ? in.ShortText()
                                          : THostFixture::LocalPassword;
        password = password.substr(0, password.find('\0'));
        std::string body = password + '\0';
        if (id == arLogSettings)
        {
            // The log stays in the host's folder (an empty path), at any level.
            std::string serverId = in.ShortText();
            std::erase(serverId, '\0');
            body += serverId + '\0' + '\0' + static_cast<char>(in.Byte());
        }
        else
            body += in.Rest();
        const std::string packet = fuzz::FramePacket(id, body);
        const std::string reply =
            admin.HandleRequest(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), peer);
        if (packet.size() <= MaxRequestSize)
        {
            const std::optional<int> code = ReplyCode(reply);
            FuzzCheck(code.has_value(), "a framed request gets one framed reply");
            const bool accepted = password == THostFixture::RemotePassword ||
                                  (password == THostFixture::LocalPassword && peer == "127.0.0.1");
            if (accepted)
                FuzzCheck(CodesOf(id).count(*code) == 1, "the reply's code belongs to the request");
            else
                FuzzCheck(*code == rcAuthFailed, "a wrong password is refused");
        }
        else
            FuzzCheck(reply.empty(), "an oversized request is dropped");
    }
    CheckConfiguration(f);
    Restore(f);
}
