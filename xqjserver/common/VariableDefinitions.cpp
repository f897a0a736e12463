/*
 * Builds the process-wide definition object on first use and answers name and setting lookups from
 * it. The factory has to be set before the first instance(), because the constructor calls it
 * once; set later, it takes effect only after destroyInstance() and a rebuild.
 */
#include "xqjserver/common/VariableDefinitions.h"

namespace xqj
{

std::unique_ptr<VariableDefinitions> VariableDefinitions::s_instance;
VariableDefinitions::StatisticsConnectionFactory VariableDefinitions::s_statisticsConnectionFactory;

void VariableDefinitions::setStatisticsConnectionFactory(StatisticsConnectionFactory factory)
{
    s_statisticsConnectionFactory = std::move(factory);
}

VariableDefinitions::VariableDefinitions()
{
    if (s_statisticsConnectionFactory)
        m_statisticsConnection = s_statisticsConnectionFactory();
    registerChannelVariables(m_channelTemplate);
    registerConnectionVariables(m_connectionTemplate);
    registerInstanceVariables(m_instanceVariables);
}

// No lock: the library start-up makes the first call before any other library
// thread exists, and every later call only reads.
VariableDefinitions& VariableDefinitions::instance()
{
    if (!s_instance)
        s_instance.reset(new VariableDefinitions());
    return *s_instance;
}

void VariableDefinitions::destroyInstance()
{
    // The connection is released while s_instance still points at the object, so its destructor,
    // if this was the last reference, can still reach the tables through instance().
    if (s_instance)
        s_instance->m_statisticsConnection.reset();
    s_instance.reset();
}

int32_t VariableDefinitions::getInstanceVariableAsInt(uint64_t index) const
{
    return m_instanceVariables.getAsInt(index);
}

std::string VariableDefinitions::getChannelVariableName(uint64_t index) const
{
    return m_channelTemplate.getName(index);
}

std::string VariableDefinitions::getConnectionVariableName(uint64_t index) const
{
    return m_connectionTemplate.getName(index);
}

} // namespace xqj
