/*
 * Stands in for a voice server with a set of channel ids and a log of text lines. Each change and
 * its log line happen under one lock, so the log keeps the order in which calls took effect, and
 * failed calls are logged too.
 */
#include "tests/support/RecordingVirtualServer.h"

#include <algorithm>

namespace zuv::test
{

bool TRecordingVirtualServer::CreateSemiPermanentChannel(uint64_t parentChannelID, uint64_t& newChannelID,
                                                         const std::string& name, const std::string& password)
{
    std::lock_guard lock(FLock);
    std::string line = "create parent=" + std::to_string(parentChannelID) + " name=" + name +
                       " password=" + password + " -> ";
    // A refused creation uses up no id and leaves newChannelID as the caller had it.
    if (FFailCreate)
    {
        FCalls.push_back(line + "fail");
        return false;
    }
    newChannelID = FNextId++;
    FChannels.insert(newChannelID);
    FCalls.push_back(line + std::to_string(newChannelID));
    return true;
}

bool TRecordingVirtualServer::SetChannelCodec(uint64_t channelId, int codec, int quality)
{
    std::lock_guard lock(FLock);
    // The log shows the clamped values: codec 5 with quality 12 is recorded as codec=2 quality=10.
    codec = std::clamp(codec, 0, 2);
    quality = std::clamp(quality, 0, 10);
    FCalls.push_back("codec channel=" + std::to_string(channelId) + " codec=" + std::to_string(codec) +
                     " quality=" + std::to_string(quality));
    return FChannels.count(channelId) != 0;
}

bool TRecordingVirtualServer::DeleteChannel(uint64_t channelId, bool force)
{
    std::lock_guard lock(FLock);
    FCalls.push_back("delete channel=" + std::to_string(channelId) + (force ? " force" : ""));
    // Deleting an unknown channel, or the same one twice, returns false.
    return FChannels.erase(channelId) != 0;
}

void TRecordingVirtualServer::SetFailCreate(bool fail)
{
    std::lock_guard lock(FLock);
    FFailCreate = fail;
}

std::vector<std::string> TRecordingVirtualServer::Calls() const
{
    std::lock_guard lock(FLock);
    return FCalls;
}

std::set<uint64_t> TRecordingVirtualServer::Channels() const
{
    std::lock_guard lock(FLock);
    return FChannels;
}

} // namespace zuv::test
