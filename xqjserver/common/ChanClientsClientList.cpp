// The client side of ChanClients: the client list, client ids and their dead period,
// the nickname index and the client operations.
#include "xqjserver/common/ChanClients.h"

#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/common/VariableDefinitions.h"

#include <algorithm>
#include <functional>

namespace xqj
{

namespace
{

constexpr const char* LogChannel = "ChanClients";
constexpr const char* BrokenClockWarning = "Your system time is broken, Halvox might behave unexpectedly";
// A span of half the millisecond clock's range or more: a stamp ahead of now, the clock set back.
constexpr uint64_t ClockSetBackMs = 0x8000'0000;

} // namespace

// Adding an id that is already dead overwrites its stamp and leaves the count alone. A query
// client that left at 1000 gives (1001 << 1) | 1 = 2003, which eraseIf decodes back to 1000 and
// true.
void DeadClientIDs::add(uint16_t id, uint64_t deathTimeMs, bool query)
{
    // With capacity 100, id 100 reserves 200 entries; with capacity 40,000, id 40,000 reserves
    // 65,534 rather than 80,000. The resize fills the gap with zeros, so the ids skipped over do
    // not read as dead.
    if (id >= m_Stamps.size())
    {
        // Doubling, but not past the ids a server gives out.
        if (id >= m_Stamps.capacity())
            m_Stamps.reserve(
                std::max<size_t>(size_t{id} + 1, std::min<size_t>(2 * m_Stamps.capacity(),
                                                                  size_t{ChanClients::MaxClientID} + 1)));
        m_Stamps.resize(size_t{id} + 1);
    }
    if (m_Stamps[id] == 0)
        ++m_Count;
    // The plus one keeps a death at clock time 0 apart from an empty entry: its stamp is 2 or 3,
    // not 0.
    m_Stamps[id] = ((deathTimeMs + 1) << 1) | (query ? 1u : 0u);
}

// Works in two passes: the first finds the age of the count-th oldest id in a scratch copy, the
// second clears entries in id order against that cutoff. A count above the number of dead ids is
// cut down to it.
size_t DeadClientIDs::eraseOldest(size_t count, uint64_t now)
{
    count = std::min(count, m_Count);
    if (count == 0)
        return 0;
    // By age, not by stamp: across the clock's wrap the oldest stamps are the highest.
    const auto age = [now](uint64_t stamp) { return msSince(now, (stamp >> 1) - 1); };
    std::vector<uint64_t> ages;
    ages.reserve(m_Count);
    for (const uint64_t stamp : m_Stamps)
        if (stamp != 0)
            ages.push_back(age(stamp));
    const auto last = ages.begin() + static_cast<std::ptrdiff_t>(count - 1);
    // Sorting in full is not needed: this puts the count highest ages in front, the lowest of them
    // at last. Ages 50, 90, 70, 70 with count 2 give cutoff 70; one age lies above it, so atCutoff
    // is 1 and just one of the two 70s goes.
    std::nth_element(ages.begin(), last, ages.end(), std::greater<>());
    const uint64_t cutoff = *last;
    // Those older than the cutoff all go; of those at it, as many as are left to take.
    size_t atCutoff = count - static_cast<size_t>(std::count_if(ages.begin(), last,
                                                                [cutoff](uint64_t a) { return a > cutoff; }));
    for (uint64_t& stamp : m_Stamps)
    {
        if (stamp == 0)
            continue;
        const uint64_t stampAge = age(stamp);
        // Younger ids stay, and so do those at the cutoff once its share is used up. As the scan
        // runs upwards, the lowest ids of equal age are taken first.
        if (stampAge < cutoff || (stampAge == cutoff && atCutoff == 0))
            continue;
        if (stampAge == cutoff)
            --atCutoff;
        stamp = 0;
    }
    m_Count -= count;
    shrink();
    return count;
}

// Drops the empty entries behind the highest dead id; gaps below it stay, since the position in
// the table is the id.
void DeadClientIDs::shrink()
{
    while (!m_Stamps.empty() && m_Stamps.back() == 0)
        m_Stamps.pop_back();
    // The slack keeps small changes from reallocating each time: a table of 100 entries keeps a
    // capacity of up to 264.
    if (m_Stamps.capacity() > 2 * m_Stamps.size() + 64)
        m_Stamps.shrink_to_fit();
}

// The list keeps ownership, so the pointer is good only until delClient removes the client. A dead
// id gives null, like one never handed out.
Client* ChanClients::findClient(uint16_t clientId) const
{
    auto it = m_ClientList.find(clientId);
    return it == m_ClientList.end() ? nullptr : it->second.get();
}

// Appends in ascending order and does not clear what the caller's list already holds.
void ChanClients::getClientIDList(std::vector<uint16_t>& list) const
{
    for (const auto& [id, client] : m_ClientList)
        list.push_back(id);
}

uint64_t ChanClients::getClientCount() const
{
    return m_ClientList.size();
}

// Returns the new id, or 0 with error set. The nickname is tested first, so a name in use costs no
// id.
uint16_t ChanClients::addClient(uint64_t channelId, const Variables& properties, ErrorCode& error)
{
    const std::string nickname = properties.getAsString(CLIENT_NICKNAME);
    if (m_ClientNameList.count(nickname) != 0)
    {
        error = ERROR_client_nickname_inuse;
        return 0;
    }
    const uint16_t id = allocateClientID();
    if (id == 0)
    {
        error = ERROR_client_protocol_limit_reached;
        return 0;
    }
    // A failure here leaves the id sequence advanced, but the id is in neither the live nor the
    // dead list and so stays free.
    Channel* channel = findChannel(channelId);
    if (channel == nullptr)
    {
        error = ERROR_channel_invalid_id;
        return 0;
    }
    ErrorCode ignored = ERROR_ok;
    auto client = std::make_unique<Client>(m_ServerID, id, channel, properties, ignored);
    // The cache gets the raw pointer before ownership moves into the list; the move does not
    // relocate the object, so the pointer stays valid.
    m_ClientIDCache.addClient(client.get());
    m_ClientList[id] = std::move(client);
    m_ClientNameList[nickname] = id;
    error = ERROR_ok;
    return id;
}

void ChanClients::purgeDeadClients(uint64_t now)
{
    s_LastClientListPurge.store(now);
    m_DeadClients.eraseIf(
        [this, now](uint64_t deathTime, bool)
        {
            const uint64_t age = msSince(now, deathTime);
            // With now at 1000 and a death stamped 5000, the wrapped difference lies just under
            // the full clock range. Such an id has no usable age and is dropped at once, or it
            // could stay blocked for a very long time.
            if (age >= ClockSetBackMs)
            {
                logMessage(BrokenClockWarning, LogLevel_WARNING, LogChannel, m_ServerID);
                return true;
            }
            // An id dead for exactly 300,000 ms is still held; it goes at a purge after that.
            return age > DeadClientKeepMs;
        });
}

void ChanClients::makeRoomInFullList(uint64_t now)
{
    // A list full of departed ids must not shut logins out: the purge may be five minutes away, and
    // a churn fast enough fills the list within the hold. Those past it go first, then the oldest.
    purgeDeadClients(now);
    if (getClientListSize() < ClientListFull)
        return;
    // With 30,000 live and 2,767 dead ids this brings the list from 32,767 down to 32,255, room
    // for 512 logins. With no dead ids it frees nothing, which is why the caller tests the size
    // again.
    const size_t given = m_DeadClients.eraseOldest(FullListRoom, now);
    m_GivenUpIds += given;
    m_GivenUpIdsTotal += given;
}

void ChanClients::logGivenUpIds(uint64_t now)
{
    // The first report goes out at once, later ones at least ten seconds apart. What is held back
    // stays in m_GivenUpIds and is reported by a later allocation.
    if (m_GivenUpIds == 0 || (m_GiveUpLogged && !spanPassed(now, m_LastGiveUpLogMs, GiveUpLogIntervalMs)))
        return;
    logMessage("the client list is full: gave up the ids of " + std::to_string(m_GivenUpIds) +
                   " departed clients before their five minutes, the oldest first (" +
                   std::to_string(m_GivenUpIdsTotal) + " since the server started)",
               LogLevel_WARNING, LogChannel, m_ServerID);
    m_GivenUpIds = 0;
    m_GiveUpLogged = true;
    m_LastGiveUpLogMs = now;
}

// Purges when due, makes room when full, then searches onward from the last id given. Returns 0 if
// the list is still full. The id is not marked as taken here: addClient does that by putting the
// client in the list.
uint16_t ChanClients::allocateClientID()
{
    const uint64_t now = getTimeMs();
    const uint64_t last = s_LastClientListPurge.load(); // 0: none yet
    const uint64_t since = msSince(now, last);
    // The last purge lies ahead of now. Purging stores the new time, so the interval counts from
    // the corrected clock.
    if (last != 0 && since >= ClockSetBackMs)
    {
        logMessage(BrokenClockWarning, LogLevel_WARNING, LogChannel, m_ServerID);
        purgeDeadClients(now);
    }
    else if (last == 0 || since > ClientListPurgeIntervalMs)
    {
        purgeDeadClients(now);
    }

    if (getClientListSize() >= ClientListFull)
    {
        makeRoomInFullList(now);
        if (getClientListSize() >= ClientListFull)
            return 0;
    }
    logGivenUpIds(now);

    // Ids stay small: at least half of 1..bound are free.
    m_iClientIDBound = static_cast<uint32_t>(2 * getClientListSize() + 1);

    // The first id from the candidate on that is neither live nor dead.
    uint32_t candidate = m_iClientIDSeq < m_iClientIDBound ? m_iClientIDSeq + 1u : 1u;
    // The iterator stays on the first live id at or above the candidate, so each step compares
    // instead of searching the map. With 1 and 2 live and 3 dead the bound is 7: after id 7 the
    // search restarts at 1 and stops at 4.
    auto it = m_ClientList.lower_bound(static_cast<uint16_t>(candidate));
    // This ends because n live and dead entries cannot fill the 2n + 1 ids up to the bound.
    for (;;)
    {
        const bool live = it != m_ClientList.end() && it->first == candidate;
        if (!live && !m_DeadClients.contains(static_cast<uint16_t>(candidate)))
            break;
        if (live)
            ++it;
        if (candidate == m_iClientIDBound)
        {
            candidate = 1;
            it = m_ClientList.begin();
        }
        else
        {
            ++candidate;
        }
    }
    // Remembering the position makes ids rotate, rather than handing out the lowest free one each
    // time.
    m_iClientIDSeq = static_cast<uint16_t>(candidate);
    XQJ_ASSERT(m_iClientIDSeq != 0, LogChannel);
    return m_iClientIDSeq;
}

// The output pointers may be partly filled on failure, so use them only after ERROR_ok.
ErrorCode ChanClients::findMoveEnds(uint16_t clientId, uint64_t channelId, Client*& client,
                                    Channel*& target) const
{
    client = findClient(clientId);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    target = findChannel(channelId);
    if (target == nullptr)
        return ERROR_channel_invalid_id;
    const Channel* current = client->getChannel();
    if (current == nullptr)
        return ERROR_channel_invalid_id;
    if (target == current)
        return ERROR_channel_already_in;
    return ERROR_ok;
}

// Changes nothing, and moveClient does not call it, so a caller that wants these rules must ask
// first. ignoreLimits skips both client limits but not the password.
ErrorCode ChanClients::checkClientMove(uint16_t clientId, uint64_t channelId, const std::string& password,
                                       bool checkPassword, bool ignoreLimits) const
{
    Client* client = nullptr;
    Channel* target = nullptr;
    if (const ErrorCode error = findMoveEnds(clientId, channelId, client, target); error != ERROR_ok)
        return error;
    if (checkPassword && !target->checkPassword(password))
        return ERROR_channel_invalid_password;
    if (ignoreLimits)
        return ERROR_ok;

    // With a limit of 10, the tenth client passes (10 > 10 is false) and the eleventh is refused.
    // The default channel is exempt here, but not from the family limit below.
    if (channelId != m_DefaultChannelID && !target->getAsBool(CHANNEL_FLAG_MAXCLIENTS_UNLIMITED))
    {
        // Read unsigned: the default -1 means no limit.
        if (target->getClientCount() + 1 > target->getAsUInt(CHANNEL_MAXCLIENTS))
            return ERROR_channel_maxclients_reached;
    }

    // Climbs to the nearest channel that does not inherit its family limit; running out of parents
    // means no limit applies.
    const Channel* head = target;
    while (head->getAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_INHERITED))
    {
        head = head->getParentChannel();
        if (head == nullptr)
            return ERROR_ok;
    }
    if (head->getAsBool(CHANNEL_FLAG_MAXFAMILYCLIENTS_UNLIMITED))
        return ERROR_ok;
    // A client already in the family adds nobody to it, so it may move around inside a full one.
    if (head->getInheritedFamilyClientCount() + 1 > head->getAsUInt(CHANNEL_MAXFAMILYCLIENTS) &&
        !head->isClientInFamily(clientId))
        return ERROR_channel_maxfamily_reached;
    return ERROR_ok;
}

ErrorCode ChanClients::moveClient(uint16_t clientId, uint64_t channelId)
{
    Client* client = nullptr;
    Channel* target = nullptr;
    ErrorCode error = findMoveEnds(clientId, channelId, client, target);
    if (error != ERROR_ok)
        return error;

    // findMoveEnds has ruled out a null current channel and a move to the same one, so both ends
    // are known before anything changes.
    error = client->getChannel()->removeClient(clientId);
    XQJ_ASSERT(error == ERROR_ok, LogChannel);
    error = target->addClient(client);
    XQJ_ASSERT(error == ERROR_ok, LogChannel);
    return ERROR_ok;
}

void ChanClients::delClient(uint16_t clientId)
{
    auto i = m_ClientList.find(clientId);
    if (i == m_ClientList.end())
    {
        logMessage("delClient() client does not exist", LogLevel_ERROR, LogChannel, m_ServerID);
        return;
    }
    Client* client = i->second.get();
    if (m_ChannelList.count(client->getChannelID()) == 0)
    {
        logMessage("delClient() Unknown channel the client claims to be in", LogLevel_ERROR, LogChannel,
                   m_ServerID);
        return;
    }
    // Read now because the dead entry needs it after the client object is destroyed.
    const bool query = client->isQueryClient();
    if (m_ClientNameList.erase(client->getVariables().getAsString(CLIENT_NICKNAME)) == 0)
        logMessage("delClient() client name not in name list", LogLevel_ERROR, LogChannel, m_ServerID);

    // The clients that muted this one get their snapshots rebuilt as it goes; their cached
    // copies must go too.
    std::vector<uint16_t> mutedBy;
    client->getMutedByIDList(mutedBy);

    // Taken out of the list before it is destroyed, so findClient no longer returns it while its
    // destructor runs.
    std::unique_ptr<Client> gone = std::move(i->second);
    m_ClientList.erase(i);
    gone.reset();
    m_ClientIDCache.removeClient(clientId);
    // The id passes from live to dead, so the combined list size stays the same and
    // allocateClientID skips it.
    m_DeadClients.add(clientId, getTimeMs(), query);

    noteClient(clientId);
    for (uint16_t id : mutedBy)
        if (id != clientId)
            noteClient(id);
}

ErrorCode ChanClients::editClient(uint16_t clientId, const Variables& changes)
{
    ErrorCode error = validateClientVariables(changes);
    if (error != ERROR_ok)
        return error;
    Client* client = findClient(clientId);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    // One of these fields in the set refuses the whole edit, before anything has been changed.
    for (uint64_t index :
         {CLIENT_KEY_OFFSET, CLIENT_TYPE, CLIENT_DEFAULT_CHANNEL, CLIENT_DEFAULT_CHANNEL_PASSWORD,
          CLIENT_LAST_VAR_REQUEST, CLIENT_UNIQUE_IDENTIFIER})
        if (changes.isSet(index))
            return ERROR_parameter_invalid;

    if (changes.isSet(CLIENT_NICKNAME))
    {
        const std::string nickname = changes.getAsString(CLIENT_NICKNAME);
        // The client's own current nickname is in the index too, so setting it again also counts
        // as in use.
        if (m_ClientNameList.count(nickname) != 0)
            return ERROR_client_nickname_inuse;
        // The old name must leave the index before the next statement overwrites it, as it is the
        // key to erase.
        if (m_ClientNameList.erase(client->getVariables().getAsString(CLIENT_NICKNAME)) == 0)
            logMessage("editClient() couldn't find old nickname in list", LogLevel_ERROR, LogChannel,
                       m_ServerID);
        (void)client->getVariables().setAsString(CLIENT_NICKNAME, nickname);
        m_ClientNameList[nickname] = clientId;
        m_ClientIDCache.updateClient(client);
    }
    client->getVariables().applyChanges(changes, VariableMask_All);
    client->updateInfoString();
    return ERROR_ok;
}

ErrorCode ChanClients::resetClientIdleTime(uint16_t clientId)
{
    Client* client = findClient(clientId);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    client->resetIdleTime();
    m_ClientIDCache.sweep();
    return ERROR_ok;
}

// Unknown ids are appended to notFound while the rest are still muted; the result is ERROR_ok even
// if none was found.
ErrorCode ChanClients::muteClients(uint16_t clientId, const std::vector<uint16_t>& ids,
                                   std::vector<uint16_t>& notFound)
{
    Client* client = findClient(clientId);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    for (uint16_t id : ids)
    {
        if (Client* other = findClient(id))
            client->muteClient(other);
        else
            notFound.push_back(id);
    }
    return ERROR_ok;
}

ErrorCode ChanClients::unmuteClients(uint16_t clientId, const std::vector<uint16_t>& ids)
{
    Client* client = findClient(clientId);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    // Ids are passed on without a lookup, so those of clients that have left are accepted as well.
    for (uint16_t id : ids)
        client->unmuteClient(id);
    return ERROR_ok;
}

} // namespace xqj
