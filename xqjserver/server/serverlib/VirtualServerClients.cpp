// Operations on clients that are logged in.

#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Channel.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/OutgoingResendingPacket.h"
#include "xqjserver/common/ParamBuilder.h"
#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

namespace xqj
{

ErrorCode VirtualServer::clientDisconnected(uint16_t clientID, uint64_t channelID, uint16_t reasonID,
                                            const std::string& reasonParams, bool onlySelf)
{
    std::lock_guard lock(m_ServerMutex);
    const Client* client = findClient(clientID);
    if (client == nullptr)
        return ERROR_client_invalid_id;

    const std::string reasonText = quoteString(unescapeString(reasonParams));
    if (client->isVoiceClient())
    {
        if (m_Properties.getAsBool(VIRTUALSERVER_LOG_CLIENT))
            log("client disconnected " + getClientLogName(client) + " reason " + reasonText, LogLevel_INFO);
    }
    else
    {
        XQJ_ASSERT(m_ConnectedQueryClients != 0, LOG_CHANNEL);
        --m_ConnectedQueryClients;
        if (m_Properties.getAsBool(VIRTUALSERVER_LOG_QUERY))
            log("query client disconnected " + getClientLogName(client) + " reason " + reasonText,
                LogLevel_INFO);
    }

    const Channel* channel = findChannel(channelID);
    if (channel == nullptr)
        return ERROR_channel_invalid_id;

    if (const auto onClientDisconnected = m_pManager->getFunctions().onClientDisconnected)
        onClientDisconnected(m_ServerID, clientID, client->getChannelID());

    ParamBuilder notice = makeCommand("notifyclientleftview");
    notice.addUInt64("cfid", channelID);
    notice.addUInt64("ctid", 0);
    if (reasonID != 0)
    {
        notice.addUInt("reasonid", reasonID);
        notice.appendParams(reasonParams);
    }
    notice.addUInt16("clid", clientID);

    // The leaving client's copy is its last word from this server.
    const auto send = [&](uint16_t receiver)
    {
        auto packet = makeCommandPacket(notice, receiver);
        if (receiver == clientID)
            packet->setClosesConnection();
        sendPacketToClient(std::move(packet));
    };
    if (onlySelf)
    {
        send(clientID);
        return ERROR_ok;
    }
    std::vector<uint16_t> subscribers;
    channel->getSubscriberIDList(subscribers);
    for (uint16_t receiver : subscribers)
        send(receiver);
    return ERROR_ok;
}

// The leave of a client whose connection the transport gave up; comes with the client
// operations.
void VirtualServer::connectionLost(uint16_t) {}

ErrorCode VirtualServer::clientUpdate(uint16_t, const std::string&, bool)
{
    return ERROR_not_implemented;
}

} // namespace xqj
