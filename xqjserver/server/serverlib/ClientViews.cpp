// The view texts and invoker keys that the login, client, channel and text operations share.

#include "xqjserver/server/serverlib/ClientViews.h"

#include "xqjserver/common/ChanClients.h"
#include "xqjserver/common/Client.h"
#include "xqjserver/common/VariableDefinitions.h"
#include "xqjserver/server/serverlib/VirtualServer.h"

namespace xqj
{

// Prepares the three notifications of one channel change together, so they agree on target, reason
// and extra parameters. Entries for single clients are appended afterwards, as
// buildClientEnterView does.
ClientViewTexts::ClientViewTexts(uint64_t from, uint64_t to, uint32_t reason, const std::string& extra)
    : reason(reason), extra(extra), enterView(makeCommand("notifycliententerview")),
      leftView(makeCommand("notifyclientleftview")), moved(makeCommand("notifyclientmoved"))
{
    for (ParamBuilder* text : {&enterView, &leftView})
    {
        text->addUInt64("cfid", from);
        text->addUInt64("ctid", to);
        text->addUInt("reasonid", reason);
        text->appendParams(extra);
    }
    // The moved text carries no "cfid", which is why it is filled outside the loop.
    moved.addUInt64("ctid", to);
    moved.addUInt("reasonid", reason);
    moved.appendParams(extra);
}

std::string VirtualServer::buildClientEnterView(uint64_t from, uint64_t to, uint32_t reason,
                                                const std::string& extra, const std::string& entries)
{
    // With no clients to show there is no command at all, not one with an empty list; callers get
    // an empty string.
    if (entries.empty())
        return {};
    ClientViewTexts texts(from, to, reason, extra);
    texts.enterView.appendParams(entries);
    return texts.enterView.toString();
}

std::string VirtualServer::buildInvokerParams(uint16_t invokerID, const std::string& invokerName)
{
    ParamBuilder keys;
    keys.addUInt("invokerid", invokerID);
    keys.addString("invokername", invokerName);
    // An id of 0 stands for no client: the keys then hold just the id and the given name, without
    // a lookup or an "invokeruid".
    if (invokerID != 0)
    {
        // Keeps the found client in place until its unique identifier has been read.
        std::lock_guard lock(m_ServerMutex);
        const Client* invoker = findClient(invokerID);
        // Callers name a client they have just found under this lock.
        XQJ_ASSERT(invoker != nullptr, LOG_CHANNEL);
        keys.addString("invokeruid", invoker->getVariables().getAsString(CLIENT_UNIQUE_IDENTIFIER));
    }
    return keys.toString();
}

} // namespace xqj
