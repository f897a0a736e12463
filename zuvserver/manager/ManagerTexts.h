/*
 * Supplies the managers' progress lines, results and warnings as constants, along with the two
 * choice lists of the bug report. The settings dialogs log the "Updating..." line before an update
 * and report the "...updated" line only once the client has accepted it. The constants are inline,
 * so several source files can include them without duplicate definitions. They are plain char
 * pointers: one has to become a std::string before others can be appended with +.
 */
#pragma once

// What both managers say to the operator, written once so that the console and the
// window tell the same story: the console prints these as lines, the window logs them
// or joins them into one message box.

namespace zuv::texts
{

inline constexpr const char* UpdatingCredentials = "Updating ZUV credentials...";
inline constexpr const char* CredentialsUpdated = "ZUV credentials have been updated.";
inline constexpr const char* UpdatingAudioChat = "Updating audio chat settings...";
inline constexpr const char* AudioChatUpdated = "Audio chat settings have been updated.";
// Follows the credentials and audio chat results, with a reload question behind it; it carries no
// line end, as the dialogs add their own.
inline constexpr const char* ReloadWarning =
    "WARNING - These changes won't take effect until the servers are reloaded.";
inline constexpr const char* UpdatingAdminServer = "Updating admin server settings...";
inline constexpr const char* AdminServerUpdated = "Admin server settings have been updated.";
// Shown with the admin server result in a box that offers no reload.
inline constexpr const char* RestartServerWarning =
    "WARNING - These changes won't take effect until the server is restarted.";
inline constexpr const char* UpdatingLogSettings = "Updating log settings...";
inline constexpr const char* LogSettingsUpdated = "Log settings have been updated.";

inline constexpr const char* ReloadingServers = "Reloading servers...";
inline constexpr const char* ReloadComplete = "Reload complete.";

inline constexpr const char* AddingServer = "Adding server...";
inline constexpr const char* UpdatingServer = "Updating server...";
inline constexpr const char* ServerUpdated = "Server configuration has been updated.";
inline constexpr const char* RestartThisServerWarning =
    "WARNING - Changes to this server won't take effect until it's restarted.";
inline constexpr const char* StartingServer = "Starting server...";
inline constexpr const char* ServerStarted = "Server started.";
inline constexpr const char* StoppingServer = "Stopping server...";
inline constexpr const char* ServerStopped = "Server stopped.";
inline constexpr const char* DeletingServer = "Deleting server...";
inline constexpr const char* ServerDeleted = "Server deleted.";
inline constexpr const char* NoName = "[no name]";

inline constexpr const char* ConnectingToOrvalis = "Connecting to Orvalis...";
inline constexpr const char* UnableToConnectToOrvalis = "Unable to connect to Orvalis";
inline constexpr const char* Connected = "Connected!";
inline constexpr const char* LoggingIn = "Logging in...";
inline constexpr const char* LoginSuccessful = "Login successful!";
inline constexpr const char* ReportCancelled = "Report cancelled.";
inline constexpr const char* BugReportSubmitted = "Thank you!  Your bug report has been submitted.";
inline constexpr const char* FeatureRequestSubmitted = "Thank you!  Your feature request has been submitted.";
inline constexpr const char* ReportFailed = "Failed to submit report.";
inline constexpr const char* LoggingOut = "Logging out...";
inline constexpr const char* LoggedOut = "Logged out.";

// The order here is the order in the report form's list, and the first entry is preselected. The
// form returns the chosen text and not its index, so rewording an entry changes the reported
// value.
inline constexpr const char* const Severities[] = {"Trivial", "Text", "Minor", "Major", "Crash"};
// Filled and returned like Severities, so an untouched list yields "Always".
inline constexpr const char* const Reproducibilities[] = {"Always", "Sometimes", "Random", "Have not tried",
                                                          "Unable to reproduce"};

} // namespace zuv::texts
