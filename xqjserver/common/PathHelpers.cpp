/*
 * Checks and creates file system entries for UTF-8 paths, and takes channel paths apart element by
 * element.
 */
#include "xqjserver/common/PathHelpers.h"

#include "xqjserver/common/ParamText.h"
#include "xqjserver/common/Utf8Helpers.h"

#include <sys/stat.h>

namespace xqj
{

namespace
{

bool statPath(const std::string& path, struct stat& st)
{
    // stat follows symbolic links, so a link counts as whatever it points to.
    return isValidUtf8(path) && ::stat(path.c_str(), &st) == 0;
}

} // namespace

char getPathSeparator()
{
    return '/';
}

ErrorCode createDirectory(const std::string& path)
{
    // c_str() would end at an embedded NUL and name a different, shorter path.
    if (!isValidUtf8(path) || path.find('\0') != std::string::npos)
        return ERROR_file_invalid_path;
    struct stat st;
    // lstat does not follow links, so even a dangling link counts as existing.
    if (::lstat(path.c_str(), &st) == 0)
        return ERROR_file_already_exists;
    return ::mkdir(path.c_str(), 0755) == 0 ? ERROR_ok : ERROR_file_io_error;
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return statPath(path, st) && S_ISREG(st.st_mode);
}

bool directoryExists(const std::string& path)
{
    struct stat st;
    return statPath(path, st) && S_ISDIR(st.st_mode);
}

std::string takePathElement(std::string& path)
{
    std::size_t i = 0;
    while (i < path.size() && path[i] != '/')
    {
        // A pair is skipped whole: a\/b/c returns a/b and leaves c.
        if (path[i] == '\\' && i + 1 < path.size() &&
            (path[i + 1] == '"' || path[i + 1] == '/' || path[i + 1] == '\\'))
            i += 2;
        else
            ++i;
    }
    const std::string element = path.substr(0, i);
    path.erase(0, i < path.size() ? i + 1 : i);
    return unescapeString(element);
}

} // namespace xqj
