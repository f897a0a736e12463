/*
 * Turns server registration, status changes and user reports into web requests through the base
 * client. Callers supply the body for registering and updating a server; the other methods pack
 * their arguments into a fresh TPZQData, or into the URL for a delete. Each returns the result of
 * doPost, doPut or doDelete unchanged. Only registerServer passes an object to receive reply data.
 */
#include "zuvserver/server/zuvkjxserverclient.h"

#include <cctype>

namespace zuv
{

namespace
{

std::string AppName(bool isClient)
{
    return isClient ? "ZUVClient" : "ZUVServer";
}

std::string Lower(std::string s)
{
    // The cast to unsigned char matters: where char is signed, a byte above 127 would reach
    // tolower as a negative value, which is undefined behaviour.
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The base is built before FIsClient and FVersion, so its arguments must come from the parameters,
// not the members. With isClient false and version "1.2", the last argument is "ZUVServer/1.2".
TZUVKJXServerClient::TZUVKJXServerClient(const std::string& site, const std::string& version, bool isClient,
                                         const std::string& consumerKey)
    : TKJXClient(site,
                 !consumerKey.empty() ? consumerKey : (isClient ? kClientConsumerKey : kServerConsumerKey),
                 AppName(isClient) + "/" + version),
      FIsClient(isClient), FVersion(version)
{
}

bool TZUVKJXServerClient::registerServer(TPZQData& data, TPZQData& dataIn)
{
    return doPost("/api/zuv/user/server", data, &dataIn);
}

bool TZUVKJXServerClient::updateServer(TPZQData& data)
{
    return doPut("/api/zuv/user/server", data, nullptr);
}

bool TZUVKJXServerClient::deleteServer(const std::string& id)
{
    // The id travels in the query string, so it is encoded; a raw "&" would end the value early.
    return doDelete("/api/zuv/user/server?id=" + URLEncode(id), nullptr);
}

bool TZUVKJXServerClient::updateServerHost(const std::string& id)
{
    TPZQData body;
    body.SetStringValue("ID", id);
    return doPut("/api/zuv/user/server/updateHost", body, nullptr);
}

bool TZUVKJXServerClient::updateServerOnlineStatus(const std::string& id, bool online)
{
    TPZQData body;
    body.SetStringValue("ID", id);
    body.SetBoolValue("Online", online);
    return doPut("/api/zuv/user/server/setOnlineStatus", body, nullptr);
}

bool TZUVKJXServerClient::updateServerConnectionCount(const std::string& id, int count, bool isDisconnect,
                                                      const std::string& networkId,
                                                      int networkConnectionCount, int userId)
{
    TPZQData body;
    body.SetStringValue("ID", id);
    body.SetIntValue("ConnectionCount", count);
    body.SetBoolValue("IsDisconnect", isDisconnect);
    body.SetIntValue("networkConnectionCount", networkConnectionCount);
    body.SetStringValue("NetworkID", networkId);
    // userId is sent only for a disconnect; otherwise the argument is ignored.
    if (isDisconnect)
        body.SetIntValue("ClientUserID", userId);
    return doPut("/api/zuv/user/server/updateConnectionCount", body, nullptr);
}

bool TZUVKJXServerClient::reportBug(const std::string& summary, const std::string& description,
                                    const std::string& severity, const std::string& reproducibility,
                                    const std::string& stepsToReproduce)
{
    TPZQData body;
    body.SetStringValue("summary", summary);
    body.SetStringValue("description", description);
    // "Major" goes out as "major", while summary and description keep their case.
    body.SetStringValue("severity", Lower(severity));
    body.SetStringValue("reproducibility", Lower(reproducibility));
    body.SetStringValue("steps_to_reproduce", Lower(stepsToReproduce));
    body.SetStringValue("product_bit_level", "64-bit");
    // FVersion holds the bare version, so "1.2" is reported as "Server - 1.2".
    body.SetStringValue("version", "Server - " + FVersion);
    return doPost("/api/zuv/report/bug", body, nullptr);
}

bool TZUVKJXServerClient::requestFeature(const std::string& summary, const std::string& description)
{
    TPZQData body;
    body.SetStringValue("summary", summary);
    body.SetStringValue("description", description);
    body.SetStringValue("product_bit_level", "64-bit");
    body.SetStringValue("version", "Server - " + FVersion);
    return doPost("/api/zuv/report/feature", body, nullptr);
}

} // namespace zuv
