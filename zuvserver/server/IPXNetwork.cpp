/*
 * Keeps the members of one IPX network in the order they joined and works out from a datagram's
 * nodes which endpoints receive it. The list holds plain pointers, so a client must be removed
 * before its record is freed.
 */
#include "zuvserver/server/IPXNetwork.h"

#include "zuvserver/server/ZUVServerClient.h"

#include <algorithm>
#include <cstring>

namespace zuv
{

TIPXNetwork::TIPXNetwork(TIPXRelayServer& server, std::string id)
    : TZUVNetwork(std::move(id)), FSrvObj(server)
{
}

TIPXNetwork::~TIPXNetwork()
{
    // The packet server's threads end here, before the member list goes.
    FGameServer.reset();
    // Locked only after the reset: a packet server thread may be waiting for this lock to count
    // members or send, and the reset could then never finish waiting for that thread.
    std::lock_guard lock(FCS);
    FConnections.clear();
}

int TIPXNetwork::GetConnectionCount()
{
    std::lock_guard lock(FCS);
    return static_cast<int>(FConnections.size());
}

void TIPXNetwork::RemoveClient(TZUVServerClient* client)
{
    std::lock_guard lock(FCS);
    auto it = std::find(FConnections.begin(), FConnections.end(), client);
    if (it != FConnections.end())
        FConnections.erase(it);
}

void TIPXNetwork::AddClient(TZUVServerClient* client)
{
    std::lock_guard lock(FCS);
    TZUVNetwork::AddClient(client);
    // There is no check for duplicates; a client added twice would be counted twice and receive
    // broadcasts twice.
    FConnections.push_back(client);
}

void TIPXNetwork::CollectRecipients(const uint8_t* destNode, const uint8_t* srcNode,
                                    std::vector<sockaddr_in>& out)
{
    std::lock_guard lock(FCS);
    CollectRecipientsUnlocked(destNode, srcNode, out);
}

void TIPXNetwork::CollectRecipientsUnlocked(const uint8_t* destNode, const uint8_t* srcNode,
                                            std::vector<sockaddr_in>& out)
{
    // Clearing keeps the capacity, so a caller that passes the same vector again seldom allocates.
    out.clear();
    const bool broadcast =
        destNode[0] == 0xFF && destNode[1] == 0xFF && destNode[2] == 0xFF && destNode[3] == 0xFF;
    // Walks from the newest member back. If A, B and C joined in that order, a broadcast from B
    // yields C, then A.
    for (auto it = FConnections.rbegin(); it != FConnections.rend(); ++it)
    {
        const TZUVServerClient* member = *it;
        if (broadcast)
        {
            if (std::memcmp(member->addr.data(), srcNode, member->addr.size()) != 0)
                out.push_back(member->sockAddr);
        }
        else if (std::memcmp(member->addr.data(), destNode, member->addr.size()) == 0)
        {
            out.push_back(member->sockAddr);
            return;
        }
    }
}

bool TIPXNetwork::NodeInUse(const TIPXNode& node, const TZUVServerClient* except)
{
    std::lock_guard lock(FCS);
    return std::any_of(FConnections.begin(), FConnections.end(),
                       [&](const TZUVServerClient* member)
                       { return member != except && member->addr == node; });
}

} // namespace zuv
