#include "xqjserver/server/serverlib/ExportHelpers.h"

#include "xqjserver/common/Log.h"

namespace xqj
{

void logExportException(const char* exportName, const char* what) noexcept
{
    try
    {
        logMessage(std::string(exportName) + "(): unhandled exception: " + what, LogLevel_ERROR, "ServerLib");
    }
    catch (...)
    {
        // Out of memory for the entry itself: the caller's code still says that it failed.
    }
}

char* copyTextForHost(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr)
        throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void freeHostMemory(void* pointer) noexcept
{
    std::free(pointer);
}

} // namespace xqj
