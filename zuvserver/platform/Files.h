#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuv
{

[[nodiscard]] bool FileExists(const std::string& path);
[[nodiscard]] bool DirectoryExists(const std::string& path);
// Creates the folder with all missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path);
bool DeleteFileAt(const std::string& path);
// Empty text when the file can be opened for reading and writing, or, while it does
// not exist, be made in its folder; else the system's reason.
[[nodiscard]] std::string CheckReadWriteAccess(const std::string& path);

// The whole file as bytes; nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> ReadFileBytes(const std::string& path);

// Appends data to the file, creating it (mode 0640 before umask) when missing. The
// file is opened and closed on every call so other processes can follow it.
bool AppendToFile(const std::string& path, std::string_view data);

// Deletes every file and, recursively, every sub-folder of the folder; the folder
// itself only with removeDir. Failures are ignored. Symbolic links are removed,
// never followed, so a link inside the folder cannot make it delete elsewhere.
void DeleteDirectoryTree(const std::string& path, bool removeDir);

} // namespace zuv
