#pragma once

#include "zuvserver/server/kjxclient.h"

#include <string>

namespace zuv
{

// The session client with the game server program's identity and the calls the
// system makes on the Orvalis web service. Every call is one request under the
// client's lock and returns true on success; on failure Status() tells why.
class TZUVKJXServerClient : public TKJXClient
{
public:
    // The built-in consumer keys: the defaults of their settings.
    static constexpr const char* kServerConsumerKey = "9a6e2c4f8b1d3705f6a8c2e4b0d91736";
    static constexpr const char* kClientConsumerKey = "6c2a8e4b0f9d1357a4c6e8b2f0d39571";

    // An empty consumerKey takes the identity's built-in key.
    TZUVKJXServerClient(const std::string& site, const std::string& version, bool isClient,
                        const std::string& consumerKey = {});

    [[nodiscard]] bool IsClient() const { return FIsClient; }
    [[nodiscard]] const std::string& Version() const { return FVersion; }

    // dataIn receives "ID", "AlreadyRegistered" and, when that is true, "Host",
    // "NoPlayerRooms" and "Name".
    bool registerServer(TPZQData& data, TPZQData& dataIn);
    bool updateServer(TPZQData& data);
    bool deleteServer(const std::string& id);
    bool updateServerHost(const std::string& id);
    bool updateServerOnlineStatus(const std::string& id, bool online);
    bool updateServerConnectionCount(const std::string& id, int count, bool isDisconnect,
                                     const std::string& networkId, int networkConnectionCount, int userId);
    bool reportBug(const std::string& summary, const std::string& description, const std::string& severity,
                   const std::string& reproducibility, const std::string& stepsToReproduce);
    bool requestFeature(const std::string& summary, const std::string& description);

private:
    bool FIsClient;
    std::string FVersion;
};

} // namespace zuv
