/*
 * File helpers built on POSIX calls and std::filesystem, which tell the caller of trouble through
 * the return value: false, an empty optional or the system's reason as text. Nothing is kept
 * between calls, so an answer describes the file system at that moment only. Descriptors are
 * opened and closed within one call, with O_CLOEXEC so that a program started meanwhile does not
 * inherit them.
 */
#include "zuvserver/platform/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace zuv
{

std::string CheckReadWriteAccess(const std::string& path)
{
    // Without O_CREAT the check leaves no new file behind.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0)
    {
        ::close(fd);
        return {};
    }
    if (errno != ENOENT)
        return std::strerror(errno);
    // A bare name such as "a.conf" has an empty parent, so "." is tested; making an entry needs
    // both write and search rights on the folder.
    const std::string folder = fs::path(path).parent_path().string();
    if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return {};
}

bool FileExists(const std::string& path)
{
    struct stat st
    {
    };
    // stat follows links, so a link to a file counts, and so does a device or a pipe.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path)
{
    struct stat st
    {
    };
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path)
{
    if (path.empty())
        return false;
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    // Looking again instead of trusting ec also accepts a folder that another process made first.
    return DirectoryExists(path);
}

bool DeleteFileAt(const std::string& path)
{
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

std::optional<std::string> ReadFileBytes(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

bool AppendToFile(const std::string& path, std::string_view data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return false;
    bool ok = true;
    while (!data.empty())
    {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = false;
            break;
        }
        // write may take only part of the data; the loop continues with the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

void DeleteDirectoryTree(const std::string& path, bool removeDir)
{
    std::error_code ec;
    const fs::path root(path);
    if (!fs::is_directory(fs::symlink_status(root, ec)))
        return;
    // Collect first: removing entries while a directory stream is open may skip some.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const fs::path& p : entries)
    {
        std::error_code ec2;
        if (fs::is_directory(fs::symlink_status(p, ec2)))
            DeleteDirectoryTree(p.string(), true);
        else
            fs::remove(p, ec2);
    }
    if (removeDir)
        fs::remove(root, ec);
}

} // namespace zuv
