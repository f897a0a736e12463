// Voice and whisper routing, the talker state, and the notes that keep the receiving workers'
// recipient caches current.
//
// The relays run on every UDP worker at once and read only the worker's own cache; the server
// lock is taken on a cache miss, and as a try-lock by the talker update, never otherwise.

#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/IncomingPacket.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/OutgoingVoicePacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ThreadHelper.h"
#include "xqjserver/common/UnseenClients.h"
#include "xqjserver/server/serverlib/ChanClientsCache.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <algorithm>
#include <vector>

namespace xqj
{

namespace
{

// The only whisper group type that selects clients.
constexpr uint8_t kClientGroupType = 3;

struct VoiceFields
{
    uint16_t sender = 0;
    uint16_t voicePacketID = 0;
    uint8_t codec = 0;
    uint8_t codecExtra = 0;
    uint32_t frameCount = 0;
    bool unencrypted = false;
    uint8_t trailer = 0;
};

VoiceFields readVoiceFields(const IncomingPacket& packet)
{
    return {packet.getClientID(),        packet.getVoicePacketID(),      packet.getCodec(),
            packet.getCodecExtra(),      packet.getNumberVoicePackets(), packet.isUnencrypted(),
            packet.getVoiceTrailerByte()};
}

bool sends(const ClientSnapshot& sender)
{
    return !sender.away && !sender.inputMuted && sender.inputHardware;
}

// Whether the recipient can hear anything of this server at all (the mute of the sender aside).
bool listens(const ClientSnapshot& recipient, uint16_t sender, const TransmissionReceiveBase* handler)
{
    return recipient.clientId != sender && recipient.packetHandler == handler && recipient.voiceClient &&
           !recipient.outputMuted && recipient.outputHardware;
}

// Whether the recipient was shown the sender: a view being made has yet to show some
// (VirtualServer::publishUnseen), and a client is heard from the moment the piece that shows it is
// handed to the recipient's connection. Voice is not queued behind that piece, so it may reach the
// recipient before the view does. Voice is not kept: what the sender says meanwhile is not heard
// by that recipient.
bool shownTo(const ClientSnapshot& recipient, uint16_t sender)
{
    return std::none_of(recipient.unseen.begin(), recipient.unseen.end(),
                        [&](const auto& unseen) { return unseen->hides(sender); });
}

// The recipients of the packet in hand, one list per worker, emptied for each packet: its
// room stays, so routing allocates nothing once a worker has served its largest channel.
std::vector<uint16_t>& workerRecipients()
{
    thread_local std::vector<uint16_t> recipients;
    recipients.clear();
    return recipients;
}

// The whisper's candidates before the recipient rules, kept the same way.
std::vector<uint16_t>& workerCandidates()
{
    thread_local std::vector<uint16_t> candidates;
    candidates.clear();
    return candidates;
}

// One copy of the voice to each recipient; the copies differ only in number and encryption.
void sendCopies(PacketHandler& handler, const uint8_t* voiceData, size_t voiceSize, const VoiceFields& voice,
                const std::vector<uint16_t>& recipients, bool whisper)
{
    if (recipients.empty())
        return;
    const OutgoingVoicePacket copy(voiceData, voiceSize, voice.sender, voice.voicePacketID, 0, voice.codec,
                                   voice.codecExtra, voice.frameCount, voice.unencrypted, voice.trailer,
                                   whisper);
    handler.sendVoiceCopies(copy, recipients);
}

} // namespace

ChanClientsCache* VirtualServer::getThreadCache() const
{
    // Filled once by start, before any worker hands this server a packet; read-only since.
    const auto it = m_ChanClientCacheMap.find(ThreadHelper::getThreadID());
    return it == m_ChanClientCacheMap.end() ? nullptr : it->second.get();
}

void VirtualServer::relayVoice(IncomingPacket& packet)
{
    ChanClientsCache* cache = getThreadCache();
    if (cache == nullptr || !packet.isCheckedVoice())
        return;
    cache->processChangesIfDirty();
    const VoiceFields voice = readVoiceFields(packet);
    const ClientSnapshot* sender = cache->getClient(voice.sender);
    if (sender == nullptr)
        return;
    updateTalker(voice.sender, voice.voicePacketID, voice.frameCount);
    if (!sends(*sender))
        return;
    const ChannelSnapshot* channel = cache->getChannel(sender->channelId);
    if (channel == nullptr)
        return;
    passVoiceToDecodeManager(packet);

    // The handler is replaced only by shutdown, after no worker is inside it any more.
    PacketHandler* handler = m_pPacketHandler.get();
    if (handler == nullptr)
        return;
    std::vector<uint16_t>& recipients = workerRecipients();
    for (uint16_t id : channel->clientIds)
    {
        // A recipient whose snapshot is older than the channel's (it moved in just now) hears the
        // next packet: what it was shown of the channel may not be in it yet.
        const ClientSnapshot* recipient = cache->getClient(id);
        if (recipient != nullptr && recipient->channelId == sender->channelId &&
            listens(*recipient, voice.sender, handler) &&
            recipient->mutedClientIds.count(voice.sender) == 0 && shownTo(*recipient, voice.sender))
            recipients.push_back(id);
    }
    sendCopies(*handler, packet.getVoiceData(), packet.getVoiceDataSize(), voice, recipients, false);
}

void VirtualServer::relayWhisperVoice(IncomingPacket& packet)
{
    ChanClientsCache* cache = getThreadCache();
    if (cache == nullptr || !packet.isCheckedVoice())
        return;
    cache->processChangesIfDirty();
    const VoiceFields voice = readVoiceFields(packet);
    const ClientSnapshot* sender = cache->getClient(voice.sender);
    if (sender == nullptr)
        return;
    updateTalker(voice.sender, voice.voicePacketID, voice.frameCount);
    if (!sends(*sender) || cache->getChannel(sender->channelId) == nullptr)
        return;
    PacketHandler* handler = m_pPacketHandler.get();
    if (handler == nullptr)
        return;

    // Each candidate once, in ascending order.
    std::vector<uint16_t>& candidates = workerCandidates();
    if (packet.isChannelClientTarget())
    {
        packet.getWhisperClientIDs(candidates);
        std::vector<uint64_t> channels;
        packet.getWhisperChannelIDs(channels);
        for (uint64_t id : channels)
            if (const ChannelSnapshot* target = cache->getChannel(id))
                candidates.insert(candidates.end(), target->clientIds.begin(), target->clientIds.end());
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    else if (packet.getWhisperTargetType() == kClientGroupType)
    {
        // Routing never reads the target id: keyed by it, every new id a client sends would add
        // a set to every cache until the next change.
        const uint8_t mode = packet.getWhisperTargetMode();
        const WhisperTargetKey key{kClientGroupType, mode, 0, mode == 0 ? 0 : sender->channelId};
        cache->getTargetClients(key, candidates);
    }

    std::vector<uint16_t>& recipients = workerRecipients();
    uint32_t targeted = 0;
    for (uint16_t id : candidates)
    {
        const ClientSnapshot* recipient = cache->getClient(id);
        if (recipient == nullptr || !listens(*recipient, voice.sender, handler))
            continue;
        ++targeted;
        if (recipient->mutedClientIds.count(voice.sender) == 0 && shownTo(*recipient, voice.sender))
            recipients.push_back(id);
    }

    const uint32_t forcedSilence = m_ForcedSilenceMinClients.load();
    const uint32_t reached = static_cast<uint32_t>(recipients.size());
    // The answers go out on about one packet in sixteen, whatever the packet rate.
    if (((voice.voicePacketID + voice.frameCount) & 15) < voice.frameCount)
    {
        if (reached >= forcedSilence)
        {
            sendWhisperError(voice.sender, ERROR_whisper_too_many_targets,
                             "Targeted: " + std::to_string(reached) +
                                 ", allowed by VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE: " +
                                 std::to_string(forcedSilence));
            return;
        }
        if (targeted == 0)
        {
            sendWhisperError(voice.sender, ERROR_whisper_no_targets, "");
            return;
        }
    }
    if (reached >= forcedSilence)
        return;
    passVoiceToDecodeManager(packet);
    sendCopies(*handler, packet.getWhisperVoiceData(), packet.getWhisperVoiceDataSize(), voice, recipients,
               true);
}

void VirtualServer::sendWhisperError(uint16_t clientID, ErrorCode code, const std::string& extra)
{
    ParamBuilder answer = makeCommand("error");
    answer.addUInt("id", code);
    answer.addString("msg", errorCodeToString(code));
    if (!extra.empty())
        answer.addString("extra_msg", extra);
    // Straight to the handler: the sender has a snapshot, and the voice path takes no lock. The
    // answer to its own packet: it is never late for it.
    auto packet = makeCommandPacket(answer, clientID);
    packet->setOwnAnswer();
    if (PacketHandler* handler = m_pPacketHandler.get())
        handler->sendPacket(std::move(packet));
}

// ---------------------------------------------------------------------------------------------
// Talkers

void VirtualServer::updateTalker(uint16_t clientID, uint16_t voicePacketID, uint32_t frameCount)
{
    const uint32_t sum = uint32_t{voicePacketID} + frameCount;
    if ((sum & 7) >= frameCount)
        return;
    // A busy server never delays voice: this packet's update is skipped instead.
    std::unique_lock lock(m_ServerMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (m_Talkers.count(clientID) == 0)
        setClientTalking(true, clientID);
    m_Talkers[clientID] = getTimeMs();
    if ((sum & 31) < frameCount && m_pChanClients)
        (void)m_pChanClients->resetClientIdleTime(clientID);
}

void VirtualServer::setClientTalking(bool talking, uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    Client* client = findClient(clientID);
    if (client == nullptr)
        return;
    const ServerLibFunctions& functions = m_pManager->getFunctions();
    const HostCallScope host;
    if (talking && functions.onClientStartTalkingEvent)
        functions.onClientStartTalkingEvent(m_ServerID, clientID);
    else if (!talking && functions.onClientStopTalkingEvent)
        functions.onClientStopTalkingEvent(m_ServerID, clientID);
    client->setFlagTalking(talking);
}

void VirtualServer::checkTalkerTimeouts(uint64_t nowMs)
{
    std::lock_guard lock(m_ServerMutex);
    // A clock that went back runs the check as well.
    const uint64_t sinceCheck = msSince(nowMs, m_LastTalkerCheck);
    if (sinceCheck != 0 && sinceCheck <= TALKER_CHECK_MS)
        return;
    m_LastTalkerCheck = nowMs;
    for (auto it = m_Talkers.begin(); it != m_Talkers.end();)
    {
        // The manager read nowMs before this lock: a packet stamped since has been silent no time.
        if (msBetween(it->second, nowMs) >= TALKER_TIMEOUT_MS)
        {
            setClientTalking(false, it->first);
            it = m_Talkers.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Cache notes and target sets

void VirtualServer::flushTargetCache(uint64_t nowMs)
{
    std::lock_guard lock(m_ServerMutex);
    if (!m_TargetSetsDirty || !spanPassed(nowMs, m_LastTargetFlush, TARGET_FLUSH_MS))
        return;
    dropTargetSetsNow(nowMs);
}

void VirtualServer::dropTargetSetsNow(uint64_t nowMs)
{
    m_TargetSets.clear();
    m_ChanClientsCacheList.dropTargetSets();
    m_LastTargetFlush = nowMs;
    m_TargetSetsDirty = false;
}

void VirtualServer::noteTargetSetsChanged()
{
    const uint64_t now = getTimeMs();
    if (!spanPassed(now, m_LastTargetFlush, TARGET_FLUSH_MS))
        m_TargetSetsDirty = true; // the timer drops them once the interval is over
    else
        dropTargetSetsNow(now);
}

void VirtualServer::noteClientChanged(uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    m_ChanClientsCacheList.noteClient(clientID);
    noteTargetSetsChanged();
}

void VirtualServer::noteChannelChanged(uint64_t channelID)
{
    std::lock_guard lock(m_ServerMutex);
    m_ChanClientsCacheList.noteChannel(channelID);
    noteTargetSetsChanged();
}

// ---------------------------------------------------------------------------------------------
// Whisper lists and the group filters

ErrorCode VirtualServer::setWhisperList(uint16_t invoker, uint16_t target,
                                        const std::vector<uint64_t>& channels,
                                        const std::vector<uint16_t>& clients)
{
    std::lock_guard lock(m_ServerMutex);
    if (invoker != 0)
    {
        if (findClient(invoker) == nullptr)
            return ERROR_client_invalid_id;
        // A player sets only its own list: another's would make that client whisper to it.
        if (invoker != target)
            return ERROR_permissions_client_insufficient;
    }
    ParamBuilder list = makeCommand("setwhisperlist");
    list.addUInt("cidc", static_cast<uint32_t>(channels.size()));
    list.addUInt("clidc", static_cast<uint32_t>(clients.size()));
    for (uint64_t id : channels)
    {
        if (findChannel(id) == nullptr)
            return ERROR_channel_invalid_id;
        list.addUInt64("id", id);
        list.nextListEntry();
    }
    for (uint16_t id : clients)
    {
        if (findClient(id) == nullptr)
            return ERROR_client_invalid_id;
        list.addUInt16("id", id);
        list.nextListEntry();
    }
    sendPacketToClient(makeCommandPacket(list, target));
    return ERROR_ok;
}

bool VirtualServer::clientMatchesWhisperType(uint16_t, uint8_t groupType)
{
    return groupType == kClientGroupType;
}

void VirtualServer::collectWhisperChannelClients(RecipientSet& out, uint8_t groupType, uint64_t,
                                                 const Channel& channel)
{
    if (groupType != kClientGroupType)
        return;
    std::vector<uint16_t> ids;
    channel.getClientIDList(ids);
    out.insert(ids.begin(), ids.end());
}

void VirtualServer::collectWhisperSubChannelClients(RecipientSet& out, uint8_t groupType, uint64_t targetID,
                                                    const Channel& channel)
{
    collectWhisperChannelClients(out, groupType, targetID, channel);
    std::vector<uint64_t> below;
    channel.getOrderedSubtreeIDs(below);
    for (uint64_t id : below)
        if (const Channel* sub = findChannel(id))
            collectWhisperChannelClients(out, groupType, targetID, *sub);
}

} // namespace xqj
