// The property changes a host stages through the exports, one client, one channel and the
// server's own set at a time, and the flushes that apply them through the same operations as
// the clients' commands.

#include "xqjserver/server/serverlib/VirtualServer.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/VariableDefinitions.h"

namespace xqj
{

namespace
{

// Creates the staged set of its kind on first use. The index comes from the host unchecked: a
// wrong one is refused, and nothing is staged, instead of ending the process.
ErrorCode prepareStaged(std::unique_ptr<Variables>& staged, void (*registerSlots)(Variables&), uint64_t index)
{
    if (staged)
        return staged->checkIndex(index);
    auto fresh = std::make_unique<Variables>();
    registerSlots(*fresh);
    if (const ErrorCode error = fresh->checkIndex(index))
        return error;
    staged = std::move(fresh);
    return ERROR_ok;
}

// Stages for owner (a client or a channel): a staged set belongs to one owner until it is
// flushed, and another owner's value is refused with wrongOwner.
template <typename Id>
ErrorCode prepareStagedFor(std::unique_ptr<Variables>& staged, Id& stagedOwner, Id owner,
                           ErrorCode wrongOwner, void (*registerSlots)(Variables&), uint64_t index)
{
    if (staged && stagedOwner != owner)
        return wrongOwner;
    if (const ErrorCode error = prepareStaged(staged, registerSlots, index))
        return error;
    stagedOwner = owner;
    return ERROR_ok;
}

} // namespace

std::string VirtualServer::takeStagedText(std::unique_ptr<Variables>& staged)
{
    // Every set value whose definition carries a flag bit: a flagless one has no effect.
    const std::string text = staged->toParamString(VariableMask_All);
    staged.reset();
    return text;
}

ErrorCode VirtualServer::setClientVariableAsInt(uint16_t clientID, uint64_t index, int32_t value)
{
    std::lock_guard lock(m_ServerMutex);
    if (const ErrorCode error = prepareStagedFor(m_pStagedClientVariables, m_StagedClientID, clientID,
                                                 ERROR_client_invalid_id, registerClientVariables, index))
        return error;
    m_pStagedClientVariables->setAsInt(index, value);
    return ERROR_ok;
}

ErrorCode VirtualServer::setClientVariableAsString(uint16_t clientID, uint64_t index,
                                                   const std::string& value)
{
    std::lock_guard lock(m_ServerMutex);
    if (const ErrorCode error = prepareStagedFor(m_pStagedClientVariables, m_StagedClientID, clientID,
                                                 ERROR_client_invalid_id, registerClientVariables, index))
        return error;
    (void)m_pStagedClientVariables->setAsString(index, value);
    return ERROR_ok;
}

ErrorCode VirtualServer::setChannelVariableAsInt(uint64_t channelID, uint64_t index, int32_t value)
{
    std::lock_guard lock(m_ServerMutex);
    if (const ErrorCode error = prepareStagedFor(m_pStagedChannelVariables, m_StagedChannelID, channelID,
                                                 ERROR_channel_invalid_id, registerChannelVariables, index))
        return error;
    m_pStagedChannelVariables->setAsInt(index, value);
    return ERROR_ok;
}

ErrorCode VirtualServer::setChannelVariableAsString(uint64_t channelID, uint64_t index,
                                                    const std::string& value)
{
    std::lock_guard lock(m_ServerMutex);
    if (const ErrorCode error = prepareStagedFor(m_pStagedChannelVariables, m_StagedChannelID, channelID,
                                                 ERROR_channel_invalid_id, registerChannelVariables, index))
        return error;
    if (index == CHANNEL_PASSWORD)
    {
        // Channel passwords travel hashed, as the clients send them.
        (void)m_pStagedChannelVariables->setAsString(index, hashPassword(value));
        if (!value.empty())
            m_pStagedChannelVariables->setAsInt(CHANNEL_FLAG_PASSWORD, 1);
        return ERROR_ok;
    }
    (void)m_pStagedChannelVariables->setAsString(index, value);
    return ERROR_ok;
}

ErrorCode VirtualServer::setServerVariableAsInt(uint64_t index, int32_t value)
{
    std::lock_guard lock(m_ServerMutex);
    if (const ErrorCode error =
            prepareStaged(m_pStagedServerVariables, registerVirtualServerVariables, index))
        return error;
    m_pStagedServerVariables->setAsInt(index, value);
    return ERROR_ok;
}

ErrorCode VirtualServer::setServerVariableAsString(uint64_t index, const std::string& value)
{
    std::lock_guard lock(m_ServerMutex);
    if (const ErrorCode error =
            prepareStaged(m_pStagedServerVariables, registerVirtualServerVariables, index))
        return error;
    (void)m_pStagedServerVariables->setAsString(index, value);
    return ERROR_ok;
}

ErrorCode VirtualServer::flushClientVariable(uint16_t clientID)
{
    std::string text;
    {
        std::lock_guard lock(m_ServerMutex);
        if (!m_pStagedClientVariables || m_StagedClientID != clientID)
            return ERROR_client_invalid_id;
        text = takeStagedText(m_pStagedClientVariables);
        m_StagedClientID = 0;
    }
    return clientUpdate(clientID, text, false);
}

ErrorCode VirtualServer::flushChannelCreation(uint64_t parentChannelID, uint64_t& newChannelID)
{
    std::string text;
    {
        std::lock_guard lock(m_ServerMutex);
        if (!m_pStagedChannelVariables || m_StagedChannelID != 0)
            return ERROR_channel_invalid_id;
        text = takeStagedText(m_pStagedChannelVariables);
    }
    return channelCreate(parentChannelID, text, 0, newChannelID);
}

ErrorCode VirtualServer::flushChannelVariable(uint64_t channelID)
{
    std::string text;
    {
        std::lock_guard lock(m_ServerMutex);
        if (!m_pStagedChannelVariables || m_StagedChannelID != channelID)
            return ERROR_channel_invalid_id;
        text = takeStagedText(m_pStagedChannelVariables);
        m_StagedChannelID = 0;
    }
    return channelEdit(channelID, text, 0, false);
}

ErrorCode VirtualServer::flushServerVariable()
{
    std::string text;
    {
        std::lock_guard lock(m_ServerMutex);
        if (!m_pStagedServerVariables)
            return ERROR_parameter_invalid_count;
        if (m_pStagedServerVariables->isSet(VIRTUALSERVER_PASSWORD))
            (void)m_pStagedServerVariables->setAsString(
                VIRTUALSERVER_PASSWORD,
                hashPassword(m_pStagedServerVariables->getAsString(VIRTUALSERVER_PASSWORD)));
        text = takeStagedText(m_pStagedServerVariables);
    }
    return serverEdit(0, text);
}

} // namespace xqj
