// The library-wide exports: start and stop, version, error texts, memory and verbosity. The
// header gives them C linkage and default visibility.

#include "xqjserver/server/serverlib/xqjserver_api.h"

#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/LibVersion.h"
#include "xqjserver/common/Log.h"
#include "xqjserver/server/serverlib/ExportHelpers.h"
#include "xqjserver/server/serverlib/ServerLibPriv.h"

namespace
{

using namespace xqj;

// Gives guardExport the code it needs from a body, as stopServerLib returns none. Without a
// started library there is nothing to delete and the answer is still ERROR_ok.
ErrorCode stop()
{
    stopServerLib();
    return ERROR_ok;
}

// The host owns the copy and gives it back through xqjserver_freeMemory. When memory runs out the
// copy throws, the host's pointer stays unwritten and guardExport answers ERROR_undefined.
ErrorCode textForHost(char** out, const std::string& text)
{
    if (out == nullptr)
        return ERROR_parameter_invalid;
    *out = copyTextForHost(text);
    return ERROR_ok;
}

ErrorCode versionNumber(uint64_t* out)
{
    if (out == nullptr)
        return ERROR_parameter_invalid;
    *out = getBuildTimestamp();
    return ERROR_ok;
}

} // namespace

uint32_t xqjserver_initServerLib(const ServerLibFunctions* functionPointers, int32_t usedLogTypes,
                                 const char* logFileFolder)
{
    // __func__ is taken outside the lambda, so the log names the export and not the lambda's call
    // operator.
    return guardExport(__func__,
                       [&] { return startServerLib(functionPointers, usedLogTypes, logFileFolder); });
}

uint32_t xqjserver_destroyServerLib(void)
{
    return guardExport(__func__, stop);
}

uint32_t xqjserver_getServerLibVersion(char** result)
{
    return guardExport(__func__, [&] { return textForHost(result, getVersionString()); });
}

uint32_t xqjserver_getServerLibVersionNumber(uint64_t* result)
{
    return guardExport(__func__, [&] { return versionNumber(result); });
}

uint32_t xqjserver_getGlobalErrorMessage(uint32_t errorCode, char** error)
{
    // The text is made inside the guarded body, so an exception while building it also ends as a
    // code.
    return guardExport(__func__, [&] { return textForHost(error, errorCodeToString(errorCode)); });
}

uint32_t xqjserver_freeMemory(void* pointer)
{
    // Needs no guard, since freeHostMemory is noexcept; a null pointer is allowed, as std::free
    // ignores it.
    freeHostMemory(pointer);
    return ERROR_ok;
}

uint32_t xqjserver_setLogVerbosity(int32_t logVerbosity)
{
    setLogVerbosity(logVerbosity);
    return ERROR_ok;
}
