#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv
{

class TZUVServerClient;

// One IPX network (game room) of a game server, named by the network id that its
// players send at login.
class TZUVNetwork
{
public:
    explicit TZUVNetwork(std::string id) : FID(std::move(id)) {}
    virtual ~TZUVNetwork() = default;
    TZUVNetwork(const TZUVNetwork&) = delete;
    TZUVNetwork& operator=(const TZUVNetwork&) = delete;

    [[nodiscard]] const std::string& ID() const { return FID; }

    [[nodiscard]] virtual int GetConnectionCount() = 0;
    virtual void RemoveClient(TZUVServerClient* client) = 0;
    virtual void AddClient(TZUVServerClient* client);

    void Lock() { FCS.lock(); }
    void Unlock() { FCS.unlock(); }

    int idx = 0;            // the network's number in log lines: its list index when added
    uint64_t channelId = 0; // its audio chat channel; 0 for none

protected:
    std::recursive_mutex FCS; // guards the members of the concrete network

private:
    const std::string FID;
};

// The networks of a game server. The list owns them.
class TZUVNetworkList
{
public:
    TZUVNetworkList() = default;
    ~TZUVNetworkList();
    TZUVNetworkList(const TZUVNetworkList&) = delete;
    TZUVNetworkList& operator=(const TZUVNetworkList&) = delete;

    // Appends and returns the new index.
    int Add(std::unique_ptr<TZUVNetwork> network);
    // The first network whose id equals id exactly; nullptr when none.
    [[nodiscard]] TZUVNetwork* GetNetworkById(const std::string& id) const;
    // Takes the network out of the list and frees it.
    void Remove(TZUVNetwork* network);
    [[nodiscard]] int Count() const;

private:
    mutable std::recursive_mutex FCS; // guards FItems
    std::vector<std::unique_ptr<TZUVNetwork>> FItems;
};

} // namespace zuv
