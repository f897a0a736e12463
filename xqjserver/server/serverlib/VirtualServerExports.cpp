// The per-server exports. Each answers 1802 with a WARNING while the library is not started, then
// finds the server through the manager (the map lock is released again at once) and either reads
// under the server lock or calls one VirtualServer operation with the host as invoker (0), which
// takes the lock itself. Arguments the host gets wrong (a null out pointer, a property index
// outside its table, a port above 65535) are answered 1538 instead of ending the process.

#include "xqjserver/server/serverlib/xqjserver_api.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/ExportHelpers.h"
#include "xqjserver/server/serverlib/ServerLibPriv.h"
#include "xqjserver/server/serverlib/VirtualServer.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"

#include <limits>
#include <mutex>
#include <set>

namespace
{

using namespace xqj;

// The most ids a whisper list may hold, per kind.
constexpr size_t MAX_WHISPER_LIST_IDS = 255;
// A host port arrives as 32 bits but ends up in 16. Cut down silently, 70000 would turn into 70000
// - 65536 = 4464, so createVirtualServer compares against this bound before it passes the port on.
constexpr uint32_t MAX_PORT = 65535;

// Goes through getServerLibPriv() on each call and keeps no pointer of its own. Call it only after
// requireStartedServerLib() has answered without an error, as onServer and the exports on whole
// servers do.
VirtualServerManager& manager()
{
    return getServerLibPriv()->getVirtualServerManager();
}

// The common pattern of an export on one server: started library, known server, then the body
// with the server (held by reference until the body returns).
template <typename Body> uint32_t onServer(const char* exportName, uint64_t serverID, Body&& body)
{
    // The body's ErrorCode becomes the export's return value through guardExport. The body runs
    // before onServer returns, so the lambdas in the exports may capture their arguments and
    // locals by reference.
    return guardExport(exportName,
                       [&]() -> ErrorCode
                       {
                           // Comes before manager() is touched. An export called too early
                           // therefore answers with this error whatever else is wrong with its
                           // arguments, since the body with the argument checks has not run yet.
                           if (const ErrorCode error = requireStartedServerLib())
                               return error;
                           // The shared_ptr is a reference of its own: if another thread makes the
                           // manager drop this server meanwhile, the object still lives until the
                           // body has returned. The body must not keep the plain reference it gets
                           // beyond that.
                           const std::shared_ptr<VirtualServer> server = manager().getServer(serverID);
                           if (!server)
                               return ERROR_server_invalid_id;
                           return body(*server);
                       });
}

// Client ids travel in 32-bit arguments; one that does not fit 16 bits names no client.
ErrorCode toClientID(uint32_t clientID, uint16_t& out)
{
    // Refusing is what keeps a wrong id from reaching another client: 65537 cut to 16 bits would
    // be 1 and hit client 1. The value 0 passes this test, so the lookup or operation that follows
    // has to deal with it. On an error, out keeps its old value.
    if (clientID > std::numeric_limits<uint16_t>::max())
        return ERROR_client_invalid_id;
    out = static_cast<uint16_t>(clientID);
    return ERROR_ok;
}

// The property index from the host, checked against the set it names.
ErrorCode checkedIndex(const Variables& set, int32_t property, uint64_t& index)
{
    // Must come before the cast, because -1 would become 18446744073709551615 as an unsigned
    // index. The upper bound is left to the set's own checkIndex, as each kind of set has its own
    // number of properties.
    if (property < 0)
        return ERROR_parameter_invalid;
    index = static_cast<uint64_t>(property);
    return set.checkIndex(index);
}

// The caller holds the server lock and has checked result for null. The host's variable is written
// only once the value has been read without error, so after a failure it still holds what the host
// put there.
ErrorCode readInt(const Variables& set, int32_t property, int32_t* result)
{
    uint64_t index = 0;
    if (const ErrorCode error = checkedIndex(set, property, index))
        return error;
    // getAsInt hands back the value and reports trouble through this second channel, so the value
    // must not be used before error has been looked at. Starting from ERROR_ok keeps the test
    // valid if the call leaves error alone.
    ErrorCode error = ERROR_ok;
    const int32_t value = set.getAsInt(index, &error);
    if (error != ERROR_ok)
        return error;
    *result = value;
    return ERROR_ok;
}

// Same contract as readInt, with the same function shape so that either can be passed as `read`.
// The text for the host is made here, while the caller still holds the server lock, so the set
// cannot change under it. The index check is the only source of an error.
ErrorCode readString(const Variables& set, int32_t property, char** result)
{
    uint64_t index = 0;
    if (const ErrorCode error = checkedIndex(set, property, index))
        return error;
    *result = copyTextForHost(set.getAsString(index));
    return ERROR_ok;
}

// One property of a client, channel or the server, read under the server lock with `read`
// (readInt or readString).
template <typename Out>
ErrorCode readClientProperty(VirtualServer& server, uint32_t clientID, int32_t property, Out* result,
                             ErrorCode (*read)(const Variables&, int32_t, Out*))
{
    // The checks that need no server state come first, so a null pointer or an id that is too
    // large is answered without waiting for the lock. A null result wins over a wrong client id
    // when both are given.
    uint16_t id = 0;
    if (result == nullptr)
        return ERROR_parameter_invalid;
    if (const ErrorCode error = toClientID(clientID, id))
        return error;
    // findClient returns a plain pointer into the server's own data. The lock has to span the
    // lookup and the read, because the pointer means nothing once another thread can remove the
    // client.
    std::lock_guard lock(server.getServerLock());
    const Client* client = server.findClient(id);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    // Out ties result and read together: int32_t goes with readInt and char* with readString. A
    // mismatched pair does not compile.
    return read(client->getVariables(), property, result);
}

// The channel counterpart of readClientProperty. Channel ids use the full 64 bits of the argument,
// so there is no narrowing step and findChannel alone decides whether the id names a channel.
template <typename Out>
ErrorCode readChannelProperty(VirtualServer& server, uint64_t channelID, int32_t property, Out* result,
                              ErrorCode (*read)(const Variables&, int32_t, Out*))
{
    if (result == nullptr)
        return ERROR_parameter_invalid;
    std::lock_guard lock(server.getServerLock());
    const Channel* channel = server.findChannel(channelID);
    if (channel == nullptr)
        return ERROR_channel_invalid_id;
    // A Channel is itself usable as a Variables set and is passed directly, while a Client hands
    // out its set through getVariables().
    return read(*channel, property, result);
}

// Needs no lookup below the server, so after the null check only the property index can be
// refused, by read itself.
template <typename Out>
ErrorCode readServerProperty(VirtualServer& server, int32_t property, Out* result,
                             ErrorCode (*read)(const Variables&, int32_t, Out*))
{
    if (result == nullptr)
        return ERROR_parameter_invalid;
    std::lock_guard lock(server.getServerLock());
    // Has to run before the read and under the same lock, so that the read sees the counters just
    // brought up to date and no other thread gets in between.
    server.updateServerCounters();
    return read(server.getProperties(), property, result);
}

// The staging setters check the index against a fresh set of the kind; a negative index is
// refused here, before it turns into a huge unsigned one.
ErrorCode stagedIndex(int32_t property, uint64_t& index)
{
    // Only the lower bound is tested, since no property set is at hand here. An index past the end
    // of the table passes on to the server's setter.
    if (property < 0)
        return ERROR_parameter_invalid;
    index = static_cast<uint64_t>(property);
    return ERROR_ok;
}

// The six staging setters: a string's value must be given, the client or channel must be one
// (ownerError, worked out beforehand), the property must be an index, in this order; then set
// stages the value at that index.
template <typename Set>
uint32_t stageOnServer(const char* exportName, uint64_t serverID, int32_t property, bool valueGiven,
                       ErrorCode ownerError, Set&& set)
{
    // valueGiven and ownerError are worked out by the caller but only looked at in here, after the
    // library and server checks. An unknown server is thus reported as such even when the client
    // id is wrong too.
    return onServer(exportName, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        uint64_t index = 0;
                        // With a null string and client id 70000 together, the answer is
                        // ERROR_parameter_invalid and not ERROR_client_invalid_id, because this
                        // test comes first. Setters for integers pass true, as an int argument is
                        // always there.
                        if (!valueGiven)
                            return ERROR_parameter_invalid;
                        if (ownerError)
                            return ownerError;
                        if (const ErrorCode error = stagedIndex(property, index))
                            return error;
                        return set(server, index);
                    });
}

// The entries of a 0-terminated id list, at most limit + 1 of them read: a longer list is
// refused without reading it to its end.
template <typename Id> std::vector<Id> readIdList(const Id* list, size_t limit)
{
    // A null list gives the same result as one that starts with its 0 terminator: no ids. Callers
    // that must tell the two apart have to test the pointer themselves.
    std::vector<Id> ids;
    if (list == nullptr)
        return ids;
    // The size test uses <= so that one id more than allowed can get in. With limit 255 a list of
    // 300 ids yields 256 entries, and the caller recognises the excess by size() > limit. Stopping
    // at 255 would make a long list look like one that just fits.
    for (size_t i = 0; list[i] != 0 && ids.size() <= limit; ++i)
        ids.push_back(list[i]);
    return ids;
}

// The traffic totals of the server-wide statistics connection, summed over the three kinds.
ErrorCode readTraffic(VirtualServer& server, int32_t property, uint64_t& value)
{
    constexpr uint32_t TOTAL = 3;
    // Held until the function returns, because both the handler pointer and the statistics
    // reference belong to the server and are read through below.
    std::lock_guard lock(server.getServerLock());
    // The handler is tested before the property is looked at, so a server without one answers
    // ERROR_currently_not_possible even for a property that the switch does not know.
    PacketHandler* handler = server.getPacketHandler();
    if (handler == nullptr)
        return ERROR_currently_not_possible; // a server without network: the manager makes none
    const Connection& statistics = handler->getStatisticsConnection();
    // The host's property is compared with the constants directly and never used as an index, so a
    // negative number needs no test of its own and ends in default. value is set only in the cases
    // that return ERROR_ok.
    switch (property)
    {
    case CONNECTION_PACKETS_SENT_TOTAL:
        value = statistics.getPacketsSent(TOTAL);
        return ERROR_ok;
    case CONNECTION_BYTES_SENT_TOTAL:
        value = statistics.getBytesSent(TOTAL);
        return ERROR_ok;
    case CONNECTION_PACKETS_RECEIVED_TOTAL:
        value = statistics.getPacketsReceived(TOTAL);
        return ERROR_ok;
    case CONNECTION_BYTES_RECEIVED_TOTAL:
        value = statistics.getBytesReceived(TOTAL);
        return ERROR_ok;
    // The bandwidth calls return both directions as a pair: second is what was sent, first is what
    // was received. The four bandwidth cases differ only in the period and in the half they take,
    // so swapping first and second would exchange the directions without any error.
    case CONNECTION_BANDWIDTH_SENT_LAST_SECOND_TOTAL:
        value = statistics.getBandwidthLastSecond(TOTAL).second;
        return ERROR_ok;
    case CONNECTION_BANDWIDTH_SENT_LAST_MINUTE_TOTAL:
        value = statistics.getBandwidthLastMinute(TOTAL).second;
        return ERROR_ok;
    case CONNECTION_BANDWIDTH_RECEIVED_LAST_SECOND_TOTAL:
        value = statistics.getBandwidthLastSecond(TOTAL).first;
        return ERROR_ok;
    case CONNECTION_BANDWIDTH_RECEIVED_LAST_MINUTE_TOTAL:
        value = statistics.getBandwidthLastMinute(TOTAL).first;
        return ERROR_ok;
    // Other connection properties are refused as well, even if they have a constant: only the
    // eight totals above can be read here.
    default:
        return ERROR_parameter_invalid;
    }
}

} // namespace

// ---- Clients -------------------------------------------------------------------------------------

uint32_t xqjserver_getClientVariableAsInt(uint64_t serverID, uint32_t clientID, int32_t property,
                                          int32_t* result)
{
    // __func__ is passed from the export's own body, where it is the name of the export. Inside
    // the lambda it would name the lambda's call operator instead.
    return onServer(__func__, serverID,
                    [&](VirtualServer& server)
                    { return readClientProperty(server, clientID, property, result, readInt); });
}

uint32_t xqjserver_getClientVariableAsString(uint64_t serverID, uint32_t clientID, int32_t property,
                                             char** result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server)
                    { return readClientProperty(server, clientID, property, result, readString); });
}

uint32_t xqjserver_setClientVariableAsInt(uint64_t serverID, uint32_t clientID, int32_t property,
                                          int32_t value)
{
    // The id is narrowed out here because the staging lambda needs the 16-bit form. A failure is
    // kept in idError and not returned at once, which leaves the order of the answers to
    // stageOnServer. On failure id stays 0, but the lambda is then not run.
    uint16_t id = 0;
    const ErrorCode idError = toClientID(clientID, id);
    return stageOnServer(__func__, serverID, property, true, idError,
                         [&](VirtualServer& server, uint64_t index)
                         { return server.setClientVariableAsInt(id, index, value); });
}

uint32_t xqjserver_setClientVariableAsString(uint64_t serverID, uint32_t clientID, int32_t property,
                                             const char* value)
{
    uint16_t id = 0;
    const ErrorCode idError = toClientID(clientID, id);
    // The null test has to happen before the lambda, which hands value to the server's string
    // setter. An empty text is a given value and goes through.
    return stageOnServer(__func__, serverID, property, value != nullptr, idError,
                         [&](VirtualServer& server, uint64_t index)
                         { return server.setClientVariableAsString(id, index, value); });
}

// The second half of a change to a client: the two setters above stage single values, and this
// call hands the client's staged values to the server in one operation.
uint32_t xqjserver_flushClientVariable(uint64_t serverID, uint32_t clientID)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        uint16_t id = 0;
                        if (const ErrorCode error = toClientID(clientID, id))
                            return error;
                        return server.flushClientVariable(id);
                    });
}

// Either list may be null or empty, and with both empty the server is called with no ids at all.
// The opposite of clientMove, where a list without ids is refused.
uint32_t xqjserver_setClientWhisperList(uint64_t serverID, uint32_t clientID, const uint64_t* channelID,
                                        const uint16_t* clientIDArray)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        uint16_t id = 0;
                        if (const ErrorCode error = toClientID(clientID, id))
                            return error;
                        // Both lengths are checked before anything changes.
                        const std::vector<uint64_t> channels = readIdList(channelID, MAX_WHISPER_LIST_IDS);
                        const std::vector<uint16_t> clients = readIdList(clientIDArray, MAX_WHISPER_LIST_IDS);
                        // The limit holds for each kind on its own: 255 channels together with 255
                        // clients pass, while 256 of either kind refuse the whole call before
                        // setWhisperList is reached.
                        if (channels.size() > MAX_WHISPER_LIST_IDS || clients.size() > MAX_WHISPER_LIST_IDS)
                            return ERROR_parameter_invalid_size;
                        return server.setWhisperList(0, id, channels, clients);
                    });
}

uint32_t xqjserver_getClientList(uint64_t serverID, uint16_t** result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        if (result == nullptr)
                            return ERROR_parameter_invalid;
                        // The ids are gathered in a local vector first and turned into the host's
                        // array after getClientList has returned. The export takes no server lock
                        // of its own around either step.
                        std::vector<uint16_t> ids;
                        server.getClientList(ids);
                        *result = copyIdArrayForHost(ids);
                        return ERROR_ok;
                    });
}

uint32_t xqjserver_getChannelOfClient(uint64_t serverID, uint32_t clientID, uint64_t* result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        uint16_t id = 0;
                        if (result == nullptr)
                            return ERROR_parameter_invalid;
                        if (const ErrorCode error = toClientID(clientID, id))
                            return error;
                        // Covers the lookup and the getChannelID() call, as the client pointer may
                        // only be used while the lock is held.
                        std::lock_guard lock(server.getServerLock());
                        const Client* client = server.findClient(id);
                        if (client == nullptr)
                            return ERROR_client_invalid_id;
                        *result = client->getChannelID();
                        return ERROR_ok;
                    });
}

uint32_t xqjserver_clientMove(uint64_t serverID, uint64_t newChannelID, const uint16_t* clientIDArray)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        // The array is walked without a null test further down, so the pointer has
                        // to be refused here. The ids already are 16 bits wide and need no
                        // toClientID.
                        if (clientIDArray == nullptr)
                            return ERROR_parameter_invalid;
                        {
                            // The inner block gives the lock back before server.clientMove, which
                            // takes it itself. As the channel is checked before the list is read,
                            // an unknown channel with an empty list is answered with
                            // ERROR_channel_invalid_id.
                            std::lock_guard lock(server.getServerLock());
                            if (server.findChannel(newChannelID) == nullptr)
                                return ERROR_channel_invalid_id;
                        }
                        std::vector<uint16_t> clients;
                        // The 0 that ends the list is not copied, so no entry in clients can be 0,
                        // the number that stands for the host as invoker.
                        for (size_t i = 0; clientIDArray[i] != 0; ++i)
                            clients.push_back(clientIDArray[i]);
                        // An empty list would move the invoker, which the host is not.
                        if (clients.empty())
                            return ERROR_parameter_invalid;
                        return server.clientMove(0, newChannelID, "", clients, 0, "");
                    });
}

// ---- Channels ------------------------------------------------------------------------------------

uint32_t xqjserver_getChannelVariableAsInt(uint64_t serverID, uint64_t channelID, int32_t property,
                                           int32_t* result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server)
                    { return readChannelProperty(server, channelID, property, result, readInt); });
}

uint32_t xqjserver_getChannelVariableAsString(uint64_t serverID, uint64_t channelID, int32_t property,
                                              char** result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server)
                    { return readChannelProperty(server, channelID, property, result, readString); });
}

uint32_t xqjserver_setChannelVariableAsInt(uint64_t serverID, uint64_t channelID, int32_t property,
                                           int32_t value)
{
    // ERROR_ok as ownerError means there is nothing to check beforehand: a channel id needs no
    // narrowing. Whether the channel exists is left to the server's setter.
    return stageOnServer(__func__, serverID, property, true, ERROR_ok,
                         [&](VirtualServer& server, uint64_t index)
                         { return server.setChannelVariableAsInt(channelID, index, value); });
}

uint32_t xqjserver_setChannelVariableAsString(uint64_t serverID, uint64_t channelID, int32_t property,
                                              const char* value)
{
    return stageOnServer(__func__, serverID, property, value != nullptr, ERROR_ok,
                         [&](VirtualServer& server, uint64_t index)
                         { return server.setChannelVariableAsString(channelID, index, value); });
}

// Companion of the two channel setters above. It takes only the channel id, because the values to
// apply are those staged on the server before.
uint32_t xqjserver_flushChannelVariable(uint64_t serverID, uint64_t channelID)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) { return server.flushChannelVariable(channelID); });
}

uint32_t xqjserver_flushChannelCreation(uint64_t serverID, uint64_t channelParentID, uint64_t* result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        if (result == nullptr)
                            return ERROR_parameter_invalid;
                        // Starts at 0 so that the host gets a defined number in any case. The
                        // result is written even when the call fails, so the host has to look at
                        // the returned error before it uses the id.
                        uint64_t newChannelID = 0;
                        const ErrorCode error = server.flushChannelCreation(channelParentID, newChannelID);
                        *result = newChannelID;
                        return error;
                    });
}

uint32_t xqjserver_getChannelList(uint64_t serverID, uint64_t** result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        if (result == nullptr)
                            return ERROR_parameter_invalid;
                        std::vector<uint64_t> ids;
                        server.getChannelList(ids);
                        *result = copyIdArrayForHost(ids);
                        return ERROR_ok;
                    });
}

uint32_t xqjserver_getChannelClientList(uint64_t serverID, uint64_t channelID, uint16_t** result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        if (result == nullptr)
                            return ERROR_parameter_invalid;
                        std::vector<uint16_t> ids;
                        {
                            // The lock covers only the part that uses the channel pointer. Once
                            // ids holds its own copy the channel is no longer needed, and the
                            // host's array is made after the lock has been released.
                            std::lock_guard lock(server.getServerLock());
                            const Channel* channel = server.findChannel(channelID);
                            if (channel == nullptr)
                                return ERROR_channel_invalid_id;
                            channel->getClientIDList(ids);
                        }
                        *result = copyIdArrayForHost(ids);
                        return ERROR_ok;
                    });
}

uint32_t xqjserver_getParentChannelOfChannel(uint64_t serverID, uint64_t channelID, uint64_t* result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        if (result == nullptr)
                            return ERROR_parameter_invalid;
                        // The lock lasts to the end of the body, since the parent id is read from
                        // the channel itself.
                        std::lock_guard lock(server.getServerLock());
                        const Channel* channel = server.findChannel(channelID);
                        if (channel == nullptr)
                            return ERROR_channel_invalid_id;
                        *result = channel->getParentChannelID();
                        return ERROR_ok;
                    });
}

uint32_t xqjserver_channelDelete(uint64_t serverID, uint64_t channelID, int32_t force)
{
    // Any value of force other than 0 counts as true, -1 included. The 0 between the two arguments
    // is the invoker; in channelMove below it comes last.
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) { return server.channelDelete(channelID, 0, force != 0); });
}

uint32_t xqjserver_channelMove(uint64_t serverID, uint64_t channelID, uint64_t newChannelParentID,
                               uint64_t newOrder)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server)
                    { return server.channelMove(channelID, newChannelParentID, newOrder, 0); });
}

// ---- The server's own properties and traffic -------------------------------------------------------

uint32_t xqjserver_getVirtualServerVariableAsInt(uint64_t serverID, int32_t property, int32_t* result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server)
                    { return readServerProperty(server, property, result, readInt); });
}

uint32_t xqjserver_getVirtualServerVariableAsString(uint64_t serverID, int32_t property, char** result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server)
                    { return readServerProperty(server, property, result, readString); });
}

uint32_t xqjserver_setVirtualServerVariableAsInt(uint64_t serverID, int32_t property, int32_t value)
{
    // The server's own properties go through the same staging steps as those of clients and
    // channels, but have no owner id to check, hence ERROR_ok. They take effect through
    // flushVirtualServerVariable.
    return stageOnServer(__func__, serverID, property, true, ERROR_ok,
                         [&](VirtualServer& server, uint64_t index)
                         { return server.setServerVariableAsInt(index, value); });
}

uint32_t xqjserver_setVirtualServerVariableAsString(uint64_t serverID, int32_t property, const char* value)
{
    return stageOnServer(__func__, serverID, property, value != nullptr, ERROR_ok,
                         [&](VirtualServer& server, uint64_t index)
                         { return server.setServerVariableAsString(index, value); });
}

uint32_t xqjserver_flushVirtualServerVariable(uint64_t serverID)
{
    return onServer(__func__, serverID, [&](VirtualServer& server) { return server.flushServerVariable(); });
}

// Reads the traffic totals and not the server's property set, so the property is one of the
// connection constants in readTraffic. An index meant for getVirtualServerVariableAsInt has
// another meaning here.
uint32_t xqjserver_getVirtualServerConnectionVariableAsUInt64(uint64_t serverID, int32_t property,
                                                              uint64_t* result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        if (result == nullptr)
                            return ERROR_parameter_invalid;
                        // The total goes through a local, so the host's variable keeps its old
                        // content when readTraffic refuses.
                        uint64_t value = 0;
                        if (const ErrorCode error = readTraffic(server, property, value))
                            return error;
                        *result = value;
                        return ERROR_ok;
                    });
}

// Gives the same eight totals as the UInt64 export, converted at the end. A double holds whole
// numbers exactly up to 2^53; beyond that the total is rounded, so 9007199254740993 arrives as
// 9007199254740992. Exact byte counts need the other export.
uint32_t xqjserver_getVirtualServerConnectionVariableAsDouble(uint64_t serverID, int32_t property,
                                                              double* result)
{
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        if (result == nullptr)
                            return ERROR_parameter_invalid;
                        uint64_t value = 0;
                        if (const ErrorCode error = readTraffic(server, property, value))
                            return error;
                        *result = static_cast<double>(value);
                        return ERROR_ok;
                    });
}

// ---- Servers as a whole ----------------------------------------------------------------------------

uint32_t xqjserver_getVirtualServerList(uint64_t** result)
{
    // There is no single server to find, so this uses guardExport directly and has to repeat the
    // start check that onServer would make.
    return guardExport(__func__,
                       [&]() -> ErrorCode
                       {
                           if (const ErrorCode error = requireStartedServerLib())
                               return error;
                           if (result == nullptr)
                               return ERROR_parameter_invalid;
                           // A std::set is sorted and free of duplicates, so the host gets the ids
                           // in ascending order.
                           std::set<uint64_t> ids;
                           manager().getServerList(ids);
                           *result = copyIdArrayForHost(std::vector<uint64_t>(ids.begin(), ids.end()));
                           return ERROR_ok;
                       });
}

uint32_t xqjserver_stopVirtualServer(uint64_t serverID)
{
    // Does not go through onServer, so this call holds no reference to the server while the
    // manager stops it. An unknown id is therefore answered by stopServer and not by a lookup
    // here.
    return guardExport(__func__,
                       [&]() -> ErrorCode
                       {
                           if (const ErrorCode error = requireStartedServerLib())
                               return error;
                           return manager().stopServer(serverID);
                       });
}

uint32_t xqjserver_createVirtualServer(uint32_t serverPort, const char* serverIp, const char* serverName,
                                       const char* serverKeyPair, uint32_t serverMaxClients, uint64_t* result)
{
    return guardExport(__func__,
                       [&]() -> ErrorCode
                       {
                           if (const ErrorCode error = requireStartedServerLib())
                               return error;
                           // Must precede the write of 0 below it. From then on a refused port,
                           // address or name leaves the host with 0 instead of an old id.
                           if (result == nullptr)
                               return ERROR_parameter_invalid;
                           *result = 0;
                           // The socket's port is 16 bits: a larger one would bind elsewhere than
                           // the server's virtualserver_port says.
                           if (serverPort > MAX_PORT || serverIp == nullptr || serverName == nullptr)
                               return ERROR_parameter_invalid;
                           // Built in three steps whose order matters: registering gives the set
                           // its properties, the name is then put into one of them, and
                           // normalizing comes last so that it works on the set with the name
                           // already in it.
                           Variables properties;
                           registerVirtualServerVariables(properties);
                           (void)properties.setAsString(VIRTUALSERVER_NAME, serverName);
                           VirtualServer::normalizeServerVariables(properties);
                           // addServer writes the new id straight into the host's variable. A
                           // missing key pair is allowed and passed on as an empty text, unlike a
                           // missing address or name, which were refused above.
                           return manager().addServer(
                               *result, properties, serverIp, static_cast<int32_t>(serverPort),
                               serverKeyPair != nullptr ? serverKeyPair : "", serverMaxClients);
                       });
}

uint32_t xqjserver_getVirtualServerKeyPair(uint64_t serverID, char** result)
{
    // Reads one fixed property, so there is no index to check and the counters are not updated as
    // they are in readServerProperty. The text includes the server's key pair as stored, so the
    // host should treat it as a secret.
    return onServer(__func__, serverID,
                    [&](VirtualServer& server) -> ErrorCode
                    {
                        if (result == nullptr)
                            return ERROR_parameter_invalid;
                        *result = copyTextForHost(server.getPropertyAsString(VIRTUALSERVER_KEYPAIR));
                        return ERROR_ok;
                    });
}
