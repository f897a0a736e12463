/*
 * Keeps a client's properties together with its links to channels and to other clients, and checks
 * the properties a client may send. Subscriptions are changed from the Channel side, which calls
 * channelSubscribe and channelUnsubscribe here, while mutes are stored in both clients concerned.
 * The info string and the snapshot are derived copies, so a changed property shows in them only
 * after updateInfoString or updateSnapshot. The destructor undoes each of these links, because the
 * other ends hold plain pointers to this object.
 */
#include "xqjserver/common/Client.h"

#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/StringHelpers.h"
#include "xqjserver/common/Utf8Helpers.h"

namespace xqj
{

namespace
{

constexpr const char* LogChannel = "Client";

constexpr size_t MinNicknameCharacters = 3;
constexpr size_t MaxNicknameCharacters = 64;

// The public client properties and talk power values listed in the info string.
constexpr uint32_t InfoStringMask = 0x22;

// CLIENT_TYPE of a query client; 0 is a voice client.
constexpr uint32_t QueryClientType = 1;

} // namespace

// Reads a comma-separated list into a set, so duplicates collapse. A part that fails to parse is
// skipped and reported through notNumeric, which may be null, while the rest is still read:
// "6,x,8" gives 6 and 8.
std::set<uint64_t> parseServerGroups(const std::string& text, bool* notNumeric)
{
    std::set<uint64_t> groups;
    if (notNumeric)
        *notNumeric = false;
    std::string rest = text;
    while (!rest.empty())
    {
        const size_t comma = rest.find(',');
        const std::string part = rest.substr(0, comma);
        // A trailing comma leaves nothing to read and adds no group, unlike a leading one: "6,"
        // gives only 6, but ",6" gives 0 and 6.
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        // An empty part stands for group 0, as it always has.
        bool failed = false;
        const uint64_t id = part.empty() ? 0 : parseUInt64(part, failed);
        if (failed)
        {
            if (notNumeric)
                *notNumeric = true;
            continue;
        }
        groups.insert(id);
    }
    return groups;
}

// Only variables that are set are checked, so an edit naming a few properties passes without a
// nickname. A nickname that is present needs 3 to 64 characters, counted after the UTF-8 check.
ErrorCode validateClientVariables(const Variables& vars)
{
    if (vars.isSet(CLIENT_NICKNAME))
    {
        const std::string nickname = vars.getAsString(CLIENT_NICKNAME);
        if (!isValidUtf8(nickname))
            return ERROR_parameter_convert;
        const size_t length = utf8Length(nickname);
        if (length < MinNicknameCharacters || length > MaxNicknameCharacters)
            return ERROR_parameter_invalid_size;
    }
    // Being set is enough for refusal, whatever the value is.
    if (vars.isSet(CLIENT_UNIQUE_IDENTIFIER) || vars.isSet(CLIENT_FLAG_TALKING) ||
        vars.isSet(CLIENT_INPUT_DEACTIVATED))
        return ERROR_parameter_invalid;
    // A server group list from a client must read as numbers.
    if (vars.isSet(CLIENT_SERVERGROUPS))
    {
        bool notNumeric = false;
        (void)parseServerGroups(vars.getAsString(CLIENT_SERVERGROUPS), &notNumeric);
        if (notNumeric)
            return ERROR_parameter_convert;
    }
    return ERROR_ok;
}

void normalizeClientVariables(Variables& vars)
{
    cleanTextVariable(vars, CLIENT_NICKNAME, true, true);
    cleanTextVariable(vars, CLIENT_AWAY_MESSAGE, true, false);
    cleanTextVariable(vars, CLIENT_DESCRIPTION, true, false);
}

Client::Client(uint64_t serverId, uint16_t clientId, Channel* channel, const Variables& properties,
               ErrorCode& error)
    : m_Variables(properties), m_ClientID(clientId), m_ServerID(serverId), m_IdleTimer(true)
{
    if (channel != nullptr)
    {
        // The properties are already copied at this point, which matters because addClient calls
        // back into updateInfoString. Without a channel, the info string and the snapshot are left
        // to a later update.
        error = channel->addClient(this);
        XQJ_ASSERT(error == ERROR_ok, LogChannel);
    }
    error = ERROR_ok;
}

// Takes this client out of every channel and client that points to it, while its own id and maps
// are still intact.
Client::~Client()
{
    for (const auto& [channelId, channel] : m_SubscriptionList)
        (void)channel->removeSubscriberEntry(m_ClientID);
    m_SubscriptionList.clear();

    if (m_pChannel != nullptr)
    {
        const ErrorCode error = m_pChannel->removeClient(m_ClientID);
        XQJ_ASSERT(error == ERROR_ok, LogChannel);
    }

    // The clients muted by this one forget it as their muter. Their snapshots list only whom they
    // mute themselves, so these need no update.
    for (auto iter = m_clientMuteSet.begin(); iter != m_clientMuteSet.end(); ++iter)
    {
        auto iter_mutedby = iter->second->m_clientMutedBySet.find(m_ClientID);
        XQJ_ASSERT(iter_mutedby != iter->second->m_clientMutedBySet.end(), LogChannel);
        iter->second->m_clientMutedBySet.erase(iter_mutedby);
    }
    m_clientMuteSet.clear();

    // Whoever muted this client drops it from its snapshot now: a later client that is
    // given the same id must not start out muted.
    for (auto iter = m_clientMutedBySet.begin(); iter != m_clientMutedBySet.end(); ++iter)
    {
        auto iter_muted = iter->second->m_clientMuteSet.find(m_ClientID);
        XQJ_ASSERT(iter_muted != iter->second->m_clientMuteSet.end(), LogChannel);
        iter->second->m_clientMuteSet.erase(iter_muted);
        iter->second->updateSnapshot();
    }
    m_clientMutedBySet.clear();
}

uint64_t Client::getChannelID() const
{
    return m_pChannel ? m_pChannel->getChannelID() : 0;
}

// The snapshot carries no talking flag, so it is not rebuilt here.
void Client::setFlagTalking(bool talking)
{
    m_Variables.setAsBool(CLIENT_FLAG_TALKING, talking);
}

bool Client::isVoiceClient() const
{
    return m_Variables.getAsUInt(CLIENT_TYPE) == 0;
}

// A type above 1 is neither a voice nor a query client.
bool Client::isQueryClient() const
{
    return m_Variables.getAsUInt(CLIENT_TYPE) == QueryClientType;
}

void Client::getSubscribedChannelIDs(std::vector<uint64_t>& list) const
{
    for (const auto& [channelId, channel] : m_SubscriptionList)
        list.push_back(channelId);
}

// Records only this client's half; Channel::addSubscriber adds the other. A second call for the
// same channel keeps the first entry and logs an error.
void Client::channelSubscribe(Channel* channel)
{
    if (!m_SubscriptionList.emplace(channel->getChannelID(), channel).second)
        logMessage("channelSubscribe() Already subscribed to the channel", LogLevel_ERROR, LogChannel,
                   m_ServerID);
}

// Erases only this client's half. Channel::removeSubscriber and the channel's destructor call it
// and look after their own map.
void Client::channelUnsubscribe(uint64_t channelId)
{
    if (m_SubscriptionList.erase(channelId) == 0)
        logMessage("channelUnsubscribe(" + uint64ToString(channelId) +
                       ") Could not find channel in subscription list",
                   LogLevel_ERROR, LogChannel, m_ServerID);
}

void Client::addPrivateMessageSender(const std::string& uniqueIdentifier)
{
    m_PrivateMessageSenders.insert(uniqueIdentifier);
}

void Client::getMutedByIDList(std::vector<uint16_t>& list) const
{
    for (const auto& [id, client] : m_clientMutedBySet)
        list.push_back(id);
}

// Both maps are filled so that either client can clean up when it is destroyed. Muting the same
// client again adds nothing. Only the muting side rebuilds its snapshot, because the muted ids are
// stored there.
void Client::muteClient(Client* other)
{
    m_clientMuteSet.emplace(other->m_ClientID, other);
    other->m_clientMutedBySet.emplace(m_ClientID, this);
    updateSnapshot();
}

// An id that is not muted is ignored. The other client's entry goes first, since it is reached
// through the iterator that is erased afterwards.
void Client::unmuteClient(uint16_t clientId)
{
    auto iter = m_clientMuteSet.find(clientId);
    if (iter == m_clientMuteSet.end())
        return;
    auto iter_mutedby = iter->second->m_clientMutedBySet.find(m_ClientID);
    XQJ_ASSERT(iter_mutedby != iter->second->m_clientMutedBySet.end(), LogChannel);
    iter->second->m_clientMutedBySet.erase(iter_mutedby);
    m_clientMuteSet.erase(iter);
    updateSnapshot();
}

// Bit n of changed stamps entry n with the tick, replacing the older one, so ticks must not run
// backwards. The shifts here and in changedSince allow for at most 64 entries.
void Client::noteChanges(uint64_t changed, uint64_t tick)
{
    for (size_t index = 0; index < m_ChangeTicks.size(); ++index)
        if ((changed >> index & 1U) != 0)
            m_ChangeTicks[index] = tick;
}

// Returns the bits stamped strictly later than tick. If changes 0b101 were noted at tick 7 and
// nothing since, asking with 6 gives 0b101 and asking with 7 gives 0.
uint64_t Client::changedSince(uint64_t tick) const
{
    uint64_t changed = 0;
    for (size_t index = 0; index < m_ChangeTicks.size(); ++index)
        if (m_ChangeTicks[index] > tick)
            changed |= uint64_t{1} << index;
    return changed;
}

// Has to run again after a change to a listed property, as readers get the stored text. The
// snapshot is rebuilt along with it.
void Client::updateInfoString()
{
    ParamBuilder text;
    text.addUInt16("clid", m_ClientID);
    text.appendParams(m_Variables.toParamString(InfoStringMask));
    m_InfoString = text.toString();
    updateSnapshot();
}

void Client::updateSnapshot()
{
    const Variables& v = m_Variables;
    m_Snapshot.clientId = m_ClientID;
    m_Snapshot.channelId = getChannelID();
    m_Snapshot.voiceClient = isVoiceClient();
    m_Snapshot.away = v.getAsBool(CLIENT_AWAY);
    m_Snapshot.inputMuted = v.getAsBool(CLIENT_INPUT_MUTED);
    m_Snapshot.inputHardware = v.getAsBool(CLIENT_INPUT_HARDWARE);
    m_Snapshot.talker = v.getAsBool(CLIENT_IS_TALKER);
    m_Snapshot.outputMuted = v.getAsBool(CLIENT_OUTPUT_MUTED);
    m_Snapshot.outputHardware = v.getAsBool(CLIENT_OUTPUT_HARDWARE);
    m_Snapshot.channelCommander = v.getAsBool(CLIENT_IS_CHANNEL_COMMANDER);
    // Parts that are not numbers are dropped without notice here, because no notNumeric pointer is
    // passed.
    m_Snapshot.serverGroupIds = parseServerGroups(v.getAsString(CLIENT_SERVERGROUPS));
    m_Snapshot.channelGroupId = v.getAsUInt64(CLIENT_CHANNEL_GROUP_ID);
    m_Snapshot.talkPower = v.getAsInt(CLIENT_TALK_POWER);
    m_Snapshot.packetHandler = m_pPacketHandler;
    // The set is refilled from the mute map, so ids unmuted since the last call disappear.
    m_Snapshot.mutedClientIds.clear();
    for (const auto& [id, client] : m_clientMuteSet)
        m_Snapshot.mutedClientIds.insert(id);
}

} // namespace xqj
