#pragma once

#include <string>
#include <string_view>

namespace zuv
{

// Paths use "/" throughout. NormalizePath trims white space, turns "\" into "/" and,
// with trailingSlash, ends the text with exactly one "/". Empty text stays empty.
[[nodiscard]] std::string NormalizePath(std::string_view path, bool trailingSlash = true);

// Joins a folder and a relative name with exactly one "/" between them; an empty
// folder gives the name unchanged. Backslashes in either part become "/".
[[nodiscard]] std::string JoinPath(std::string_view folder, std::string_view name);

// The last component of a path (after the last "/" or "\").
[[nodiscard]] std::string ExtractFileName(std::string_view path);
// The folder part of a path including its trailing "/"; empty when there is none.
[[nodiscard]] std::string ExtractFilePath(std::string_view path);

// The machine-wide data folder: $PROGRAMDATA when set, else /var/lib. Normalised with a trailing "/".
[[nodiscard]] std::string GetProgramDataDir();
// The user's profile folder: $USERPROFILE when set, else $HOME. Normalised with a trailing "/";
// empty when neither is set.
[[nodiscard]] std::string GetUserProfileDir();

// Full path of the running executable (from /proc/self/exe); empty when it cannot be read.
[[nodiscard]] std::string GetModuleFilePath();

// Trims spaces and control characters (every byte up to 0x20) at both ends.
[[nodiscard]] std::string TrimText(std::string_view text);

} // namespace zuv
