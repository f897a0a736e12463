#pragma once

#include "zuvserver/foundation/PZQHTTPCli.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace zuv
{

struct TVersion
{
    std::int32_t Major = 0;
    std::int32_t Minor = 0;
    std::int32_t Release = 0;
    std::int32_t Build = 0;
};

enum TUpdateMessage
{
    umInvalid = 0,
    umNotSupported = 1,
    umNoUpdate = 2,
    umDownloadComplete = 3, // downloaded over HTTPS and its SHA-256 matches: safe to open
    umUpdateNotFound = 4,
    // Downloaded, but not proven to be the maker's file: it stays in the update
    // folder unopened; UpdateFileName and NotOpenedReason tell the user.
    umDownloadNotVerified = 5,
};

// "a.b.c.d" read into a version; fewer than four parts give 0.0.0.0, a part
// that is not a number gives 0.
[[nodiscard]] TVersion StrToVersion(const std::string& text);

// The section "Update" of the service's decoded answer (an INI text): keys in lower case.
[[nodiscard]] std::map<std::string, std::string> ReadUpdateSection(const std::string& text);

class TPZQUpdate;
using TUpdateAvailableEvent = std::function<void(TPZQUpdate& sender, bool& download)>;
using TUpdateMessageEvent = std::function<void(TPZQUpdate& sender, TUpdateMessage msg)>;
using TDownloadBeginEvent =
    std::function<void(TPZQUpdate& sender, const std::string& fileName, std::int32_t fileSize)>;
using TDownloadDataEvent = std::function<void(TPZQUpdate& sender, std::int64_t rcvdCount)>;

// Asks the update service whether a newer version exists and, when the owner's
// handler agrees, downloads the installer into the update folder. Reports
// through events on the caller's thread and decides nothing about installing.
// An installer counts as complete only when it came over HTTPS and matches the
// SHA-256 of the service's answer. Not re-entrant: one check at a time.
class TPZQUpdate
{
public:
    static constexpr const char* kVendorID = "7e3c1a9b5d0f2846e7c9a1b3d5f70824";
    static constexpr const char* kSoftwareID = "4d8b2f6e0a9c3175b8e4d2a6f0c93157";
    static constexpr const char* kUpdaterVersion = "2.0.0.50";
    static constexpr int kCheckTimeoutMs = 30000;
    static constexpr int kDownloadTimeoutMs = 30 * 60 * 1000;

    TPZQUpdate();

    const std::string& VendorID() const { return FVendorID; }
    void SetVendorID(const std::string& v) { FVendorID = v; }
    const std::string& SoftwareID() const { return FSoftwareID; }
    void SetSoftwareID(const std::string& v) { FSoftwareID = v; }
    void SetVersion(const TVersion& v) { FVersion = v; }
    const TVersion& Version() const { return FVersion; }
    [[nodiscard]] std::string VersionStr() const;
    // Normalised with a trailing "/".
    void SetUpdatePath(const std::string& path);
    const std::string& UpdatePath() const { return FUpdatePath; }
    // The update service's host name (with ":port" if needed); empty: no checks.
    void SetServiceHost(const std::string& host) { FServiceHost = host; }
    const std::string& ServiceHost() const { return FServiceHost; }
    // Extra trust anchors for the service's certificate (tests, private deployments).
    void SetCAFile(const std::string& file) { FHttp.SetCAFile(file); }

    // The full name of the last downloaded installer.
    const std::string& UpdateFileName() const { return FUpdateFileName; }
    // Why the last download must not be opened; empty after a verified one.
    const std::string& NotOpenedReason() const { return FNotOpenedReason; }

    void DoUpdateCheck(bool force);

    TUpdateAvailableEvent OnUpdateAvailable;
    TUpdateMessageEvent OnUpdateMessage;
    TDownloadBeginEvent OnDownloadBegin;
    TDownloadDataEvent OnDownloadData;
    // Lines for the owner's log (the check being off, a refused download).
    std::function<void(const std::string& line)> OnLog;

private:
    void Message(TUpdateMessage msg);
    void Log(const std::string& line);
    void Download(const std::string& url, const std::string& fileName, const std::string& sha256);

    std::string FVendorID, FSoftwareID;
    TVersion FVersion;
    std::string FUpdatePath;
    std::string FServiceHost;
    std::string FUpdateFileName;
    std::string FNotOpenedReason;
    TPZQHTTPCli FHttp;
};

} // namespace zuv
