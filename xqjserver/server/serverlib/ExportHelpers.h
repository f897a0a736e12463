#pragma once

#include "xqjserver/common/ErrorCodes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace xqj
{

// Logs an exception that reached an export, at ERROR on "ServerLib". Never throws.
void logExportException(const char* exportName, const char* what) noexcept;

// Runs an export's body so that only codes cross the C boundary: an exception of any kind is
// logged and answered with 1 ("undefined error").
template <typename Body> ErrorCode guardExport(const char* exportName, Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (const std::exception& e)
    {
        logExportException(exportName, e.what());
    }
    catch (...)
    {
        logExportException(exportName, "unknown exception");
    }
    return ERROR_undefined;
}

// Every text and id array handed to the host comes from malloc, and freeHostMemory (the host's
// xqjserver_freeMemory) gives it back; std::bad_alloc when memory runs out.
[[nodiscard]] char* copyTextForHost(const std::string& text);

// The ids in order and a terminating 0.
template <typename Id> [[nodiscard]] Id* copyIdArrayForHost(const std::vector<Id>& ids)
{
    auto* array = static_cast<Id*>(std::malloc((ids.size() + 1) * sizeof(Id)));
    if (array == nullptr)
        throw std::bad_alloc();
    if (!ids.empty())
        std::memcpy(array, ids.data(), ids.size() * sizeof(Id));
    array[ids.size()] = 0;
    return array;
}

void freeHostMemory(void* pointer) noexcept;

} // namespace xqj
