#pragma once

#include "zuvserver/audiochat/IXQJVirtualServer.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zuv::test
{

// A virtual voice server that keeps channels in memory and records every call, so
// tests can check what a game server asked of the voice server.
class TRecordingVirtualServer : public IXQJVirtualServer
{
public:
    explicit TRecordingVirtualServer(uint32_t port = 9987) : FPort(port) {}

    [[nodiscard]] uint32_t ServerPort() const override { return FPort; }
    bool CreateSemiPermanentChannel(uint64_t parentChannelID, uint64_t& newChannelID, const std::string& name,
                                    const std::string& password) override;
    bool SetChannelCodec(uint64_t channelId, int codec, int quality) override;
    bool DeleteChannel(uint64_t channelId, bool force) override;

    // Makes the next channel creations fail (the library refusing them).
    void SetFailCreate(bool fail);

    // Each call as one line, e.g. "create parent=1 name=room1 password= -> 2".
    [[nodiscard]] std::vector<std::string> Calls() const;
    [[nodiscard]] std::set<uint64_t> Channels() const;

private:
    mutable std::mutex FLock; // guards every field below
    uint32_t FPort;
    bool FFailCreate = false;
    uint64_t FNextId = 2; // 1 is the default channel
    std::set<uint64_t> FChannels;
    std::vector<std::string> FCalls;
};

} // namespace zuv::test
