/*
 * The records are owned by one multimap, keyed by unique identifier, and two side maps point into
 * it: connected records by client id, gone ones by the order they left. addClient enters a record
 * in the first index, removeClient moves it to the second, and erase takes a gone record out of
 * the second before freeing it. A clientID of 0 tells which index a record is in. Adding and
 * removing trim surplus records themselves, while expiry by age happens only in sweep.
 */
#include "xqjserver/common/ClientIDCache.h"

#include "xqjserver/common/Client.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/Log.h"

namespace xqj
{

namespace
{
constexpr const char* LogChannel = "ClientIDCache";
}

ClientIDCache::ClientIDCache(uint64_t serverId) : m_ServerID(serverId), m_LastSweep(getUnixTime()) {}

ClientIDCache::~ClientIDCache() = default;

void ClientIDCache::addClient(const Client* client)
{
    XQJ_ASSERT(client != 0, LogChannel);
    XQJ_ASSERT(client->getClientID() != 0, LogChannel);
    XQJ_ASSERT(m_ClientIDMap.find(client->getClientID()) == m_ClientIDMap.end(), LogChannel);

    auto entry = std::make_unique<ClientIDCacheEntry>();
    entry->uniqueIdentifier = client->getVariables().getAsString(CLIENT_UNIQUE_IDENTIFIER);
    entry->logId = client->getLogID();
    entry->clientID = client->getClientID();
    entry->nickname = client->getVariables().getAsString(CLIENT_NICKNAME);
    entry->removalTime = 0;
    m_ClientIDMap[entry->clientID] = entry.get();
    // Copied because the move below empties entry, and dropSurplusEntry still needs the key.
    const std::string uid = entry->uniqueIdentifier;
    m_Entries.emplace(uid, std::move(entry)); // after the entries of the same identifier
    dropSurplusEntry(uid);
}

void ClientIDCache::removeClient(uint16_t clientId)
{
    auto iter_id = m_ClientIDMap.find(clientId);
    XQJ_ASSERT(iter_id != m_ClientIDMap.end(), LogChannel);
    ClientIDCacheEntry* entry = iter_id->second;
    entry->clientID = 0;
    entry->removalTime = getUnixTime();
    entry->goneOrder = m_NextGoneOrder++;
    m_ClientIDMap.erase(iter_id);
    // m_Gone stores multimap iterators, which stay valid until their own element is erased, so the
    // record's iterator is looked up here.
    auto [first, last] = m_Entries.equal_range(entry->uniqueIdentifier);
    for (auto i = first; i != last; ++i)
        if (i->second.get() == entry)
            m_Gone.emplace(entry->goneOrder, i);
    // This may free the record just marked gone, if the identifier has another one, so entry must
    // not be used afterwards.
    dropSurplusEntry(entry->uniqueIdentifier);
    while (m_Gone.size() > MaxGoneEntries)
        erase(m_Gone.begin()->second);
}

void ClientIDCache::updateClient(const Client* client)
{
    auto iter_id = m_ClientIDMap.find(client->getClientID());
    XQJ_ASSERT(iter_id != m_ClientIDMap.end(), LogChannel);
    iter_id->second->nickname = client->getVariables().getAsString(CLIENT_NICKNAME);
}

void ClientIDCache::sweep()
{
    const int64_t now = getUnixTime();
    if (now < m_LastSweep + SweepIntervalSeconds)
        return;
    m_LastSweep = now;
    for (auto i = m_Entries.begin(); i != m_Entries.end();)
    {
        // A client gone at second 1000 is dropped by the first full pass at 2800 or later.
        if (i->second->removalTime != 0 && now >= i->second->removalTime + KeepGoneSeconds)
        {
            XQJ_ASSERT(i->second->clientID == 0, LogChannel);
            i = erase(i);
        }
        else
        {
            ++i;
        }
    }
}

std::vector<ClientIDCacheEntry> ClientIDCache::getEntries(const std::string& uniqueIdentifier) const
{
    std::vector<ClientIDCacheEntry> out;
    auto [first, last] = m_Entries.equal_range(uniqueIdentifier);
    for (auto i = first; i != last; ++i)
        out.push_back(*i->second);
    return out;
}

void ClientIDCache::dropSurplusEntry(const std::string& uniqueIdentifier)
{
    auto [first, last] = m_Entries.equal_range(uniqueIdentifier);
    if (std::distance(first, last) < 2)
        return;
    // Ends at the last gone record in insertion order, or at last when all are connected and
    // nothing may go.
    auto gone = last;
    for (auto i = first; i != last; ++i)
        if (i->second->clientID == 0)
            gone = i;
    if (gone != last)
        erase(gone);
}

ClientIDCache::Entries::iterator ClientIDCache::erase(Entries::iterator it)
{
    // goneOrder has to be read before the multimap erase destroys the record.
    if (it->second->clientID == 0)
        m_Gone.erase(it->second->goneOrder);
    return m_Entries.erase(it);
}

} // namespace xqj
