/*
 * Cleans and joins path text, and finds the data folder, the user's folder and the running
 * executable. The text functions work on the string alone and never ask the file system whether a
 * path exists. Both folder lookups read the environment through EnvOr and pass the result through
 * NormalizePath, so callers can append a name directly.
 */
#include "zuvserver/platform/Paths.h"

#include <cstdlib>
#include <limits.h>
#include <unistd.h>

namespace zuv
{

namespace
{

bool IsBlank(char c)
{
    // Without the cast, UTF-8 bytes would be negative where char is signed and would be trimmed as
    // blanks.
    return static_cast<unsigned char>(c) <= ' ';
}

std::string SlashesForward(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

// A variable that is set but empty counts as unset, so the next choice is tried.
std::string EnvOr(const char* name, const char* fallbackName, const char* fallbackValue)
{
    if (const char* v = std::getenv(name); v && *v)
        return v;
    if (fallbackName)
        if (const char* v = std::getenv(fallbackName); v && *v)
            return v;
    return fallbackValue ? fallbackValue : "";
}

} // namespace

std::string TrimText(std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b]))
        ++b;
    while (e > b && IsBlank(text[e - 1]))
        --e;
    return std::string(text.substr(b, e - b));
}

std::string NormalizePath(std::string_view path, bool trailingSlash)
{
    std::string out = SlashesForward(TrimText(path));
    if (out.empty() || !trailingSlash)
        return out;
    // Exactly one separator at the end, so joins never double it.
    while (out.size() > 1 && out.back() == '/' && out[out.size() - 2] == '/')
        out.pop_back();
    if (out.back() != '/')
        out += '/';
    return out;
}

std::string JoinPath(std::string_view folder, std::string_view name)
{
    std::string f = SlashesForward(folder);
    std::string n = SlashesForward(name);
    if (f.empty())
        return n;
    // Stops at one character so that the root folder survives; "/srv//" and "/a" give "/srv/a".
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    size_t skip = 0;
    while (skip < n.size() && n[skip] == '/')
        ++skip;
    // The general form below would turn "/" and "a" into "//a".
    if (f == "/")
        return f + n.substr(skip);
    return f + "/" + n.substr(skip);
}

std::string ExtractFileName(std::string_view path)
{
    const size_t pos = path.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string ExtractFilePath(std::string_view path)
{
    const size_t pos = path.find_last_of("/\\");
    if (pos == std::string_view::npos)
        return {};
    // The separator itself is kept, so "a\b.txt" gives "a/".
    return SlashesForward(path.substr(0, pos + 1));
}

std::string GetProgramDataDir()
{
    return NormalizePath(EnvOr("PROGRAMDATA", nullptr, "/var/lib"), true);
}

std::string GetUserProfileDir()
{
    return NormalizePath(EnvOr("USERPROFILE", "HOME", ""), true);
}

std::string GetModuleFilePath()
{
    char buf[PATH_MAX + 1];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

} // namespace zuv
