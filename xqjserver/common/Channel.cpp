/*
 * Keeps one node of the channel tree in step with the clients and sibling channels that point at
 * it. Membership and subscription are stored on both sides, here by client id and in the Client as
 * well, so adding or removing has to change both ends. addClient, removeClient, setParent and the
 * sibling links finish with updateInfoString, which rebuilds the cached text and then the
 * snapshot. Family counts and searches walk the sub-tree through anyInSubtree, and sibling order
 * is a doubly linked list whose predecessor is also stored as CHANNEL_ORDER.
 */
#include "xqjserver/common/Channel.h"

#include "xqjserver/common/Client.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/Utf8Helpers.h"

namespace xqj
{

namespace
{

constexpr const char* LogChannel = "Channel";

constexpr size_t MaxDescriptionBytes = 8192;
constexpr size_t MaxTopicBytes = 255;
constexpr size_t MaxNameCharacters = 40;
constexpr uint32_t MaxCodec = 3;
constexpr uint32_t MaxCodecQuality = 10;

// The public channel properties listed in the info string.
constexpr uint32_t InfoStringMask = 0x2;

// Calls visit for the channel and every channel below it, in no set order, until it returns
// true. Its own stack, as the container's walks: a deep chain must not exhaust the thread's.
template <typename Visit> bool anyInSubtree(const Channel* root, Visit visit)
{
    std::vector<const Channel*> pending{root};
    while (!pending.empty())
    {
        const Channel* c = pending.back();
        pending.pop_back();
        // A true result ends the whole walk, so a search stops at its first hit; a visitor that
        // has to see the full sub-tree must return false each time.
        if (visit(*c))
            return true;
        for (const auto& [id, sub] : c->getSubchannels())
            pending.push_back(sub);
    }
    return false;
}

} // namespace

// The first failing check decides the error code. Description and topic are limited in bytes but
// the name in characters: 40 characters of four bytes each pass, although they take 160 bytes.
ErrorCode validateChannelVariables(const Variables& vars)
{
    const std::string name = vars.getAsString(CHANNEL_NAME);
    // Has to come before utf8Length, so that only well-formed text is counted.
    if (!isValidUtf8(name))
        return ERROR_parameter_convert;
    if (vars.getAsString(CHANNEL_DESCRIPTION).size() > MaxDescriptionBytes)
        return ERROR_parameter_invalid_size;
    if (vars.getAsString(CHANNEL_TOPIC).size() > MaxTopicBytes)
        return ERROR_parameter_invalid_size;
    if (name.empty())
        return ERROR_parameter_missing;
    if (utf8Length(name) > MaxNameCharacters)
        return ERROR_parameter_invalid_size;

    const bool permanent = vars.getAsBool(CHANNEL_FLAG_PERMANENT);
    const bool semiPermanent = vars.getAsBool(CHANNEL_FLAG_SEMI_PERMANENT);
    const bool isDefault = vars.getAsBool(CHANNEL_FLAG_DEFAULT);
    if (isDefault && !permanent)
        return ERROR_channel_default_require_permanent;

    // Neither flag set means temporary. Such a channel is refused when its client limit is set to
    // 0, while an unset limit passes.
    const bool temporary = !permanent && !semiPermanent;
    ErrorCode err = ERROR_ok;
    if ((permanent && semiPermanent) || (vars.getAsBool(CHANNEL_FLAG_PASSWORD) && isDefault) ||
        vars.getAsUInt(CHANNEL_CODEC_QUALITY, &err) > MaxCodecQuality ||
        vars.getAsUInt(CHANNEL_CODEC, &err) > MaxCodec ||
        (temporary && vars.isSet(CHANNEL_MAXCLIENTS) && vars.getAsInt(CHANNEL_MAXCLIENTS, &err) == 0))
        return ERROR_channel_invalid_flags;
    return ERROR_ok;
}

Channel::Channel(uint64_t serverId, uint64_t channelId, ChannelContainer* parent, const Variables& properties)
    : ChannelContainer(parent), Variables(properties), m_ServerID(serverId), m_ChannelID(channelId)
{
    // The base constructor has already stored the parent, so cpid is right from the start even
    // though the parent does not list this channel yet.
    updateInfoString();
}

// Clients must have left and sub-channels must be gone before this runs. The parent must still be
// alive, because the channel takes itself out of the parent's lists here, while its name and
// sibling links still exist.
Channel::~Channel()
{
    XQJ_ASSERT(m_ChannelClientList.empty(), LogChannel);
    // Only the client's side is changed inside the loop; removeSubscriber would erase from the map
    // being iterated.
    for (const auto& [id, client] : m_SubscriberList)
        client->channelUnsubscribe(m_ChannelID);
    m_SubscriberList.clear();
    XQJ_ASSERT(getParentContainer(), LogChannel);
    (void)getParentContainer()->removeSubchannel(m_ChannelID);
}

bool Channel::canHoldSubchannel(const Channel& child) const
{
    const bool childPermanent = child.isPermanent();
    const bool childSemiPermanent = child.isSemiPermanent();
    // A permanent parent makes both clauses false and so accepts every kind of child.
    return !((isSemiPermanent() && !isPermanent() && childPermanent) ||
             (!isPermanent() && !isSemiPermanent() && (childPermanent || childSemiPermanent)));
}

void Channel::addSubchannel(Channel* channel, ErrorCode& error)
{
    if (!canHoldSubchannel(*channel))
    {
        error = ERROR_channel_parent_not_permanent;
        return;
    }
    ChannelContainer::addSubchannel(channel, error);
}

Channel* Channel::getParentChannel() const
{
    // Only a Channel has a parent container of its own; the root has none.
    ChannelContainer* parent = getParentContainer();
    // The root is a container but not a Channel, so this test must come before the cast. A
    // top-level channel therefore gets null here and 0 from getParentChannelID.
    if (parent == nullptr || !parent->hasParentContainer())
        return nullptr;
    return static_cast<Channel*>(parent);
}

uint64_t Channel::getParentChannelID() const
{
    const Channel* parent = getParentChannel();
    return parent ? parent->getChannelID() : 0;
}

// Changes only the upward pointer and the texts built from it. The sub-channel lists of the old
// and the new parent are left to the caller.
void Channel::setParent(ChannelContainer* newParent)
{
    setParentContainer(newParent);
    updateInfoString();
}

bool Channel::isPermanent() const
{
    return getAsBool(CHANNEL_FLAG_PERMANENT);
}

bool Channel::isSemiPermanent() const
{
    return getAsBool(CHANNEL_FLAG_SEMI_PERMANENT);
}

bool Channel::isDefault() const
{
    return getAsBool(CHANNEL_FLAG_DEFAULT);
}

// A client id already present is refused before anything changes. Entering a channel also
// subscribes the client to it, unless it was subscribed before.
ErrorCode Channel::addClient(Client* client)
{
    const uint16_t id = client->getClientID();
    if (m_ChannelClientList.count(id) != 0)
        return ERROR_client_invalid_id;
    m_ChannelClientList[id] = client;
    client->setChannel(this);
    if (!hasSubscriber(id))
        (void)addSubscriber(client);
    // Runs after setChannel, because the client's snapshot reads its channel id from there.
    client->updateInfoString();
    updateInfoString();
    return ERROR_ok;
}

// Ends membership only; the subscription made by addClient stays until it is removed separately.
ErrorCode Channel::removeClient(uint16_t clientId)
{
    auto it = m_ChannelClientList.find(clientId);
    if (it == m_ChannelClientList.end())
        return ERROR_client_invalid_id;
    it->second->setChannel(nullptr);
    m_ChannelClientList.erase(it);
    updateInfoString();
    return ERROR_ok;
}

void Channel::getClientIDList(std::vector<uint16_t>& list) const
{
    for (const auto& [id, client] : m_ChannelClientList)
        list.push_back(id);
}

uint64_t Channel::getFamilyClientCount() const
{
    uint64_t count = 0;
    (void)anyInSubtree(this,
                       [&count](const Channel& c)
                       {
                           count += c.getClientCount();
                           return false;
                       });
    return count;
}

// Counts this channel's own clients plus the full sub-tree of each direct sub-channel flagged as
// inherited; flags further down are not looked at. With 2 own clients, a flagged child holding 3
// whose own child holds 1, and an unflagged child holding 5, the result is 2 + 3 + 1 = 6.
uint64_t Channel::getInheritedFamilyClientCount() const
{
    uint64_t count = m_ChannelClientList.size();
    for (const auto& [id, sub] : getSubchannels())
        if (sub->getAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_INHERITED))
            count += sub->getFamilyClientCount();
    return count;
}

bool Channel::hasClientInSubtree(uint16_t clientId) const
{
    return anyInSubtree(this, [clientId](const Channel& c) { return c.hasClient(clientId); });
}

// Follows the same rule as getInheritedFamilyClientCount, so a client is found here exactly when
// it is counted there.
bool Channel::isClientInFamily(uint16_t clientId) const
{
    if (hasClient(clientId))
        return true;
    for (const auto& [id, sub] : getSubchannels())
        if (sub->getAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_INHERITED) && sub->hasClientInSubtree(clientId))
            return true;
    return false;
}

ErrorCode Channel::addSubscriber(Client* client)
{
    const uint16_t id = client->getClientID();
    if (hasSubscriber(id))
        return ERROR_client_already_subscribed;
    client->channelSubscribe(this);
    m_SubscriberList[id] = client;
    return ERROR_ok;
}

ErrorCode Channel::removeSubscriber(uint16_t clientId)
{
    auto it = m_SubscriberList.find(clientId);
    if (it == m_SubscriberList.end())
        return ERROR_client_invalid_id;
    it->second->channelUnsubscribe(m_ChannelID);
    m_SubscriberList.erase(it);
    return ERROR_ok;
}

// Drops this side only. Client's destructor uses it while iterating its own subscription list,
// which removeSubscriber would change through channelUnsubscribe.
ErrorCode Channel::removeSubscriberEntry(uint16_t clientId)
{
    return m_SubscriberList.erase(clientId) != 0 ? ERROR_ok : ERROR_client_invalid_id;
}

void Channel::getSubscriberIDList(std::vector<uint16_t>& list) const
{
    for (const auto& [id, client] : m_SubscriberList)
        list.push_back(id);
}

bool Channel::checkPassword(const std::string& password) const
{
    if (!getAsBool(CHANNEL_FLAG_PASSWORD))
        return true;
    return password == getAsString(CHANNEL_PASSWORD);
}

void Channel::updateInfoString()
{
    ParamBuilder text;
    text.addUInt64("cid", m_ChannelID);
    text.addUInt64("cpid", getParentChannelID());
    text.appendParams(toParamString(InfoStringMask));
    m_InfoString = text.toString();
    updateSnapshot();
}

std::string Channel::getInfoStringFollowing(uint64_t after) const
{
    if (getAsUInt64(CHANNEL_ORDER) == after)
        return m_InfoString;
    // Works on a copy, so neither the real order nor the cached string changes for other readers.
    Variables following(*this);
    following.setAsUInt64(CHANNEL_ORDER, after);
    ParamBuilder text;
    text.addUInt64("cid", m_ChannelID);
    text.addUInt64("cpid", getParentChannelID());
    text.appendParams(following.toParamString(InfoStringMask));
    return text.toString();
}

void Channel::updateSnapshot()
{
    m_Snapshot.channelId = m_ChannelID;
    m_Snapshot.forcedSilence = getAsBool(CHANNEL_FORCED_SILENCE);
    m_Snapshot.neededTalkPower = getAsInt(CHANNEL_NEEDED_TALK_POWER);
    m_Snapshot.parentChannelId = getParentChannelID();

    m_Snapshot.clientIds.clear();
    for (const auto& [id, client] : m_ChannelClientList)
        m_Snapshot.clientIds.insert(id);

    // Sub-channels of every depth are gathered anew on each call, but only for this channel; a
    // change below does not reach the snapshots of its ancestors by itself.
    std::vector<uint64_t> below;
    getOrderedSubtreeIDs(below);
    m_Snapshot.subChannelIds = std::set<uint64_t>(below.begin(), below.end());
}

std::string Channel::getClientListString() const
{
    ParamBuilder text;
    for (const auto& [id, client] : m_ChannelClientList)
    {
        text.appendParams(client->getInfoString());
        text.nextListEntry();
    }
    return text.toString();
}

// Walks upwards and prepends, so the topmost name comes first: a channel in Chess, itself in
// Games, gives "Games/Chess/". The separators are added after escaping, and a top-level channel
// gets an empty path.
std::string Channel::getParentPathString() const
{
    std::string path;
    for (const Channel* c = getParentChannel(); c != nullptr; c = c->getParentChannel())
        path = escapeString(c->getAsString(CHANNEL_NAME)) + "/" + path;
    return path;
}

// Puts this channel between two siblings, either of which may be null. The follower's
// CHANNEL_ORDER must name its new predecessor: with 5 followed by 9, placing 7 between them
// changes the order of 9 from 5 to 7. This channel's own CHANNEL_ORDER is not written.
void Channel::linkBetween(Channel* prev, Channel* next)
{
    m_pPrevChannel = prev;
    m_pNextChannel = next;
    if (prev != nullptr)
        prev->m_pNextChannel = this;
    if (next != nullptr)
    {
        next->m_pPrevChannel = this;
        next->setAsUInt64(CHANNEL_ORDER, m_ChannelID);
        next->updateInfoString();
    }
}

// Joins the two neighbours and gives the follower this channel's predecessor as its order, or 0
// when it becomes first. This channel keeps its own two pointers, which unlinkSubchannel reads
// afterwards.
void Channel::unlink()
{
    if (m_pPrevChannel != nullptr)
        m_pPrevChannel->m_pNextChannel = m_pNextChannel;
    if (m_pNextChannel != nullptr)
    {
        m_pNextChannel->m_pPrevChannel = m_pPrevChannel;
        m_pNextChannel->setAsUInt64(CHANNEL_ORDER, m_pPrevChannel ? m_pPrevChannel->m_ChannelID : 0);
        m_pNextChannel->updateInfoString();
    }
}

} // namespace xqj
