/*
 * Wraps an IPX relay server so that the server host can hold it as an IHostedServer. The factory
 * checks the parameters and builds the wrapper, which turns them into relay settings and creates
 * the relay server. After that nearly every call is passed straight on, without a lock of its own.
 * Update is the exception: it builds a fresh set of settings around the identity the server
 * already has.
 */
#include "zuvserver/server/GameServerFactory.h"

#include "zuvserver/server/IPXRelay.h"
#include "zuvserver/server/ZUVServers.h"

namespace zuv {

namespace {

// Used both for a new server and for Update, so a setting added here reaches both. It reads
// neither p.Host nor p.AudioChatServer: the host comes as its own argument, and the voice server
// is handed over beside the settings.
TZUVServerSettings ToSettings(const TZUVServers& host, const THostedServerParams& p)
{
    TZUVServerSettings s;
    s.APIHost = host.WebServiceURL();
    s.ClientVersion = host.Version();
    s.ID = p.Config.ID;
    s.ServerIndex = p.ServerIndex;
    s.RelayType = static_cast<int8_t>(p.RelayType);
    s.Name = p.Config.Name;
    s.Host = p.Config.Host;
    s.LocalAddress = p.LocalAddress;
    // The cast keeps the low 16 bits, so the configured port must lie within 0 to 65535: 65537
    // would become 1.
    s.TCPPort = static_cast<uint16_t>(p.Config.TCPPort);
    s.RelayPort = static_cast<uint16_t>(p.Config.RelayPort);
    s.MaxConnections = p.Config.MaxConnections;
    s.Password = p.Config.Password;
    s.NoPlayerRooms = p.Config.NoPlayerRooms;
    s.FriendPrivateAccess = p.Config.FriendPrivateAccess;
    s.FriendRooms = p.Config.FriendRooms;
    s.WelcomeMessage = p.Config.WelcomeMessage;
    s.HidePings = p.Config.HidePings;
    s.MaxCodec = p.Config.MaxCodec;
    s.MaxCodecQuality = p.Config.MaxCodecQuality;
    s.Relay = host.RelayTuning();
    return s;
}

// An IPX relay server as the host holds it.
class TRelayHostedServer : public IHostedServer
{
public:
    TRelayHostedServer(TZUVServers& host, const THostedServerParams& p)
        : FHost(host), FServer(std::make_unique<TIPXRelayServer>(host, ToSettings(host, p), p.AudioChatServer))
    {
    }

    std::string ID() const override { return FServer->ID(); }
    std::string Name() const override { return FServer->Name(); }
    std::string Host() const override { return FServer->Host(); }
    bool NoPlayerRooms() const override { return FServer->NoPlayerRooms(); }
    int ServerIndex() const override { return FServer->ServerIndex(); }
    void SetServerIndex(int index) override { FServer->SetServerIndex(index); }
    int MaxConnections() const override { return FServer->MaxConnections(); }
    IXQJVirtualServer* AudioChatServer() const override { return FServer->AudioChatServer(); }
    int TCPPort() const override { return FServer->TCPPort(); }
    int RelayPort() const override { return FServer->RelayPort(); }
    int RelayType() const override { return FServer->RelayType(); }
    bool HidePings() const override { return FServer->HidePings(); }
    bool Stopped() const override { return FServer->Stopped(); }
    bool ReloadConfig() const override { return FServer->ReloadConfig(); }
    void SetReloadConfig(bool value) override { FServer->SetReloadConfig(value); }
    bool Registered() const override { return FServer->Registered(); }
    bool AlreadyRegistered() const override { return FServer->AlreadyRegistered(); }
    int ConnectionCount() const override { return FServer->ConnectionCount(); }
    int NetworkCount() const override { return FServer->NetworkCount(); }
    bool Start() override { return FServer->Start(); }
    void Stop() override { FServer->Stop(); }
    bool ZUVDelete() override { return FServer->ZUVDelete(); }
    void Update(const TServerConfig& config, const std::string& localAddress, IXQJVirtualServer* acServer) override
    {
        // Host and AudioChatServer keep their null defaults here, because ToSettings does not read
        // them. The relay type is taken from the running server, so a new configuration cannot
        // change it.
        THostedServerParams p;
        p.Config = config;
        // The registration and the section number stay the server's own.
        p.Config.ID = FServer->ID();
        p.ServerIndex = FServer->ServerIndex();
        p.RelayType = FServer->RelayType();
        p.LocalAddress = localAddress;
        FServer->Update(ToSettings(FHost, p), acServer);
    }

    [[nodiscard]] TIPXRelayServer& Server() { return *FServer; }

private:
    // Held by reference and used again in Update, so the host must outlive this object.
    TZUVServers& FHost;
    // The relay server's destructor calls Stop, so releasing the last shared pointer to the
    // wrapper also ends a server that is still running.
    std::unique_ptr<TIPXRelayServer> FServer;
};

} // namespace

THostedServerFactory MakeGameServerFactory()
{
    return [](const THostedServerParams& params) -> std::shared_ptr<IHostedServer> {
        // The host is tested before it is dereferenced below. Type 1 is also the one type that the
        // relay server's own Start accepts; type 2, for example, yields nullptr here, which the
        // caller must check for.
        if (!params.Host || params.RelayType != 1)
            return nullptr;
        return std::make_shared<TRelayHostedServer>(*params.Host, params);
    };
}

} // namespace zuv
