/*
 * Gives the rest of the program short helpers for paths, version text, text files, folder deletion
 * and GUIDs, nearly all by handing the work to the platform layer. The text reader does work of
 * its own, turning raw bytes into text with uniform line ends. No state is kept between calls.
 */
#include "zuvserver/foundation/PZQUtils.h"

#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Guid.h"
#include "zuvserver/platform/Version.h"

namespace zuv
{

std::string GetAppPath()
{
    return NormalizePath(ExtractFilePath(GetModuleFilePath()), true);
}

std::string GetExeName()
{
    return ExtractFileName(GetModuleFilePath());
}

std::string GetFileVersionStr(const std::string& fileName)
{
    const std::string self = GetModuleFilePath();
    if (!fileName.empty() && !self.empty() && FileExists(fileName) && fileName == self)
        return ProgramVersion();
    return "0.0.0.0";
}

std::string GetUserProfilePath()
{
    return GetUserProfileDir();
}

std::string GetProgramDataPath()
{
    return GetProgramDataDir();
}

std::unique_ptr<TIniFile> CreateIniFile(const std::string& fileName)
{
    return std::make_unique<TIniFile>(fileName);
}

std::string ReadTextFileUTF8(const std::string& fileName)
{
    const std::optional<std::string> bytes = ReadFileBytes(fileName);
    if (!bytes)
        return {};
    std::string_view text = *bytes;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    // Lines end at CR LF, LF or a lone CR, as a string list reads them.
    std::string out;
    out.reserve(text.size() + 16);
    size_t i = 0;
    // Each pass moves one line: "a\nb" becomes "a\r\nb\r\n", and "a\n" stops after "a\r\n" without
    // an extra empty line.
    while (i < text.size())
    {
        const size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos)
        {
            out.append(text.substr(i));
            out += "\r\n";
            break;
        }
        out.append(text.substr(i, end - i));
        out += "\r\n";
        // CR LF is stepped over as one line end; a step of 1 there would add an empty line.
        i = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return out;
}

std::string ReadTextFile(const std::string& fileName)
{
    return ReadTextFileUTF8(fileName);
}

void DeleteDirectory(const std::string& path, bool removeDir)
{
    const std::string folder = NormalizePath(path, true);
    if (folder.empty() || folder == "/")
        return; // never the whole file system, whatever a setting says
    DeleteDirectoryTree(folder, removeDir);
}

std::string NewGUIDString(bool formatted)
{
    return NewGuidText(formatted);
}

} // namespace zuv
