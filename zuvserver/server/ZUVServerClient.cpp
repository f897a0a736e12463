#include "zuvserver/server/ZUVServerClient.h"

#include <algorithm>

namespace zuv
{

TZUVServerClient::TZUVServerClient(int64_t connectionId, std::unique_ptr<TCustomIpClient> client,
                                   uint64_t nowMs)
    : id(connectionId), tcpClient(std::move(client)), dtConnected(nowMs), lastPing(nowMs)
{
}

TZUVServerClient::~TZUVServerClient() = default;

std::string TZUVServerClient::RemoteHost() const
{
    return tcpClient ? tcpClient->RemoteHost() : std::string();
}

std::string TZUVServerClient::RemotePort() const
{
    return tcpClient ? tcpClient->RemotePort() : std::string();
}

std::string TZUVServerClient::DisplayName() const
{
    std::lock_guard lock(FNameLock);
    return FDisplayName;
}

void TZUVServerClient::SetDisplayName(const std::string& name)
{
    std::lock_guard lock(FNameLock);
    FDisplayName = name;
}

TClients::~TClients()
{
    std::lock_guard lock(FLock);
    for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
        if ((*it)->tcpClient)
            (*it)->tcpClient->Disconnect();
    FItems.clear();
}

void TClients::Add(TZUVServerClientPtr client)
{
    std::lock_guard lock(FLock);
    FItems.push_back(std::move(client));
}

void TClients::Remove(const TZUVServerClient* client)
{
    std::lock_guard lock(FLock);
    auto it =
        std::find_if(FItems.begin(), FItems.end(), [client](const auto& c) { return c.get() == client; });
    if (it == FItems.end())
        return;
    // The record itself may outlive the entry in a walker's snapshot; its connection
    // is closed now.
    if ((*it)->tcpClient)
        (*it)->tcpClient->Disconnect();
    FItems.erase(it);
}

int TClients::Count() const
{
    std::lock_guard lock(FLock);
    return static_cast<int>(FItems.size());
}

int TClients::ZUVClientCount() const
{
    std::lock_guard lock(FLock);
    return static_cast<int>(std::count_if(FItems.begin(), FItems.end(),
                                          [](const auto& c) {
                                              return c->id > 0 && c->softwareId == PlayerSoftwareId &&
                                                     c->tcpClient && c->UserID > 0;
                                          }));
}

std::vector<TZUVServerClientPtr> TClients::Snapshot() const
{
    std::lock_guard lock(FLock);
    return FItems;
}

} // namespace zuv
