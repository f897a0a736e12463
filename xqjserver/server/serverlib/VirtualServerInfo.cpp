// Text messages, connection information, the server's readable properties and the server edit.
//
// Connection figures of another client leave out every address and port: the players are
// strangers to each other, and a client asking about itself is the only one that sees them.

#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/Connection.h"
#include "xqjserver/common/CustomTime.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/PacketHandler.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/Utf8Helpers.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/VirtualServerState.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include <algorithm>
#include <set>

namespace xqj
{

namespace
{

// The limit counts bytes, not characters: 512 two-byte UTF-8 characters just fit, and one more
// byte is refused.
constexpr size_t kMaxTextMessageBytes = 1024;
// The slot of m_ConnectionInfoRequests for requests about a client's connection.
// addConnectionInfoRequest also treats this kind differently when it looks for duplicates.
constexpr uint32_t kConnectionInfoKind = 0;
constexpr uint16_t REASON_EDITED = 10;

// Properties a server edit may not set: identity, counters and what the server derives itself.
constexpr uint64_t kReadOnlyServerProperties[] = {
    VIRTUALSERVER_UNIQUE_IDENTIFIER,
    VIRTUALSERVER_PLATFORM,
    VIRTUALSERVER_VERSION,
    VIRTUALSERVER_CLIENTSONLINE,
    VIRTUALSERVER_CHANNELSONLINE,
    VIRTUALSERVER_CREATED,
    VIRTUALSERVER_UPTIME,
    VIRTUALSERVER_KEYPAIR,
    VIRTUALSERVER_FILEBASE,
    VIRTUALSERVER_FLAG_PASSWORD,
    VIRTUALSERVER_ID,
    VIRTUALSERVER_CLIENT_CONNECTIONS,
    VIRTUALSERVER_QUERY_CLIENT_CONNECTIONS,
    VIRTUALSERVER_MONTH_BYTES_DOWNLOADED,
    VIRTUALSERVER_MONTH_BYTES_UPLOADED,
    VIRTUALSERVER_TOTAL_BYTES_DOWNLOADED,
    VIRTUALSERVER_TOTAL_BYTES_UPLOADED,
};

} // namespace

// Picks the recipients by target mode under the lock, collects them as plain IDs and sends one
// shared notice once the lock is released. Mode 1 reaches one client, mode 2 the members of a
// channel, mode 3 everyone; an invoker of 0 means no client is behind the message.
ErrorCode VirtualServer::sendTextMessage(const std::string& message, uint16_t targetMode, uint64_t target,
                                         uint16_t invoker)
{
    if (message.empty() || message.size() > kMaxTextMessageBytes)
        return ERROR_parameter_invalid_size;
    // The message is const, so the cleaning works on a copy. The size was checked on the raw
    // message; from here on the host callbacks and the notice use the cleaned text only.
    std::string text = message;
    (void)removeControlCharacters(text, false, false);

    // A unique_lock rather than a lock_guard, because it has to be released by hand before the
    // sending below.
    std::unique_lock lock(m_ServerMutex);
    std::string invokerName;
    if (const ErrorCode error = takeInvoker(invoker, invokerName))
        return error;

    // A set, so that a client writing to itself gets the message once although it is both target
    // and invoker.
    std::set<uint16_t> recipients;
    switch (targetMode)
    {
    case 1:
    {
        // The range check has to come before the cast: 65537 would otherwise be cut to 1 and the
        // message would reach client 1.
        if (target > UINT16_MAX || findClient(static_cast<uint16_t>(target)) == nullptr)
            return ERROR_client_invalid_id;
        recipients.insert(static_cast<uint16_t>(target));
        // The sender gets a copy of its own private message.
        if (invoker != 0)
            recipients.insert(invoker);
        break;
    }
    case 2:
    {
        // A client can write only to the channel it is in, so its target value is ignored here;
        // target names the channel only when the invoker is 0. The result of findClient is used
        // without a null check, which relies on takeInvoker having turned away an unknown invoker.
        const Channel* channel = invoker != 0 ? findClient(invoker)->getChannel() : findChannel(target);
        if (channel == nullptr)
            return ERROR_channel_invalid_id;
        std::vector<uint16_t> members;
        channel->getClientIDList(members);
        recipients.insert(members.begin(), members.end());
        if (const auto onChannelText = m_pManager->getFunctions().onChannelTextMessageEvent)
        {
            // The scope covers just the callback. The server lock is still held while the host
            // runs, and the host hears of the text before any client is sent it.
            const HostCallScope host;
            onChannelText(m_ServerID, invoker, channel->getChannelID(), text.c_str());
        }
        break;
    }
    case 3:
    {
        std::vector<uint16_t> everyone;
        m_pChanClients->getClientIDList(everyone);
        recipients.insert(everyone.begin(), everyone.end());
        if (const auto onServerText = m_pManager->getFunctions().onServerTextMessageEvent)
        {
            const HostCallScope host;
            onServerText(m_ServerID, invoker, text.c_str());
        }
        break;
    }
    default:
        return ERROR_parameter_invalid;
    }

    ParamBuilder notice = makeCommand("notifytextmessage");
    notice.addUInt("targetmode", targetMode);
    notice.addString("msg", text);
    // Only a private message names its target; in the other modes the target argument may have
    // been ignored, as for a client's channel text.
    if (targetMode == 1)
        notice.addUInt64("target", target);
    notice.appendParams(buildInvokerParams(invoker, invokerName));
    // From here on only local data is used: the notice and the recipient IDs. A client may
    // therefore leave between this line and its send.
    lock.unlock();

    sendToClients(notice, std::vector<uint16_t>(recipients.begin(), recipients.end()));
    return ERROR_ok;
}

// Copies the running idle time into the client's variables. getConnectionInfo and
// setConnectionInfo report that stored copy, so it is only as fresh as the last call of this
// method.
ErrorCode VirtualServer::updateClientIdleTime(uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    Client* client = findClient(clientID);
    if (client == nullptr)
        return ERROR_client_invalid_id;
    client->getVariables().setAsUInt64(CLIENT_IDLE_TIME, client->getIdleTime());
    return ERROR_ok;
}

// Answers the requester at once when the figures at hand will do. If another client's figures are
// stale, it notes the request and asks the target instead; setConnectionInfo sends the answer
// later. ERROR_ok therefore does not mean that the answer has gone out.
ErrorCode VirtualServer::getConnectionInfo(uint16_t requester, uint16_t target, bool other)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* client = findClient(target);
    if (client == nullptr || findClient(requester) == nullptr)
        return ERROR_client_invalid_id;
    // A client that is not a voice client has no figures to give, so it is refused before the
    // packet handler is asked.
    if (!client->isVoiceClient())
        return ERROR_client_invalid_type;
    (void)updateClientIdleTime(target);
    if (!m_pPacketHandler)
        return ERROR_client_invalid_id;

    bool stale = false;
    std::string figures;
    // The mask decides which fields end up in the figures, so the caller must pass the right value
    // for other.
    const uint32_t mask = other ? VariableMask_ConnectionPublic : VariableMask_ConnectionRequest;
    if (const ErrorCode error = m_pPacketHandler->getConnectionInfo(target, mask, stale, figures))
        return error;

    // Staleness matters only for another client's figures; a client asking about itself gets what
    // is at hand. The request is noted before the target is asked, so that the report finds it
    // waiting.
    if (other && stale)
    {
        (void)addConnectionInfoRequest(kConnectionInfoKind, requester, target);
        sendPacketToClient(makeCommandPacket(makeCommand("notifyconnectioninforequest"), target));
        return ERROR_ok;
    }
    ParamBuilder answer = makeCommand("notifyconnectioninfo");
    answer.addUInt16("clid", target);
    answer.appendParams(figures);
    answer.addUInt64("connection_idle_time", client->getVariables().getAsUInt64(CLIENT_IDLE_TIME));
    sendPacketToClient(makeCommandPacket(answer, requester));
    return ERROR_ok;
}

// Second half of a stale getConnectionInfo: builds one report about clientID and sends it to each
// client waiting for it. With nobody waiting it sends nothing and still returns ERROR_ok.
ErrorCode VirtualServer::setConnectionInfo(uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* client = findClient(clientID);
    if (client == nullptr || !m_pPacketHandler)
        return ERROR_client_invalid_id;
    bool stale = false;
    std::string figures;
    // Forwarded only to other clients: no addresses.
    if (const ErrorCode error =
            m_pPacketHandler->getConnectionInfo(clientID, VariableMask_ConnectionPublic, stale, figures))
        return error;
    ParamBuilder report = makeCommand("notifyconnectioninfo");
    report.addUInt16("clid", clientID);
    report.appendParams(figures);
    report.addUInt64("connection_idle_time", client->getVariables().getAsUInt64(CLIENT_IDLE_TIME));

    auto& pending = m_ConnectionInfoRequests[kConnectionInfoKind];
    for (auto it = pending.begin(); it != pending.end();)
    {
        // An entry whose requester is gone is skipped and stays in the list;
        // removeConnectionInfoRequests is what drops it.
        if (it->target == clientID && findClient(it->requester) != nullptr)
        {
            // The requester's own answer, which the target's report completes.
            auto packet = makeCommandPacket(report, it->requester);
            packet->setOwnAnswer();
            sendPacketToClient(std::move(packet));
            // erase returns the following entry, so the iterator is advanced only in the other
            // branch. Advancing it here as well would skip an entry.
            it = pending.erase(it);
        }
        else
        {
            ++it;
        }
    }
    return ERROR_ok;
}

// Returns true if the request was added and false if it was already waiting. For connection
// information, requester and target must both match, so client 5 can wait for clients 7 and 8 at
// once; for another kind one entry per requester is the limit. The kind must exist, as at() throws
// otherwise.
bool VirtualServer::addConnectionInfoRequest(uint32_t kind, uint16_t requester, uint64_t target)
{
    std::lock_guard lock(m_ServerMutex);
    auto& pending = m_ConnectionInfoRequests.at(kind);
    const bool present = std::any_of(pending.begin(), pending.end(),
                                     [&](const ConnectionInfoRequest& entry) {
                                         return entry.requester == requester &&
                                                (kind != kConnectionInfoKind || entry.target == target);
                                     });
    if (present)
        return false;
    pending.push_back({requester, target});
    return true;
}

// Drops what the client asked for, in every kind. With asTarget set it also drops what others
// asked about it, so nobody goes on waiting for its report.
void VirtualServer::removeConnectionInfoRequests(uint16_t clientID, bool asTarget)
{
    std::lock_guard lock(m_ServerMutex);
    for (auto& pending : m_ConnectionInfoRequests)
        std::erase_if(pending, [&](const ConnectionInfoRequest& entry)
                      { return entry.requester == clientID || (asTarget && entry.target == clientID); });
}

// Sends the traffic figures of the whole server to one client. Without a packet handler the
// counters stay 0 and the answer is sent all the same.
ErrorCode VirtualServer::serverRequestConnectionInfo(uint16_t clientID)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* client = clientID != 0 ? findClient(clientID) : nullptr;
    if (client == nullptr)
        return ERROR_client_invalid_id;

    // For a client that is not a voice client the builder stays without a command name, and the
    // answer is the bare parameters.
    ParamBuilder answer;
    if (client->isVoiceClient())
        answer = makeCommand("notifyserverconnectioninfo");
    uint64_t packetsSent = 0, bytesSent = 0, packetsReceived = 0, bytesReceived = 0;
    uint64_t sentSecond = 0, sentMinute = 0, receivedSecond = 0, receivedMinute = 0;
    if (m_pPacketHandler)
    {
        const Connection& totals = m_pPacketHandler->getStatisticsConnection();
        constexpr uint32_t kTotal = 3;
        packetsSent = totals.getPacketsSent(kTotal);
        bytesSent = totals.getBytesSent(kTotal);
        packetsReceived = totals.getPacketsReceived(kTotal);
        bytesReceived = totals.getBytesReceived(kTotal);
        // Packets and bytes are read from the total at index 3, while bandwidth is added up over
        // kinds 0 to 2: 100, 200 and 50 sent in the last second give 350.
        for (uint32_t kind = 0; kind < kTotal; ++kind)
        {
            // The pair holds incoming first and outgoing second; swapping the names would exchange
            // sent and received.
            const auto [inSecond, outSecond] = totals.getBandwidthLastSecond(kind);
            const auto [inMinute, outMinute] = totals.getBandwidthLastMinute(kind);
            sentSecond += outSecond;
            receivedSecond += inSecond;
            sentMinute += outMinute;
            receivedMinute += inMinute;
        }
    }
    answer.addUInt64("connection_packets_sent_total", packetsSent);
    answer.addUInt64("connection_bytes_sent_total", bytesSent);
    answer.addUInt64("connection_packets_received_total", packetsReceived);
    answer.addUInt64("connection_bytes_received_total", bytesReceived);
    answer.addUInt64("connection_bandwidth_sent_last_second_total", sentSecond);
    answer.addUInt64("connection_bandwidth_sent_last_minute_total", sentMinute);
    answer.addUInt64("connection_bandwidth_received_last_second_total", receivedSecond);
    answer.addUInt64("connection_bandwidth_received_last_minute_total", receivedMinute);
    // Counted from m_CreatedTime of the server, not from the login of the asking client.
    answer.addUInt64("connection_connected_time", static_cast<uint64_t>(getUnixTime() - m_CreatedTime));
    answer.addFloat("connection_packetloss_total",
                    static_cast<float>(m_Properties.getAsDouble(VIRTUALSERVER_TOTAL_PACKETLOSS_TOTAL)));
    answer.addFloat("connection_ping",
                    static_cast<float>(m_Properties.getAsDouble(VIRTUALSERVER_TOTAL_PING)));
    sendPacketToClient(makeCommandPacket(answer, clientID));
    return ERROR_ok;
}

ErrorCode VirtualServer::serverGetVariables(uint16_t clientID)
{
    std::unique_lock lock(m_ServerMutex);
    if (findClient(clientID) == nullptr)
        return ERROR_client_invalid_id;
    // The counters are brought up to date first, because the text below is a copy of the
    // properties at this moment.
    updateServerCounters();
    ParamBuilder answer = makeCommand("notifyserverupdated");
    answer.appendParams(m_Properties.toParamString(VariableMask_OnRequest));
    lock.unlock();
    sendPacketToClient(makeCommandPacket(answer, clientID));
    return ERROR_ok;
}

// Parses the edit into a table of its own, checks and normalises it, compares it with the current
// properties, and only then merges and announces it. An invoker of 0 is the server itself, shown
// to clients as "Server".
ErrorCode VirtualServer::serverEdit(uint16_t invoker, const std::string& params)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* invokingClient = nullptr;
    std::string invokerName = "Server";
    if (invoker != 0)
    {
        invokingClient = findClient(invoker);
        if (invokingClient == nullptr)
            return ERROR_client_invalid_id;
        invokerName = invokingClient->getVariables().getAsString(CLIENT_NICKNAME);
    }

    // A separate table, so that text which fails to parse leaves m_Properties as it was.
    Variables request;
    registerVirtualServerVariables(request);
    if (const ErrorCode error = request.setFromParamString(params))
        return error;
    // Naming one of these refuses the whole edit, even if the value given equals the current one.
    for (uint64_t index : kReadOnlyServerProperties)
        if (request.isSet(index))
            return ERROR_parameter_invalid;

    if (request.isSet(VIRTUALSERVER_MAXCLIENTS) && m_pPacketHandler &&
        getVirtualServerState(m_ServerID) != VirtualServerState_NoNetwork)
    {
        ErrorCode convert = ERROR_ok;
        const uint32_t maxClients = request.getAsUInt(VIRTUALSERVER_MAXCLIENTS, &convert);
        if (convert != ERROR_ok)
            return convert;
        // Both calls below take a signed count, so a limit of 4294967295 is passed on as
        // 2147483647 instead of turning negative.
        const auto clients = static_cast<int32_t>(std::min<uint32_t>(maxClients, INT32_MAX));
        m_pPacketHandler->setMaxClients(clients);
        m_ChanClientsCacheList.resizeClientTables(clients);
    }

    if (!request.isSet(VIRTUALSERVER_NAME) || request.getAsString(VIRTUALSERVER_NAME).empty())
        (void)request.setAsString(VIRTUALSERVER_NAME, m_Properties.getAsString(VIRTUALSERVER_NAME));

    // Read before the merge, which overwrites it; the comparison further down needs the old value.
    const uint32_t formerForcedSilence =
        m_Properties.getAsUInt(VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE);
    if (const ErrorCode error = validateServerVariables(request))
        return error;
    // Done ahead of the comparisons, so that they see the values in the form in which they will be
    // stored.
    normalizeServerVariables(request);

    if (request.isSet(VIRTUALSERVER_PASSWORD))
    {
        std::string given = request.getAsString(VIRTUALSERVER_PASSWORD);
        // Text from a client that is not a voice client gets one more hash first; a voice client's
        // text and the server's own go into the keyed hash as given.
        if (invokingClient != nullptr && !invokingClient->isVoiceClient())
            given = hashPassword(given);
        const std::string stored = hashWithServerKey(given);
        (void)request.setAsString(VIRTUALSERVER_PASSWORD, stored);
        // The flag is derived from the hashes here, which is why a request may not set it itself.
        request.setAsBool(VIRTUALSERVER_FLAG_PASSWORD, stored != hashWithServerKey(""));
    }

    // Both comparisons must run before the merge, since afterwards there would be no difference
    // left. They use separate masks: this one gives the text for the clients, the next one decides
    // whether the edit changes anything.
    const std::string announced =
        Variables::diffToParamString(m_Properties, request, VariableMask_ServerEdited);
    // An edit that changes nothing ends here with success: no merge, no announcement, no log
    // entry.
    if (Variables::diffToParamString(m_Properties, request, VariableMask_ServerEditTest).empty())
        return ERROR_ok;

    if (const ErrorCode error = m_Properties.setFromParamString(request.toParamString(VariableMask_All)))
        return error;

    const uint32_t forcedSilence =
        m_Properties.getAsUInt(VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE);
    // The threshold applies to the channels, so when it moves each existing channel has to be
    // noted as changed, not only the server.
    if (forcedSilence != formerForcedSilence)
    {
        m_ForcedSilenceMinClients.exchange(forcedSilence);
        std::vector<uint64_t> channels;
        m_pChanClients->getChannelIDList(channels);
        for (uint64_t id : channels)
            noteExistingChannelChanged(id);
    }

    ParamBuilder edited = makeCommand("notifyserveredited");
    edited.addUInt("reasonid", REASON_EDITED);
    edited.appendParams(buildInvokerParams(invoker, invokerName));
    edited.appendParams(announced);
    sendToAllClients(edited);

    if (m_Properties.getAsBool(VIRTUALSERVER_LOG_SERVER))
        log("server was edited by " + getClientLogName(invokingClient), LogLevel_INFO);
    // Depends on the mode being named in the request, not on its having changed. It runs after the
    // merge, so the new mode is already in m_Properties.
    if (request.isSet(VIRTUALSERVER_CODEC_ENCRYPTION_MODE))
        applyCodecEncryptionMode();
    return ERROR_ok;
}

} // namespace xqj
