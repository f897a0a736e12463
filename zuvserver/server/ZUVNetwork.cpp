/*
 * Links players to their game room and keeps the list that owns the rooms. The list's methods hold
 * its lock only while they run, so a pointer from GetNetworkById() stays good only as long as the
 * caller keeps that network from being removed.
 */
#include "zuvserver/server/ZUVNetwork.h"

#include "zuvserver/server/ZUVServerClient.h"

#include <algorithm>

namespace zuv
{

void TZUVNetwork::AddClient(TZUVServerClient* client)
{
    client->networkPtr = this;
}

TZUVNetworkList::~TZUVNetworkList()
{
    std::lock_guard lock(FCS);
    while (!FItems.empty())
        FItems.pop_back();
}

int TZUVNetworkList::Add(std::unique_ptr<TZUVNetwork> network)
{
    std::lock_guard lock(FCS);
    FItems.push_back(std::move(network));
    // The index holds until a removal: with three networks, erasing index 0 moves the last one
    // from 2 to 1.
    return static_cast<int>(FItems.size()) - 1;
}

TZUVNetwork* TZUVNetworkList::GetNetworkById(const std::string& id) const
{
    std::lock_guard lock(FCS);
    for (const auto& n : FItems)
        if (n->ID() == id)
            return n.get();
    return nullptr;
}

void TZUVNetworkList::Remove(TZUVNetwork* network)
{
    std::unique_ptr<TZUVNetwork> doomed;
    {
        std::lock_guard lock(FCS);
        auto it = std::find_if(FItems.begin(), FItems.end(),
                               [network](const auto& n) { return n.get() == network; });
        if (it == FItems.end())
            return;
        doomed = std::move(*it);
        FItems.erase(it);
    }
    // Freed outside the list's lock: a network's packet server ends its threads here.
}

int TZUVNetworkList::Count() const
{
    std::lock_guard lock(FCS);
    return static_cast<int>(FItems.size());
}

} // namespace zuv
