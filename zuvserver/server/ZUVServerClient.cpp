#include "zuvserver/server/ZUVServerClient.h"

#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/server/ProtocolIds.h"

#include <algorithm>

namespace zuv
{

TZUVServerClient::TZUVServerClient(int64_t connectionId, std::unique_ptr<TCustomIpClient> client,
                                   uint64_t nowMs)
    : id(connectionId), tcpClient(std::move(client)), dtConnected(nowMs), lastPing(nowMs),
      inBuffer(std::make_unique<TPZQSocketBuffer>(nullptr, ProtocolSizeFieldPos, ProtocolBufferSize))
{
}

TZUVServerClient::~TZUVServerClient() = default;

bool TZUVServerClient::SendPacket(TPZQSocketBuffer& buffer)
{
    std::lock_guard lock(FSendLock);
    const int framed = buffer.Size() + PZQCRCSize;
    if (sendFailed || !tcpClient || !tcpClient->Active())
    {
        buffer.Clear();
        sendFailed = true;
        return false;
    }
    // A blocking send waits for room in the socket's buffer up to the send time-out;
    // one that ends early has sent a part, and the peer would read the next packet
    // from the middle of this one.
    if (buffer.Send(tcpClient.get(), true, true, 0) == framed)
        return true;
    sendFailed = true;
    return false;
}

void TZUVServerClient::CloseConnection()
{
    std::lock_guard lock(FSendLock);
    if (tcpClient)
        tcpClient->Disconnect();
}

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
        (*it)->CloseConnection();
    FItems.clear();
}

void TClients::Add(TZUVServerClientPtr client)
{
    std::lock_guard lock(FLock);
    FItems.push_back(std::move(client));
}

void TClients::Remove(const TZUVServerClient* client)
{
    TZUVServerClientPtr removed;
    {
        std::lock_guard lock(FLock);
        auto it =
            std::find_if(FItems.begin(), FItems.end(), [client](const auto& c) { return c.get() == client; });
        if (it == FItems.end())
            return;
        removed = *it;
        FItems.erase(it);
    }
    // The record itself may outlive the entry in a walker's snapshot; its connection
    // is closed now, once a send in progress on it has ended (not under the list's
    // lock, so the list never waits for a send).
    removed->CloseConnection();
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
