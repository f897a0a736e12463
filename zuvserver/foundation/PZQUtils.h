#pragma once

// The small helpers everything else leans on: paths, the program's own file and
// version, profile and data folders, INI and text files, GUIDs, the shell,
// elevation, the parent process and the console. The operating-system work is done
// by the platform layer; this unit gives it the names the program uses.

#include "zuvserver/platform/Console.h"
#include "zuvserver/platform/IniFile.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/platform/Process.h"

#include <memory>
#include <string>

namespace zuv
{

// Folder of the running executable, with a trailing "/".
[[nodiscard]] std::string GetAppPath();
// File name of the running executable, without folder.
[[nodiscard]] std::string GetExeName();
// The version of a program file as four dotted numbers. Linux files carry no version
// resource: our own executable gives the build's version, any other file "0.0.0.0".
[[nodiscard]] std::string GetFileVersionStr(const std::string& fileName);
// $USERPROFILE (else $HOME), with a trailing "/".
[[nodiscard]] std::string GetUserProfilePath();
// $PROGRAMDATA (else /var/lib), with a trailing "/".
[[nodiscard]] std::string GetProgramDataPath();

[[nodiscard]] std::unique_ptr<TIniFile> CreateIniFile(const std::string& fileName);

// The whole text of a UTF-8 file (a leading byte-order mark skipped), its lines joined
// with CR LF and a CR LF after the last one; empty text when it cannot be read.
[[nodiscard]] std::string ReadTextFileUTF8(const std::string& fileName);
[[nodiscard]] std::string ReadTextFile(const std::string& fileName);

// Deletes the folder's contents (sub-folders recursively) and, with removeDir, the
// folder itself. Failures are ignored.
void DeleteDirectory(const std::string& path, bool removeDir);

// A new random GUID: "{8-4-4-4-12}" upper-case hex when formatted, else 32 hex digits.
[[nodiscard]] std::string NewGUIDString(bool formatted);

[[nodiscard]] inline std::string IIF(bool condition, const std::string& trueText,
                                     const std::string& falseText)
{
    return condition ? trueText : falseText;
}
[[nodiscard]] inline double IntToDouble(int value)
{
    return static_cast<double>(value);
}

} // namespace zuv
