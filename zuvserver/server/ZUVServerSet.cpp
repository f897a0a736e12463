// The server set of TZUVServers: ports, add, delete, reload, save and the totals.
#include "zuvserver/server/ZUVServers.h"
#include "zuvserver/platform/Paths.h"

#include <algorithm>

namespace zuv {

// Walks the listed servers in order and returns the first clash, testing the TCP port before the
// relay port on each. The server with the given ID is passed over, so one being edited does not
// clash with itself. Relay ports clash only when the relay type matches too.
TZUVServerPortError TZUVServers::CheckPorts(int port, int relayPort, int relayType, const std::string& serverId)
{
    std::lock_guard lock(FCS);
    for (const auto& server : FServers)
    {
        if (server->ID() == serverId)
            continue;
        if (port == server->TCPPort())
            return {peTCP, server->ServerIndex()};
        if (relayPort == server->RelayPort() && relayType == server->RelayType())
            return {peRelay, server->ServerIndex()};
    }
    return {};
}

// Neither starts nor lists the server; that is left to the caller. A relay type other than 1, or a
// missing factory, gives null. The server gets a plain pointer to this host, which must therefore
// outlive it.
std::shared_ptr<IHostedServer> TZUVServers::CreateServer(const THostedServerParams& params)
{
    if (params.RelayType != 1 || !FFactory)
        return nullptr;
    THostedServerParams withHost = params;
    withHost.Host = this;
    return FFactory(withHost);
}

// LoadGameServers does not come through here: it fills the list itself and sets both totals at its
// end.
void TZUVServers::AddServer(const std::shared_ptr<IHostedServer>& server)
{
    std::lock_guard lock(FCS);
    FServers.push_back(server);
    FMaxConnections += server->MaxConnections();
    if (server->AudioChatServer())
        FMaxAudioChatConnections += server->MaxConnections();
}

// Finds nothing until FServersLoaded is set, although Count and Servers already show the servers
// listed so far during a load.
std::shared_ptr<IHostedServer> TZUVServers::GetServer(const std::string& id)
{
    std::lock_guard lock(FCS);
    if (!FServersLoaded)
        return nullptr;
    for (const auto& server : FServers)
        if (server->ID() == id)
            return server;
    return nullptr;
}

// The caller walks a copy without the lock; its shared pointers keep the servers alive even if one
// is deleted or unloaded meanwhile.
std::vector<std::shared_ptr<IHostedServer>> TZUVServers::Servers() const
{
    std::lock_guard lock(FCS);
    return FServers;
}

int TZUVServers::Count() const
{
    std::lock_guard lock(FCS);
    return static_cast<int>(FServers.size());
}

int TZUVServers::MaxConnections() const
{
    std::lock_guard lock(FCS);
    return FMaxConnections;
}

int TZUVServers::MaxAudioChatConnections() const
{
    std::lock_guard lock(FCS);
    return FMaxAudioChatConnections;
}

// Sections that were not loaded count as taken: with NumServers at 5 and servers 1 and 3 in the
// list, the next index is 6.
int TZUVServers::NextServerIndex() const
{
    std::lock_guard lock(FCS);
    int last = std::max(0, GetConfigFile()->ReadInteger(SectionZUVServer, "NumServers", 0));
    for (const auto& server : FServers)
        last = std::max(last, server->ServerIndex());
    return last + 1;
}

// Call this before the server takes its new settings, since the old limit and voice state are read
// from it. Going from 20 to 30 connections adds 10 to the total; the voice total gains 10 if voice
// stays on, gains 30 if it is switched on, and loses 20 if it is switched off.
void TZUVServers::UpdateMaxConnections(const std::shared_ptr<IHostedServer>& server, int newMaxConnections,
                                       bool allowAudioChat)
{
    std::lock_guard lock(FCS);
    const int old = server->MaxConnections();
    FMaxConnections += newMaxConnections - old;
    if (allowAudioChat && server->AudioChatServer())
        FMaxAudioChatConnections += newMaxConnections - old;
    else if (allowAudioChat)
        FMaxAudioChatConnections += newMaxConnections;
    else if (server->AudioChatServer())
        FMaxAudioChatConnections -= old;
}

// Apart from the reload flag, the running server is left as it is; ReloadServer brings the saved
// settings in. A failed write throws std::runtime_error.
void TZUVServers::SaveServerConfig(const std::shared_ptr<IHostedServer>& server, const TServerConfig& config,
                                   bool isNew)
{
    std::lock_guard lock(FCS);
    server->SetReloadConfig(!isNew);
    const int n = server->ServerIndex();
    const std::string section = ServerSectionName(n);
    Log(isNew ? "Server " + std::to_string(n) + ": Saving configutation..."
              : "Server " + std::to_string(n) + ": Updating configutation...");
    const auto ini = GetConfigFile();
    TServerConfig c = config;
    TIniFile::TBatch batch;
    if (isNew)
    {
        // The new section is one past the file's last: never below what the file has.
        const int numServers = ini->ReadInteger(SectionZUVServer, "NumServers", 0);
        batch.WriteInteger(SectionZUVServer, "NumServers", std::max(numServers, n));
        c.ID = server->ID();
    }
    c.RelayType = RelayTypeText(1);
    // One write: the count and the section change together or not at all.
    WriteServerConfig(batch, section, c, isNew);
    if (!ini->Apply(batch))
        throw std::runtime_error("Unable to write the configuration file: " + ini->LastError());
    if (isNew)
        Log("Server " + std::to_string(n) + ": Configuration saved.");
    else
    {
        Log("Server " + std::to_string(n) + ": Configuration updated.");
        Log("Server " + std::to_string(n) + ": WARNING - Server will need to be restarted for changes to take effect!");
    }
}

// Takes the settings from the file, so a change must be saved first. A server no longer in the
// list is ignored.
void TZUVServers::ReloadServer(const std::shared_ptr<IHostedServer>& server)
{
    std::lock_guard lock(FCS);
    if (std::find(FServers.begin(), FServers.end(), server) == FServers.end())
        return;
    const int n = server->ServerIndex();
    const std::string section = ServerSectionName(n);
    Log("Server " + std::to_string(n) + ": Reloading configutation...");
    const auto ini = GetConfigFile();
    const TServerConfig config = ReadServerConfig(*ini, section);
    const std::string localAddress = TrimText(ini->ReadString(section, "LocalAddress", FLocalAddress));
    IXQJVirtualServer* v = (config.AudioChat && FAudioChatEnabled) ? FAudioChatServer : nullptr;
    Log("Server " + std::to_string(n) + ": Updating configuration...");
    server->Update(config, localAddress, v);
    Log("Server " + std::to_string(n) + ": Configuration updated.");
    Log("Server " + std::to_string(n) + ": Configuration reloaded.");
}

void TZUVServers::DeleteServer(std::shared_ptr<IHostedServer>& server)
{
    std::lock_guard lock(FCS);
    const auto it = std::find(FServers.begin(), FServers.end(), server);
    if (it == FServers.end())
        return;
    FMaxConnections -= server->MaxConnections();
    if (server->AudioChatServer())
        FMaxAudioChatConnections -= server->MaxConnections();
    const int n = server->ServerIndex();
    FServers.erase(it);
    server->Stop();
    server.reset();
    Log("Server #" + std::to_string(n) + " has been deleted.");
    Log("Updating configuration...");

    // Renumber by the file, not by the list: sections that were not loaded move down
    // with the others, so none is overwritten or lost.
    const auto ini = GetConfigFile();
    // Deleting server 2 when the file counts 4 writes a count of 3, copies section 3 to 2 and 4 to
    // 3, and erases section 4.
    const int c = std::max(ini->ReadInteger(SectionZUVServer, "NumServers", 0), n);
    // One write for the count and every moved section, so a failed write leaves the
    // file as it was instead of half renumbered.
    TIniFile::TBatch batch;
    batch.WriteInteger(SectionZUVServer, "NumServers", c - 1);
    for (int i = n + 1; i <= c; ++i)
        CopySection(*ini, batch, ServerSectionName(i), ServerSectionName(i - 1));
    batch.EraseSection(ServerSectionName(c));
    // On failure the server is already stopped and off the list, but its section is still in the
    // file; the others keep their indexes, which still match that file.
    if (!ini->Apply(batch))
    {
        Log("[ERROR] Unable to write the configuration file: " + ini->LastError(), 3);
        return;
    }
    // The indexes must go upwards: downwards, server 4 would become 3 and then be matched again
    // and become 2.
    for (int i = n + 1; i <= c; ++i)
        for (const auto& other : FServers)
            if (other->ServerIndex() == i)
            {
                other->SetServerIndex(i - 1);
                Log("Server #" + std::to_string(i) + " is now Server #" + std::to_string(i - 1));
            }
    Log("Configuration updated.");
}

} // namespace zuv
