// The per-server exports. Each answers 1802 with a WARNING while the library is not started;
// the virtual servers behind them are not built yet, so a started library answers 2
// ("not implemented").

#include "xqjserver/server/serverlib/xqjserver_api.h"

#include "xqjserver/server/serverlib/ExportHelpers.h"
#include "xqjserver/server/serverlib/ServerLibPriv.h"

namespace
{

uint32_t notImplementedYet(const char* exportName)
{
    return xqj::guardExport(exportName,
                            []
                            {
                                if (const xqj::ErrorCode error = xqj::requireStartedServerLib())
                                    return error;
                                return xqj::ERROR_not_implemented;
                            });
}

} // namespace

uint32_t xqjserver_getClientVariableAsInt(uint64_t, uint32_t, int32_t, int32_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getClientVariableAsString(uint64_t, uint32_t, int32_t, char**)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_setClientVariableAsInt(uint64_t, uint32_t, int32_t, int32_t)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_setClientVariableAsString(uint64_t, uint32_t, int32_t, const char*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_flushClientVariable(uint64_t, uint32_t)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_setClientWhisperList(uint64_t, uint32_t, const uint64_t*, const uint16_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getClientList(uint64_t, uint16_t**)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getChannelOfClient(uint64_t, uint32_t, uint64_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_clientMove(uint64_t, uint64_t, const uint16_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getChannelVariableAsInt(uint64_t, uint64_t, int32_t, int32_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getChannelVariableAsString(uint64_t, uint64_t, int32_t, char**)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_setChannelVariableAsInt(uint64_t, uint64_t, int32_t, int32_t)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_setChannelVariableAsString(uint64_t, uint64_t, int32_t, const char*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_flushChannelVariable(uint64_t, uint64_t)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_flushChannelCreation(uint64_t, uint64_t, uint64_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getChannelList(uint64_t, uint64_t**)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getChannelClientList(uint64_t, uint64_t, uint16_t**)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getParentChannelOfChannel(uint64_t, uint64_t, uint64_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_channelDelete(uint64_t, uint64_t, int32_t)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_channelMove(uint64_t, uint64_t, uint64_t, uint64_t)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getVirtualServerVariableAsInt(uint64_t, int32_t, int32_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getVirtualServerVariableAsString(uint64_t, int32_t, char**)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_setVirtualServerVariableAsInt(uint64_t, int32_t, int32_t)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_setVirtualServerVariableAsString(uint64_t, int32_t, const char*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_flushVirtualServerVariable(uint64_t)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getVirtualServerConnectionVariableAsUInt64(uint64_t, int32_t, uint64_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getVirtualServerConnectionVariableAsDouble(uint64_t, int32_t, double*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getVirtualServerList(uint64_t**)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_stopVirtualServer(uint64_t)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_createVirtualServer(uint32_t, const char*, const char*, const char*, uint32_t, uint64_t*)
{
    return notImplementedYet(__func__);
}

uint32_t xqjserver_getVirtualServerKeyPair(uint64_t, char**)
{
    return notImplementedYet(__func__);
}
